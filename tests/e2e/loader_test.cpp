// The real loader under Xvfb, driven with real X input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>  // before X11, whose macros break it

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "components/gtk_ptr.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The toolkit's busy cursor as the server shows it, over the bare root
// window of the test's own; the pointer is left there.
std::vector<unsigned long> ToolkitBusyCursor(XClient& x) {
  if (!gtk_init_check(nullptr, nullptr)) return {};
  x.MovePointer(GDK_ROOT_WINDOW(), 2, 2);
  std::vector<unsigned long> plain;
  WaitFor([&] { return !(plain = x.CursorImage()).empty(); }, kDeadline, x.display());
  const components::CursorPtr watch(
      gdk_cursor_new_for_display(gdk_display_get_default(), GDK_WATCH));
  gdk_window_set_cursor(gdk_get_default_root_window(), watch.get());
  gdk_display_sync(gdk_display_get_default());
  std::vector<unsigned long> busy;
  WaitFor([&] { return (busy = x.CursorImage()) != plain; }, kDeadline, x.display());
  gdk_window_set_cursor(gdk_get_default_root_window(), nullptr);
  gdk_display_sync(gdk_display_get_default());
  return busy;
}

void ExpectCleanExit(Loader& loader) {
  const std::optional<int> status = loader.WaitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(Window, MatchesItsLayout) {
  Session s;
  EXPECT_EQ(s.x.Geometry(s.window), (Rect{541, 461, 203, 91}));
  EXPECT_EQ(s.x.Title(s.window), "loader");
  // Whole already when the window is mapped: set before the map request.
  EXPECT_EQ(s.x.IconSizes(s.window), (std::vector<int>{16, 32, 48, 64, 128, 256}));
}

TEST(Window, StartsWithoutAnIconResource) {
  Session s({.binary = LOADER_NOICON_BIN});
  ASSERT_TRUE(s.x.Ping(s.window));  // past the point where an icon would be set
  EXPECT_TRUE(s.x.IconSizes(s.window).empty());
  s.ClickButton(0);
  s.FinishRun(1);
}

// The class a desktop finds the menu entry by (StartupWMClass), read from
// the entry the package installs.
std::string EntryStartupWmClass() {
  GKeyFile* entry = g_key_file_new();
  std::string value;
  if (g_key_file_load_from_file(entry, LOADER_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr)) {
    if (gchar* found = g_key_file_get_string(entry, "Desktop Entry", "StartupWMClass", nullptr)) {
      value = found;
      g_free(found);
    }
  }
  g_key_file_free(entry);
  return value;
}

struct ClassCase {
  const char* name;
  const char* file_name;  // of the executable started
};

void PrintTo(const ClassCase& c, std::ostream* out) { *out << c.name; }

class WindowClass : public ::testing::TestWithParam<ClassCase> {};

// Under GNOME a window belongs to its menu entry, with the entry's icon and
// name, when its WM_CLASS names the class the entry gives: whatever the
// executable is called.
TEST_P(WindowClass, IsTheOneTheMenuEntryNames) {
  const ClassCase& c = GetParam();
  const std::string wanted = EntryStartupWmClass();
  ASSERT_FALSE(wanted.empty()) << "no StartupWMClass in " << LOADER_DESKTOP_ENTRY;
  Session s({.place = [&](const fs::path& tmp) {
    const fs::path exe = tmp / "install" / c.file_name;
    fs::create_directories(exe.parent_path());
    fs::copy_file(LOADER_BIN, exe);
    return exe;
  }});
  XClassHint hint{};
  ASSERT_NE(XGetClassHint(s.x.display(), s.window, &hint), 0) << "no WM_CLASS";
  const std::string window_class = hint.res_class;
  XFree(hint.res_name);
  XFree(hint.res_class);
  EXPECT_EQ(window_class, wanted);
}

INSTANTIATE_TEST_SUITE_P(, WindowClass,
                         ::testing::Values(ClassCase{"InstalledName", "loader"},
                                           ClassCase{"RenamedCopy", "launcher-copy"}),
                         CaseName());

// The X resources of the test's display (RESOURCE_MANAGER, as xrdb sets
// them) while this lives; none afterwards.
class XResources {
 public:
  XResources(XClient& x, const std::string& text) : x_(x) {
    if (text.empty()) return;
    XChangeProperty(x_.display(), DefaultRootWindow(x_.display()), XA_RESOURCE_MANAGER, XA_STRING,
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(x_.display(), False);
  }
  ~XResources() {
    XDeleteProperty(x_.display(), DefaultRootWindow(x_.display()), XA_RESOURCE_MANAGER);
    XSync(x_.display(), False);
  }
  XResources(const XResources&) = delete;
  XResources& operator=(const XResources&) = delete;

 private:
  XClient& x_;
};

struct ScaleCase {
  const char* name;
  std::vector<std::string> env;  // set for the loader
  std::string resources;         // the display's X resources
  Rect gtk3;                     // the window on GTK 3, in the screen's pixels
};

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.name; }

class Scale : public ::testing::TestWithParam<ScaleCase> {};

// On a scaled desktop GTK 3 grows the window with its text, in the same
// logical pixels for place and size: 203x91 at 541,461 in the desktop's
// units. GTK 2 follows no scale but its text's, and stays as designed: the
// one difference between the toolkits that a test looks for.
TEST_P(Scale, TheWindowIsItsLayoutInTheDesktopsLogicalPixelsOnGtk3AndAsDesignedOnGtk2) {
  const ScaleCase& c = GetParam();
  XClient x;
  const XResources resources(x, c.resources);
  Session s({.adjust = [&](const fs::path&, Loader::Options& options) {
    options.wrapper = {"env"};
    options.wrapper.insert(options.wrapper.end(), c.env.begin(), c.env.end());
  }});
#if GTK_CHECK_VERSION(3, 0, 0)
  EXPECT_EQ(s.x.Geometry(s.window), c.gtk3);
#else
  EXPECT_EQ(s.x.Geometry(s.window), (Rect{541, 461, 203, 91}));
#endif
  s.x.RequestClose(s.window);
  ExpectCleanExit(s.loader);
}

INSTANTIATE_TEST_SUITE_P(
    , Scale,
    ::testing::Values(
        // X11 programs that scale themselves, at 150 % (Plasma on Wayland).
        ScaleCase{"FontResolution144", {}, "Xft.dpi:\t144\n", {812, 692, 305, 137}},
        ScaleCase{"WindowScale2", {"GDK_SCALE=2"}, "", {1082, 922, 406, 182}},
        // 200 % told both ways, the text's share taken back out.
        ScaleCase{"WindowScale2FontResolution192Halved",
                  {"GDK_SCALE=2", "GDK_DPI_SCALE=0.5"},
                  "Xft.dpi:\t192\n",
                  {1082, 922, 406, 182}}),
    CaseName());

TEST(Window, ClosingItEndsTheProgramWithStatusZero) {
  Session s;
  s.x.RequestClose(s.window);
  ExpectCleanExit(s.loader);
}

struct LaunchCase {
  const char* name;
  const char* install_name;
  std::function<void(Session&)> act;
  const char* script;
};

void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class Launch : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(Launch, StartsTheEmulatorOnTheScriptBesideTheExecutable) {
  const LaunchCase& c = GetParam();
  Session s({.install_name = c.install_name});
  c.act(s);
  const Record run = s.emulator.WaitForRun(1);
  EXPECT_EQ(run.argv,
            (std::vector<std::string>{"dosbox", fs::canonical(s.install_dir).string() + c.script}));
  EXPECT_EQ(run.cwd, fs::current_path().string());
  EXPECT_EQ(run.fds, "0 1 2") << "descriptors the emulator inherited";
  EXPECT_EQ(run.sigblk, "0000000000000000");
  EXPECT_EQ(run.sigign, "0000000000000000");
  s.FinishRun(1);
  EXPECT_EQ(s.emulator.RunCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    , Launch,
    ::testing::Values(
        LaunchCase{"Button1", "install", [](Session& s) { s.ClickButton(0); }, "/res/run_pasc.bat"},
        LaunchCase{"Button2", "install", [](Session& s) { s.ClickButton(1); }, "/res/run_bas.bat"},
        LaunchCase{"EnterRightAfterStart", "install",
                   [](Session& s) { s.x.Key(s.window, "Return"); }, "/res/run_pasc.bat"},
        LaunchCase{"SpaceRightAfterStart", "install",
                   [](Session& s) { s.x.Key(s.window, "space"); }, "/res/run_pasc.bat"},
        LaunchCase{"TabThenEnter", "install",
                   [](Session& s) {
                     s.x.Key(s.window, "Tab");
                     s.x.Key(s.window, "Return");
                   },
                   "/res/run_bas.bat"},
        LaunchCase{"DirectoryWithBlanksAndQuotes", "my dir 'single' \"double\" $HOME",
                   [](Session& s) { s.ClickButton(0); }, "/res/run_pasc.bat"}),
    CaseName());

TEST(Wait, WindowStaysAliveDropsInputAndClosesAfterwards) {
  Session s;
  s.ClickButton(0);
  const Record first = s.emulator.WaitForRun(1);

  // While the emulator runs: input is taken and dropped, the loop answers.
  s.ClickButton(1);
  s.x.Key(s.window, "Return");
  ASSERT_TRUE(s.x.Ping(s.window));
  EXPECT_EQ(s.emulator.RunCount(), 1);

  s.FinishRun(1);
  EXPECT_EQ(s.emulator.RunCount(), 1) << "input given during the wait was replayed";

  // The same button again: a second, separate run.
  s.ClickButton(0);
  const Record second = s.emulator.WaitForRun(2);
  EXPECT_EQ(second.argv, first.argv);
  EXPECT_NE(second.pid, first.pid);

  // A close request during the wait is carried out once the emulator exits.
  s.x.RequestClose(s.window);
  ASSERT_TRUE(s.x.Ping(s.window));
  EXPECT_FALSE(s.loader.WaitExit(std::chrono::milliseconds(0)).has_value());
  s.emulator.Release();
  ExpectCleanExit(s.loader);
}

// ---- failed launches and the error report ----

struct FaultCase {
  const char* name;
  std::function<void(FakeEmulator&, const fs::path& spare)> break_it;
  std::function<void(FakeEmulator&, const fs::path& spare)> mend_it;
  std::function<std::string(FakeEmulator&)> message;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, IsReportedAndTheWindowWorksAfterOk) {
  const FaultCase& c = GetParam();
  Session s;
  const fs::path spare = s.tmp.path() / "spare";
  c.break_it(s.emulator, spare);
  s.ClickButton(0);
  const Window box = s.WaitForReport();
  ASSERT_NE(box, 0u) << "no error report";
  EXPECT_EQ(s.x.Title(box), "loader");
  EXPECT_EQ(s.x.TransientFor(box), s.window);
  // The box gets the application icon too, read a second time: the same pixels.
  const IconProperty icon = s.x.Icon(s.window);
  EXPECT_FALSE(icon.images.empty());
  EXPECT_TRUE(WaitFor([&] { return s.x.Icon(box) == icon; })) << "the box's icon differs";
  EXPECT_THAT(s.loader.Stdout(),
              StartsWith("TApplication.HandleException " + c.message(s.emulator) + "\n"));
  EXPECT_EQ(s.emulator.RunCount(), 0);

  ASSERT_TRUE(s.PressOk(box));
  c.mend_it(s.emulator, spare);
  s.ClickButton(0);
  EXPECT_EQ(s.emulator.WaitForRun(1).argv.at(1),
            fs::canonical(s.install_dir).string() + "/res/run_pasc.bat");
  s.FinishRun(1);
  s.ClickButton(1);
  EXPECT_EQ(s.emulator.WaitForRun(2).argv.at(1),
            fs::canonical(s.install_dir).string() + "/res/run_bas.bat");
  s.FinishRun(2);
}

INSTANTIATE_TEST_SUITE_P(
    , Fault,
    ::testing::Values(
        FaultCase{"NoEmulatorOnPath",
                  [](FakeEmulator& e, const fs::path& spare) { fs::rename(e.Program(), spare); },
                  [](FakeEmulator& e, const fs::path& spare) { fs::rename(spare, e.Program()); },
                  [](FakeEmulator&) { return std::string("Executable not found: \"dosbox\""); }},
        FaultCase{"EmulatorCannotBeStarted",
                  [](FakeEmulator& e, const fs::path&) { chmod(e.Program().c_str(), 0644); },
                  [](FakeEmulator& e, const fs::path&) { chmod(e.Program().c_str(), 0755); },
                  [](FakeEmulator& e) {
                    return "Cannot start \"" + e.Program().string() + "\": Permission denied";
                  }}),
    CaseName());

struct AnswerCase {
  const char* name;
  std::function<void(Session&, Window box)> answer;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class EndingAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(EndingAnswer, EndsTheProgramWithStatusZero) {
  Session s;
  fs::remove(s.emulator.Program());
  s.ClickButton(1);
  const Window box = s.WaitForReport();
  ASSERT_NE(box, 0u);
  GetParam().answer(s, box);
  ExpectCleanExit(s.loader);
  EXPECT_THAT(s.loader.Stdout(), HasSubstr("HandleException Executable not found: \"dosbox\""));
}

INSTANTIATE_TEST_SUITE_P(
    , EndingAnswer,
    ::testing::Values(AnswerCase{"Cancel",
                                 [](Session& s, Window box) {
                                   s.x.Key(box, "Left");  // from OK to Cancel
                                   s.x.Key(box, "space");
                                 }},
                      AnswerCase{"Escape", [](Session& s, Window box) { s.x.Key(box, "Escape"); }},
                      AnswerCase{"CloseTheBox",
                                 [](Session& s, Window box) { s.x.RequestClose(box); }}),
    CaseName());

// ---- a busy launcher, as a user sees it ----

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
  ASSERT_TRUE(
      WaitFor([&] { return !(normal = s.x.CursorImage()).empty(); }, kDeadline, s.x.display()));
  ASSERT_NE(normal, busy);

  s.ClickButton(0);
  s.emulator.WaitForRun(1);
  for (const Rect& over : kButtonAreas) {  // anywhere over the window
    s.x.MovePointer(s.window, over.x + 2, over.y + over.height + 2);
    EXPECT_TRUE(WaitFor([&] { return s.x.CursorImage() == busy; }, kDeadline, s.x.display()))
        << "no busy cursor";
  }
  s.FinishRun(1);
  EXPECT_TRUE(WaitFor([&] { return s.x.CursorImage() == normal; }, kDeadline, s.x.display()))
      << "still the busy cursor";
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

TEST(NoDisplay, TheToolkitSaysSoAndTheProgramEnds) {
  TempDir tmp;
  FakeEmulator emulator(tmp.path(), false);
  Loader loader({.install_dir = tmp.path() / "install",
                 .path_env = emulator.BinDir(),
                 .records = emulator.RecordDir(),
                 .display = ":4097"});
  const std::optional<int> status = loader.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_THAT(loader.Stderr(), HasSubstr("cannot open display"));
}

}  // namespace
}  // namespace e2e
