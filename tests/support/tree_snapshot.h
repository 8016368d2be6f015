// What a folder holds, entry by entry, to tell that nothing below it changed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/hash.h"
#include "support/scratch_dir.h"

namespace halvex::testing {

// Every entry below `folder`, by its path there: a file's inode and the
// hash of its bytes, a link's target, a folder as such.
inline std::map<std::string, std::string> tree_of(const std::string& folder) {
  namespace fsys = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(folder)) {
    const std::string at = fsys::relative(e.path(), folder).string();
    struct stat st {};
    if (e.is_symlink()) {
      out[at] = "link to " + fsys::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[at] = "folder";
    } else if (::lstat(e.path().c_str(), &st) == 0) {
      out[at] = std::to_string(st.st_ino) + " " + base::sha256_hex(read_file(e.path().string()));
    } else {
      out[at] = "gone";
    }
  }
  return out;
}

}  // namespace halvex::testing
