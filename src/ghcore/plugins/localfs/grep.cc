#include <sys/stat.h>

#include "ghcore/plugins/localfs/localfs.h"
#include "ghcore/plugins/localfs/tree_search.h"

namespace ghcore {

Result<GrepResult> LocalFileSystem::grep(std::string_view path, std::span<const std::string> patterns, bool recursive,
                                         bool case_insensitive, std::optional<size_t> node_limit,
                                         std::optional<std::string> exclude,
                                         std::optional<size_t> level_limit) const {
  // A node limit of 0 answers before the path is looked at.
  if (node_limit && *node_limit == 0) return GrepResult{};
  HALVEX_TRY(const std::string resolved, resolve_path(path));
  struct ::stat st;
  if (::stat(resolved.c_str(), &st) != 0) return fail(Error::not_found(std::string(path)));
  if (patterns.empty()) return GrepResult{};
  if (rg_available_) {
    HALVEX_TRY(auto found, localfs::grep_via_rg(rg_program_, base_, resolved, patterns, recursive, case_insensitive,
                                                node_limit, exclude, level_limit));
    if (found) return std::move(*found);
    // The program is gone since the probe: the built-in engine answers.
  }
  return localfs::grep_via_libs(base_, path, patterns, recursive, case_insensitive, node_limit, exclude,
                                level_limit);
}

}  // namespace ghcore
