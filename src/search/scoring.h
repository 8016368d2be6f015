// How a candidate of search is scored: the analysis of a query, the
// tokenizer every lexical comparison shares, BM25 scores squashed into 0..1,
// anchor counts, the authority of generated files and the blend of all
// signals into one total. Also what context assembly compares with: Jaccard
// similarity and excerpts around a first match. Everything here is pure: no
// I/O, no state, no failure. The floors that drop candidates are in
// retrieval.cc, the pick of a bundle in context_assembly.h.
//
// Locks: none needed. The functions touch only their arguments, and a
// NeedleFinder is not changed after it is made, so any thread may call at
// once (an assembly's excerpts run on a small pool while the Store lock is
// held). A document_frequency callback runs on the caller's thread and
// needs what it reads: the lexical index, under the Store lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contract/search.h"
#include "tokens/lexical.h"

namespace halvex::scoring {

// ---- Signal values ----
// The lexical score of a candidate whose text holds an exact anchor of the
// query (a back-quoted segment or an identifier-like token): it outranks any
// BM25 score.
inline constexpr float kAnchorScore = 1.0f;
// The least lexical score of a candidate whose lowered text holds the whole
// lowered query text (four characters or more): a phrase match outranks all
// but the strongest BM25 scores.
inline constexpr float kPhraseScore = 0.95f;
inline constexpr size_t kPhraseMinChars = 4;
// Authority of a directory's generated ".overview.md" and ".abstract.md":
// a summary ranks below the documents it summarises when both match equally.
// Documents and records carry their own authority (1.0 for documents).
inline constexpr float kOverviewAuthority = 0.72f;
inline constexpr float kAbstractAuthority = 0.84f;
// Subtracted from the total of a conflicted memory that was admitted.
inline constexpr float kConflictPenalty = 0.15f;
// Once reranked, the total starts from these shares of max(lexical, dense)
// and of the rerank score.
inline constexpr float kBaseWeight = 0.65f;
inline constexpr float kRerankWeight = 0.35f;

// The total of a candidate: max(lexical, dense), blended with the rerank
// score when reranked, times authority, scope, freshness and the record's own
// factor, less the conflict penalty; 0 when that is negative or not finite.
float blended_total(const contract::ScoreBreakdown& s, float factor, bool reranked);

// Which of many distinct strings (needles) occur in texts, as substrings,
// when there are too many to search for one by one: every stretch of a text
// as long as some needle is hashed (rolling) and looked up, so a text costs
// its length times the number of distinct needle lengths, however many
// needles there are. Holds no needle itself: each call is given the needles
// it was built from.
class NeedleFinder {
 public:
  // A finder of `needles`, or null when searching for each is cheaper (few
  // needles, or about as many lengths as needles) or one is empty.
  static std::shared_ptr<const NeedleFinder> for_many(const std::vector<std::string>& needles);
  explicit NeedleFinder(const std::vector<std::string>& needles);
  // How many of the needles occur in `text`.
  size_t count(const std::vector<std::string>& needles, std::string_view text) const;
  // The positions in `needles` of those that occur in `text`, ascending.
  std::vector<size_t> occurring(const std::vector<std::string>& needles, std::string_view text) const;
  // The first of the needles (by position in `needles`) that occurs in
  // `text`, or `needles.size()` when none does.
  size_t first(const std::vector<std::string>& needles, std::string_view text) const;

 private:
  template <class F>
  void each_occurring(const std::vector<std::string>& needles, std::string_view text, F&& f) const;
  std::vector<size_t> lengths_;  // distinct, ascending
  // Open addressing by hash: (low half of the hash, needle + 1), 0 where free.
  std::vector<std::pair<uint32_t, uint32_t>> slots_;
};

struct QueryAnalysis {
  // The positive part of the query (negated clauses dropped), trimmed; the
  // whole trimmed query when nothing positive is left.
  std::string text;
  // tokens(text), first occurrences only.
  std::vector<std::string> terms;
  // Lowercased exact-match anchors: back-quoted segments, then
  // identifier-like tokens, first occurrences only.
  std::vector<std::string> anchors;
  bool conflict_intent = false;
  bool skill_intent = false;
  // For a query of many anchors or terms, finders of them spare a text a
  // search per anchor or term; without them each is searched for.
  // analyze_query builds the anchors' (every search counts anchors); the
  // terms' only serves excerpts, so whoever cuts many builds it
  // (NeedleFinder::for_many). They belong to the lists above as they were
  // built: change neither in an analysis that has them.
  std::shared_ptr<const NeedleFinder> anchor_finder = nullptr;
  std::shared_ptr<const NeedleFinder> term_finder = nullptr;

  // The finders are derived from the fields and not compared.
  friend bool operator==(const QueryAnalysis& a, const QueryAnalysis& b) {
    return a.text == b.text && a.terms == b.terms && a.anchors == b.anchors &&
           a.conflict_intent == b.conflict_intent && a.skill_intent == b.skill_intent;
  }
};

// The shared tokenizer (tokens/lexical.h): the lexical index counts the same
// tokens.
using lexical::is_stopword;
using lexical::tokens;
// The clauses that carry no negation marker, each followed by one space.
std::string positive_clauses(std::string_view query);
// The back-quoted segments, trimmed and lowercased, empty ones dropped.
std::vector<std::string> extract_anchors(std::string_view text);
QueryAnalysis analyze_query(std::string_view query);
// Whether the query's text is long enough for the phrase test: a candidate
// holding it (lowercased) scores at least kPhraseScore.
bool has_phrase(const QueryAnalysis& analysis);
// The lexical score of a candidate from its BM25 score: kAnchorScore when its
// text holds any of the query's anchors (`exact_matches` > 0), else at least
// kPhraseScore when it holds the query's phrase.
float lexical_score(float bm25, size_t exact_matches, bool holds_phrase);
// First occurrences only, order kept.
std::vector<std::string> unique(const std::vector<std::string>& items);

// What BM25 reads of one token list: its length and how often each distinct
// token occurs. Search keeps it for documents whose file has not changed.
class TermCounts {
 public:
  TermCounts() = default;
  explicit TermCounts(const std::vector<std::string>& tokens);

  uint32_t count(std::string_view token) const { return count(token, key(token)); }
  // With the token's key computed once for many documents.
  static uint32_t key(std::string_view token) { return static_cast<uint32_t>(std::hash<std::string_view>{}(token)); }
  uint32_t count(std::string_view token, uint32_t key) const;
  size_t length() const { return length_; }
  // How many distinct tokens.
  size_t distinct() const { return entries_.size(); }
  size_t memory_bytes() const { return arena_.capacity() + entries_.capacity() * sizeof(Entry); }
  // Calls f(key, token, count) for every distinct token, in key order.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) f(e.hash, std::string_view(arena_).substr(e.offset, e.size), e.count);
  }

 private:
  struct Entry {
    uint32_t hash;  // the low half of the token's std::hash
    uint32_t offset;
    uint32_t size;
    uint32_t count;
  };
  std::string arena_;            // the distinct tokens, back to back
  std::vector<Entry> entries_;   // ordered by hash, then bytes
  size_t length_ = 0;
};

// Okapi BM25 (k1 1.2, b 0.75) of each document against `terms`, mapped to
// 1 - e^-score; one value per document.
std::vector<float> bm25_scores(const std::vector<std::string>& terms,
                               const std::vector<std::vector<std::string>>& documents);
// The same over borrowed token lists.
std::vector<float> bm25_scores(const std::vector<std::string>& terms,
                               const std::vector<const std::vector<std::string>*>& documents);
// The same over counted documents; equal counts give equal scores.
std::vector<float> bm25_scores(const std::vector<std::string>& terms, const std::vector<const TermCounts*>& documents);
// Their BM25 sums, before 1 - e^-x (see bm25_sums below).
std::vector<double> bm25_sums(const std::vector<std::string>& terms, const std::vector<const TermCounts*>& documents);

// How often each document holds each term, without a column per term: a
// document holds only the terms it has (hits), so the table grows with what
// the documents hold and not with the length of the query.
class TermHits {
 public:
  struct Hit {
    uint32_t term;  // a position in the terms scored against
    uint32_t count;
  };
  size_t documents() const { return lengths_.size(); }
  size_t length(size_t document) const { return lengths_[document]; }
  // The hits of one document, in the order BM25 sums them.
  const Hit* begin(size_t document) const { return hits_.data() + begin_[document]; }
  const Hit* end(size_t document) const { return hits_.data() + begin_[document + 1]; }
  // How often `document` holds `term`: 0 when it has no hit for it.
  uint32_t count(size_t document, uint32_t term) const;

  // Building, one document after the other: its hits, then its end.
  void add(uint32_t term, uint32_t count) { hits_.push_back(Hit{term, count}); }
  void end_document(size_t length) {
    begin_.push_back(static_cast<uint32_t>(hits_.size()));
    lengths_.push_back(length);
  }
  void reserve(size_t documents, size_t hits) {
    begin_.reserve(documents + 1);
    lengths_.reserve(documents);
    hits_.reserve(hits);
  }
  // Appends the first `documents` documents of `other`.
  void append(const TermHits& other, size_t documents);

 private:
  std::vector<uint32_t> begin_{0};  // where each document's hits begin, and an end
  std::vector<Hit> hits_;
  std::vector<size_t> lengths_;  // each document's token count
};

// The same over counts already taken: `terms` is the number of terms the
// hits name. A term a document names twice counts twice in its sum, once in
// how many documents hold it.
std::vector<float> bm25_scores(size_t terms, const TermHits& documents);
// The BM25 sums themselves, before 1 - e^-x: an ordinary query's sum passes
// what a float of 1 - e^-x can tell apart, so ties of the saturated score
// are ordered by these.
std::vector<double> bm25_sums(size_t terms, const TermHits& documents);
// 1 - e^-sum, as a float.
float saturate(double sum);

// How often counted texts hold a query's distinct terms, looked up from
// whichever side is smaller: a long query costs a text what the text holds,
// not a look-up per term of the query.
class TermLookup {
 public:
  // `terms` are distinct and outlive this.
  explicit TermLookup(const std::vector<std::string>& terms);
  // Appends `counts` to `out` as one document: its hits, in term order.
  void add_document(const TermCounts& counts, TermHits& out) const;

 private:
  const std::vector<std::string>& terms_;
  std::vector<uint32_t> keys_;                         // by term
  std::vector<std::pair<uint32_t, uint32_t>> by_key_;  // (key, term), ordered
};

// How many of the analysis's anchors occur in the lowercased text.
size_t exact_anchor_matches(const QueryAnalysis& analysis, std::string_view text);
// The same for a text that is already lowercased.
size_t exact_anchor_matches_lowered(const QueryAnalysis& analysis, std::string_view lowered);
float jaccard(std::string_view a, std::string_view b);
// Texts as the sets of their distinct tokens (tokens()), each token numbered
// once per instance, so that many texts are compared with each tokenized
// once (context assembly compares every hit with every picked item).
class TokenSets {
 public:
  // `text_bytes`: about how many bytes of text it will number, so that its
  // table is made once at the size they need.
  explicit TokenSets(size_t text_bytes = 0);
  // The numbers of the distinct tokens of `text`, ascending.
  std::vector<uint32_t> of(std::string_view text);
  // The same numbers in the order their tokens first occur.
  std::vector<uint32_t> distinct(std::string_view text);

 private:
  uint32_t number(std::string_view token);

  // An open-addressed table of numbers over the tokens laid side by side: a
  // token is looked up once per occurrence in every text.
  struct Slot {
    uint32_t check = 0;            // the hash's high half
    uint32_t number = UINT32_MAX;  // none
  };
  struct Token {
    uint64_t hash = 0;
    uint32_t at = 0, size = 0;  // in tokens_
  };
  void grow_to(size_t slots);
  std::vector<Slot> slots_;
  std::vector<Token> numbered_;  // by number
  std::string tokens_;
  // By number: the last text (counted from 1) that held it, so that a text
  // keeps each of its tokens once without sorting its repeats away.
  std::vector<uint32_t> last_text_;
  uint32_t texts_ = 0;
};
// jaccard(a, b) of two texts from their sets, made by one TokenSets: the
// same value, from the same counts.
float set_jaccard(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
// One set of a TokenSets as bits, compared with many others: set_jaccard of
// it and each, by one lookup per token of the other. Either set may be in
// any order (distinct()).
class TokenBits {
 public:
  explicit TokenBits(const std::vector<uint32_t>& set);
  // set_jaccard(set, other), `other` also made by the same TokenSets.
  float jaccard(const std::vector<uint32_t>& other) const;

 private:
  std::vector<uint64_t> bits_;
  size_t size_ = 0;
};
// At most 1200 characters of `text` around its first anchor or term match,
// with "…" where it was cut.
std::string matching_excerpt(std::string_view text, const QueryAnalysis& analysis);
// The same around the first of the query's anchors the text holds, else
// around the query term it holds that is rarest: the one of least
// `document_frequency` (asked by the term's position in analysis.terms, only
// for terms the text holds), the longer on a tie, then the earlier; at its
// first occurrence as a word of its own when it has one.
std::string rarest_term_excerpt(std::string_view text, const QueryAnalysis& analysis,
                                const std::function<uint64_t(size_t term)>& document_frequency);

}  // namespace halvex::scoring
