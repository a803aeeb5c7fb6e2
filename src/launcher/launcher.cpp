#include "launcher/launcher.h"

#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "config.h"
#include "launcher/kernel_signals.h"

extern char** environ;

namespace launcher {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// What the child needs, prepared by the parent: the child may not allocate.
struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  // The errno of the child's first call that failed (resetting a signal, or
  // execve), else 0. The child writes it in the parent's memory before the
  // parent resumes; volatile, so that the parent reads it afresh after the
  // clone rather than from a register. (valgrind runs the clone as a fork:
  // there such a failure looks like a program that started and failed.)
  volatile int error;
};

// Every signal at its default and none blocked: 0, or the errno of the first
// call that failed. Dispositions first, then the mask the parent blocked
// everything with: no handler of ours may run here. Raw calls, since libc's
// wrappers refuse the signals it keeps for itself, and those may have been
// left ignored too.
__attribute__((no_sanitize("address", "undefined"))) int ResetSignals() noexcept {
  const kernel::Sigaction dfl{};  // SIG_DFL, no flags, an empty mask
  for (long sig = 1; sig <= kernel::kSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;  // always at default; the kernel refuses them
    if (syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kernel::kSigsetBytes) != 0) return errno;
  }
  const unsigned char none[kernel::kSigsetBytes] = {};
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, sizeof none) != 0) return errno;
  return 0;
}

// Runs in the child on a stack of its own but in the parent's memory, while
// the parent is suspended (CLONE_VM | CLONE_VFORK): async-signal-safe calls
// only, and no return. Not posix_spawn: glibc 2.36 leaves its internal
// signals 32 and 33 ignored in the child, an ignored signal stays ignored
// across the exec, and the emulator must start with every one at default.
// A failure ends the child with status 127, its errno left for the parent.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);

  if (const int error = ResetSignals(); error != 0) {
    start->error = error;
    _exit(127);
  }

  // Only the standard streams pass, whatever the launcher inherited or forgot
  // to mark close-on-exec. The descriptor table is the child's own copy.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    for (rlim_t fd = 3; fd < top && fd < 65536; ++fd) close(static_cast<int>(fd));
  }

  execve(start->path, start->argv, start->envp);
  start->error = errno;
  _exit(127);
}

struct Child {
  pid_t pid;
  UniqueFd pidfd;
};

// "Cannot start "<path>": <reason>", the reason as the system words it in
// the user's language; the report converts each part for display.
std::system_error CannotStart(const std::string& path, int error) {
  return std::system_error(error, std::generic_category(), "Cannot start \"" + path + "\"");
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Child Spawn(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ChildStart start{path.c_str(), args.data(), environ, 0};

  // The child runs on this stack in the launcher's own memory until it execs:
  // no page tables are copied, so starting it costs the same however much
  // memory the launcher holds.
  constexpr std::size_t kStackSize = 64 * 1024;
  auto stack = std::make_unique<std::max_align_t[]>(kStackSize / sizeof(std::max_align_t));
  void* stack_top = stack.get() + kStackSize / sizeof(std::max_align_t);

  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  const pid_t pid =
      clone(ChildMain, stack_top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  UniqueFd owned_pidfd(pidfd);
  // No descriptor left for the pidfd: the system would have made a child, so
  // the report names the reason, as it does for an exec failure.
  if (pid < 0 && clone_error != EMFILE && clone_error != ENFILE)
    throw Error("Failed to Fork process");
  const int error = pid < 0 ? clone_error : start.error;
  if (error != 0) {
    if (pid > 0) Reap(pid);  // it has ended, with status 127
    throw CannotStart(path, error);
  }
  return {pid, std::move(owned_pidfd)};
}

bool IsProgramEntry(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  // A dangling link is taken, so that starting it says what is wrong.
  if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) return true;
  return !S_ISDIR(st.st_mode);
}

}  // namespace

void BlockUntilReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

std::string ReadExecutablePath(const char* link) {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = readlink(link, path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.starts_with('/') ? path : std::string{};
}

std::string ExecutableDir(std::string_view exe_path) {
  const std::size_t slash = exe_path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(exe_path.substr(0, slash));
}

std::vector<std::string> EmulatorCommand(std::string_view exe_dir, std::string_view script) {
  std::string script_path(exe_dir);
  script_path += script;
  return {std::string(config::kEmulator), std::move(script_path)};
}

std::string FindProgram(std::string_view name, const char* path_list) {
  if (path_list == nullptr) return {};
  std::string_view rest = path_list;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? std::string("./") : std::string(dir);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    if (IsProgramEntry(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

Process::Process(std::vector<std::string> argv) : argv_(std::move(argv)) {}

Process::~Process() = default;

void Process::Execute(const WaitReadable& wait) {
  const std::string path = FindProgram(argv_.at(0), std::getenv("PATH"));
  if (path.empty()) throw Error("Executable not found: \"" + argv_[0] + "\"");

  const Child child = Spawn(path, argv_);
  try {
    wait(child.pidfd.get());
  } catch (...) {
    Reap(child.pid);  // no zombie
    throw;
  }
  Reap(child.pid);
}

void RunEmulator(std::string_view exe_path, std::string_view script, const WaitReadable& wait) {
  Process process(EmulatorCommand(ExecutableDir(exe_path), script));
  process.Execute(wait);
}

}  // namespace launcher
