// Little-endian binary records over iostreams for the engine's saved files.
// The reader knows how many bytes remain and refuses any length or count that
// asks for more, so a truncated or hostile file can neither over-read nor make
// the engine allocate more than the file holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace vectordb {

// Strings are written as a u32 length, or 0xFFFFFFFF followed by a u64 length
// when the length does not fit below that escape, then the bytes.
inline constexpr uint32_t kLongStringEscape = 0xFFFFFFFFu;

class BinaryWriter {
 public:
  explicit BinaryWriter(std::ostream& out) : out_(out) {}

  template <typename T>
  void put(T value) {
    static_assert(std::is_arithmetic_v<T>);
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // the supported hosts are little-endian
    out_.write(bytes, sizeof(T));
  }

  void put_bytes(const char* data, size_t n) {
    if (n > 0) out_.write(data, static_cast<std::streamsize>(n));
  }

  template <typename T>
  void put_array(const std::vector<T>& values) {
    static_assert(std::is_arithmetic_v<T>);
    put_bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
  }

  // Writes a string record; returns its length + 4 (the escape's extra eight
  // bytes are not counted).
  size_t put_str(const std::string& s) {
    if (s.size() < kLongStringEscape) {
      put<uint32_t>(static_cast<uint32_t>(s.size()));
    } else {
      put<uint32_t>(kLongStringEscape);
      put<uint64_t>(s.size());
    }
    put_bytes(s.data(), s.size());
    return s.size() + 4;
  }

  // Whether every write so far reached the stream.
  bool ok() const { return out_.good(); }

 private:
  std::ostream& out_;
};

class BinaryReader {
 public:
  // Measures what remains of a seekable stream; an unseekable one is read
  // without a known end (lengths are then still read piecewise, never
  // allocated up front).
  explicit BinaryReader(std::istream& in) : in_(in) {
    const std::streampos here = in_.tellg();
    if (here != std::streampos(-1) && in_.seekg(0, std::ios::end)) {
      const std::streampos end = in_.tellg();
      in_.seekg(here);
      if (end != std::streampos(-1) && end >= here) {
        remaining_ = static_cast<uint64_t>(end - here);
        known_ = true;
      }
    }
    in_.clear(in_.rdstate() & ~std::ios::failbit);
  }

  uint64_t remaining() const { return known_ ? remaining_ : std::numeric_limits<uint64_t>::max(); }

  template <typename T>
  bool get(T& value) {
    static_assert(std::is_arithmetic_v<T>);
    char bytes[sizeof(T)];
    if (!take(bytes, sizeof(T))) return false;
    std::memcpy(&value, bytes, sizeof(T));
    return true;
  }

  bool get_bytes(std::string& out, uint64_t n) {
    out.clear();
    if (n > remaining()) return false;
    constexpr uint64_t kChunk = 1 << 20;
    while (n > 0) {
      const size_t piece = static_cast<size_t>(n < kChunk ? n : kChunk);
      const size_t at = out.size();
      out.resize(at + piece);
      if (!take(out.data() + at, piece)) return false;
      n -= piece;
    }
    return true;
  }

  // Reads `n` elements; false when the stream holds fewer.
  template <typename T>
  bool get_array(std::vector<T>& out, uint64_t n) {
    static_assert(std::is_arithmetic_v<T>);
    out.clear();
    if (n > remaining() / sizeof(T)) return false;
    std::string raw;
    if (!get_bytes(raw, n * sizeof(T))) return false;
    out.resize(static_cast<size_t>(n));
    if (n > 0) std::memcpy(out.data(), raw.data(), raw.size());
    return true;
  }

  bool get_str(std::string& out) {
    out.clear();
    uint32_t short_len = 0;
    if (!get(short_len)) return false;
    uint64_t len = short_len;
    if (short_len == kLongStringEscape && !get(len)) return false;
    return get_bytes(out, len);
  }

  // Whether a record of at least `n` more bytes could still follow.
  bool has(uint64_t n) const { return n <= remaining(); }

 private:
  bool take(char* dst, size_t n) {
    if (n > remaining()) return false;
    in_.read(dst, static_cast<std::streamsize>(n));
    if (static_cast<size_t>(in_.gcount()) != n) {
      remaining_ = 0;
      known_ = true;
      return false;
    }
    if (known_) remaining_ -= n;
    return true;
  }

  std::istream& in_;
  uint64_t remaining_ = 0;
  bool known_ = false;
};

}  // namespace vectordb
