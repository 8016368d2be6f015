// Changing a file behind a program's back the way only its stamp can tell.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/scratch_dir.h"

namespace halvex::testing {

// Waits until a file changed now gets a later change time than `path` has:
// past the file system's clock tick, so that a change is seen by its stamp.
inline void past_the_tick(const ScratchDir& scratch, const std::string& path) {
  struct ::stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  const struct ::timespec then = st.st_ctim;
  for (int i = 0; i < 2000; ++i) {
    scratch.write("tick", std::to_string(i));
    struct ::stat probe;
    ASSERT_EQ(::lstat((scratch / "tick").c_str(), &probe), 0);
    if (probe.st_ctim.tv_sec > then.tv_sec ||
        (probe.st_ctim.tv_sec == then.tv_sec && probe.st_ctim.tv_nsec > then.tv_nsec)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the change time does not move";
}

// Sets the modification time of `path` to `to`.
inline void set_mtime(const std::string& path, const struct ::timespec& to) {
  const struct ::timespec times[2] = {{0, UTIME_OMIT}, to};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Overwrites the start of `path` with `bytes` in place (same inode, a size
// that does not shrink), past the clock tick, and sets its modification
// time back to what it was.
inline void rewrite_in_place(const ScratchDir& scratch, const std::string& path, const std::string& bytes) {
  struct ::stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  past_the_tick(scratch, path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  set_mtime(path, st.st_mtim);
}

// Replaces `path` by a new file holding `bytes` with its modification time.
inline void replace_keeping_time(const ScratchDir& scratch, const std::string& path, const std::string& bytes) {
  struct ::stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  scratch.write("replacement", bytes);
  set_mtime(scratch / "replacement", st.st_mtim);
  ASSERT_EQ(::rename((scratch / "replacement").c_str(), path.c_str()), 0);
}

}  // namespace halvex::testing
