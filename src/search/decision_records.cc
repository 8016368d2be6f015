#include "search/decision_records.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "base/hash.h"
#include "base/text.h"
#include "contract/json.h"
#include "governance/governance.h"

namespace halvex::decision_records {
namespace {

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

std::array<float*, 8> scores_of(contract::ScoreBreakdown& s) {
  return {&s.lexical, &s.dense, &s.rerank, &s.authority, &s.scope, &s.freshness, &s.conflict_penalty, &s.total};
}

bool all_finite(const BundleDecision& decision) {
  for (const auto& item : decision.items) {
    contract::ScoreBreakdown s = item.score;
    for (const float* v : scores_of(s)) {
      if (!std::isfinite(*v)) return false;
    }
  }
  return true;
}

// Non-finite scores would be written as null, which no reader accepts.
BundleDecision storable(BundleDecision decision) {
  for (auto& item : decision.items) {
    for (float* v : scores_of(item.score)) *v = finite_or_zero(*v);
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
  // A record of every scored hit runs to megabytes: room for about all of
  // it at once rather than copies as it grows.
  constexpr size_t kItemBytes = 512, kRejectionBytes = 128, kRestBytes = 1024;
  std::string bytes;
  bytes.reserve(kRestBytes + decision.items.size() * kItemBytes + decision.rejected.size() * kRejectionBytes);
  contract::TextWriter w(bytes, contract::TextWriter::Style::Pretty);
  contract::json_write(w, decision);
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
  // A record holds every scored hit: copied only when a score must change.
  std::optional<BundleDecision> changed;
  if (!all_finite(decision)) changed = storable(decision);
  const BundleDecision& record = changed ? *changed : decision;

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

  return fs.write(uri, decision_bytes(record));
}

}  // namespace halvex::decision_records
