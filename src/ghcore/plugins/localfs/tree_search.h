// The blocking work of the glob and grep operations of LocalFileSystem, and
// the path helpers they share. `base` is always the file system's canonical
// base directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ghcore/core/fs_error.h"
#include "ghcore/core/types.h"

namespace ghcore::localfs {

// The entry's path below `root`, compared component by component: its
// components joined with "/" (each converted lossily to UTF-8), "." for the
// root itself, nullopt when the entry is not below the root.
std::optional<std::string> local_to_query_relative_path(std::string_view root, std::string_view entry);

// How deep the glob walk may go: unlimited (or `max_depth`) when a segment
// is "**", else the number of segments, capped by `max_depth`.
std::optional<size_t> effective_glob_max_depth(std::string_view pattern, std::optional<size_t> max_depth);

// One page of a glob below `path` (as the caller passed it).
Result<GlobPage> glob_via_walk(const std::string& base, std::string_view path, std::string_view pattern,
                               bool include_hidden, std::optional<size_t> page_size,
                               std::optional<size_t> max_depth, const std::optional<std::string>& next_token);

// The exclusion as a prefix relative to the searched directory: "." when it
// covers the searched directory, nullopt when it lies outside it.
std::optional<std::string> exclude_to_query_root_relative_path(const std::string& base, std::string_view searched,
                                                               std::string_view exclude);
// Number of non-empty "/"-separated segments; 0 for "" and ".".
size_t virtual_depth(std::string_view rel);

// Grep through the external program `rg_program` (found on PATH) run on
// the searched path on disk. nullopt when the program is not found. A line
// matches when any of `patterns` does; in a list, each pattern is searched
// as a group of its own (rg_patterns.h), and a refusal is the first refused
// pattern's error as rg gives it for that pattern alone. A list that rg
// refuses only as a whole is searched in parts, whose lines are merged, or
// refused with its size when it would take too many parts. `named` is open
// on the file searched, which rg reads through it; -1 for a folder.
Result<std::optional<GrepResult>> grep_via_rg(const std::string& rg_program, const std::string& base,
                                              const std::string& searched, int named,
                                              std::span<const std::string> patterns, bool recursive,
                                              bool case_insensitive, std::optional<size_t> node_limit,
                                              const std::optional<std::string>& exclude,
                                              std::optional<size_t> level_limit);

// The built-in engine, on `path` as the caller passed it.
Result<GrepResult> grep_via_libs(const std::string& base, std::string_view path,
                                 std::span<const std::string> patterns,
                                 bool recursive, bool case_insensitive, std::optional<size_t> node_limit,
                                 const std::optional<std::string>& exclude, std::optional<size_t> level_limit);

}  // namespace ghcore::localfs
