// Stands in for the emulator on PATH. Records how it was started in
// $FAKE_DOSBOX_DIR/run-N (N = 1, 2, ...), then, if $FAKE_DOSBOX_DIR/gate is a
// FIFO, stays until the test writes a byte to it (two minutes at most, so a
// failed test leaves nothing behind for long). $FAKE_DOSBOX_DIR/mode may ask
// for another ending: "signal" (killed by SIGKILL once recorded) or
// "grandchild" (leaves a process of its own waiting on the gate, and exits).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Escape(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string OpenDescriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
    if (!list.empty()) list += ' ';
    list += entry->d_name;
  }
  closedir(dir);
  return list;
}

std::string StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "?";
}

}  // namespace

int main(int argc, char* argv[]) {
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  const std::string fds = OpenDescriptors();  // before this program opens any

  const char* dir_env = std::getenv("FAKE_DOSBOX_DIR");
  if (dir_env == nullptr) return 2;
  const std::string dir = dir_env;

  // Opened before the record appears, so a test that has seen the record can
  // always release us.
  const std::string gate_path = dir + "/gate";
  struct stat st {};
  const int gate = stat(gate_path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)
                       ? open(gate_path.c_str(), O_RDWR | O_CLOEXEC)
                       : -1;

  std::ostringstream record;
  record << "argc=" << argc << '\n';
  for (int i = 0; i < argc; ++i) record << "argv=" << Escape(argv[i]) << '\n';
  char cwd[4096];
  record << "cwd=" << Escape(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << '\n';
  record << "fds=" << fds << '\n';
  record << "sigblk=" << StatusField("SigBlk") << '\n';
  record << "sigign=" << StatusField("SigIgn") << '\n';
  record << "started_ns=" << started.tv_sec * 1000000000LL + started.tv_nsec << '\n';
  record << "pid=" << getpid() << '\n';

  for (int n = 1;; ++n) {
    const std::string name = dir + "/run-" + std::to_string(n);
    if (access(name.c_str(), F_OK) == 0) continue;
    const std::string partial = name + ".partial";
    std::ofstream(partial) << record.str();
    std::rename(partial.c_str(), name.c_str());  // the test sees whole records only
    break;
  }

  std::string mode;
  std::ifstream(dir + "/mode") >> mode;
  if (mode == "signal") raise(SIGKILL);
  if (mode == "grandchild" && fork() != 0) return 0;

  if (gate >= 0) {
    pollfd entry{gate, POLLIN, 0};
    char byte;
    if (poll(&entry, 1, 120000) == 1 && read(gate, &byte, 1) == 1) return 0;
    return 3;
  }
  return 0;
}
