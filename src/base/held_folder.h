// Whether a path still leads to a folder held open. A symbolic link put in
// place of the folder, or of one above it (a data directory moved with a
// link left behind), leads the path elsewhere while the descriptor keeps
// the folder it was opened on.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace halvex::base {

// The device and inode of a folder, taken from a descriptor held open on it.
struct FolderIdentity {
  uint64_t device = 0, inode = 0;
  static FolderIdentity of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  bool operator==(const FolderIdentity&) const = default;
};

// The folder `path` names its file in: "/" for one at the root, "." for
// a bare name.
std::string folder_above(const std::string& path);

// Empty while `path` leads to the folder `held` (links followed: one stat);
// otherwise what leads it elsewhere, to be named: the deepest symbolic link
// among `path` and the folders above it, else `path` itself.
std::string led_elsewhere(const std::string& path, const FolderIdentity& held);

}  // namespace halvex::base
