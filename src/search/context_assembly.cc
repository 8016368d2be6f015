#include "search/context_assembly.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/parallel.h"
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

// A planned candidate with what selection works out of its excerpt once.
struct Candidate {
  PlannedCandidate planned;
  size_t hash = 0;               // of the excerpt
  std::vector<uint32_t> tokens;  // the excerpt's token set (TokenSets::distinct)
  float overlap = 0.0f;          // the largest Jaccard similarity with picked[0, compared)
  size_t compared = 0;
};

// What selection works out of each picked item once.
struct Picked {
  std::vector<ContextItem> items;
  std::vector<scoring::TokenBits> tokens;  // the token set of each item's content
  std::vector<size_t> hashes;              // of each item's content
  bool anchored_knowledge = false;         // the first is knowledge holding an exact anchor

  bool holds_content(size_t hash, std::string_view content) const {
    for (size_t i = 0; i < items.size(); ++i) {
      if (hashes[i] == hash && items[i].content == content) return true;
    }
    return false;
  }
};

size_t content_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The largest Jaccard similarity of the candidate's excerpt with a picked
// item's content. Picked items only join, so each is compared once.
float overlap(Candidate& c, const Picked& picked) {
  for (; c.compared < picked.items.size(); ++c.compared) {
    c.overlap = std::max(c.overlap, picked.tokens[c.compared].jaccard(c.tokens));
  }
  return c.overlap;
}

// The first selection test a candidate fails, or none.
std::optional<std::string_view> failed_test(Candidate& candidate, const Picked& picked, float& gain) {
  const PlannedCandidate& c = candidate.planned;
  if (domain_count(picked.items, c.hit.domain) >= domain_cap(c.hit.domain)) return kDomainItemCap;
  if (picked.holds_content(candidate.hash, c.excerpt)) return kDuplicateContent;
  if (same_provenance(c, picked.items)) return kDuplicateProvenance;
  if (hierarchical_duplicate(c, picked.items)) return kBroaderSourceRedundant;
  const float j = picked.items.empty() ? 0.0f : overlap(candidate, picked);
  if (j >= kNearDuplicateJaccard) return kNearDuplicate;
  if (picked.anchored_knowledge && c.exact_matches == 0 && c.hit.score.total < kAnchorFocusFloor) {
    return kExactAnchorFocus;
  }
  gain = (1.0f - kOverlapWeight * j) * c.hit.score.total;
  if (gain < kMarginalGainFloor) return kBelowMarginalGain;
  return std::nullopt;
}

// Each planned candidate with what the pick works out of its excerpt once.
std::vector<Candidate> candidates(std::vector<PlannedCandidate>& planned, scoring::TokenSets& token_sets) {
  std::vector<Candidate> waiting;
  waiting.reserve(planned.size());
  for (PlannedCandidate& p : planned) {
    Candidate c;
    c.hash = content_hash(p.excerpt);
    c.tokens = token_sets.distinct(p.excerpt);
    c.planned = std::move(p);
    waiting.push_back(std::move(c));
  }
  return waiting;
}

// Leaves in `waiting` the candidates that pass every test, the others
// rejected with their reasons, and answers the one of most utility among
// them (the first of equals).
std::optional<size_t> most_useful(std::vector<Candidate>& waiting, const Picked& picked, RejectionMap& rejected) {
  std::optional<size_t> best;
  float best_utility = 0.0f;
  std::vector<Candidate> valid;
  valid.reserve(waiting.size());
  for (Candidate& candidate : waiting) {
    const PlannedCandidate& c = candidate.planned;
    float gain = 0.0f;
    if (auto reason = failed_test(candidate, picked, gain)) {
      rejected[c.hit.id] = std::string(*reason);
      continue;
    }
    const float utility =
        picked.items.empty() ? gain : gain / std::sqrt(static_cast<float>(std::max(c.token_count, kTokenFloor)));
    if (!best || utility > best_utility) {
      best = valid.size();
      best_utility = utility;
    }
    valid.push_back(std::move(candidate));
  }
  waiting = std::move(valid);
  return best;
}

// fit_item over the picked items and then the rendered test: the item as it
// ends, or none when its bundle does not fit the budget; `rendered` gets the
// tokens of the bundle it ends.
Result<std::optional<ContextItem>> fit_under_budget(std::string_view tokenizer, const BundleMeter& meter,
                                                   uint32_t budget, ContextItem item, uint64_t& rendered) {
  const BundleMeter::ItemParts parts = meter.parts(item);
  // However far it were shrunk, it would not fit.
  if (meter.least(parts) > budget) return std::optional<ContextItem>();
  for (;;) {
    rendered = meter.tokens(parts, item.content, item.token_count);
    if (rendered <= budget || item.token_count <= kTokenFloor) break;
    const uint32_t before = item.token_count;
    HALVEX_TRY(item.content, token_budget::truncate(tokenizer, item.content, shrink_limit(before)));
    HALVEX_TRY(item.token_count, token_budget::count(tokenizer, item.content));
    if (item.token_count >= before) {
      rendered = meter.tokens(parts, item.content, item.token_count);
      break;
    }
  }
  if (rendered > budget) return std::optional<ContextItem>();
  return std::optional<ContextItem>(std::move(item));
}

// The rendered text is cut where either vocabulary's pre-split always cuts
// it, so that each part counts as it does inside the whole text. The pieces
// that could reach across a cut are fixed texts of the JSON layout:
// - after `"used_tokens":` and after `"token_count":`, before a number: a run
//   of punctuation ends at a digit, and a run of at most three digits at
//   the "," after the number;
// - after the "false"/"true" of an item's last field, before its "}": a run
//   of letters ends there;
// - after the key "content", before `":"`: a run of letters ends there;
// - before the "source" key after the content's closing quote: the piece
//   holding `","` is a run of punctuation (possibly with a space or the
//   content's last characters before it), which ends at the letter "s".
// The escaping turns every "<" into an escape, so no part holds a special
// token. The test of BundleMeter compares the sum with the whole count.
constexpr std::string_view kContentKey = ",\"content";
constexpr std::string_view kEmptyContentAndSource = ",\"content\":\"\",\"";
constexpr std::string_view kZeroTokenCount = ",\"token_count\":0,\"conflicted\":";
constexpr std::string_view kTokenCountKey = ",\"token_count\":";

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

namespace {

// The text around the bundle's escaped JSON object.
std::string bundle_frame_opening() {
  std::string text = "\n\n";
  text += kBundleOpenTag;
  text += '\n';
  text += kBundlePreamble;
  text += '\n';
  return text;
}

std::string bundle_frame_closing() { return "\n" + std::string(kBundleCloseTag); }

// Writes the bundle's JSON object up to its items: the request id, the used
// and the most tokens, and the "items" key. The rendered bundle and the meter
// that counts it in pieces both write it here, so that their counts agree;
// `used_at` is where the used tokens' number begins.
void write_bundle_head(contract::TextWriter& w, const std::string& json, std::string_view request_id, uint64_t used,
                       uint32_t max_tokens, size_t* used_at = nullptr) {
  w.begin_object();
  w.key("request_id");
  w.string(request_id);
  w.key("used_tokens");
  if (used_at != nullptr) *used_at = json.size();
  w.u64(used);
  w.key("max_tokens");
  w.u64(max_tokens);
  w.key("items");
}

}  // namespace

std::string rendered_bundle_text(std::string_view request_id, uint32_t max_tokens,
                                 const std::vector<ContextItem>& items) {
  uint32_t used = 0;
  for (const ContextItem& item : items) used += item.token_count;
  std::string json;
  contract::TextWriter w(json, contract::TextWriter::Style::Compact);
  write_bundle_head(w, json, request_id, used, max_tokens);
  contract::json_write(w, items);
  w.end_object();
  return bundle_frame_opening() + escape_for_prompt(json) + bundle_frame_closing();
}

Result<uint32_t> rendered_bundle_tokens(std::string_view tokenizer, std::string_view request_id, uint32_t max_tokens,
                                        const std::vector<ContextItem>& items) {
  if (items.empty()) return uint32_t{0};
  return token_budget::count(tokenizer, rendered_bundle_text(request_id, max_tokens, items));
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

Result<BundleMeter> BundleMeter::make(std::string_view tokenizer, std::string_view request_id, uint32_t max_tokens) {
  HALVEX_TRY(const bpe::Encoding* encoding, token_budget::encoding(tokenizer));
  BundleMeter meter(*encoding);
  // The head with a one-digit stand-in for the used tokens, cut around it.
  std::string json;
  contract::TextWriter w(json, contract::TextWriter::Style::Compact);
  size_t used_at = 0;
  write_bundle_head(w, json, request_id, 0, max_tokens, &used_at);
  w.begin_array();
  meter.opening_ = meter.count(bundle_frame_opening() + escape_for_prompt(std::string_view(json).substr(0, used_at)));
  meter.items_opening_ = escape_for_prompt(std::string_view(json).substr(used_at + 1));
  return meter;
}

uint64_t BundleMeter::count(std::string_view text) const { return encoding_->count(text); }

uint64_t BundleMeter::number(uint64_t n) const { return count(std::to_string(n)); }

BundleMeter::ItemParts BundleMeter::parts(const ContextItem& item) const {
  ContextItem fixed = item;
  fixed.content.clear();
  fixed.token_count = 0;
  const std::string json = escape_for_prompt(contract::to_json_compact(fixed));
  // No escaped text holds a quote after a comma, so the first of these is
  // the key and the last the field.
  const size_t content = json.find(kEmptyContentAndSource);
  const size_t token_count = json.rfind(kZeroTokenCount);
  const std::string_view text = json;
  const std::string_view head = text.substr(0, content + kContentKey.size());
  const size_t source = content + kEmptyContentAndSource.size();
  ItemParts parts;
  parts.after_picked = count("}," + std::string(head));
  parts.first = count(items_opening_ + std::string(head));
  std::string closing(text.substr(token_count + kTokenCountKey.size() + 1));
  closing += "]}";
  closing += bundle_frame_closing();
  parts.tail = count(text.substr(source, token_count + kTokenCountKey.size() - source)) + count(closing);
  return parts;
}

uint64_t BundleMeter::tokens(const ItemParts& parts, std::string_view content, uint32_t token_count) const {
  std::string around = "\":";
  contract::TextWriter w(around, contract::TextWriter::Style::Compact);
  w.string(content);
  around += ",\"";
  const uint64_t before = empty_ ? parts.first : picked_ + parts.after_picked;
  return opening_ + number(static_cast<uint32_t>(used_ + token_count)) + before + count(escape_for_prompt(around)) +
         parts.tail + number(token_count);
}

uint64_t BundleMeter::least(const ItemParts& parts) const {
  // The used tokens, the content with its quotes and the token count are
  // one token or more each.
  return opening_ + 1 + (empty_ ? parts.first : picked_ + parts.after_picked) + 1 + parts.tail + 1;
}

void BundleMeter::add(const ContextItem& item) {
  std::string json = escape_for_prompt(contract::to_json_compact(item));
  json.pop_back();  // the "}" after its last field, counted with what follows
  picked_ += count((empty_ ? items_opening_ : std::string("},")) + json);
  empty_ = false;
  used_ += item.token_count;
}

Result<std::vector<ContextItem>> select(std::vector<PlannedCandidate> planned, const scoring::QueryAnalysis& analysis,
                                        std::string_view tokenizer, std::string_view request_id, uint32_t budget,
                                        RejectionMap& rejected, uint32_t* rendered) {
  // The meter counts as the whole rendered bundle does: the last item picked
  // leaves the bundle's count.
  uint64_t picked_rendered = 0;
  // Made when the first item is measured, where an unknown tokenizer fails.
  std::optional<BundleMeter> meter;
  size_t excerpt_bytes = 0;
  for (const PlannedCandidate& p : planned) excerpt_bytes += p.excerpt.size();
  scoring::TokenSets token_sets(excerpt_bytes);
  std::vector<Candidate> waiting = candidates(planned, token_sets);
  Picked picked;
  while (picked.items.size() < kBundleItemLimit && !waiting.empty()) {
    const std::optional<size_t> best = most_useful(waiting, picked, rejected);
    if (!best) break;

    Candidate chosen = std::move(waiting[*best]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*best));
    const PlannedCandidate& c = chosen.planned;
    const std::string id = c.hit.id;
    ContextItem item{c.hit.id,
                     c.hit.domain,
                     c.excerpt,
                     c.hit.source,
                     std::string(selection_reason(c)),
                     c.token_count,
                     c.hit.conflicted};
    if (!meter) {
      HALVEX_TRY(BundleMeter made, BundleMeter::make(tokenizer, request_id, budget));
      meter.emplace(std::move(made));
    }
    uint64_t fitted_rendered = 0;
    HALVEX_TRY(std::optional<ContextItem> fitted,
               fit_under_budget(tokenizer, *meter, budget, std::move(item), fitted_rendered));
    if (!fitted) {
      rejected[id] = std::string(kRenderedTokenBudget);
      continue;
    }
    picked_rendered = fitted_rendered;
    if (picked.items.empty()) {
      picked.anchored_knowledge = fitted->domain == ContextDomain::Knowledge &&
                                  scoring::exact_anchor_matches(analysis, fitted->content) > 0;
    }
    picked.hashes.push_back(content_hash(fitted->content));
    // The content as picked: fitting may have shrunk it.
    picked.tokens.emplace_back(fitted->content == c.excerpt ? chosen.tokens : token_sets.distinct(fitted->content));
    meter->add(*fitted);
    picked.items.push_back(std::move(*fitted));
  }
  for (const Candidate& c : waiting) rejected.try_emplace(c.planned.hit.id, kItemCapOrLowerUtility);
  if (rendered != nullptr) *rendered = static_cast<uint32_t>(picked_rendered);
  return std::move(picked.items);
}

namespace {

// Scored hits excerpted as one part of a loop: a few hundred microseconds'
// work, so that a loop is shared out finely.
constexpr size_t kExcerptsPerChunk = 4;
// From this many scored hits, what an assembly leaves behind is freed on
// another thread: it takes longer than starting one.
constexpr size_t kFreedElsewhere = 256;

// The search, the ranked hits' excerpts and the pick: what the decision
// record adds to the bundle needs every scored hit's excerpt, the pick only
// the ranked hits'.
struct Picking {
  std::optional<Result<retrieval::SearchOutcome>> outcome;
  std::optional<ScoredExcerpts> excerpts;
  // Not made when a ranked hit's text could not be read: the failure to
  // read is the answer.
  std::optional<Status> picked_status;
  contract::RecallLedger ledger;
  uint64_t now = 0;
  RejectionMap rejected;
  std::vector<contract::ContextItem> picked;
  uint32_t rendered = 0;
  // The record of the pick, every scored hit's tokens but, and its text
  // laid out.
  decision_records::BundleDecision decision;
  std::optional<decision_records::DecisionLayout> layout;
};

// The decision record of the pick, but the tokens of each scored hit, and
// its text: both are made while the other threads still excerpt. The
// scored hits' ids move into it.
void decide(const contract::ContextRequest& request, Picking& p) {
  retrieval::SearchOutcome& outcome = p.outcome->value();
  const std::vector<contract::ContextItem>& picked = p.picked;
  const RejectionMap& rejected = p.rejected;
  decision_records::BundleDecision& decision = p.decision;
  uint32_t used = 0;
  for (const auto& item : picked) used += item.token_count;
  decision.request_id = request.meta.request_id;
  decision.policy_version = std::string(decision_records::kPolicyVersion);
  decision.intent_digest = decision_records::intent_digest(request.intent);
  decision.phase = request.phase;
  decision.risk = request.risk;
  decision.candidate_count = outcome.response.trace.candidates;
  decision.selected_content_tokens = used;
  decision.rendered_bundle_tokens = p.rendered;
  decision.created_at_unix_ms = p.now;
  decision.items.resize(outcome.scored_hits.size());
  for (size_t i = 0; i < decision.items.size(); ++i) {
    contract::SearchHit& hit = outcome.scored_hits[i];
    decision_records::RetrievalDecisionItem& item = decision.items[i];
    item.item_id = std::move(hit.id);
    item.domain = hit.domain;
    item.score = hit.score;
    const auto chosen = std::find_if(picked.begin(), picked.end(),
                                     [&](const contract::ContextItem& c) { return c.id == item.item_id; });
    item.selected = chosen != picked.end();
    if (item.selected) {
      item.reason = chosen->reason;
    } else if (const auto r = rejected.find(item.item_id); r != rejected.end()) {
      item.reason = r->second;
    } else {
      item.reason = std::string(kNotSelected);
    }
  }
  decision.rejected = rejected.to_map();
  p.layout.emplace(decision);
}

Status pick(Store& store, const contract::ContextRequest& request, const base::Clock& clock,
            const scoring::QueryAnalysis& analysis, uint32_t budget, Picking& p) {
  const std::string& tokenizer = request.budget.tokenizer;
  const std::string& request_id = request.meta.request_id;
  const contract::SearchResponse& response = p.outcome->value().response;
  const std::string& session = request.session_id ? *request.session_id : request_id;
  std::vector<Result<Excerpt>> ranked;
  ranked.reserve(response.hits.size());
  for (size_t j = 0; j < response.hits.size(); ++j) {
    std::optional<Result<Excerpt>> e = p.excerpts->ranked(j);
    // A scored hit's failure comes first: it is found once every scored hit
    // has its excerpt.
    if (!e) return {};
    ranked.push_back(std::move(*e));
  }
  p.picked_status.emplace();
  Status& status = *p.picked_status;
  auto ledger = governance::load_recall_ledger(store.fs(), session);
  if (!ledger.ok()) return status = err(std::move(ledger).error());
  for (auto& e : ranked) {
    if (!e.ok()) return status = err(std::move(e).error());
  }
  p.ledger = std::move(ledger).value();
  p.now = governance::now_ms(clock);
  p.rejected = response.trace.rejected;

  std::vector<PlannedCandidate> planned;
  planned.reserve(response.hits.size());
  for (size_t j = 0; j < response.hits.size(); ++j) {
    const contract::SearchHit& hit = response.hits[j];
    Excerpt& e = ranked[j].value();
    if (recall_blocked(p.ledger, hit, p.now)) {
      p.rejected[hit.id] = std::string(kRecallCooldown);
      continue;
    }
    const uint64_t exact = scoring::exact_anchor_matches(analysis, e.text) +
                           scoring::exact_anchor_matches(analysis, hit.source.source_id);
    // The pick reads the excerpt, never the whole text.
    contract::SearchHit without_text{hit.id, hit.domain, {}, hit.source, hit.score, hit.conflicted};
    planned.push_back(PlannedCandidate{std::move(without_text), std::move(e.text), exact, e.tokens});
  }
  auto picked = select(std::move(planned), analysis, tokenizer, request_id, budget, p.rejected, &p.rendered);
  if (!picked.ok()) return status = err(std::move(picked).error());
  p.picked = std::move(picked).value();
  decide(request, p);
  return {};
}

// What the assembly derives from its request before it searches.
struct RequestPlan {
  uint32_t budget = 0;  // for the rendered bundle: the response's reserve is kept out
  contract::SearchRequest search;
  retrieval::TaskContext task;
  scoring::QueryAnalysis analysis;
};

RequestPlan plan_for(const contract::ContextRequest& request) {
  RequestPlan plan;
  const contract::ContextBudget& requested = request.budget;
  plan.budget = requested.max_tokens > requested.reserved_response_tokens
                    ? requested.max_tokens - requested.reserved_response_tokens
                    : 0;
  contract::SearchRequest& search = plan.search;
  search.meta = request.meta;
  search.query = request.intent;
  search.domains = request.domains;
  search.scopes = request.scopes;
  search.limit = kSearchLimit;
  if (request.phase == contract::TaskPhase::Plan || request.phase == contract::TaskPhase::Recover) {
    search.mode = contract::RetrievalMode::Thinking;
  }
  plan.task = retrieval::TaskContext{request.tools, request.phase, request.risk};
  plan.analysis = scoring::analyze_query(request.intent);
  // Every scored hit is excerpted.
  plan.analysis.term_finder = scoring::NeedleFinder::for_many(plan.analysis.terms);
  return plan;
}

// The search and the pick, on the request thread while the pool's workers
// excerpt the documents beside it. With documents to excerpt, the search is
// the partition's own, which learns from their slots whether its answered
// documents are there; else `search_with`.
void search_and_pick(Store& store, const contract::ContextRequest& request, const base::Clock& clock,
                     const Searcher& search_with, const RequestPlan& plan, ExcerptsBesideSearch& beside, Picking& p) {
  const retrieval::AnsweredReader read_answered = [&](const std::vector<const IndexedDocument*>& answered) {
    return beside.read_answered(answered);
  };
  const auto search_then_pick = [&] {
    if (beside.documents() != nullptr) {
      p.outcome.emplace(
          retrieval::execute_search(store, plan.search, plan.task, retrieval::ScoredHits::Unread, &read_answered));
    } else {
      p.outcome.emplace(search_with(store, plan.search, plan.task));
    }
    if (!p.outcome->ok()) {
      beside.stop();
      return;
    }
    p.excerpts.emplace(store, request.budget.tokenizer, plan.analysis, beside.documents(), &beside.slots(),
                       p.outcome->value());
    beside.take_ranked();
    (void)pick(store, request, clock, plan.analysis, plan.budget, p);
  };
  const auto search_then_pick_or_stop = [&] {
    try {
      search_then_pick();
    } catch (...) {
      // (A bad_alloc.) Nothing read after it would be used.
      beside.stop();
      throw;
    }
  };
  base::parallel_chunks_beside(search_then_pick_or_stop, beside.size(), kExcerptsPerChunk,
                               [&](size_t begin, size_t end) { beside.take_part(begin, end); });
}

// Every scored hit's excerpt, then what stops the assembly: the first
// failure to read or count a scored hit's text, in hit order, else the
// pick's.
Status finish_excerpts(Picking& p) {
  ScoredExcerpts& excerpts = *p.excerpts;
  // The scored hits no document slot held: the texts the search kept, and
  // documents read only now.
  base::parallel_chunks(excerpts.own(), kExcerptsPerChunk, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) excerpts.take_own(k);
  });
  HALVEX_TRY_VOID(excerpts.failure());
  if (!p.picked_status) {
    // Only a ranked hit's failure stops the pick, and it is found above.
    return err(std::string("context assembly: a ranked hit has no excerpt"));
  }
  return std::move(*p.picked_status);
}

// Completes the decision record with each scored hit's excerpt tokens and
// stores it.
Status record(Store& store, Picking& p) {
  decision_records::BundleDecision& decision = p.decision;
  for (size_t i = 0; i < decision.items.size(); ++i) decision.items[i].content_tokens = p.excerpts->recorded_tokens(i);
  return decision_records::record_decision(store.fs(), decision, &*p.layout);
}

// The bundle answered: the picked items, the ledger and the trace move out
// of the pick.
contract::ContextBundle bundle_of(const contract::ContextRequest& request, uint32_t budget, Picking& p) {
  const std::string& request_id = request.meta.request_id;
  retrieval::SearchOutcome& outcome = p.outcome->value();
  std::vector<contract::ContextItem>& picked = p.picked;
  contract::ContextBundle bundle;
  bundle.request_id = request_id;
  bundle.used_tokens = p.decision.selected_content_tokens;
  bundle.rendered_tokens = p.rendered;
  bundle.max_tokens = budget;
  bundle.trace.request_id = request_id;
  bundle.trace.candidates = outcome.response.trace.candidates;
  for (const auto& item : picked) bundle.trace.selected.push_back(item.id);
  bundle.trace.rejected = std::move(p.rejected);
  bundle.trace.relations = std::move(outcome.response.trace.relations);
  bundle.items = std::move(picked);
  bundle.ledger = std::move(p.ledger);
  return bundle;
}

// `documents` are excerpted beside the search when given.
Result<contract::ContextBundle> assemble_with(Store& store, const contract::ContextRequest& request,
                                              const base::Clock& clock, const Searcher& search_with,
                                              DocumentExcerpts* documents) {
  const RequestPlan plan = plan_for(request);
  ExcerptsBesideSearch beside(store, request.budget.tokenizer, plan.analysis, documents);
  Picking p;
  search_and_pick(store, request, clock, search_with, plan, beside, p);
  if (!p.outcome->ok()) return err(std::move(*p.outcome).error());
  HALVEX_TRY_VOID(finish_excerpts(p));
  HALVEX_TRY_VOID(record(store, p));
  contract::ContextBundle bundle = bundle_of(request, plan.budget, p);
  // Every scored hit left an id, an excerpt and a record item behind.
  if (p.decision.items.size() >= kFreedElsewhere) {
    struct Left {
      Picking p;
      ExcerptSlots slots;
    };
    base::free_later(Left{std::move(p), std::move(beside.slots())});
  }
  return bundle;
}

}  // namespace

Result<contract::ContextBundle> assemble(Store& store, const contract::ContextRequest& request) {
  return assemble(store, request, base::system_clock());
}

Result<contract::ContextBundle> assemble(Store& store, const contract::ContextRequest& request,
                                         const base::Clock& clock) {
  DocumentExcerpts documents(store, request);
  return assemble_with(store, request, clock, {}, &documents);
}

Result<contract::ContextBundle> assemble(Store& store, const contract::ContextRequest& request,
                                         const base::Clock& clock, const Searcher& search_with) {
  return assemble_with(store, request, clock, search_with, nullptr);
}

}  // namespace halvex::context_assembly
