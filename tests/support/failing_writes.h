// Makes the writes, or the opens or reads, of chosen files fail with one
// errno, as a failing disk would, for as long as it lives: the writes halvex
// makes through base::write_all (the context file system, the map files),
// the copies it makes through base::copy_exactly, the opens and reads of the
// partition's own files and of resources' sources through base's read calls, and those of SQLite's
// unix file layer (the lexical index), to any file whose path holds a given
// part. One of each at a time. ThrowingCalls makes halvex's own writes or
// reads of such files throw instead, as a failure nothing expects (a
// shortage of memory) would.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string>

#include "base/fd_io.h"

namespace halvex::testing {

// Whether the path of `fd` holds `part`.
inline bool names_part(int fd, const std::string& part) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return n > 0 && std::string(path, static_cast<size_t>(n)).find(part) != std::string::npos;
}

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
    if (self == nullptr || !names_part(fd, self->part_)) return false;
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

class FailingReads {
 public:
  // Where the files fail: at their open, or at each read of one open.
  enum class At { Open, Read };

  FailingReads(std::string part, int error, At at) : part_(std::move(part)), error_(error), at_(at) {
    active().store(this);
    base::set_read_calls({&open_call, &read_call, &pread_call, &openat_call});
    if (sqlite3_vfs* unix = sqlite3_vfs_find("unix"); unix != nullptr && unix->xSetSystemCall != nullptr) {
      unix->xSetSystemCall(unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(&sqlite_open_call));
      unix->xSetSystemCall(unix, "read", reinterpret_cast<sqlite3_syscall_ptr>(&read_call));
      unix->xSetSystemCall(unix, "pread", reinterpret_cast<sqlite3_syscall_ptr>(&pread_call));
      unix->xSetSystemCall(unix, "pread64", reinterpret_cast<sqlite3_syscall_ptr>(&pread64_call));
    }
  }
  ~FailingReads() {
    base::set_read_calls({});
    if (sqlite3_vfs* unix = sqlite3_vfs_find("unix"); unix != nullptr && unix->xSetSystemCall != nullptr) {
      for (const char* call : {"open", "read", "pread", "pread64"}) unix->xSetSystemCall(unix, call, nullptr);
    }
    active().store(nullptr);
  }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;

 private:
  static std::atomic<const FailingReads*>& active() {
    static std::atomic<const FailingReads*> instance{nullptr};
    return instance;
  }
  static bool fails_open(const char* path) {
    const FailingReads* self = active().load();
    if (self == nullptr || self->at_ != At::Open || std::string(path).find(self->part_) == std::string::npos) {
      return false;
    }
    errno = self->error_;
    return true;
  }
  static bool fails_read(int fd) {
    const FailingReads* self = active().load();
    if (self == nullptr || self->at_ != At::Read || !names_part(fd, self->part_)) return false;
    errno = self->error_;
    return true;
  }
  static int open_call(const char* path, int flags, mode_t mode) {
    return fails_open(path) ? -1 : ::open(path, flags, mode);
  }
  // A name opened below a directory fails as its whole path would.
  static int openat_call(int dir, const char* path, int flags, mode_t mode) {
    if (active().load() != nullptr && path[0] != '/') {
      char at[PATH_MAX];
      const ssize_t n =
          dir == AT_FDCWD ? -1 : ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), at, sizeof at - 1);
      std::string full(at, n > 0 ? static_cast<size_t>(n) : 0);
      if (full != "/") full += "/";
      if (n > 0 && fails_open((full + path).c_str())) return -1;
    } else if (fails_open(path)) {
      return -1;
    }
    return ::openat(dir, path, flags, mode);
  }
  static int sqlite_open_call(const char* path, int flags, int mode) {
    return fails_open(path) ? -1 : ::open(path, flags, mode);
  }
  static ssize_t read_call(int fd, void* data, size_t size) { return fails_read(fd) ? -1 : ::read(fd, data, size); }
  static ssize_t pread_call(int fd, void* data, size_t size, off_t at) {
    return fails_read(fd) ? -1 : ::pread(fd, data, size, at);
  }
  static ssize_t pread64_call(int fd, void* data, size_t size, off64_t at) {
    return fails_read(fd) ? -1 : ::pread64(fd, data, size, at);
  }

  std::string part_;
  int error_;
  At at_;
};

// For as long as it lives, each write through base::write_all, or each
// read through base's read and pread calls, of a file whose path holds
// `part` throws kThrown. Not for a file written or read on a thread that
// does not hand its throws to the caller (halvex's own threads do).
class ThrowingCalls {
 public:
  enum class At { Write, Read };
  static constexpr const char* kThrown = "thrown as the file was reached";

  ThrowingCalls(std::string part, At at) : part_(std::move(part)), at_(at) {
    active().store(this);
    if (at_ == At::Write) {
      base::set_write_call(&write_call);
    } else {
      base::set_read_calls({nullptr, &read_call, &pread_call});
    }
  }
  ~ThrowingCalls() {
    if (at_ == At::Write) {
      base::set_write_call(nullptr);
    } else {
      base::set_read_calls({});
    }
    active().store(nullptr);
  }
  ThrowingCalls(const ThrowingCalls&) = delete;
  ThrowingCalls& operator=(const ThrowingCalls&) = delete;

 private:
  static std::atomic<const ThrowingCalls*>& active() {
    static std::atomic<const ThrowingCalls*> instance{nullptr};
    return instance;
  }
  static void throw_at(int fd) {
    const ThrowingCalls* self = active().load();
    if (self != nullptr && names_part(fd, self->part_)) throw std::runtime_error(kThrown);
  }
  static ssize_t write_call(int fd, const void* data, size_t size) {
    throw_at(fd);
    return ::write(fd, data, size);
  }
  static ssize_t read_call(int fd, void* data, size_t size) {
    throw_at(fd);
    return ::read(fd, data, size);
  }
  static ssize_t pread_call(int fd, void* data, size_t size, off_t at) {
    throw_at(fd);
    return ::pread(fd, data, size, at);
  }

  std::string part_;
  At at_;
};

}  // namespace halvex::testing
