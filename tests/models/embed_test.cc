#include "models/embed.h"

#include <gtest/gtest.h>

namespace halvex {
namespace {

TEST(DeterministicEmbed, KnownVectorForAbc) {
  // Pinned, so that any change to the derivation shows; computed outside
  // this code (Python, hashlib): the 1024 raw values are the big-endian
  // 32-bit words w of SHA-256("fake-embed|abc:0"), SHA-256("fake-embed|abc:1"),
  // ... (eight per digest), each float32(w / 4294967295.0 * 2.0 - 1.0); below
  // are the first four divided by the float32 square root of the float32 sum
  // of all 1024 squares, summed in order.
  std::vector<float> v = embed::embed("abc");
  ASSERT_EQ(v.size(), 1024u);
  EXPECT_FLOAT_EQ(v[0], -0.046207614f);
  EXPECT_FLOAT_EQ(v[1], -0.012439249f);
  EXPECT_FLOAT_EQ(v[2], -0.041339662f);
  EXPECT_FLOAT_EQ(v[3], -0.038060144f);
  float sum = 0;
  for (float x : v) sum += x * x;
  EXPECT_NEAR(sum, 1.0f, 1e-4f);
  EXPECT_EQ(v, embed::embed("abc"));
  EXPECT_NE(v, embed::embed("abd"));
}

TEST(DeterministicEmbed, ProviderAnswersTheSameVector) {
  DetEmbedder e;
  EXPECT_EQ(e.dimension(), 1024u);
  auto r = e.embed("abc");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), embed::embed("abc"));
}

}  // namespace
}  // namespace halvex
