// Hostile install paths, broken PATHs, odd emulators and real faults: each
// case ends in a launch with the exact argument, or in a plain error report,
// and the window works afterwards.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "launcher/launcher.h"  // before X11, whose Status macro breaks it

#include "harness.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

void WriteFile(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// A tool's absolute path, as the tests' own PATH finds it: the loader's PATH
// holds only the stand-in.
std::string Which(const char* tool) {
  const std::string path = launcher::FindProgram(tool, std::getenv("PATH"));
  if (path.empty()) throw std::runtime_error(std::string("no ") + tool + " on PATH");
  return path;
}

// Both buttons launch with the scripts beside `dir`.
void ExpectBothButtonsLaunch(Session& s, const std::string& dir, int first_run = 1) {
  s.ClickButton(0);
  EXPECT_EQ(s.emulator.WaitForRun(first_run).argv,
            (std::vector<std::string>{"dosbox", dir + "/res/run_pasc.bat"}));
  s.FinishRun(first_run);
  s.ClickButton(1);
  EXPECT_EQ(s.emulator.WaitForRun(first_run + 1).argv,
            (std::vector<std::string>{"dosbox", dir + "/res/run_bas.bat"}));
  s.FinishRun(first_run + 1);
}

// ---- install directories ----

struct InstallCase {
  const char* name;
  std::string folder;  // under the temporary folder
};

void PrintTo(const InstallCase& c, std::ostream* out) {
  *out << c.name << " " << ::testing::PrintToString(c.folder);
}

class InstallDirectory : public ::testing::TestWithParam<InstallCase> {};

TEST_P(InstallDirectory, ReachesTheEmulatorWhole) {
  Session s({.install_name = GetParam().folder});
  ExpectBothButtonsLaunch(s, fs::canonical(s.install_dir).string());
  // Nothing in the name was run as a command.
  EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
  EXPECT_FALSE(fs::exists(s.install_dir / "PWNED"));
}

std::string Nested(std::size_t total) {
  std::string path = "deep";
  while (path.size() < total) {
    // Appended in place: a temporary `"/" + std::string(...)` makes GCC 12
    // at -O3 warn falsely that the copies overlap (-Wrestrict).
    const std::size_t length = std::min<std::size_t>(200, total - path.size());
    path += '/';
    path.append(length, 'd');
  }
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    , InstallDirectory,
    ::testing::Values(InstallCase{"Blanks", "a b  c"}, InstallCase{"Quotes", "it's \"quoted\""},
                      InstallCase{"CommandSubstitution", "$(touch PWNED)"},
                      InstallCase{"Backticks", "`touch PWNED`"}, InstallCase{"Star", "*"},
                      InstallCase{"LeadingDash", "-rf"}, InstallCase{"Newline", "line\nbreak"},
                      InstallCase{"NotUtf8", "\xff\xfe\x80"},
                      InstallCase{"Path300Bytes", Nested(300)},
                      InstallCase{"Path4000Bytes", Nested(4000)}),
    CaseName());

TEST(InstallPlace, ReachedThroughASymlinkIsTheRealOne) {
  Session s({.place = [](const fs::path& tmp) {
    fs::create_directories(tmp / "real");
    fs::copy_file(LOADER_BIN, tmp / "real/loader");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    return tmp / "link/loader";
  }});
  ExpectBothButtonsLaunch(s, fs::canonical(s.tmp.path() / "real").string());
}

TEST(InstallPlace, IsTheOneItStartedInWhenTheExecutableGoesAway) {
  Session s;
  const fs::path exe = s.install_dir / "loader";
  const std::string dir = fs::canonical(s.install_dir).string();
  fs::remove(exe);
  ExpectBothButtonsLaunch(s, dir, 1);
  // Replaced by another file: still the same folder.
  WriteFile(exe, "not the launcher", fs::perms::owner_all);
  ExpectBothButtonsLaunch(s, dir, 3);
}

TEST(InstallPlace, RootGivesTwoSlashes) {
  const fs::path exe = "/loader-e2e-" + std::to_string(getpid());
  const int placed = open(exe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (placed < 0) GTEST_SKIP() << "cannot write to /: " << std::strerror(errno);
  close(placed);
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove(path); }
  } remove{exe};
  Session s({.place = [&](const fs::path&) {
    fs::copy_file(LOADER_BIN, exe, fs::copy_options::overwrite_existing);
    return exe;
  }});
  ExpectBothButtonsLaunch(s, "/");  // "/" + "/res/..." gives "//res/..."
}

TEST(InstallPlace, UnknownWithoutProc) {
#ifdef LOADER_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
  // Runs the command given last in a mount namespace of its own, with an
  // empty /proc.
  const std::vector<std::string> without_proc{
      Which("unshare"),
      "--mount",
      "--propagation",
      "private",
      Which("sh"),
      "-c",
      Which("mount") + " -t tmpfs none /proc && exec \"$0\""};
  // Not everywhere: it needs root, and chroots and many containers refuse
  // the namespace ("cannot change root filesystem propagation").
  std::vector<std::string> probe = without_proc;
  probe.push_back(Which("true"));
  if (const CommandResult tried = RunCommand(probe); tried.status != 0)
    GTEST_SKIP() << "no mount namespace with a /proc of its own here: " << tried.output;
  Session s({.adjust = [&](const fs::path&, Loader::Options& o) { o.wrapper = without_proc; }});
  ExpectBothButtonsLaunch(s, "");  // the scripts' literals as they stand
}

// ---- PATH ----

struct PathCase {
  const char* name;
  // Prepares folders under tmp and sets PATH and the current folder; the
  // stand-in sits in tmp/emulator-bin.
  std::function<void(const fs::path& tmp, Loader::Options&)> setup;
  // "" for a launch; else the report's message, given tmp.
  std::function<std::string(const fs::path& tmp)> error;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class Path : public ::testing::TestWithParam<PathCase> {};

TEST_P(Path, EndsInALaunchOrAPlainReport) {
  const PathCase& c = GetParam();
  Session s({.adjust = c.setup});
  const std::string error = c.error(s.tmp.path());
  s.ClickButton(0);
  if (error.empty()) {
    EXPECT_EQ(s.emulator.WaitForRun(1).argv,
              (std::vector<std::string>{
                  "dosbox", fs::canonical(s.install_dir).string() + "/res/run_pasc.bat"}));
    s.FinishRun(1);
    return;
  }
  const Window box = s.WaitForReport();
  ASSERT_NE(box, 0u) << "no report";
  EXPECT_THAT(s.loader.Stdout(), StartsWith("TApplication.HandleException " + error + "\n"));
  EXPECT_EQ(s.emulator.RunCount(), 0);
  ASSERT_TRUE(s.PressOk(box));
  s.ClickButton(1);  // the window works: the same report again
  EXPECT_NE(s.WaitForReport(), 0u);
}

std::string NotFound(const fs::path&) { return "Executable not found: \"dosbox\""; }
std::string Launches(const fs::path&) { return ""; }
auto CannotStart(const char* folder, const char* reason) {
  return [=](const fs::path& tmp) {
    return "Cannot start \"" + (tmp / folder / "dosbox").string() + "\": " + reason;
  };
}
auto Broken(const char* folder, const std::string& content, fs::perms mode) {
  return [=](const fs::path& tmp, Loader::Options& o) {
    WriteFile(tmp / folder / "dosbox", content, mode);
    o.path_env = (tmp / folder).string() + ":" + (tmp / "emulator-bin").string();
  };
}

INSTANTIATE_TEST_SUITE_P(
    , Path,
    ::testing::Values(
        PathCase{"Unset", [](const fs::path&, Loader::Options& o) { o.path_env.reset(); },
                 NotFound},
        PathCase{"EmptyIsTheCurrentFolder",
                 [](const fs::path& tmp, Loader::Options& o) {
                   o.path_env = "";
                   o.cwd = tmp / "emulator-bin";
                 },
                 Launches},
        PathCase{"EmptyElementsAreTheCurrentFolder",
                 [](const fs::path& tmp, Loader::Options& o) {
                   o.path_env = "::";
                   o.cwd = tmp / "emulator-bin";
                 },
                 Launches},
        PathCase{"OnlyMissingFolders",
                 [](const fs::path& tmp, Loader::Options& o) {
                   o.path_env = (tmp / "none").string() + ":/nonexistent/bin";
                 },
                 NotFound},
        PathCase{"RelativeEntries",
                 [](const fs::path& tmp, Loader::Options& o) {
                   o.path_env = "nowhere:emulator-bin";
                   o.cwd = tmp;
                 },
                 Launches},
        PathCase{"DirectoryNamedLikeTheEmulatorIsPassedOver",
                 [](const fs::path& tmp, Loader::Options& o) {
                   fs::create_directories(tmp / "dirs/dosbox");
                   o.path_env = (tmp / "dirs").string() + ":" + (tmp / "emulator-bin").string();
                 },
                 Launches},
        PathCase{"NotExecutable", Broken("noexec", "#!/bin/sh\n", fs::perms::owner_read),
                 CannotStart("noexec", "Permission denied")},
        PathCase{"DanglingSymlink",
                 [](const fs::path& tmp, Loader::Options& o) {
                   fs::create_directories(tmp / "dangling");
                   fs::create_symlink(tmp / "gone", tmp / "dangling/dosbox");
                   o.path_env = (tmp / "dangling").string();
                 },
                 CannotStart("dangling", "No such file or directory")},
        PathCase{"InterpreterMissing",
                 Broken("script", "#!/nonexistent/sh\n", fs::perms::owner_all),
                 CannotStart("script", "No such file or directory")},
        PathCase{"WrongFormat",
                 Broken("garbage",
                        "\x7f"
                        "ELF not really",
                        fs::perms::owner_all),
                 CannotStart("garbage", "Exec format error")}),
    CaseName());

// ---- the emulator's own behaviour ----

TEST(Emulator, EndingBySignalIsItsOwnMatter) {
  Session s;
  s.emulator.SetEnding(FakeEmulator::Ending::kSignal);
  s.ClickButton(0);
  s.emulator.WaitForRun(1);
  const fs::path proc = "/proc/" + std::to_string(s.emulator.WaitForRun(1).pid);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(proc); }));  // reaped
  ASSERT_TRUE(s.WaitUntilIdle());
  EXPECT_EQ(s.x.FindWindow(s.loader.pid(), true), 0u) << "reported";
  s.emulator.SetEnding(FakeEmulator::Ending::kNormal);
  s.ClickButton(1);
  s.FinishRun(2);
}

TEST(Emulator, AGrandchildLeftRunningDoesNotHoldTheWindow) {
  Session s;
  s.emulator.SetEnding(FakeEmulator::Ending::kGrandchild);
  s.ClickButton(0);
  const fs::path proc = "/proc/" + std::to_string(s.emulator.WaitForRun(1).pid);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(proc); }));
  ASSERT_TRUE(s.WaitUntilIdle());
  s.ClickButton(1);
  EXPECT_EQ(s.emulator.WaitForRun(2).argv.at(1),
            fs::canonical(s.install_dir).string() + "/res/run_bas.bat");
}

TEST(Emulator, StraySignalsDuringTheWaitChangeNothing) {
  Session s;
  s.ClickButton(0);
  s.emulator.WaitForRun(1);
  for (const int signal : {SIGCHLD, SIGWINCH, SIGCHLD}) kill(s.loader.pid(), signal);
  ASSERT_TRUE(s.x.Ping(s.window));
  s.ClickButton(1);  // still waiting: dropped
  ASSERT_TRUE(s.x.Ping(s.window));
  EXPECT_EQ(s.emulator.RunCount(), 1);
  EXPECT_FALSE(s.loader.WaitExit(std::chrono::milliseconds(0)).has_value());
  s.FinishRun(1);
  s.ClickButton(1);
  s.FinishRun(2);
}

// ---- no new process possible ----

// Runs as nobody while it lives.
class AsNobody {
 public:
  explicit AsNobody(std::vector<std::string> command) {
    command.insert(command.begin(),
                   {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~AsNobody() {
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

constexpr int kNobodyProcesses = 16;
constexpr uid_t kNobody = 65534;

// Processes (threads included, as the process limit counts them) of `uid`.
long ProcessesOf(uid_t uid) {
  long count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    struct stat st {};
    std::error_code ignored;
    if (!fs::exists(entry.path() / "task", ignored) || stat(entry.path().c_str(), &st) != 0 ||
        st.st_uid != uid)
      continue;
    const fs::directory_iterator tasks(entry.path() / "task", ignored);
    count += std::distance(fs::begin(tasks), fs::end(tasks));
  }
  return count;
}

// The threads of `pid` once every one of them sleeps, so that none is still
// starting or finishing: the helper threads the toolkit keeps for the life of
// the process (how many depends on the release: Debian 13's font code keeps
// one) and no start-up helper. 0 if they do not settle by the deadline.
long SettledThreadsOf(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  long count = 0;
  const bool settled = WaitFor([&] {
    count = 0;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator(tasks, ignored)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the name, which is in parentheses and may hold any byte.
      const auto name_end = line.rfind(')');
      if (name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] != 'S')
        return false;
      ++count;
    }
    return count > 0;
  });
  return settled ? count : 0;
}

TEST(Fork, RefusedIsReportedAndTheWindowWorksAfterOk) {
  // Needs root, to run as another user, and that user to itself.
  const CommandResult as_nobody =
      RunCommand({Which("prlimit"), "--nproc=" + std::to_string(kNobodyProcesses), Which("setpriv"),
                  "--reuid=65534", "--regid=65534", "--clear-groups", Which("true")});
  if (as_nobody.status != 0) GTEST_SKIP() << "cannot run as nobody here: " << as_nobody.output;
  if (const long others = ProcessesOf(kNobody); others > 0)
    GTEST_SKIP() << "processes of nobody's already running here, which the process limit "
                    "would count: "
                 << others;
  // The loader runs as nobody, who may have a few processes (threads count,
  // and the font code starts some while the window comes up, and may keep
  // some). Once the loader's threads have settled, other processes of
  // nobody's take the rest.
  Session s({.adjust = [](const fs::path& tmp, Loader::Options& o) {
    fs::permissions(tmp, fs::perms::all, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(tmp)) {
      fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    }
    // Without a session bus, a toolkit with the screen reader's bridge built
    // in starts one (dbus-launch) as the same user, whenever it comes to it:
    // a process of nobody's that the count below could not foresee.
    o.wrapper = {Which("env"),     "NO_AT_BRIDGE=1",
                 Which("prlimit"), "--nproc=" + std::to_string(kNobodyProcesses),
                 Which("setpriv"), "--reuid=65534",
                 "--regid=65534",  "--clear-groups"};
  }});
  ASSERT_TRUE(s.WaitUntilIdle());
  const long threads = SettledThreadsOf(s.loader.pid());
  ASSERT_GT(threads, 0) << "the loader's threads never all slept";
  std::vector<std::unique_ptr<AsNobody>> holders;
  for (long i = threads; i < kNobodyProcesses; ++i) {
    holders.push_back(std::make_unique<AsNobody>(std::vector<std::string>{"sleep", "120"}));
    const pid_t pid = holders.back()->pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      return comm >> name && name == "sleep";
    }));
  }
  ASSERT_EQ(ProcessesOf(kNobody), kNobodyProcesses)
      << "the loader's " << threads << " threads changed in number after settling";

  s.ClickButton(0);
  const Window box = s.WaitForReport();
  ASSERT_NE(box, 0u);
  EXPECT_THAT(s.loader.Stdout(),
              StartsWith("TApplication.HandleException Failed to Fork process\n"));
  ASSERT_TRUE(s.PressOk(box));

  holders.clear();
  ExpectBothButtonsLaunch(s, fs::canonical(s.install_dir).string());
}

}  // namespace
}  // namespace e2e
