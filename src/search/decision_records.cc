#include "search/decision_records.h"

#include <cmath>
#include <string>
#include <utility>

#include "base/hash.h"
#include "base/text.h"
#include "contract/json.h"
#include "governance/governance.h"

namespace halvex::decision_records {
namespace {

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Non-finite scores would be written as null, which no reader accepts.
BundleDecision storable(BundleDecision decision) {
  for (auto& item : decision.items) {
    contract::ScoreBreakdown& s = item.score;
    for (float* v : {&s.lexical, &s.dense, &s.rerank, &s.authority, &s.scope, &s.freshness, &s.conflict_penalty,
                     &s.total}) {
      *v = finite_or_zero(*v);
    }
  }
  return decision;
}

}  // namespace

std::string decision_uri(std::string_view request_id) {
  std::string uri(kDecisionsDir);
  uri += '/';
  uri += base::sha256_hex(request_id);
  uri += ".json";
  return uri;
}

std::string intent_digest(std::string_view intent) { return "sha256:" + base::sha256_hex(intent); }

std::string decision_bytes(const BundleDecision& decision) {
  std::string bytes = contract::to_json_pretty(decision);
  bytes.push_back('\n');
  return bytes;
}

bool same_decision(const BundleDecision& a, const BundleDecision& b) {
  return a.candidate_count == b.candidate_count && a.selected_content_tokens == b.selected_content_tokens &&
         a.rendered_bundle_tokens == b.rendered_bundle_tokens && a.request_id == b.request_id &&
         a.policy_version == b.policy_version && a.intent_digest == b.intent_digest && a.phase == b.phase &&
         a.risk == b.risk && a.items == b.items && a.rejected == b.rejected;
}

Status record_decision(pellor::PellorFs& fs, const BundleDecision& decision) {
  if (base::trim(decision.request_id).empty() || decision.policy_version != kPolicyVersion) {
    return err(std::string(kDecisionRequiredMessage));
  }
  const std::string uri = decision_uri(decision.request_id);
  const BundleDecision record = storable(decision);

  auto bytes = fs.read(uri);
  if (bytes.ok()) {
    auto stored = contract::from_json_text<BundleDecision>(*bytes);
    if (!stored.ok()) {
      return err(std::string(kCorruptDecisionPrefix) + uri + ": " + stored.error().text());
    }
    if (same_decision(*stored, record)) return {};
    return err(std::string(kDecisionDifferentMessage));
  }
  if (!pellor::is_absent_record(bytes.error())) return err(std::move(bytes).error());

  auto written = fs.write_with_receipt(uri, decision_bytes(record));
  if (!written.ok()) return err(std::move(written).error());
  return {};
}

}  // namespace halvex::decision_records
