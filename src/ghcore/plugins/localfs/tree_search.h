// The blocking work of the glob and grep operations of LocalFileSystem, and
// the path helpers they share. `base` is always the file system's base
// directory as its texts name it; what is read is reached through
// descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ghcore/core/fs_error.h"
#include "ghcore/core/types.h"

namespace ghcore {
class LocalFileSystem;
}

namespace ghcore::localfs {

// The entry's path below `root`, compared component by component: its
// components joined with "/" (each converted lossily to UTF-8), "." for the
// root itself, nullopt when the entry is not below the root.
std::optional<std::string> local_to_query_relative_path(std::string_view root, std::string_view entry);

// How deep the glob walk may go: unlimited (or `max_depth`) when a segment
// is "**", else the number of segments, capped by `max_depth`.
std::optional<size_t> effective_glob_max_depth(std::string_view pattern, std::optional<size_t> max_depth);

// One page of a glob of the folder `fs` opens at `walked` (local path
// `query_dir`), its entries named below `path` (as the caller passed it).
Result<GlobPage> glob_via_walk(const LocalFileSystem& fs, std::string_view walked, const std::string& query_dir,
                               std::string_view path, std::string_view pattern, bool include_hidden,
                               std::optional<size_t> page_size, std::optional<size_t> max_depth,
                               const std::optional<std::string>& next_token);

// The exclusion as a prefix relative to the searched directory: "." when it
// covers the searched directory, nullopt when it lies outside it.
std::optional<std::string> exclude_to_query_root_relative_path(const std::string& base, std::string_view searched,
                                                               std::string_view exclude);
// Number of non-empty "/"-separated segments; 0 for "" and ".".
size_t virtual_depth(std::string_view rel);

// What one grep searches: the file or folder open as `fd` (for reading),
// at the local path `path`, of the file system whose base is `base`.
struct Searched {
  const std::string& base;
  const std::string& path;
  int fd;
  bool is_dir;
  // Matches count only where their file opens below the folder without
  // following a link and holds the line (LocalFileSystem::Links::Confined):
  // rg walks by path, which a link swapped in meanwhile leads elsewhere.
  bool confined = false;
};

// Grep through the external program `rg_program` (found on PATH), run in
// the searched folder (its descriptor, never its path) or on the searched
// file (read through its descriptor). nullopt when the program is not
// found. A line matches when any of `patterns` does; in a list, each
// pattern is searched as a group of its own (rg_patterns.h), and a refusal
// is the first refused pattern's error as rg gives it for that pattern
// alone. A list that rg refuses only as a whole is searched in parts, whose
// lines are merged, or refused with its size when it would take too many
// parts. Only exit 0 (lines) and 1 (none) are answers: rg that ends
// otherwise fails the search (rg_broke).
Result<std::optional<GrepResult>> grep_via_rg(const std::string& rg_program, const Searched& searched,
                                              std::span<const std::string> patterns, bool recursive,
                                              bool case_insensitive, std::optional<size_t> node_limit,
                                              const std::optional<std::string>& exclude,
                                              std::optional<size_t> level_limit);

// The built-in engine, from the descriptors of the searched folder and the
// folders below it.
Result<GrepResult> grep_via_libs(const Searched& searched, std::span<const std::string> patterns, bool recursive,
                                 bool case_insensitive, std::optional<size_t> node_limit,
                                 const std::optional<std::string>& exclude, std::optional<size_t> level_limit);

}  // namespace ghcore::localfs
