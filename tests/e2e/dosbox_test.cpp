// The installed launcher with the real emulator, under Xvfb.
#include <gtest/gtest.h>  // before X11, whose macros break it

#include <X11/Xutil.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Emulator processes whose parent is `pid`.
long EmulatorChildren(pid_t pid) {
  const auto children = ChildrenOf(pid);
  return std::count_if(children.begin(), children.end(),
                       [](const ChildProcess& child) { return child.name == "dosbox"; });
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Every file under `dir`, for telling whether a run wrote anything.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A DOS program that creates RAN.TXT in the current folder and ends. DOS
// goes by content, not name, so it may be saved as an .EXE.
const std::string kMarkerProgram{
    "\xB4\x3C"      // mov ah, 3Ch   ; create file
    "\x31\xC9"      // xor cx, cx
    "\xBA\x0E\x01"  // mov dx, name
    "\xCD\x21"      // int 21h
    "\xB8\x00\x4C"  // mov ax, 4C00h ; exit
    "\xCD\x21"      // int 21h
    "RAN.TXT\0",    // name
    22};

class RealEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v dosbox >/dev/null"), 0) << "dosbox is not installed";
    // Its settings go to HOME; sound to nowhere.
    fs::create_directories(tmp_.path() / "home");
    setenv("HOME", (tmp_.path() / "home").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(std::system(("cmake --install " + Quoted(LOADER_BUILD_DIR) + " --prefix " +
                           Quoted(prefix_) + " >/dev/null")
                              .c_str()),
              0);
  }

  // Started as the menu entry says, from the installed tree.
  std::unique_ptr<Loader> StartFromMenuEntry() {
    std::ifstream entry(prefix_ / "share/applications/org.schoollab.Loader.desktop");
    std::string exec;
    for (std::string line; std::getline(entry, line);) {
      if (line.starts_with("Exec=")) exec = line.substr(5);
    }
    EXPECT_EQ(exec, "loader");
    return std::make_unique<Loader>(
        Loader::Options{.install_dir = res_.parent_path(),
                        .path_env = (prefix_ / "bin").string() + ":/usr/bin:/bin",
                        .binary = (prefix_ / "bin" / exec).string(),
                        .copy_binary = false});
  }

  void WriteScript(const char* name, const std::string& dos_lines) {
    std::ofstream(res_ / name, std::ios::binary) << dos_lines;
  }

  Window WaitForEmulatorWindow() {
    Window window = 0;
    WaitFor([&] { return (window = x_.FindTitled("DOSBox")) != 0; }, seconds(60));
    return window;
  }

  TempDir tmp_;
  fs::path prefix_ = tmp_.path() / "with blank" / "usr";
  fs::path res_ = prefix_ / "lib/loader/res";
  XClient x_;
};

TEST_F(RealEmulator, RunsEachScriptHoldsTheLauncherAndComesBack) {
  for (const char* ext : {"PAS", "BAS"}) {
    WriteScript(ext == std::string("PAS") ? "run_pasc.bat" : "run_bas.bat",
                std::string("@echo off\r\necho started > C:\\STARTED.") + ext +
                    "\r\npause > NUL\r\necho done > C:\\DONE." + ext + "\r\nexit\r\n");
  }
  const auto loader = StartFromMenuEntry();
  const Window window = x_.WaitForWindow(loader->pid(), false);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(x_.Ping(window));

  int index = 0;
  for (const char* ext : {"PAS", "BAS"}) {
    SCOPED_TRACE(ext);
    x_.ClickCentre(window, kButtonAreas[static_cast<size_t>(index)]);
    ASSERT_TRUE(
        WaitFor([&] { return fs::exists(res_ / (std::string("STARTED.") + ext)); }, seconds(60)));

    // While the emulator runs, the launcher answers but starts nothing more.
    x_.ClickCentre(window, kButtonAreas[static_cast<size_t>(1 - index)]);
    ASSERT_TRUE(x_.Ping(window));
    EXPECT_EQ(EmulatorChildren(loader->pid()), 1);

    const Window emulator = WaitForEmulatorWindow();
    ASSERT_NE(emulator, 0u);
    x_.Key(emulator, "space");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(res_ / (std::string("DONE.") + ext)); }));
    ASSERT_TRUE(WaitFor([&] { return EmulatorChildren(loader->pid()) == 0; }));
    ASSERT_TRUE(x_.Ping(window));
    ++index;
  }

  x_.RequestClose(window);
  const auto status = loader->WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The message screen: grey text on black, the start-up splash (orange) and
// banner (white on blue) gone.
bool ShowsPlainText(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  long blue = 0, grey = 0, black = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      if (b > 0x80 && r < 0x40 && g < 0x40) ++blue;
      if (r > 0x80 && r == g && g == b) ++grey;
      if (pixel == 0) ++black;
    }
  }
  const long all = long{image->width} * image->height;
  XDestroyImage(image);
  return blue == 0 && grey > 2000 && black > all * 8 / 10;
}

TEST_F(RealEmulator, ShippedScriptsStartTheInstalledEnvironmentAndCloseAfterIt) {
  const auto loader = StartFromMenuEntry();
  const Window window = x_.WaitForWindow(loader->pid(), false);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(x_.Ping(window));
  const struct {
    int button;
    const char* program;  // under res/
    std::string content;
    const char* marker;  // under res/, written when the program ran
  } cases[] = {
      {0, "pascal/BIN/TURBO.EXE", kMarkerProgram, "pascal/BIN/RAN.TXT"},
      {0, "pascal/START.BAT", "@echo off\r\necho x > OWN.TXT\r\n", "pascal/OWN.TXT"},
      {1, "basic/QBASIC.EXE", kMarkerProgram, "basic/RAN.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    fs::create_directories((res_ / c.program).parent_path());
    std::ofstream(res_ / c.program, std::ios::binary) << c.content;
    x_.ClickCentre(window, kButtonAreas[static_cast<size_t>(c.button)]);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(res_ / c.marker); }, seconds(60)));
    // Leaving the environment ends the script and so the emulator.
    EXPECT_TRUE(WaitFor([&] { return EmulatorChildren(loader->pid()) == 0; }, seconds(60)));
    ASSERT_TRUE(x_.Ping(window));
    fs::remove_all(res_ / fs::path(c.program).begin()->string());
  }
}

TEST_F(RealEmulator, ShippedScriptsExplainAMissingEnvironmentAndCloseOnAKey) {
  const std::vector<std::string> shipped = Tree(res_);  // drive C:
  const auto loader = StartFromMenuEntry();
  const Window window = x_.WaitForWindow(loader->pid(), false);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(x_.Ping(window));
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  int index = 0;
  for (const char* name : {"pascal", "basic"}) {
    SCOPED_TRACE(name);
    x_.ClickCentre(window, kButtonAreas[static_cast<size_t>(index++)]);
    const Window emulator = WaitForEmulatorWindow();
    ASSERT_NE(emulator, 0u);
    EXPECT_TRUE(WaitFor([&] { return ShowsPlainText(display, emulator); }, seconds(60)));
    const std::string shot = std::string(LOADER_BUILD_DIR) + "/dosbox-missing-" + name + ".png";
    std::system(("import -window " + std::to_string(emulator) + " " + Quoted(shot)).c_str());
    std::cout << "screenshot: " << shot << "\n";

    x_.Key(emulator, "space");
    ASSERT_TRUE(WaitFor([&] { return EmulatorChildren(loader->pid()) == 0; }));
    ASSERT_TRUE(x_.Ping(window));
  }
  XCloseDisplay(display);
  EXPECT_EQ(Tree(res_), shipped) << "the scripts wrote into their folder";
}

}  // namespace
}  // namespace e2e
