/*
 * Checks the launcher from plain string functions up to real child processes: deriving the command
 * from an executable path, reading that path from a link, searching PATH, then running programs
 * through Process::Execute. Fixtures stack on TempDir, which gives each test a fresh root_;
 * ProcessRun adds a PATH that holds only root_/bin, and ChildSignals adds signal settings as
 * parameters. The tests change state of the whole process (environment, current directory,
 * descriptor limit, signal actions) and put it back, so they can't share a process with tests
 * running in parallel threads.
 */
#include "launcher/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>

#include "case_name.h"
#include "launcher/kernel_signals.h"

namespace {

namespace fs = std::filesystem;
using launcher::EmulatorCommand;
using launcher::ExecutableDir;
using launcher::FindProgram;
namespace kernel = launcher::kernel;

// One executable path with the folder and argument expected from it. An empty `dir` stands for an
// unknown folder.
struct DirCase {
  const char* name;
  std::string exe_path;
  std::string dir;
  std::string pascal_argument;  // what the emulator gets for the Pascal script
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in DirCase's namespace.
// PrintToString escapes the newline and the non-UTF-8 bytes some cases hold.
void PrintTo(const DirCase& c, std::ostream* out) {
  *out << c.name << " " << ::testing::PrintToString(c.exe_path);
}

class FromExecutablePath : public ::testing::TestWithParam<DirCase> {};

TEST_P(FromExecutablePath, GivesDirectoryAndArgument) {
  const DirCase& c = GetParam();
  EXPECT_EQ(ExecutableDir(c.exe_path), c.dir) << "exe path: " << c.exe_path;
  // Feeds one function's result into the other, as a launch would. Comparing the whole vector also
  // shows that blanks and quotes never split the path into further arguments.
  EXPECT_EQ(EmulatorCommand(ExecutableDir(c.exe_path), "/res/run_pasc.bat"),
            (std::vector<std::string>{"dosbox", c.pascal_argument}))
      << "exe path: " << c.exe_path;
}

// The folder is what precedes the last slash, and the script is appended as it stands:
// "/opt/tools" + "/res/run_pasc.bat". For "/launcher" the folder stays "/", since an empty one
// would mean unknown; hence "//res/run_pasc.bat", which Linux resolves like a single slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromExecutablePath,
    ::testing::Values(DirCase{"Plain", "/opt/tools/launcher", "/opt/tools",
                              "/opt/tools/res/run_pasc.bat"},
                      DirCase{"InTheRootGivesTwoSlashes", "/launcher", "/", "//res/run_pasc.bat"},
                      DirCase{"UnknownGivesTheScriptAlone", "", "", "/res/run_pasc.bat"},
                      DirCase{"BlanksAndQuotes", "/a b/it's \"q\"/x", "/a b/it's \"q\"",
                              "/a b/it's \"q\"/res/run_pasc.bat"},
                      DirCase{"ShellCharactersAndNewline", "/a/-x\n$(y)/`z`/*/l",
                              "/a/-x\n$(y)/`z`/*", "/a/-x\n$(y)/`z`/*/res/run_pasc.bat"},
                      DirCase{"NotUtf8", "/\xff\xfe/l", "/\xff\xfe", "/\xff\xfe/res/run_pasc.bat"}),
    CaseName());

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string. root_ is set only after
    // it succeeds; on failure TearDown gets an empty path and removes nothing.
    std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  // Removes symbolic links themselves, not what they point to, so a linked program outside root_
  // survives.
  void TearDown() override { fs::remove_all(root_); }

  fs::path File(const fs::path& relative, const std::string& text, fs::perms mode) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement. A file still open for writing
    // could not be executed (ETXTBSY), and setting the mode first could make a read-only file
    // impossible to write.
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path;
  }

  fs::path root_;
};

TEST(ReadExecutablePath, IsThisProgramsAbsolutePath) {
  const std::string path = launcher::ReadExecutablePath();
  ASSERT_FALSE(path.empty());
  // canonical() follows the link, so the expected value comes from a second, independent reading
  // of the same kernel entry.
  EXPECT_EQ(path, fs::canonical("/proc/self/exe").string());
}

class ReadExecutablePathFrom : public TempDir {};

TEST_F(ReadExecutablePathFrom, LinksOfAnyLengthAndNoneAbsolute) {
  // Each round adds 51 bytes, so 79 rounds give 4029, and 4038 with "/launcher": long, yet under
  // Linux's 4096-byte path limit, so the link can still be made.
  std::string deep;
  while (deep.size() < 4000) deep += "/" + std::string(50, 'd');
  const struct {
    std::string target;  // "" for no link at all
    std::string expected;
  } cases[] = {
      {"/opt/tools/launcher", "/opt/tools/launcher"},
      {deep + "/launcher", deep + "/launcher"},  // far over 255 bytes
      {"relative/launcher", ""},
      {"", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path link = root_ / ("link" + std::to_string(++n));
    // The targets need not exist, as only the link's text is read. Without a target no link is
    // made, and the read itself fails.
    if (!c.target.empty()) fs::create_symlink(c.target, link);
    EXPECT_EQ(launcher::ReadExecutablePath(link.c_str()), c.expected) << "target: " << c.target;
  }
}

class FindProgramIn : public TempDir {
 protected:
  // Each folder is one kind of PATH element: without the program, with it, with a directory of
  // that name, with a file that can't be executed, and with a dangling link. The base SetUp must
  // come first, as File() builds on root_.
  void SetUp() override {
    TempDir::SetUp();
    File("empty/.keep", "", fs::perms::owner_read);
    File("second/dosbox", "", fs::perms::owner_all);
    File("third/dosbox", "", fs::perms::owner_all);
    fs::create_directories(root_ / "dir_named/dosbox");
    File("plain/dosbox", "", fs::perms::owner_read);
    fs::create_directories(root_ / "dangling");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling/dosbox");
    File("cwd/dosbox", "", fs::perms::owner_all);
  }
};

// A directory called dosbox is passed over, so "dir_named:third" gives third. A file without
// execute permission or a dangling link still ends the search, leaving the reason to the start. A
// trailing slash in an element is not doubled.
TEST_F(FindProgramIn, TakesTheFirstElementWithANonDirectoryEntry) {
  const std::string r = root_.string();
  const struct {
    std::string path;
    std::string expected;  // relative to the temporary root
  } cases[] = {
      {r + "/empty:" + r + "/second:" + r + "/third", "/second/dosbox"},
      {r + "/dir_named:" + r + "/third", "/third/dosbox"},
      {r + "/plain:" + r + "/third", "/plain/dosbox"},  // found; starting it will say why not
      {r + "/dangling", "/dangling/dosbox"},
      {r + "/second/", "/second/dosbox"},
      {r + "/empty:" + r + "/missing", ""},
      {r + "/dir_named", ""},
  };
  for (const auto& c : cases) {
    // An empty expectation means not found, so the root must not be put in front of it.
    EXPECT_EQ(FindProgram("dosbox", c.path.c_str()), c.expected.empty() ? "" : r + c.expected)
        << "PATH=" << c.path;
  }
}

// "" is one empty element and "/nonexistent:" ends in one, so both reach ./dosbox. A null PATH has
// no elements at all and finds nothing.
TEST_F(FindProgramIn, ReadsEmptyElementsAsTheCurrentDirectory) {
  const fs::path saved = fs::current_path();
  fs::current_path(root_ / "cwd");
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"", "./dosbox"},
      {"::", "./dosbox"},
      {"/nonexistent:", "./dosbox"},
      {".", "./dosbox"},
      {"../second", "../second/dosbox"},
      {nullptr, ""},  // unset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindProgram("dosbox", c.path), c.expected)
        << "PATH=" << (c.path != nullptr ? c.path : "(unset)");
  }
  // Must be reached before TearDown deletes the folder the process stands in. The loop uses
  // EXPECT, not ASSERT, so a failed comparison doesn't return early.
  fs::current_path(saved);
}

// Process, started for real on small programs of the test's own.
class ProcessRun : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // Copied into a string, because the pointer from getenv may not outlast the setenv that
    // follows.
    saved_path_ = std::getenv("PATH");
    setenv("PATH", (root_ / "bin").c_str(), 1);
  }
  // Also brings PATH back after a test that unset it.
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    TempDir::TearDown();
  }

 public:
  // Public because the failure cases' lambdas call it through a ProcessRun reference, which
  // protected access from a derived test class doesn't allow.
  void Install(const std::string& text, fs::perms mode = fs::perms::owner_all) {
    File("bin/dosbox", text, mode);
  }
  std::string Program() const { return (root_ / "bin/dosbox").string(); }

 private:
  std::string saved_path_;
};

TEST_F(ProcessRun, WaitsForTheChildThatGotItsOneArgument) {
  // Only the shell's own commands: PATH is the test's bin/. A failing exit is
  // the program's own matter and no error.
  const fs::path record = root_ / "record";
  // The shell's printf repeats its format for each argument, so the count and then every argument
  // end in a bar: one argument gives "1|/x/res/run_bas.bat|".
  Install("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >\"" + record.string() + "\"\nexit 5\n");
  int waits = 0;
  launcher::Process process(EmulatorCommand("/x", "/res/run_bas.bat"));
  // Execute hands its waiting to this callback, with a descriptor to wait on. The record can be
  // read straight afterwards because Execute returns only once the child is done.
  process.Execute([&](int fd) {
    ++waits;
    launcher::BlockUntilReadable(fd);
  });
  EXPECT_EQ(waits, 1);
  std::ifstream file(record);
  ASSERT_TRUE(file) << "no record of the child";
  const std::string seen((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "1|/x/res/run_bas.bat|");
}

TEST_F(ProcessRun, FailuresToStartAreErrorsThatNameTheReason) {
  const struct {
    const char* name;
    std::function<void(ProcessRun&)> setup;
    std::string message;
  } cases[] = {
      {"not on PATH", [](ProcessRun&) {}, "Executable not found: \"dosbox\""},
      {"not executable", [](ProcessRun& t) { t.Install("#!/bin/sh\n", fs::perms::owner_read); },
       "Cannot start \"" + Program() + "\": Permission denied"},
      {"interpreter missing", [](ProcessRun& t) { t.Install("#!/nonexistent/sh\n"); },
       "Cannot start \"" + Program() + "\": No such file or directory"},
      {"wrong format",
       [](ProcessRun& t) {
         // Two literals, because a hex escape takes in every hex digit that follows: the E of
         // "ELF" would otherwise become part of \x7f.
         t.Install(
             "\x7f"
             "ELF garbage");
       },
       "Cannot start \"" + Program() + "\": Exec format error"},
  };
  for (const auto& c : cases) {
    // Gives the first case an empty folder, and clears the read-only file of the second, which the
    // third could not open for writing.
    fs::remove(Program());
    c.setup(*this);
    launcher::Process process(EmulatorCommand("/x", "/res/run_pasc.bat"));
    try {
      process.Execute(launcher::BlockUntilReadable);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& error) {  // launcher::Error, or std::system_error
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
  }
  // Every child that failed to start has been reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // A running child would have made waitpid return 0 and an unreaped one its pid; ECHILD means
  // there is no child of either kind.
  EXPECT_EQ(errno, ECHILD);
}

// Lowers this process's descriptor limit to the lowest free descriptor, so
// that no new one can be opened, while it lives.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // open returns the lowest free number. With 0 to 2 in use it gives 3, and a limit of 3 allows
    // only 0 to 2, so nothing more can be opened while descriptors already open keep working.
    const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest_free);
    rlimit lowered = saved_;
    // Only the soft limit goes down; the hard one stays, so the destructor may raise it again
    // without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~OutOfDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(ProcessRun, OutOfDescriptorsIsAnErrorThatNamesTheReason) {
  Install("#!/bin/sh\n");
  // Only the launch runs short of descriptors: the sanitizers' checks need
  // some too, so the error is looked at once the limit is back.
  std::exception_ptr thrown;
  {
    const OutOfDescriptors limit;
    try {
      launcher::Process process(EmulatorCommand("/x", "/res/run_pasc.bat"));
      process.Execute(launcher::BlockUntilReadable);
    } catch (...) {
      // Keeps the exception alive, whatever its type, past the end of the block that restores the
      // limit.
      thrown = std::current_exception();
    }
  }
  ASSERT_TRUE(thrown) << "no error";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EMFILE);
    EXPECT_STREQ(error.what(), ("Cannot start \"" + Program() + "\": Too many open files").c_str());
  }
  // The system would have made a child: this is not a refused fork, and none was started.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The state of this process's signals, set with the raw calls (so libc's own
// signals too) and put back as it was.
class SignalState {
 public:
  // Here the null new action and null new mask make both calls read only. Signal numbers start at
  // 1, hence the index sig - 1. The mask belongs to the calling thread, so construction and
  // destruction must happen on the same one.
  SignalState() {
    for (int sig = 1; sig <= kernel::kSignals; ++sig)
      syscall(SYS_rt_sigaction, sig, nullptr, &saved_[sig - 1], kernel::kSigsetBytes);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, nullptr, saved_mask_, kernel::kSigsetBytes);
  }
  ~SignalState() {
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, saved_mask_, nullptr, kernel::kSigsetBytes);
    for (int sig = 1; sig <= kernel::kSignals; ++sig) {
      // The kernel lets these two be read but refuses to set them, so only the restoring loop
      // skips them.
      if (sig != SIGKILL && sig != SIGSTOP)
        syscall(SYS_rt_sigaction, sig, &saved_[sig - 1], nullptr, kernel::kSigsetBytes);
    }
  }
  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;

  // Ignores the signals from `first` to `last`; false if one refused.
  static bool Ignore(int first, int last) {
    kernel::Sigaction ignore{};
    ignore.handler = SIG_IGN;
    for (int sig = first; sig <= last; ++sig) {
      // Setting either fails with EINVAL, which would make the whole range report false.
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      if (syscall(SYS_rt_sigaction, sig, &ignore, nullptr, kernel::kSigsetBytes) != 0) return false;
    }
    return true;
  }
  // One bit per signal, all set. The kernel silently leaves SIGKILL and SIGSTOP unblocked, so the
  // call still succeeds.
  static bool BlockAll() {
    unsigned char all[kernel::kSigsetBytes];
    std::fill(std::begin(all), std::end(all), 0xff);
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, all, nullptr, sizeof all) == 0;
  }

 private:
  kernel::Sigaction saved_[kernel::kSignals]{};
  unsigned char saved_mask_[kernel::kSigsetBytes]{};
};

struct SignalCase {
  const char* name;
  std::function<bool()> disturb;  // this process's signals before the start; false: failed
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class ChildSignals : public ProcessRun, public ::testing::WithParamInterface<SignalCase> {};

// Whatever this process ignores or blocks, libc's own signals included, the
// program starts with every signal at its default and none blocked.
TEST_P(ChildSignals, StartWithEverySignalAtDefaultAndNoneBlocked) {
  // The fixture only names this folder in PATH; Install isn't used here, so it has to be made
  // before the link.
  fs::create_directories(root_ / "bin");
  fs::create_symlink(FAKE_DOSBOX_BIN, root_ / "bin/dosbox");
  setenv("FAKE_DOSBOX_DIR", root_.c_str(), 1);
  {
    // Must precede disturb(), to save the untouched state. Its scope ends before the record is
    // checked, so the checks run under normal signals.
    const SignalState kept;
    ASSERT_TRUE(GetParam().disturb()) << "this process's signals could not be set";
    launcher::Process process(EmulatorCommand("/x", "/res/run_pasc.bat"));
    process.Execute(launcher::BlockUntilReadable);
  }
  unsetenv("FAKE_DOSBOX_DIR");
  std::ifstream file(root_ / "run-1");
  ASSERT_TRUE(file) << "no record of the child";
  std::map<std::string, std::string> seen;
  for (std::string line; std::getline(file, line);) {
    // Splits at the first equals sign, so a value may contain more of them.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // Two digits per byte of the signal set: 8 bytes give 16 zeros. A line missing from the record
  // reads as an empty string and fails the comparison too.
  const std::string none(kernel::kSigsetBytes * 2, '0');
  EXPECT_EQ(seen["sigblk"], none) << "blocked in the child";
  EXPECT_EQ(seen["sigign"], none) << "ignored in the child";
}

// Ignoring 1 to 31 includes SIGCHLD, under which Linux reaps children by itself; Execute is still
// expected to return without an error. If SIGRTMIN were 32, the range for libc's own signals would
// be empty and count as success.
INSTANTIATE_TEST_SUITE_P(
    , ChildSignals,
    ::testing::Values(
        SignalCase{"NothingChanged", [] { return true; }},
        SignalCase{"StandardSignalsIgnored", [] { return SignalState::Ignore(1, 31); }},
        // Between the kernel's first real-time signal and libc's (32 and 33
        // on glibc): libc's sigaction refuses to touch them.
        SignalCase{"LibcsOwnSignalsIgnored", [] { return SignalState::Ignore(32, SIGRTMIN - 1); }},
        SignalCase{"RealtimeSignalsIgnored",
                   [] { return SignalState::Ignore(SIGRTMIN, kernel::kSignals); }},
        SignalCase{"EverySignalBlocked", [] { return SignalState::BlockAll(); }},
        SignalCase{
            "EverySignalIgnoredAndBlocked",
            [] { return SignalState::Ignore(1, kernel::kSignals) && SignalState::BlockAll(); }}),
    CaseName());

TEST_F(ProcessRun, UnsetPathFindsNothing) {
  // The program does exist, so the unset PATH alone accounts for the failure.
  Install("#!/bin/sh\n");
  unsetenv("PATH");
  launcher::Process process({"dosbox", "x"});
  EXPECT_THROW(process.Execute(launcher::BlockUntilReadable), launcher::Error);
}

}  // namespace
