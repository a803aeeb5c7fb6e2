// End-to-end harness: an Xvfb of its own, real X input through XTest,
// the real loader binary, and a stand-in emulator that records its launches.
#pragma once

#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"

namespace e2e {

inline constexpr std::chrono::seconds kDeadline{20};

// A started program, waited for through a pidfd so that a wait can have a
// deadline. Ended when this goes, if still running: SIGTERM, then SIGKILL
// after 5 s; to its whole process group when it leads one.
class Spawned {
 public:
  // Starts argv[0], looked up on PATH, in this process's environment changed
  // by `env`: "NAME=value" sets NAME, a bare "NAME" removes it.
  explicit Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   const posix_spawn_file_actions_t* actions = nullptr,
                   const posix_spawnattr_t* attr = nullptr);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once it has ended; nullopt if still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds deadline = kDeadline);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// An Xvfb on a display of its own; DISPLAY names it while it lives. The
// display is claimed with a lock file as X servers claim theirs, so that no
// other server, of the tests or not, started by number lands on it.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();

 private:
  std::filesystem::path lock_;
  std::unique_ptr<Spawned> server_;
};

// A desktop's settings manager on the test's display while this lives:
// Debian's xsettingsd announcing `settings` (its lines, "Name value") through
// XSETTINGS, as GNOME's or Plasma's does. Returns once the settings are there.
class SettingsDaemon {
 public:
  explicit SettingsDaemon(const std::string& settings);
  ~SettingsDaemon();
  SettingsDaemon(const SettingsDaemon&) = delete;
  SettingsDaemon& operator=(const SettingsDaemon&) = delete;

 private:
  std::filesystem::path config_;
  std::unique_ptr<Spawned> daemon_;
};

// Checks `ready` until it holds or the deadline passes: every 10 ms (a file,
// a process or a property of a window not watched sends no event), and at
// once when an event comes in on `wake`, the X connection the condition reads.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds deadline = kDeadline,
             Display* wake = nullptr);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Rect {
  int x, y, width, height;
  bool operator==(const Rect&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rect& r);

// Where the main window's buttons are, in its client area.
inline const std::vector<Rect> kButtonAreas{{16, 8, 175, 32}, {16, 48, 175, 32}};

// One image of an icon property: width, height, then its 0xAARRGGBB pixels.
using IconImage = std::vector<std::uint32_t>;
struct IconProperty {
  std::vector<IconImage> images;  // the whole ones, in the property's order
  std::size_t length = 0;         // values the property holds
  bool Whole() const;             // the images take up every value
  bool operator==(const IconProperty&) const = default;
};

// A client connection to the test's X server.
class XClient {
 public:
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // The mapped toplevel of `pid`: the main window, or a box transient for it.
  Window FindWindow(pid_t pid, bool transient);
  Window WaitForWindow(pid_t pid, bool transient, std::chrono::milliseconds deadline = kDeadline);
  // A mapped toplevel whose title starts with `prefix`, of any client.
  Window FindTitled(const std::string& prefix);

  // The client window a top-level window is or holds (a window manager's
  // frame holds one); and the top-level window holding `window`.
  Window ClientOf(Window top);
  Window FrameOf(Window window);
  std::optional<long> Pid(Window window);  // _NET_WM_PID

  Rect Geometry(Window window);  // in root coordinates
  std::string Title(Window window);
  std::optional<Window> TransientFor(Window window);
  IconProperty Icon(Window window);  // _NET_WM_ICON as it stands
  // The images' sizes, smallest first: -1 more for each one not square, and
  // for values left over that make no whole image.
  std::vector<int> IconSizes(Window window);
  // The root's children, each with its place, map state and client, for a
  // failure report.
  std::string DescribeTopLevels();

  // The pointer's picture as the server shows it now: width, height, pixels.
  std::vector<unsigned long> CursorImage();
  void MovePointer(Window window, int x, int y);  // relative to `window`, or the root

  void Click(Window window, int x, int y);  // window-relative
  void Press(Window window, int x, int y);  // the first half of a click
  void Release();                           // the second, which a button acts on
  void ClickCentre(Window window, const Rect& area);
  void Key(Window window, const char* keysym_name);
  void Resize(Window window, int width, int height);
  void RequestClose(Window window);  // as a window manager's close control does
  // Sends _NET_WM_PING and says whether the client answered in time: its
  // event loop is alive and has handled everything sent before.
  bool Ping(Window window, std::chrono::milliseconds deadline = kDeadline);
  // Waits for the next toplevel window of any client to be mapped.
  bool WaitForMap(std::chrono::milliseconds deadline = kDeadline);

  Display* display() const { return display_; }
  Atom atom(const char* name);
  // Reads events until one matches; the others are dropped.
  bool WaitForEvent(const std::function<bool(const XEvent&)>& match,
                    std::chrono::milliseconds deadline);

 private:
  std::vector<Window> MappedTopLevels();
  // A WM_PROTOCOLS message, as a window manager sends it.
  void SendProtocol(Window window, const char* protocol, long serial);
  Display* display_;
  long ping_serial_ = 0;
};

// Runs a command to its end, for probing what the machine allows: its wait
// status and what it wrote to standard output and error.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunCommand(const std::vector<std::string>& argv);

struct ChildProcess {
  pid_t pid;
  std::string name;
  char state;  // as /proc says: 'Z' for a zombie
};
std::vector<ChildProcess> ChildrenOf(pid_t parent);

// One launch the stand-in recorded.
struct Record {
  std::vector<std::string> argv;
  std::string cwd;
  std::string fds;
  std::string sigblk;
  std::string sigign;
  long long started_ns = 0;
  pid_t pid = 0;
};

// A "dosbox" stand-in in a folder of its own, for PATH.
class FakeEmulator {
 public:
  // With hold, each run stays until Release().
  explicit FakeEmulator(const std::filesystem::path& root, bool hold = true);
  ~FakeEmulator();

  std::string BinDir() const { return bin_.string(); }
  std::string RecordDir() const { return records_.string(); }
  std::filesystem::path Program() const { return bin_ / "dosbox"; }

  std::optional<Record> Run(int n) const;
  Record WaitForRun(int n) const;
  int RunCount() const;
  void Release();

  // How the runs started from now on end.
  enum class Ending {
    kNormal,      // on Release(), or at once without hold
    kSignal,      // killed by SIGKILL once recorded
    kGrandchild,  // leaves a process of its own waiting on the gate, and exits
  };
  void SetEnding(Ending ending);

 private:
  std::filesystem::path bin_;
  std::filesystem::path records_;
};

// The real loader, copied into an install folder and started there.
class Loader {
 public:
  struct Options {
    std::filesystem::path install_dir;    // the binary is copied here; logs go beside it
    std::optional<std::string> path_env;  // PATH for the loader; nullopt leaves it unset
    std::string records;                  // FAKE_DOSBOX_DIR
    std::string binary = LOADER_BIN;
    std::string display;               // "" keeps the test's
    bool copy_binary = true;           // false: run `binary` where it is
    std::filesystem::path cwd;         // "" keeps the test's
    std::vector<std::string> wrapper;  // a command that runs the loader, given last
  };
  explicit Loader(const Options& options);

  // Wait status once it has ended; nullopt if still running at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline = kDeadline) {
    return process_->Wait(deadline);
  }
  pid_t pid() const { return process_->pid(); }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::filesystem::path out_, err_;
  std::unique_ptr<Spawned> process_;
};

struct SessionOptions {
  std::string install_name = "install";  // folder under the test's temporary one
  bool hold = true;                      // runs of the stand-in wait for Release()
  std::string binary = LOADER_BIN;
  // Places the program itself and returns what to run; the default copies
  // `binary` into <tmp>/<install_name>.
  std::function<std::filesystem::path(const std::filesystem::path& tmp)> place;
  // Changes how the loader is started (PATH, folder, wrapper), once the
  // stand-in is in place.
  std::function<void(const std::filesystem::path& tmp, Loader::Options&)> adjust;
  std::chrono::milliseconds startup = kDeadline;  // for the window to show
};

// A loader with only the stand-in's folder on PATH, installed in
// <tmp>/<install_name>, its main window shown.
struct Session {
  explicit Session(const SessionOptions& options = {});
  // Releases run n and returns once the loader has reaped it and is idle.
  void FinishRun(int n);
  // Returns once the loader is no longer busy and has handled all input sent
  // before: the pointer over its window shows the idle cursor again, and the
  // window answers. False if not by the deadline.
  bool WaitUntilIdle(std::chrono::milliseconds deadline = kDeadline);
  // The error report box, once shown and answering; 0 if none came.
  Window WaitForReport(std::chrono::milliseconds deadline = kDeadline);
  // Presses OK, the default, on the report box and says whether the box went
  // and the loader is idle again.
  bool PressOk(Window box, std::chrono::milliseconds deadline = kDeadline);

  TempDir tmp;
  FakeEmulator emulator;
  std::filesystem::path install_dir;
  Loader loader;
  XClient x;
  Window window;
  std::vector<unsigned long> idle_cursor;  // over the window, between the buttons
  // Clicks Button1 (0) or Button2 (1) where the layout puts them.
  void ClickButton(int index) {
    x.ClickCentre(window, kButtonAreas.at(static_cast<size_t>(index)));
  }
};

}  // namespace e2e
