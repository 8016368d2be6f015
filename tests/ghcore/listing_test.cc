/*
 * Tests the listing order, paging and path helpers of the filesystem layer, then read_dir and
 * tree_directory of LocalFileSystem over a scratch folder. The pure helpers get in-memory FileInfo
 * lists built by entry. ReadDirTest creates a LocalFileSystem rooted at the scratch folder before
 * each test, and TreeTest adds a fixed tree with a hidden folder and a hidden file on top. Results
 * are compared as lists of names or relative paths, and failures through their error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ghcore/core/filesystem.h"
#include "ghcore/plugins/localfs/localfs.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace ghcore {
namespace {

using halvex::testing::ScratchDir;

template <class T>
std::string error_text(const Result<T>& r) {
  // Gives "<ok>" for a success, so one expected string can cover either outcome.
  return r.ok() ? std::string("<ok>") : r.error().to_string();
}

std::vector<std::string> names(const std::vector<FileInfo>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::vector<std::string> rel_paths(const std::vector<TreeEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.rel_path);
  return out;
}

// Builds a listing entry with the directory or file mode matching is_dir and the given
// modification time; seconds and nanoseconds default to zero, so sort tests set only what they
// need.
FileInfo entry(std::string name, bool is_dir, int64_t sec = 0, uint32_t nsec = 0) {
  FileInfo f;
  f.name = std::move(name);
  f.is_dir = is_dir;
  f.mode = is_dir ? kDirMode : kFileMode;
  f.mod_time = {sec, nsec};
  return f;
}

TEST(ListingOrder, CompareListingNames) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  };
  // Names compare by their lowercased forms first and by exact bytes only on a tie, so "a.txt"
  // precedes "B.txt" although 'B' is the smaller byte.
  const Case cases[] = {
      {"a.txt", "B.txt", std::strong_ordering::less},
      {"B.txt", "b.txt", std::strong_ordering::less},  // equal lowercased: exact bytes
      {"b.txt", "b.txt", std::strong_ordering::equal},
      {"b", "b.txt", std::strong_ordering::less},      // a prefix first
      {".h.md", "a.md", std::strong_ordering::less},
      {"README", "b.txt", std::strong_ordering::greater},
      {"\xC3\x89t\xC3\xA9", "f", std::strong_ordering::greater},  // "Été": é is above every ASCII byte
      {"\xC4\xB0", "i", std::strong_ordering::greater},            // "İ" lowercases to "i̇", longer than "i"
      {"\xCE\xA3", "\xCF\x83", std::strong_ordering::less},        // "Σ" vs "σ": equal lowercased, then bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filesystem::compare_listing_names(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(ListingOrder, DefaultAndByKey) {
  const std::vector<FileInfo> listing = {entry("README", false), entry("a.txt", false), entry("b.txt", false),
                                         entry("B.txt", false),  entry("src", true),    entry("Docs", true)};
  struct Case {
    const char* name;
    std::optional<SortKey> key;
    std::optional<bool> descending;
    std::vector<std::string> expected;
  };
  // Directories come before files in every case. Without a key the descending flag has no effect;
  // name descending reverses the order inside each group but keeps directories first.
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, {"Docs", "src", "a.txt", "B.txt", "b.txt", "README"}},
      {"default ignores descending", std::nullopt, true, {"Docs", "src", "a.txt", "B.txt", "b.txt", "README"}},
      {"name", SortKey::Name, false, {"Docs", "src", "a.txt", "B.txt", "b.txt", "README"}},
      {"name descending", SortKey::Name, true, {"src", "Docs", "README", "b.txt", "B.txt", "a.txt"}},
  };
  for (const auto& c : cases) {
    auto out = filesystem::apply_read_dir_options(listing, std::nullopt, std::nullopt, c.key, c.descending);
    EXPECT_EQ(names(out), c.expected) << c.name;
  }
}

TEST(ListingOrder, ModTimeTiesGoByNameAscending) {
  // Ascending gives the directory d first, then z at 5 s, then a and b tied at 7 s in name order,
  // then y at 7 s plus 1 ns. Descending reverses the times, but the tie between a and b stays in
  // ascending name order.
  const std::vector<FileInfo> listing = {entry("z", false, 5), entry("b", false, 7), entry("a", false, 7),
                                         entry("y", false, 7, 1), entry("d", true, 1)};
  auto asc = filesystem::apply_read_dir_options(listing, std::nullopt, std::nullopt, SortKey::ModTime, false);
  EXPECT_EQ(names(asc), (std::vector<std::string>{"d", "z", "a", "b", "y"}));
  auto desc = filesystem::apply_read_dir_options(listing, std::nullopt, std::nullopt, SortKey::ModTime, true);
  EXPECT_EQ(names(desc), (std::vector<std::string>{"d", "y", "a", "b", "z"}));
  // Negative seconds compare as signed numbers.
  auto old = filesystem::apply_read_dir_options({entry("new", false, 1), entry("old", false, -1)}, std::nullopt,
                                                std::nullopt, SortKey::ModTime, false);
  EXPECT_EQ(names(old), (std::vector<std::string>{"old", "new"}));
}

TEST(ListingOrder, Paging) {
  std::vector<FileInfo> five;
  for (const char* n : {"a", "b", "c", "d", "e"}) five.push_back(entry(n, false));
  struct Case {
    std::optional<size_t> offset, limit;
    std::vector<std::string> expected;
  };
  // Offset is applied before limit: offset 1 with limit 2 gives b and c. An offset past the end or
  // a zero limit gives an empty list, not an error, and offset 3 with limit 10 keeps only the two
  // entries left.
  const Case cases[] = {
      {1, 2, {"b", "c"}}, {10, std::nullopt, {}}, {std::nullopt, 0, {}}, {3, 10, {"d", "e"}},
      {std::nullopt, std::nullopt, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(filesystem::apply_read_dir_options(five, c.offset, c.limit, std::nullopt, std::nullopt)),
              c.expected);
  }
}

TEST(ListingPaths, RelativeMatchFileAndDepth) {
  struct Rel {
    const char* root;
    const char* path;
    const char* expected;
  };
  // A path equal to the root, trailing slash or not, gives "."; a path under it gives the rest.
  // "other/z", which does not start with the root, comes back unchanged, and leading or repeated
  // slashes on either side are collapsed.
  const Rel rels[] = {
      {"docs/", "docs/a/b", "a/b"}, {"docs", "docs", "."},     {"/", "/x", "x"},       {"docs", "docsx/y", "x/y"},
      {"docs", "other/z", "other/z"}, {"", "/a", "a"},         {"//", "/a", "a"},      {"/", "/", "."},
      {"docs", "docs/", "."},       {"/user", "//x", "x"},
  };
  for (const auto& c : rels) {
    EXPECT_EQ(filesystem::relative_match_file(c.root, c.path), c.expected) << c.root << " " << c.path;
  }
  struct Depth {
    const char* rel;
    size_t expected;
  };
  // Depth counts non-empty segments, so "", "." and "/" are 0 and "a//b/" is 2.
  const Depth depths[] = {{".", 0}, {"", 0}, {"a/b/c", 3}, {"a//b/", 2}, {"/", 0}, {"a", 1}};
  for (const auto& c : depths) EXPECT_EQ(filesystem::relative_depth(c.rel), c.expected) << c.rel;
  // Trailing slashes are dropped, except that a lone "/" is kept; "///" becomes empty.
  EXPECT_EQ(filesystem::normalize_prefix_path("/"), "/");
  EXPECT_EQ(filesystem::normalize_prefix_path("a//"), "a");
  EXPECT_EQ(filesystem::normalize_prefix_path("///"), "");
}

// LocalFileSystem is held in an optional so that SetUp can fill it from the Result of create; a
// failed create stops the test before fs is used.
class ReadDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir.path());
    ASSERT_TRUE(made.ok());
    fs.emplace(std::move(made).value());
  }
  ScratchDir dir;
  std::optional<LocalFileSystem> fs;
};

TEST_F(ReadDirTest, ListsInDefaultOrderWithHiddenEntries) {
  for (const char* f : {"README", "a.txt", "b.txt", "B.txt", ".hidden"}) dir.write(std::string("d/") + f, "x");
  dir.mkdir("d/src");
  dir.mkdir("d/Docs");
  // Hidden names are listed and sort among the files by their lowercased names, so ".hidden"
  // precedes "a.txt".
  auto r = fs->read_dir("d", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"Docs", "src", ".hidden", "a.txt", "B.txt", "b.txt", "README"}));
  // Descending by name gives src, Docs, README, b.txt, B.txt, a.txt, .hidden; offset 1 drops src
  // and limit 3 keeps the next three. Leading and trailing slashes on the path are accepted.
  auto desc = fs->read_dir("/d/", 1, 3, SortKey::Name, true);
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(names(*desc), (std::vector<std::string>{"Docs", "README", "b.txt"}));
}

TEST_F(ReadDirTest, LinksAreListedAsThemselves) {
  dir.write("target/inner", "x");
  dir.mkdir("d");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "d/link").c_str()), 0);
  auto r = fs->read_dir("d", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  // read_dir does not follow the link to a directory, so the link shows as a file with mode 420
  // (0644); listing the link's own path does reach the target's contents.
  EXPECT_FALSE((*r)[0].is_dir);
  EXPECT_EQ((*r)[0].mode, 420u);
  auto through = fs->read_dir("d/link", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(through.ok());
  EXPECT_EQ(names(*through), std::vector<std::string>{"inner"});
}

TEST_F(ReadDirTest, Failures) {
  dir.write("f", "x");
  // A regular file is a plugin error, a missing folder is not found, and "//x" is an invalid path.
  EXPECT_EQ(error_text(fs->read_dir("f", std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
            "plugin error: not a directory: f");
  EXPECT_EQ(error_text(fs->read_dir("missing/", std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
            "not found: missing/");
  EXPECT_EQ(error_text(fs->read_dir("//x", std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
            "invalid path: //x");
}

TEST_F(ReadDirTest, InvalidUtf8NamesAreReplaced) {
  dir.write("d/a\xFF" "b", "x");
  auto r = fs->read_dir("d", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  // The byte that is not UTF-8 is replaced by the UTF-8 replacement character, and the valid bytes
  // around it are kept.
  EXPECT_EQ((*r)[0].name, "a\xEF\xBF\xBD" "b");
}

class TreeTest : public ReadDirTest {
 protected:
  void SetUp() override {
    ReadDirTest::SetUp();
    dir.write("t/B/x.md", "x");
    dir.write("t/.git/c", "x");
    dir.write("t/a.md", "x");
    dir.write("t/.h.md", "x");
  }
  // Calls tree_directory with its two other optional arguments unset and the hidden flag last.
  Result<std::vector<TreeEntry>> tree(std::string_view path, std::optional<size_t> offset,
                                      std::optional<size_t> limit, std::optional<size_t> depth, bool hidden) {
    return fs->tree_directory(path, offset, limit, depth, std::nullopt, std::nullopt, hidden);
  }
};

TEST_F(TreeTest, WalkOptions) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<size_t> offset, limit, depth;
    bool hidden;
    V expected;
  };
  // The tree comes depth first, each folder followed by its contents, directories ahead of files.
  // .git is listed even without hidden, while .h.md needs it; offset and limit slice the flattened
  // list. Depth 0 yields nothing and depth 1 only the top entries.
  const Case cases[] = {
      {"plain", std::nullopt, std::nullopt, std::nullopt, false, V{".git", ".git/c", "B", "B/x.md", "a.md"}},
      {"hidden", std::nullopt, std::nullopt, std::nullopt, true,
       V{".git", ".git/c", "B", "B/x.md", ".h.md", "a.md"}},
      {"limit 2", std::nullopt, 2, std::nullopt, false, V{".git", ".git/c"}},
      {"limit 2 offset 1", 1, 2, std::nullopt, false, V{".git/c", "B"}},
      {"offset only", 3, std::nullopt, std::nullopt, false, V{"B/x.md", "a.md"}},
      {"limit 0", std::nullopt, 0, std::nullopt, false, V{}},
      {"level 0", std::nullopt, std::nullopt, 0, false, V{}},
      {"level 1", std::nullopt, std::nullopt, 1, false, V{".git", "B", "a.md"}},
      {"level 2", std::nullopt, std::nullopt, 2, false, V{".git", ".git/c", "B", "B/x.md", "a.md"}},
  };
  for (const auto& c : cases) {
    auto r = tree("t", c.offset, c.limit, c.depth, c.hidden);
    ASSERT_TRUE(r.ok()) << c.name << ": " << error_text(r);
    EXPECT_EQ(rel_paths(*r), c.expected) << c.name;
  }
}

TEST_F(TreeTest, EntryPaths) {
  // path keeps the caller's leading slash while rel_path is relative to t; index 3 is B/x.md, in
  // the same order as the plain case.
  auto r = tree("/t/", std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[3].path, "/t/B/x.md");
  EXPECT_EQ((*r)[3].rel_path, "B/x.md");
  EXPECT_EQ((*r)[3].info.name, "x.md");
  EXPECT_TRUE((*r)[3].extra.empty());
  // Listing the root gives paths with a single leading slash, and the entry t as its own relative
  // path.
  auto root = tree("/", std::nullopt, std::nullopt, 1, false);
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].path, "/t");
  EXPECT_EQ((*root)[0].rel_path, "t");
}

TEST_F(TreeTest, LinksAreNotDescended) {
  // The link inside B points back at t; it is listed as an entry but not entered, so the walk
  // ends.
  ASSERT_EQ(::symlink((dir / "t").c_str(), (dir / "t/B/loop").c_str()), 0);
  auto r = tree("t", std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rel_paths(*r), (std::vector<std::string>{".git", ".git/c", "B", "B/loop", "B/x.md", "a.md"}));
}

TEST_F(TreeTest, Failures) {
  EXPECT_EQ(error_text(tree("t/a.md", std::nullopt, std::nullopt, std::nullopt, false)),
            "plugin error: not a directory: t/a.md");
  if (::geteuid() != 0) {  // permissions do not bind the superuser
    ::chmod((dir / "t/B").c_str(), 0);
    // B was just made unreadable; its mode is put back right after the call and before the check,
    // so the scratch folder can still be deleted if the check fails.
    auto r = tree("t", std::nullopt, std::nullopt, std::nullopt, false);
    ::chmod((dir / "t/B").c_str(), 0755);
    EXPECT_FALSE(r.ok());
  }
}

}  // namespace
}  // namespace ghcore
