// Runs a command on an Xvfb of its own, named by DISPLAY, and ends with the
// command's exit status; the server ends with it.
//   on_xvfb COMMAND [ARG...]
#include <sys/wait.h>

#include <cstdio>
#include <exception>

#include "harness.h"

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  try {
    const e2e::Xvfb xvfb;
    e2e::Spawned command(std::vector<std::string>(argv + 1, argv + argc));
    // As long as it takes: the test runner's timeout bounds it.
    std::optional<int> status;
    while (!(status = command.Wait(std::chrono::hours(1)))) {
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
}
