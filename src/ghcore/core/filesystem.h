// The interface of the file-system layer and the listing helpers shared by
// every implementation. Paths are texts in the implementation's own
// namespace ("/"-separated, relative to its base; one leading "/" ignored).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ghcore/core/fs_error.h"
#include "ghcore/core/types.h"

namespace ghcore {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Direct entries of a directory, hidden ones included, sorted and paged by
  // filesystem::apply_read_dir_options.
  virtual Result<std::vector<FileInfo>> read_dir(std::string_view path, std::optional<size_t> offset,
                                                 std::optional<size_t> limit, std::optional<SortKey> sort_key,
                                                 std::optional<bool> descending) const = 0;
  // Metadata of the path, symbolic links followed.
  virtual Result<FileInfo> stat(std::string_view path) const = 0;
  // The file's bytes from `offset`; `size` 0 reads to the end.
  virtual Result<std::string> read(std::string_view path, uint64_t offset, uint64_t size) const = 0;
  // The writers are not const: a const FileSystem only reads.
  // Writes all of `data`; answers its length. Nothing is flushed to disk.
  virtual Result<uint64_t> write(std::string_view path, std::string_view data, uint64_t offset, WriteMode mode) = 0;
  // A file, or a directory only when it is empty.
  virtual Status remove(std::string_view path) = 0;
  virtual Status remove_all(std::string_view path) = 0;
  // Renames `from` over `to` in one step.
  virtual Status replace(std::string_view from, std::string_view to) = 0;
  // Creates every missing directory above `path`; `mode` is not applied.
  virtual Status ensure_parent_dirs(std::string_view path, uint32_t mode) = 0;
  // The lines that any of `patterns` matches (none when there is none);
  // `node_limit` counts the lines of the whole answer. A pattern holding a
  // NUL is refused; a refused pattern, or list, fails as InvalidPattern.
  virtual Result<GrepResult> grep(std::string_view path, std::span<const std::string> patterns, bool recursive,
                                  bool case_insensitive, std::optional<size_t> node_limit,
                                  std::optional<std::string> exclude, std::optional<size_t> level_limit) const = 0;
  // The same search for one pattern.
  Result<GrepResult> grep(std::string_view path, std::string_view pattern, bool recursive, bool case_insensitive,
                          std::optional<size_t> node_limit, std::optional<std::string> exclude,
                          std::optional<size_t> level_limit) const {
    const std::string one(pattern);
    return grep(path, std::span<const std::string>(&one, 1), recursive, case_insensitive, node_limit,
                std::move(exclude), level_limit);
  }
  virtual Result<GlobPage> glob_directory(std::string_view path, std::string_view pattern, bool include_hidden,
                                          std::optional<size_t> page_size, std::optional<size_t> max_depth,
                                          std::optional<std::string> next_token) const = 0;

  // Depth-first pre-order listing below `path`. Hidden non-directories are
  // skipped unless `include_hidden`; hidden directories are always entered;
  // links are never descended into. The first listing error fails the tree.
  // An implementation may walk otherwise (from descriptors), answering the
  // same.
  virtual Result<std::vector<TreeEntry>> tree_directory(std::string_view path, std::optional<size_t> offset,
                                                std::optional<size_t> limit, std::optional<size_t> max_depth,
                                                std::optional<SortKey> sort_key, std::optional<bool> descending,
                                                bool include_hidden) const;
  // True when `stat` succeeds; never fails.
  bool exists(std::string_view path) const;
};

namespace filesystem {

// "/" stays "/"; otherwise every trailing "/" is removed.
std::string normalize_prefix_path(std::string_view p);
// `path` relative to `root` (byte prefix, no separator required), "." for
// the root itself, leading "/" removed.
std::string relative_match_file(std::string_view root, std::string_view path);
// Number of non-empty "/"-separated pieces; 0 for "" and ".".
size_t relative_depth(std::string_view rel);
// Full Unicode lowercase compared by bytes, ties by the exact bytes.
std::strong_ordering compare_listing_names(std::string_view a, std::string_view b);
// Directories first, then compare_listing_names; stable.
void sort_directory_entries(std::vector<FileInfo>& entries);
// With a key: directories first in both directions, each kind by the key.
void sort_directory_entries_by(std::vector<FileInfo>& entries, std::optional<SortKey> key,
                               std::optional<bool> descending);
// The places of `entries` in the order sort_directory_entries and then
// sort_directory_entries_by would put them in.
std::vector<size_t> listing_order(const std::vector<FileInfo>& entries, std::optional<SortKey> key,
                                  std::optional<bool> descending);
// How many entries a tree walk need gather for the page at `offset` of at
// most `limit` entries (none: all of them).
std::optional<size_t> tree_cap(std::optional<size_t> offset, std::optional<size_t> limit);
// The page at `offset` of at most `limit` of a tree walk's entries.
void take_tree_page(std::vector<TreeEntry>& entries, std::optional<size_t> offset, std::optional<size_t> limit);
std::vector<FileInfo> apply_read_dir_options(std::vector<FileInfo> entries, std::optional<size_t> offset,
                                             std::optional<size_t> limit, std::optional<SortKey> sort_key,
                                             std::optional<bool> descending);

}  // namespace filesystem
}  // namespace ghcore
