/*
 * Two embedders. The deterministic one chains SHA-256 digests of the text into 1024 values in [-1,
 * 1] and scales them to unit length, and DetEmbedder simply returns that. OpenAiEmbed posts the
 * text to {api_base}/embeddings through llm::post, takes data[0].embedding and refuses it unless
 * every value is a number a float can hold and the count equals its dimension.
 */
#include "models/embed.h"

#include <cmath>

#include "base/hash.h"
#include "contract/json.h"
#include "models/llm.h"

namespace halvex {

namespace embed {

std::vector<float> embed(const std::string& text) {
  std::vector<float> values;
  values.reserve(kDeterministicDimension);
  // Each digest yields 8 values, so 1024 values take digests for n = 0 to 127; the counter makes
  // each digest's input differ.
  for (uint32_t n = 0; values.size() < kDeterministicDimension; ++n) {
    auto digest = base::sha256("fake-embed|" + text + ":" + std::to_string(n));
    for (size_t i = 0; i < 32 && values.size() < kDeterministicDimension; i += 4) {
      // Reads four digest bytes as one big-endian 32-bit word.
      uint32_t w = (static_cast<uint32_t>(digest[i]) << 24) | (static_cast<uint32_t>(digest[i + 1]) << 16) |
                   (static_cast<uint32_t>(digest[i + 2]) << 8) | static_cast<uint32_t>(digest[i + 3]);
      // Maps the word onto [-1, 1]: 0 gives -1, 4294967295 gives 1, and 2147483648 gives a value
      // just above 0.
      double v = (static_cast<double>(w) / 4294967295.0) * 2.0 - 1.0;
      values.push_back(static_cast<float>(v));
    }
  }
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  // The sum is zero only when every value is zero; the check avoids dividing by zero, and
  // otherwise the squares sum to 1 within float rounding.
  if (sum > 0.0f) {
    float norm = std::sqrt(sum);
    for (float& v : values) v /= norm;
  }
  return values;
}

}  // namespace embed

Result<std::vector<float>, base::Failure> DetEmbedder::embed(const std::string& text) const {
  return embed::embed(text);
}

}  // namespace halvex

namespace halvex {

namespace {
// At and beyond this magnitude an f64 rounds to an infinite f32.
constexpr double kF32Overflow = 0x1.ffffffp+127;
}  // namespace

OpenAiEmbed::OpenAiEmbed(std::optional<uint64_t> requested_dimension, std::string api_base, std::string api_key,
                         std::string model, uint64_t timeout_ms)
    : requested_dimension_(requested_dimension), api_base_(std::move(api_base)), api_key_(std::move(api_key)),
      model_(std::move(model)), timeout_ms_(timeout_ms),
      dimension_(requested_dimension ? static_cast<uint32_t>(*requested_dimension) : embed::kDeterministicDimension) {}

Result<std::vector<float>, base::Failure> OpenAiEmbed::embed(const std::string& text) const {
  using contract::Value;
  Value body = Value::object({{"input", Value::array({Value(text)})}, {"model", model_}});
  // The dimensions field is sent only when a dimension was requested; otherwise the provider's own
  // length must equal 1024.
  if (requested_dimension_) body["dimensions"] = Value(*requested_dimension_);
  auto answer = llm::post(api_base_ + "/embeddings", api_key_, body, timeout_ms_);
  // Only failures of the HTTP exchange get the "embed http: " prefix; a body that is not JSON
  // keeps its text as is.
  if (!answer.ok()) return Err{llm::prefixed(answer.error(), "embed http: ")};
  const Value* embedding = nullptr;
  // A missing, non-array or empty data leaves embedding null, which the next check refuses.
  if (const Value* data = answer->find("data"); data && data->is_array() && !data->as_array().empty()) {
    embedding = data->as_array()[0].find("embedding");
  }
  if (embedding == nullptr || !embedding->is_array()) return Err{llm::refused("embeddings 响应缺 data[0].embedding")};
  std::vector<float> out;
  out.reserve(embedding->as_array().size());
  for (const Value& v : embedding->as_array()) {
    if (!v.is_number()) return Err{llm::refused("embedding 非数值")};
    double d = v.to_f64();
    // Written as a negated less-than so NaN, for which every comparison is false, is refused too;
    // 1e39, beyond the float maximum of about 3.4e38, is refused as well.
    if (!(std::fabs(d) < kF32Overflow)) return Err{llm::refused("embedding contains a non-finite value")};
    out.push_back(static_cast<float>(d));
  }
  if (out.size() != dimension_) {
    return Err{llm::refused("embedding dimension mismatch: provider returned " + std::to_string(out.size()) +
                            ", configured index dimension is " + std::to_string(dimension_))};
  }
  return out;
}

}  // namespace halvex
