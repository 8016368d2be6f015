/*
 * Sends JSON requests to an OpenAI-compatible provider and reads the replies. post serialises the
 * body compactly, sends it with post_json and parses the answer, recording in PostError whether
 * the failure came from the HTTP exchange or from reading JSON. prefixed uses that flag so a
 * caller's prefix goes only on HTTP failures, and OpenAiCompat::chat returns the text of
 * choices[0].message.content.
 */
#include "models/llm.h"

#include "contract/json.h"
#include "models/http_client.h"

namespace halvex {

namespace llm {

Result<contract::Value, PostError> post(const std::string& url, const std::string& api_key,
                                        const contract::Value& body, uint64_t timeout_ms) {
  auto answer = http_client::post_json(url, api_key, contract::to_json_compact(body), timeout_ms);
  if (!answer.ok()) {
    base::Failure failed = std::move(answer).error();
    // A transport or status failure keeps the kind post_json chose and is marked as an HTTP
    // failure.
    return Err{PostError{true, std::move(failed.text), failed.kind}};
  }
  auto parsed = contract::from_json_text<contract::Value>(answer->body);
  if (!parsed.ok()) {
    // A body that is not JSON counts as a refusal and is not marked HTTP, so prefixed leaves its
    // text unchanged.
    return Err{PostError{false, "Failed to read JSON: " + parsed.error().text(), base::FailureKind::ProviderRefused}};
  }
  return std::move(parsed).value();
}

base::Failure prefixed(const PostError& e, std::string_view prefix) {
  // For example, prefix "llm http: " on "url: status code 500" gives "llm http: url: status code
  // 500".
  return {e.kind, e.http ? std::string(prefix) + e.text : e.text};
}

}  // namespace llm

Result<std::string, base::Failure> OpenAiCompat::chat(const std::vector<contract::Value>& messages) const {
  contract::Value body = contract::Value::object({
      {"messages", contract::Value(contract::Value::Array(messages))},
      {"model", model_},
  });
  auto answer = llm::post(api_base_ + "/chat/completions", api_key_, body, timeout_ms_);
  if (!answer.ok()) return Err{llm::prefixed(answer.error(), "llm http: ")};
  const contract::Value* content = nullptr;
  if (const auto* choices = answer->find("choices"); choices && choices->is_array() && !choices->as_array().empty()) {
    if (const auto* message = choices->as_array()[0].find("message")) content = message->find("content");
  }
  if (content != nullptr && content->is_string()) return content->as_string();
  // Any answer without string content is refused, quoting the whole answer as compact JSON.
  return Err{llm::refused("bad llm response: " + contract::to_json_compact(answer.value()))};
}

}  // namespace halvex
