#include "storage/temp_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/fd_io.h"
#include "storage/data_root.h"
#include "storage/index_files.h"
#include "storage/pellor_fs.h"

namespace halvex::temp_sweep {

namespace {

using NameTest = bool (*)(std::string_view);

// Removes the regular files in `dir` (below the folder open as `folder`)
// whose names pass `is_temp`, and with `recurse` those in every directory
// below it. Directories are read one at a time, each opened from the folder
// without following a link, so the descriptors in use stay at one however
// deep the tree.
size_t sweep(int folder, const std::string& dir, bool recurse, NameTest is_temp) {
  size_t removed = 0;
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string current = std::move(pending.back());
    pending.pop_back();
    const int fd = base::open_below(folder, current, O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct ::stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (recurse) pending.push_back(current.empty() ? std::string(name) : current + "/" + std::string(name));
      } else if (type == DT_REG && is_temp(name) && ::unlinkat(fd, entry->d_name, 0) == 0) {
        ++removed;
      }
    }
    ::closedir(listing);
  }
  return removed;
}

}  // namespace

size_t remove_leftovers(int partition_folder) {
  size_t removed = sweep(partition_folder, "", false, partition::is_manifest_temp_name);
  removed += sweep(partition_folder, "repositories", false, index_files::is_temporary_name);
  removed += sweep(partition_folder, "indexes", false, index_files::is_temporary_name);
  removed += sweep(partition_folder, "indexes/vector", false, index_files::is_temporary_name);
  removed += sweep(partition_folder, "pellor", true, pellor::is_sibling_temp_name);
  return removed;
}

size_t remove_leftovers(const std::string& partition_dir) {
  const base::UniqueFd folder(::open(partition_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.get() < 0 ? 0 : remove_leftovers(folder.get());
}

}  // namespace halvex::temp_sweep
