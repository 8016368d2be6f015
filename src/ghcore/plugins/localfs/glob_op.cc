#include "ghcore/plugins/localfs/localfs.h"
#include "ghcore/plugins/localfs/tree_search.h"

namespace ghcore {

Result<GlobPage> LocalFileSystem::glob_directory(std::string_view path, std::string_view pattern,
                                                 bool include_hidden, std::optional<size_t> page_size,
                                                 std::optional<size_t> max_depth,
                                                 std::optional<std::string> next_token) const {
  // The path is checked here; the walk itself works from the path as given.
  HALVEX_TRY_VOID(resolve_path(path));
  return localfs::glob_via_walk(base_, path, pattern, include_hidden, page_size, max_depth, next_token);
}

}  // namespace ghcore
