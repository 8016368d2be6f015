// Directory walks of the glob and grep operations. Both read each directory
// with readdir and the entry's own type (symbolic links are never followed
// below the root), depth first, each directory's contents right after it;
// the root is the first entry, at depth 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ghcore/plugins/localfs/ignore.h"

namespace ghcore::localfs {

enum class EntryKind : uint8_t { Dir, File, Symlink, Other };

// The components of a path as the platform path type reads it: a leading
// "/" is one, empty pieces and "." are none (except the "." that starts a
// relative path). The views point into `p`.
std::vector<std::string_view> path_components(std::string_view p);
// `dir` joined with `name` ("/" only added when `dir` does not end with one).
std::string join_path(std::string_view dir, std::string_view name);

// The glob walk: no filters at all; the entries of each directory in byte
// order of their names. Directories deeper than `max_depth` are not read.
class SortedWalk {
 public:
  SortedWalk(std::string root, std::optional<size_t> max_depth);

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
    std::vector<std::pair<std::string, EntryKind>> entries;  // sorted
    size_t pos = 0;
  };
  // Reads `dir` (at `depth`) onto the stack, or leaves the error pending.
  void descend(const std::string& dir, size_t depth);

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
// false to end the walk.
struct FilteredWalkItem {
  const std::string& path;
  EntryKind kind;
  size_t depth;
};
void walk_filtered(const std::string& root, std::optional<size_t> max_depth, const IgnoreRules& global,
                   const std::function<bool(const FilteredWalkItem&)>& visit);

}  // namespace ghcore::localfs
