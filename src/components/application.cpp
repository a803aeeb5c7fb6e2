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
using components::GErrorPtr;
using components::GMainLoopPtr;
using components::GObjectPtr;
using components::GStrvPtr;
using components::TopLevelPtr;

// The icon is every image under the resource directory, so the window
// manager can pick the size it wants. Built without one, there is none.
void LoadApplicationIcon() {
  GStrvPtr names(
      g_resources_enumerate_children(config::kMainIcon, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!names) return;
  std::vector<GObjectPtr<GdkPixbuf>> images;
  GList* list = nullptr;
  for (gchar** name = names.get(); *name != nullptr; ++name) {
    const std::string path = std::string(config::kMainIcon) + "/" + *name;
    GError* raw = nullptr;
    images.emplace_back(gdk_pixbuf_new_from_resource(path.c_str(), &raw));
    if (!images.back()) {
      g_warning("icon %s: %s", path.c_str(), GErrorPtr(raw)->message);
      images.pop_back();
      continue;
    }
    list = g_list_append(list, images.back().get());
  }
  gtk_window_set_default_icon_list(list);  // takes its own references
  g_list_free(list);
}

void PrintBackTrace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  std::fflush(stdout);
  backtrace_symbols_fd(frames, count, STDOUT_FILENO);
}

bool AskToCarryOn(GtkWindow* parent, const std::string& title, const std::string& message) {
  // A message may hold a path in any encoding; the box shows valid text.
  const components::GCharPtr text(
      g_utf8_make_valid(components::ReportText(message).c_str(), -1));
  TopLevelPtr box(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                         GTK_BUTTONS_OK_CANCEL, "%s", text.get()));
  gtk_window_set_title(GTK_WINDOW(box.get()), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box.get()), GTK_RESPONSE_OK);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box.get()), GTK_RESPONSE_OK));
  return gtk_dialog_run(GTK_DIALOG(box.get())) == GTK_RESPONSE_OK;
}

void DispatchToToolkit(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

struct Waiting {
  GMainLoop* loop;
  GdkEventPtr close_request;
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
  LoadApplicationIcon();
}

void TApplication::AddForm(std::unique_ptr<TForm> form) {
  if (main_form_ == nullptr) {
    main_form_ = form.get();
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
  if (AskToCarryOn(parent, title_, error.what())) return;
  std::fflush(stdout);
  _exit(0);
}

void TApplication::WaitUntilReadable(int fd) {
  const GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  Waiting waiting{loop.get(), nullptr};
  g_unix_fd_add(fd, G_IO_IN, QuitLoop, loop.get());
  gdk_event_handler_set(FilterWhileWaiting, &waiting, nullptr);
  g_main_loop_run(loop.get());
  gdk_event_handler_set(DispatchToToolkit, nullptr, nullptr);
  if (waiting.close_request) gdk_event_put(waiting.close_request.get());
}
