#include "runtime/capability_report.h"

namespace halvex::capability_report {

contract::FeatureCapability configured_feature(bool configured, std::string reason) {
  contract::FeatureCapability f{true, configured, configured, std::nullopt};
  if (!configured) f.reason = std::move(reason);
  return f;
}

contract::Capabilities report(const Store& store, const Status& lexical_index) {
  const auto& bundle = store.providers();
  const bool dense = bundle.has_value();
  const bool llm = dense && bundle->llm != nullptr;
  const bool rerank = dense && bundle->rerank != nullptr;
  contract::Capabilities c;
  c.protocol_version = "1.3";
  c.data_format_version = 1;
  c.readiness = contract::Readiness::Ready;
  const contract::FeatureCapability available{true, true, true, std::nullopt};
  for (const char* name : {"adaptive_memory", "context_fs", "exact_context_budget", "graph_lite", "resource_sync",
                           "skill_evolution", "snapshots", "sparse_search", "task_episode", "use_outcome_feedback"}) {
    c.features.emplace(name, available);
  }
  c.features.emplace("dense_search", configured_feature(dense, "embedding provider is not configured"));
  c.features.emplace("intent_expansion", configured_feature(llm, "language model provider is not configured"));
  c.features.emplace("rerank", configured_feature(rerank, "rerank provider is not configured"));
  c.retrieval = contract::RetrievalCapabilities{"bm25", rerank, {"quick", "thinking"}};
  if (!lexical_index.ok()) {
    c.readiness = contract::Readiness::Failed;
    c.features["sparse_search"] = contract::FeatureCapability{true, true, false, lexical_index.error()};
  }
  return c;
}

}  // namespace halvex::capability_report
