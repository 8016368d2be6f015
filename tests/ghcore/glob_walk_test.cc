/*
 * Tests glob_directory on a LocalFileSystem over a scratch tree: match sets, hidden names, depth
 * limits, entry paths, symlinks, paging, continuation tokens and the order of its argument checks.
 * It also covers effective_glob_max_depth and the two descriptor-driven walks, SortedWalk and
 * walk_filtered. GlobTest opens the file system on its ScratchDir in SetUp. Its rels helper
 * flattens one unpaged answer to relative paths, with "/" after directories. DeepChain builds and
 * removes a directory chain by descriptors alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ghcore/core/glob.h"
#include "ghcore/plugins/localfs/localfs.h"
#include "ghcore/plugins/localfs/tree_search.h"
#include "ghcore/plugins/localfs/walk.h"
#include "support/oracle_fixture.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace ghcore {
namespace {

using halvex::testing::ScratchDir;

template <class T>
std::string error_text(const Result<T>& r) {
  // Gives "<ok>" on success so that expected error strings compare with a single call.
  return r.ok() ? std::string("<ok>") : r.error().to_string();
}

class GlobTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir.path());
    ASSERT_TRUE(made.ok()) << error_text(made);
    // fs is an optional so that it can be filled only after create succeeds; on failure it stays
    // empty.
    fs.emplace(std::move(made).value());
  }
  Result<GlobPage> glob(std::string_view path, std::string_view pattern, bool hidden = false,
                        std::optional<size_t> page_size = std::nullopt, std::optional<size_t> max_depth = std::nullopt,
                        std::optional<std::string> token = std::nullopt) {
    return fs->glob_directory(path, pattern, hidden, page_size, max_depth, std::move(token));
  }
  // "rel_path" of each entry, with "/" after directories.
  std::vector<std::string> rels(std::string_view path, std::string_view pattern, bool hidden = false,
                                std::optional<size_t> max_depth = std::nullopt) {
    auto page = glob(path, pattern, hidden, std::nullopt, max_depth);
    EXPECT_TRUE(page.ok()) << error_text(page);
    std::vector<std::string> out;
    if (!page.ok()) return out;
    // rels expects the whole answer on one page; a token here means the default page size cut the
    // listing.
    EXPECT_FALSE(page->next_token.has_value());
    for (const GlobEntry& e : page->entries) out.push_back(e.rel_path + (e.is_dir ? "/" : ""));
    return out;
  }
  ScratchDir dir;
  std::optional<LocalFileSystem> fs;
};

using V = std::vector<std::string>;

// Results are in byte order, so "B.md" precedes "a.md". With hidden false, dot files are left out
// but the ".git" directory and its non-dot entries are listed. max_depth counts segments: with 2,
// "src/main.rs" is kept and "src/lib/m.rs" (depth 3) is not.
TEST_F(GlobTest, PatternsOverATree) {
  dir.write("a.md", "");
  dir.write("B.md", "");
  dir.write("b/c.md", "");
  dir.write("a/x.md", "");
  dir.write(".env", "");
  dir.write(".git/config", "");
  dir.write(".git/.keep", "");
  dir.write("src/lib/m.rs", "");
  dir.write("src/main.rs", "");
  struct Case {
    const char* pattern;
    bool hidden;
    std::optional<size_t> max_depth;
    V want;
  };
  const Case cases[] = {
      {"*.md", false, {}, {"B.md", "a.md"}},
      {"**/*.md", false, {}, {"B.md", "a/x.md", "a.md", "b/c.md"}},
      {"a*", false, {}, {"a/", "a.md"}},
      {"**", false, {}, {".git/", ".git/config", "B.md", "a/", "a/x.md", "a.md", "b/", "b/c.md", "src/", "src/lib/",
                         "src/lib/m.rs", "src/main.rs"}},
      {"**", true, {}, {".env", ".git/", ".git/.keep", ".git/config", "B.md", "a/", "a/x.md", "a.md", "b/", "b/c.md",
                        "src/", "src/lib/", "src/lib/m.rs", "src/main.rs"}},
      {".*", false, {}, {".git/"}},
      {".*", true, {}, {".env", ".git/"}},
      {"src/**", false, {}, {"src/lib/", "src/lib/m.rs", "src/main.rs"}},
      {"src/*.rs", false, {}, {"src/main.rs"}},
      {"src/*.rs", false, 1, {}},
      {"**/*.rs", false, 2, {"src/main.rs"}},
      {"**", false, 0, {}},
      {"./src//*.rs", false, {}, {"src/main.rs"}},
      {"{a,b}/*.md", false, {}, {"a/x.md", "b/c.md"}},
      {"[ab].md", false, {}, {"a.md"}},
      {"?.md", false, {}, {"B.md", "a.md"}},
      {"/", false, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(rels("", c.pattern, c.hidden, c.max_depth), c.want) << c.pattern;
}

// rel_path is relative to the queried directory. path is the query path joined to it: a trailing
// slash is dropped, and a leading "/" or "./" is kept. An empty query path yields a "/"-rooted
// path.
TEST_F(GlobTest, EntryPathsFollowTheQueryPath) {
  dir.write("docs/x.md", "");
  dir.write("y.md", "");
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"docs/", "GlobEntry { path: \"docs/x.md\", rel_path: \"x.md\", name: \"x.md\", is_dir: false }"},
      {"/docs", "GlobEntry { path: \"/docs/x.md\", rel_path: \"x.md\", name: \"x.md\", is_dir: false }"},
      {"docs", "GlobEntry { path: \"docs/x.md\", rel_path: \"x.md\", name: \"x.md\", is_dir: false }"},
      {"./docs", "GlobEntry { path: \"./docs/x.md\", rel_path: \"x.md\", name: \"x.md\", is_dir: false }"},
      {"/", "GlobEntry { path: \"/y.md\", rel_path: \"y.md\", name: \"y.md\", is_dir: false }"},
      {"", "GlobEntry { path: \"/y.md\", rel_path: \"y.md\", name: \"y.md\", is_dir: false }"},
  };
  for (const Case& c : cases) {
    auto page = glob(c.path, "*.md");
    ASSERT_TRUE(page.ok()) << error_text(page);
    ASSERT_EQ(page->entries.size(), 1u) << c.path;
    EXPECT_EQ(debug_text(page->entries[0]), c.want) << c.path;
  }
  auto empty = glob("docs", "*.txt");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(debug_text(*empty), "GlobPage { entries: [], next_token: None }");
}

// The link appears as a non-directory ("link" without "/"), and nothing below it is listed.
TEST_F(GlobTest, LinksAreListedNotFollowed) {
  dir.write("real/in.md", "");
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  EXPECT_EQ(rels("", "**"), (V{"link", "real/", "real/in.md"}));
  EXPECT_EQ(rels("", "l*"), (V{"link"}));
}

// Five files at page size 2 give pages of 2, 2 and 1. The expected offset is one more than the
// names seen so far: 3 after the first page, 5 after the second.
TEST_F(GlobTest, PagesAndTokens) {
  for (const char* f : {"a.md", "b.md", "c.md", "d.md", "e.md"}) dir.write(std::string("docs/") + f, "");
  std::vector<size_t> sizes;
  std::vector<std::string> names;
  std::optional<std::string> token;
  do {
    auto page = glob("docs", "*.md", false, 2, std::nullopt, token);
    ASSERT_TRUE(page.ok()) << error_text(page);
    sizes.push_back(page->entries.size());
    for (const GlobEntry& e : page->entries) names.push_back(e.name);
    token = page->next_token;
    if (token) {
      EXPECT_EQ(*token, glob::token_scope("docs", "*.md", false, std::nullopt) + ":" +
                            std::to_string(1 + names.size()));
    }
  } while (token && sizes.size() < 5);
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(names, (V{"a.md", "b.md", "c.md", "d.md", "e.md"}));

  // A token leads to the next page whatever page size comes with it.
  auto first = glob("docs", "*.md", false, 2);
  ASSERT_TRUE(first.ok() && first->next_token);
  auto rest = glob("docs", "*.md", false, 10, std::nullopt, first->next_token);
  ASSERT_TRUE(rest.ok()) << error_text(rest);
  EXPECT_EQ(rest->entries.size(), 3u);
  EXPECT_FALSE(rest->next_token);
}

// With four matches at page size 2, the second page still carries a token. Following it yields an
// empty page with no token.
TEST_F(GlobTest, TokenAfterTheLastMatchLeadsToAnEmptyPage) {
  for (const char* f : {"a.md", "b.md", "c.md", "d.md", "z.txt"}) dir.write(f, "");
  auto first = glob("", "*.md", false, 2);
  ASSERT_TRUE(first.ok() && first->next_token);
  auto second = glob("", "*.md", false, 2, std::nullopt, first->next_token);
  ASSERT_TRUE(second.ok()) << error_text(second);
  EXPECT_EQ(second->entries.size(), 2u);
  ASSERT_TRUE(second->next_token);
  auto third = glob("", "*.md", false, 2, std::nullopt, second->next_token);
  ASSERT_TRUE(third.ok()) << error_text(third);
  EXPECT_TRUE(third->entries.empty());
  EXPECT_FALSE(third->next_token);
}

// The scope covers the pattern, hidden, max_depth and the path as given, so "docs/" differs from
// "docs". A text without the scope prefix is a mismatch, while a bad offset after the right scope
// is invalid. "+3" parses as 3 and lands on "c.md".
TEST_F(GlobTest, TokensOfOtherQueriesAndBadTokens) {
  for (const char* f : {"a.md", "b.md", "c.md", "d.md"}) dir.write(std::string("docs/") + f, "");
  auto first = glob("docs", "*.md", false, 1);
  ASSERT_TRUE(first.ok() && first->next_token);
  const std::string token = *first->next_token;
  const std::string scope = glob::token_scope("docs", "*.md", false, std::nullopt);
  struct Case {
    const char* path;
    const char* pattern;
    bool hidden;
    std::optional<size_t> max_depth;
    std::string token;
    const char* want;  // error text, or the first name of the page
  };
  const Case cases[] = {
      {"docs", "**/*.md", false, {}, token, "invalid operation: continuation token scope mismatch"},
      {"docs", "*.md", true, {}, token, "invalid operation: continuation token scope mismatch"},
      {"docs", "*.md", false, 5, token, "invalid operation: continuation token scope mismatch"},
      {"docs/", "*.md", false, {}, token, "invalid operation: continuation token scope mismatch"},
      {"docs", "*.md", false, {}, "", "invalid operation: empty continuation token"},
      {"docs", "*.md", false, {}, "abc", "invalid operation: invalid continuation token"},
      {"docs", "*.md", false, {}, scope + ":", "invalid operation: invalid continuation token"},
      {"docs", "*.md", false, {}, scope + ":-1", "invalid operation: invalid continuation token"},
      {"docs", "*.md", false, {}, "x:1", "invalid operation: continuation token scope mismatch"},
      {"docs", "*.md", false, {}, scope + ":+3", "c.md"},
      {"docs", "*.md", false, {}, scope + ":0", "a.md"},
  };
  for (const Case& c : cases) {
    auto page = glob(c.path, c.pattern, c.hidden, 1, c.max_depth, c.token);
    const std::string got = page.ok() ? (page->entries.empty() ? "<empty>" : page->entries[0].name) : error_text(page);
    EXPECT_EQ(got, c.want) << c.path << " " << c.pattern << " " << c.token;
  }
}

// Each case makes every later check fail too, so only the first failing check's error shows. The
// order is: path, empty pattern (after normalization "." and "./." are empty), pattern syntax,
// page size of zero, existence, directory type, and token.
TEST_F(GlobTest, ChecksRunInOrder) {
  dir.write("file.txt", "");
  struct Case {
    const char* path;
    const char* pattern;
    std::optional<size_t> page_size;
    std::optional<std::string> token;
    const char* want;
  };
  const Case cases[] = {
      {"../x", "", 0, "bad", "invalid path: ../x"},
      {"//x", "*", {}, {}, "invalid path: //x"},
      {"missing", "", 0, "bad", "invalid operation: empty glob pattern"},
      {"missing", ".", {}, {}, "invalid operation: empty glob pattern"},
      {"missing", "./.", {}, {}, "invalid operation: empty glob pattern"},
      {"missing", "[", 0, "bad", "invalid operation: invalid glob pattern: error parsing glob '[': unclosed character class; missing ']'"},
      {"missing", "a/{b", {}, {}, "invalid operation: invalid glob pattern: error parsing glob 'a/{b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"missing", "*", 0, "bad", "invalid operation: page_size must be positive"},
      {"missing", "*", {}, "bad", "not found: missing"},
      {"file.txt", "*", {}, "bad", "not a directory: file.txt"},
      {"", "*", {}, "bad", "invalid operation: invalid continuation token"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(glob(c.path, c.pattern, false, c.page_size, std::nullopt, c.token)), c.want) << c.pattern;
  }
}

TEST(GlobDepth, EffectiveMaxDepth) {
  struct Case {
    const char* pattern;
    std::optional<size_t> max_depth;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"*.md", {}, 1},       {"src/*.rs", {}, 2},   {"**/*.rs", {}, {}},   {"**/*.rs", 4, 4},
      {"a/b/c", 2, 2},       {"./a//b/", {}, 2},    {"a**/b", {}, 2},      {"/", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(localfs::effective_glob_max_depth(c.pattern, c.max_depth), c.want) << c.pattern;
}

// A chain of directories whose full path is longer than the platform allows,
// made and removed one level at a time.
class DeepChain {
 public:
  // Each level is made and opened relative to the previous level's descriptor, so no long path is
  // ever passed. A failed open ends the chain early without reporting it.
  DeepChain(const std::string& top, std::string seg, int levels) : top_(top), seg_(std::move(seg)), levels_(levels) {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels_ && fd >= 0; ++i) {
      ::mkdirat(fd, seg_.c_str(), 0755);
      const int next = ::openat(fd, seg_.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
  }
  // Removes the deepest level first, since a directory must be empty before removal. For each
  // level it walks down again from top_ to that level's parent and unlinks it there. This costs a
  // number of opens quadratic in the level count.
  ~DeepChain() {
    for (int depth = levels_ - 1; depth >= 0; --depth) {
      int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
      for (int i = 0; i < depth && fd >= 0; ++i) {
        const int next = ::openat(fd, seg_.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
      }
      // An unopenable level stops the cleanup, leaving the rest in place.
      if (fd < 0) return;
      ::unlinkat(fd, seg_.c_str(), AT_REMOVEDIR);
      ::close(fd);
    }
  }

 private:
  std::string top_, seg_;
  int levels_;
};

// A folder swapped for a link to another folder after its parent was
// listed is not entered by either walk, as each folder is opened from its
// parent's descriptor without following a link: nothing of the other
// folder is met.
TEST(DescriptorWalks, AFolderTurnedIntoALinkMidWalkIsNotEntered) {
  ScratchDir dir;
  dir.write("base/a/x.md", "");
  dir.write("base/b/y.md", "");
  dir.write("elsewhere/secret.md", "");
  const std::string base = dir / "base";
  // Moves the real "b" aside and puts a symlink to "elsewhere" at its name.
  const auto swap_b = [&] {
    ASSERT_EQ(std::rename((base + "/b").c_str(), (dir / "b-aside").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (base + "/b").c_str()), 0);
  };
  std::vector<std::string> met;
  {
    localfs::SortedWalk walk(halvex::base::UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY)), base,
                             std::nullopt);
    localfs::SortedWalk::Item item;
    // The root has been listed by this point, so "b" is already a known name when it is swapped.
    ASSERT_TRUE(walk.next(item));  // the root, listed
    swap_b();
    while (walk.next(item)) met.push_back(item.is_error ? "error " + item.error : item.path.substr(base.size()));
  }
  // "/b" still comes from the earlier listing, but neither "secret.md" nor an error item follows
  // it.
  EXPECT_EQ(met, (std::vector<std::string>{"/a", "/a/x.md", "/b"}));
  // Restores the real "b" before the second walk.
  ASSERT_EQ(::unlink((base + "/b").c_str()), 0);
  ASSERT_EQ(std::rename((dir / "b-aside").c_str(), (base + "/b").c_str()), 0);
  met.clear();
  bool swapped = false;
  // The swap happens in the first callback, before any subdirectory is entered.
  localfs::walk_filtered(base, std::nullopt, localfs::IgnoreRules(), [&](const localfs::FilteredWalkItem& item) {
    if (!swapped) {
      swapped = true;
      swap_b();
    }
    if (item.depth > 0) met.push_back(item.path.substr(base.size()));
    return true;
  });
  // Sorted because walk_filtered's order is not part of this check.
  std::sort(met.begin(), met.end());
  EXPECT_EQ(met, (std::vector<std::string>{"/a", "/a/x.md", "/b"}));
}

// The walk goes from each directory's descriptor, never by its path: a
// chain deeper than any path the platform opens is walked whole.
TEST_F(GlobTest, AChainDeeperThanAnyPathIsWalkedWhole) {
  // 24 levels of 200 bytes give a path of over 4,800 bytes.
  const std::string seg(200, 'd');
  dir.mkdir("q");
  DeepChain chain(dir / "q", seg, 24);
  // A pattern without "**" never reads deeper than it names.
  EXPECT_EQ(rels("q", "*"), (V{seg + "/"}));
  V whole;
  std::string at;
  // The expected list holds each level's relative path, accumulated one segment at a time.
  for (int level = 0; level < 24; ++level) {
    at += (level == 0 ? "" : "/") + seg;
    whole.push_back(at + "/");
  }
  EXPECT_EQ(rels("q", "**"), whole);
  // Two entries per page out of 24 must leave a token, so paging also works at this depth.
  auto page = glob("q", "**", false, 2);
  ASSERT_TRUE(page.ok()) << error_text(page);
  EXPECT_TRUE(page->next_token.has_value());
}

}  // namespace
}  // namespace ghcore
