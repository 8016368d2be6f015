#include <sys/stat.h>

#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "ghcore/plugins/localfs/localfs.h"
#include "ghcore/plugins/localfs/tree_search.h"

namespace ghcore {
namespace {

// rg would take a pattern up to its first NUL, the built-in engine the NUL
// as a character: neither is what was asked, so both refuse it.
constexpr const char* kNulInPattern = "Invalid regex pattern: a NUL character is not allowed in a pattern: ";

}  // namespace

Result<GrepResult> LocalFileSystem::grep(std::string_view path, std::span<const std::string> patterns, bool recursive,
                                         bool case_insensitive, std::optional<size_t> node_limit,
                                         std::optional<std::string> exclude,
                                         std::optional<size_t> level_limit) const {
  // A node limit of 0 answers before the path is looked at.
  if (node_limit && *node_limit == 0) return GrepResult{};
  HALVEX_TRY(const std::string resolved, resolve_path(path));
  struct ::stat st;
  if (::stat(resolved.c_str(), &st) != 0) return fail(Error::not_found(std::string(path)));
  // Reading a FIFO waits for a writer, a device may never end: neither
  // engine is given one. One met in a folder is passed over as rg passes it.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return fail(Error::plugin(std::string(localfs::kNotRegularFileText) + ": " + std::string(path)));
  }
  for (const std::string& pattern : patterns) {
    if (pattern.find('\0') != std::string::npos) {
      return fail(Error::invalid_pattern(kNulInPattern +
                                           halvex::base::debug_quote(halvex::base::cut_input(pattern))));
    }
  }
  if (patterns.empty()) return GrepResult{};
  // A pattern given again adds no line: each is searched once, where it
  // first stands, so that the first refused one stays first.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> distinct;
  for (const std::string& pattern : patterns) {
    if (seen.insert(pattern).second) distinct.push_back(pattern);
  }
  patterns = distinct;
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
