#include "search/reference_search.h"

#include <algorithm>
#include <set>

#include "base/parallel.h"
#include "base/text.h"
#include "ingest/relations.h"
#include "storage/ids.h"

namespace halvex::testing {
namespace {

using namespace halvex::retrieval;
using contract::ContextDomain;
using contract::EvidenceKind;
using ids::kProjectionPrefix;
using scoring::kAbstractAuthority;
using scoring::kOverviewAuthority;

constexpr size_t kParallelPart = 256;
constexpr float kHighRiskAuthority = 0.8f;
constexpr float kDenseFloor = 0.55f;
constexpr float kLexicalFloor = 0.16f;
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

// What the old pipeline derived from a document's text.
struct DocumentAnalysis {
  std::string content;
  std::string id;
  contract::EvidenceRef source;
  std::shared_ptr<const TextAnalysis> text;
  std::string lowered_uri;

  static std::shared_ptr<const DocumentAnalysis> of(std::string_view uri, std::string content) {
    auto a = std::make_shared<DocumentAnalysis>();
    a->id = stable_id(uri, content);
    a->source = evidence(uri, content, EvidenceKind::Source);
    a->text = TextAnalysis::of(content);
    a->lowered_uri = base::to_lowercase(uri);
    a->content = std::move(content);
    return a;
  }
};

Result<std::vector<Candidate>> reference_candidates(const Store& store, const contract::SearchRequest& request,
                                                  const scoring::QueryAnalysis& analysis, const DenseMap& dense) {
  std::vector<Candidate> out;
  // The scope test does not depend on the document.
  if (!partition_scope_allowed(store, request.scopes)) return out;
  std::vector<const std::string*> uris;
  for (const auto& [record_id, uri] : store.id_map()) {
    if (uri.starts_with(kProjectionPrefix)) continue;
    // Without domains in the request every document is wanted, and the
    // domain is found later, on the threads.
    if (!request.domains.empty() && !domain_allowed(domain_for_uri(uri), request.domains)) {
      continue;
    }
    uris.push_back(&uri);
  }

  // A missing file is skipped; any other failure fails the search.
  std::vector<const std::string*> read;
  std::vector<Result<std::shared_ptr<const DocumentAnalysis>>> docs;
  docs.reserve(uris.size());
  for (const std::string* uri : uris) {
    auto bytes = store.fs().read(*uri);
    if (!bytes.ok()) {
      if (!pellor::is_not_found(bytes.error())) return Err{std::move(bytes).error()};
      continue;
    }
    read.push_back(uri);
    docs.emplace_back(DocumentAnalysis::of(*uri, base::from_utf8_lossy(*bytes)));
  }
  std::vector<size_t> found;
  found.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i].ok()) return Err{std::move(docs[i]).error()};
    found.push_back(i);
  }

  out.resize(found.size());
  base::parallel_parts(found.size(), kParallelPart, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const DocumentAnalysis& a = **docs[found[k]];
      const std::string& uri = *read[found[k]];
      const float authority =
          is_overview(uri) ? kOverviewAuthority : uri.ends_with(ids::kAbstractSuffix) ? kAbstractAuthority : 1.0f;
      Candidate& c = out[k];
      c.id = a.id;
      c.domain = domain_for_uri(uri);
      c.content = a.content;
      c.source = a.source;
      c.score = start_scores(dense_for(dense, uri), authority, 1.0f, 0.0f);
      c.text = a.text;
      c.exact_matches = scoring::exact_anchor_matches_lowered(analysis, a.text->lowered) +
                        scoring::exact_anchor_matches_lowered(analysis, a.lowered_uri);
      c.factor = 1.0f;
    }
  });
  return out;
}

void reference_score(const scoring::QueryAnalysis& analysis, std::vector<Candidate>& candidates) {
  for (auto& c : candidates) {
    if (!c.text) c.text = TextAnalysis::of(c.content);
  }
  std::vector<const scoring::TermCounts*> documents;
  documents.reserve(candidates.size());
  for (const auto& c : candidates) documents.push_back(&c.text->counts);
  const std::vector<double> sums = scoring::bm25_sums(analysis.terms, documents);
  const bool phrase = base::char_count(analysis.text) >= scoring::kPhraseMinChars;
  const std::string lowered_text = phrase ? base::to_lowercase(analysis.text) : std::string();
  base::parallel_parts(candidates.size(), kParallelPart, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      Candidate& c = candidates[i];
      const float bm25 = scoring::saturate(sums[i]);
      float lexical = bm25;
      if (c.exact_matches > 0) {
        lexical = scoring::kAnchorScore;
      } else if (phrase && base::contains(c.text->lowered, lowered_text)) {
        lexical = std::max(bm25, scoring::kPhraseScore);
      }
      c.relevance = sums[i];
      c.score.lexical = lexical;
      c.score.total = scoring::blended_total(c.score, c.factor, c.reranked);
    }
  });
}

// The first eight bytes from `from` as a big-endian number, zeros past the
// end: numbers in the order of the bytes.
uint64_t prefix_key(std::string_view s, size_t from) {
  uint64_t k = 0;
  for (size_t i = from; i < from + 8; ++i) k = (k << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return k;
}

// Positions in `pool` ordered by id bytes, equal ids by position. The first
// sixteen bytes decide most comparisons without reading the ids.
std::vector<uint32_t> ids_in_order(const std::vector<Candidate>& pool) {
  struct Key {
    uint64_t head, next;
    uint32_t at;
  };
  std::vector<Key> keys;
  keys.reserve(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) {
    keys.push_back(Key{prefix_key(pool[i].id, 0), prefix_key(pool[i].id, 8), static_cast<uint32_t>(i)});
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    if (const int c = pool[a.at].id.compare(pool[b.at].id); c != 0) return c < 0;
    return a.at < b.at;
  });
  std::vector<uint32_t> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.at);
  return out;
}

}  // namespace

namespace {

Result<SearchOutcome> reference_execute(const Store& store, const contract::SearchRequest& request,
                                        const TaskContext& task) {
  const scoring::QueryAnalysis analysis = scoring::analyze_query(request.query);
  RejectionMap rejected;

  auto [dense, dense_failure] = dense_document_scores(store, request.query, request.limit);
  if (dense_failure) {
    if (store.require_inference()) return err(std::string(kDenseFailedPrefix) + *dense_failure);
    rejected[std::string(kDenseKey)] = std::string(kProviderErrorPrefix) + *dense_failure;
  }

  // Every candidate stays in `pool`, in gathering order; the floors, sorts and
  // cut work on `ranked`, pointers into it.
  HALVEX_TRY(std::vector<Candidate> pool, reference_candidates(store, request, analysis, dense));
  HALVEX_TRY_VOID(governed_candidates(store, request, analysis, task, dense, rejected, pool));

  size_t considered = pool.size();
  for (const auto& [key, reason] : rejected) {
    if (!key.starts_with(kProviderKeyPrefix)) ++considered;
  }

  reference_score(analysis, pool);
  const auto by_rank = [](const Candidate* a, const Candidate* b) { return compare_candidates(*a, *b); };
  const auto at = [&](const Candidate* c) { return static_cast<size_t>(c - pool.data()); };
  // The pool in id order, once, for the rejections and the scored hits.
  const std::vector<uint32_t> id_order = ids_in_order(pool);
  std::vector<uint32_t> id_rank(pool.size());
  for (size_t r = 0; r < id_order.size(); ++r) id_rank[id_order[r]] = static_cast<uint32_t>(r);

  std::vector<Candidate*> ranked;
  ranked.reserve(pool.size());
  for (auto& c : pool) ranked.push_back(&c);
  const auto drop = [&](auto keep, std::string_view reason) {
    std::vector<Candidate*> kept, dropped;
    kept.reserve(ranked.size());
    for (Candidate* c : ranked) (keep(*c) ? kept : dropped).push_back(c);
    ranked = std::move(kept);
    // Written in id order (equal ids in the order met), each right after the
    // one before: the map is then mostly built without a search.
    std::sort(dropped.begin(), dropped.end(),
              [&](const Candidate* a, const Candidate* b) { return id_rank[at(a)] < id_rank[at(b)]; });
    auto hint = rejected.begin();
    for (Candidate* c : dropped) hint = std::next(rejected.insert_or_assign(hint, c->id, std::string(reason)));
  };

  if (task.risk == contract::RiskLevel::High || task.risk == contract::RiskLevel::Critical) {
    drop([](const Candidate& c) { return c.score.authority >= kHighRiskAuthority; }, kHighRiskAuthorityFloor);
  }
  drop(
      [](const Candidate& c) {
        return c.score.dense >= kDenseFloor || c.score.lexical >= kLexicalFloor || c.exact_matches > 0;
      },
      kBelowRelevanceFloor);

  std::stable_sort(ranked.begin(), ranked.end(), by_rank);
  HALVEX_TRY_VOID(apply_rerank(store, request, ranked, rejected));
  // The scored hits are each id's last written candidate: every candidate is
  // written once in gathering order, and those left now again, in rank
  // order. Scores change only in the rerank, so the hits are taken from the
  // final candidates at the end.
  std::vector<size_t> written_again(pool.size(), 0);  // 1 + rank, or 0
  for (size_t r = 0; r < ranked.size(); ++r) written_again[at(ranked[r])] = r + 1;
  std::stable_sort(ranked.begin(), ranked.end(), by_rank);

  if (!ranked.empty()) {
    const float threshold = std::max(kRelativeShare * ranked.front()->score.total, kRelativeMinimum);
    drop([threshold](const Candidate& c) { return c.exact_matches > 0 || c.score.total >= threshold; },
         kBelowRelativeFloor);
  }
  if (ranked.size() > request.limit) ranked.resize(request.limit);

  SearchOutcome outcome;
  contract::SearchResponse& response = outcome.response;
  response.hits.reserve(ranked.size());
  for (const Candidate* c : ranked) {
    response.hits.push_back(c->hit());
    response.trace.selected.push_back(c->id);
  }

  auto relations = relations::list(store.fs());
  if (!relations.ok()) return Err{std::move(relations).error()};
  std::set<std::string_view> sources;
  for (const auto& h : response.hits) sources.insert(h.source.source_id);
  for (auto& r : *relations) {
    if (sources.count(r.from_id) > 0 || sources.count(r.to_id) > 0) response.trace.relations.push_back(std::move(r));
  }

  response.trace.request_id = request.meta.request_id;
  response.trace.candidates = static_cast<uint32_t>(considered);
  response.trace.rejected = std::move(rejected);
  // The pool is not read again: its texts move into the scored hits.
  outcome.scored_hits.reserve(pool.size());
  for (size_t r = 0; r < id_order.size();) {
    // A run of equal ids (in gathering order): the one written last wins.
    size_t end = r + 1;
    while (end < id_order.size() && pool[id_order[end]].id == pool[id_order[r]].id) ++end;
    size_t winner = id_order[end - 1];
    for (size_t k = r; k < end; ++k) {
      if (written_again[id_order[k]] > written_again[winner]) winner = id_order[k];
    }
    Candidate& c = pool[winner];
    outcome.scored_hits.push_back(contract::SearchHit{std::move(c.id), c.domain, std::move(c.content),
                                                      std::move(c.source), c.score, c.conflicted});
    r = end;
  }
  return outcome;
}

}  // namespace

Result<SearchOutcome> reference_search(const Store& store, const contract::SearchRequest& request,
                                       const TaskContext& task) {
  return reference_execute(store, request, task);
}

}  // namespace halvex::testing
