// A bare program that starts the emulator each time a byte arrives on its
// standard input: with the launcher's own spawn, or with fork and exec. It can
// hold some resident memory first, to show what that costs each way.
// Usage: bare_spawn [--fork] [--ballast-mib N] ARGUMENT
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher.h"

int main(int argc, char* argv[]) {
  bool use_fork = false;
  std::size_t ballast_mib = 0;
  std::string argument;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fork") == 0) {
      use_fork = true;
    } else if (std::strcmp(argv[i], "--ballast-mib") == 0 && i + 1 < argc) {
      ballast_mib = std::strtoul(argv[++i], nullptr, 10);
    } else {
      argument = argv[i];
    }
  }
  std::vector<char> ballast(ballast_mib << 20);
  for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;  // resident

  const std::string program = launcher::FindProgram("dosbox", std::getenv("PATH"));
  char byte;
  while (read(STDIN_FILENO, &byte, 1) == 1) {
    if (use_fork) {
      const pid_t pid = fork();
      if (pid == 0) {
        execl(program.c_str(), "dosbox", argument.c_str(), nullptr);
        _exit(127);
      }
      waitpid(pid, nullptr, 0);
    } else {
      launcher::Process({"dosbox", argument}).Execute(launcher::BlockUntilReadable);
    }
  }
  return ballast.empty() ? 0 : ballast[0] - 1;
}
