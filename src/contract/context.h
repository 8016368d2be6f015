// The context request with its token budget, and the assembled bundle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/evidence.h"
#include "contract/json_mapping.h"
#include "contract/ledger.h"
#include "contract/partition.h"
#include "contract/search.h"

namespace halvex::contract {

// The wire names are listed in the same order as these enumerators; a new phase needs a name at
// the matching position and a larger array size.
enum class TaskPhase : uint8_t { Discover, Plan, Execute, Verify, Recover };
constexpr std::array<std::string_view, 5> json_wire_names(TaskPhase) {
  return {"discover", "plan", "execute", "verify", "recover"};
}

enum class RiskLevel : uint8_t { Low, Medium, High, Critical };
constexpr std::array<std::string_view, 4> json_wire_names(RiskLevel) { return {"low", "medium", "high", "critical"}; }

// This one constant serves two places: the member default of ContextBudget::tokenizer, through
// default_context_tokenizer, and the or_value fallback in the budget's field list. A budget built
// in code and a budget read without "tokenizer" therefore name the same tokenizer.
inline constexpr std::string_view kDefaultContextTokenizer = "cl100k_base";
// The tokenizer a budget names when it names none.
inline std::string default_context_tokenizer() { return std::string(kDefaultContextTokenizer); }

// Only max_tokens carries no option in the field list; reserved_response_tokens is marked
// or_default and tokenizer falls back to kDefaultContextTokenizer. Unlike the written-only types,
// this one has no equality operator.
struct ContextBudget {
  uint32_t max_tokens = 0;
  uint32_t reserved_response_tokens = 0;
  std::string tokenizer = default_context_tokenizer();

  static constexpr std::string_view kJsonName = "ContextBudget";
  static constexpr auto json_fields() {
    return std::tuple{
        field("max_tokens", &ContextBudget::max_tokens),
        field("reserved_response_tokens", &ContextBudget::reserved_response_tokens, or_default),
        field("tokenizer", &ContextBudget::tokenizer, or_value(kDefaultContextTokenizer)),
    };
  }
};

struct ContextRequest {
  RequestMeta meta;
  std::string intent;
  // A request built in code with no phase or risk set starts as Discover with Low risk.
  TaskPhase phase = TaskPhase::Discover;
  RiskLevel risk = RiskLevel::Low;
  std::vector<std::string> scopes;
  std::vector<std::string> tools;
  ContextBudget budget;
  std::vector<ContextDomain> domains;
  std::optional<std::string> session_id;

  static constexpr std::string_view kJsonName = "ContextRequest";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &ContextRequest::meta),
        field("intent", &ContextRequest::intent),
        field("phase", &ContextRequest::phase),
        field("risk", &ContextRequest::risk),
        field("scopes", &ContextRequest::scopes, null_as_empty),
        field("tools", &ContextRequest::tools, null_as_empty),
        field("budget", &ContextRequest::budget),
        field("domains", &ContextRequest::domains, null_as_empty),
        field("session_id", &ContextRequest::session_id, optional),
    };
  }
};

// Written only; its compact text is also what the token count of a rendered
// bundle sees, so both texts come from the one writer.
struct ContextItem {
  // The id is compared as part of the defaulted equality below, together with the other six
  // members.
  std::string id;
  ContextDomain domain = ContextDomain::Knowledge;
  std::string content;
  EvidenceRef source;
  std::string reason;
  uint32_t token_count = 0;
  bool conflicted = false;

  static constexpr std::string_view kJsonName = "ContextItem";
  static constexpr auto json_fields() {
    return std::tuple{
        field("id", &ContextItem::id),
        field("domain", &ContextItem::domain),
        field("content", &ContextItem::content),
        field("source", &ContextItem::source),
        field("reason", &ContextItem::reason),
        field("token_count", &ContextItem::token_count),
        field("conflicted", &ContextItem::conflicted),
    };
  }
  // The defaulted equality compares all seven members, including the nested EvidenceRef and the
  // token count.
  friend bool operator==(const ContextItem&, const ContextItem&) = default;
};

// Written only (HTTP body).
struct ContextBundle {
  std::string request_id;
  std::vector<ContextItem> items;
  uint32_t used_tokens = 0;
  uint32_t rendered_tokens = 0;
  uint32_t max_tokens = 0;
  RetrievalTrace trace;
  // The ledger is absent unless it is set, and its field is marked optional in the list below.
  std::optional<RecallLedger> ledger;

  static constexpr std::string_view kJsonName = "ContextBundle";
  static constexpr auto json_fields() {
    return std::tuple{
        field("request_id", &ContextBundle::request_id),
        field("items", &ContextBundle::items),
        field("used_tokens", &ContextBundle::used_tokens),
        field("rendered_tokens", &ContextBundle::rendered_tokens),
        field("max_tokens", &ContextBundle::max_tokens),
        field("trace", &ContextBundle::trace),
        field("ledger", &ContextBundle::ledger, optional),
    };
  }
  // The defaulted equality compares the items in order, the three token counts, the trace and the
  // optional ledger.
  friend bool operator==(const ContextBundle&, const ContextBundle&) = default;
};

}  // namespace halvex::contract
