/*
 * Computes SHA-256 and MD5 digests through libcrypto's EVP interface and turns them into lowercase
 * hex. The SHA-256 algorithm is fetched once and shared by the one-shot and streamed forms. Sha256
 * owns one digest context from construction to destruction, taking any number of update calls
 * before finish. Also compares byte strings without an early exit and draws random bytes.
 */
#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace halvex::base {

std::string to_hex(const uint8_t* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    // High nibble first: the byte 0xa5 gives "a5".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

namespace {

// Fetched once: an implicit fetch on every digest costs more than hashing a
// small text.
const EVP_MD* sha256_md() {
  // The static is initialised once, thread-safely by the language rules; if the explicit fetch
  // fails, the built-in SHA-256 is used. The fetched reference is kept for the life of the
  // process.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A context that cannot be made or started aborts the process, so every Sha256 holds a working
  // context.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
void Sha256::update_u64_be(uint64_t v) {
  uint8_t b[8];
  // Most significant byte first: 0x0102 is hashed as the eight bytes 00 00 00 00 00 00 01 02.
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b, 8);
}
std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  return out;
}
std::string Sha256::finish_hex() {
  auto d = finish();
  return to_hex(d.data(), d.size());
}

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, sha256_md(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return to_hex(d.data(), d.size());
}

std::string md5_hex(std::string_view bytes) {
  uint8_t out[16];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return to_hex(out, 16);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// True only when RAND_bytes reports success with 1.
bool random_bytes(uint8_t* out, size_t len) { return RAND_bytes(out, static_cast<int>(len)) == 1; }

}  // namespace halvex::base
