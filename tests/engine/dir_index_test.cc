/*
 * Tests the directory trie that maps slash-separated paths to bitmap pointers. It covers how paths
 * are split and looked up, and how bitmaps on a node and its descendants are gathered up to a
 * depth. It also covers how the trie is written to and read back from a byte stream. Helpers wrap
 * the merge query and the stream round trip, so tests compare pointer sets or raw bytes. Parsing
 * must replace prior contents, keep leaf flags but no bitmap pointers, and accept cut or inflated
 * input without failing or recursing per level.
 */
#include "index/detail/scalar/bitmap_holder/dir_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace vectordb {
namespace {

// Gathers the merged bitmaps for a path and depth as a set. It first checks that no pointer was
// listed twice, since converting to a set would otherwise hide the duplicate.
std::set<const Bitmap*> merged(const DirIndex& d, const std::string& path, int32_t depth) {
  std::vector<const Bitmap*> out;
  d.get_merged_bitmaps(path, depth, out);
  EXPECT_EQ(std::set<const Bitmap*>(out.begin(), out.end()).size(), out.size()) << "listed twice";
  return {out.begin(), out.end()};
}

// Serializes the whole trie into a string so tests can compare exact bytes or feed them back to
// parse.
std::string image_of(const DirIndex& d) {
  std::ostringstream out;
  BinaryWriter w(out);
  d.serialize_to_stream(w);
  return out.str();
}

// Parses bytes into an existing index. Every call, including those on truncated input, is expected
// to report 0.
void parse(DirIndex& d, const std::string& bytes) {
  std::istringstream in(bytes);
  BinaryReader r(in);
  EXPECT_EQ(d.parse_from_stream(r), 0);
}

TEST(DirIndex, SplitPath) {
  // Empty segments from leading, trailing or doubled slashes are dropped, so "", "/" and "//" all
  // split to nothing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},           {"/", {}},           {"//", {}},         {"a", {"a"}},
      {"/a//b/", {"a", "b"}}, {"a/b", {"a", "b"}}, {"/a/b", {"a", "b"}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(DirIndex::split_path(path), want) << path;
}

TEST(DirIndex, FindNode) {
  DirIndex d;
  Bitmap b;
  d.add_key("/a/b", &b);
  // The empty path and "/" both resolve to the root. A missing segment yields null rather than
  // creating a node.
  EXPECT_EQ(d.find_node(""), &d.root());
  EXPECT_EQ(d.find_node("/"), &d.root());
  EXPECT_EQ(d.find_node("/missing"), nullptr);
  ASSERT_NE(d.find_node("a//b"), nullptr);
  // Doubled slashes collapse, so "a//b" reaches the node whose parent is "/a".
  EXPECT_EQ(d.find_node("a//b")->parent, d.find_node("/a"));
  EXPECT_TRUE(merged(d, "/missing", -1).empty());
}

TEST(DirIndex, SecondBitmapOnOneNode) {
  DirIndex d;
  Bitmap b1, b2;
  d.add_key("/a/b", &b1);
  // "/a//b" lands on the same node as "/a/b", so b2 goes to the node's extra list while b1 stays
  // leaf_bitmap. Re-adding b1 with a trailing slash stores nothing new.
  d.add_key("/a//b", &b2);
  d.add_key("/a/b/", &b1);  // already bound
  TrieNode* node = d.find_node("/a/b");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->leaf_bitmap, &b1);
  ASSERT_NE(d.extra_leaf_bitmaps(node), nullptr);
  EXPECT_EQ(*d.extra_leaf_bitmaps(node), (std::vector<const Bitmap*>{&b2}));
  // Binding with a null node or a null bitmap leaves the node as it was; the merge below still
  // finds both bitmaps.
  d.bind_leaf_bitmap(nullptr, &b1);
  d.bind_leaf_bitmap(node, nullptr);
  EXPECT_EQ(merged(d, "/a", -1), (std::set<const Bitmap*>{&b1, &b2}));
}

TEST(DirIndex, DepthsOfMerging) {
  DirIndex d;
  Bitmap a, b, c;
  d.add_key("/a", &a);
  d.add_key("/a/b", &b);
  d.add_key("/a/b/c", &c);
  struct Case {
    std::string path;
    int32_t depth;
    std::set<const Bitmap*> want;
  };
  const std::vector<Case> cases = {
      {"/a", 0, {&a}},          {"/a", 1, {&a, &b}}, {"/a", -1, {&a, &b, &c}},
      {"/a/b", 0, {&b}},        {"/", 0, {}},        {"/", 1, {&a}},
      {"/", -1, {&a, &b, &c}},  {"/a/b/c/d", -1, {}},
  };
  // Depth 0 is the node alone, 1 adds direct children, and -1 takes the whole subtree. For
  // example, "/" at depth 1 gives only a, because the root holds no bitmap. A path below the
  // deepest leaf gives nothing.
  for (const auto& c : cases) EXPECT_EQ(merged(d, c.path, c.depth), c.want) << c.path << " " << c.depth;

  DirIndex only_deep;
  only_deep.add_key("/a/b", &b);
  // Depth counts trie levels, not bound bitmaps. "/a" exists only as an intermediate node, so
  // depth 0 is empty and b first appears at depth 1.
  EXPECT_TRUE(merged(only_deep, "/a", 0).empty());
  EXPECT_EQ(merged(only_deep, "/a", 1), (std::set<const Bitmap*>{&b}));
}

TEST(DirIndex, RootKey) {
  for (const std::string key : {"", "/"}) {
    DirIndex d;
    Bitmap r;
    // Both "" and "/" bind the bitmap to the root itself, making the root a leaf.
    d.add_key(key, &r);
    EXPECT_TRUE(d.root().is_leaf);
    EXPECT_EQ(merged(d, "/", 0), (std::set<const Bitmap*>{&r}));
    // A depth greater than the tree's height is harmless.
    EXPECT_EQ(merged(d, "", 3), (std::set<const Bitmap*>{&r}));
  }
}

TEST(DirIndex, StreamImage) {
  DirIndex d;
  Bitmap a, b;
  d.add_key("/a", &a);
  d.add_key("/a/b", &b);
  const std::string want(
      "\x00\x00\x00\x00" "\x00" "\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x01\x00\x00\x00" "a" "\x01" "\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x01\x00\x00\x00" "b" "\x01" "\x00\x00\x00\x00\x00\x00\x00\x00",
      41);
  // The exact bytes pin the stream format, so any change to field widths or order breaks stored
  // images.
  EXPECT_EQ(image_of(d), want);

  DirIndex back;
  Bitmap stale;
  // A key added before parsing must disappear, showing that parse replaces the trie rather than
  // merging into it.
  back.add_key("/zzz", &stale);
  parse(back, want);
  EXPECT_EQ(back.find_node("/zzz"), nullptr);
  ASSERT_NE(back.find_node("/a/b"), nullptr);
  EXPECT_TRUE(back.find_node("/a")->is_leaf);
  EXPECT_TRUE(back.find_node("/a/b")->is_leaf);
  EXPECT_FALSE(back.root().is_leaf);
  // Leaf flags survive the round trip but bitmap pointers do not, so merging finds nothing until
  // the keys are added again.
  EXPECT_EQ(back.find_node("/a")->leaf_bitmap, nullptr);
  EXPECT_TRUE(merged(back, "/", -1).empty());
  back.add_key("/a", &a);
  back.add_key("/a/b", &b);
  EXPECT_EQ(merged(back, "/", -1), (std::set<const Bitmap*>{&a, &b}));
}

TEST(DirIndex, RepeatedChildNameKeepsTheLaterSubtree) {
  // Root with two children named "x": the first has a child "old", the
  // second a child "new".
  const std::string bytes(
      "\x00\x00\x00\x00" "\x00" "\x02\x00\x00\x00\x00\x00\x00\x00"
      "\x01\x00\x00\x00" "x" "\x00" "\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x03\x00\x00\x00" "old" "\x01" "\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x01\x00\x00\x00" "x" "\x00" "\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x03\x00\x00\x00" "new" "\x01" "\x00\x00\x00\x00\x00\x00\x00\x00",
      4 + 1 + 8 + (4 + 1 + 1 + 8) * 2 + (4 + 3 + 1 + 8) * 2);
  DirIndex d;
  parse(d, bytes);
  // Duplicate child names collapse into one entry, and the later subtree replaces the earlier one.
  EXPECT_EQ(d.root().children.size(), 1u);
  EXPECT_EQ(d.find_node("/x/old"), nullptr);
  EXPECT_NE(d.find_node("/x/new"), nullptr);
}

TEST(DirIndex, TruncatedOrInflatedStreamsLoadQuietly) {
  DirIndex d;
  // Ends after the root's name.
  parse(d, std::string("\x00\x00\x00\x00", 4));
  EXPECT_TRUE(d.root().children.empty());
  // Announces 2^62 children and holds one.
  const std::string inflated(
      "\x00\x00\x00\x00" "\x00" "\x00\x00\x00\x00\x00\x00\x00\x40"
      "\x01\x00\x00\x00" "a" "\x01" "\x00\x00\x00\x00\x00\x00\x00\x00",
      27);
  // Parsing stops when the data runs out and keeps the one child actually present, whatever count
  // was declared.
  parse(d, inflated);
  EXPECT_EQ(d.root().children.size(), 1u);
  // A name length far beyond the data.
  parse(d, std::string("\x00\x00\x00\x00" "\x00" "\x01\x00\x00\x00\x00\x00\x00\x00" "\xff\xff\xff\x7f", 17));
  // The partial child with the impossible name length is discarded, leaving the root childless.
  EXPECT_TRUE(d.root().children.empty());
  // Every cut of a real image.
  DirIndex full;
  Bitmap b;
  full.add_key("/a/b/c", &b);
  const std::string image = image_of(full);
  // Each prefix of a valid image, from empty to complete, must parse with status 0. The last,
  // full-length pass leaves the whole path in d.
  for (size_t n = 0; n <= image.size(); ++n) parse(d, image.substr(0, n));
  EXPECT_NE(d.find_node("/a/b/c"), nullptr);
}

TEST(DirIndex, DeepPathsNeedNoDeepStack) {
  std::string deep;
  // This builds 100000 nested segments. Adding, merging and the parse round trip must not recurse
  // per level, or the stack would overflow.
  for (int i = 0; i < 100000; ++i) deep += "/d";
  DirIndex d;
  Bitmap b;
  d.add_key(deep, &b);
  EXPECT_EQ(merged(d, "/d", -1), (std::set<const Bitmap*>{&b}));
  DirIndex back;
  parse(back, image_of(d));
  EXPECT_NE(back.find_node(deep), nullptr);
}

}  // namespace
}  // namespace vectordb
