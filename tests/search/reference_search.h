// The search pipeline as it was before the lexical index: every indexed
// document read from its file and analysed on every search. Kept only as the
// reference the indexed pipeline is compared with; frozen.
//
// What it checks: the document side of a search. It reads each document and
// counts its tokens, phrase and anchors itself where the product asks the
// lexical index (postings and substring tests), and it keeps its
// own copies of the lexical rule (anchor 1.0, phrase at least 0.95), of the
// floors and their constants, of the full sort and cut, of the trace written
// in id order and of the choice of the scored hits.
//
// What it shares with the product, and so does not check: the query
// analysis and the tokenizer (scoring::analyze_query, tokens, TermCounts),
// the anchor count of a text (exact_anchor_matches_lowered: the product's
// for URIs and governed records), the BM25 formula
// (scoring::bm25_scores, whose core the product's sparse counts use too),
// the score blend (blended_total) and the scoring constants, the comparison
// (compare_candidates; its documents carry their URI as their source id,
// where the comparison finds their path below the resource root), the
// rerank (apply_rerank), the dense scores (dense_document_scores), every
// governed candidate (governed_candidates: memories, episodes and their
// clusters, skills, their admission rules), the ids and evidence
// (stable_id, evidence) and the relations listing. A fault in any of these
// shows on both sides alike; their own tests cover them.
#pragma once

#include "search/retrieval.h"

namespace halvex::testing {

Result<retrieval::SearchOutcome> reference_search(const Store& store, const contract::SearchRequest& request,
                                                  const retrieval::TaskContext& task);

}  // namespace halvex::testing
