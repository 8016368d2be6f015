// Embedding providers: the interface, the OpenAI-compatible client and the
// deterministic test embedder.
//
// Locks: none. An embedder holds only its settings, never changed after it
// is made (the OpenAI-compatible one opens a connection of its own per
// call): any thread may call at once. The Store embeds under the
// partition's lock, a search embeds its query under the same hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/result.h"

namespace halvex {

class EmbedProvider {
 public:
  virtual ~EmbedProvider() = default;
  // A failure is of a provider's kind (llm.h).
  virtual Result<std::vector<float>, base::Failure> embed(const std::string& text) const = 0;
  // The vector length the provider promises.
  virtual uint32_t dimension() const = 0;
};

// POSTs {api_base}/embeddings and checks the answer's first embedding.
class OpenAiEmbed final : public EmbedProvider {
 public:
  OpenAiEmbed(std::optional<uint64_t> requested_dimension, std::string api_base, std::string api_key,
              std::string model, uint64_t timeout_ms);
  Result<std::vector<float>, base::Failure> embed(const std::string& text) const override;
  uint32_t dimension() const override { return dimension_; }

 private:
  std::optional<uint64_t> requested_dimension_;
  std::string api_base_;
  std::string api_key_;
  std::string model_;
  uint64_t timeout_ms_;
  uint32_t dimension_;
};

// The test embedder: embed::embed of the text, never failing, 1024 values.
class DetEmbedder final : public EmbedProvider {
 public:
  Result<std::vector<float>, base::Failure> embed(const std::string& text) const override;
  uint32_t dimension() const override { return 1024; }
};

namespace embed {

inline constexpr uint32_t kDeterministicDimension = 1024;

// A unit-length vector of 1024 floats derived from SHA-256 of the text; the
// same on every run and platform.
std::vector<float> embed(const std::string& text);

}  // namespace embed
}  // namespace halvex
