/*
 * Computes a fixed 64-bit hash of a byte string, used as a sparse term id, by choosing a mixing
 * routine by length: up to 16, 17–32, 33–64 bytes, or a loop over 64-byte blocks. Every routine
 * reads 8- or 4-byte words and single bytes through memcpy, so unaligned input is fine, and each
 * path except the short ones of three bytes or fewer ends in the two-word mix hash16. Words are
 * read in host byte order, so the same string can hash differently on a host of the other
 * endianness.
 */
#include "index/detail/vector/sparse_retrieval/sparse_hash.h"

#include <cstring>
#include <utility>

namespace vectordb {
namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

inline uint64_t w64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian host
  return v;
}
inline uint32_t w32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// The r == 0 branch avoids shifting a 64-bit value by 64, which is undefined.
inline uint64_t rot(uint64_t v, int r) { return r == 0 ? v : (v >> r) | (v << (64 - r)); }
inline uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t hash16(uint64_t u, uint64_t v) {
  uint64_t a = shift_mix((u ^ v) * kMul);
  uint64_t b = shift_mix((v ^ a) * kMul);
  return b * kMul;
}

// Folds the 32 bytes at s into the pair (a, b); the long-input path calls it twice per 64-byte
// block.
std::pair<uint64_t, uint64_t> weak32(const char* s, uint64_t a, uint64_t b) {
  const uint64_t w = w64(s), x = w64(s + 8), y = w64(s + 16), z = w64(s + 24);
  a += w;
  b = rot(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += rot(a, 44);
  return {a + z, b + c};
}

uint64_t len0to16(const char* s, uint64_t n) {
  // For 9–16 bytes the first and last 8-byte words overlap when n < 16, so every byte is read
  // without passing the end.
  if (n > 8) {
    const uint64_t a = w64(s), b = w64(s + n - 8);
    return hash16(a, rot(b + n, static_cast<int>(n))) ^ b;
  }
  // For 4–8 bytes the first and last 4-byte words likewise overlap when n < 8.
  if (n >= 4) {
    const uint32_t x = w32(s) << 3;  // kept to 32 bits
    return hash16(n + x, w32(s + n - 4));
  }
  // For 1–3 bytes uses the first, middle and last bytes plus the length; n = 1 reads the same byte
  // three times.
  if (n > 0) {
    const uint8_t a = static_cast<uint8_t>(s[0]);
    const uint8_t b = static_cast<uint8_t>(s[n >> 1]);
    const uint8_t h = static_cast<uint8_t>(s[n - 1]);
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(n) + (static_cast<uint32_t>(h) << 2);
    return shift_mix((y * k2) ^ (z * k3)) * k2;
  }
  // An empty string returns k2 without reading s.
  return k2;
}

// Reads the first two and last two 8-byte words, which overlap for 17–31 bytes and so cover every
// byte.
uint64_t len17to32(const char* s, uint64_t n) {
  const uint64_t a = w64(s) * k1;
  const uint64_t b = w64(s + 8);
  const uint64_t h = w64(s + n - 8) * k2;
  const uint64_t d = w64(s + n - 16) * k0;
  return hash16(rot(a - b, 43) + rot(h, 30) + d, a + rot(b ^ k3, 20) - h + n);
}

// Runs the same rotate-and-add steps over the front and back 32 bytes, then combines the two
// results.
uint64_t len33to64(const char* s, uint64_t n) {
  uint64_t z = w64(s + 24);
  uint64_t a = w64(s) + (n + w64(s + n - 16)) * k0;
  uint64_t b = rot(a + z, 52);
  uint64_t h = rot(a, 37);
  a += w64(s + 8);
  h += rot(a, 7);
  a += w64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + rot(a, 31) + h;
  a = w64(s + 16) + w64(s + n - 32);
  z += w64(s + n - 8);
  b = rot(a + z, 52);
  h = rot(a, 37);
  a += w64(s + n - 24);
  h += rot(a, 7);
  a += w64(s + n - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + rot(a, 31) + h;
  const uint64_t r = shift_mix((vf + ws) * k2 + (wf + vs) * k0);
  return shift_mix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t sparse_term_hash(const char* s, size_t len) {
  const uint64_t n = len;
  if (n <= 16) return len0to16(s, n);
  if (n <= 32) return len17to32(s, n);
  if (n <= 64) return len33to64(s, n);

  // Seeds the state from the last 64 bytes, then walks 64-byte blocks from the start.
  uint64_t x = w64(s + n - 40);
  uint64_t y = w64(s + n - 16) + w64(s + n - 56);
  uint64_t z = hash16(w64(s + n - 48) + n, w64(s + n - 24));
  auto v = weak32(s + n - 64, n, z);
  auto w = weak32(s + n - 32, y + k1, x);
  x = x * k1 + w64(s);
  // end is n − 1 rounded down to a multiple of 64, so the do-while runs at least once: n = 65 or
  // 128 gives end 64 and one pass, n = 129 gives 128 and two; the tail was already taken in by the
  // seeding.
  const uint64_t end = (n - 1) & ~uint64_t{63};
  uint64_t i = 0;
  do {
    const char* p = s + i;
    x = rot(x + y + v.first + w64(p + 8), 37) * k1;
    y = rot(y + v.second + w64(p + 48), 42) * k1;
    x ^= w.second;
    y += v.first + w64(p + 40);
    z = rot(z + w.first, 33) * k1;
    v = weak32(p, v.second * k1, x + w.first);
    w = weak32(p + 32, z + w.second, y + w64(p + 16));
    // The swap exchanges the roles of z and x for the next block.
    std::swap(z, x);
    i += 64;
  } while (i < end);
  return hash16(hash16(v.first, w.first) + shift_mix(y) * k1 + z, hash16(v.second, w.second) + x);
}

}  // namespace vectordb
