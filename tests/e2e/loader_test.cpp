// The real loader under Xvfb, driven with real X input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>  // before X11, whose macros break it

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <sstream>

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

// One button as the caption probe saw it, in the screen's pixels: the width
// its caption's text takes, the width the label asks for, and the label's
// and the button's places and sizes in the window.
struct CaptionRoom {
  int text = 0, asked = 0;
  Rect label{}, button{};
};

// The probe's latest report of each button, by name.
std::map<std::string, CaptionRoom> CaptionReports(const std::string& output) {
  std::map<std::string, CaptionRoom> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string word, name, text, asked, label, button;
    CaptionRoom r;
    in >> word >> name >> text >> r.text >> asked >> r.asked >> label >> r.label.x >> r.label.y >>
        r.label.width >> r.label.height >> button >> r.button.x >> r.button.y >> r.button.width >>
        r.button.height;
    if (in && word == "caption" && text == "text" && button == "button") found[name] = r;
  }
  return found;
}

struct ScaleCase {
  const char* name;
  std::string settings;          // what the desktop's settings manager announces; "": none
  std::string resources;         // the display's X resources
  std::vector<std::string> env;  // set for the loader
  Rect window;                   // in the screen's pixels
  Rect button1, button2;         // in the window, in the screen's pixels
};

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.name; }

class Scale : public ::testing::TestWithParam<ScaleCase> {};

// Both toolkits follow the scale the desktop announces, the same way: the
// window is its layout, 203x91 at 541,461, in the desktop's logical pixels,
// each caption fits its button whole, and the title is whole.
TEST_P(Scale, TheWindowIsItsLayoutInLogicalPixelsAndEveryCaptionFitsItsButton) {
  const ScaleCase& c = GetParam();
  XClient x;
  const XResources resources(x, c.resources);
  std::optional<SettingsDaemon> desktop;
  if (!c.settings.empty()) desktop.emplace(c.settings);
  Session s({.adjust = [&](const fs::path&, Loader::Options& options) {
    options.wrapper = {"env", "GTK_MODULES=" CAPTION_PROBE};
    options.wrapper.insert(options.wrapper.end(), c.env.begin(), c.env.end());
  }});
  EXPECT_EQ(s.x.Geometry(s.window), c.window);
  EXPECT_EQ(s.x.Title(s.window), "loader");

  std::map<std::string, CaptionRoom> rooms;
  const auto laid_out = [&] {
    rooms = CaptionReports(s.loader.Stderr());
    return rooms.size() == 2 && rooms["Button1"].button == c.button1 &&
           rooms["Button2"].button == c.button2;
  };
  EXPECT_TRUE(WaitFor(laid_out)) << "the buttons are not where and as large as laid out:\n"
                                 << s.loader.Stderr();
  for (const auto& [name, room] : rooms) {
    SCOPED_TRACE(name);
    EXPECT_GT(room.text, 0);
    EXPECT_LE(room.asked, room.label.width) << "the caption is cut";
    EXPECT_LE(room.text, room.label.width) << "the caption's text is cut";
    EXPECT_GE(room.label.x, room.button.x);
    EXPECT_LE(room.label.x + room.label.width, room.button.x + room.button.width)
        << "the label reaches out of its button";
  }
  s.x.RequestClose(s.window);
  ExpectCleanExit(s.loader);
}

// What desktops announce to X11 programs (the resolutions in 1024ths of a
// dpi). GNOME 48 at 200 %, and at 150 % on Wayland with Xwayland's native
// scaling: the window scale 2 at 96 dpi, and the font resolution of both
// together for programs that know no window scale. At 150 % the X screen is
// twice the logical size, and the compositor shrinks it to 150 %.
const char* const kGnome48Scale2 =
    "Gdk/WindowScalingFactor 2\nGdk/UnscaledDPI 98304\nXft/DPI 196608\n";
// Plasma 6.3 on X11 at 150 %: no window scale, the unscaled resolution 144
// and no Xft/DPI; the Xft.dpi resource says 144 as well.
const char* const kPlasma63X11At150 = "Gdk/WindowScalingFactor 1\nGdk/UnscaledDPI 147456\n";
const char* const kResource144 = "Xft.dpi:\t144\n";
// Larger text alone, the font resolution the only setting (GNOME's large
// text, 1.5).
const char* const kLargerText = "Xft/DPI 147456\n";

// 203x91 at 541,461 in logical pixels, in the screen's: at 150 % on the
// screen, and on a screen of twice the logical size.
const Rect kAt150{812, 692, 305, 137}, kAt200{1082, 922, 406, 182};

INSTANTIATE_TEST_SUITE_P(
    , Scale,
    ::testing::Values(
        ScaleCase{"Unscaled", "", "", {}, {541, 461, 203, 91}, {16, 8, 175, 32}, {16, 48, 175, 32}},
        // The same announcement and screen at 150 % as at 200 %: a row for each
        // desktop the documentation names.
        ScaleCase{"gnome48_wayland_150", kGnome48Scale2, "", {}, kAt200, {32, 16, 350, 64},
                  {32, 96, 350, 64}},
        ScaleCase{"GnomeAt200", kGnome48Scale2, "", {}, kAt200, {32, 16, 350, 64},
                  {32, 96, 350, 64}},
        ScaleCase{"plasma63_x11_150", kPlasma63X11At150, kResource144, {}, kAt150,
                  {24, 12, 263, 48}, {24, 72, 263, 48}},
        ScaleCase{"LargerTextOnly", kLargerText, "", {}, kAt150, {24, 12, 263, 48},
                  {24, 72, 263, 48}},
        // No settings manager: the X resource, as Plasma on Wayland gives it
        // to X11 programs that scale themselves.
        ScaleCase{"FontResolutionResource144", "", kResource144, {}, kAt150, {24, 12, 263, 48},
                  {24, 72, 263, 48}},
        // The announced resolution wins over the resource.
        ScaleCase{"SettingsOverResource", kGnome48Scale2, kResource144, {}, kAt200,
                  {32, 16, 350, 64}, {32, 96, 350, 64}},
        ScaleCase{"WindowScale2FromTheEnvironment", "", "", {"GDK_SCALE=2"}, kAt200,
                  {32, 16, 350, 64}, {32, 96, 350, 64}},
        // 200 % told both ways, the text's share taken back out.
        ScaleCase{"WindowScale2FontResolution192Halved", "", "Xft.dpi:\t192\n",
                  {"GDK_SCALE=2", "GDK_DPI_SCALE=0.5"}, kAt200, {32, 16, 350, 64},
                  {32, 96, 350, 64}}),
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
