// Rerank models: the interface and the OpenAI-compatible and DashScope clients.
//
// Locks: none, as for every model client (llm.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/result.h"

namespace halvex {

class RerankProvider {
 public:
  virtual ~RerankProvider() = default;
  // One score per document, in document order. A failure is of a
  // provider's kind (llm.h).
  virtual Result<std::vector<double>, base::Failure> rerank(const std::string& query,
                                                            const std::vector<std::string>& documents) const = 0;
};

class OpenAiCompatRerank final : public RerankProvider {
 public:
  OpenAiCompatRerank(std::string api_base, std::string model, std::string api_key, uint64_t timeout_ms)
      : api_base_(std::move(api_base)), model_(std::move(model)), api_key_(std::move(api_key)),
        timeout_ms_(timeout_ms) {}
  Result<std::vector<double>, base::Failure> rerank(const std::string& query,
                                                    const std::vector<std::string>& documents) const override;

 private:
  std::string api_base_, model_, api_key_;
  uint64_t timeout_ms_;
};

class DashScopeRerank final : public RerankProvider {
 public:
  DashScopeRerank(std::string api_base, std::string api_key, std::string model, uint64_t timeout_ms)
      : api_base_(std::move(api_base)), api_key_(std::move(api_key)), model_(std::move(model)),
        timeout_ms_(timeout_ms) {}
  Result<std::vector<double>, base::Failure> rerank(const std::string& query,
                                                    const std::vector<std::string>& documents) const override;

 private:
  std::string api_base_, api_key_, model_;
  uint64_t timeout_ms_;
};

}  // namespace halvex
