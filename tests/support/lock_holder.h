// Another process holding a lock on a file, as a writer of an older build
// would: a flock (the partition's writer lock) or a POSIX record lock on the
// whole file (leveldb's own file layer locks its LOCK so).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace halvex::testing {

class LockHolder {
 public:
  enum class Kind { Flock, RecordLock };

  // Forks a process that opens `path`, locks it and holds the lock until
  // released; held() tells whether it got it.
  LockHolder(const std::string& path, Kind kind) {
    int ready[2], end[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(end, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its own copy of the end's write side would keep it from ever
      // reading the end.
      ::close(end[1]);
      ::close(ready[0]);
      hold(path, kind, ready[1], end[0]);
    }
    ::close(ready[1]);
    ::close(end[0]);
    end_ = end[1];
    char held = 'n';
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  // Ends the process, which lets the lock go.
  void release() {
    if (end_ >= 0) ::close(end_);
    end_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // In the child: only calls that are safe after a fork.
  [[noreturn]] static void hold(const std::string& path, Kind kind, int ready, int end) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool locked = false;
    if (fd >= 0 && kind == Kind::Flock) {
      locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    } else if (fd >= 0) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      locked = ::fcntl(fd, F_SETLK, &lock) == 0;
    }
    const char held = locked ? 'y' : 'n';
    (void)!::write(ready, &held, 1);
    char ignored;
    (void)!::read(end, &ignored, 1);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int end_ = -1;
  bool held_ = false;
};

}  // namespace halvex::testing
