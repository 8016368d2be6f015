// DirIndex: the values of a path field laid out as a trie of path segments,
// so that a filter can collect every value at or below a directory down to a
// given depth. The trie only points at the field group's bitmaps; it never
// owns or reads them. Every walk is iterative, so a deep path cannot exhaust
// the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/binary_stream.h"
#include "index/detail/scalar/bitmap_holder/bitmap.h"

namespace vectordb {

struct TrieNode {
  TrieNode(std::string node_name, TrieNode* node_parent)
      : name(std::move(node_name)), parent(node_parent) {}
  TrieNode(const TrieNode&) = delete;
  TrieNode& operator=(const TrieNode&) = delete;
  // Tears the subtree down without recursion.
  ~TrieNode();

  std::string name;
  TrieNode* parent;
  std::unordered_map<std::string, std::unique_ptr<TrieNode>> children;
  const Bitmap* leaf_bitmap = nullptr;
  bool is_leaf = false;
};

class DirIndex {
 public:
  DirIndex();
  virtual ~DirIndex();
  DirIndex(const DirIndex&) = delete;
  DirIndex& operator=(const DirIndex&) = delete;

  // The non-empty pieces of `path` cut at every "/".
  static std::vector<std::string> split_path(const std::string& path);

  TrieNode* find_node(const std::string& path) const;
  void add_key(const std::string& path, const Bitmap* bitmap);
  void bind_leaf_bitmap(TrieNode* node, const Bitmap* bitmap);
  // Appends the bitmaps at and below `path`'s node, `depth` levels down
  // (-1: the whole subtree).
  void get_merged_bitmaps(const std::string& path, int32_t depth,
                          std::vector<const Bitmap*>& out) const;

  // Pre-order node records: name, is-leaf byte, u64 child count, children.
  virtual int serialize_to_stream(BinaryWriter& out) const;
  // Replaces the trie by the one read. A stream that ends early, or announces
  // more than it holds, ends the reading quietly with what was read so far.
  virtual int parse_from_stream(BinaryReader& in);

  const TrieNode& root() const { return *root_; }
  const std::vector<const Bitmap*>* extra_leaf_bitmaps(const TrieNode* node) const;

 private:
  std::unique_ptr<TrieNode> root_;
  std::unordered_map<const TrieNode*, std::vector<const Bitmap*>> extra_leaf_bitmaps_;
};

}  // namespace vectordb
