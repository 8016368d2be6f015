/*
 * Turns text into a fixed-length unit vector, always the same for the same text. SHA-256 of the
 * text and a counter yields eight 32-bit words per digest. Each word is mapped to [-1, 1], and the
 * whole vector is then scaled to length one.
 */
#include "core/embed.h"

#include <cmath>

#include "base/hash.h"

namespace halvex {

namespace embed {

std::vector<float> embed(const std::string& text) {
  std::vector<float> values;
  values.reserve(kDeterministicDimension);
  for (uint32_t n = 0; values.size() < kDeterministicDimension; ++n) {
    auto digest = base::sha256("fake-embed|" + text + ":" + std::to_string(n));
    for (size_t i = 0; i < 32 && values.size() < kDeterministicDimension; i += 4) {
      uint32_t w = (static_cast<uint32_t>(digest[i]) << 24) | (static_cast<uint32_t>(digest[i + 1]) << 16) |
                   (static_cast<uint32_t>(digest[i + 2]) << 8) | static_cast<uint32_t>(digest[i + 3]);
      // Example: word 0 maps to -1 and 0xFFFFFFFF maps to 1.
      double v = (static_cast<double>(w) / 4294967295.0) * 2.0 - 1.0;
      values.push_back(static_cast<float>(v));
    }
  }
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  // A zero sum would mean every value is zero; scaling is skipped so nothing is divided by zero.
  if (sum > 0.0f) {
    float norm = std::sqrt(sum);
    for (float& v : values) v /= norm;
  }
  return values;
}

}  // namespace embed

Result<std::vector<float>> DetEmbedder::embed(const std::string& text) const { return embed::embed(text); }

}  // namespace halvex
