// Measures the launcher against its floor (the smallest program on the same
// toolkit showing the same window) and against a bare program doing the same
// spawn, in one run, alternating the two so that both see the same machine.
// Given the launcher and the floor built on GTK 3 as well, it measures that
// pair in the same run, the programs taking turns with the others.
// Usage: bench [RUNS] [OUTPUT] [GTK3_LOADER GTK3_FLOOR]
//        (defaults: 15, bench-results.md, no GTK 3 pair)
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::FakeEmulator;
using e2e::kButtonAreas;
using e2e::XClient;

long long MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

struct Stats {
  double median, min, max;
};

Stats Summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

std::string Show(const Stats& s, int precision) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(precision);
  out << s.median << " (" << s.min << "–" << s.max << ")";
  return out.str();
}

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Context switches of every thread of `pid`.
long ContextSwitches(pid_t pid) {
  long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

long OpenDescriptors(pid_t pid) {
  const auto fds = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return std::distance(fs::begin(fds), fs::end(fds));
}

long Zombies(pid_t parent) {
  const auto children = e2e::ChildrenOf(parent);
  return std::count_if(children.begin(), children.end(),
                       [](const e2e::ChildProcess& child) { return child.state == 'Z'; });
}

// A started program and when it was started; ended when this goes.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          int stdin_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    started_ns_ = MonotonicNs();
    process_ = std::make_unique<e2e::Spawned>(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  pid_t pid() const { return process_->pid(); }
  long long started_ns() const { return started_ns_; }

 private:
  long long started_ns_ = 0;
  std::unique_ptr<e2e::Spawned> process_;
};

void WaitReaped(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  if (!e2e::WaitFor([&] { return !fs::exists(proc); }))
    throw std::runtime_error("child not reaped");
}

std::vector<std::string> EmulatorEnv(const FakeEmulator& emulator) {
  return {"PATH=" + emulator.BinDir(), "FAKE_DOSBOX_DIR=" + emulator.RecordDir()};
}

// A launcher with its window up and answering.
struct Shown {
  Shown(XClient& x, const std::vector<std::string>& env)
      : program({LOADER_BIN}, env), window(x.WaitForWindow(program.pid(), false)) {
    if (window == 0 || !x.Ping(window)) throw std::runtime_error("no launcher window");
    x.MovePointer(window, 4, 4);
    if (!e2e::WaitFor([&] { return !(idle_cursor = x.CursorImage()).empty(); }, e2e::kDeadline,
                      x.display()))
      throw std::runtime_error("no cursor");
  }
  // Once the handler is done the launcher is busy a moment longer, until
  // what came meanwhile is handled: a click before then would be dropped.
  void WaitUntilIdle(XClient& x) const {
    if (!e2e::WaitFor([&] { return x.CursorImage() == idle_cursor; }, e2e::kDeadline, x.display()))
      throw std::runtime_error("the launcher stays busy");
  }
  Program program;
  Window window;
  std::vector<unsigned long> idle_cursor;  // over the window
};

// Milliseconds from the click's release to the stand-in's first line.
double ClickToStart(XClient& x, const Shown& shown, const FakeEmulator& emulator, int n) {
  const auto& area = kButtonAreas[0];
  x.Press(shown.window, area.x + area.width / 2, area.y + area.height / 2);
  const long long clicked = MonotonicNs();
  x.Release();
  const e2e::Record run = emulator.WaitForRun(n);
  WaitReaped(run.pid);
  shown.WaitUntilIdle(x);
  return static_cast<double>(run.started_ns - clicked) / 1e6;
}

std::vector<double> BareSpawn(const fs::path& root, int runs, std::vector<std::string> options) {
  FakeEmulator emulator(root, false);
  int feed[2];
  if (pipe2(feed, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  options.insert(options.begin(), BARE_SPAWN_BIN);
  options.push_back("/x/res/run_pasc.bat");
  Program bare(options, EmulatorEnv(emulator), feed[0]);
  std::vector<double> latencies;
  for (int n = 1; n <= runs + 1; ++n) {  // the first, while it starts up, is not counted
    const long long asked = MonotonicNs();
    if (write(feed[1], "x", 1) != 1) throw std::runtime_error("write");
    const e2e::Record run = emulator.WaitForRun(n);
    WaitReaped(run.pid);
    if (n > 1) latencies.push_back(static_cast<double>(run.started_ns - asked) / 1e6);
  }
  close(feed[1]);
  close(feed[0]);
  return latencies;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string output = argc > 2 ? argv[2] : "bench-results.md";
  e2e::Xvfb xvfb;
  e2e::TempDir tmp;
  XClient x;
  std::vector<std::string> rows;
  auto row = [&](const std::string& figure, const std::string& ours, const std::string& base,
                 const std::string& ratio, const std::string& goal) {
    rows.push_back("| " + figure + " | " + ours + " | " + base + " | " + ratio + " | " + goal +
                   " |");
    std::cerr << rows.back() << "\n";
  };

  // Start-up and memory, the programs taking turns. The launcher built
  // without its icon shows what the six-size icon costs; built with the
  // shared C++ runtime, as the Debian packages build it, what the shared
  // runtime costs against the floor and against the runtime linked in.
  // Each launcher is set against the floor on its own toolkit.
  constexpr int kShared = 3;
  std::vector<const char*> programs{LOADER_BIN, FLOOR_BIN, LOADER_NOICON_BIN,
                                    LOADER_SHARED_RUNTIME_BIN};
  std::vector<std::string> variants{
      "", "", ", built without the icon",
      ", built with the shared C++ runtime (as the Debian packages are)"};
  std::vector<int> floor_of{1, 1, 1, 1};
  if (argc > 4) {
    programs.insert(programs.end(), {argv[3], argv[4]});
    variants.insert(variants.end(), {", built on GTK 3, against the GTK 3 floor", ""});
    floor_of.insert(floor_of.end(), {5, 5});
  }
  const int kPrograms = static_cast<int>(programs.size());
  std::vector<std::vector<double>> map_ms(programs.size()), peak_kib(programs.size());
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < kPrograms; ++k) {
      const int which = (i + k) % kPrograms;
      while (x.WaitForMap(std::chrono::milliseconds(0))) {
      }
      Program program({programs[which]}, {});
      if (!x.WaitForMap()) throw std::runtime_error("no window mapped");
      map_ms[which].push_back(static_cast<double>(MonotonicNs() - program.started_ns()) / 1e6);
      const Window window = x.WaitForWindow(program.pid(), false);
      if (window == 0 || !x.Ping(window)) throw std::runtime_error("window not answering");
      peak_kib[which].push_back(static_cast<double>(StatusField(program.pid(), "VmHWM")));
    }
  }
  std::vector<Stats> map(programs.size()), peak(programs.size());
  for (int k = 0; k < kPrograms; ++k) {
    map[k] = Summarize(map_ms[k]);
    peak[k] = Summarize(peak_kib[k]);
  }
  char ratio[32];
  for (int which = 0; which < kPrograms; ++which) {
    const int floor = floor_of[which];
    if (which == floor) continue;
    const std::string& variant = variants[which];
    // The launchers as built and as packaged.
    const bool goal = which == 0 || which == kShared || which == 4;
    std::snprintf(ratio, sizeof ratio, "%.3f", map[which].median / map[floor].median);
    row("exec to first window mapped (ms)" + variant, Show(map[which], 2), Show(map[floor], 2),
        ratio, goal ? "≤ 1.05" : "–");
    std::snprintf(ratio, sizeof ratio, "%.3f", peak[which].median / peak[floor].median);
    row("peak resident memory (KiB)" + variant, Show(peak[which], 0), Show(peak[floor], 0), ratio,
        goal ? "≤ 1.05" : "–");
  }
  // The shared runtime against the one linked in, from the same turns.
  std::snprintf(ratio, sizeof ratio, "%+.2f ms", map[kShared].median - map[0].median);
  row("exec to first window mapped (ms), shared C++ runtime against the static one",
      Show(map[kShared], 2), Show(map[0], 2), ratio, "–");
  std::snprintf(ratio, sizeof ratio, "%+.0f KiB", peak[kShared].median - peak[0].median);
  row("peak resident memory (KiB), shared C++ runtime against the static one",
      Show(peak[kShared], 0), Show(peak[0], 0), ratio, "–");

  // Start-up with the accessibility bridge loaded, against the floor with it:
  // what a screen-reader user waits for. Needs a session bus (bench/run
  // starts one); the first start of each, which brings up the accessibility
  // bus, is not counted.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    const std::vector<std::string> bridge{"GTK_MODULES=gail:atk-bridge"};
    const char* pair[2] = {LOADER_BIN, FLOOR_BIN};
    std::vector<double> bridged_ms[2];
    for (int i = 0; i <= runs; ++i) {
      for (int k = 0; k < 2; ++k) {
        const int which = (i + k) % 2;
        while (x.WaitForMap(std::chrono::milliseconds(0))) {
        }
        Program program({pair[which]}, bridge);
        if (!x.WaitForMap()) throw std::runtime_error("no window mapped");
        const double ms = static_cast<double>(MonotonicNs() - program.started_ns()) / 1e6;
        const Window window = x.WaitForWindow(program.pid(), false);
        if (window == 0 || !x.Ping(window)) throw std::runtime_error("window not answering");
        if (i > 0) bridged_ms[which].push_back(ms);
      }
    }
    const Stats ours = Summarize(bridged_ms[0]), floor = Summarize(bridged_ms[1]);
    std::snprintf(ratio, sizeof ratio, "%.3f", ours.median / floor.median);
    row("exec to first window mapped (ms), accessibility bridge loaded in both", Show(ours, 2),
        Show(floor, 2), ratio, "≤ 1.05");
  }

  // Click to emulator started, against the same spawn from a bare program.
  {
    FakeEmulator emulator(tmp.path() / "click", false);
    Shown shown(x, EmulatorEnv(emulator));
    std::vector<double> click;
    for (int n = 1; n <= runs; ++n) click.push_back(ClickToStart(x, shown, emulator, n));
    const Stats ours = Summarize(click);
    const Stats bare = Summarize(BareSpawn(tmp.path() / "bare", runs, {}));
    std::snprintf(ratio, sizeof ratio, "%+.3f ms", ours.median - bare.median);
    row("click to emulator started (ms), against a bare program's spawn", Show(ours, 3),
        Show(bare, 3), ratio, "within 1 ms");
    const Stats big = Summarize(BareSpawn(tmp.path() / "big", runs, {"--ballast-mib", "1024"}));
    std::snprintf(ratio, sizeof ratio, "%+.3f ms", big.median - bare.median);
    row("the same spawn from a program holding 1 GiB (ms)", Show(big, 3), Show(bare, 3), ratio,
        "does not grow");
    const Stats forked =
        Summarize(BareSpawn(tmp.path() / "fork", runs, {"--fork", "--ballast-mib", "1024"}));
    std::snprintf(ratio, sizeof ratio, "%+.3f ms", forked.median - bare.median);
    row("for contrast: fork and exec holding 1 GiB (ms)", Show(forked, 3), Show(bare, 3), ratio,
        "–");
  }

  // Context switches: idle, and waiting on a running emulator.
  {
    FakeEmulator emulator(tmp.path() / "held", true);
    Shown shown(x, EmulatorEnv(emulator));
    // Start-up work (fonts, first drawing) may still trail the first answer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto over_five_seconds = [&] {
      const long before = ContextSwitches(shown.program.pid());
      std::this_thread::sleep_for(std::chrono::seconds(5));  // the interval measured
      return ContextSwitches(shown.program.pid()) - before;
    };
    const long idle = over_five_seconds();
    x.ClickCentre(shown.window, kButtonAreas[0]);
    emulator.WaitForRun(1);
    const long waiting = over_five_seconds();
    emulator.Release();
    row("context switches over 5 s idle", std::to_string(idle), "–", "–", "0");
    row("context switches over 5 s waiting on the emulator", std::to_string(waiting), "–", "–",
        "0");
  }

  // A thousand launches of an emulator that exits at once.
  {
    FakeEmulator emulator(tmp.path() / "thousand", false);
    Shown shown(x, EmulatorEnv(emulator));
    const pid_t pid = shown.program.pid();
    ClickToStart(x, shown, emulator, 1);  // first use warms what is allocated once
    const long rss_before = StatusField(pid, "VmRSS"), fds_before = OpenDescriptors(pid);
    for (int n = 2; n <= 1001; ++n) ClickToStart(x, shown, emulator, n);
    const long rss_after = StatusField(pid, "VmRSS"), fds_after = OpenDescriptors(pid);
    row("1,000 launches: resident memory (KiB), after / before", std::to_string(rss_after),
        std::to_string(rss_before), std::to_string(rss_after - rss_before) + " KiB", "flat");
    row("1,000 launches: open descriptors, after / before", std::to_string(fds_after),
        std::to_string(fds_before), std::to_string(fds_after - fds_before), "flat");
    row("1,000 launches: zombies left", std::to_string(Zombies(pid)), "–", "–", "0");
  }

  std::ofstream out(output);
  out << "| figure | loader: median (min–max) | floor or baseline | ratio or difference | goal |\n"
      << "|---|---|---|---|---|\n";
  for (const auto& line : rows) out << line << "\n";
  out.close();
  std::cout << std::ifstream(output).rdbuf() << "(" << runs << " runs each; written to " << output
            << ")\n";
  return 0;
}
