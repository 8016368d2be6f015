#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/cli.h"

int main(int argc, char** argv) {
  // A write to a closed pipe is an ordinary write error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto result = halvex::server::run(args);
  if (!result.ok()) {
    std::fflush(stdout);
    std::string line = "halvex: " + result.error() + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    // Ends at once: whatever the command still holds is not wound down.
    ::_exit(1);
  }
  return 0;
}
