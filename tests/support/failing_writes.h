// Makes the writes of chosen files fail with one errno, as a failing disk
// would, for as long as it lives: the writes halvex makes through
// base::write_all (the context file system, the map files), the copies it
// makes through base::copy_exactly and those of SQLite's unix file layer
// (the lexical index), to any file whose path holds a given part. One at a
// time.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

#include "base/fd_io.h"

namespace halvex::testing {

class FailingWrites {
 public:
  FailingWrites(std::string part, int error) : part_(std::move(part)), error_(error) {
    active().store(this);
    base::set_write_call(&write_call);
    base::set_copy_call(&copy_call);
    if (sqlite3_vfs* unix = sqlite3_vfs_find("unix"); unix != nullptr && unix->xSetSystemCall != nullptr) {
      unix->xSetSystemCall(unix, "write", reinterpret_cast<sqlite3_syscall_ptr>(&write_call));
      unix->xSetSystemCall(unix, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite_call));
      unix->xSetSystemCall(unix, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite64_call));
    }
  }
  ~FailingWrites() {
    base::set_write_call(nullptr);
    base::set_copy_call(nullptr);
    if (sqlite3_vfs* unix = sqlite3_vfs_find("unix"); unix != nullptr && unix->xSetSystemCall != nullptr) {
      for (const char* call : {"write", "pwrite", "pwrite64"}) unix->xSetSystemCall(unix, call, nullptr);
    }
    active().store(nullptr);
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  static std::atomic<const FailingWrites*>& active() {
    static std::atomic<const FailingWrites*> instance{nullptr};
    return instance;
  }
  // Whether a write to `fd` fails, with errno set when it does.
  static bool fails(int fd) {
    const FailingWrites* self = active().load();
    if (self == nullptr) return false;
    char path[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (n <= 0 || std::string(path, static_cast<size_t>(n)).find(self->part_) == std::string::npos) return false;
    errno = self->error_;
    return true;
  }
  static ssize_t write_call(int fd, const void* data, size_t size) {
    return fails(fd) ? -1 : ::write(fd, data, size);
  }
  static ssize_t copy_call(int from, int to, size_t size) {
    return fails(to) ? -1 : ::copy_file_range(from, nullptr, to, nullptr, size, 0);
  }
  static ssize_t pwrite_call(int fd, const void* data, size_t size, off_t at) {
    return fails(fd) ? -1 : ::pwrite(fd, data, size, at);
  }
  static ssize_t pwrite64_call(int fd, const void* data, size_t size, off64_t at) {
    return fails(fd) ? -1 : ::pwrite64(fd, data, size, at);
  }

  std::string part_;
  int error_;
};

}  // namespace halvex::testing
