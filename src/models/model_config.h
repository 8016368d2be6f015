// Which models a partition uses: config.json in the data root, overridden by
// HALVEX_* variables, turned into a bundle of model clients.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "models/embed.h"
#include "models/llm.h"
#include "models/rerank.h"

namespace halvex {

struct ProviderBundle {
  std::string name;
  std::shared_ptr<EmbedProvider> embedder;
  std::shared_ptr<LlmProvider> llm;        // may be empty
  std::shared_ptr<RerankProvider> rerank;  // may be empty

  // The test bundle: the deterministic embedder, no chat, no rerank.
  static ProviderBundle deterministic();
};

struct ModelConfig {
  struct Group {
    std::optional<std::string> api_base, api_key, model;
  };
  Group embedding;
  std::optional<uint64_t> embedding_dimension;
  Group rerank;
  std::optional<std::string> rerank_provider;
  Group llm;
  uint64_t provider_timeout_ms = 30000;

  // Reads `<data_root>/config.json` (absent is fine), then the environment.
  // `getenv` is injectable for tests.
  static Result<ModelConfig> load(const std::string& data_root,
                                  const std::function<const char*(const char*)>& getenv = nullptr);

  Result<std::unique_ptr<EmbedProvider>> embedder() const;
  std::unique_ptr<LlmProvider> llm_provider() const;
  std::unique_ptr<RerankProvider> rerank_provider_client() const;
  std::optional<ProviderBundle> provider_bundle() const;
};

}  // namespace halvex
