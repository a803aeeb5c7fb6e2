// The application object: toolkit start, the main window, the event loop and
// the standard error report for whatever a handler throws.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "components/gtk_ptr.h"
#include "components/icon.h"

class TForm;

class TApplication {
 public:
  TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;
  ~TApplication();

  // Starts the toolkit, which takes its own options off the command line and
  // ends the process itself when no display can be reached. The title is the
  // executable's name; the icon is every image under the resource folder
  // `icon_resource`, none when the executable holds none there. Every window
  // has the class `window_class` (WM_CLASS), which the menu entry names.
  void Initialize(int& argc, char**& argv, std::string exe_name, const char* icon_resource,
                  const char* window_class);

  // Creates a form; the first one created is the main window.
  template <typename Form>
  void CreateForm(Form*& ref) {
    auto form = std::make_unique<Form>();
    ref = form.get();
    AddForm(std::move(form));
  }

  // Shows the main window and dispatches events until Terminate.
  void Run();
  void Terminate();

  // Runs a handler for a toolkit callback. Nothing it throws goes further:
  // it goes to the error report. The application is busy from the call
  // until the handler and its report are done and what came in meanwhile is
  // handled. While it is busy, a further dispatch, whatever its source (X
  // input, an accessibility action, a program's own click), is dropped,
  // neither queued nor replayed; the main window shows the busy cursor; and
  // a request to close it is carried out afterwards.
  template <typename Handler>
  void Dispatch(Handler&& handler) noexcept {
    if (busy_) return;
    busy_.emplace(*this);
    try {
      std::forward<Handler>(handler)();
    } catch (const std::exception& error) {
      HandleException(error);
    } catch (...) {
      HandleException(std::runtime_error("Unknown error"));
    }
    EndBusy();
  }

  bool IsBusy() const noexcept { return busy_.has_value(); }

  // The standard error report: a line and a back trace on standard output,
  // then a modal box. Returns if the user carries on (OK); any other answer
  // ends the process at once with status 0.
  void HandleException(const std::exception& error) noexcept;

  // Returns once `fd` is readable. Meanwhile every window keeps repainting
  // and answering; a click that comes meanwhile finds the application busy.
  void WaitUntilReadable(int fd);

  const std::string& ExeName() const noexcept { return exe_name_; }

 private:
  // The busy state of one dispatch. It stands in front of the toolkit's
  // event handler while it lives, and puts the toolkit's back when it goes.
  class BusyState {
   public:
    explicit BusyState(TApplication& application) noexcept;
    BusyState(const BusyState&) = delete;
    BusyState& operator=(const BusyState&) = delete;
    ~BusyState();

   private:
    static void Handle(GdkEvent* event, gpointer self) noexcept;
    TApplication& application_;
    components::GdkEventPtr close_request_;  // the first one made while busy
  };

  void AddForm(std::unique_ptr<TForm> form);
  // Ends the busy state once what came in meanwhile has been handled.
  void EndBusy() noexcept;

  std::string exe_name_;
  std::string title_;
  TIcon icon_;
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* main_form_ = nullptr;
  std::optional<BusyState> busy_;
};

extern TApplication Application;
