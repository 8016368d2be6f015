/*
 * Checks hashing, constant-time comparison, OS error text and the clock's 128-bit text against
 * fixed expected values.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/os_error.h"

namespace halvex::base {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // Two updates of "a" and "bc" must give the same digest as hashing "abc" at once.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(Hash, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("token", "token"));
  EXPECT_FALSE(constant_time_equal("token", "tokem"));
  // A length difference alone makes the texts unequal.
  EXPECT_FALSE(constant_time_equal("token", "token2"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(OsError, AppendsTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");
}

TEST(Clock, U128Text) {
  EXPECT_EQ(u128_to_string(0), "0");
  // The value 184467440737095516155 exceeds 64 bits, so its digits must come from the full 128-bit
  // value.
  unsigned __int128 big = static_cast<unsigned __int128>(UINT64_MAX) * 10 + 5;
  EXPECT_EQ(u128_to_string(big), "184467440737095516155");
  ManualClock c(1500);
  EXPECT_EQ(c.now_unix_ms(), 1500u);
  // 1500 ms plus 2 ms gives 1502 ms, which is 1502000000 ns.
  c.advance_ms(2);
  EXPECT_EQ(u128_to_string(c.now_unix_ns()), "1502000000");
}

}  // namespace
}  // namespace halvex::base
