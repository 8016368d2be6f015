// Watches the flushes to disk halvex makes through base::sync_to_disk for as
// long as it lives: notes the path of each descriptor flushed, and fails
// with one errno, as a failing disk would, the flushes of the paths that end
// with a given part. One at a time. CannotSwap stands for a file system
// that cannot swap two names (NFS, FUSE, some ZFS), on which a replaced
// file is renamed over.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd_io.h"

namespace halvex::testing {

class WatchedFlushes {
 public:
  // Fails nothing when `failing` is empty.
  explicit WatchedFlushes(std::string failing = "", int error = 0) : failing_(std::move(failing)), error_(error) {
    active().store(this);
    base::set_sync_call(&sync_call);
  }
  ~WatchedFlushes() {
    base::set_sync_call(nullptr);
    active().store(nullptr);
  }
  WatchedFlushes(const WatchedFlushes&) = delete;
  WatchedFlushes& operator=(const WatchedFlushes&) = delete;

  // The paths flushed (or refused), in order.
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }

 private:
  static std::atomic<WatchedFlushes*>& active() {
    static std::atomic<WatchedFlushes*> instance{nullptr};
    return instance;
  }
  static int sync_call(int fd) {
    WatchedFlushes* self = active().load();
    if (self == nullptr) return ::fsync(fd);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    const std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->paths_.push_back(path);
    }
    if (!self->failing_.empty() && path.ends_with(self->failing_)) {
      errno = self->error_;
      return -1;
    }
    return ::fsync(fd);
  }

  std::string failing_;
  int error_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// For as long as it lives, every swap of two names (base::exchange_names)
// answers EINVAL, as where the file system cannot swap.
class CannotSwap {
 public:
  CannotSwap() { base::set_exchange_call(&refuse); }
  ~CannotSwap() { base::set_exchange_call(nullptr); }
  CannotSwap(const CannotSwap&) = delete;
  CannotSwap& operator=(const CannotSwap&) = delete;

 private:
  static int refuse(int, const char*, const char*) {
    errno = EINVAL;
    return -1;
  }
};

}  // namespace halvex::testing
