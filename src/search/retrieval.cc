#include "search/retrieval.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/hash.h"
#include "base/parallel.h"
#include "base/text.h"
#include "governance/governance.h"
#include "ingest/relations.h"
#include "ingest/resource.h"
#include "storage/ids.h"

namespace halvex::retrieval {
namespace {

using contract::ContextDomain;
using contract::EvidenceKind;
using contract::MemoryState;
using contract::SkillCandidateState;
using contract::TaskPhase;

using ids::kProjectionPrefix;

using scoring::kAbstractAuthority;
using scoring::kConflictPenalty;
using scoring::kOverviewAuthority;

// Answered texts of at least this many bytes in all are read on a few
// threads.
constexpr uint64_t kParallelReadBytes = uint64_t{1} << 20;

// ---- Floors: what a candidate needs to stay ----
// For high and critical risk tasks, candidates below this authority are
// dropped first ("high_risk_authority_floor").
constexpr float kHighRiskAuthority = 0.8f;
// A candidate is relevant with a dense score of at least kDenseFloor, a
// lexical score of at least kLexicalFloor, or an exact anchor; the others are
// "below_relevance_floor".
constexpr float kDenseFloor = 0.55f;
constexpr float kLexicalFloor = 0.16f;
// After ranking, a candidate without an exact anchor needs a total of at
// least kRelativeShare of the best total, and never less than
// kRelativeMinimum ("below_relative_floor").
constexpr float kRelativeShare = 0.28f;
constexpr float kRelativeMinimum = 0.12f;

float dense_for(const DenseMap& dense, const std::string& key) {
  auto it = dense.find(key);
  return it == dense.end() ? 0.0f : it->second;
}

contract::ScoreBreakdown start_scores(float dense, float authority, float freshness, float penalty) {
  contract::ScoreBreakdown s;
  s.lexical = 0.0f;
  s.dense = dense;
  s.rerank = 0.0f;
  s.authority = authority;
  s.scope = 1.0f;
  s.freshness = freshness;
  s.conflict_penalty = penalty;
  s.total = 0.0f;
  return s;
}

enum class Outcome { Success, Failure, Unknown };

Outcome episode_outcome(const contract::TaskEpisode& e) {
  auto it = e.outcome.find("succeeded");
  if (it == e.outcome.end() || !it->second.is_bool()) return Outcome::Unknown;
  return it->second.as_bool() ? Outcome::Success : Outcome::Failure;
}

std::string_view outcome_word(Outcome o) {
  switch (o) {
    case Outcome::Success: return "success";
    case Outcome::Failure: return "failure";
    case Outcome::Unknown: break;
  }
  return "unknown";
}

// Whether challenger `e` displaces the cluster's representative `r`.
bool challenger_wins(const contract::TaskEpisode& e, const contract::TaskEpisode& r) {
  const auto weight = [](const contract::TaskEpisode& x) {
    return std::make_tuple(x.host_attested, x.evidence.size(), x.acceptance.size() + x.actions.size());
  };
  const auto we = weight(e);
  const auto wr = weight(r);
  if (we != wr) return we > wr;
  return e.episode_id > r.episode_id;
}

bool skill_candidate_searchable(const contract::SkillCandidate& c) {
  return c.state == SkillCandidateState::Evaluated || c.state == SkillCandidateState::Published;
}

bool memory_searchable(const contract::MemoryRecord& m) {
  return m.state == MemoryState::Active || m.state == MemoryState::Conflicted;
}

Candidate make_candidate(std::string id, ContextDomain domain, std::string content, contract::EvidenceRef source,
                         contract::ScoreBreakdown score, size_t exact_matches, float factor) {
  Candidate c;
  c.id = std::move(id);
  c.domain = domain;
  c.text = TextAnalysis::of(content);
  c.content = std::move(content);
  c.source = std::move(source);
  c.score = score;
  c.exact_matches = exact_matches;
  c.factor = factor;
  return c;
}

}  // namespace

// ---- Small pieces ----

std::shared_ptr<const TextAnalysis> TextAnalysis::of(std::string_view text) {
  auto a = std::make_shared<TextAnalysis>();
  a->lowered = base::to_lowercase(text);
  a->counts = scoring::TermCounts(scoring::tokens(text));
  return a;
}

bool partition_scope_allowed(const Store& store, const std::vector<std::string>& scopes) {
  if (scopes.empty()) return true;
  const std::string_view word = store.partition().key.workspace_id ? "workspace" : "user";
  return std::find(scopes.begin(), scopes.end(), word) != scopes.end();
}

ContextDomain domain_for_uri(std::string_view uri) { return ids::domain_of(uri); }

bool domain_allowed(ContextDomain domain, const std::vector<ContextDomain>& domains) {
  return domains.empty() || std::find(domains.begin(), domains.end(), domain) != domains.end();
}

bool is_overview(std::string_view uri) { return uri.ends_with(ids::kOverviewSuffix); }

contract::EvidenceRef evidence(std::string_view source_id, std::string_view text, EvidenceKind kind) {
  contract::EvidenceRef ev;
  ev.kind = kind;
  ev.source_id = std::string(source_id);
  ev.revision_or_digest = "sha256:" + base::sha256_hex(text);
  if (source_id != text) ev.locator = std::string(source_id);
  ev.observed_at_unix_ms = 0;
  return ev;
}

std::string stable_id(std::string_view uri, std::string_view content) {
  base::Sha256 h;
  h.update(uri);
  h.update(std::string_view("\0", 1));
  h.update(content);
  return "ctx-" + h.finish_hex();
}

std::string episode_content(const contract::TaskEpisode& episode) {
  std::vector<std::string> parts;
  if (!episode.intent.empty()) parts.push_back(episode.intent);
  std::string actions = base::join(episode.actions, "\n");
  if (!actions.empty()) parts.push_back(std::move(actions));
  std::string acceptance = base::join(episode.acceptance, "\n");
  if (!acceptance.empty()) parts.push_back(std::move(acceptance));
  return base::join(parts, "\n");
}

std::string skill_candidate_content(const contract::SkillCandidate& candidate) {
  return candidate.title + "\n" + candidate.body;
}

std::string skill_projection_content(const contract::SkillProjection& projection) {
  return "Installed skill " + projection.skill_id + " version " + projection.version +
         ". Available tools: " + base::join(projection.tools, ", ");
}

std::string memory_projection_uri(std::string_view memory_id) {
  return "projection://memory/" + std::string(memory_id);
}
std::string episode_projection_uri(std::string_view episode_id) {
  return "projection://experience/" + std::string(episode_id);
}
std::string skill_candidate_projection_uri(std::string_view candidate_id) {
  return "projection://skill-candidate/" + std::string(candidate_id);
}
std::string skill_projection_uri(std::string_view skill_id) { return "projection://skill/" + std::string(skill_id); }

// ---- Candidates ----

namespace {

constexpr uint32_t kNoRow = UINT32_MAX;

// An indexed document while the floors may still drop it: where it sits in
// the index and its score fields, no strings or texts of its own. Most
// documents of a partition never get further than this.
struct Lean {
  const IndexedDocument* doc = nullptr;
  uint32_t map_place = 0;  // its place in the Store's id map documents
  // doc's, read without touching doc
  uint32_t ordinal = 0;
  uint32_t length = 0;
  ContextDomain domain = ContextDomain::Knowledge;
  contract::ScoreBreakdown score;
  size_t exact_matches = 0;
  double relevance = 0.0;
};

Candidate promote(const Lean& lean, bool with_id = true) {
  Candidate c;
  if (with_id) c.id = lean.doc->id;
  c.domain = lean.domain;
  c.document = lean.doc;
  c.score = lean.score;
  c.exact_matches = lean.exact_matches;
  c.relevance = lean.relevance;
  return c;
}

// The documents the request may see, in the order of the Store's id map
// documents, with their authority and dense score.
void lean_documents(const Store& store, const contract::SearchRequest& request, const DenseMap& dense,
                    std::vector<Lean>& out) {
  out.clear();
  // The scope test does not depend on the document.
  if (!partition_scope_allowed(store, request.scopes)) return;
  const IdMapDocuments& documents = store.id_map_documents();
  out.reserve(documents.docs.size());
  for (size_t i = 0; i < documents.docs.size(); ++i) {
    const IdMapDocuments::Brief& brief = documents.briefs[i];
    if (!domain_allowed(brief.domain, request.domains)) continue;
    const float authority = brief.overview ? kOverviewAuthority : brief.abstract ? kAbstractAuthority : 1.0f;
    Lean& l = out.emplace_back();
    l.doc = documents.docs[i];
    l.map_place = static_cast<uint32_t>(i);
    l.ordinal = brief.ordinal;
    l.length = brief.length;
    l.domain = brief.domain;
    l.score = start_scores(dense.empty() ? 0.0f : dense_for(dense, l.doc->uri), authority, 1.0f, 0.0f);
  }
}

// The counts of the query's terms in `leans` (one document per lean, in
// term order), from the postings the index holds for them: a term no
// document holds costs nothing past its look-up.
Status read_term_hits(const LexicalIndex& index, const scoring::QueryAnalysis& analysis,
                      const std::vector<Lean>& leans, scoring::TermHits& out) {
  std::vector<uint32_t> row_of(index.ordinal_limit(), kNoRow);
  for (size_t k = 0; k < leans.size(); ++k) row_of[leans[k].ordinal] = static_cast<uint32_t>(k);
  struct Posting {
    uint32_t row;
    scoring::TermHits::Hit hit;
  };
  std::vector<Posting> read;
  for (size_t s = 0; s < analysis.terms.size(); ++s) {
    HALVEX_TRY_VOID(index.postings(analysis.terms[s], [&](const IndexedDocument& d, uint32_t n) {
      const uint32_t row = row_of[d.ordinal];
      if (row != kNoRow) read.push_back(Posting{row, {static_cast<uint32_t>(s), n}});
    }));
  }
  // Grouped by row, each row's in term order (read term by term, placed
  // stably).
  std::vector<uint32_t> row_start(leans.size() + 1, 0);
  for (const Posting& p : read) ++row_start[p.row + 1];
  for (size_t k = 0; k < leans.size(); ++k) row_start[k + 1] += row_start[k];
  std::vector<scoring::TermHits::Hit> grouped(read.size());
  {
    std::vector<uint32_t> next(row_start.begin(), row_start.end() - 1);
    for (const Posting& p : read) grouped[next[p.row]++] = p.hit;
  }
  read = {};
  out.reserve(leans.size(), grouped.size());
  for (size_t k = 0; k < leans.size(); ++k) {
    for (uint32_t h = row_start[k]; h < row_start[k + 1]; ++h) out.add(grouped[h].term, grouped[h].count);
    out.end_document(leans[k].length);
  }
  return {};
}

// Per document of the id map, how many of the anchors its lowered URI holds:
// each anchor is looked for once in all the URIs side by side.
std::vector<uint32_t> anchors_in_uris(const IdMapDocuments& documents, const std::vector<std::string>& anchors) {
  std::vector<uint32_t> count(documents.docs.size(), 0);
  const std::string_view all = documents.lowered_uris;
  const std::vector<uint32_t>& ends = documents.lowered_uri_end;
  for (const std::string& anchor : anchors) {
    if (anchor.empty()) {
      for (uint32_t& c : count) ++c;
      continue;
    }
    for (size_t from = 0; from < all.size();) {
      const size_t hit = base::find(all.substr(from), anchor);
      if (hit == std::string_view::npos) break;
      const size_t at = from + hit;
      const auto d = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
      if (at + anchor.size() <= ends[d]) {
        ++count[d];
        from = ends[d];
      } else {
        from = at + 1;  // runs on into the next URI: no match
      }
    }
  }
  return count;
}

Status gather_indexed(const Store& store, const contract::SearchRequest& request,
                      const scoring::QueryAnalysis& analysis, const DenseMap& dense, IndexedFacts& facts,
                      std::vector<Lean>& out) {
  facts = IndexedFacts{};
  lean_documents(store, request, dense, out);
  facts.documents = out.size();
  if (out.empty()) return {};
  const LexicalIndex& index = store.lexical();
  const LexicalIndex::Reader read = store.answer_reader();
  HALVEX_TRY_VOID(read_term_hits(index, analysis, out, facts.tf));
  // Per document of the index (by ordinal): the phrase test and the anchors
  // found in its text. Only the documents the index names are touched.
  const size_t ordinals = index.ordinal_limit();
  std::vector<uint8_t> phrase;
  if (scoring::has_phrase(analysis)) {
    phrase.assign(ordinals, 0);
    // Never `common`: however frequent the query's words, the tokens may
    // narrow its text to few documents, and then reading only theirs is
    // cheaper than reading every text.
    HALVEX_TRY(auto holding, index.containing(base::to_lowercase(analysis.text), false, read));
    for (const IndexedDocument* d : holding) phrase[d->ordinal] = 1;
    facts.phrase.resize(out.size());
  }
  std::vector<uint32_t> anchors_in_text, anchors_in_uri;
  if (!analysis.anchors.empty()) {
    anchors_in_uri = anchors_in_uris(store.id_map_documents(), analysis.anchors);
    anchors_in_text.assign(ordinals, 0);
    for (const auto& anchor : analysis.anchors) {
      HALVEX_TRY(auto holding, index.containing(anchor, false, read));
      for (const IndexedDocument* d : holding) ++anchors_in_text[d->ordinal];
    }
  }
  for (size_t k = 0; k < out.size(); ++k) {
    Lean& l = out[k];
    const uint32_t o = l.ordinal;
    if (!phrase.empty()) facts.phrase[k] = phrase[o];
    if (!anchors_in_text.empty()) {
      l.exact_matches = anchors_in_text[o] + anchors_in_uri[l.map_place];
    }
  }
  return {};
}

// Per row, the lexical score and the BM25 sum it came from.
struct LexicalScores {
  std::vector<float> score;
  std::vector<double> relevance;
};

// The lexical score of every row: first the first `indexed` documents of
// `facts` (counts and phrase flags from there, anchors in `exact`), then
// `others`, analysed here. BM25 runs over all of them.
LexicalScores lexical_scores(const scoring::QueryAnalysis& analysis, const IndexedFacts& facts, size_t indexed,
                             const std::vector<size_t>& exact_indexed, const std::vector<Candidate*>& others) {
  const size_t rows = indexed + others.size();
  for (Candidate* c : others) {
    if (!c->text) c->text = TextAnalysis::of(c->content);
  }
  scoring::TermHits tf;
  tf.append(facts.tf, indexed);
  if (!others.empty()) {
    const scoring::TermLookup lookup(analysis.terms);
    for (const Candidate* c : others) lookup.add_document(c->text->counts, tf);
  }
  LexicalScores out;
  out.relevance = scoring::bm25_sums(analysis.terms.size(), tf);
  out.score.resize(out.relevance.size());
  const bool phrase = scoring::has_phrase(analysis);
  const std::string lowered_text = phrase ? base::to_lowercase(analysis.text) : std::string();
  for (size_t i = 0; i < rows; ++i) {
    const size_t exact = i < indexed ? exact_indexed[i] : others[i - indexed]->exact_matches;
    const bool holds_phrase =
        exact == 0 && phrase &&
        (i < indexed ? facts.phrase[i] != 0 : base::contains(others[i - indexed]->text->lowered, lowered_text));
    out.score[i] = scoring::lexical_score(scoring::saturate(out.relevance[i]), exact, holds_phrase);
  }
  return out;
}

}  // namespace

Result<std::vector<Candidate>> indexed_candidates(const Store& store, const contract::SearchRequest& request,
                                                  const scoring::QueryAnalysis& analysis, const DenseMap& dense,
                                                  IndexedFacts& facts) {
  std::vector<Lean> leans;
  HALVEX_TRY_VOID(gather_indexed(store, request, analysis, dense, facts, leans));
  std::vector<Candidate> out;
  out.reserve(leans.size());
  for (const Lean& l : leans) out.push_back(promote(l));
  return out;
}

Result<bool> load_document(const Store& store, Candidate& c) {
  if (c.document == nullptr || c.loaded) return true;
  // The Store's reading: a document whose path holds no regular file any
  // more is not there.
  HALVEX_TRY(std::optional<std::string> text, store.answer_reader()(c.document->uri));
  if (!text) return false;
  c.content = std::move(*text);
  c.source.kind = EvidenceKind::Source;
  c.source.source_id = c.document->uri;
  c.source.revision_or_digest = "sha256:" + c.document->digest;
  c.source.locator = c.content == c.document->uri ? std::nullopt : std::optional<std::string>(c.document->uri);
  c.source.observed_at_unix_ms = 0;
  c.loaded = true;
  return true;
}

namespace {

// The source of an unread document found there.
void fill_unread_source(Candidate& c, bool is_uri) {
  c.source.kind = EvidenceKind::Source;
  c.source.source_id = c.document->uri;
  c.source.revision_or_digest = "sha256:" + c.document->digest;
  c.source.locator = is_uri ? std::nullopt : std::optional<std::string>(c.document->uri);
  c.source.observed_at_unix_ms = 0;
}

}  // namespace

Result<bool> probe_document(const Store& store, Candidate& c, std::string& buffer) {
  if (c.document == nullptr || c.loaded) return true;
  // Only a text as short as the URI can be it: its lossy reading is no
  // shorter than its bytes.
  const std::string& uri = c.document->uri;
  auto bytes = store.fs().read_document_into(uri, buffer, uri.size());
  if (!bytes.ok()) {
    // Read again as the Store reads a document, which tells a path that
    // holds no regular file any more from a failure.
    HALVEX_TRY(std::optional<std::string> text, store.answer_reader()(uri));
    if (!text) return false;
    fill_unread_source(c, *text == uri);
    return true;
  }
  fill_unread_source(c, bytes->size() <= uri.size() && base::from_utf8_lossy(*bytes) == uri);
  return true;
}

std::vector<contract::TaskEpisode> representative_episodes(const std::vector<contract::TaskEpisode>& episodes,
                                                           RejectionMap& rejected) {
  std::map<std::string, const contract::TaskEpisode*> clusters;
  for (const auto& e : episodes) {
    std::string key = governance::learning_signature(e.intent);
    key += '\0';
    key += outcome_word(episode_outcome(e));
    auto [it, fresh] = clusters.emplace(std::move(key), &e);
    if (fresh) continue;
    if (challenger_wins(e, *it->second)) {
      rejected[it->second->episode_id] = kExperienceClusterDuplicate;
      it->second = &e;
    } else {
      rejected[e.episode_id] = kExperienceClusterDuplicate;
    }
  }
  std::vector<contract::TaskEpisode> out;
  out.reserve(clusters.size());
  for (const auto& [key, e] : clusters) out.push_back(*e);
  return out;
}

namespace {

// What the governed candidates of one search share.
struct GovernedQuery {
  const contract::SearchRequest& request;
  const scoring::QueryAnalysis& analysis;
  const TaskContext& task;
  const DenseMap& dense;
};

Status memory_candidates(const pellor::PellorFs& fs, const GovernedQuery& q, RejectionMap& rejected,
                         std::vector<Candidate>& out) {
  const bool low_risk = q.task.risk == contract::RiskLevel::Low || q.task.risk == contract::RiskLevel::Medium;
  const std::vector<std::string>& scopes = q.request.scopes;
  HALVEX_TRY(auto memories, governance::list_memories(fs));
  for (auto& m : memories) {
    if (!memory_searchable(m)) continue;
    if (!scopes.empty() && std::find(scopes.begin(), scopes.end(), m.scope) == scopes.end()) continue;
    const size_t exact = scoring::exact_anchor_matches(q.analysis, m.content);
    const bool conflicted = m.state == MemoryState::Conflicted;
    if (conflicted && !((exact > 0 || q.analysis.conflict_intent) && low_risk)) {
      rejected[m.memory_id] = kConflictedMemoryNotAdmitted;
      continue;
    }
    contract::EvidenceRef source = m.supports.empty()
                                       ? evidence("memory://" + m.memory_id, m.content, EvidenceKind::UserStatement)
                                       : m.supports.front();
    const auto score = start_scores(dense_for(q.dense, memory_projection_uri(m.memory_id)), m.authority,
                                    m.freshness, conflicted ? kConflictPenalty : 0.0f);
    Candidate c = make_candidate(m.memory_id, ContextDomain::Memory, std::move(m.content), std::move(source), score,
                                 exact, 1.0f);
    c.conflicted = conflicted;
    out.push_back(std::move(c));
  }
  return {};
}

Status episode_candidates(const pellor::PellorFs& fs, const GovernedQuery& q, RejectionMap& rejected,
                          std::vector<Candidate>& out) {
  HALVEX_TRY(auto episodes, governance::list_episodes(fs));
  for (auto& e : representative_episodes(episodes, rejected)) {
    const Outcome outcome = episode_outcome(e);
    const bool recover = q.task.phase == TaskPhase::Recover;
    if (outcome == Outcome::Failure && !recover) {
      rejected[e.episode_id] = kFailedExperiencePhaseMismatch;
      continue;
    }
    float factor;
    if (recover) {
      factor = outcome == Outcome::Failure ? 1.0f : 0.65f;
    } else {
      factor = outcome == Outcome::Success ? 1.0f : 0.72f;
    }
    std::string content = episode_content(e);
    const size_t exact = scoring::exact_anchor_matches(q.analysis, content);
    contract::EvidenceRef source = e.evidence.empty()
                                       ? evidence("episode://" + e.episode_id, content, EvidenceKind::TaskEpisode)
                                       : e.evidence.front();
    const auto score = start_scores(dense_for(q.dense, episode_projection_uri(e.episode_id)),
                                    outcome == Outcome::Success ? 0.8f : 0.6f, 1.0f, 0.0f);
    out.push_back(make_candidate(e.episode_id, ContextDomain::Experience, std::move(content), std::move(source), score,
                                 exact, factor));
  }
  return {};
}

Status skill_candidates(const pellor::PellorFs& fs, const GovernedQuery& q, RejectionMap& rejected,
                        std::vector<Candidate>& out) {
  const std::vector<std::string>& tools = q.task.tools;
  HALVEX_TRY(auto candidates, governance::list_skill_candidates(fs));
  for (const auto& sc : candidates) {
    if (!skill_candidate_searchable(sc)) continue;
    std::string content = skill_candidate_content(sc);
    const size_t exact = scoring::exact_anchor_matches(q.analysis, content);
    if (exact == 0 && !q.analysis.skill_intent) {
      rejected[sc.candidate_id] = kSkillIntentMismatch;
      continue;
    }
    const bool tool_mismatch =
        !sc.tools.empty() && !tools.empty() && std::none_of(sc.tools.begin(), sc.tools.end(), [&](const auto& t) {
          return std::find(tools.begin(), tools.end(), t) != tools.end();
        });
    contract::EvidenceRef source = evidence("skill-candidate://" + sc.candidate_id, content, EvidenceKind::SkillVersion);
    const auto score =
        start_scores(dense_for(q.dense, skill_candidate_projection_uri(sc.candidate_id)), 0.5f, 1.0f, 0.0f);
    out.push_back(make_candidate(sc.candidate_id, ContextDomain::Skill, std::move(content), std::move(source), score,
                                 exact, tool_mismatch ? 0.7f : 1.0f));
  }
  HALVEX_TRY(auto projections, governance::list_skill_projections(fs));
  for (const auto& p : projections) {
    std::string content = skill_projection_content(p);
    const size_t exact = scoring::exact_anchor_matches(q.analysis, content);
    contract::EvidenceRef source =
        evidence("skill://" + p.skill_id + "@" + p.version, p.digest, EvidenceKind::SkillVersion);
    const auto score = start_scores(dense_for(q.dense, skill_projection_uri(p.skill_id)), 1.0f, 1.0f, 0.0f);
    out.push_back(make_candidate("skill-projection:" + p.skill_id, ContextDomain::Skill, std::move(content),
                                 std::move(source), score, exact, 1.0f));
  }
  return {};
}

}  // namespace

Status governed_candidates(const Store& store, const contract::SearchRequest& request,
                           const scoring::QueryAnalysis& analysis, const TaskContext& task, const DenseMap& dense,
                           RejectionMap& rejected, std::vector<Candidate>& out) {
  const GovernedQuery q{request, analysis, task, dense};
  const bool scope_allowed = partition_scope_allowed(store, request.scopes);
  if (domain_allowed(ContextDomain::Memory, request.domains)) {
    HALVEX_TRY_VOID(memory_candidates(store.fs(), q, rejected, out));
  }
  if (domain_allowed(ContextDomain::Experience, request.domains) && scope_allowed) {
    HALVEX_TRY_VOID(episode_candidates(store.fs(), q, rejected, out));
  }
  if (domain_allowed(ContextDomain::Skill, request.domains) && scope_allowed) {
    HALVEX_TRY_VOID(skill_candidates(store.fs(), q, rejected, out));
  }
  return {};
}

// ---- Scoring and the pipeline ----

std::pair<DenseMap, std::optional<std::string>> dense_document_scores(const Store& store, std::string_view query,
                                                                      uint32_t limit) {
  DenseMap dense;
  if (!store.providers()) return {std::move(dense), std::nullopt};
  auto vector = store.providers()->embedder->embed(std::string(query));
  if (!vector.ok()) return {std::move(dense), "embed: " + vector.error().text};
  contract::Value::Array components;
  components.reserve(vector->size());
  for (float f : *vector) components.emplace_back(f);
  contract::Value request = contract::Value::object({
      {"vector", contract::Value(std::move(components))},
      {"topk", contract::Value(uint64_t{std::clamp<uint32_t>(limit, 64, 512)})},
  });
  auto answer = store.engine().search(request);
  if (!answer.ok()) return {std::move(dense), "search: " + answer.error()};
  const contract::Value* results = answer->find("results");
  if (results == nullptr || !results->is_array()) return {std::move(dense), std::nullopt};
  const auto& id_map = store.id_map();
  for (const auto& element : results->as_array()) {
    const contract::Value* id = element.find("id");
    if (id == nullptr || !id->is_string()) continue;
    auto known = id_map.find(id->as_string());
    if (known == id_map.end()) continue;
    const contract::Value* raw = element.find("score");
    float score = raw != nullptr && raw->is_number() ? static_cast<float>(raw->to_f64()) : 0.0f;
    if (!std::isfinite(score)) continue;
    dense[known->second] = std::clamp(score, 0.0f, 1.0f);
  }
  return {std::move(dense), std::nullopt};
}

void score_candidates(const scoring::QueryAnalysis& analysis, std::vector<Candidate>& candidates,
                      const IndexedFacts& facts) {
  const size_t indexed = std::min(facts.documents, candidates.size());
  std::vector<size_t> exact(indexed);
  for (size_t i = 0; i < indexed; ++i) exact[i] = candidates[i].exact_matches;
  std::vector<Candidate*> others;
  for (size_t i = indexed; i < candidates.size(); ++i) others.push_back(&candidates[i]);
  const LexicalScores lexical = lexical_scores(analysis, facts, indexed, exact, others);
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    c.score.lexical = lexical.score[i];
    c.relevance = lexical.relevance[i];
    c.score.total = scoring::blended_total(c.score, c.factor, c.reranked);
  }
}

namespace {

// What orders candidates that tie on their scores, before the id: an indexed
// document's URI, else the source id (a governed record's own URI or its
// first evidence), cut to the path below the resource root when it lies
// under one. Read only on a tie, so a document's URI comes from the index
// even before its source is loaded.
std::string_view order_path(const Candidate& c) {
  const std::string_view uri = c.document != nullptr ? std::string_view(c.document->uri) : c.source.source_id;
  if (!uri.starts_with(resource::kResourcesPrefix)) return uri;
  const size_t root_end = uri.find('/', resource::kResourcesPrefix.size());
  return root_end == std::string_view::npos ? uri : uri.substr(root_end + 1);
}

// Copies of one file tie on every score, and a document's id digests its
// URI, which names the resource as registered this time: the path below the
// resource root orders them alike on every registration. Out of line: a
// search compares its candidates hundreds of thousands of times and almost
// never gets this far, and inlined this would cost every comparison a stack
// frame.
[[gnu::noinline]] bool before_among_equals(const Candidate& a, const Candidate& b) {
  if (const int c = order_path(a).compare(order_path(b)); c != 0) return c < 0;
  return a.key() < b.key();
}

}  // namespace

bool compare_candidates(const Candidate& a, const Candidate& b) {
  if (a.score.total != b.score.total) return a.score.total > b.score.total;
  if (a.exact_matches != b.exact_matches) return a.exact_matches > b.exact_matches;
  // Most totals of a plain query saturate at 1.0; the id alone would make
  // the hits an arbitrary sample of the matching documents.
  if (a.relevance != b.relevance) return a.relevance > b.relevance;
  return before_among_equals(a, b);
}

Status apply_rerank(const Store& store, const contract::SearchRequest& request, const std::vector<Candidate*>& ranked,
                    RejectionMap& rejected) {
  const RerankProvider* reranker =
      store.providers() && store.providers()->rerank ? store.providers()->rerank.get() : nullptr;
  const bool required = store.require_inference();
  if (request.mode == contract::RetrievalMode::Quick) return {};
  if (ranked.empty()) return {};
  if (reranker == nullptr) {
    if (request.mode == contract::RetrievalMode::Thinking && required) return err(std::string(kNoRerankProvider));
    return {};
  }

  const size_t n = std::min(ranked.size(), kRerankWindow);
  std::vector<std::string> documents;
  documents.reserve(n);
  for (size_t i = 0; i < n; ++i) documents.push_back(ranked[i]->content);
  auto scores = reranker->rerank(request.query, documents);
  if (!scores.ok()) {
    if (required) return err(std::string(kRerankFailedPrefix) + scores.error().text);
    rejected[std::string(kRerankKey)] = std::string(kProviderErrorPrefix) + scores.error().text;
    return {};
  }
  std::optional<std::string> problem;
  if (scores->size() != n) {
    problem = "score_count:" + std::to_string(scores->size()) + " expected:" + std::to_string(n);
  } else if (std::any_of(scores->begin(), scores->end(),
                         [](double s) { return !std::isfinite(s) || s < 0.0 || s > 1.0; })) {
    problem = std::string(kRerankOutOfRange);
  }
  if (problem) {
    if (required) return err(std::string(kRerankInvalidPrefix) + *problem);
    rejected[std::string(kRerankKey)] = std::string(kProviderErrorPrefix) + *problem;
    return {};
  }
  for (size_t i = 0; i < n; ++i) {
    Candidate& c = *ranked[i];
    c.score.rerank = static_cast<float>((*scores)[i]);
    c.reranked = true;
    c.score.total = scoring::blended_total(c.score, c.factor, true);
  }
  return {};
}

namespace {

bool above_authority_floor(const contract::ScoreBreakdown& s) { return s.authority >= kHighRiskAuthority; }

bool above_relevance_floor(const contract::ScoreBreakdown& s, size_t exact_matches) {
  return s.dense >= kDenseFloor || s.lexical >= kLexicalFloor || exact_matches > 0;
}

// The leans and the pool of a search over many documents run to megabytes
// (some 330 bytes a candidate). Allocated afresh for every search, a block
// that large may be faulted in again every time: where the allocator places
// it depends on what earlier requests left, and pages freed may have gone
// back to the system meanwhile. Their buffers are kept for the next search
// instead, emptied.
template <class T>
class SpareBuffers {
 public:
  SpareBuffers() { kept_.reserve(kKept); }
  std::vector<T> take() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (kept_.empty()) return {};
    std::vector<T> v = std::move(kept_.back());
    kept_.pop_back();
    return v;
  }
  // Never throws: the room for kKept buffers is reserved.
  void give(std::vector<T>& v) noexcept {
    v.clear();
    const std::lock_guard<std::mutex> hold(lock_);
    if (kept_.size() < kKept) kept_.push_back(std::move(v));
  }

 private:
  // Searches of two partitions at once each find one.
  static constexpr size_t kKept = 2;
  std::mutex lock_;
  std::vector<std::vector<T>> kept_;
};

SpareBuffers<Lean>& spare_leans() {
  static SpareBuffers<Lean> spares;
  return spares;
}
SpareBuffers<Candidate>& spare_pools() {
  static SpareBuffers<Candidate> spares;
  return spares;
}

// One search between its phases.
struct Search {
  Search(const Store& store, const contract::SearchRequest& request, const TaskContext& task, ScoredHits scored,
         const AnsweredReader* read_answered)
      : store(store),
        request(request),
        scored(scored),
        read_answered(read_answered),
        task(task),
        analysis(scoring::analyze_query(request.query)),
        high_risk(task.risk == contract::RiskLevel::High || task.risk == contract::RiskLevel::Critical),
        view(store.lexical()),
        leans(spare_leans().take()),
        pool(spare_pools().take()) {}
  ~Search() {
    spare_leans().give(leans);
    spare_pools().give(pool);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  const Store& store;
  const contract::SearchRequest& request;
  const ScoredHits scored;
  const AnsweredReader* read_answered;
  const TaskContext& task;
  const scoring::QueryAnalysis analysis;
  const bool high_risk;
  // The search reads documents of the index from its gathering to its
  // answer.
  const LexicalIndex::ReadView view;
  RejectionMap rejected;
  size_t considered = 0;
  IndexedFacts facts;
  std::vector<Lean> leans;
  std::vector<Candidate> governed;
  // The leans the first floors dropped (positions in `leans`); every other
  // candidate moves into `pool`, in gathering order: first the leans kept
  // (their places in the id map documents in `kept_places`), then the
  // governed records.
  std::vector<uint32_t> dropped;
  std::vector<Candidate> pool;
  std::vector<uint32_t> kept_places;
  // The ids of the pool and then of the dropped leans (a position in `ids`
  // names a candidate), the positions in id order, and each position's
  // place in that order.
  std::vector<std::string_view> ids;
  std::vector<uint32_t> id_order;
  std::vector<uint32_t> id_place;
  // The pool's candidates still in the running; in score order once ranked.
  std::vector<Candidate*> ranked;
  // Per pool candidate: 1 + its rank when it was written again after the
  // rerank, else 0.
  std::vector<size_t> written_again;

  size_t position(const Candidate* c) const { return static_cast<size_t>(c - pool.data()); }
};

// A provider problem's entry is no candidate: gather counts the rejections
// by this prefix.
static_assert(kDenseKey.starts_with(kProviderKeyPrefix) && kRerankKey.starts_with(kProviderKeyPrefix));

// Dense scores, the indexed documents and the governed records, and how many
// candidates were weighed.
Status gather(Search& s) {
  auto [dense, dense_failure] = dense_document_scores(s.store, s.request.query, s.request.limit);
  if (dense_failure) {
    if (s.store.require_inference()) return err(std::string(kDenseFailedPrefix) + *dense_failure);
    s.rejected[std::string(kDenseKey)] = std::string(kProviderErrorPrefix) + *dense_failure;
  }
  HALVEX_TRY_VOID(gather_indexed(s.store, s.request, s.analysis, dense, s.facts, s.leans));
  HALVEX_TRY_VOID(governed_candidates(s.store, s.request, s.analysis, s.task, dense, s.rejected, s.governed));
  s.considered = s.leans.size() + s.governed.size();
  for (const auto& [key, reason] : s.rejected) {
    if (!key.starts_with(kProviderKeyPrefix)) ++s.considered;
  }
  return {};
}

// The lexical score and the total of every candidate.
void score(Search& s) {
  std::vector<size_t> exact(s.leans.size());
  for (size_t i = 0; i < s.leans.size(); ++i) exact[i] = s.leans[i].exact_matches;
  std::vector<Candidate*> others;
  others.reserve(s.governed.size());
  for (auto& c : s.governed) others.push_back(&c);
  const LexicalScores lexical = lexical_scores(s.analysis, s.facts, s.leans.size(), exact, others);
  for (size_t i = 0; i < s.leans.size(); ++i) {
    Lean& l = s.leans[i];
    l.score.lexical = lexical.score[i];
    l.relevance = lexical.relevance[i];
    l.score.total = scoring::blended_total(l.score, 1.0f, false);
  }
  for (size_t i = 0; i < s.governed.size(); ++i) {
    Candidate& c = s.governed[i];
    c.score.lexical = lexical.score[s.leans.size() + i];
    c.relevance = lexical.relevance[s.leans.size() + i];
    c.score.total = scoring::blended_total(c.score, c.factor, c.reranked);
  }
}

// The first two floors depend on nothing but a candidate's own scores, so
// the documents they drop are settled here and stay lean; the others become
// full candidates. A document sharing its id with a governed record stays
// with it, so that the id's trace entry and hit come out as they would.
void drop_on_first_floors(Search& s) {
  std::vector<uint8_t> kept(s.leans.size(), 0);
  {
    std::unordered_set<std::string_view> governed_ids;
    for (const auto& c : s.governed) governed_ids.insert(c.id);
    for (size_t i = 0; i < s.leans.size(); ++i) {
      const Lean& l = s.leans[i];
      const bool stays =
          (!s.high_risk || above_authority_floor(l.score)) && above_relevance_floor(l.score, l.exact_matches);
      if (stays || (!governed_ids.empty() && governed_ids.count(l.doc->id) > 0)) {
        kept[i] = 1;
      } else {
        s.dropped.push_back(static_cast<uint32_t>(i));
      }
    }
  }
  s.pool.reserve(s.leans.size() - s.dropped.size() + s.governed.size());
  s.kept_places.reserve(s.leans.size() - s.dropped.size());
  for (size_t i = 0; i < s.leans.size(); ++i) {
    if (!kept[i]) continue;
    s.pool.push_back(promote(s.leans[i], /*with_id=*/false));
    s.kept_places.push_back(s.leans[i].map_place);
  }
  for (auto& c : s.governed) s.pool.push_back(std::move(c));
  s.governed.clear();
  s.ranked.reserve(s.pool.size());
  for (auto& c : s.pool) s.ranked.push_back(&c);
}

// The positions in `s.ids` of the leans, kept or dropped, in id order, the
// dropped ones' ids written there: the leans come in the order of the id map
// documents, whose ids lie side by side in id order: no sort, no jumps. Of
// equal ids, the kept come first (by position), as the pool's do.
std::vector<uint32_t> leans_in_id_order(Search& s) {
  const IdMapDocuments& documents = s.store.id_map_documents();
  const size_t kept = s.kept_places.size();
  std::vector<uint32_t> at(documents.docs.size(), kNoRow);
  for (size_t p = 0; p < kept; ++p) at[s.kept_places[p]] = static_cast<uint32_t>(p);
  for (size_t k = 0; k < s.dropped.size(); ++k) {
    at[s.leans[s.dropped[k]].map_place] = static_cast<uint32_t>(s.pool.size() + k);
  }
  std::vector<uint32_t> order;
  order.reserve(kept + s.dropped.size());
  bool equal_ids = false;
  std::string_view last_id;
  for (uint32_t place = 0; place < at.size(); ++place) {
    const uint32_t k = at[documents.by_id[place]];
    if (k == kNoRow) continue;
    // Read where the ids lie side by side, not from each document.
    const std::string_view id = documents.id_at(place);
    if (k >= s.pool.size()) s.ids[k] = id;
    if (!order.empty() && id == last_id) equal_ids = true;
    last_id = id;
    order.push_back(k);
  }
  if (equal_ids) {
    // Within each run of equal ids: the kept (pool) positions first.
    for (size_t i = 0; i < order.size();) {
      size_t end = i + 1;
      while (end < order.size() && s.ids[order[end]] == s.ids[order[i]]) ++end;
      std::stable_partition(order.begin() + static_cast<ptrdiff_t>(i), order.begin() + static_cast<ptrdiff_t>(end),
                            [&](uint32_t k) { return k < s.pool.size(); });
      i = end;
    }
  }
  return order;
}

// Puts the pool and the dropped documents in id order, once, for the
// rejections and the scored hits, and writes the dropped documents'
// rejections: their ids are no other candidate's, so they are written in id
// order, one run of the rejections' log.
void write_dropped_in_id_order(Search& s) {
  const size_t kept = s.kept_places.size();
  s.ids.reserve(s.pool.size() + s.dropped.size());
  for (const auto& c : s.pool) s.ids.push_back(c.key());
  // Only the governed records need a sort.
  std::vector<uint32_t> governed_order =
      base::positions_in_byte_order(std::vector<std::string_view>(s.ids.begin() + static_cast<ptrdiff_t>(kept), s.ids.end()));
  for (uint32_t& k : governed_order) k += static_cast<uint32_t>(kept);
  s.ids.resize(s.pool.size() + s.dropped.size());
  const std::vector<uint32_t> lean_order = leans_in_id_order(s);
  // Of equal ids: the kept leans, then the governed records, then the
  // dropped leans, each in its own order.
  const auto rank = [&](uint32_t k) { return k < kept ? 0 : k < s.pool.size() ? 1 : 2; };
  s.id_order.resize(s.ids.size());
  std::merge(lean_order.begin(), lean_order.end(), governed_order.begin(), governed_order.end(), s.id_order.begin(),
             [&](uint32_t a, uint32_t b) {
               if (const int c = s.ids[a].compare(s.ids[b]); c != 0) return c < 0;
               return rank(a) < rank(b);
             });
  s.id_place.resize(s.ids.size());
  for (size_t place = 0; place < s.id_order.size(); ++place) s.id_place[s.id_order[place]] = static_cast<uint32_t>(place);
  for (uint32_t k : s.id_order) {
    if (k < s.pool.size()) continue;
    const Lean& l = s.leans[s.dropped[k - s.pool.size()]];
    const std::string_view reason =
        s.high_risk && !above_authority_floor(l.score) ? kHighRiskAuthorityFloor : kBelowRelevanceFloor;
    s.rejected.set(s.ids[k], reason);
  }
}

// Writes the rejections of `dropped` for `reason`, in id order (equal ids
// in the order met): one more run of the rejections' log.
void reject(Search& s, std::vector<Candidate*>& dropped, std::string_view reason) {
  std::sort(dropped.begin(), dropped.end(), [&](const Candidate* a, const Candidate* b) {
    return s.id_place[s.position(a)] < s.id_place[s.position(b)];
  });
  for (Candidate* c : dropped) s.rejected.set(c->key(), reason);
}

// Drops the ranked candidates `keep` refuses for `reason`.
template <class Keep>
void drop(Search& s, Keep keep, std::string_view reason) {
  std::vector<Candidate*> kept, dropped;
  kept.reserve(s.ranked.size());
  for (Candidate* c : s.ranked) (keep(*c) ? kept : dropped).push_back(c);
  s.ranked = std::move(kept);
  reject(s, dropped, reason);
}

// The score order, ties falling to the pool's order, as in a stable sort.
bool ranks_before(const Search& s, const Candidate* a, const Candidate* b) {
  if (compare_candidates(*a, *b)) return true;
  return !compare_candidates(*b, *a) && s.position(a) < s.position(b);
}

// What the scored hits read of the ranks without a rerank: among the ranked
// candidates of one id, which comes later in score order. Only those are put
// in order.
void rank_equal_ids(Search& s) {
  s.written_again.assign(s.pool.size(), 0);
  std::vector<uint8_t> ranked(s.pool.size(), 0);
  for (const Candidate* c : s.ranked) ranked[s.position(c)] = 1;
  std::vector<Candidate*> run;
  for (size_t place = 0; place < s.id_order.size();) {
    size_t end = place + 1;
    while (end < s.id_order.size() && s.ids[s.id_order[end]] == s.ids[s.id_order[place]]) ++end;
    if (end - place > 1) {
      run.clear();
      for (size_t k = place; k < end; ++k) {
        const uint32_t at = s.id_order[k];
        if (at < s.pool.size() && ranked[at]) run.push_back(&s.pool[at]);
      }
      std::sort(run.begin(), run.end(), [&](const Candidate* a, const Candidate* b) { return ranks_before(s, a, b); });
      for (size_t r = 0; r < run.size(); ++r) s.written_again[s.position(run[r])] = r + 1;
    }
    place = end;
  }
}

// Every candidate in score order, the best reranked: the rerank model reads
// the texts of the best whose documents are there (one gone since it was
// indexed is no candidate any more).
Status rerank_the_best(Search& s) {
  const auto by_score = [](const Candidate* a, const Candidate* b) { return compare_candidates(*a, *b); };
  std::stable_sort(s.ranked.begin(), s.ranked.end(), by_score);
  size_t there = 0, gone = 0;
  for (size_t i = 0; i < s.ranked.size() && there < kRerankWindow; ++i) {
    HALVEX_TRY(const bool found, load_document(s.store, *s.ranked[i]));
    if (found) {
      ++there;
    } else {
      s.ranked[i] = nullptr;
      ++gone;
    }
  }
  if (gone > 0) std::erase(s.ranked, nullptr);
  HALVEX_TRY_VOID(apply_rerank(s.store, s.request, s.ranked, s.rejected));
  // The scored hits are each id's last written candidate: every candidate is
  // written once in gathering order, and those left now again, in rank
  // order. Scores change only in the rerank, so the hits are taken from the
  // final candidates at the end.
  s.written_again.assign(s.pool.size(), 0);
  for (size_t rank = 0; rank < s.ranked.size(); ++rank) s.written_again[s.position(s.ranked[rank])] = rank + 1;
  std::stable_sort(s.ranked.begin(), s.ranked.end(), by_score);
  return {};
}

// Of `candidates` (in rank order), whose documents are there. The texts are
// read on a few threads when they are large (an overview file runs to a
// megabyte), each thread taking every few of them; the first failure in
// rank order is the answer, as in one loop. An assembly reads the texts of
// the first candidates it is told of (`first`) itself, for their excerpts,
// and the search only probes them; the texts of any read later are kept,
// as without an assembly.
Result<std::vector<uint8_t>> documents_there(Search& s, const std::vector<Candidate*>& candidates, bool first) {
  const size_t n = candidates.size();
  std::vector<uint8_t> present(n, 0);
  std::vector<std::optional<std::string>> failures(n);
  uint64_t unread_bytes = 0;
  for (const Candidate* c : candidates) unread_bytes += c->document != nullptr && !c->loaded ? c->document->bytes : 0;
  const bool probing = first && s.scored == ScoredHits::Unread;
  std::vector<std::optional<Result<DocumentProbe>>> read;
  if (probing && s.read_answered != nullptr) {
    std::vector<const IndexedDocument*> documents(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
      const Candidate& c = *candidates[i];
      if (c.document != nullptr && !c.loaded) documents[i] = c.document;
    }
    read = (*s.read_answered)(documents);
  }
  // What the caller read of candidate `i`, as a probe of it answers.
  const auto read_already = [&](size_t i) -> std::optional<Result<bool>> {
    if (i >= read.size() || !read[i]) return std::nullopt;
    Result<DocumentProbe>& r = *read[i];
    if (!r.ok()) return Result<bool>(Err{std::move(r).error()});
    if (!r->present) return Result<bool>(false);
    fill_unread_source(*candidates[i], r->is_uri);
    return Result<bool>(true);
  };
  const size_t threads =
      !probing && unread_bytes >= kParallelReadBytes ? std::min(n, base::parallel_width()) : 1;
  base::parallel_parts(threads, 1, [&](size_t begin, size_t end) {
    std::string buffer;
    for (size_t t = begin; t < end; ++t) {
      for (size_t i = t; i < n; i += threads) {
        Candidate& c = *candidates[i];
        std::optional<Result<bool>> found = probing ? read_already(i) : std::nullopt;
        if (!found) found.emplace(probing ? probe_document(s.store, c, buffer) : load_document(s.store, c));
        if (found->ok()) {
          present[i] = found->value();
        } else {
          failures[i] = std::move(*found).error();
        }
      }
    }
  });
  for (size_t i = 0; i < n; ++i) {
    if (failures[i]) return err(std::move(*failures[i]));
  }
  return present;
}

// The answered hits: the first `limit` candidates in rank order that pass
// the relative floor and whose documents are there; a document gone since
// it was indexed (forgotten, or its path taken by a folder) is no candidate,
// takes no place, and the floor's share is of the best candidate that is
// there. Texts are read for the hits only, unless one is gone: the next
// round then reads as far ahead again as were found gone. `sorted`: the
// candidates are in rank order already; otherwise only the answered ones
// are put in order.
Status answer_present(Search& s, bool sorted) {
  const auto before = [&](const Candidate* a, const Candidate* b) { return ranks_before(s, a, b); };
  const size_t limit = s.request.limit;
  std::vector<Candidate*> running = std::move(s.ranked);
  s.ranked.clear();
  // By pool position, once a document was found gone: what is known of it.
  enum : uint8_t { kUnknown, kThere, kGone };
  std::vector<uint8_t> known;
  size_t gone = 0;
  for (bool first = true;; first = false) {
    if (running.empty()) return {};
    const Candidate* best = sorted ? running.front() : *std::min_element(running.begin(), running.end(), before);
    const float threshold = std::max(kRelativeShare * best->score.total, kRelativeMinimum);
    std::vector<Candidate*> kept, dropped;
    kept.reserve(running.size());
    for (Candidate* c : running) (c->exact_matches > 0 || c->score.total >= threshold ? kept : dropped).push_back(c);
    const size_t top = std::min(kept.size(), limit + gone);
    if (!sorted) {
      std::partial_sort(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(top), kept.end(), before);
    }
    const size_t passing = kept.size();
    kept.resize(top);
    std::vector<Candidate*> unread;
    if (known.empty()) {
      unread = kept;
    } else {
      for (Candidate* c : kept) {
        if (known[s.position(c)] == kUnknown) unread.push_back(c);
      }
    }
    HALVEX_TRY(const std::vector<uint8_t> there, documents_there(s, unread, first));
    if (first && std::find(there.begin(), there.end(), 0) == there.end()) {
      reject(s, dropped, kBelowRelativeFloor);
      s.ranked = std::move(kept);
      return {};
    }
    if (known.empty()) known.assign(s.pool.size(), kUnknown);
    for (size_t i = 0; i < unread.size(); ++i) {
      known[s.position(unread[i])] = there[i] ? kThere : kGone;
      if (!there[i]) ++gone;
    }
    // The best that is there sets the floor: a best gone takes the floor
    // with it. A best that the floor drops is no hit whatever it is: then
    // the floor is its minimum anyway.
    if (known[s.position(best)] != kGone) {
      std::vector<Candidate*> answered;
      for (Candidate* c : kept) {
        if (answered.size() < limit && known[s.position(c)] == kThere) answered.push_back(c);
      }
      if (answered.size() == limit || top == passing) {
        reject(s, dropped, kBelowRelativeFloor);
        s.ranked = std::move(answered);
        return {};
      }
    }
    std::erase_if(running, [&](const Candidate* c) { return known[s.position(c)] == kGone; });
  }
}

// The floors on the pool, the rerank, the order and the cut to the limit.
Status rank_and_cut(Search& s) {
  if (s.high_risk) {
    drop(s, [](const Candidate& c) { return above_authority_floor(c.score); }, kHighRiskAuthorityFloor);
  }
  drop(s, [](const Candidate& c) { return above_relevance_floor(c.score, c.exact_matches); }, kBelowRelevanceFloor);
  const bool reranking =
      s.store.providers() && s.store.providers()->rerank && s.request.mode != contract::RetrievalMode::Quick;
  if (reranking) {
    HALVEX_TRY_VOID(rerank_the_best(s));
  } else {
    // Without a rerank the order is the scores' alone, and the scored hits
    // need only the ranks among candidates of one id.
    if (s.scored != ScoredHits::Omitted) rank_equal_ids(s);
    HALVEX_TRY_VOID(apply_rerank(s.store, s.request, s.ranked, s.rejected));
  }
  return answer_present(s, reranking);
}

// The hits, the trace, and the link relations that touch the hits.
Result<SearchOutcome> respond(Search& s) {
  SearchOutcome outcome;
  contract::SearchResponse& response = outcome.response;
  response.hits.reserve(s.ranked.size());
  for (const Candidate* c : s.ranked) {
    response.hits.push_back(c->hit());
    response.trace.selected.emplace_back(c->key());
    if (s.scored == ScoredHits::Unread) {
      outcome.unread_hits.push_back(c->document != nullptr && !c->loaded ? c->document : nullptr);
    }
  }
  std::set<std::string_view> sources;
  for (const auto& h : response.hits) sources.insert(h.source.source_id);
  auto relations = relations::touching(s.store, sources);
  if (!relations.ok()) return Err{std::move(relations).error()};
  response.trace.relations = std::move(relations).value();
  response.trace.request_id = s.request.meta.request_id;
  response.trace.candidates = static_cast<uint32_t>(s.considered);
  response.trace.rejected = std::move(s.rejected);
  return outcome;
}

// The hit of the candidate at `position` in `s.ids`, its content read when
// asked. The pool is not read again: its texts move into the hit.
Result<contract::SearchHit> scored_hit(Search& s, size_t position, const IndexedDocument*& unread) {
  const bool with_content = s.scored == ScoredHits::WithContents;
  unread = nullptr;
  if (position < s.pool.size()) {
    Candidate& c = s.pool[position];
    if (with_content) HALVEX_TRY_VOID(load_document(s.store, c));
    if (!c.loaded) unread = c.document;
    std::string id = c.id.empty() ? std::string(c.key()) : std::move(c.id);
    return contract::SearchHit{std::move(id), c.domain, std::move(c.content), std::move(c.source), c.score,
                               c.conflicted};
  }
  const Lean& l = s.leans[s.dropped[position - s.pool.size()]];
  if (!with_content) {
    unread = l.doc;
    return contract::SearchHit{l.doc->id, l.domain, {}, {}, l.score, false};
  }
  Candidate c = promote(l);
  HALVEX_TRY_VOID(load_document(s.store, c));
  return contract::SearchHit{std::move(c.id), c.domain, std::move(c.content), std::move(c.source), c.score, false};
}

// Every scored candidate's hit, in id order: of a run of equal ids (in
// gathering order), the one written last.
Status build_scored_hits(Search& s, std::vector<contract::SearchHit>& out,
                         std::vector<const IndexedDocument*>& unread) {
  out.reserve(s.ids.size());
  if (s.scored == ScoredHits::Unread) unread.reserve(s.ids.size());
  const auto again = [&](size_t k) { return k < s.pool.size() ? s.written_again[k] : size_t{0}; };
  for (size_t place = 0; place < s.id_order.size();) {
    size_t end = place + 1;
    while (end < s.id_order.size() && s.ids[s.id_order[end]] == s.ids[s.id_order[place]]) ++end;
    size_t winner = s.id_order[end - 1];
    for (size_t k = place; k < end; ++k) {
      if (again(s.id_order[k]) > again(winner)) winner = s.id_order[k];
    }
    const IndexedDocument* document = nullptr;
    HALVEX_TRY(contract::SearchHit hit, scored_hit(s, winner, document));
    out.push_back(std::move(hit));
    if (s.scored == ScoredHits::Unread) unread.push_back(document);
    place = end;
  }
  return {};
}

}  // namespace

Result<SearchOutcome> execute_search(const Store& store, const contract::SearchRequest& request,
                                     const TaskContext& task, ScoredHits scored, const AnsweredReader* read_answered) {
  Search s(store, request, task, scored, read_answered);
  HALVEX_TRY_VOID(gather(s));
  score(s);
  drop_on_first_floors(s);
  write_dropped_in_id_order(s);
  HALVEX_TRY_VOID(rank_and_cut(s));
  HALVEX_TRY(SearchOutcome outcome, respond(s));
  if (scored != ScoredHits::Omitted) HALVEX_TRY_VOID(build_scored_hits(s, outcome.scored_hits, outcome.unread));
  return outcome;
}

// ---- Governed projections ----

namespace {

Status upsert_and_prune_projections(Store& store) {
  std::set<std::string> seen;
  const auto upsert = [&](std::string uri, const std::string& text, const std::string& kind) -> Status {
    seen.insert(uri);
    return store.upsert_search_projection(uri, text, kind);
  };
  const pellor::PellorFs& fs = store.fs();

  HALVEX_TRY(auto memories, governance::list_memories(fs));
  for (const auto& m : memories) {
    if (memory_searchable(m)) HALVEX_TRY_VOID(upsert(memory_projection_uri(m.memory_id), m.content, "memory"));
  }
  HALVEX_TRY(auto episodes, governance::list_episodes(fs));
  for (const auto& e : episodes) {
    HALVEX_TRY_VOID(upsert(episode_projection_uri(e.episode_id), episode_content(e), "experience"));
  }
  HALVEX_TRY(auto candidates, governance::list_skill_candidates(fs));
  for (const auto& c : candidates) {
    if (skill_candidate_searchable(c)) {
      HALVEX_TRY_VOID(
          upsert(skill_candidate_projection_uri(c.candidate_id), skill_candidate_content(c), "skill_candidate"));
    }
  }
  HALVEX_TRY(auto projections, governance::list_skill_projections(fs));
  for (const auto& p : projections) {
    HALVEX_TRY_VOID(upsert(skill_projection_uri(p.skill_id), skill_projection_content(p), "installed_skill"));
  }

  // Taken whole before the first deletion changes the map.
  std::vector<std::string> stale;
  for (const auto& [id, uri] : store.id_map()) {
    if (uri.starts_with(kProjectionPrefix) && seen.count(uri) == 0) stale.push_back(uri);
  }
  for (const auto& uri : stale) HALVEX_TRY_VOID(store.delete_search_projection(uri));
  return {};
}

}  // namespace

Status sync_governance_projections(Store& store) {
  // The maps are written once for all the projections changed: after a
  // long full disk a heal embeds every memory stored meanwhile.
  return store.with_maps_written_once([&] { return upsert_and_prune_projections(store); });
}

Status refresh_governance_search(Store& store, std::FILE* log, base::LastingFailure* degraded, uint64_t now_ms) {
  if (!store.providers()) return {};
  const uint64_t failed_writes = store.failed_writes();
  auto synced = sync_governance_projections(store);
  using Tell = base::LastingFailure::Tell;
  std::string line;
  if (synced.ok()) {
    if (const uint64_t run = degraded != nullptr ? degraded->succeeded() : 0; run > 0) {
      line = std::string(kProjectionRestoredPrefix) + std::to_string(run) + " failed\n";
    }
  } else if (const Tell tell = degraded != nullptr ? degraded->failed(now_ms) : Tell{Tell::Kind::Begins, 1};
             tell.kind == Tell::Kind::Begins) {
    line = std::string(kProjectionDegradedPrefix) + synced.error() + "\n";
  } else if (tell.kind == Tell::Kind::Lasts) {
    line = std::string(kProjectionStillDegradedPrefix) + std::to_string(tell.failures) + " more failed: " +
           synced.error() + "\n";
  }
  if (!line.empty()) {
    std::fwrite(line.data(), 1, line.size(), log);
    std::fflush(log);
  }
  if (!synced.ok() && store.failed_writes() != failed_writes) return synced;
  return {};
}

}  // namespace halvex::retrieval
