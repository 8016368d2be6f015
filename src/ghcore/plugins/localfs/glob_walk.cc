/*
 * Lists one page of the entries below a folder whose relative paths match a glob, in SortedWalk's
 * order. glob_via_walk checks its inputs, reads an offset from the continuation token and skips
 * that many walk items. When the page is full, it puts the count of items taken into the next
 * token. The depth of the walk comes from effective_glob_max_depth.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "base/text.h"
#include "ghcore/plugins/localfs/localfs.h"
#include "ghcore/core/glob.h"
#include "ghcore/plugins/localfs/tree_search.h"
#include "ghcore/plugins/localfs/walk.h"

namespace ghcore::localfs {
namespace {

constexpr const char* kPageSizeZero = "page_size must be positive";
constexpr const char* kWalkFailed = "failed to walk directory: ";

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> local_to_query_relative_path(std::string_view root, std::string_view entry) {
  const auto r = path_components(root);
  const auto e = path_components(entry);
  if (e.size() < r.size()) return std::nullopt;
  // Root /r and entry /r/x/y give "x/y"; an entry outside the root gives none.
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != e[i]) return std::nullopt;
  }
  if (e.size() == r.size()) return std::string(".");
  std::string out;
  for (size_t i = r.size(); i < e.size(); ++i) {
    if (i > r.size()) out += '/';
    out += halvex::base::from_utf8_lossy(e[i]);
  }
  return out;
}

std::optional<size_t> effective_glob_max_depth(std::string_view pattern, std::optional<size_t> max_depth) {
  const auto segments = glob::split_segments(pattern);
  for (std::string_view s : segments) {
    // A "**" segment can match at any depth, so only the caller's limit applies; "a**" is not such
    // a segment.
    if (s == "**") return max_depth;
  }
  const size_t n = segments.size();
  return max_depth ? std::min(n, *max_depth) : n;
}

Result<GlobPage> glob_via_walk(const LocalFileSystem& fs, std::string_view walked, const std::string& query_dir,
                               std::string_view path, std::string_view pattern, bool include_hidden,
                               std::optional<size_t> page_size, std::optional<size_t> max_depth,
                               const std::optional<std::string>& next_token) {
  HALVEX_TRY(const glob::PreparedGlob prepared, glob::PreparedGlob::create(pattern));
  if (page_size && *page_size == 0) return fail(Error::invalid_operation(kPageSizeZero));
  halvex::base::UniqueFd folder(fs.open_path(walked, O_PATH));
  struct ::stat st;
  // Open and stat failures both read as not found.
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return fail(Error::not_found(std::string(path)));
  if (!S_ISDIR(st.st_mode)) return fail(Error::not_a_directory(std::string(path)));
  // The scope binds the token to this query, using the caller's max_depth rather than the
  // effective one.
  HALVEX_TRY(const uint64_t offset,
             glob::decode_offset_token(next_token, path, pattern, include_hidden, max_depth));

  // Entry paths are the query path without its trailing "/", then the
  // relative path ("/" + rel_path for the root).
  std::string_view shown = path;
  while (shown.ends_with("/")) shown.remove_suffix(1);

  GlobPage page;
  uint64_t consumed = 0;
  SortedWalk walk(std::move(folder), query_dir, effective_glob_max_depth(pattern, max_depth));
  SortedWalk::Item item;
  while (walk.next(item)) {
    // This is tested after next() yields one more item, so a token is issued only while an item
    // remains. For example, page size 2 with matches at items 3 and 4 of 5 gives token 4, and the
    // next call resumes at item 5.
    if (page_size && page.entries.size() >= *page_size) {
      // One more item was taken: the next page starts with it.
      page.next_token = glob::encode_offset_token(consumed, path, pattern, include_hidden, max_depth);
      break;
    }
    if (item.is_error) return fail(Error::plugin(kWalkFailed + item.error));
    ++consumed;
    // Each page walks again from the start; the offset counts every item taken, whether it matched
    // or not.
    if (consumed <= offset) continue;
    auto rel = local_to_query_relative_path(query_dir, item.path);
    if (!rel) return fail(Error::invalid_path(halvex::base::from_utf8_lossy(item.path)));
    if (*rel == ".") continue;
    std::string name = halvex::base::from_utf8_lossy(file_name(item.path));
    const bool is_dir = item.kind == EntryKind::Dir;
    // A leading dot hides only files; directories stay listed.
    if (!include_hidden && !is_dir && name.starts_with(".")) continue;
    if (!prepared.has_matcher()) continue;
    if (!prepared.matches(glob::normalize_rel_path(*rel))) continue;
    GlobEntry e;
    e.path = std::string(shown) + "/" + *rel;
    e.rel_path = std::move(*rel);
    e.name = std::move(name);
    e.is_dir = is_dir;
    page.entries.push_back(std::move(e));
  }
  return page;
}

}  // namespace ghcore::localfs
