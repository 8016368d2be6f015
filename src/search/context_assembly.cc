#include "search/context_assembly.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/hash.h"
#include "contract/json.h"
#include "governance/governance.h"
#include "search/decision_records.h"
#include "search/retrieval.h"
#include "storage/ids.h"
#include "tokens/token_budget.h"

namespace halvex::context_assembly {
namespace {

using contract::ContextDomain;
using contract::ContextItem;

constexpr std::string_view kEpisodeScheme = "episode://";
using ids::kAbstractSuffix;
using ids::kOverviewSuffix;
constexpr std::string_view kSkillScheme = "skill://";

std::string_view without_episode_scheme(std::string_view source_id) {
  return source_id.starts_with(kEpisodeScheme) ? source_id.substr(kEpisodeScheme.size()) : source_id;
}

// The bundle JSON is pasted into a prompt: the characters that could close
// the tag or be read as markup or as line ends travel as escapes.
std::string escape_for_prompt(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 64);
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '&') {
      out += "\\u0026";
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The largest Jaccard similarity of the excerpt with a picked item's content.
float overlap(std::string_view excerpt, const std::vector<ContextItem>& picked) {
  float j = 0.0f;
  for (const ContextItem& item : picked) j = std::max(j, scoring::jaccard(excerpt, item.content));
  return j;
}

// The first selection test a candidate fails, or none.
std::optional<std::string_view> failed_test(const PlannedCandidate& c, const std::vector<ContextItem>& picked,
                                            const std::set<std::string>& seen, const scoring::QueryAnalysis& analysis,
                                            float& gain) {
  if (domain_count(picked, c.hit.domain) >= domain_cap(c.hit.domain)) return kDomainItemCap;
  if (seen.count(digest_text(c.excerpt)) > 0) return kDuplicateContent;
  if (same_provenance(c, picked)) return kDuplicateProvenance;
  if (hierarchical_duplicate(c, picked)) return kBroaderSourceRedundant;
  const float j = picked.empty() ? 0.0f : overlap(c.excerpt, picked);
  if (j >= kNearDuplicateJaccard) return kNearDuplicate;
  if (!picked.empty() && picked.front().domain == ContextDomain::Knowledge &&
      scoring::exact_anchor_matches(analysis, picked.front().content) > 0 && c.exact_matches == 0 &&
      c.hit.score.total < kAnchorFocusFloor) {
    return kExactAnchorFocus;
  }
  gain = (1.0f - kOverlapWeight * j) * c.hit.score.total;
  if (gain < kMarginalGainFloor) return kBelowMarginalGain;
  return std::nullopt;
}

}  // namespace

size_t domain_cap(ContextDomain domain) {
  switch (domain) {
    case ContextDomain::Memory: return 2;
    case ContextDomain::Experience: return 3;
    case ContextDomain::Knowledge:
    case ContextDomain::Skill: break;
  }
  return 8;
}

std::string digest_text(std::string_view text) { return base::sha256_hex(text); }

size_t domain_count(const std::vector<ContextItem>& items, ContextDomain domain) {
  return static_cast<size_t>(
      std::count_if(items.begin(), items.end(), [domain](const ContextItem& i) { return i.domain == domain; }));
}

bool same_provenance(const PlannedCandidate& candidate, const std::vector<ContextItem>& items) {
  const std::string_view source = without_episode_scheme(candidate.hit.source.source_id);
  return std::any_of(items.begin(), items.end(), [source](const ContextItem& item) {
    return without_episode_scheme(item.source.source_id) == source;
  });
}

bool hierarchical_duplicate(const PlannedCandidate& candidate, const std::vector<ContextItem>& items) {
  std::string_view dir = candidate.hit.source.source_id;
  if (!dir.ends_with(kOverviewSuffix) && !dir.ends_with(kAbstractSuffix)) return false;
  while (dir.ends_with(kOverviewSuffix)) dir.remove_suffix(kOverviewSuffix.size());
  while (dir.ends_with(kAbstractSuffix)) dir.remove_suffix(kAbstractSuffix.size());
  const std::string prefix = std::string(dir) + "/";
  for (const ContextItem& item : items) {
    if (item.source.source_id.starts_with(prefix)) return true;
    if (item.content.size() < candidate.excerpt.size() && candidate.excerpt.find(item.content) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string_view selection_reason(const PlannedCandidate& candidate) {
  if (candidate.exact_matches > 0) return kExactAnchor;
  if (candidate.hit.conflicted) return kConflictContext;
  if (candidate.hit.domain == ContextDomain::Experience) return kSuccessfulPrior;
  if (candidate.hit.domain == ContextDomain::Skill && candidate.hit.source.source_id.starts_with(kSkillScheme)) {
    return kInstalledSkill;
  }
  return kDirectSupport;
}

std::string rendered_bundle_text(std::string_view request_id, uint32_t max_tokens,
                                 const std::vector<ContextItem>& items) {
  uint32_t used = 0;
  for (const ContextItem& item : items) used += item.token_count;
  std::string json;
  contract::TextWriter w(json, contract::TextWriter::Style::Compact);
  w.begin_object();
  w.key("request_id");
  w.string(request_id);
  w.key("used_tokens");
  w.u64(used);
  w.key("max_tokens");
  w.u64(max_tokens);
  w.key("items");
  contract::json_write(w, items);
  w.end_object();

  std::string text = "\n\n";
  text += kBundleOpenTag;
  text += '\n';
  text += kBundlePreamble;
  text += '\n';
  text += escape_for_prompt(json);
  text += '\n';
  text += kBundleCloseTag;
  return text;
}

Result<uint32_t> rendered_bundle_tokens(std::string_view tokenizer, std::string_view request_id, uint32_t max_tokens,
                                        const std::vector<ContextItem>& items) {
  if (items.empty()) return uint32_t{0};
  return token_budget::count(tokenizer, rendered_bundle_text(request_id, max_tokens, items));
}

Result<Excerpt> excerpt(std::string_view tokenizer, std::string_view content, const scoring::QueryAnalysis& analysis) {
  Excerpt out;
  out.text = scoring::matching_excerpt(content, analysis);
  HALVEX_TRY(out.tokens, token_budget::count(tokenizer, out.text));
  if (out.tokens > kExcerptTokenLimit) {
    HALVEX_TRY(out.text, token_budget::truncate(tokenizer, out.text, kExcerptTokenLimit));
    HALVEX_TRY(out.tokens, token_budget::count(tokenizer, out.text));
  }
  return out;
}

bool recall_blocked(const contract::RecallLedger& ledger, const contract::SearchHit& hit, uint64_t now) {
  return std::any_of(ledger.entries.begin(), ledger.entries.end(), [&](const contract::RecallLedgerEntry& e) {
    if (e.item_id != hit.id || e.revision_or_digest != hit.source.revision_or_digest) return false;
    const uint64_t age = now > e.selected_at_unix_ms ? now - e.selected_at_unix_ms : 0;
    return age <= kRecallCooldownMs;
  });
}

uint32_t shrink_limit(uint32_t token_count) {
  const uint64_t triple = std::min<uint64_t>(uint64_t{3} * token_count, std::numeric_limits<uint32_t>::max());
  return std::max(kTokenFloor, static_cast<uint32_t>(triple / 4));
}

Result<ContextItem> fit_item(std::string_view tokenizer, std::string_view request_id, uint32_t budget,
                             std::vector<ContextItem> tentative) {
  ContextItem& item = tentative.back();
  for (;;) {
    HALVEX_TRY(uint32_t rendered, rendered_bundle_tokens(tokenizer, request_id, budget, tentative));
    if (rendered <= budget || item.token_count <= kTokenFloor) break;
    const uint32_t before = item.token_count;
    HALVEX_TRY(item.content, token_budget::truncate(tokenizer, item.content, shrink_limit(before)));
    HALVEX_TRY(item.token_count, token_budget::count(tokenizer, item.content));
    // A prefix that re-encodes into no fewer tokens would be cut the same way
    // forever.
    if (item.token_count >= before) break;
  }
  return std::move(item);
}

Result<std::vector<ContextItem>> select(std::vector<PlannedCandidate> planned, const scoring::QueryAnalysis& analysis,
                                        std::string_view tokenizer, std::string_view request_id, uint32_t budget,
                                        RejectionMap& rejected) {
  std::vector<ContextItem> picked;
  std::set<std::string> seen;
  while (picked.size() < kBundleItemLimit && !planned.empty()) {
    std::optional<size_t> best;
    float best_utility = 0.0f;
    std::vector<PlannedCandidate> valid;
    valid.reserve(planned.size());
    for (PlannedCandidate& c : planned) {
      float gain = 0.0f;
      if (auto reason = failed_test(c, picked, seen, analysis, gain)) {
        rejected[c.hit.id] = std::string(*reason);
        continue;
      }
      const float utility =
          picked.empty() ? gain : gain / std::sqrt(static_cast<float>(std::max(c.token_count, kTokenFloor)));
      if (!best || utility > best_utility) {
        best = valid.size();
        best_utility = utility;
      }
      valid.push_back(std::move(c));
    }
    planned = std::move(valid);
    if (!best) break;

    PlannedCandidate chosen = std::move(planned[*best]);
    planned.erase(planned.begin() + static_cast<std::ptrdiff_t>(*best));
    ContextItem item{chosen.hit.id,
                     chosen.hit.domain,
                     chosen.excerpt,
                     chosen.hit.source,
                     std::string(selection_reason(chosen)),
                     chosen.token_count,
                     chosen.hit.conflicted};

    std::vector<ContextItem> tentative = picked;
    tentative.push_back(std::move(item));
    HALVEX_TRY(item, fit_item(tokenizer, request_id, budget, tentative));
    tentative.back() = item;
    HALVEX_TRY(uint32_t rendered, rendered_bundle_tokens(tokenizer, request_id, budget, tentative));
    if (rendered > budget) {
      rejected[item.id] = std::string(kRenderedTokenBudget);
      continue;
    }
    seen.insert(digest_text(item.content));
    picked.push_back(std::move(item));
  }
  for (const PlannedCandidate& c : planned) rejected.try_emplace(c.hit.id, kItemCapOrLowerUtility);
  return picked;
}

Result<contract::ContextBundle> assemble(Store& store, const contract::ContextRequest& request) {
  return assemble(store, request, base::system_clock());
}

Result<contract::ContextBundle> assemble(Store& store, const contract::ContextRequest& request,
                                         const base::Clock& clock) {
  return assemble(store, request, clock,
                  [](const Store& s, const contract::SearchRequest& r, const retrieval::TaskContext& task) {
                    return retrieval::execute_search(s, r, task, retrieval::ScoredHits::WithContents);
                  });
}

Result<contract::ContextBundle> assemble(Store& store, const contract::ContextRequest& request,
                                         const base::Clock& clock, const Searcher& search_with) {
  const contract::ContextBudget& requested = request.budget;
  const uint32_t budget = requested.max_tokens > requested.reserved_response_tokens
                              ? requested.max_tokens - requested.reserved_response_tokens
                              : 0;
  const std::string& tokenizer = requested.tokenizer;
  const std::string& request_id = request.meta.request_id;

  contract::SearchRequest search;
  search.meta = request.meta;
  search.query = request.intent;
  search.domains = request.domains;
  search.scopes = request.scopes;
  search.limit = kSearchLimit;
  if (request.phase == contract::TaskPhase::Plan || request.phase == contract::TaskPhase::Recover) {
    search.mode = contract::RetrievalMode::Thinking;
  }
  HALVEX_TRY(retrieval::SearchOutcome outcome,
             search_with(store, search, retrieval::TaskContext{request.tools, request.phase, request.risk}));
  const contract::SearchResponse& response = outcome.response;

  scoring::QueryAnalysis analysis = scoring::analyze_query(request.intent);
  // Every scored hit is excerpted.
  analysis.term_finder = scoring::NeedleFinder::for_many(analysis.terms);
  const std::string& session = request.session_id ? *request.session_id : request_id;
  HALVEX_TRY(contract::RecallLedger ledger, governance::load_recall_ledger(store.fs(), session));
  const uint64_t now = governance::now_ms(clock);
  RejectionMap rejected = response.trace.rejected;

  // Every scored hit is excerpted and counted once; the ranked hits are the
  // same hits (same id, same content) and reuse the numbers.
  std::map<std::string, Excerpt> counted;
  for (const contract::SearchHit& hit : outcome.scored_hits) {
    HALVEX_TRY(Excerpt e, excerpt(tokenizer, hit.content, analysis));
    counted.insert_or_assign(hit.id, std::move(e));
  }
  const std::map<std::string, const contract::SearchHit*> scored_by_id = [&] {
    std::map<std::string, const contract::SearchHit*> m;
    for (const auto& hit : outcome.scored_hits) m[hit.id] = &hit;
    return m;
  }();

  std::vector<PlannedCandidate> planned;
  planned.reserve(response.hits.size());
  for (const contract::SearchHit& hit : response.hits) {
    Excerpt e;
    const auto found = counted.find(hit.id);
    const auto scored = scored_by_id.find(hit.id);
    if (found != counted.end() && scored != scored_by_id.end() && scored->second->content == hit.content) {
      e = found->second;
    } else {
      HALVEX_TRY(e, excerpt(tokenizer, hit.content, analysis));
    }
    if (recall_blocked(ledger, hit, now)) {
      rejected[hit.id] = std::string(kRecallCooldown);
      continue;
    }
    const uint64_t exact = scoring::exact_anchor_matches(analysis, e.text) +
                           scoring::exact_anchor_matches(analysis, hit.source.source_id);
    planned.push_back(PlannedCandidate{hit, std::move(e.text), exact, e.tokens});
  }

  HALVEX_TRY(std::vector<contract::ContextItem> picked,
             select(std::move(planned), analysis, tokenizer, request_id, budget, rejected));

  uint32_t used = 0;
  for (const auto& item : picked) used += item.token_count;
  HALVEX_TRY(uint32_t rendered, rendered_bundle_tokens(tokenizer, request_id, budget, picked));

  decision_records::BundleDecision decision;
  decision.request_id = request_id;
  decision.policy_version = std::string(decision_records::kPolicyVersion);
  decision.intent_digest = decision_records::intent_digest(request.intent);
  decision.phase = request.phase;
  decision.risk = request.risk;
  decision.candidate_count = response.trace.candidates;
  decision.selected_content_tokens = used;
  decision.rendered_bundle_tokens = rendered;
  decision.created_at_unix_ms = now;
  decision.items.reserve(outcome.scored_hits.size());
  for (const contract::SearchHit& hit : outcome.scored_hits) {
    decision_records::RetrievalDecisionItem item;
    item.item_id = hit.id;
    item.domain = hit.domain;
    item.score = hit.score;
    const auto found = counted.find(hit.id);
    item.content_tokens = found != counted.end() ? found->second.tokens : 0;
    const auto chosen =
        std::find_if(picked.begin(), picked.end(), [&](const contract::ContextItem& p) { return p.id == hit.id; });
    item.selected = chosen != picked.end();
    if (item.selected) {
      item.reason = chosen->reason;
    } else if (const auto r = rejected.find(hit.id); r != rejected.end()) {
      item.reason = r->second;
    } else {
      item.reason = std::string(kNotSelected);
    }
    decision.items.push_back(std::move(item));
  }
  decision.rejected = rejected.to_map();
  HALVEX_TRY_VOID(decision_records::record_decision(store.fs(), decision));

  contract::ContextBundle bundle;
  bundle.request_id = request_id;
  bundle.used_tokens = used;
  bundle.rendered_tokens = rendered;
  bundle.max_tokens = budget;
  bundle.trace.request_id = request_id;
  bundle.trace.candidates = response.trace.candidates;
  for (const auto& item : picked) bundle.trace.selected.push_back(item.id);
  bundle.trace.rejected = std::move(rejected);
  bundle.trace.relations = response.trace.relations;
  bundle.items = std::move(picked);
  bundle.ledger = std::move(ledger);
  return bundle;
}

}  // namespace halvex::context_assembly
