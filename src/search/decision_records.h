// Decision records of context assembly: for every assembled bundle, one file
// that says which policy chose it, for which intent, phase and risk, how every
// scored hit fared and why. Recording a decision makes an assemble request
// idempotent per request id: the same decision again is accepted without a
// write, a different one under a used id is refused.
//
// Nothing here locks; the caller holds the partition's Store lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "contract/context.h"
#include "contract/json_mapping.h"
#include "contract/search.h"
#include "storage/pellor_fs.h"

namespace halvex::decision_records {

inline constexpr std::string_view kDecisionsDir = pellor::kDecisionRecordsDir;
// The only policy whose decisions are recorded and compared.
inline constexpr std::string_view kPolicyVersion = "retrieval-v2.0.0";

inline constexpr std::string_view kDecisionRequiredMessage =
    "retrieval decision requires request_id and the current policy version";
inline constexpr std::string_view kDecisionDifferentMessage =
    "retrieval decision request id already contains different evidence";
inline constexpr std::string_view kCorruptDecisionPrefix = "corrupt retrieval decision ";

// How one scored hit fared.
struct RetrievalDecisionItem {
  std::string item_id;
  contract::ContextDomain domain = contract::ContextDomain::Knowledge;
  contract::ScoreBreakdown score;
  uint32_t content_tokens = 0;
  bool selected = false;
  std::string reason;

  static constexpr std::string_view kJsonName = "RetrievalDecisionItem";
  static constexpr auto json_fields() {
    using contract::field;
    return std::tuple{
        field("item_id", &RetrievalDecisionItem::item_id),
        field("domain", &RetrievalDecisionItem::domain),
        field("score", &RetrievalDecisionItem::score),
        field("content_tokens", &RetrievalDecisionItem::content_tokens),
        field("selected", &RetrievalDecisionItem::selected),
        field("reason", &RetrievalDecisionItem::reason),
    };
  }
  // Scores compare as 32-bit floats.
  friend bool operator==(const RetrievalDecisionItem&, const RetrievalDecisionItem&) = default;
};

// The stored record of one assembled bundle. Every field is required when
// read; unknown keys are ignored.
struct BundleDecision {
  std::string request_id;
  std::string policy_version;
  std::string intent_digest;
  contract::TaskPhase phase = contract::TaskPhase::Discover;
  contract::RiskLevel risk = contract::RiskLevel::Low;
  uint32_t candidate_count = 0;
  uint32_t selected_content_tokens = 0;
  uint32_t rendered_bundle_tokens = 0;
  uint64_t created_at_unix_ms = 0;
  std::vector<RetrievalDecisionItem> items;
  std::map<std::string, std::string> rejected;

  static constexpr std::string_view kJsonName = "BundleDecision";
  static constexpr auto json_fields() {
    using contract::field;
    return std::tuple{
        field("request_id", &BundleDecision::request_id),
        field("policy_version", &BundleDecision::policy_version),
        field("intent_digest", &BundleDecision::intent_digest),
        field("phase", &BundleDecision::phase),
        field("risk", &BundleDecision::risk),
        field("candidate_count", &BundleDecision::candidate_count),
        field("selected_content_tokens", &BundleDecision::selected_content_tokens),
        field("rendered_bundle_tokens", &BundleDecision::rendered_bundle_tokens),
        field("created_at_unix_ms", &BundleDecision::created_at_unix_ms),
        field("items", &BundleDecision::items),
        field("rejected", &BundleDecision::rejected),
    };
  }
  friend bool operator==(const BundleDecision&, const BundleDecision&) = default;
};

// "pellor://session/retrieval-decisions/{sha256(request_id)}.json".
std::string decision_uri(std::string_view request_id);
// "sha256:" + hex SHA-256 of the intent exactly as given (not trimmed).
std::string intent_digest(std::string_view intent);
// The storage form: pretty JSON (two spaces) followed by one "\n".
std::string decision_bytes(const BundleDecision& decision);
// The same decision apart from the time it was made.
bool same_decision(const BundleDecision& a, const BundleDecision& b);

// A record's storage form laid out before its items' token counts are
// known (most of the work of writing one), then completed with them.
class DecisionLayout {
 public:
  explicit DecisionLayout(const BundleDecision& decision);
  // decision_bytes(decision) for a decision that differs from the one laid
  // out in its items' content_tokens alone.
  std::string bytes(const BundleDecision& decision) const;

 private:
  std::string text_;
  // By item: where its content_tokens stand in text_, and their length.
  std::vector<std::pair<size_t, size_t>> tokens_at_;
};

// Writes the record when the request id has none; accepts without writing a
// stored record that decided the same; refuses a different one. A score that
// is not finite is stored (and compared) as 0, since the stored text could
// not be read back otherwise. With `layout` (of this decision, as
// DecisionLayout::bytes() asks) the text is completed from it.
Status record_decision(pellor::PellorFs& fs, const BundleDecision& decision,
                       const DecisionLayout* layout = nullptr);

}  // namespace halvex::decision_records
