#include "models/embed.h"

#include <gtest/gtest.h>

namespace halvex {
namespace {

TEST(DeterministicEmbed, KnownVectorForAbc) {
  // The raw values before normalising, recomputed here to check the norm.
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
