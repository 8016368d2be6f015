// The rank table of a BPE vocabulary as one flat, position-independent block
// of memory: a header, the token bytes, a hash table from bytes to rank, a
// Bloom filter in front of it and a direct table of two-byte tokens. The
// build writes the blocks of the published vocabularies into the program
// (tools/bpe_table), so loading one is only checking its header.
//
// Standalone: the build tool compiles this without the rest of halvex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace halvex::bpe::table {

using Rank = uint32_t;
inline constexpr Rank kNoRank = std::numeric_limits<Rank>::max();

struct Slot {
  uint64_t head;  // first 8 bytes of the key, zero-padded
  Rank rank;      // kNoRank when the slot is empty
  uint32_t len;
};

struct TokenBytes {
  uint32_t offset;
  uint32_t len;  // 0: no token has this rank
};

inline constexpr char kMagic[8] = {'h', 'v', 'x', 'b', 'p', 'e', '0', '2'};

struct Header {
  char magic[8];
  uint32_t token_count;  // entries of the tokens array: the largest rank + 1
  uint32_t slot_count;   // a power of two
  uint32_t filter_blocks;  // a power of two, at least 2
  uint32_t filter_shift;   // 64 - log2(filter_blocks)
  uint32_t max_len;        // longest token, in bytes
  uint32_t reserved;
  uint64_t bytes_size;
  uint64_t tokens_offset, slots_offset, filter_offset, pair2_offset, bytes_offset, joins_offset;
  Rank byte_rank[256];
};

inline uint64_t mix(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ull) * (b ^ 0xD6E8FEB86659FD93ull);
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The first up to 8 bytes of a key, zero-padded (the whole key when n <= 8).
inline uint64_t head8(const uint8_t* p, size_t n) {
  if (n >= 8) return load64(p);
  if (n >= 4) {
    uint64_t lo = load32(p);
    uint64_t hi = load32(p + n - 4);
    return lo | (hi << ((n - 4) * 8));  // the overlap holds the same bytes
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (i * 8);
  return v;
}

inline uint64_t hash_bytes(const uint8_t* p, size_t n, uint64_t head) {
  if (n <= 8) return mix(head, n);
  if (n <= 16) return mix(head, load64(p + n - 8) ^ (static_cast<uint64_t>(n) << 56));
  uint64_t h = mix(head, n);
  size_t i = 8;
  for (; i + 8 <= n; i += 8) h = mix(h, load64(p + i));
  return mix(h, load64(p + n - 8));
}

inline uint64_t filter_bits(uint64_t h) { return (1ull << (h & 63)) | (1ull << ((h >> 6) & 63)); }

// Builds the block from the published "base64 rank" lines. On malformed
// input answers "" and sets *error.
std::string build(std::string_view ranks_text, std::string* error);

// A checked view of a block; the block must outlive it and be 8-byte aligned.
class View {
 public:
  // Checks the header and that every array lies inside the block.
  bool open(std::string_view block, std::string* error);

  Rank lookup2(const uint8_t* p) const { return pair2_[(static_cast<size_t>(p[0]) << 8) | p[1]]; }

  Rank lookup(const uint8_t* p, size_t n) const {
    if (n == 2) return lookup2(p);
    if (n > max_len_ || n == 0) return kNoRank;
    uint64_t head = head8(p, n);
    uint64_t h = hash_bytes(p, n, head);
    uint64_t bits = filter_bits(h);
    if ((filter_[h >> filter_shift_] & bits) != bits) return kNoRank;
    size_t i = h & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.rank == kNoRank) return kNoRank;
      if (s.head == head && s.len == n &&
          (n <= 8 || std::memcmp(bytes_ + tokens_[s.rank].offset + 8, p + 8, n - 8) == 0))
        return s.rank;
      i = (i + 1) & mask_;
    }
  }

  Rank byte_rank(uint8_t b) const { return byte_rank_[b]; }
  // Whether some token holds byte a directly followed by byte b. When none
  // does, no merge ever joins the parts on either side of such a pair, and
  // the two sides of a piece can be merged on their own.
  bool joins(uint8_t a, uint8_t b) const {
    size_t i = (static_cast<size_t>(a) << 8) | b;
    return (joins_[i >> 6] >> (i & 63)) & 1;
  }
  size_t token_count() const { return token_count_; }
  // The bytes of a rank, or an empty view when no token has it.
  std::string_view token(Rank r) const {
    if (r >= token_count_) return {};
    return {reinterpret_cast<const char*>(bytes_) + tokens_[r].offset, tokens_[r].len};
  }

 private:
  const TokenBytes* tokens_ = nullptr;
  const Slot* slots_ = nullptr;
  const uint64_t* filter_ = nullptr;
  const Rank* pair2_ = nullptr;
  const uint8_t* bytes_ = nullptr;
  const Rank* byte_rank_ = nullptr;
  const uint64_t* joins_ = nullptr;
  size_t token_count_ = 0;
  size_t mask_ = 0;
  unsigned filter_shift_ = 63;
  size_t max_len_ = 0;
};

}  // namespace halvex::bpe::table
