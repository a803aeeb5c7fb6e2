// Starting the emulator and waiting for it. Plain POSIX, no toolkit: the
// caller supplies how to wait for the child, so a window can stay alive.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// A launch that could not happen; its message is meant for the user.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Blocks until `fd` is readable. A window passes one that keeps its event
// loop running; BlockUntilReadable is the plain form.
using WaitReadable = std::function<void(int fd)>;
void BlockUntilReadable(int fd);

// The absolute path the link names, of any length; "" when the link cannot be
// read or does not name an absolute path.
std::string ReadExecutablePath(const char* link = "/proc/self/exe");

// Everything before the last "/" of `exe_path`; "/" when that is the first
// character; "" for an empty path.
std::string ExecutableDir(std::string_view exe_path);

// The emulator's argument list: its name, then the script path. The directory
// stays one argument whatever bytes it holds; no shell is involved.
std::vector<std::string> EmulatorCommand(std::string_view exe_dir, std::string_view script);

// Looks `name` up along `path_list` (PATH's value; nullptr when unset), in
// order; an empty element is the current directory. The first element holding
// an entry of that name that is not a directory wins. "" when none does.
std::string FindProgram(std::string_view name, const char* path_list);

// One child process: created, run, waited for and released by one launch.
class Process {
 public:
  explicit Process(std::vector<std::string> argv);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Finds argv[0] along PATH, starts it with the caller's environment, current
  // directory and standard streams only, and returns once it has ended
  // (how it ended is its own matter). Throws Error when it is not found or no
  // child can be created, and std::system_error, with the system's reason,
  // when the program cannot be started.
  void Execute(const WaitReadable& wait);

 private:
  std::vector<std::string> argv_;
};

// One click's launch: the emulator on `script` beside the executable.
void RunEmulator(std::string_view exe_path, std::string_view script, const WaitReadable& wait);

}  // namespace launcher
