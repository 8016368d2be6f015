/*
 * Directory-listing helpers and the generic tree walk behind FileSystem. Listings are sorted by
 * building one lowercased key per entry (lower_keys), stable-sorting those keys, and then moving
 * the entries into key order (permute), so every comparison reuses the lowercased names. The tree
 * walk gathers entries depth-first through read_dir and sorts each directory the way listing_order
 * would. It stops once it holds offset+limit entries and only then cuts out the requested page.
 */
#include "ghcore/core/filesystem.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "base/text.h"

namespace ghcore {
namespace filesystem {

// Trailing slashes are stripped only when the whole text is not exactly "/", so "a//" gives "a"
// while "//" gives "".
std::string normalize_prefix_path(std::string_view p) {
  if (p == "/") return "/";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::optional<size_t> tree_cap(std::optional<size_t> offset, std::optional<size_t> limit) {
  if (!limit) return std::nullopt;
  const size_t off = offset.value_or(0);
  // The sum offset+limit saturates instead of wrapping: offset 10, limit 5 gives 15, while limit 5
  // with offset SIZE_MAX-2 gives SIZE_MAX.
  return off > std::numeric_limits<size_t>::max() - *limit ? std::numeric_limits<size_t>::max() : *limit + off;
}

void take_tree_page(std::vector<TreeEntry>& entries, std::optional<size_t> offset, std::optional<size_t> limit) {
  // An offset past the end clamps to the size, so the page comes out empty rather than erasing out
  // of range.
  const size_t skip = std::min(offset.value_or(0), entries.size());
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(skip));
  if (limit && *limit < entries.size()) entries.resize(*limit);
}

namespace {
std::string_view strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare orders as unsigned char
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Lowercased names computed once per sort: each comparison would otherwise
// lowercase both names anew.
struct Keyed {
  std::string lower;
  // Position of the entry in the caller's vector; permute moves entries by it and the comparators
  // look up is_dir, names and times through it.
  size_t index;
};

std::vector<Keyed> lower_keys(const std::vector<FileInfo>& entries) {
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.push_back({halvex::base::to_lowercase(entries[i].name), i});
  return keys;
}

std::strong_ordering compare_keyed(const Keyed& a, const Keyed& b, const std::vector<FileInfo>& entries) {
  auto c = compare_bytes(a.lower, b.lower);
  if (c != 0) return c;
  // Names equal once lowercased are ordered by their exact bytes, so "A" (0x41) sorts before "a"
  // (0x61) and the order stays total.
  return compare_bytes(entries[a.index].name, entries[b.index].name);
}

void permute(std::vector<FileInfo>& entries, const std::vector<Keyed>& order) {
  std::vector<FileInfo> out;
  out.reserve(entries.size());
  // Each index appears exactly once because lower_keys numbered the entries 0..n-1, so every entry
  // is moved out exactly once.
  for (const auto& k : order) out.push_back(std::move(entries[k.index]));
  entries = std::move(out);
}

std::strong_ordering compare_time(const SystemTime& a, const SystemTime& b) {
  if (auto c = a.tv_sec <=> b.tv_sec; c != 0) return c;
  return a.tv_nsec <=> b.tv_nsec;
}
}  // namespace

std::string relative_match_file(std::string_view root, std::string_view path) {
  std::string r = normalize_prefix_path(root);
  if (path == r) return ".";
  // With root "/", every path is relative to it, so only the leading slashes are dropped.
  if (r == "/") return std::string(strip_leading_slashes(path));
  // A plain byte-prefix test: root "/data" and path "/data/x" give "x", and path "/database" gives
  // "base".
  if (path.substr(0, r.size()) == r) {
    std::string_view rest = strip_leading_slashes(path.substr(r.size()));
    return rest.empty() ? "." : std::string(rest);
  }
  return std::string(strip_leading_slashes(path));
}

size_t relative_depth(std::string_view rel) {
  if (rel.empty() || rel == ".") return 0;
  size_t n = 0;
  size_t start = 0;
  // The loop runs while start equals the size so the last piece is counted; "a//b/" counts "a" and
  // "b" as 2.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

std::strong_ordering compare_listing_names(std::string_view a, std::string_view b) {
  auto c = compare_bytes(halvex::base::to_lowercase(a), halvex::base::to_lowercase(b));
  if (c != 0) return c;
  return compare_bytes(a, b);
}

namespace {

void sort_keys(std::vector<Keyed>& keys, const std::vector<FileInfo>& entries) {
  std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    bool da = entries[a.index].is_dir, db = entries[b.index].is_dir;
    // A directory sorts before a non-directory; a lone true for da means a goes first.
    if (da != db) return da;
    return compare_keyed(a, b, entries) < 0;
  });
}

void sort_keys_by(std::vector<Keyed>& keys, const std::vector<FileInfo>& entries, SortKey key, bool desc) {
  std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    const FileInfo& fa = entries[a.index];
    const FileInfo& fb = entries[b.index];
    if (fa.is_dir != fb.is_dir) return fa.is_dir;
    if (key == SortKey::Name) {
      auto c = compare_keyed(a, b, entries);
      // Descending reverses only the name order; directories still come first.
      return desc ? c > 0 : c < 0;
    }
    auto c = compare_time(fa.mod_time, fb.mod_time);
    if (c != 0) return desc ? c > 0 : c < 0;
    // Equal times fall back to ascending name order whichever direction was asked for.
    return compare_keyed(a, b, entries) < 0;
  });
}

}  // namespace

void sort_directory_entries(std::vector<FileInfo>& entries) {
  auto keys = lower_keys(entries);
  sort_keys(keys, entries);
  permute(entries, keys);
}

void sort_directory_entries_by(std::vector<FileInfo>& entries, std::optional<SortKey> key,
                               std::optional<bool> descending) {
  // Without a key the entries are left exactly as given.
  if (!key) return;
  auto keys = lower_keys(entries);
  sort_keys_by(keys, entries, *key, descending.value_or(false));
  permute(entries, keys);
}

std::vector<size_t> listing_order(const std::vector<FileInfo>& entries, std::optional<SortKey> key,
                                  std::optional<bool> descending) {
  auto keys = lower_keys(entries);
  // The key sort is stable, so entries it ranks equal keep the directories-first name order from
  // this first pass.
  sort_keys(keys, entries);
  if (key) sort_keys_by(keys, entries, *key, descending.value_or(false));
  std::vector<size_t> order;
  order.reserve(keys.size());
  for (const Keyed& k : keys) order.push_back(k.index);
  return order;
}

std::vector<FileInfo> apply_read_dir_options(std::vector<FileInfo> entries, std::optional<size_t> offset,
                                             std::optional<size_t> limit, std::optional<SortKey> sort_key,
                                             std::optional<bool> descending) {
  if (sort_key) {
    sort_directory_entries_by(entries, sort_key, descending);
  } else {
    sort_directory_entries(entries);
  }
  size_t skip = std::min(offset.value_or(0), entries.size());
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(skip));
  if (limit && *limit < entries.size()) entries.resize(*limit);
  return entries;
}

}  // namespace filesystem

namespace {
// State of one tree_directory call: the root the relative paths are measured from, the cap on
// gathered entries, the filters, and the output in pre-order.
struct TreeWalk {
  const FileSystem& fs;
  std::string root;
  std::optional<size_t> cap;
  std::optional<size_t> max_depth;
  std::optional<SortKey> sort_key;
  std::optional<bool> descending;
  bool include_hidden;
  std::vector<TreeEntry> out;

  bool full() const { return cap && out.size() >= *cap; }

  Status visit(const std::string& dir) {
    if (full()) return {};
    // The root has depth 0, so max_depth 1 lists only the root's direct children; deeper
    // directories are still recorded as entries but are not read.
    if (max_depth && filesystem::relative_depth(filesystem::relative_match_file(root, dir)) >= *max_depth) return {};
    // Read unsorted and unpaged; the two sorts below give the same order listing_order would.
    auto listed = fs.read_dir(dir, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    if (!listed.ok()) return fail(std::move(listed).error());
    std::vector<FileInfo> entries = std::move(listed).value();
    filesystem::sort_directory_entries(entries);
    filesystem::sort_directory_entries_by(entries, sort_key, descending);
    for (auto& info : entries) {
      if (full()) break;
      // Only non-directories are hidden by a leading '.'; hidden directories are still recorded
      // and entered.
      if (!info.is_dir && !include_hidden && !info.name.empty() && info.name.front() == '.') continue;
      std::string path = dir == "/" ? "/" + info.name : dir + "/" + info.name;
      // Kept before info is moved into the entry below.
      bool is_dir = info.is_dir;
      std::string rel = filesystem::relative_match_file(root, path);
      out.push_back(TreeEntry{path, std::move(rel), std::move(info), {}});
      if (is_dir) {
        // The directory's own entry is pushed before its children, which gives the pre-order; the
        // first failure below aborts the whole walk.
        Status s = visit(path);
        if (!s.ok()) return s;
      }
    }
    return {};
  }
};
}  // namespace

Result<std::vector<TreeEntry>> FileSystem::tree_directory(std::string_view path, std::optional<size_t> offset,
                                                          std::optional<size_t> limit,
                                                          std::optional<size_t> max_depth,
                                                          std::optional<SortKey> sort_key,
                                                          std::optional<bool> descending,
                                                          bool include_hidden) const {
  // With offset 20 and limit 10, the walk stops after 30 entries and take_tree_page keeps entries
  // 20 to 29.
  const std::optional<size_t> cap = filesystem::tree_cap(offset, limit);
  std::string root = filesystem::normalize_prefix_path(path);
  TreeWalk walk{*this, root, cap, max_depth, sort_key, descending, include_hidden, {}};
  Status s = walk.visit(root);
  if (!s.ok()) return fail(std::move(s).error());
  std::vector<TreeEntry> out = std::move(walk.out);
  filesystem::take_tree_page(out, offset, limit);
  return out;
}

bool FileSystem::exists(std::string_view path) const { return stat(path).ok(); }

}  // namespace ghcore
