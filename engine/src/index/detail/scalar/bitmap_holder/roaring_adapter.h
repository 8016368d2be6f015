// The one place that knows the installed CRoaring (0.2.66). Its C++ class is
// the global `::Roaring`; closed-range add, lazy OR and the repair after it
// exist only in the C API, reached through the public `.roaring` member.
// Everything else in the engine calls these helpers instead of the library.
#pragma once

#include <roaring/roaring.hh>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vectordb::roaring_adapter {

using RoaringBitmap = ::Roaring;

// Adds every offset from `first` to `last`, both included.
inline void add_range_closed(RoaringBitmap& r, uint32_t first, uint32_t last) {
  roaring_bitmap_add_range_closed(&r.roaring, first, last);
}

inline void add_many(RoaringBitmap& r, const uint32_t* values, size_t n) {
  if (n > 0) roaring_bitmap_add_many(&r.roaring, n, values);
}

// ORs `other` into `r` without keeping cardinalities up to date (bitset
// conversion enabled); `repair_after_lazy` must follow the last lazy OR.
inline void lazy_or_inplace(RoaringBitmap& r, const RoaringBitmap& other) {
  roaring_bitmap_lazy_or_inplace(&r.roaring, &other.roaring, true);
}

inline void repair_after_lazy(RoaringBitmap& r) {
  roaring_bitmap_repair_after_lazy(&r.roaring);
}

inline void clear(RoaringBitmap& r) { roaring_bitmap_clear(&r.roaring); }

// The portable (cross-language) image of `r`.
std::string portable_image(const RoaringBitmap& r);

// Reads an image from the start of `bytes` without reading past its end.
// `portable` selects the portable format or the library's native one. The
// containers are checked before the bitmap is handed out, since the library
// trusts their contents and a hostile image could make later operations write
// out of bounds. Returns nothing when the image is short or malformed.
std::optional<RoaringBitmap> read_image(const std::string& bytes, bool portable);

}  // namespace vectordb::roaring_adapter
