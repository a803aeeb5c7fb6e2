// The installed launcher with the real emulator, under Xvfb.
#include <gtest/gtest.h>  // before X11, whose macros break it

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <iconv.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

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

// Built in place: `"'" + path.string()` makes GCC 12 at -O3 warn falsely that
// the copies overlap (-Wrestrict).
std::string Quoted(const fs::path& path) {
  std::string quoted(1, '\'');
  quoted += path.native();
  quoted += '\'';
  return quoted;
}

// Every file under `dir`, for telling whether a run wrote anything.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A DOS program standing in for an IDE that saves a file: it creates RAN.TXT
// in the current folder or, when an earlier run left RAN.TXT there, AGAIN.TXT.
// DOS goes by content, not name, so it may be saved as an .EXE.
const std::string kMarkerProgram{
    "\xB8\x00\x3D"  // mov ax, 3D00h ; open RAN.TXT
    "\xBA\x1B\x01"  // mov dx, ran
    "\xCD\x21"      // int 21h
    "\xBA\x1B\x01"  // mov dx, ran   ; leaves the carry as it is
    "\x72\x03"      // jc create     ; not there yet
    "\xBA\x23\x01"  // mov dx, again
    "\xB4\x3C"      // create: mov ah, 3Ch
    "\x31\xC9"      // xor cx, cx
    "\xCD\x21"      // int 21h
    "\xB8\x00\x4C"  // mov ax, 4C00h ; exit
    "\xCD\x21"      // int 21h
    "RAN.TXT\0"     // ran
    "AGAIN.TXT\0",  // again
    45};

// A DOS program that writes the active code page, as five decimal digits,
// into CP.TXT in the current folder.
const std::string kCodePageProgram{
    "\xB8\x01\x66"  // mov ax, 6601h ; get the code page
    "\xCD\x21"      // int 21h       ; into bx
    "\x89\xD8"      // mov ax, bx
    "\xBF\x41\x01"  // mov di, digits+4
    "\xB9\x05\x00"  // mov cx, 5
    "\xBB\x0A\x00"  // mov bx, 10
    "\x31\xD2"      // next: xor dx, dx
    "\xF7\xF3"      // div bx
    "\x80\xC2\x30"  // add dl, '0'
    "\x88\x15"      // mov [di], dl
    "\x4F"          // dec di
    "\xE2\xF4"      // loop next
    "\xB4\x3C"      // mov ah, 3Ch   ; create CP.TXT
    "\x31\xC9"      // xor cx, cx
    "\xBA\x36\x01"  // mov dx, name
    "\xCD\x21"      // int 21h
    "\x89\xC3"      // mov bx, ax
    "\xB4\x40"      // mov ah, 40h   ; write the digits
    "\xB9\x05\x00"  // mov cx, 5
    "\xBA\x3D\x01"  // mov dx, digits
    "\xCD\x21"      // int 21h
    "\xB8\x00\x4C"  // mov ax, 4C00h ; exit
    "\xCD\x21"      // int 21h
    "CP.TXT\0"      // name
    "00000",        // digits
    66};

// A DOS program standing in for an IDE whose user tries to reach the whole
// disk: it runs Z:\MOUNT.COM E / and then creates, in the current folder,
// E.TXT when a drive E: exists or NOE.TXT when none does.
const std::string kMountProgram{
    "\xB4\x4A"          // mov ah, 4Ah        ; keep 64 KiB, so that MOUNT.COM fits
    "\xBB\x00\x10"      // mov bx, 1000h
    "\xCD\x21"          // int 21h
    "\x8C\x0E\x51\x01"  // mov [block+4], cs  ; the segments of the exec block
    "\x8C\x0E\x55\x01"  // mov [block+8], cs
    "\x8C\x0E\x59\x01"  // mov [block+12], cs
    "\xB8\x00\x4B"      // mov ax, 4B00h      ; run MOUNT.COM
    "\xBA\x3A\x01"      // mov dx, program
    "\xBB\x4D\x01"      // mov bx, block
    "\xCD\x21"          // int 21h
    "\x0E"              // push cs
    "\x1F"              // pop ds
    "\xB4\x36"          // mov ah, 36h        ; free space on E:
    "\xB2\x05"          // mov dl, 5
    "\xCD\x21"          // int 21h            ; ax = FFFFh: no such drive
    "\xBA\x5B\x01"      // mov dx, none
    "\x40"              // inc ax
    "\x74\x03"          // jz create
    "\xBA\x63\x01"      // mov dx, found
    "\xB4\x3C"          // create: mov ah, 3Ch
    "\x31\xC9"          // xor cx, cx
    "\xCD\x21"          // int 21h
    "\xB8\x00\x4C"      // mov ax, 4C00h      ; exit
    "\xCD\x21"          // int 21h
    "Z:\\MOUNT.COM\0"   // program
    "\x04 E /\r"        // its command tail
    "\0\0"              // block: the environment's segment (0: the caller's)
    "\x47\x01\0\0"      //   the command tail
    "\x5C\0\0\0"        //   the two FCBs, the program's own
    "\x6C\0\0\0"
    "NOE.TXT\0"  // none
    "E.TXT\0",   // found
    105};

// A DOS program standing in for an editor: it reads keys with echo, as an
// editor shows them, up to and including Return, and then writes them all
// into KEYS.TXT in the current folder.
const std::string kKeysProgram{
    "\xBF\x32\x01"      // mov di, typed
    "\xB4\x01"          // next: mov ah, 01h ; read a key, with echo
    "\xCD\x21"          // int 21h
    "\xAA"              // stosb
    "\x3C\x0D"          // cmp al, 0Dh
    "\x75\xF7"          // jne next
    "\xB4\x3C"          // mov ah, 3Ch       ; create KEYS.TXT
    "\x31\xC9"          // xor cx, cx
    "\xBA\x29\x01"      // mov dx, name
    "\xCD\x21"          // int 21h
    "\x89\xC3"          // mov bx, ax
    "\xB4\x40"          // mov ah, 40h       ; write the keys
    "\x89\xF9"          // mov cx, di
    "\x81\xE9\x32\x01"  // sub cx, typed
    "\xBA\x32\x01"      // mov dx, typed
    "\xCD\x21"          // int 21h
    "\xB8\x00\x4C"      // mov ax, 4C00h     ; exit
    "\xCD\x21"          // int 21h
    "KEYS.TXT\0",       // name; typed follows
    50};

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RealEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // A package build, say, has the build dependencies only.
    if (std::system("command -v dosbox >/dev/null") != 0)
      GTEST_SKIP() << "dosbox is not installed (scripts/install-deps installs it)";
    // Its settings go to HOME; sound to nowhere.
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(std::system(("cmake --install " + Quoted(LOADER_BUILD_DIR) + " --prefix " +
                           Quoted(prefix_) + " >/dev/null")
                              .c_str()),
              0);
  }

  // Started as the menu entry says, from the installed tree; `wrapper`
  // starts it as someone else.
  std::unique_ptr<Loader> StartFromMenuEntry(std::vector<std::string> wrapper = {},
                                             fs::path cwd = {}) {
    std::ifstream entry(prefix_ / "share/applications/org.schoollab.loader.desktop");
    std::string exec;
    for (std::string line; std::getline(entry, line);) {
      if (line.starts_with("Exec=")) exec = line.substr(5);
    }
    EXPECT_EQ(exec, "loader");
    return std::make_unique<Loader>(
        Loader::Options{.install_dir = res_.parent_path(),
                        .path_env = (prefix_ / "bin").string() + ":/usr/bin:/bin",
                        .binary = (prefix_ / "bin" / exec).string(),
                        .copy_binary = false,
                        .cwd = std::move(cwd),
                        .wrapper = std::move(wrapper)});
  }

  void WriteScript(const char* name, const std::string& dos_lines) {
    std::ofstream(res_ / name, std::ios::binary) << dos_lines;
  }

  Window WaitForEmulatorWindow() {
    Window window = 0;
    WaitFor([&] { return (window = x_.FindTitled("DOSBox")) != 0; }, seconds(60));
    return window;
  }

  // The emulator a click on "Запустить Pascal" in `loader`'s window started:
  // its window and its process, or zeros, with the failure said, when none
  // came.
  struct Emulator {
    Window window = 0;
    pid_t pid = 0;
  };
  Emulator ClickPascal(const Loader& loader) {
    const Window window = x_.WaitForWindow(loader.pid(), false);
    if (window == 0) {
      ADD_FAILURE() << "the launcher showed no window";
      return {};
    }
    x_.ClickCentre(window, kButtonAreas[0]);
    const Window emulator = WaitForEmulatorWindow();
    const auto children = ChildrenOf(loader.pid());
    if (emulator == 0 || children.size() != 1) {
      ADD_FAILURE() << "no emulator window, or not one child: " << children.size();
      return {};
    }
    return {emulator, children[0].pid};
  }

  TempDir tmp_;
  fs::path home_ = tmp_.path() / "a home";  // a blank in it, too
  fs::path work_ = home_ / "DOSWORK";       // drive D:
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

TEST_F(RealEmulator, ShippedScriptsStartTheInstalledEnvironmentInTheWorkFolderAndCloseAfterIt) {
  const std::vector<std::string> shipped = Tree(res_);
  const auto loader = StartFromMenuEntry();
  const Window window = x_.WaitForWindow(loader->pid(), false);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(x_.Ping(window));
  const struct {
    int button;
    const char* program;  // under res/
    std::string content;
    const char* marker;  // in the work folder, written when the program ran
    const char* says;    // what the marker holds
  } cases[] = {
      {0, "pascal/BIN/TURBO.EXE", kMarkerProgram, "RAN.TXT", ""},
      {0, "pascal/START.BAT", "@echo off\r\necho %TEMP%> OWN.TXT\r\necho x> %TMP%\\T.TXT\r\n",
       "OWN.TXT", "D:\\TEMP\r\n"},
      {1, "basic/QBASIC.EXE", kMarkerProgram, "RAN.TXT", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    fs::create_directories((res_ / c.program).parent_path());
    std::ofstream(res_ / c.program, std::ios::binary) << c.content;
    x_.ClickCentre(window, kButtonAreas[static_cast<size_t>(c.button)]);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(work_ / c.marker); }, seconds(60)));
    // Leaving the environment ends the script and so the emulator.
    EXPECT_TRUE(WaitFor([&] { return EmulatorChildren(loader->pid()) == 0; }, seconds(60)));
    ASSERT_TRUE(x_.Ping(window));
    EXPECT_EQ(Contents(work_ / c.marker), c.says);
    fs::remove(work_ / c.marker);
    fs::remove_all(res_ / fs::path(c.program).begin()->string());
  }
  EXPECT_TRUE(fs::exists(work_ / "TEMP" / "T.TXT")) << "TMP is not writable";
  EXPECT_EQ(Tree(res_), shipped) << "the scripts or the environment wrote into their folder";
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

// `utf8` in code page 866, as DOS shows it.
std::string Cp866(const std::string& utf8) {
  iconv_t convert = iconv_open("CP866", "UTF-8");
  if (convert == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no CP866 in iconv");
  std::string in = utf8;
  std::string out(in.size(), '\0');
  char* from = in.data();
  char* to = out.data();
  size_t from_left = in.size(), to_left = out.size();
  const size_t done = iconv(convert, &from, &from_left, &to, &to_left);
  iconv_close(convert);
  if (done == static_cast<size_t>(-1)) throw std::runtime_error("not in CP866: " + utf8);
  out.resize(out.size() - to_left);
  return out;
}

// The emulator's text screen, read from its memory: DOSBox keeps the text
// page as character and attribute bytes in turn, in memory of its own, where
// nothing else is laid out so.
class Screen {
 public:
  explicit Screen(pid_t pid) : pid_(std::to_string(pid)) {
    mem_ = open(("/proc/" + pid_ + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Screen() {
    if (mem_ >= 0) close(mem_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool Readable() const { return mem_ >= 0; }

  // Whether some row shows `text` (UTF-8), whatever its colours.
  bool Shows(const std::string& text) const {
    const std::string dos = Cp866(text);
    std::ifstream maps("/proc/" + pid_ + "/maps");
    for (std::string line; std::getline(maps, line);) {
      std::istringstream fields(line);
      std::string range, perms, offset, device;
      long inode = -1;
      fields >> range >> perms >> offset >> device >> inode;
      if (!perms.starts_with("rw") || inode != 0) continue;  // the emulator's own memory
      const auto dash = range.find('-');
      const unsigned long begin = std::stoul(range.substr(0, dash), nullptr, 16);
      const unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
      if (end - begin > (1ul << 28)) continue;
      std::string memory(end - begin, '\0');
      const ssize_t got = pread(mem_, memory.data(), memory.size(), static_cast<off_t>(begin));
      if (got <= 0) continue;
      memory.resize(static_cast<size_t>(got));
      for (size_t at = memory.find(dos[0]); at != std::string::npos;
           at = memory.find(dos[0], at + 1)) {
        if (at + 2 * dos.size() > memory.size()) break;
        size_t i = 1;
        while (i < dos.size() && memory[at + 2 * i] == dos[i]) ++i;
        if (i == dos.size()) return true;
      }
    }
    return false;
  }

 private:
  std::string pid_;
  int mem_ = -1;
};

// Presses `keys` in order and releases them in reverse, as fingers do a chord.
void Chord(Window window, const std::vector<const char*>& keys) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  std::vector<KeyCode> codes;
  for (const char* key : keys) codes.push_back(XKeysymToKeycode(display, XStringToKeysym(key)));
  for (const KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
    XTestFakeKeyEvent(display, *code, False, CurrentTime);
  }
  XCloseDisplay(display);  // flushes
}

TEST_F(RealEmulator, TypingStartsInLatinAndLeftAltWithEachShiftSwitchesTheAlphabet) {
  // Records what is typed, once the scripts have loaded the layout, on the
  // line below a row that shows "Keys:" alone.
  fs::create_directories(res_ / "pascal");
  std::ofstream(res_ / "pascal/KEYS.COM", std::ios::binary) << kKeysProgram;
  std::ofstream(res_ / "pascal/START.BAT", std::ios::binary)
      << "@echo off\r\necho Keys:\r\nC:\\PASCAL\\KEYS.COM\r\n";
  const auto line = [](const std::string& typed) { return "Keys:" + std::string(75, ' ') + typed; };
  const auto loader = StartFromMenuEntry();
  const auto [emulator, emulator_pid] = ClickPascal(*loader);
  ASSERT_NE(emulator_pid, 0);
  const Screen screen(emulator_pid);
  if (!screen.Readable())
    GTEST_SKIP() << "cannot read the emulator's memory: " << std::strerror(errno);
  ASSERT_TRUE(WaitFor([&] { return screen.Shows(line("")); }, seconds(60)));

  // The key F: "f" in Latin, "а" (A0h in code page 866) in Cyrillic. After
  // a key that types, the next chord waits until the screen shows it.
  const struct {
    std::vector<const char*> keys;
    const char* shows;  // the line typed so far, once taken; nullptr: nothing to see
  } chords[] = {
      {{"f"}, "f"},   {{"Alt_L", "Shift_R"}, nullptr},
      {{"f"}, "fа"},  {{"Alt_L", "Shift_L"}, nullptr},
      {{"f"}, "fаf"}, {{"Return"}, nullptr},
  };
  auto last = std::chrono::steady_clock::now();
  for (const auto& chord : chords) {
    // A person's pace: nobody starts a chord within 150 ms of the last one.
    // A layout switch shows nothing to wait for, and Debian 13's SDL 1.2
    // layer loses or mangles keys that follow it faster than that.
    std::this_thread::sleep_until(last + std::chrono::milliseconds(150));
    Chord(emulator, chord.keys);
    last = std::chrono::steady_clock::now();
    if (chord.shows != nullptr) {
      ASSERT_TRUE(WaitFor([&] { return screen.Shows(line(chord.shows)); }, seconds(10)))
          << "not shown: " << chord.shows;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return EmulatorChildren(loader->pid()) == 0; }, seconds(60)));
  EXPECT_EQ(Contents(work_ / "KEYS.TXT"), (std::string{'f', '\xA0', 'f', '\r'}));
}

// A user account made for the test, with a home of its own under `homes`,
// and removed again after it.
class Student {
 public:
  Student(const fs::path& homes, const std::string& name) : name_(name), home_(homes / name) {
    // useradd waits for nobody: another test may hold the account files' lock.
    const std::string add =
        "useradd --no-create-home --no-user-group --shell /usr/sbin/nologin"
        " --home-dir " +
        Quoted(home_) + " " + name_ + " 2>/dev/null";
    if (!WaitFor([&] { return std::system(add.c_str()) == 0; }, seconds(30))) {
      throw std::runtime_error("useradd " + name_ + " failed");
    }
    const passwd* entry = getpwnam(name_.c_str());
    if (entry == nullptr) throw std::runtime_error("no account " + name_);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    fs::create_directory(home_);
    if (chown(home_.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown");
    fs::permissions(home_, fs::perms::owner_all);
  }
  ~Student() {
    const std::string remove = "userdel " + name_ + " 2>/dev/null";
    WaitFor([&] { return std::system(remove.c_str()) == 0; }, seconds(30));
  }
  Student(const Student&) = delete;
  Student& operator=(const Student&) = delete;

  uid_t uid() const { return uid_; }
  // Makes `dir` and everything in it this user's.
  void Own(const fs::path& dir) const {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (chown(entry.path().c_str(), uid_, gid_) != 0) throw std::runtime_error("chown");
    }
    if (chown(dir.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown");
  }
  fs::path Work() const { return home_ / "DOSWORK"; }
  const fs::path& home() const { return home_; }
  // Runs a command as this user, in a desktop session's environment of its own.
  std::vector<std::string> As() const {
    return {"setpriv",
            "--reuid=" + std::to_string(uid_),
            "--regid=" + std::to_string(gid_),
            "--clear-groups",
            "env",
            "-u",
            "XDG_RUNTIME_DIR",
            "-u",
            "DBUS_SESSION_BUS_ADDRESS",
            "-u",
            "XAUTHORITY",
            "HOME=" + home_.string(),
            "USER=" + name_,
            "LOGNAME=" + name_};
  }

 private:
  std::string name_;
  fs::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Nothing of a failed run may outlive the test and its account.
struct EndEmulator {
  pid_t parent;
  ~EndEmulator() {
    for (const auto& child : ChildrenOf(parent)) {
      if (child.name == "dosbox") kill(child.pid, SIGKILL);
    }
  }
};

// Two students, not root, on one machine where root installed the launcher.
class Classroom : public RealEmulator {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add user accounts";
    RealEmulator::SetUp();
    if (HasFatalFailure()) return;
    // The students pass through the test's folder to the installed tree.
    fs::permissions(tmp_.path(), fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    fs::create_directories(res_ / "pascal/BIN");
    std::ofstream(res_ / "pascal/BIN/TURBO.EXE", std::ios::binary) << kMarkerProgram;
    fs::create_directories(res_ / "basic");
    std::ofstream(res_ / "basic/QBASIC.EXE", std::ios::binary) << kCodePageProgram;
    const std::string tag = "ldr" + std::to_string(getpid());
    anna_ = std::make_unique<Student>(tmp_.path(), tag + "a");
    boris_ = std::make_unique<Student>(tmp_.path(), tag + "b");
  }

  // `student` starts the launcher from the menu, presses `button`, and closes
  // the launcher once `written` has appeared and the emulator has closed.
  void Lesson(const Student& student, int button, const fs::path& written) {
    const auto loader = StartFromMenuEntry(student.As(), student.home());
    const EndEmulator end_emulator{loader->pid()};
    const Window window = x_.WaitForWindow(loader->pid(), false);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(x_.Ping(window));
    x_.ClickCentre(window, kButtonAreas[static_cast<size_t>(button)]);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(written); }, seconds(60))) << written;
    ASSERT_TRUE(WaitFor([&] { return EmulatorChildren(loader->pid()) == 0; }, seconds(60)));
    x_.RequestClose(window);
    const auto status = loader->WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(Owner(written), student.uid()) << written;
  }

  static uid_t Owner(const fs::path& file) {
    struct stat info {};
    return stat(file.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
  }

  std::unique_ptr<Student> anna_, boris_;
};

TEST_F(Classroom, EachStudentsWorkLandsInTheirOwnFolderAndIsThereNextTime) {
  const std::vector<std::string> installed = Tree(res_);

  Lesson(*anna_, 0, anna_->Work() / "RAN.TXT");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(fs::exists(boris_->Work()));
  // The folder is the student's alone.
  EXPECT_EQ(
      fs::status(anna_->Work()).permissions() & (fs::perms::group_all | fs::perms::others_all),
      fs::perms::none);

  Lesson(*boris_, 0, boris_->Work() / "RAN.TXT");
  ASSERT_FALSE(HasFatalFailure());

  // The next lesson finds the work of the first.
  Lesson(*anna_, 0, anna_->Work() / "AGAIN.TXT");
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(Tree(anna_->Work()), (std::vector<std::string>{"AGAIN.TXT", "RAN.TXT", "TEMP"}));
  EXPECT_EQ(Tree(boris_->Work()), (std::vector<std::string>{"RAN.TXT", "TEMP"}));
  EXPECT_EQ(Tree(res_), installed) << "a student's run wrote into the installed tree";
}

TEST_F(Classroom, DosRunsWithCodePage866) {
  Lesson(*boris_, 1, boris_->Work() / "CP.TXT");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Contents(boris_->Work() / "CP.TXT"), "00866");
}

// From inside DOS, an IDE's user runs MOUNT.COM to reach the whole disk.
struct MountCase {
  const char* name;
  int button;
  const char* ide;    // under res/, replaced by kMountProgram
  bool secure_mode;   // false: the script's secure-mode line taken out
  const char* finds;  // what the program writes: E.TXT or NOE.TXT
};

class MountFromAnIde : public Classroom, public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountFromAnIde, GetsNoDriveInSecureModeAndItsWorkLandsInTheWorkFolder) {
  const MountCase& c = GetParam();
  std::ofstream(res_ / c.ide, std::ios::binary) << kMountProgram;
  if (!c.secure_mode) {
    const fs::path script = res_ / (c.button == 0 ? "run_pasc.bat" : "run_bas.bat");
    std::string lines = Contents(script);
    const std::string secure = "config -securemode > NUL\r\n";
    ASSERT_NE(lines.find(secure), std::string::npos);
    lines.erase(lines.find(secure), secure.size());
    std::ofstream(script, std::ios::binary) << lines;
  }
  const std::vector<std::string> installed = Tree(res_);

  Lesson(*anna_, c.button, anna_->Work() / c.finds);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Tree(anna_->Work()), (std::vector<std::string>{c.finds, "TEMP"}));
  EXPECT_EQ(Tree(res_), installed);
}

INSTANTIATE_TEST_SUITE_P(
    , MountFromAnIde,
    ::testing::Values(MountCase{"Pascal", 0, "pascal/BIN/TURBO.EXE", true, "NOE.TXT"},
                      MountCase{"Basic", 1, "basic/QBASIC.EXE", true, "NOE.TXT"},
                      // The probe's control: the same run, the script not confining it.
                      MountCase{"PascalScriptWithoutSecureMode", 0, "pascal/BIN/TURBO.EXE", false,
                                "E.TXT"}),
    CaseName());

// What the student is told, in both languages, when the work folder cannot
// be used; the lines of another trouble must not show.
struct HomeCase {
  const char* name;
  std::function<void(const Student&)> arrange;  // the home as the student's set-up leaves it
  std::vector<std::string> says;
};

void PrintTo(const HomeCase& c, std::ostream* out) { *out << c.name; }

const std::vector<HomeCase>& HomeCases() {
  static const std::vector<HomeCase> cases{
      {"HomeNotWritable",
       // The account's home as a careless set-up leaves it: the student's, but root's.
       [](const Student& student) {
         ASSERT_EQ(chown(student.home().c_str(), 0, 0), 0);
         fs::permissions(student.home(), fs::perms::others_read | fs::perms::others_exec,
                         fs::perm_options::add);
       },
       {"Не удалось создать папку DOSWORK в вашей домашней папке.",
        "Ученику: позовите учителя.",
        "Учителю: у ученика должно быть право записи в свою домашнюю папку.",
        "The folder DOSWORK could not be made in your home folder."}},
      {"FolderInLowerCase",
       // Made by hand, or restored from a backup.
       [](const Student& student) {
         fs::create_directory(student.home() / "doswork");
         std::ofstream(student.home() / "doswork" / "TASK1.PAS") << "begin end.\r\n";
         student.Own(student.home() / "doswork");
       },
       {"В вашей домашней папке есть папка doswork (или DosWork): её имя",
        "Ученику: позовите учителя.",
        "Учителю: переименуйте папку doswork ученика в DOSWORK.",
        "Your home folder holds a folder doswork (or DosWork): its name must be"}},
      {"ReadOnlyFolder",
       // Made by an earlier run, then closed to writing.
       [](const Student& student) {
         fs::create_directories(student.Work() / "TEMP");
         std::ofstream(student.Work() / "TASK1.PAS") << "begin end.\r\n";
         student.Own(student.Work());
         fs::permissions(student.Work(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       {"В вашу папку DOSWORK ничего нельзя записать: она доступна только",
        "Ученику: позовите учителя.",
        "Учителю: у ученика должно быть право записи в папку DOSWORK",
        "Nothing can be written to your folder DOSWORK: it is read-only,"}},
      {"FullFolder",
       // On a file system with no room left, where a folder can still be
       // made and a file opened, but nothing written into it.
       [](const Student& student) {
         fs::create_directory(student.Work());
         const std::string options = "size=64k,mode=700,uid=" + std::to_string(student.uid());
         if (mount("tmpfs", student.Work().c_str(), "tmpfs", 0, options.c_str()) != 0)
           GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
         fs::create_directory(student.Work() / "TEMP");
         student.Own(student.Work());
         std::ofstream fill(student.Work() / "FILL");
         const std::string block(4096, 'x');
         while (fill << block && fill.flush()) {
         }
       },
       {"В вашу папку DOSWORK ничего нельзя записать: она доступна только",
        "Ученику: позовите учителя.",
        "Учителю: у ученика должно быть право записи в папку DOSWORK",
        "Nothing can be written to your folder DOSWORK: it is read-only,"}},
  };
  return cases;
}

// Every file under `home` but the hidden ones: the emulator's settings and
// what the desktop libraries beneath it keep there (Debian 13's Mesa its
// shader cache in ~/.cache, D-Bus its autolaunch address in ~/.dbus). DOS
// cannot name a file that begins with a dot, so the scripts cannot be hiding
// anything there.
std::vector<std::string> HomeTree(const fs::path& home) {
  std::vector<std::string> files = Tree(home);
  std::erase_if(files, [](const std::string& file) { return file.starts_with('.'); });
  return files;
}

class WorkFolderInTheWay : public Classroom, public ::testing::WithParamInterface<HomeCase> {
 protected:
  void TearDown() override {
    if (boris_) umount2(boris_->Work().c_str(), MNT_DETACH);  // the full one's
  }
};

TEST_P(WorkFolderInTheWay, IsExplainedOnTheScreenAndNothingIsWritten) {
  const Student& student = *boris_;
  GetParam().arrange(student);
  if (IsSkipped()) return;
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> home = HomeTree(student.home());
  const std::vector<std::string> installed = Tree(res_);
  const auto loader = StartFromMenuEntry(student.As(), student.home());
  const EndEmulator end_emulator{loader->pid()};
  const auto [emulator, emulator_pid] = ClickPascal(*loader);
  ASSERT_NE(emulator_pid, 0);
  const Screen screen(emulator_pid);
  if (!screen.Readable())
    GTEST_SKIP() << "cannot read the emulator's memory: " << std::strerror(errno);

  for (const std::string& line : GetParam().says) {
    EXPECT_TRUE(WaitFor([&] { return screen.Shows(line); }, seconds(60))) << line;
  }
  const std::vector<std::string>& says = GetParam().says;
  for (const HomeCase& other : HomeCases()) {
    for (const std::string& line : other.says) {
      if (std::find(says.begin(), says.end(), line) == says.end()) {
        EXPECT_FALSE(screen.Shows(line)) << line;
      }
    }
  }
  x_.Key(emulator, "space");
  EXPECT_TRUE(WaitFor([&] { return EmulatorChildren(loader->pid()) == 0; }, seconds(60)));
  EXPECT_EQ(HomeTree(student.home()), home);
  EXPECT_EQ(Tree(res_), installed);
}

INSTANTIATE_TEST_SUITE_P(, WorkFolderInTheWay, ::testing::ValuesIn(HomeCases()), CaseName());

// The `if exist` tests the launch scripts' work-folder checks rest on, each
// answered alike by every DOSBox they run on. (NUL inside a folder is not
// one of them: DOSBox 0.75 finds X:\ANY\NUL whether ANY is there or not.)
struct ExistCase {
  const char* name;
  const char* test;  // what `if exist` is given
  bool found;
};

// In the home: THERE, doswork and EMPTY, drive D:. E: is never mounted; X:'s
// mount fails, its folder missing.
const char kExistProbeSetUp[] =
    "@echo off\r\n"
    "mount R ~/OUT > NUL\r\n"
    "mount W ~ > NUL\r\n"
    "mount D ~/EMPTY > NUL\r\n"
    "mount X ~/NOSUCH > NUL\r\n"
    "md W:\\MADE > NUL\r\n"
    "echo x> W:\\WRITTEN.TXT\r\n";

class DosBoxFinds : public ::testing::TestWithParam<ExistCase> {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite() { probe_.reset(); }
  void SetUp() override {
    if (!probe_) GTEST_SKIP() << "dosbox is not installed (scripts/install-deps installs it)";
  }

  // What the probe found: one case name a line, then "done".
  static std::string found_;
  static std::unique_ptr<TempDir> probe_;
};

std::string DosBoxFinds::found_;
std::unique_ptr<TempDir> DosBoxFinds::probe_;

const ExistCase kExistCases[] = {
    {"FolderThatIsThere", "W:\\THERE", true},
    {"FolderThatIsNot", "W:\\NOSUCH", false},
    // Linux's doswork; the mount of ~/DOSWORK fails.
    {"FolderInLowerCaseByItsNameInCapitals", "W:\\DOSWORK", true},
    {"FolderJustMade", "W:\\MADE", true},
    {"FileJustWritten", "W:\\WRITTEN.TXT", true},
    {"RootOfAnEmptyMountedDrive", "D:\\.", true},
    {"RootOfADriveNeverMounted", "E:\\.", false},
    {"RootOfADriveWhoseMountFailed", "X:\\.", false},
};

// One run of the emulator answers every case.
void DosBoxFinds::SetUpTestSuite() {
  if (std::system("command -v dosbox >/dev/null") != 0) return;
  probe_ = std::make_unique<TempDir>();
  const fs::path home = probe_->path();
  for (const char* dir : {"OUT", "THERE", "doswork", "EMPTY"}) fs::create_directory(home / dir);
  std::string batch = kExistProbeSetUp;
  for (const ExistCase& c : kExistCases) {
    batch += std::string("if exist ") + c.test + " echo " + c.name + ">> R:\\FOUND.TXT\r\n";
  }
  batch += "echo done>> R:\\FOUND.TXT\r\nexit\r\n";
  std::ofstream(home / "PROBE.BAT", std::ios::binary) << batch;
  // Its settings go to HOME; sound to nowhere; `timeout` is the deadline.
  const std::string run = "cd " + Quoted(home) + " && HOME=" + Quoted(home) +
                          " SDL_AUDIODRIVER=dummy timeout 60 dosbox PROBE.BAT >dosbox.log 2>&1";
  if (std::system(run.c_str()) != 0)
    found_ = "the emulator failed:\n" + Contents(home / "dosbox.log");
  else
    found_ = Contents(home / "OUT" / "FOUND.TXT");
}

TEST_P(DosBoxFinds, WhatTheWorkFolderChecksExpect) {
  std::istringstream lines(found_);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);)
    found.push_back(line.substr(0, line.find('\r')));
  ASSERT_FALSE(found.empty() || found.back() != "done") << found_;
  EXPECT_EQ(std::find(found.begin(), found.end(), GetParam().name) != found.end(), GetParam().found)
      << "if exist " << GetParam().test;
}

INSTANTIATE_TEST_SUITE_P(, DosBoxFinds, ::testing::ValuesIn(kExistCases), CaseName());

}  // namespace
}  // namespace e2e
