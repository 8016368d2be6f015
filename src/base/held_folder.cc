#include "base/held_folder.h"

#include <sys/stat.h>

namespace halvex::base {

std::string folder_above(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// The deepest symbolic link among `dir` and the folders above it, else
// `dir` itself: what a person put there to lead the path elsewhere.
std::string deepest_link(const std::string& dir) {
  for (std::string at = dir;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return at;
    const std::string up = folder_above(at);
    if (up == at || up == ".") return dir;
    at = up;
  }
}

}  // namespace

std::string led_elsewhere(const std::string& path, const FolderIdentity& held) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && FolderIdentity::of(st) == held) return {};
  return deepest_link(path);
}

}  // namespace halvex::base
