#include "base/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/refuse_openat2.h"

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

// The system's openat, laid as a test's own: names are then opened one by
// one, as on a kernel without openat2.
int plain_openat(int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); }

// A name below a directory is opened only when no link stands on the way,
// the last name included, and never outside the directory; in one call and
// one name at a time alike.
TEST(OpenBelow, NoLinkOnTheWayAndNeverOutside) {
  char made[] = "/tmp/halvex-open-below-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string root = made;
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0700), 0);
  ASSERT_EQ(write_all(UniqueFd(::open((root + "/a/b/f").c_str(), O_WRONLY | O_CREAT, 0600)).get(), "x"), 0);
  ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/to-a").c_str()), 0);
  ASSERT_EQ(::symlink("b", (root + "/a/to-b").c_str()), 0);
  ASSERT_EQ(::symlink("f", (root + "/a/b/to-f").c_str()), 0);
  struct Case {
    const char* below;
    bool opens;
  };
  const Case cases[] = {
      {"a/b/f", true},      {"a/b", true},        {"", true},          {"to-a/b/f", false},
      {"a/to-b/f", false},  {"a/b/to-f", false},  {"../x", false},     {"a/../../x", false},
  };
  const UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  // How many of the cases open as they should.
  const auto agreeing = [&] {
    int agree = 0;
    for (const Case& c : cases) agree += (UniqueFd(open_below(dir.get(), c.below, O_RDONLY)).get() >= 0) == c.opens;
    const UniqueFd absolute(open_without_links(root + "/a/b/f", O_RDONLY));
    agree += absolute.get() >= 0 && contents(absolute.get()) == "x";
    agree += UniqueFd(open_without_links(root + "/to-a/b/f", O_RDONLY)).get() < 0;
    return agree;
  };
  const int all = static_cast<int>(std::size(cases)) + 2;
  for (const bool one_by_one : {false, true}) {
    SCOPED_TRACE(one_by_one ? "one name at a time" : "in one call");
    if (one_by_one) set_read_calls({nullptr, nullptr, nullptr, &plain_openat});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.below);
      const UniqueFd opened(open_below(dir.get(), c.below, O_RDONLY));
      EXPECT_EQ(opened.get() >= 0, c.opens) << errno;
    }
    EXPECT_EQ(agreeing(), all);
    set_read_calls({});
  }
  // Where a filter of system calls refuses openat2 (a container's seccomp
  // profile older than it), as EPERM, EACCES or EOPNOTSUPP, the names are
  // opened one at a time: the same answers. In a child of its own, which
  // keeps the filter for good.
  bool unfiltered = false;
  for (const int refusal : {EPERM, EACCES, EOPNOTSUPP}) {
    SCOPED_TRACE(std::strerror(refusal));
    const testing::Openat2Refusal filter(refusal);
    const pid_t child = ::fork();
    if (child == 0) {
      if (!filter.install()) ::_exit(100);
      struct open_how how {};
      how.flags = O_RDONLY;
      // The filter must answer as it should, or nothing is tested.
      if (::syscall(SYS_openat2, dir.get(), "a", &how, sizeof how) >= 0 || errno != refusal) ::_exit(101);
      ::_exit(agreeing());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    unfiltered = WEXITSTATUS(status) == 100;
    if (unfiltered) break;
    EXPECT_EQ(WEXITSTATUS(status), all);
  }
  for (const char* name : {"/a/b/to-f", "/a/b/f", "/a/to-b", "/a/b", "/a", "/to-a"}) ::remove((root + name).c_str());
  ::rmdir(root.c_str());
  if (unfiltered) GTEST_SKIP() << "no filter of system calls here";
}

}  // namespace
}  // namespace halvex::base
