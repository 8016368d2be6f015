/*
 * Connects the glob operation to the walking glob: glob_directory_as resolves the folder to walk
 * and hands it, together with the path to show, to localfs::glob_via_walk.
 */
#include "ghcore/plugins/localfs/localfs.h"
#include "ghcore/plugins/localfs/tree_search.h"

namespace ghcore {

Result<GlobPage> LocalFileSystem::glob_directory(std::string_view path, std::string_view pattern,
                                                 bool include_hidden, std::optional<size_t> page_size,
                                                 std::optional<size_t> max_depth,
                                                 std::optional<std::string> next_token) const {
  // The same path is walked and shown, so entry paths and the token scope use the caller's path.
  return glob_directory_as(path, path, pattern, include_hidden, page_size, max_depth, std::move(next_token));
}

Result<GlobPage> LocalFileSystem::glob_directory_as(std::string_view walked, std::string_view shown,
                                                    std::string_view pattern, bool include_hidden,
                                                    std::optional<size_t> page_size, std::optional<size_t> max_depth,
                                                    std::optional<std::string> next_token) const {
  // A resolve failure returns early; the resolved form is what relative paths are computed
  // against.
  HALVEX_TRY(const std::string query_dir, resolve_path(walked));
  return localfs::glob_via_walk(*this, walked, query_dir, shown, pattern, include_hidden, page_size, max_depth,
                                next_token);
}

}  // namespace ghcore
