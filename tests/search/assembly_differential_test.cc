// Context assembly against the way it was first written, kept here as the
// reference: every Jaccard similarity from the two texts tokenized again,
// every test of a candidate and every shrinking step measured on the whole
// bundle rendered and counted again. Both assemble a table of requests over
// one partition (a synced tree with its overview and abstract files,
// near-duplicate and duplicate notes, memories, episodes and skills), and
// the bundle's JSON and the decision record must be equal byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/hash.h"
#include "contract/json.h"
#include "governance/governance.h"
#include "ingest/resource.h"
#include "search/context_assembly.h"
#include "search/decision_records.h"
#include "search/retrieval.h"
#include "support/partition_scratch.h"
#include "support/scratch_dir.h"
#include "tokens/token_budget.h"

namespace halvex::context_assembly {
namespace {

using contract::ContextDomain;
using contract::ContextItem;

// ---- The reference ----

float reference_overlap(std::string_view excerpt, const std::vector<ContextItem>& picked) {
  // Takes the largest Jaccard similarity between the excerpt and any picked item's content,
  // tokenizing both texts again on every call; with nothing picked the loop does not run and the
  // result is 0.
  float j = 0.0f;
  for (const ContextItem& item : picked) j = std::max(j, scoring::jaccard(excerpt, item.content));
  return j;
}

// Runs the tests in a fixed order and returns the first one that fails, so a candidate that is
// both over its domain cap and a duplicate is recorded as over the cap. gain is written only once
// every earlier test has passed.
std::optional<std::string_view> reference_failed_test(const PlannedCandidate& c, const std::vector<ContextItem>& picked,
                                                       const std::set<std::string>& seen,
                                                       const scoring::QueryAnalysis& analysis, float& gain) {
  // Counts only the picked items of the candidate's own domain against that domain's cap.
  if (domain_count(picked, c.hit.domain) >= domain_cap(c.hit.domain)) return kDomainItemCap;
  // seen holds digests of picked contents, so this catches an excerpt byte-equal to one already in
  // the bundle.
  if (seen.count(digest_text(c.excerpt)) > 0) return kDuplicateContent;
  if (same_provenance(c, picked)) return kDuplicateProvenance;
  if (hierarchical_duplicate(c, picked)) return kBroaderSourceRedundant;
  // The caller skips the overlap when nothing is picked, and the first candidate is then judged on
  // its score alone.
  const float j = picked.empty() ? 0.0f : reference_overlap(c.excerpt, picked);
  if (j >= kNearDuplicateJaccard) return kNearDuplicate;
  // Anchor focus applies only when the first picked item is knowledge and holds an exact anchor of
  // the query: a later candidate without any exact match must then score at least
  // kAnchorFocusFloor.
  if (!picked.empty() && picked.front().domain == ContextDomain::Knowledge &&
      scoring::exact_anchor_matches(analysis, picked.front().content) > 0 && c.exact_matches == 0 &&
      c.hit.score.total < kAnchorFocusFloor) {
    return kExactAnchorFocus;
  }
  // The overlap discounts the score, so a candidate that repeats much of the bundle needs a higher
  // total to clear the marginal gain floor.
  gain = (1.0f - kOverlapWeight * j) * c.hit.score.total;
  if (gain < kMarginalGainFloor) return kBelowMarginalGain;
  return std::nullopt;
}

// Greedy selection. Each round tests every remaining candidate against the current picks, drops
// the failing ones together with their reason, and takes the best utility. The chosen item is
// shrunk to fit and the whole bundle is rendered and counted again. If that bundle is over budget
// the item is rejected and the next round begins. Rounds end when the item limit is reached or no
// candidate passes.
Result<std::vector<ContextItem>> reference_select(std::vector<PlannedCandidate> planned,
                                                  const scoring::QueryAnalysis& analysis, std::string_view tokenizer,
                                                  std::string_view request_id, uint32_t budget,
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
      if (auto reason = reference_failed_test(c, picked, seen, analysis, gain)) {
        // A failed candidate leaves planned for good, so its reason is the one from the round in
        // which it first failed.
        rejected[c.hit.id] = std::string(*reason);
        continue;
      }
      // The first pick is ranked by gain alone. Later picks divide the gain by the square root of
      // the token count, with counts under kTokenFloor raised to it, so long texts must earn their
      // room.
      const float utility =
          picked.empty() ? gain : gain / std::sqrt(static_cast<float>(std::max(c.token_count, kTokenFloor)));
      // The strict comparison keeps the earliest candidate among equal utilities.
      if (!best || utility > best_utility) {
        // The index is taken before the push, so it points at this candidate's place in valid,
        // which becomes planned below.
        best = valid.size();
        best_utility = utility;
      }
      valid.push_back(std::move(c));
    }
    planned = std::move(valid);
    if (!best) break;

    // The chosen candidate leaves planned before it is fitted, so a candidate rejected for the
    // rendered budget is never tried again.
    PlannedCandidate chosen = std::move(planned[*best]);
    planned.erase(planned.begin() + static_cast<std::ptrdiff_t>(*best));
    ContextItem item{chosen.hit.id,
                     chosen.hit.domain,
                     chosen.excerpt,
                     chosen.hit.source,
                     std::string(selection_reason(chosen)),
                     chosen.token_count,
                     chosen.hit.conflicted};

    // fit_item shrinks the last item of the list it is given, so the candidate is tried as the
    // last of a copy of the picks.
    std::vector<ContextItem> tentative = picked;
    tentative.push_back(std::move(item));
    HALVEX_TRY(item, fit_item(tokenizer, request_id, budget, tentative));
    // The fitted item replaces the untrimmed one in the copy, so that the rendered count measures
    // what would actually be kept.
    tentative.back() = item;
    HALVEX_TRY(uint32_t rendered, rendered_bundle_tokens(tokenizer, request_id, budget, tentative));
    // The whole rendered bundle, preamble and JSON included, must fit; picked is left as it was
    // and selection carries on with the rest.
    if (rendered > budget) {
      rejected[item.id] = std::string(kRenderedTokenBudget);
      continue;
    }
    // The digest is of the fitted content, which may be shorter than the candidate's excerpt.
    seen.insert(digest_text(item.content));
    picked.push_back(std::move(item));
  }
  // try_emplace keeps any reason already recorded, including ones the search put in its trace, and
  // names only candidates that have none.
  for (const PlannedCandidate& c : planned) rejected.try_emplace(c.hit.id, kItemCapOrLowerUtility);
  return picked;
}

// Searches, makes excerpts of every scored hit, drops hits still under recall cooldown, selects,
// then writes the decision record and builds the bundle. The record is written before the bundle
// exists, so any failure up to that point leaves no record.
Result<contract::ContextBundle> reference_assemble(Store& store, const contract::ContextRequest& request,
                                                   const base::Clock& clock) {
  const contract::ContextBudget& requested = request.budget;
  // Reserved response tokens come off the maximum; reserving as much as the maximum or more leaves
  // 0 instead of wrapping round. For example, 1000 and 200 give 800.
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
  // Only the Plan and Recover phases switch to thinking mode; every other phase keeps the
  // request's default mode.
  if (request.phase == contract::TaskPhase::Plan || request.phase == contract::TaskPhase::Recover) {
    search.mode = contract::RetrievalMode::Thinking;
  }
  // WithContents makes every scored hit carry its text, which the excerpts below need.
  HALVEX_TRY(retrieval::SearchOutcome outcome,
             retrieval::execute_search(store, search, retrieval::TaskContext{request.tools, request.phase, request.risk},
                                       retrieval::ScoredHits::WithContents));
  const contract::SearchResponse& response = outcome.response;

  scoring::QueryAnalysis analysis = scoring::analyze_query(request.intent);
  analysis.term_finder = scoring::NeedleFinder::for_many(analysis.terms);
  // With no session id the ledger is looked up under the request id.
  const std::string& session = request.session_id ? *request.session_id : request_id;
  HALVEX_TRY(contract::RecallLedger ledger, governance::load_recall_ledger(store.fs(), session));
  const uint64_t now = governance::now_ms(clock);
  // Rejections start from the search trace, so the search's reasons and the assembly's end up in
  // one map.
  RejectionMap rejected = response.trace.rejected;

  // Excerpt and token count per scored hit; a repeated id keeps the last one.
  std::map<std::string, Excerpt> counted;
  for (const contract::SearchHit& hit : outcome.scored_hits) {
    HALVEX_TRY(Excerpt e, excerpt(tokenizer, hit.content, analysis));
    counted.insert_or_assign(hit.id, std::move(e));
  }
  // The pointers point into outcome.scored_hits and stay valid only while outcome lives.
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
    // A scored excerpt is reused only when a scored hit with the same id carries the same content;
    // otherwise the response hit's own text is cut again.
    if (found != counted.end() && scored != scored_by_id.end() && scored->second->content == hit.content) {
      e = found->second;
    } else {
      HALVEX_TRY(e, excerpt(tokenizer, hit.content, analysis));
    }
    // The excerpt is made before the cooldown check, so an excerpt that fails ends the assembly
    // even for a blocked hit.
    if (recall_blocked(ledger, hit, now)) {
      rejected[hit.id] = std::string(kRecallCooldown);
      continue;
    }
    // Anchors count both in the excerpt and in the source id.
    const uint64_t exact = scoring::exact_anchor_matches(analysis, e.text) +
                           scoring::exact_anchor_matches(analysis, hit.source.source_id);
    planned.push_back(PlannedCandidate{hit, std::move(e.text), exact, e.tokens});
  }

  HALVEX_TRY(std::vector<contract::ContextItem> picked,
             reference_select(std::move(planned), analysis, tokenizer, request_id, budget, rejected));

  // used sums the item counts, while rendered counts the whole rendered bundle; the bundle and the
  // record carry both.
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
  // The record has one item per scored hit, ranked or not, in scored order.
  decision.items.reserve(outcome.scored_hits.size());
  for (const contract::SearchHit& hit : outcome.scored_hits) {
    decision_records::RetrievalDecisionItem item;
    item.item_id = hit.id;
    item.domain = hit.domain;
    item.score = hit.score;
    const auto found = counted.find(hit.id);
    // content_tokens is the count of the excerpt before any shrinking, so a value above the picked
    // item's count shows that the item was cut.
    item.content_tokens = found != counted.end() ? found->second.tokens : 0;
    const auto chosen =
        std::find_if(picked.begin(), picked.end(), [&](const contract::ContextItem& p) { return p.id == hit.id; });
    // A hit's reason comes from its picked item, then from the rejection map, and otherwise falls
    // back to kNotSelected.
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
  // The rejections are copied into the record here, before the map is moved into the bundle's
  // trace below.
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

// ---- The fixture ----

struct Rng {
  // An xorshift generator, so the zero state would stay zero for good; the fixed nonzero seed in
  // SetUp makes the fixture the same on every run.
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  // n must be nonzero.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const std::vector<std::string> kVocabulary = {
    "river",  "gate",   "deploy", "cache",   "budget", "token",   "store",  "index",   "writer", "reader",
    "queue",  "lock",   "scope",  "skill",   "memory", "journal", "commit", "replica", "shard",  "lease",
    "signal", "worker", "batch",  "channel", "beacon", "harbor",  "meadow", "summit",  "canyon", "glacier",
    "ember",  "quartz", "falcon", "willow",  "tundra", "lagoon",  "prism",  "cobalt",  "saffron", "orchid"};

// Joins n vocabulary words, putting ", " between them about one time in seven and a single space
// otherwise.
std::string words(Rng& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += rng.below(7) == 0 ? ", " : " ";
    out += kVocabulary[rng.below(kVocabulary.size())];
  }
  return out;
}

// `text` with its words from the `from`th on replaced by made-up ones, every
// `every`th: a near duplicate of it when few are replaced.
std::string varied(const std::string& text, size_t every, const std::string& stem) {
  // Replaces word k (counting from 0) when k % every == every - 1, so every 3 makes words 2, 5, 8
  // and so on into far2, far5, far8. Words are split only at single spaces.
  std::string out;
  size_t word = 0, start = 0;
  // The loop runs to text.size() itself, so the last word, which has no space after it, is still
  // emitted.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ') continue;
    const std::string w = text.substr(start, i - start);
    out += (word % every == every - 1) ? stem + std::to_string(word) : w;
    if (i < text.size()) out += ' ';
    ++word;
    start = i + 1;
  }
  return out;
}

class AssemblyDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    Rng rng{0xa55e3b1eULL};
    // Near duplicates: one text and copies with one word in 12, in 5 and in
    // 3 made up (Jaccard about 0.85, 0.7 and 0.5 with it).
    std::string base;
    // Forty distinct words w0 to w39, then "river gate", so that the near copies also match the
    // intents.
    for (int i = 0; i < 40; ++i) base += "w" + std::to_string(i) + " ";
    base += "river gate";
    tree_.write("docs/near/original.md", base);
    tree_.write("docs/near/close.md", varied(base, 12, "close"));
    tree_.write("docs/near/apart.md", varied(base, 5, "apart"));
    tree_.write("docs/near/far.md", varied(base, 3, "far"));
    // The same text in two directories.
    const std::string twin = "River gate twin: " + words(rng, 30) + ".";
    tree_.write("docs/twins/a.md", twin);
    tree_.write("docs/ops/twin-copy.md", twin);
    // Notes of every length: a few words, a paragraph, pages (cut to an
    // excerpt), and one dense enough to be cut to 384 tokens.
    for (int i = 0; i < 14; ++i) {
      std::string text = "# Note " + std::to_string(i) + "\n\n";
      // i % 4 picks 1, 3, 8 or 20 paragraphs, from a few words up to pages.
      const size_t paragraphs = i % 4 == 0 ? 1 : i % 4 == 1 ? 3 : i % 4 == 2 ? 8 : 20;
      for (size_t p = 0; p < paragraphs; ++p) text += words(rng, 10 + rng.below(40)) + ".\n\n";
      // Notes 0, 3, 6, 9 and 12 carry the backquoted anchor that the intent "how does
      // `release_gate` work" names.
      if (i % 3 == 0) text += "The `release_gate` check runs before each deploy.\n";
      // Even notes go to docs/ops, notes 3 and 9 to docs/ops/deep below it, and the rest to
      // docs/guide.
      const std::string dir = i % 2 == 0 ? "docs/ops" : i % 3 == 0 ? "docs/ops/deep" : "docs/guide";
      tree_.write(dir + "/note-" + std::to_string(i) + ".md", text);
    }
    std::string dense = "river gate ";
    for (int i = 0; i < 600; ++i) dense += "河流门";
    tree_.write("docs/guide/dense.md", dense);
    tree_.write("docs/guide/tiny.md", "river gate");
    // Texts the rendered form escapes, and ends the pre-split may join.
    tree_.write("docs/guide/escapes.md",
                "river <gate> & \"quoted\" back\\slash\ttab \xE2\x80\xA8line\xE2\x80\xA9 caf\xC3\xA9 \xF0\x9F\x98\x80 "
                "<|endoftext|> 12345 ... river!!!   ");
    tree_.write("docs/guide/spaces.md", "   river gate deploy\n\n\n   ");
    tree_.write("docs/guide/numbers.md", "2024 river 3.14159 gate 1000000 --- ''' 's 're");

    contract::ResourceSpec spec;
    spec.resource_id = "notes";
    spec.kind = contract::ResourceKind::Directory;
    spec.source = {contract::ResourceSourceKind::Directory, tree_.path(), "sha256:0", "rev-0"};
    // Sync's stderr is captured and thrown away, which keeps it out of the test log.
    ASSERT_TRUE(resource::register_resource(store(), spec).ok());
    ::testing::internal::CaptureStderr();
    auto synced = resource::sync(store(), "notes", "d1", "v1");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(synced.ok()) << synced.error().text;

    for (int i = 0; i < 6; ++i) {
      contract::MemoryRecord m;
      m.memory_id = "mem-" + std::to_string(i);
      // mem-2 and mem-5 are conflicted.
      m.state = i % 3 == 2 ? contract::MemoryState::Conflicted : contract::MemoryState::Active;
      // One memory repeats a note's text, one nearly.
      m.content = i == 0 ? twin : i == 1 ? varied(base, 12, "mem") : "river gate memory " + words(rng, 12);
      m.scope = "user";
      m.subject = "s" + std::to_string(i % 2);
      m.revision = 1;
      // Authority rises from 0.4 for mem-0 to 0.9 for mem-5.
      m.authority = 0.4f + 0.1f * static_cast<float>(i);
      m.freshness = 1.0f;
      ASSERT_TRUE(
          governance::write_json(store().fs(), governance::entity_uri(governance::kMemoriesDir, m.memory_id), m).ok());
    }
    for (int i = 0; i < 5; ++i) {
      contract::TaskEpisode e;
      e.episode_id = "ep-" + std::to_string(i);
      e.session_id = "session";
      e.intent = "river gate deploy " + words(rng, 6);
      e.actions = {words(rng, 5)};
      e.host_attested = true;
      // Even episodes succeeded and odd ones did not.
      e.outcome["succeeded"] = contract::Value(i % 2 == 0);
      ASSERT_TRUE(
          governance::write_json(store().fs(), governance::entity_uri(governance::kEpisodesDir, e.episode_id), e).ok());
    }
    for (int i = 0; i < 3; ++i) {
      contract::SkillCandidate c;
      c.candidate_id = "sk-" + std::to_string(i);
      // Only sk-0 is published; the other candidates are only evaluated.
      c.state = i == 0 ? contract::SkillCandidateState::Published : contract::SkillCandidateState::Evaluated;
      c.title = "Skill river " + words(rng, 2);
      c.body = "workflow gate " + words(rng, 8);
      ASSERT_TRUE(governance::write_json(store().fs(),
                                         governance::entity_uri(governance::kSkillCandidatesDir, c.candidate_id), c)
                      .ok());
    }
  }

  Store& store() { return scratch_.store(); }

  // The decision record of `request_id` as stored, then removed so that the
  // other pipeline records its own.
  std::string take_decision(const std::string& request_id) {
    // Removing the record matters: the store refuses a record with different evidence under an id
    // that already has one, and the second pipeline must write its own.
    const std::string uri = decision_records::decision_uri(request_id);
    auto bytes = store().fs().read(uri);
    EXPECT_TRUE(bytes.ok()) << bytes.error().text;
    EXPECT_TRUE(store().fs().remove(uri, false).ok());
    // On a failed read the expectation above has already failed, and an empty string is returned.
    return bytes.ok() ? *bytes : std::string();
  }

  halvex::testing::ScratchDir tree_;
  halvex::testing::PartitionScratch scratch_;
  // Both pipelines read this one clock, which is never advanced, so the creation times in their
  // records are equal.
  base::ManualClock clock_{1'700'000'000'000};
};

// Ten intents times twelve budgets gives 120 requests, each assembled first by the reference and
// then by assemble, over the same store and clock.
TEST_F(AssemblyDifferential, EveryRequestAnsweredAsTheReferenceAnswers) {
  const std::vector<std::string> intents = {
      "river gate",  "how does `release_gate` work", "river", "deploy cache budget", "w1 w2 w3 river",
      "河流 river",  "conflict in memory river",     "skill workflow gate", "`twin` river gate", "zebra quokka",
  };
  // Under the floor of any bundle, at the edges of a first item, budgets
  // that force shrinking, and room for every item.
  const std::vector<uint32_t> budgets = {1, 120, 250, 300, 340, 420, 600, 900, 1300, 2000, 4000, 100000};
  const std::vector<std::vector<ContextDomain>> domains = {
      {},
      {ContextDomain::Knowledge},
      {ContextDomain::Memory, ContextDomain::Experience},
      {ContextDomain::Knowledge, ContextDomain::Memory, ContextDomain::Skill},
  };
  const contract::RiskLevel risks[] = {contract::RiskLevel::Low, contract::RiskLevel::High,
                                       contract::RiskLevel::Medium, contract::RiskLevel::Critical};
  const contract::TaskPhase phases[] = {contract::TaskPhase::Discover, contract::TaskPhase::Plan,
                                        contract::TaskPhase::Recover, contract::TaskPhase::Execute};

  std::map<std::string, size_t> reasons;
  size_t shrunk = 0, picked = 0, n = 0;
  for (size_t i = 0; i < intents.size(); ++i) {
    for (size_t b = 0; b < budgets.size(); ++b) {
      ++n;
      contract::ContextRequest req;
      req.meta.request_id = "diff-" + std::to_string(n);
      req.meta.partition = contract::PartitionKey{"app", "user", std::nullopt};
      req.intent = intents[i];
      req.budget.max_tokens = budgets[b];
      // Every fifth request reserves a quarter of its maximum for the response.
      req.budget.reserved_response_tokens = n % 5 == 0 ? budgets[b] / 4 : 0;
      // Every third request counts with o200k_base and the rest with cl100k_base.
      req.budget.tokenizer = n % 3 == 0 ? std::string(token_budget::kO200kBase) : std::string(token_budget::kCl100kBase);
      // Domains, risk and phase cycle with different strides, so that they combine differently
      // across the intents and budgets.
      req.domains = domains[(i + b) % domains.size()];
      req.risk = risks[(i * 3 + b) % 4];
      req.phase = phases[(i + 2 * b) % 4];
      SCOPED_TRACE(req.meta.request_id + " intent \"" + req.intent + "\" budget " + std::to_string(budgets[b]));

      auto want = reference_assemble(store(), req, clock_);
      ASSERT_TRUE(want.ok()) << want.error();
      // The reference's record is taken and removed before assemble runs, so that assemble writes
      // its own under the same id.
      const std::string want_record = take_decision(req.meta.request_id);
      auto got = assemble(store(), req, clock_);
      ASSERT_TRUE(got.ok()) << got.error();
      const std::string got_record = take_decision(req.meta.request_id);
      // The bundles are compared as compact JSON, so any difference in field or order fails the
      // test.
      EXPECT_EQ(contract::to_json_compact(*got), contract::to_json_compact(*want));
      EXPECT_EQ(got_record, want_record);

      for (const auto& [id, reason] : want->trace.rejected) ++reasons[std::string(reason)];
      const auto record = contract::from_json_text<decision_records::BundleDecision>(want_record);
      ASSERT_TRUE(record.ok());
      for (const ContextItem& item : want->items) {
        ++picked;
        // Adding the bool counts every picked item whose recorded content count is above its final
        // count, that is, every item shrunk to fit.
        for (const auto& d : record->items) shrunk += d.item_id == item.id && d.content_tokens > item.token_count;
      }
    }
  }
  // The table reaches every way a candidate is left out, and items shrunk.
  for (std::string_view reason : {kDomainItemCap, kDuplicateContent, kBroaderSourceRedundant, kNearDuplicate,
                                  kExactAnchorFocus, kBelowMarginalGain, kRenderedTokenBudget, kItemCapOrLowerUtility}) {
    EXPECT_GT(reasons[std::string(reason)], 0u) << reason;
  }
  EXPECT_GT(shrunk, 0u);
  EXPECT_GT(picked, 0u);
}

}  // namespace
}  // namespace halvex::context_assembly
