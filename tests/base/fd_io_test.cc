#include "base/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace halvex::base {
namespace {

// A file of its own, unlinked at once: its descriptor alone reaches it.
UniqueFd scratch_file(const std::string& bytes) {
  char name[] = "/tmp/halvex-fd-io-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ::unlink(name);
  EXPECT_EQ(write_all(fd.get(), bytes), 0);
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  EXPECT_EQ(read_all(fd, 0, out), 0);
  return out;
}

// The kernel's copy cut short, as a file system that answers 0 before the
// end would: the count tells it, the copy is never taken for the whole.
ssize_t nothing_copied(int, int, size_t) { return 0; }
// A copy the kernel cannot make between these files: made through a buffer.
ssize_t across_file_systems(int, int, size_t) {
  errno = EXDEV;
  return -1;
}
ssize_t no_room(int, int, size_t) {
  errno = ENOSPC;
  return -1;
}

// A copy holds exactly the size asked for, however it is made; a source
// that ends first, or a kernel copy that stops early, is told by the count,
// and a failure by its errno.
TEST(CopyExactly, CopiesTheSizeAskedOrTellsWhyNot) {
  const std::string bytes(3 * (size_t{1} << 20) + 17, 'x');
  struct Case {
    const char* what;
    CopyCall call;
    uint64_t size;
    int errnum;
    uint64_t copied;
  };
  const Case cases[] = {
      {"in the kernel", nullptr, bytes.size(), 0, bytes.size()},
      {"through a buffer", &across_file_systems, bytes.size(), 0, bytes.size()},
      {"a part", nullptr, 1000, 0, 1000},
      {"a source that ends first", nullptr, bytes.size() + 5, 0, bytes.size()},
      {"a kernel copy cut short", &nothing_copied, bytes.size(), 0, 0},
      {"no room", &no_room, bytes.size(), ENOSPC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd from = scratch_file(bytes);
    UniqueFd to = scratch_file("");
    set_copy_call(c.call);
    const CopyOutcome outcome = copy_exactly(from.get(), to.get(), c.size);
    set_copy_call(nullptr);
    EXPECT_EQ(outcome.errnum, c.errnum);
    EXPECT_EQ(outcome.copied, c.copied);
    if (c.errnum == 0) {
      EXPECT_EQ(contents(to.get()), bytes.substr(0, c.copied));
    }
  }
}

}  // namespace
}  // namespace halvex::base
