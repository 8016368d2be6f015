// The chat model interface and its OpenAI-compatible client, and the JSON
// POST that every model client shares.
//
// Every model client's failure carries its kind (base::FailureKind): the
// provider out of reach for now (ProviderUnavailable) or refusing what the
// server sent, or answering what it cannot use (ProviderRefused); never the
// caller's.
//
// Locks: none. A client holds only its settings, never changed after it is
// made, and each request has a connection of its own (http_client.h): any
// thread may call at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/result.h"
#include "contract/json_value.h"

namespace halvex {

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  // Chat messages are passed through as they are.
  virtual Result<std::string, base::Failure> chat(const std::vector<contract::Value>& messages) const = 0;
};

class OpenAiCompat final : public LlmProvider {
 public:
  OpenAiCompat(std::string api_base, std::string model, std::string api_key, uint64_t timeout_ms)
      : api_base_(std::move(api_base)), model_(std::move(model)), api_key_(std::move(api_key)),
        timeout_ms_(timeout_ms) {}
  Result<std::string, base::Failure> chat(const std::vector<contract::Value>& messages) const override;

 private:
  std::string api_base_;
  std::string model_;
  std::string api_key_;
  uint64_t timeout_ms_;
};

namespace llm {

// The outcome of one model request: the parsed answer, or a failure that is
// either the HTTP client's (to be prefixed by the caller), of its kind, or
// the answer not being JSON ("Failed to read JSON: ...", passed on without
// prefix; ProviderRefused).
struct PostError {
  bool http = true;
  std::string text;
  base::FailureKind kind = base::FailureKind::ProviderRefused;
};

// POSTs `body` (a JSON object, written compact with sorted keys) to `url`.
Result<contract::Value, PostError> post(const std::string& url, const std::string& api_key,
                                        const contract::Value& body, uint64_t timeout_ms);

// Applies a client prefix to HTTP failures only; the kind stays.
base::Failure prefixed(const PostError& e, std::string_view prefix);
// A failure of a provider's answer that the server cannot use.
inline base::Failure refused(std::string text) { return {base::FailureKind::ProviderRefused, std::move(text)}; }

}  // namespace llm
}  // namespace halvex
