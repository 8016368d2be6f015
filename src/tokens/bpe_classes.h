// Character classes of the pre-split patterns: \p{L}, \p{N}, \s and the case
// groups of o200k, from the Unicode 16.0 character database, the version the
// published encoder's patterns were made with. tools/unicode_classes turns
// the database (third_party/ucd, fetched and checked by scripts/setup) into a
// sorted list of ranges at build time; a two-level table made from those
// ranges once answers every lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvex::bpe::classes {

constexpr uint8_t kL = 1;       // \p{L}
constexpr uint8_t kN = 2;       // \p{N}
constexpr uint8_t kWs = 4;      // \s, the Unicode White_Space property
constexpr uint8_t kCrLf = 8;    // \r or \n
constexpr uint8_t kUpper = 16;  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
constexpr uint8_t kLower = 32;  // [\p{Ll}\p{Lm}\p{Lo}\p{M}]

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Code points first..last (inclusive) share `classes`.
struct Range {
  uint32_t first;
  uint32_t last;
  uint8_t classes;
};

// The generated ranges: sorted, disjoint, no two adjacent ranges with the same
// classes; code points outside every range have no class.
std::span<const Range> ranges();

// Lookup by blocks of 256 code points: `stage` holds each block's index into
// `blocks`, where equal blocks are stored once.
class Table {
 public:
  static const Table& get() {
    static const Table table;
    return table;
  }

  uint8_t operator()(uint32_t c) const {
    if (c > kMaxCodePoint) return 0;
    return blocks_[(static_cast<size_t>(stage_[c >> 8]) << 8) | (c & 0xFF)];
  }
  const uint16_t* stage() const { return stage_; }
  // The first block is always that of U+0000..U+00FF.
  const uint8_t* blocks() const { return blocks_.data(); }

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

 private:
  Table();
  uint16_t stage_[(kMaxCodePoint + 1) >> 8];
  std::vector<uint8_t> blocks_;
};

}  // namespace halvex::bpe::classes
