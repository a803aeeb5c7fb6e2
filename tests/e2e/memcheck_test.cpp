// The launcher under valgrind's memcheck: start, a launch, an error report
// and close, with no invalid access and no leak outside the toolkit's.
#include <gtest/gtest.h>

#include "launcher/launcher.h"  // before X11, whose Status macro breaks it

#include <sys/wait.h>

#include <fstream>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Valgrind exits with this in place of the program's own status once it has counted an error, so a
// failed check can be told from a clean exit's 0.
constexpr int kValgrindFound = 99;

TEST(Memcheck, StartLaunchReportAndClose) {
  const std::string valgrind = launcher::FindProgram("valgrind", std::getenv("PATH"));
  if (valgrind.empty())
    GTEST_SKIP() << "valgrind is not installed (scripts/install-deps --test installs it)";
  Session s({.hold = false,
             .adjust =
                 [&](const fs::path& tmp, Loader::Options& o) {
                   // Only definite leaks are shown and count as errors; possible or still
                   // reachable blocks leave the exit status alone.
                   o.wrapper = {valgrind,
                                "--error-exitcode=" + std::to_string(kValgrindFound),
                                "--leak-check=full",
                                "--show-leak-kinds=definite",
                                "--errors-for-leak-kinds=definite",
                                "--num-callers=40",
                                "--suppressions=" VALGRIND_SUPPRESSIONS,
                                "--log-file=" + (tmp / "valgrind.log").string()};
                 },
             .startup = seconds(180)});
  const fs::path log = s.tmp.path() / "valgrind.log";

  s.ClickButton(0);
  const Record run = s.emulator.WaitForRun(1);
  // An ended process keeps its /proc entry until its parent reaps it, so this also waits for the
  // reaping.
  ASSERT_TRUE(
      WaitFor([&] { return !fs::exists("/proc/" + std::to_string(run.pid)); }, seconds(60)));
  ASSERT_TRUE(s.WaitUntilIdle(seconds(60)));

  // With its program gone, the second launch has to fail, which brings up the report.
  fs::remove(s.emulator.Program());
  s.ClickButton(1);
  const Window box = s.WaitForReport(seconds(60));
  ASSERT_NE(box, 0u);
  ASSERT_TRUE(s.PressOk(box, seconds(60)));

  s.x.RequestClose(s.window);
  const auto status = s.loader.WaitExit(seconds(180));
  ASSERT_TRUE(status.has_value());
  // Read only after the exit, since memcheck writes its leak results as the process ends.
  std::ifstream report(log);
  const std::string text{std::istreambuf_iterator<char>(report), {}};
  // The status printed is the raw wait status: exit code 99 shows as 99 * 256 = 25344.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                               << text;
}

}  // namespace
}  // namespace e2e
