// Directory walks of the glob and grep operations. Both read each directory
// with readdir and the entry's own type (symbolic links are never followed
// below the root), depth first, each directory's contents right after it;
// the root is the first entry, at depth 0. Each directory is opened from its
// parent's descriptor without following a link, never by its path: a folder
// turned into a link since its parent was listed is not entered, wherever
// the link leads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_io.h"
#include "ghcore/plugins/localfs/ignore.h"

namespace ghcore::localfs {

enum class EntryKind : uint8_t { Dir, File, Symlink, Other };

// The components of a path as the platform path type reads it: a leading
// "/" is one, empty pieces and "." are none (except the "." that starts a
// relative path). The views point into `p`.
std::vector<std::string_view> path_components(std::string_view p);
// `dir` joined with `name` ("/" only added when `dir` does not end with one).
std::string join_path(std::string_view dir, std::string_view name);

// Opens the directory `name` of the directory open as `dir` for listing,
// without following a link at it: -1 with errno set (ELOOP or ENOTDIR where
// no directory stands any more).
int open_subdirectory(int dir, const std::string& name);

// The glob walk: no filters at all; the entries of each directory in byte
// order of their names. Directories deeper than `max_depth` are not read.
class SortedWalk {
 public:
  // From the directory open as `root_fd` (taken), whose path `root` begins
  // every entry's path.
  SortedWalk(halvex::base::UniqueFd root_fd, std::string root, std::optional<size_t> max_depth);

  struct Item {
    bool is_error = false;
    std::string path;   // entry: the root, then "/" and names
    std::string error;  // error: the walker's message
    EntryKind kind = EntryKind::Other;
    size_t depth = 0;
  };
  // The next entry or error; false when the walk is over.
  bool next(Item& item);

 private:
  struct Level {
    std::string dir;
    halvex::base::UniqueFd fd;
    std::vector<std::pair<std::string, EntryKind>> entries;  // sorted
    size_t pos = 0;
  };
  // Reads the directory open as `fd` at `dir` onto the stack, or leaves the
  // error pending.
  void descend(halvex::base::UniqueFd fd, const std::string& dir);

  halvex::base::UniqueFd root_fd_;
  std::string root_;
  std::optional<size_t> max_depth_;
  bool started_ = false;
  std::vector<Level> stack_;
  std::optional<std::string> pending_error_;
};

// The grep walk: entries in the platform's directory order; hidden entries
// and entries ignored by the ignore files (ignore.h) are skipped, and
// ignored directories are not entered. Unreadable directories are skipped
// silently. `visit` gets every entry left, the root included, and returns
// false to end the walk. A file's entry comes with the descriptor of its
// directory (`dir_fd`, -1 for the root) and its name there, to be opened
// from.
struct FilteredWalkItem {
  const std::string& path;
  EntryKind kind;
  size_t depth;
  int dir_fd = -1;
  std::string_view name;
};
// From the directory open as `root_fd` (not taken), at `root`.
void walk_filtered(int root_fd, const std::string& root, std::optional<size_t> max_depth, const IgnoreRules& global,
                   const std::function<bool(const FilteredWalkItem&)>& visit);
// The same from the directory at the path `root`.
void walk_filtered(const std::string& root, std::optional<size_t> max_depth, const IgnoreRules& global,
                   const std::function<bool(const FilteredWalkItem&)>& visit);

}  // namespace ghcore::localfs
