// A file made impossible to delete for as long as the holder lives.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fd_io.h"

namespace halvex::testing {

// Makes a file impossible to delete for as long as it lives: immutable, or
// where that cannot be set, in a directory the process may not write.
class Undeletable {
 public:
  explicit Undeletable(std::string path) : path_(std::move(path)) {
    base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags_) == 0) {
      const int set = flags_ | FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd.get(), FS_IOC_SETFLAGS, &set) == 0;
    }
    if (!immutable_ && ::geteuid() != 0) {
      parent_ = std::filesystem::path(path_).parent_path();
      locked_ = ::chmod(parent_.c_str(), 0555) == 0;
    }
  }
  ~Undeletable() {
    if (immutable_) {
      base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags_);
    }
    if (locked_) (void)::chmod(parent_.c_str(), 0755);
  }
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;

  bool held() const { return immutable_ || locked_; }

 private:
  std::string path_;
  std::string parent_;
  int flags_ = 0;
  bool immutable_ = false;
  bool locked_ = false;
};

}  // namespace halvex::testing
