// Digests through OpenSSL's libcrypto, as lowercase hex.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvex::base {

std::array<uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);
std::string to_hex(const uint8_t* data, size_t len);

// Incremental SHA-256 for streamed input.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update_u64_be(uint64_t v);
  std::array<uint8_t, 32> finish();
  std::string finish_hex();

 private:
  void* ctx_;
};

// Constant-time equality of two byte strings of equal length (false when the
// lengths differ; the length is not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// Fills `out` from the operating system's random source.
bool random_bytes(uint8_t* out, size_t len);

}  // namespace halvex::base
