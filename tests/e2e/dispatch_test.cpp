// The component layer's dispatch and wait, in this process, on the test's
// X server: the busy state of a handler and the event handler it leaves.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "components/application.h"
#include "components/button.h"

namespace {

class Pipe {
 public:
  Pipe() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int ReadEnd() const { return fds_[0]; }
  void MakeReadable() const { [[maybe_unused]] const auto n = write(fds_[1], "x", 1); }

 private:
  int fds_[2];
};

// Runs `action` from the main loop once it is idle, as the accessibility
// layer runs a click action.
void WhenIdle(std::function<void()> action) {
  g_idle_add(
      [](gpointer data) {
        auto* held = static_cast<std::function<void()>*>(data);
        (*held)();
        delete held;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(action)));
}

void Drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// A button as a layout would place it, owned by the test.
class Button {
 public:
  Button() : button_({.name = "Button", .caption = "Button", .width = 80, .height = 24}) {
    g_object_ref_sink(button_.Handle());
  }
  ~Button() {
    gtk_widget_destroy(button_.Handle());
    g_object_unref(button_.Handle());
  }
  TButton& operator*() { return button_; }
  TButton* operator->() { return &button_; }
  GtkButton* Widget() { return GTK_BUTTON(button_.Handle()); }

 private:
  TButton button_;
};

// Takes key presses in place of the toolkit's event handler while it lives,
// and counts them; the rest goes to the toolkit.
class CountKeys {
 public:
  CountKeys() { gdk_event_handler_set(&CountKeys::Handle, this, nullptr); }
  ~CountKeys() {
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr,
                          nullptr);
  }
  CountKeys(const CountKeys&) = delete;
  CountKeys& operator=(const CountKeys&) = delete;
  int count = 0;

 private:
  static void Handle(GdkEvent* event, gpointer self) {
    if (event->type == GDK_KEY_PRESS) {
      ++static_cast<CountKeys*>(self)->count;
    } else {
      gtk_main_do_event(event);
    }
  }
};

void PutKeyPress() {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
  event->key.keyval = GDK_KEY_Return;
  gdk_event_put(event);
  gdk_event_free(event);
}

class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(Dispatch, AClickWhileAHandlerIsBusyIsDroppedWhateverItsSourceAndNotReplayed) {
  Button first, second;
  int first_runs = 0, second_runs = 0;
  second->OnClick = [&](TObject*) { ++second_runs; };
  first->OnClick = [&](TObject* sender) {
    ++first_runs;
    EXPECT_EQ(sender, &*first);
    EXPECT_TRUE(Application.IsBusy());
    gtk_button_clicked(second.Widget());
    gtk_widget_activate(GTK_WIDGET(second.Widget()));
    gtk_button_clicked(first.Widget());
    // From the main loop while the handler waits, as an accessibility action comes.
    const Pipe done;
    WhenIdle([&] {
      gtk_button_clicked(second.Widget());
      gtk_button_clicked(first.Widget());
      done.MakeReadable();
    });
    Application.WaitUntilReadable(done.ReadEnd());
  };

  gtk_button_clicked(first.Widget());
  Drain();
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(second_runs, 0);
  EXPECT_FALSE(Application.IsBusy());

  gtk_button_clicked(second.Widget());
  EXPECT_EQ(second_runs, 1) << "a click after the handler returned";
}

TEST_F(Dispatch, AClickWhileTheErrorReportIsUpIsDropped) {
  Button first, second;
  int second_runs = 0;
  second->OnClick = [&](TObject*) { ++second_runs; };
  first->OnClick = [](TObject*) { throw std::runtime_error("refused"); };
  // Clicks the second button while the report box is up, then answers OK.
  WhenIdle([&] {
    gtk_button_clicked(second.Widget());
    for (GList* top = gtk_window_list_toplevels(); top != nullptr;
         top = g_list_delete_link(top, top)) {
      if (GTK_IS_MESSAGE_DIALOG(top->data))
        gtk_dialog_response(GTK_DIALOG(top->data), GTK_RESPONSE_OK);
    }
  });
  gtk_button_clicked(first.Widget());
  Drain();
  EXPECT_EQ(second_runs, 0);
  gtk_button_clicked(second.Widget());
  EXPECT_EQ(second_runs, 1);
}

// A close request for a window other than the main one (here there is
// none) is the toolkit's, during a handler and after it.
TEST_F(Dispatch, TheToolkitHandlesOtherEventsDuringAHandlerAndAfterIt) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(window);
  int deletes = 0;
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) {
                     ++*static_cast<int*>(count);
                     return TRUE;
                   }),
                   &deletes);
  const auto put_delete = [window] {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gdk_event_put(event);
    gdk_event_free(event);
  };
  Button button;
  button->OnClick = [&](TObject*) {
    put_delete();
    Drain();
    EXPECT_EQ(deletes, 1) << "during the handler";
  };
  gtk_button_clicked(button.Widget());
  Drain();
  ASSERT_FALSE(Application.IsBusy());
  put_delete();
  Drain();
  EXPECT_EQ(deletes, 2) << "after the handler";
  gtk_widget_destroy(window);
}

TEST_F(Dispatch, AWaitLeavesTheEventHandlerAsItFoundIt) {
  CountKeys behind;
  const Pipe done;
  WhenIdle([&] {
    PutKeyPress();
    WhenIdle([&] { done.MakeReadable(); });
  });
  Application.WaitUntilReadable(done.ReadEnd());
  EXPECT_EQ(behind.count, 1) << "the wait replaced the handler in place";
  PutKeyPress();
  Drain();
  EXPECT_EQ(behind.count, 2) << "the handler found was not put back";
}

}  // namespace
