// Builds zip archives in memory for the converter tests: well-formed ones
// through libzip's writer, and hand-assembled ones whose headers can lie.
#pragma once

#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace office_test {

using Entries = std::vector<std::pair<std::string, std::string>>;

// An archive holding `entries` in this order, deflated unless `store`.
inline std::string make_zip(const Entries& entries, bool store = false) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buf) throw std::runtime_error("zip_source_buffer_create");
  zip_source_keep(buf);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip_open_from_source");
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add " + name);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buf, &st) == 0 && st.size > 0) {
    out.resize(st.size);
    zip_source_open(buf);
    zip_source_read(buf, out.data(), st.size);
    zip_source_close(buf);
  }
  zip_source_free(buf);
  zip_error_fini(&error);
  return out;
}

// One entry of a hand-assembled archive: `data` is written as it stands, the
// sizes and the checksum are whatever the test wants the headers to say.
struct RawEntry {
  std::string name;
  uint16_t method = 0;  // 0 stored, 8 deflated
  std::string data;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;
  uint32_t size = 0;
};

inline uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}
inline uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
inline void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The first entry of an archive made by libzip, with its real sizes.
inline RawEntry raw_entry(const std::string& name, const std::string& content, bool store = false) {
  std::string z = make_zip({{name, content}}, store);
  RawEntry e;
  e.name = name;
  e.method = le16(z, 8);
  e.crc = le32(z, 14);
  e.compressed_size = le32(z, 18);
  e.size = le32(z, 22);
  size_t data_at = 30 + le16(z, 26) + le16(z, 28);
  e.data = z.substr(data_at, e.compressed_size);
  return e;
}

// A raw deflate stream of `n` zero bytes (n >= 1) in one block of fixed
// codes: a literal 0, then copies of 258 bytes at distance 1. Costs 13 bits
// per 258 bytes, so a gigabyte fits in about 6.5 MB: the stuff of zip bombs,
// made without inflating anything.
inline std::string deflate_zeros(uint64_t n) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  auto put = [&](uint64_t value, int count) {  // LSB first
    acc |= value << bits;
    bits += count;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  auto code = [&](uint32_t c, int len) {  // Huffman codes go MSB first
    uint64_t rev = 0;
    for (int i = 0; i < len; ++i) rev |= static_cast<uint64_t>((c >> i) & 1) << (len - 1 - i);
    put(rev, len);
  };
  put(1, 1);  // final block
  put(1, 2);  // fixed codes
  code(0x30, 8);  // literal 0
  uint64_t rest = n - 1;
  // Length 258 (code 11000101) and distance 1 (code 00000), bit-reversed.
  const uint64_t copy = 0xA3;
  for (; rest >= 258; rest -= 258) put(copy, 13);
  for (; rest > 0; --rest) code(0x30, 8);
  code(0, 7);  // end of block
  if (bits > 0) put(0, 8 - bits);
  return out;
}

inline uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A deflated entry of `n` zeros whose header says `declared` bytes.
inline RawEntry zero_bomb(const std::string& name, uint64_t n, uint32_t declared) {
  RawEntry e;
  e.name = name;
  e.method = 8;
  e.data = deflate_zeros(n);
  e.compressed_size = static_cast<uint32_t>(e.data.size());
  e.size = declared;
  return e;
}

inline std::string assemble(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    uint32_t offset = static_cast<uint32_t>(out.size());
    auto header = [&](std::string& s, bool is_central) {
      put32(s, is_central ? 0x02014b50 : 0x04034b50);
      if (is_central) put16(s, 20);
      put16(s, 20);
      put16(s, 0);
      put16(s, e.method);
      put16(s, 0);
      put16(s, 0x21);
      put32(s, e.crc);
      put32(s, e.compressed_size);
      put32(s, e.size);
      put16(s, static_cast<uint16_t>(e.name.size()));
      put16(s, 0);
      if (is_central) {
        put16(s, 0);
        put16(s, 0);
        put16(s, 0);
        put32(s, 0);
        put32(s, offset);
      }
      s += e.name;
    };
    header(out, false);
    out += e.data;
    header(central, true);
  }
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace office_test
