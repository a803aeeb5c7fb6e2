#include "components/application.h"

#include <execinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "components/accessible.h"
#include "components/form.h"
#include "components/gtk_ptr.h"
#include "components/texts.h"
#include "components/toolkit.h"

TApplication Application;

namespace {

using components::CursorPtr;
using components::GMainLoopPtr;
using components::TopLevelPtr;

void PrintBackTrace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  std::fflush(stdout);
  backtrace_symbols_fd(frames, count, STDOUT_FILENO);
}

bool AskToCarryOn(GtkWindow* parent, const std::string& title, const std::string& message,
                  TIcon& icon) {
  TopLevelPtr box(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                         GTK_BUTTONS_OK_CANCEL, "%s",
                                         components::ReportText(message).c_str()));
  gtk_window_set_title(GTK_WINDOW(box.get()), title.c_str());
  icon.ApplyTo(box.get());
  gtk_dialog_set_default_response(GTK_DIALOG(box.get()), GTK_RESPONSE_OK);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box.get()), GTK_RESPONSE_OK));
  return gtk_dialog_run(GTK_DIALOG(box.get())) == GTK_RESPONSE_OK;
}

gboolean QuitLoop(gint, GIOCondition, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// The busy cursor over the window, and the busy state for assistive
// technology. The buttons stay sensitive: greyed, they would read as
// unavailable rather than as waiting.
void SetBusy(GtkWindow* window, bool busy) {
  if (GdkWindow* drawn = gtk_widget_get_window(GTK_WIDGET(window))) {
    const CursorPtr cursor(
        busy ? gdk_cursor_new_for_display(gdk_window_get_display(drawn), GDK_WATCH) : nullptr);
    gdk_window_set_cursor(drawn, cursor.get());
    gdk_display_sync(gdk_window_get_display(drawn));
  }
  components::SetAccessibleBusy(GTK_WIDGET(window), busy);
}

// The handler the toolkit sets when it starts.
void DispatchToToolkit(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

gboolean OnMainFormDelete(GtkWidget*, GdkEvent*, gpointer) {
  Application.Terminate();
  return TRUE;
}

}  // namespace

TApplication::TApplication() = default;
TApplication::~TApplication() = default;

void TApplication::Initialize(int& argc, char**& argv, std::string exe_name,
                              const char* icon_resource, const char* window_class) {
  components::ChooseDisplayBackend();
  gtk_init(&argc, &argv);
  // Fixed, not taken from the executable's name as the toolkit would: a
  // desktop ties the window to its menu entry by it, however it was started.
  gdk_set_program_class(window_class);
  components::DeferAccessibleClicks();
  exe_name_ = std::move(exe_name);
  title_ = components::ApplicationTitle(exe_name_.empty() ? g_get_prgname() : exe_name_);
  g_set_application_name(title_.c_str());
  icon_.Load(icon_resource);
}

void TApplication::AddForm(std::unique_ptr<TForm> form) {
  if (main_form_ == nullptr) {
    main_form_ = form.get();
    icon_.ApplyTo(GTK_WIDGET(main_form_->Handle()));
    g_signal_connect(main_form_->Handle(), "delete-event", G_CALLBACK(OnMainFormDelete), nullptr);
  }
  forms_.push_back(std::move(form));
}

void TApplication::Run() {
  if (main_form_ == nullptr) return;
  main_form_->Show();
  gtk_main();
}

void TApplication::Terminate() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void TApplication::HandleException(const std::exception& error) noexcept {
  std::printf("TApplication.HandleException %s\n", error.what());
  PrintBackTrace();
  GtkWindow* parent = main_form_ != nullptr ? main_form_->Handle() : nullptr;
  if (AskToCarryOn(parent, title_, components::DisplayMessage(error), icon_)) return;
  std::fflush(stdout);
  _exit(0);
}

void TApplication::WaitUntilReadable(int fd) {
  const GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  g_unix_fd_add(fd, G_IO_IN, QuitLoop, loop.get());
  g_main_loop_run(loop.get());
}

TApplication::BusyState::BusyState(TApplication& application) noexcept : application_(application) {
  if (application_.main_form_ != nullptr) SetBusy(application_.main_form_->Handle(), true);
  gdk_event_handler_set(&BusyState::Handle, this, nullptr);
}

TApplication::BusyState::~BusyState() {
  gdk_event_handler_set(DispatchToToolkit, nullptr, nullptr);
  if (application_.main_form_ != nullptr) SetBusy(application_.main_form_->Handle(), false);
  // Goes the usual way now that the application is free.
  if (close_request_) gdk_event_put(close_request_.get());
}

void TApplication::EndBusy() noexcept {
  // A click that came while busy may not have reached its button yet: an
  // accessibility action is carried out from an idle callback. The busy state
  // ends from an idle callback of lower priority, so that whatever came
  // before it is dropped rather than carried out after the handler.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE + 10,
      [](gpointer application) {
        static_cast<TApplication*>(application)->busy_.reset();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void TApplication::BusyState::Handle(GdkEvent* event, gpointer self) noexcept {
  // A close request for the main window is kept here rather than by the
  // window's own handler: while a modal box is up the toolkit drops a close
  // request for any other window unseen.
  auto* busy = static_cast<BusyState*>(self);
  TForm* main_form = busy->application_.main_form_;
  if (event->type != GDK_DELETE || main_form == nullptr ||
      event->any.window != gtk_widget_get_window(GTK_WIDGET(main_form->Handle()))) {
    gtk_main_do_event(event);
  } else if (!busy->close_request_) {
    busy->close_request_.reset(gdk_event_copy(event));
  }
}
