/*
 * Keeps path values as a trie of segment nodes: add_key cuts a path with split_path, creates any
 * missing nodes down from the root, marks the last node a leaf and binds the given bitmap to it,
 * and any further distinct bitmap for that node is kept in extra_leaf_bitmaps_. get_merged_bitmaps
 * collects those bitmaps over a subtree, and the stream methods write and read pre-order node
 * records, all with explicit stacks. A parsed trie carries names and leaf flags only, so it holds
 * no bitmaps until they are bound again.
 */
#include "index/detail/scalar/bitmap_holder/dir_index.h"

#include <algorithm>
#include <utility>

namespace vectordb {
namespace {

// The smallest node record: empty name (4), is-leaf (1), child count (8).
constexpr uint64_t kMinNodeRecord = 13;

// Reads one node record. `complete` tells whether all three fields were read;
// a record whose name could not be read yields no node.
std::unique_ptr<TrieNode> read_node(BinaryReader& in, TrieNode* parent, uint64_t& child_count,
                                    bool& complete) {
  // Cleared first so that every early return reports no children and an incomplete record.
  child_count = 0;
  complete = false;
  std::string name;
  if (!in.get_str(name)) return nullptr;
  auto node = std::make_unique<TrieNode>(std::move(name), parent);
  uint8_t leaf = 0;
  // A name read without the rest still yields a node; `complete` stays false so the caller
  // attaches it and then stops.
  if (!in.get(leaf)) return node;
  node->is_leaf = leaf == 1;
  uint64_t count = 0;
  if (!in.get(count)) return node;
  child_count = count;
  complete = true;
  return node;
}

}  // namespace

// Moves every child onto a local stack before the node goes away, so each node is destroyed with
// an empty children map and unique_ptr destruction never nests.
TrieNode::~TrieNode() {
  std::vector<std::unique_ptr<TrieNode>> pending;
  for (auto& [_, child] : children) pending.push_back(std::move(child));
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<TrieNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& [_, child] : node->children) pending.push_back(std::move(child));
    node->children.clear();
  }
}

// The root has an empty name and no parent; it matches the empty path and is never a segment.
DirIndex::DirIndex() : root_(std::make_unique<TrieNode>("", nullptr)) {}

DirIndex::~DirIndex() {
  extra_leaf_bitmaps_.clear();
  root_.reset();
}

std::vector<std::string> DirIndex::split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // `<=` lets the piece after the last slash be taken; for "/a//b/" the pieces are "a" and "b",
  // and both "" and "/" give none.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// An empty or all-slash path yields the root; a missing segment yields nullptr.
TrieNode* DirIndex::find_node(const std::string& path) const {
  TrieNode* node = root_.get();
  for (const std::string& part : split_path(path)) {
    auto it = node->children.find(part);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

void DirIndex::add_key(const std::string& path, const Bitmap* bitmap) {
  TrieNode* node = root_.get();
  for (std::string& part : split_path(path)) {
    auto it = node->children.find(part);
    if (it == node->children.end()) {
      auto child = std::make_unique<TrieNode>(part, node);
      it = node->children.emplace(std::move(part), std::move(child)).first;
    }
    node = it->second.get();
  }
  // A path with no segments makes the root itself a leaf.
  node->is_leaf = true;
  bind_leaf_bitmap(node, bitmap);
}

void DirIndex::bind_leaf_bitmap(TrieNode* node, const Bitmap* bitmap) {
  // The first bitmap for a node goes to leaf_bitmap; later distinct ones are appended once each,
  // and a null node or bitmap changes nothing.
  if (node == nullptr || bitmap == nullptr) return;
  if (node->leaf_bitmap == nullptr) {
    node->leaf_bitmap = bitmap;
    return;
  }
  if (node->leaf_bitmap == bitmap) return;
  auto& extra = extra_leaf_bitmaps_[node];
  if (std::find(extra.begin(), extra.end(), bitmap) == extra.end()) extra.push_back(bitmap);
}

const std::vector<const Bitmap*>* DirIndex::extra_leaf_bitmaps(const TrieNode* node) const {
  auto it = extra_leaf_bitmaps_.find(node);
  return it == extra_leaf_bitmaps_.end() ? nullptr : &it->second;
}

void DirIndex::get_merged_bitmaps(const std::string& path, int32_t depth,
                                  std::vector<const Bitmap*>& out) const {
  const TrieNode* start = find_node(path);
  if (start == nullptr) return;
  // The start node is level 0, so depth 0 yields only its own bitmaps and depth 1 adds its
  // children's; any negative depth other than -1 also stops at the start node.
  std::vector<std::pair<const TrieNode*, int64_t>> pending = {{start, 0}};
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    if (node->is_leaf) {
      if (node->leaf_bitmap != nullptr) out.push_back(node->leaf_bitmap);
      if (const auto* extra = extra_leaf_bitmaps(node)) out.insert(out.end(), extra->begin(), extra->end());
    }
    if (depth != -1 && level >= depth) continue;
    for (const auto& [_, child] : node->children) pending.emplace_back(child.get(), level + 1);
  }
}

// The root is written first with its empty name; children come in the reverse of the map's
// iteration order.
int DirIndex::serialize_to_stream(BinaryWriter& out) const {
  std::vector<const TrieNode*> pending = {root_.get()};
  while (!pending.empty()) {
    const TrieNode* node = pending.back();
    pending.pop_back();
    out.put_str(node->name);
    out.put<uint8_t>(node->is_leaf ? 1 : 0);
    out.put<uint64_t>(node->children.size());
    // Each child's whole subtree is written before its next sibling.
    for (const auto& [_, child] : node->children) pending.push_back(child.get());
  }
  return 0;
}

int DirIndex::parse_from_stream(BinaryReader& in) {
  extra_leaf_bitmaps_.clear();
  uint64_t root_children = 0;
  bool complete = false;
  std::unique_ptr<TrieNode> root = read_node(in, nullptr, root_children, complete);
  // With no readable root record the trie becomes an empty root.
  if (!root) root = std::make_unique<TrieNode>("", nullptr);
  // (node, children still to read) along the path being read.
  std::vector<std::pair<TrieNode*, uint64_t>> pending;
  if (complete) pending.emplace_back(root.get(), root_children);
  while (!pending.empty()) {
    auto& [parent, left] = pending.back();
    // Fewer than 13 bytes left means no further record can fit.
    if (left == 0 || !in.has(kMinNodeRecord)) {
      if (left != 0) break;  // announced more children than the data holds
      pending.pop_back();
      continue;
    }
    --left;
    TrieNode* parent_node = parent;
    uint64_t grandchildren = 0;
    std::unique_ptr<TrieNode> child = read_node(in, parent_node, grandchildren, complete);
    if (!child) break;
    TrieNode* raw = child.get();
    // A repeated name replaces the earlier child and drops its subtree.
    parent_node->children[raw->name] = std::move(child);
    // The partly read child stays attached, but its children are not read.
    if (!complete) break;
    pending.emplace_back(raw, grandchildren);
  }
  // The trie read so far replaces the old one even when reading stopped early; the result is
  // always 0.
  root_ = std::move(root);
  return 0;
}

}  // namespace vectordb
