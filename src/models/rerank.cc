/*
 * Sends a query and its documents to a rerank endpoint through llm::post and turns the answer into
 * one score per document, in document order. The two clients differ only in the request body, the
 * URL path and where the results list sits: "results" for the OpenAI-compatible client,
 * "output.results" for DashScope. Both hand that list to read_results, which checks each entry and
 * places its score by index. An HTTP failure keeps its kind under a client prefix. An answer
 * without the list, or with a bad entry, is ProviderRefused.
 */
#include "models/rerank.h"

#include <cmath>

#include "contract/json.h"
#include "models/llm.h"

namespace halvex {

namespace {

using contract::Value;

Value string_array(const std::vector<std::string>& items) {
  Value::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// Reads the results list shared by both answer shapes; `prefix` is "" or
// "dashscope ".
Result<std::vector<double>, base::Failure> read_results(const Value* results, size_t count, std::string_view prefix) {
  // A document that no result names keeps 0.0. For 3 documents with results for index 2 (0.9) and
  // index 0 (0.4), the scores are {0.4, 0.0, 0.9}.
  std::vector<double> scores(count, 0.0);
  std::vector<bool> seen(count, false);
  // Callers have already checked that `results` is an array.
  for (const Value& r : results->as_array()) {
    const Value* index = r.find("index");
    if (index == nullptr || !index->is_u64()) return Err{llm::refused(std::string(prefix) + "rerank result index is missing")};
    const Value* score = r.find("relevance_score");
    if (score == nullptr || !score->is_number()) {
      return Err{llm::refused(std::string(prefix) + "rerank result relevance_score is missing")};
    }
    uint64_t i = index->as_u64();
    double s = score->to_f64();
    // An index out of range, a NaN or infinite score, or a repeated index rejects the whole
    // answer; no partial scores are returned.
    if (i >= count || !std::isfinite(s) || seen[i]) {
      return Err{llm::refused(std::string(prefix) + "rerank response contains an invalid or duplicate result")};
    }
    scores[i] = s;
    seen[i] = true;
  }
  return scores;
}

}  // namespace

Result<std::vector<double>, base::Failure> OpenAiCompatRerank::rerank(const std::string& query,
                                                       const std::vector<std::string>& documents) const {
  Value body = Value::object({{"documents", string_array(documents)}, {"model", model_}, {"query", query}});
  auto answer = llm::post(api_base_ + "/rerank", api_key_, body, timeout_ms_);
  if (!answer.ok()) return Err{llm::prefixed(answer.error(), "rerank http: ")};
  const Value* results = answer->find("results");
  if (results == nullptr || !results->is_array()) {
    // The whole answer, written compactly, is quoted in the error so the unexpected shape can be
    // seen.
    return Err{llm::refused("rerank response missing results: " + contract::to_json_compact(answer.value()))};
  }
  return read_results(results, documents.size(), "");
}

Result<std::vector<double>, base::Failure> DashScopeRerank::rerank(const std::string& query,
                                                    const std::vector<std::string>& documents) const {
  Value body = Value::object({
      {"input", Value::object({{"documents", string_array(documents)}, {"query", query}})},
      {"model", model_},
      {"parameters", Value::object({{"return_documents", false}, {"top_n", uint64_t{documents.size()}}})},
  });
  auto answer = llm::post(api_base_ + "/services/rerank/text-rerank/text-rerank", api_key_, body, timeout_ms_);
  if (!answer.ok()) return Err{llm::prefixed(answer.error(), "dashscope rerank http: ")};
  const Value* results = nullptr;
  if (const Value* output = answer->find("output")) results = output->find("results");
  if (results == nullptr || !results->is_array()) {
    return Err{llm::refused("dashscope rerank response missing output.results: " +
                            contract::to_json_compact(answer.value()))};
  }
  return read_results(results, documents.size(), "dashscope ");
}

}  // namespace halvex
