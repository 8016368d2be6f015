#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/cli.h"

namespace {

// Started with descriptor 0, 1 or 2 closed, the next file opened would take
// that number, and replies or log lines meant for the terminal would be
// written into it (a partition's lock file, say): /dev/null holds each one.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, as the ones below it are open.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  // A write to a closed pipe is an ordinary write error, not a signal; so is
  // a write past the file size limit (EFBIG, answered as a full disk is).
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto result = halvex::server::run(args);
  if (!result.ok()) halvex::server::exit_failed(result.error());
  return 0;
}
