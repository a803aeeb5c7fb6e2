// What a user sees of a busy launcher: the busy cursor, and a close request
// kept until the handler is done.
#include <gtest/gtest.h>  // before X11, whose macros break it

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

// The toolkit's busy cursor as the server shows it, over the bare root
// window of the test's own; the pointer is left there.
std::vector<unsigned long> ToolkitBusyCursor(XClient& x) {
  if (!gtk_init_check(nullptr, nullptr)) return {};
  x.MovePointer(GDK_ROOT_WINDOW(), 2, 2);
  std::vector<unsigned long> plain;
  WaitFor([&] { return !(plain = x.CursorImage()).empty(); });
  GdkCursor* watch = gdk_cursor_new(GDK_WATCH);
  gdk_window_set_cursor(gdk_get_default_root_window(), watch);
  gdk_flush();
  std::vector<unsigned long> busy;
  WaitFor([&] { return (busy = x.CursorImage()) != plain; });
  gdk_window_set_cursor(gdk_get_default_root_window(), nullptr);
  gdk_cursor_unref(watch);
  gdk_flush();
  return busy;
}

void ExpectCleanExit(Loader& loader) {
  const std::optional<int> status = loader.WaitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(Busy, TheWindowShowsTheBusyCursorDuringAWaitAndTheNormalOneAfter) {
  // No cursor theme, here and in the launcher: a themed busy cursor is
  // animated, and its picture changes while it is looked at.
  setenv("XCURSOR_PATH", "/nonexistent", 1);
  Session s;
  const std::vector<unsigned long> busy = ToolkitBusyCursor(s.x);
  ASSERT_FALSE(busy.empty());
  const Rect button = kButtonAreas[0];
  s.x.MovePointer(s.window, button.x + 4, button.y + 4);
  std::vector<unsigned long> normal;
  ASSERT_TRUE(WaitFor([&] { return !(normal = s.x.CursorImage()).empty(); }));
  ASSERT_NE(normal, busy);

  s.ClickButton(0);
  s.emulator.WaitForRun(1);
  for (const Rect& over : kButtonAreas) {  // anywhere over the window
    s.x.MovePointer(s.window, over.x + 2, over.y + over.height + 2);
    EXPECT_TRUE(WaitFor([&] { return s.x.CursorImage() == busy; })) << "no busy cursor";
  }
  s.FinishRun(1);
  EXPECT_TRUE(WaitFor([&] { return s.x.CursorImage() == normal; })) << "still the busy cursor";
}

TEST(Busy, ACloseRequestMadeWhileTheReportIsUpIsCarriedOutAfterOk) {
  Session s;
  std::filesystem::remove(s.emulator.Program());
  s.ClickButton(0);
  const Window box = s.WaitForReport();
  ASSERT_NE(box, 0u);
  s.x.RequestClose(s.window);
  ASSERT_TRUE(s.x.Ping(box));
  ASSERT_TRUE(s.x.Ping(s.window));
  EXPECT_FALSE(s.loader.WaitExit(std::chrono::milliseconds(0)).has_value())
      << "closed before the report was answered";
  EXPECT_EQ(s.x.FindWindow(s.loader.pid(), true), box);
  s.x.Key(box, "Return");  // OK
  ExpectCleanExit(s.loader);
}

}  // namespace
}  // namespace e2e
