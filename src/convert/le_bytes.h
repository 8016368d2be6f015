// Little-endian reads from byte strings for the binary format readers. The
// caller has checked that the bytes are there.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace halvex::binary_office {

inline uint16_t le_u16(std::string_view d, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[off]) |
                               (static_cast<unsigned char>(d[off + 1]) << 8));
}
inline uint32_t le_u32(std::string_view d, size_t off) {
  return le_u16(d, off) | (static_cast<uint32_t>(le_u16(d, off + 2)) << 16);
}
inline uint64_t le_u64(std::string_view d, size_t off) {
  return le_u32(d, off) | (static_cast<uint64_t>(le_u32(d, off + 4)) << 32);
}
inline double le_f64(std::string_view d, size_t off) {
  const uint64_t bits = le_u64(d, off);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// An RK number of the spreadsheet formats: a 30-bit integer or the top 30
// bits of a double, optionally divided by 100.
inline double rk_number(uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  if (rk & 1) v /= 100;
  return v;
}

}  // namespace halvex::binary_office
