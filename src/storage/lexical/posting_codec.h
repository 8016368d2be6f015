// How postings are packed: (row, count) pairs in row order, each as varints
// of the row's distance to the one before and of the count. A list begins
// at its first row, which is kept beside it (the key of its stored piece).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvex::lexical_store {

inline size_t encode_varint(char* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

inline void put_varint(std::string& out, uint64_t v) {
  char buf[10];
  out.append(buf, encode_varint(buf, v));
}

// One posting: the row's distance to the one before, and the count.
inline void put_posting(std::string& out, uint64_t delta, uint64_t count) {
  char buf[20];
  const size_t n = encode_varint(buf, delta);
  out.append(buf, n + encode_varint(buf + n, count));
}

// False on a truncated or overlong varint.
inline bool get_varint(std::string_view in, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(in[pos++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// Calls `f(row, count)` for each posting of a list whose first row is
// `first`; false when the list is malformed.
template <class F>
bool decode_list(std::string_view list, int64_t first, F&& f) {
  auto row = static_cast<uint64_t>(first);
  for (size_t pos = 0; pos < list.size();) {
    uint64_t delta = 0, count = 0;
    if (!get_varint(list, pos, delta) || !get_varint(list, pos, count)) return false;
    row += delta;
    f(static_cast<int64_t>(row), static_cast<uint32_t>(count));
  }
  return true;
}

}  // namespace halvex::lexical_store
