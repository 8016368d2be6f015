// A file that is there and cannot be read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/fd_io.h"

namespace halvex::testing {

// Takes every permission from the file; false when the process can still
// open it for reading (as root can), and the test has no unreadable file.
inline bool make_unreadable(const std::string& path) {
  if (::chmod(path.c_str(), 0) != 0) return false;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() < 0;
}

inline constexpr const char* kReadableAnyway = "this process reads a file without read permission";

}  // namespace halvex::testing
