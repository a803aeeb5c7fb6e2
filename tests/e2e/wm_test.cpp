// The real loader under real window managers, each on an Xvfb of its own.
#include <gtest/gtest.h>  // before X11, whose macros break it

#include <X11/Xatom.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>

#include "argb.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Openbox reads the icon when it takes a window on. When the icon was still
// written after the map, in pieces, openbox found it broken and put an icon
// of its own in its place: on 56 of 300 starts here (19 %; more on a busier
// machine). 30 starts all pass by chance with a probability of 0.81^30,
// 0.2 %. The other window managers read it more often but take it as it
// stands; 10 starts each check the rest.
constexpr int kOpenboxStarts = 30;
constexpr int kStarts = 10;

// `command` in a process group of its own, so that ending it ends what it
// started, reading nothing and writing to `log`.
std::unique_ptr<Spawned> StartLogged(const std::vector<std::string>& command,
                                     const std::vector<std::string>& env, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  auto process = std::make_unique<Spawned>(command, env, &actions, &attr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return process;
}

// Runs `command` to its end; false if it fails or is still running at the
// deadline.
bool Succeeds(const std::vector<std::string>& command, const fs::path& log,
              std::chrono::milliseconds deadline) {
  const std::optional<int> status = StartLogged(command, {}, log)->Wait(deadline);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string Tail(const fs::path& log) {
  std::ifstream in(log);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// A window manager on the test's display, started with a home of its own so
// that it runs on its packaged defaults. Those of GNOME and Xfce want a
// session bus.
class WindowManager {
 public:
  WindowManager(const std::vector<std::string>& command, const fs::path& dir)
      : log_(dir / "wm.log"),
        process_(
            StartLogged(command, {"HOME=" + (dir / "home").string(), "NO_AT_BRIDGE=1"}, log_)) {}
  const fs::path& Log() const { return log_; }
  bool Running() { return !process_->Wait(0ms).has_value(); }

 private:
  fs::path log_;
  std::unique_ptr<Spawned> process_;
};

// Some client holds the root's SubstructureRedirect: a window manager runs.
bool Managed(XClient& x, bool ewmh) {
  XWindowAttributes root;
  if (!XGetWindowAttributes(x.display(), DefaultRootWindow(x.display()), &root) ||
      !(root.all_event_masks & SubstructureRedirectMask))
    return false;
  if (!ewmh) return true;
  Atom type;
  int format;
  unsigned long items = 0, left;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(x.display(), DefaultRootWindow(x.display()),
                                       x.atom("_NET_SUPPORTING_WM_CHECK"), 0, 1, False, XA_WINDOW,
                                       &type, &format, &items, &left, &data) == Success;
  if (data != nullptr) XFree(data);
  return read && items == 1;
}

// Returns once the window manager has handled every event sent to it
// before: the move of a window of ours not yet mapped goes through it.
bool SyncWithWindowManager(XClient& x, std::chrono::milliseconds deadline = 5s) {
  Display* d = x.display();
  static int step = 0;
  const int at = 1 + ++step % 100;  // never where it was made: no move, no notice
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, probe, StructureNotifyMask);
  XMoveWindow(d, probe, at, at);
  XFlush(d);
  const bool done = x.WaitForEvent(
      [&](const XEvent& e) {
        return e.type == ConfigureNotify && e.xconfigure.window == probe && e.xconfigure.x == at &&
               e.xconfigure.y == at;
      },
      deadline);
  XDestroyWindow(d, probe);
  XFlush(d);
  return done;
}

// The close a pager or a title bar's button asks for: the window manager
// sends the window WM_DELETE_WINDOW.
void CloseThroughWindowManager(XClient& x, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = x.atom("_NET_CLOSE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // from a pager: obeyed as it stands
  XSendEvent(x.display(), DefaultRootWindow(x.display()), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(x.display());
}

// The images embedded in the program, read from the PNGs they are made from.
const std::vector<IconImage>& EmbeddedImages() {
  static const std::vector<IconImage> images = [] {
    std::vector<IconImage> all;
    for (const int size : {16, 32, 48, 64, 128, 256}) {
      const std::string path =
          std::string(LOADER_ICON_DIR) + "/loader-" + std::to_string(size) + ".png";
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
      if (pixbuf == nullptr) throw std::runtime_error("cannot read " + path);
      IconImage image{static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                      static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf))};
      const std::vector<std::uint32_t> argb = PixbufToArgb(pixbuf);
      image.insert(image.end(), argb.begin(), argb.end());
      g_object_unref(pixbuf);
      all.push_back(std::move(image));
    }
    return all;
  }();
  return images;
}

// What an icon property holds, short: its length and its images' sizes.
std::string Describe(const IconProperty& icon) {
  std::ostringstream out;
  out << icon.length << " values; images";
  for (const IconImage& image : icon.images) out << " " << image[0] << "x" << image[1];
  if (!icon.Whole()) out << " and values left over";
  return out.str();
}

struct WmCase {
  const char* name;
  std::vector<std::string> command;
  int starts = kStarts;
};
// Named in test listings by its name alone.
void PrintTo(const WmCase& c, std::ostream* out) { *out << c.name; }

// Where the window manager put the frame around `window`: its outer corner
// as _NET_FRAME_EXTENTS tells it (some frames reach further, as invisible
// borders to grab), else the corner of the window holding `window`.
std::pair<int, int> FrameCorner(XClient& x, Window window) {
  Atom type;
  int format;
  unsigned long items = 0, left;
  unsigned char* data = nullptr;
  XGetWindowProperty(x.display(), window, x.atom("_NET_FRAME_EXTENTS"), 0, 4, False, XA_CARDINAL,
                     &type, &format, &items, &left, &data);
  if (data != nullptr && items == 4) {
    const long* extents = reinterpret_cast<long*>(data);  // left, right, top, bottom
    const Rect client = x.Geometry(window);
    const std::pair<int, int> corner{client.x - static_cast<int>(extents[0]),
                                     client.y - static_cast<int>(extents[2])};
    XFree(data);
    return corner;
  }
  if (data != nullptr) XFree(data);
  XWindowAttributes frame{};
  XGetWindowAttributes(x.display(), x.FrameOf(window), &frame);
  return {frame.x, frame.y};
}

class UnderWindowManager : public ::testing::TestWithParam<WmCase> {};

TEST_P(UnderWindowManager, EveryStartHasTheWholeIconThePlaceAndClosesWithStatusZero) {
  const WmCase& c = GetParam();
  TempDir dir;
  fs::create_directories(dir.path() / "home");
  Xvfb xvfb;
  {
    XClient probe;
    WindowManager wm(c.command, dir.path());
    ASSERT_TRUE(WaitFor([&] { return Managed(probe, true); })) << c.name << " did not start:\n"
                                                               << Tail(wm.Log());
    // Holding the screen is not yet answering: openbox 3.6 reads the events
    // that come in during its own start-up into a private queue, and its
    // event source watches only the socket, so a map request made then waits
    // until some further event wakes it. A probe move that has gone through
    // the window manager shows its loop runs; each try is itself such an event.
    ASSERT_TRUE(WaitFor([&] { return SyncWithWindowManager(probe, 500ms); }))
        << c.name << " does not answer:\n"
        << Tail(wm.Log());

    int broken_icons = 0;
    for (int start = 1; start <= c.starts; ++start) {
      SCOPED_TRACE(testing::Message() << "start " << start << " of " << c.starts);
      std::unique_ptr<Session> started;
      try {
        started = std::make_unique<Session>();
      } catch (const std::exception& e) {
        FAIL() << e.what() << "\n"
               << c.name << (wm.Running() ? " running" : " ended") << "\n"
               << Tail(wm.Log());
      }
      Session& s = *started;
      ASSERT_TRUE(SyncWithWindowManager(s.x))
          << c.name << (wm.Running() ? " running" : " ended") << " does not answer; "
          << s.x.DescribeTopLevels() << "\n"
          << Tail(wm.Log());
      // Exactly the six images, byte for byte, in any order.
      const IconProperty icon = s.x.Icon(s.window);
      std::vector<IconImage> images = icon.images;
      std::sort(images.begin(), images.end(),
                [](const IconImage& a, const IconImage& b) { return a[0] < b[0]; });
      const bool whole = icon.Whole() && images == EmbeddedImages();
      if (!whole) ++broken_icons;
      EXPECT_TRUE(whole) << "_NET_WM_ICON holds " << Describe(icon);

      // Placed as designed: the frame's corner, whatever the decoration.
      WaitFor(
          [&] {
            const Rect w = s.x.Geometry(s.window);
            return FrameCorner(s.x, s.window) == std::pair{541, 461} && w.width == 203 &&
                   w.height == 91;
          },
          2s);
      const Rect w = s.x.Geometry(s.window);
      EXPECT_EQ(FrameCorner(s.x, s.window), (std::pair{541, 461}));
      EXPECT_EQ((std::pair{w.width, w.height}), (std::pair{203, 91})) << "client area " << w;

      CloseThroughWindowManager(s.x, s.window);
      const std::optional<int> status = s.loader.WaitExit();
      ASSERT_TRUE(status.has_value()) << "still running after the window manager's close";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
      EXPECT_EQ(s.loader.Stderr(), "");
    }
    EXPECT_EQ(broken_icons, 0) << "of " << c.starts << " starts";
  }
}

INSTANTIATE_TEST_SUITE_P(
    , UnderWindowManager,
    ::testing::Values(WmCase{"Openbox", {"openbox", "--sm-disable"}, kOpenboxStarts},
                      WmCase{"IceWM", {"icewm"}}, WmCase{"Fluxbox", {"fluxbox"}},
                      WmCase{"Metacity", {"dbus-run-session", "--", "metacity"}},
                      WmCase{"Xfwm4", {"dbus-run-session", "--", "xfwm4"}}),
    [](const ::testing::TestParamInfo<WmCase>& param) { return std::string(param.param.name); });

// twm as Debian sets it up lets the user place each new window by hand
// unless it asks for a place the user chose, and holds the whole display
// (a server grab) until the user clicks. Checked from other processes with
// deadlines: a held display would stop this one too.
TEST(UnderTwm, TheWindowAppearsAtItsPlaceWithoutAPromptAndTheDisplayAnswers) {
  TempDir dir;
  fs::create_directories(dir.path() / "home");
  Xvfb xvfb;
  WindowManager wm({"twm"}, dir.path());
  {
    XClient probe;
    ASSERT_TRUE(WaitFor([&] { return Managed(probe, false); })) << "twm did not start:\n"
                                                                << Tail(wm.Log());
  }
  FakeEmulator emulator(dir.path());
  Loader loader({.install_dir = dir.path() / "install",
                 .path_env = emulator.BinDir(),
                 .records = emulator.RecordDir()});
  const fs::path log = dir.path() / "tools.log";
  ASSERT_TRUE(Succeeds(
      {"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(loader.pid())}, log,
      10s))
      << "no window shown within 10 s: twm waits for the user to place it?\n"
      << Tail(log);
  ASSERT_TRUE(Succeeds({"xdpyinfo"}, log, 10s)) << "the display does not answer within 10 s\n"
                                                << Tail(log);

  XClient x;
  const Window window = x.WaitForWindow(loader.pid(), false);
  ASSERT_NE(window, 0u);
  const Rect w = x.Geometry(window);
  EXPECT_EQ(FrameCorner(x, window), (std::pair{541, 461}));
  EXPECT_EQ((std::pair{w.width, w.height}), (std::pair{203, 91})) << "client area " << w;
  EXPECT_TRUE(x.Ping(window));
  x.RequestClose(window);
  const std::optional<int> status = loader.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

}  // namespace
}  // namespace e2e
