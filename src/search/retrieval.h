// Search over one partition: candidates from the indexed documents and the
// governed records, lexical and dense scores blended with authority, scope
// and freshness, three floors, an optional rerank, and a trace that says how
// many candidates were weighed, which were kept, why the others were dropped
// and which link relations touch the hits. Also the dense projections of the
// governed records that let dense search reach them.
//
// Everything runs under the partition's Store lock, held by the caller.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/lasting_failure.h"
#include "base/result.h"
#include "contract/context.h"
#include "contract/episode.h"
#include "contract/evidence.h"
#include "contract/search.h"
#include "contract/skills.h"
#include "search/scoring.h"
#include "storage/store.h"

namespace halvex::retrieval {

// Rejection reasons, keyed by candidate id in the trace.
inline constexpr std::string_view kConflictedMemoryNotAdmitted = "conflicted_memory_not_admitted";
inline constexpr std::string_view kExperienceClusterDuplicate = "experience_cluster_duplicate";
inline constexpr std::string_view kFailedExperiencePhaseMismatch = "failed_experience_phase_mismatch";
inline constexpr std::string_view kSkillIntentMismatch = "skill_intent_mismatch";
inline constexpr std::string_view kHighRiskAuthorityFloor = "high_risk_authority_floor";
inline constexpr std::string_view kBelowRelevanceFloor = "below_relevance_floor";
inline constexpr std::string_view kBelowRelativeFloor = "below_relative_floor";
// Provider problems that did not stop the search; their keys begin with
// kProviderKeyPrefix, which no candidate id does.
inline constexpr std::string_view kProviderKeyPrefix = "__";
inline constexpr std::string_view kDenseKey = "__dense__";
inline constexpr std::string_view kRerankKey = "__rerank__";
inline constexpr std::string_view kProviderErrorPrefix = "provider_error:";

inline constexpr std::string_view kNoRerankProvider = "rerank is required but no rerank provider is configured";
inline constexpr std::string_view kRerankFailedPrefix = "rerank is required but failed: ";
inline constexpr std::string_view kRerankInvalidPrefix = "rerank is required but returned invalid scores: ";
inline constexpr std::string_view kDenseFailedPrefix = "dense retrieval is required but failed: ";
inline constexpr std::string_view kRerankOutOfRange = "score_outside_0_1_or_non_finite";
// The lines of a refresh of the governed projections that failed: the
// first of a run, then (when paced) at most one a minute while they keep
// failing, and one when a refresh succeeds again.
inline constexpr std::string_view kProjectionDegradedPrefix = "[halvex] governed dense projection degraded: ";
inline constexpr std::string_view kProjectionStillDegradedPrefix =
    "[halvex] governed dense projection still degraded after ";
inline constexpr std::string_view kProjectionRestoredPrefix = "[halvex] governed dense projection restored after ";

// At most this many of the best candidates go to the rerank model.
inline constexpr size_t kRerankWindow = 20;

// What the caller's task says about the search: the search routes pass no
// tools, phase discover and risk low.
struct TaskContext {
  std::vector<std::string> tools;
  contract::TaskPhase phase = contract::TaskPhase::Discover;
  contract::RiskLevel risk = contract::RiskLevel::Low;
};

// Document URI or projection URI -> dense score in [0, 1].
using DenseMap = std::unordered_map<std::string, float>;
// Candidate id -> reason; a key written again takes the new reason.
using RejectionMap = contract::Rejections;

// The lexical view of a governed record's text: lowercased for the anchor
// and phrase tests, counted for BM25.
struct TextAnalysis {
  std::string lowered;
  scoring::TermCounts counts;

  static std::shared_ptr<const TextAnalysis> of(std::string_view text);
};

// A hit in the making: the SearchHit fields, then what scoring needs.
struct Candidate {
  std::string id;
  contract::ContextDomain domain = contract::ContextDomain::Knowledge;
  std::string content;
  contract::EvidenceRef source;
  contract::ScoreBreakdown score;
  bool conflicted = false;
  // The BM25 document of a governed record: the tokens of `content`, counted.
  // Scoring analyses `content` itself when this and `document` are empty.
  std::shared_ptr<const TextAnalysis> text;
  // An indexed document: scored from the index; `content` and `source` are
  // read only once it is answered (load_document).
  const IndexedDocument* document = nullptr;
  bool loaded = false;
  size_t exact_matches = 0;
  // The BM25 sum before it saturates into `score.lexical`: what orders
  // candidates whose totals and anchors tie.
  double relevance = 0.0;
  float factor = 1.0f;
  bool reranked = false;

  // The id; a search leaves an indexed document's `id` empty and reads it
  // from the index.
  std::string_view key() const {
    return id.empty() && document != nullptr ? std::string_view(document->id) : std::string_view(id);
  }
  contract::SearchHit hit() const {
    return contract::SearchHit{std::string(key()), domain, content, source, score, conflicted};
  }
};

// What the lexical index answers for the document candidates of one query,
// the first `documents` of the pool: the counts of the query's terms (one
// document per candidate, its hits naming positions in the analysis's terms)
// and whether the lowercased text holds the lowercased query text (the
// phrase test).
struct IndexedFacts {
  size_t documents = 0;
  scoring::TermHits tf;
  std::vector<uint8_t> phrase;
};

struct SearchOutcome {
  contract::SearchResponse response;
  // Every scored candidate's hit, in id order, when asked for (an indexed
  // document's content only when asked for).
  std::vector<contract::SearchHit> scored_hits;
  // With ScoredHits::Unread, by scored hit and by hit: the indexed document
  // whose text the hit lacks because the search did not keep it, else null;
  // valid while the index is not written.
  std::vector<const IndexedDocument*> unread;
  std::vector<const IndexedDocument*> unread_hits;
};

// ---- Small pieces ----

bool partition_scope_allowed(const Store& store, const std::vector<std::string>& scopes);
contract::ContextDomain domain_for_uri(std::string_view uri);
bool domain_allowed(contract::ContextDomain domain, const std::vector<contract::ContextDomain>& domains);
bool is_overview(std::string_view uri);
// Evidence with "sha256:{hex of text}"; the locator is the source id unless
// that equals the text.
contract::EvidenceRef evidence(std::string_view source_id, std::string_view text, contract::EvidenceKind kind);
// "ctx-" + hex SHA-256 of URI, NUL, content.
std::string stable_id(std::string_view uri, std::string_view content);
std::string episode_content(const contract::TaskEpisode& episode);
std::string skill_candidate_content(const contract::SkillCandidate& candidate);
std::string skill_projection_content(const contract::SkillProjection& projection);
std::string memory_projection_uri(std::string_view memory_id);
std::string episode_projection_uri(std::string_view episode_id);
std::string skill_candidate_projection_uri(std::string_view candidate_id);
std::string skill_projection_uri(std::string_view skill_id);

// ---- Candidates ----

// The indexed documents the request may see, in id-map order, with their
// exact anchor counts; the index's answers for scoring go to `facts`.
Result<std::vector<Candidate>> indexed_candidates(const Store& store, const contract::SearchRequest& request,
                                                  const scoring::QueryAnalysis& analysis, const DenseMap& dense,
                                                  IndexedFacts& facts);
// Reads an indexed document candidate's content and fills its source; a
// document whose file is gone, or whose path holds no regular file any
// more, answers false.
Result<bool> load_document(const Store& store, Candidate& c);
// The same without keeping the content: the file is opened and read into
// `buffer` (no further than tells whether it is its URI) only to know that
// it is there and to fill the source.
Result<bool> probe_document(const Store& store, Candidate& c, std::string& buffer);
// Appends the admitted governed records to `out` and the refused ones to
// `rejected`.
Status governed_candidates(const Store& store, const contract::SearchRequest& request,
                           const scoring::QueryAnalysis& analysis, const TaskContext& task, const DenseMap& dense,
                           RejectionMap& rejected, std::vector<Candidate>& out);
// One episode per cluster (learning signature and outcome), in cluster-key
// order; the losers are rejected as cluster duplicates.
std::vector<contract::TaskEpisode> representative_episodes(const std::vector<contract::TaskEpisode>& episodes,
                                                           RejectionMap& rejected);

// ---- Scoring and the pipeline ----

// The dense map, and the failure that left it empty, if any.
std::pair<DenseMap, std::optional<std::string>> dense_document_scores(const Store& store, std::string_view query,
                                                                      uint32_t limit);
// Lexical scores and totals; the first `facts.documents` candidates are
// scored from the index's answers, the others from their text.
void score_candidates(const scoring::QueryAnalysis& analysis, std::vector<Candidate>& candidates,
                      const IndexedFacts& facts = {});
// Whether `a` goes before `b`: greater total, more anchors, greater BM25 sum,
// smaller path below the resource root (an indexed document's URI, else the
// source id; whole when under no resource root), smaller id. Paths and ids
// compare by bytes.
bool compare_candidates(const Candidate& a, const Candidate& b);
// Reranks the first of `ranked` (best first).
Status apply_rerank(const Store& store, const contract::SearchRequest& request, const std::vector<Candidate*>& ranked,
                    RejectionMap& rejected);
// What a search answers of the candidates beyond its hits: nothing (a plain
// search), every scored candidate as a hit without content, or with it, or
// (Unread, for an assembly, which reads and excerpts the texts itself) with
// the governed records' contents but no document's, not even an answered
// hit's: the answered documents are read only to know that they are there,
// and SearchOutcome names the documents (a hit answered in the place of one
// found gone keeps its text instead).
enum class ScoredHits { Omitted, Scores, WithContents, Unread };
// What reading an answered document found: whether it is there, and whether
// its text is its URI.
struct DocumentProbe {
  bool present = false;
  bool is_uri = false;
};
// With ScoredHits::Unread, for a caller that reads the answered documents
// anyway: given them in rank order (null for an answered candidate that is
// no unread document), what reading each found, or nothing for one the
// search is to probe itself.
using AnsweredReader = std::function<std::vector<std::optional<Result<DocumentProbe>>>(
    const std::vector<const IndexedDocument*>& answered)>;
Result<SearchOutcome> execute_search(const Store& store, const contract::SearchRequest& request,
                                     const TaskContext& task, ScoredHits scored = ScoredHits::Omitted,
                                     const AnsweredReader* read_answered = nullptr);

// ---- Governed projections ----

// Upserts a projection for every governed record that should have one, then
// deletes the projection URIs no record claims.
Status sync_governance_projections(Store& store);
// The sync when the store has an embedder; a failure is one line on `log`
// (kProjectionDegradedPrefix and its text). With `degraded`, a run of
// failures is told as it paces them by `now_ms`: that line for the first,
// then at most one a minute with how many failed since and the last text
// (kProjectionStillDegradedPrefix), and one with how many failed in all when
// a refresh succeeds again (kProjectionRestoredPrefix), so that a disk that
// stays full does not fill the log. A failed write (of the vector index or
// a map file) is answered too: an operation whose record search would not
// see must not claim success. Any other failure (a listing, the embedder)
// only degrades dense search.
Status refresh_governance_search(Store& store, std::FILE* log = stderr, base::LastingFailure* degraded = nullptr,
                                 uint64_t now_ms = 0);

}  // namespace halvex::retrieval
