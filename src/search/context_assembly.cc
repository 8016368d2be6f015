#include "search/context_assembly.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/parallel.h"
#include "base/text.h"
#include "contract/json.h"
#include "governance/governance.h"
#include "search/decision_records.h"
#include "search/retrieval.h"
#include "storage/ids.h"
#include "storage/pellor_fs.h"
#include "tokens/token_budget.h"

namespace halvex::context_assembly {
namespace {

using contract::ContextDomain;
using contract::ContextItem;

constexpr std::string_view kEpisodeScheme = "episode://";
using ids::kAbstractSuffix;
using ids::kOverviewSuffix;
constexpr std::string_view kSkillScheme = "skill://";
// Scored hits excerpted as one part (a few hundred microseconds' work), so
// that a small search wakes no worker and a large one is shared out finely.
constexpr size_t kExcerptsPerChunk = 4;
// A thread's read buffer is kept up to this size.
constexpr size_t kKeptBufferBytes = size_t{4} << 20;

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
  std::string digest;            // of the excerpt
  std::vector<uint32_t> tokens;  // the excerpt's token set
  float overlap = 0.0f;          // the largest Jaccard similarity with picked[0, compared)
  size_t compared = 0;
};

// What selection works out of each picked item once.
struct Picked {
  std::vector<ContextItem> items;
  std::vector<std::vector<uint32_t>> tokens;  // the token set of each item's content
  std::set<std::string> digests;              // of the items' contents
  bool anchored_knowledge = false;            // the first is knowledge holding an exact anchor
};

// The largest Jaccard similarity of the candidate's excerpt with a picked
// item's content. Picked items only join, so each is compared once.
float overlap(Candidate& c, const Picked& picked) {
  for (; c.compared < picked.items.size(); ++c.compared) {
    c.overlap = std::max(c.overlap, scoring::set_jaccard(c.tokens, picked.tokens[c.compared]));
  }
  return c.overlap;
}

// The first selection test a candidate fails, or none.
std::optional<std::string_view> failed_test(Candidate& candidate, const Picked& picked, float& gain) {
  const PlannedCandidate& c = candidate.planned;
  if (domain_count(picked.items, c.hit.domain) >= domain_cap(c.hit.domain)) return kDomainItemCap;
  if (picked.digests.count(candidate.digest) > 0) return kDuplicateContent;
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

// fit_item over the picked items and then the rendered test: the item as it
// ends, or none when its bundle does not fit the budget.
Result<std::optional<ContextItem>> fit_under_budget(std::string_view tokenizer, const BundleMeter& meter,
                                                   uint32_t budget, ContextItem item) {
  const BundleMeter::ItemParts parts = meter.parts(item);
  // However far it were shrunk, it would not fit.
  if (meter.least(parts) > budget) return std::optional<ContextItem>();
  uint64_t rendered = 0;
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

// Every scored hit's excerpt, and which ranked hits reuse one.
struct Excerpts {
  std::vector<Excerpt> scored;       // by scored hit
  std::vector<size_t> last_with_id;  // by scored hit: the last scored hit of its id
  // By ranked hit: the scored hit of its id when that one has its content.
  std::vector<std::optional<size_t>> ranked;
};

// Excerpts and counts every scored hit once, each on its own, on a few
// threads (the decision records every scored hit's tokens: with an intent
// that most documents hold, this is most of an assembly). The texts the
// search did not read are read here, each thread into one buffer, and only
// their excerpts are kept. A failure to read comes first, then the first
// failure to count, in hit order, as in one loop after a search that read
// every text.
Result<Excerpts> excerpt_scored_hits(const Store& store, const retrieval::SearchOutcome& outcome,
                                     std::string_view tokenizer, const scoring::QueryAnalysis& analysis) {
  const std::vector<contract::SearchHit>& scored = outcome.scored_hits;
  const std::vector<contract::SearchHit>& hits = outcome.response.hits;
  const size_t n = scored.size();
  Excerpts out;
  out.last_with_id.resize(n);
  // A search answers its scored hits in id order, each id once; another
  // pipeline may not.
  const bool ordered =
      std::adjacent_find(scored.begin(), scored.end(), [](const contract::SearchHit& a, const contract::SearchHit& b) {
        return !(a.id < b.id);
      }) == scored.end();
  std::unordered_map<std::string_view, size_t> last;
  if (ordered) {
    for (size_t i = 0; i < n; ++i) out.last_with_id[i] = i;
  } else {
    for (size_t i = 0; i < n; ++i) last[scored[i].id] = i;
    for (size_t i = 0; i < n; ++i) out.last_with_id[i] = last[scored[i].id];
  }
  const auto scored_with_id = [&](std::string_view id) -> std::optional<size_t> {
    if (!ordered) {
      const auto found = last.find(id);
      return found == last.end() ? std::nullopt : std::optional<size_t>(found->second);
    }
    const auto at = std::lower_bound(scored.begin(), scored.end(), id,
                                     [](const contract::SearchHit& h, std::string_view v) { return h.id < v; });
    if (at == scored.end() || at->id != id) return std::nullopt;
    return static_cast<size_t>(at - scored.begin());
  };
  // By scored hit: the ranked hits of its id, whose contents are compared
  // with its text. A ranked document whose text the search did not keep is
  // the scored one's own text, read here.
  const std::vector<const IndexedDocument*>& unread = outcome.unread;
  const auto unread_at = [](const std::vector<const IndexedDocument*>& v, size_t i) {
    return i < v.size() ? v[i] : nullptr;
  };
  std::vector<std::vector<size_t>> ranked_with_id(n);
  std::vector<std::optional<size_t>> ranked_scored(hits.size());
  std::vector<uint8_t> same(hits.size(), 0);
  for (size_t j = 0; j < hits.size(); ++j) {
    ranked_scored[j] = scored_with_id(hits[j].id);
    if (!ranked_scored[j]) continue;
    const IndexedDocument* document = unread_at(outcome.unread_hits, j);
    if (document != nullptr && unread_at(unread, *ranked_scored[j]) == document) {
      same[j] = 1;
    } else {
      ranked_with_id[*ranked_scored[j]].push_back(j);
    }
  }

  std::vector<std::optional<std::string>> failures(n);
  std::vector<std::optional<Result<Excerpt>>> results(n);
  base::parallel_chunks(n, kExcerptsPerChunk, [&](size_t begin, size_t end) {
    // Each thread reads into its own buffer, kept from one part to the next
    // unless a very large file grew it.
    thread_local std::string buffer;
    std::string lossy;
    const struct Trim {
      ~Trim() {
        if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
      }
    } trim;
    for (size_t i = begin; i < end; ++i) {
      std::string_view text = scored[i].content;
      if (i < unread.size() && unread[i] != nullptr) {
        auto bytes = store.fs().read_into(unread[i]->uri, buffer);
        if (!bytes.ok()) {
          // A file gone since it was indexed has no text.
          if (!pellor::is_not_found(bytes.error())) {
            failures[i] = std::move(bytes).error();
            continue;
          }
          text = {};
        } else if (base::is_valid_utf8(*bytes)) {
          text = *bytes;
        } else {
          lossy = base::from_utf8_lossy(*bytes);
          text = lossy;
        }
      }
      for (const size_t j : ranked_with_id[i]) same[j] = text == hits[j].content;
      results[i].emplace(excerpt(tokenizer, text, analysis));
    }
  });
  for (auto& failure : failures) {
    if (failure) return err(std::move(*failure));
  }
  out.scored.reserve(n);
  for (auto& result : results) {
    HALVEX_TRY(Excerpt e, std::move(*result));
    out.scored.push_back(std::move(e));
  }
  out.ranked.resize(hits.size());
  for (size_t j = 0; j < hits.size(); ++j) {
    const std::optional<size_t> i = ranked_scored[j];
    if (i && same[j]) out.ranked[j] = i;
  }
  return out;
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
  HALVEX_TRY(const token_budget::Cut cut, token_budget::count_within(tokenizer, out.text, kExcerptTokenLimit));
  out.text.resize(cut.bytes);
  out.tokens = cut.tokens;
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

Result<BundleMeter> BundleMeter::make(std::string_view tokenizer, std::string_view request_id, uint32_t max_tokens) {
  HALVEX_TRY(const bpe::Encoding* encoding, token_budget::encoding(tokenizer));
  BundleMeter meter(*encoding);
  std::string json;
  contract::TextWriter w(json, contract::TextWriter::Style::Compact);
  w.begin_object();
  w.key("request_id");
  w.string(request_id);
  w.key("used_tokens");
  std::string opening = "\n\n";
  opening += kBundleOpenTag;
  opening += '\n';
  opening += kBundlePreamble;
  opening += '\n';
  opening += escape_for_prompt(json);
  meter.opening_ = meter.count(opening);
  meter.items_opening_ = escape_for_prompt(",\"max_tokens\":" + std::to_string(max_tokens) + ",\"items\":[");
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
  closing += "]}\n";
  closing += kBundleCloseTag;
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
                                        RejectionMap& rejected) {
  // Made when the first item is measured, where an unknown tokenizer fails.
  std::optional<BundleMeter> meter;
  scoring::TokenSets token_sets;
  std::vector<Candidate> waiting;
  waiting.reserve(planned.size());
  for (PlannedCandidate& p : planned) {
    Candidate c;
    c.digest = digest_text(p.excerpt);
    c.tokens = token_sets.of(p.excerpt);
    c.planned = std::move(p);
    waiting.push_back(std::move(c));
  }
  Picked picked;
  while (picked.items.size() < kBundleItemLimit && !waiting.empty()) {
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
    HALVEX_TRY(std::optional<ContextItem> fitted, fit_under_budget(tokenizer, *meter, budget, std::move(item)));
    if (!fitted) {
      rejected[id] = std::string(kRenderedTokenBudget);
      continue;
    }
    if (picked.items.empty()) {
      picked.anchored_knowledge = fitted->domain == ContextDomain::Knowledge &&
                                  scoring::exact_anchor_matches(analysis, fitted->content) > 0;
    }
    picked.digests.insert(digest_text(fitted->content));
    // The content as picked: fitting may have shrunk it.
    picked.tokens.push_back(fitted->content == c.excerpt ? chosen.tokens : token_sets.of(fitted->content));
    meter->add(*fitted);
    picked.items.push_back(std::move(*fitted));
  }
  for (const Candidate& c : waiting) rejected.try_emplace(c.planned.hit.id, kItemCapOrLowerUtility);
  return std::move(picked.items);
}

Result<contract::ContextBundle> assemble(Store& store, const contract::ContextRequest& request) {
  return assemble(store, request, base::system_clock());
}

Result<contract::ContextBundle> assemble(Store& store, const contract::ContextRequest& request,
                                         const base::Clock& clock) {
  return assemble(store, request, clock,
                  [](const Store& s, const contract::SearchRequest& r, const retrieval::TaskContext& task) {
                    return retrieval::execute_search(s, r, task, retrieval::ScoredHits::Unread);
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
  HALVEX_TRY(Excerpts excerpts, excerpt_scored_hits(store, outcome, tokenizer, analysis));
  const std::string& session = request.session_id ? *request.session_id : request_id;
  HALVEX_TRY(contract::RecallLedger ledger, governance::load_recall_ledger(store.fs(), session));
  const uint64_t now = governance::now_ms(clock);
  RejectionMap rejected = response.trace.rejected;

  std::vector<PlannedCandidate> planned;
  planned.reserve(response.hits.size());
  for (size_t j = 0; j < response.hits.size(); ++j) {
    const contract::SearchHit& hit = response.hits[j];
    Excerpt e;
    if (excerpts.ranked[j]) {
      e = excerpts.scored[*excerpts.ranked[j]];
    } else {
      HALVEX_TRY(e, excerpt(tokenizer, hit.content, analysis));
    }
    if (recall_blocked(ledger, hit, now)) {
      rejected[hit.id] = std::string(kRecallCooldown);
      continue;
    }
    const uint64_t exact = scoring::exact_anchor_matches(analysis, e.text) +
                           scoring::exact_anchor_matches(analysis, hit.source.source_id);
    // The pick reads the excerpt, never the whole text.
    contract::SearchHit without_text{hit.id, hit.domain, {}, hit.source, hit.score, hit.conflicted};
    planned.push_back(PlannedCandidate{std::move(without_text), std::move(e.text), exact, e.tokens});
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
  for (size_t i = 0; i < outcome.scored_hits.size(); ++i) {
    contract::SearchHit& hit = outcome.scored_hits[i];
    decision_records::RetrievalDecisionItem item;
    item.item_id = std::move(hit.id);
    item.domain = hit.domain;
    item.score = hit.score;
    item.content_tokens = excerpts.scored[excerpts.last_with_id[i]].tokens;
    const auto chosen =
        std::find_if(picked.begin(), picked.end(), [&](const contract::ContextItem& p) { return p.id == item.item_id; });
    item.selected = chosen != picked.end();
    if (item.selected) {
      item.reason = chosen->reason;
    } else if (const auto r = rejected.find(item.item_id); r != rejected.end()) {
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
