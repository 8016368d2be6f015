// Bitmap: the engine's set of 32-bit row offsets. Up to 32 members live in an
// ordered set; the 33rd distinct member moves them into a compressed roaring
// bitmap. Callers see only the set. Not safe for concurrent use: even
// get_count writes the count cache.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "index/detail/scalar/bitmap_holder/roaring_adapter.h"

namespace vectordb {

class Bitmap;
using BitmapPtr = std::shared_ptr<Bitmap>;

class Bitmap {
 public:
  // A small set may hold this many members; one more promotes it.
  static constexpr size_t kSmallSetMax = 32;

  Bitmap() = default;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  void Set(uint32_t offset);
  // Adds [begin, end). Always leaves the bitmap compressed.
  void SetRange(uint32_t begin, uint32_t end);
  void SetMany(const std::vector<uint32_t>& offsets);
  void Unset(uint32_t offset);
  bool Isset(uint32_t offset) const;

  uint32_t get_count();
  bool empty() const;
  void clear();
  // Becomes an exact copy of `other` (members and form). Throws
  // std::runtime_error when the library cannot allocate.
  void copy(const Bitmap& other);

  void Union(const Bitmap& other);
  void Union(const Bitmap* other);
  // ORs every listed bitmap into this one; compressed inputs lazily with one
  // repair at the end. Leaves only the small entries in `others`, reordered.
  void FastUnion(std::vector<const Bitmap*>& others);
  void Intersect(const Bitmap& other);
  void Intersect(const Bitmap* other);
  void Exclude(const Bitmap& other);
  void Exclude(const Bitmap* other);

  // All members, ascending.
  void get_set_list(std::vector<uint32_t>& out) const;
  // Moves a compressed bitmap to the small form whatever its size.
  void to_set();

  // The portable roaring image (promotes a small bitmap first).
  void SerializeToString(std::string& out);
  // Replaces the members by the image at the start of `bytes`, reading no
  // further than its end; demotes to the small form when 32 members or fewer.
  // Throws std::runtime_error (the bitmap left empty) when it cannot be read.
  void ParseFromString(const std::string& bytes, bool portable);

  // Whether the members are in the compressed form.
  bool is_compressed() const { return use_roaring_; }

 private:
  void promote();
  void invalidate_count() { count_cached_ = false; }

  roaring_adapter::RoaringBitmap roaring_;
  std::set<uint32_t> small_set_;
  bool use_roaring_ = false;
  uint32_t cached_count_ = 0;
  bool count_cached_ = false;
};

}  // namespace vectordb
