#include "components/application.h"

#include <execinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "components/form.h"
#include "components/gtk_ptr.h"
#include "components/texts.h"
#include "config.h"

TApplication Application;

namespace {

using components::GdkEventPtr;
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
  // A message may hold a path in any encoding; the box shows valid text.
  const components::GCharPtr text(g_utf8_make_valid(components::ReportText(message).c_str(), -1));
  TopLevelPtr box(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                         GTK_BUTTONS_OK_CANCEL, "%s", text.get()));
  gtk_window_set_title(GTK_WINDOW(box.get()), title.c_str());
  icon.ApplyTo(box.get());
  gtk_dialog_set_default_response(GTK_DIALOG(box.get()), GTK_RESPONSE_OK);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box.get()), GTK_RESPONSE_OK));
  return gtk_dialog_run(GTK_DIALOG(box.get())) == GTK_RESPONSE_OK;
}

void DispatchToToolkit(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

struct Waiting {
  GdkEventPtr close_request;  // the first one made during the wait
};

void FilterWhileWaiting(GdkEvent* event, gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_SCROLL:
      return;  // replayed later, they would start launches nobody is waiting for
    case GDK_DELETE:
      if (!waiting->close_request) waiting->close_request.reset(gdk_event_copy(event));
      return;
    default:
      gtk_main_do_event(event);
  }
}

gboolean QuitLoop(gint, GIOCondition, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean OnMainFormDelete(GtkWidget*, GdkEvent*, gpointer) {
  Application.Terminate();
  return TRUE;
}

}  // namespace

TApplication::TApplication() = default;
TApplication::~TApplication() = default;

void TApplication::Initialize(int& argc, char**& argv, std::string exe_name) {
  gtk_init(&argc, &argv);
  exe_name_ = std::move(exe_name);
  title_ = components::ApplicationTitle(exe_name_.empty() ? g_get_prgname() : exe_name_);
  g_set_application_name(title_.c_str());
  icon_.Load(config::kMainIcon);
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
  if (AskToCarryOn(parent, title_, error.what(), icon_)) return;
  std::fflush(stdout);
  _exit(0);
}

void TApplication::WaitUntilReadable(int fd) {
  const GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  Waiting waiting;
  g_unix_fd_add(fd, G_IO_IN, QuitLoop, loop.get());
  gdk_event_handler_set(FilterWhileWaiting, &waiting, nullptr);
  g_main_loop_run(loop.get());
  gdk_event_handler_set(DispatchToToolkit, nullptr, nullptr);
  if (waiting.close_request) gdk_event_put(waiting.close_request.get());
}
