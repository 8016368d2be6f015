#include "search/scoring.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/parallel.h"
#include "base/text.h"

namespace halvex::scoring {
namespace {

// A clause of the query holding one of these is dropped from the query's
// positive text (what is scored), unless nothing else is left.
constexpr std::array<std::string_view, 8> kNegationMarkers = {
    "不要", "不得", "禁止", "无需", "do not", "don't", "never", "must not",
};
// A query holding one of these asks about conflicts: conflicted memories of
// low-risk tasks are admitted to search even without an exact anchor.
constexpr std::array<std::string_view, 5> kConflictWords = {"conflict", "conflicted", "冲突", "矛盾", "记忆治理"};
// A query holding one of these asks for skills: skill candidates are
// admitted without an exact anchor.
constexpr std::array<std::string_view, 4> kSkillWords = {"skill", "技能", "工作流", "workflow"};
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// A matching excerpt is at most this many characters, starting this many
// before the first match.
constexpr size_t kExcerptChars = 1200;
constexpr size_t kExcerptLead = 400;
// Documents per thread when counting is shared out.
constexpr size_t kParallelDocuments = 256;

inline bool is_inner_separator(char32_t c) { return c == '-' || c == '.' || c == '/' || c == '_'; }

inline bool is_clause_delimiter(char32_t c) {
  return c == '\n' || c == ',' || c == ';' || c == 0x3002 || c == 0xFF0C || c == 0xFF1B;
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (base::contains(text, w)) return true;
  }
  return false;
}

// A token that names something exactly: a path, a Markdown or Rust file, or a
// longer versioned name. Separators alone never qualify: "/" would otherwise
// match every URI.
bool is_identifier_like(std::string_view token) {
  bool alphanumeric = false;
  bool digit = false;
  bool separator = false;
  size_t pos = 0;
  while (pos < token.size()) {
    const char32_t c = base::next_char(token, pos);
    if (base::is_alphanumeric(c)) alphanumeric = true;
    if (c >= '0' && c <= '9') digit = true;
    if (is_inner_separator(c)) separator = true;
  }
  if (!alphanumeric) return false;
  if (token.find('/') != std::string_view::npos) return true;
  if (token.ends_with(".md") || token.ends_with(".rs")) return true;
  return token.size() >= 8 && digit && separator;
}

}  // namespace

std::string positive_clauses(std::string_view query) {
  std::string out;
  size_t clause = 0;
  auto close = [&](size_t end) {
    const std::string_view text = query.substr(clause, end - clause);
    if (!contains_any(base::to_lowercase(text), kNegationMarkers)) {
      out += text;
      out += ' ';
    }
    clause = end;
  };
  size_t pos = 0;
  while (pos < query.size()) {
    const char32_t c = base::next_char(query, pos);
    if (is_clause_delimiter(c)) close(pos);
  }
  close(query.size());
  return out;
}

std::vector<std::string> extract_anchors(std::string_view text) {
  std::vector<std::string> out;
  size_t index = 0;
  size_t start = 0;
  while (true) {
    const size_t tick = text.find('`', start);
    const std::string_view segment = text.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
    if (index % 2 == 1) {
      std::string lowered = base::to_lowercase(base::trim(segment));
      if (!lowered.empty()) out.push_back(std::move(lowered));
    }
    if (tick == std::string_view::npos) break;
    start = tick + 1;
    ++index;
  }
  return out;
}

namespace {

// Erases every item met before, order kept. Costs an index and a flag per
// item besides the items: a query of a million distinct words stays small.
void keep_first_occurrences(std::vector<std::string>& items) {
  std::vector<uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  // Stable: of equal items, the first met comes first.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return items[a] < items[b]; });
  std::vector<uint8_t> seen_before(items.size(), 0);
  for (size_t i = 1; i < order.size(); ++i) {
    if (items[order[i]] == items[order[i - 1]]) seen_before[order[i]] = 1;
  }
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (seen_before[i]) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.resize(kept);
}

// Whether the tokenizer ends any word at byte `b` and makes no token of it:
// a text cut before such a byte has the tokens of its two pieces.
bool ends_tokens(unsigned char b) {
  const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
  return b < 0x80 && !alnum && !is_inner_separator(b);
}

// tokens(text) in a vector of exactly their number: a long text is read
// twice, in pieces, so that no vector grows to twice what it keeps.
std::vector<std::string> tokens_exactly(std::string_view text) {
  constexpr size_t kPiece = size_t{1} << 16;
  if (text.size() <= kPiece) return tokens(text);
  const auto each_piece = [&](auto&& f) {
    for (size_t start = 0; start < text.size();) {
      size_t end = std::min(text.size(), start + kPiece);
      while (end < text.size() && !ends_tokens(static_cast<unsigned char>(text[end]))) ++end;
      f(text.substr(start, end - start));
      start = end;
    }
  };
  size_t count = 0;
  each_piece([&](std::string_view piece) { count += tokens(piece).size(); });
  std::vector<std::string> out;
  out.reserve(count);
  each_piece([&](std::string_view piece) {
    for (auto& t : tokens(piece)) out.push_back(std::move(t));
  });
  return out;
}

}  // namespace

std::vector<std::string> unique(const std::vector<std::string>& items) {
  std::vector<std::string> out = items;
  keep_first_occurrences(out);
  return out;
}

QueryAnalysis analyze_query(std::string_view query) {
  QueryAnalysis a;
  // Each step lets go of what the one before needed: a query may be
  // megabytes long.
  a.text = positive_clauses(query);
  const std::string_view trimmed = base::trim(a.text);
  if (trimmed.empty()) {
    a.text = std::string(base::trim(query));
  } else {
    const size_t start = static_cast<size_t>(trimmed.data() - a.text.data());
    a.text.erase(start + trimmed.size());
    a.text.erase(0, start);
  }
  {
    const std::string lowered = base::to_lowercase(a.text);
    a.conflict_intent = contains_any(lowered, kConflictWords);
    a.skill_intent = contains_any(lowered, kSkillWords);
  }
  a.terms = tokens_exactly(a.text);
  keep_first_occurrences(a.terms);
  // The first occurrences of the tokens keep the order of the tokens' first
  // occurrences, all the anchors need.
  a.anchors = extract_anchors(a.text);
  for (const auto& t : a.terms) {
    if (is_identifier_like(t)) a.anchors.push_back(t);
  }
  keep_first_occurrences(a.anchors);
  a.anchor_finder = NeedleFinder::for_many(a.anchors);
  return a;
}

namespace {

// The distinct terms in first-occurrence order, and each term's index among
// them: a repeated term is counted once per document and summed twice.
struct TermSlots {
  std::vector<std::string_view> distinct;
  std::vector<size_t> of_term;

  explicit TermSlots(const std::vector<std::string>& terms) {
    std::unordered_map<std::string_view, size_t> index;
    of_term.reserve(terms.size());
    for (const auto& t : terms) {
      auto [it, fresh] = index.emplace(t, distinct.size());
      if (fresh) distinct.push_back(t);
      of_term.push_back(it->second);
    }
  }
};

// The hits of documents counted against the distinct terms (one row per
// document, one column per distinct term, row-major), one per occurrence of
// a term in `terms`, in that order.
TermHits hits_of_rows(const TermSlots& slots, const std::vector<uint32_t>& tf, const std::vector<size_t>& lengths) {
  const size_t distinct = slots.distinct.size();
  TermHits out;
  out.reserve(lengths.size(), 0);
  for (size_t d = 0; d < lengths.size(); ++d) {
    const uint32_t* row = &tf[d * distinct];
    for (size_t s : slots.of_term) {
      if (row[s] != 0) out.add(static_cast<uint32_t>(s), row[s]);
    }
    out.end_document(lengths[d]);
  }
  return out;
}

}  // namespace

TermCounts::TermCounts(const std::vector<std::string>& tokens) : length_(tokens.size()) {
  std::unordered_map<std::string_view, uint32_t> counts;
  for (const auto& t : tokens) ++counts[t];
  entries_.reserve(counts.size());
  size_t arena_size = 0;
  for (const auto& [token, n] : counts) arena_size += token.size();
  arena_.reserve(arena_size);
  for (const auto& [token, n] : counts) {
    entries_.push_back(
        Entry{key(token), static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(token.size()), n});
    arena_.append(token);
  }
  const std::string_view arena = arena_;
  std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    return arena.substr(a.offset, a.size) < arena.substr(b.offset, b.size);
  });
}

uint32_t TermCounts::count(std::string_view token, uint32_t h) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), h, [](const Entry& e, uint32_t v) { return e.hash < v; });
  for (; it != entries_.end() && it->hash == h; ++it) {
    if (std::string_view(arena_).substr(it->offset, it->size) == token) return it->count;
  }
  return 0;
}

std::vector<float> bm25_scores(const std::vector<std::string>& terms,
                               const std::vector<const std::vector<std::string>*>& documents) {
  if (terms.empty() || documents.empty()) return std::vector<float>(documents.size(), 0.0f);
  // Frequencies are only ever read for query terms, so each document is
  // counted against the distinct terms instead of building a full map.
  const TermSlots slots(terms);
  std::unordered_map<std::string_view, size_t> slot;
  for (size_t s = 0; s < slots.distinct.size(); ++s) slot.emplace(slots.distinct[s], s);
  const size_t distinct = slots.distinct.size();
  std::vector<uint32_t> tf(documents.size() * distinct, 0);
  std::vector<size_t> lengths(documents.size());
  for (size_t d = 0; d < documents.size(); ++d) {
    uint32_t* row = &tf[d * distinct];
    for (const auto& tok : *documents[d]) {
      auto it = slot.find(tok);
      if (it != slot.end()) ++row[it->second];
    }
    lengths[d] = documents[d]->size();
  }
  return bm25_scores(slots.distinct.size(), hits_of_rows(slots, tf, lengths));
}

std::vector<float> bm25_scores(const std::vector<std::string>& terms, const std::vector<const TermCounts*>& documents) {
  const std::vector<double> sums = bm25_sums(terms, documents);
  std::vector<float> scores(sums.size());
  for (size_t d = 0; d < sums.size(); ++d) scores[d] = saturate(sums[d]);
  return scores;
}

std::vector<double> bm25_sums(const std::vector<std::string>& terms, const std::vector<const TermCounts*>& documents) {
  if (terms.empty() || documents.empty()) return std::vector<double>(documents.size(), 0.0);
  const TermSlots slots(terms);
  const size_t distinct = slots.distinct.size();
  std::vector<uint32_t> tf(documents.size() * distinct, 0);
  std::vector<size_t> lengths(documents.size());
  std::vector<uint32_t> keys;
  for (auto t : slots.distinct) keys.push_back(TermCounts::key(t));
  base::parallel_parts(documents.size(), kParallelDocuments, [&](size_t begin, size_t end) {
    for (size_t d = begin; d < end; ++d) {
      for (size_t s = 0; s < distinct; ++s) tf[d * distinct + s] = documents[d]->count(slots.distinct[s], keys[s]);
      lengths[d] = documents[d]->length();
    }
  });
  return bm25_sums(slots.distinct.size(), hits_of_rows(slots, tf, lengths));
}

uint32_t TermHits::count(size_t document, uint32_t term) const {
  for (const Hit* h = begin(document); h != end(document); ++h) {
    if (h->term == term) return h->count;
  }
  return 0;
}

void TermHits::append(const TermHits& other, size_t documents) {
  const uint32_t base = static_cast<uint32_t>(hits_.size());
  hits_.insert(hits_.end(), other.hits_.begin(), other.hits_.begin() + other.begin_[documents]);
  for (size_t d = 1; d <= documents; ++d) begin_.push_back(base + other.begin_[d]);
  lengths_.insert(lengths_.end(), other.lengths_.begin(), other.lengths_.begin() + static_cast<ptrdiff_t>(documents));
}

std::vector<double> bm25_sums(size_t terms, const TermHits& documents) {
  const size_t docs = documents.documents();
  std::vector<double> sums(docs, 0.0);
  if (terms == 0 || docs == 0) return sums;
  // In how many documents each term occurs: a document naming a term twice
  // counts once (`last` is the last document counted for the term, plus one).
  std::vector<uint32_t> df(terms, 0);
  std::vector<uint32_t> last(terms, 0);
  uint64_t total_len = 0;
  for (size_t d = 0; d < docs; ++d) {
    for (const TermHits::Hit* h = documents.begin(d); h != documents.end(d); ++h) {
      if (h->count == 0 || last[h->term] == d + 1) continue;
      last[h->term] = static_cast<uint32_t>(d + 1);
      ++df[h->term];
    }
    total_len += documents.length(d);
  }
  const double n = static_cast<double>(docs);
  const double avgdl = static_cast<double>(total_len == 0 ? 1 : total_len) / n;
  // Only the terms some document holds need an idf.
  std::vector<double> idf(terms, 0.0);
  for (size_t s = 0; s < terms; ++s) {
    if (df[s] == 0) continue;
    const double dfs = static_cast<double>(df[s]);
    idf[s] = std::log((n - dfs + 0.5) / (dfs + 0.5) + 1.0);
  }
  for (size_t d = 0; d < docs; ++d) {
    const double dl = static_cast<double>(documents.length(d) == 0 ? 1 : documents.length(d));
    double sum = 0.0;
    for (const TermHits::Hit* h = documents.begin(d); h != documents.end(d); ++h) {
      if (h->count == 0) continue;
      const double f = static_cast<double>(h->count);
      sum += f * 2.2 * idf[h->term] / (f + 1.2 * (0.25 + 0.75 * dl / avgdl));
    }
    sums[d] = sum;
  }
  return sums;
}

float saturate(double sum) { return static_cast<float>(1.0 - std::exp(-sum)); }

std::vector<float> bm25_scores(size_t terms, const TermHits& documents) {
  const std::vector<double> sums = bm25_sums(terms, documents);
  std::vector<float> scores(sums.size());
  for (size_t d = 0; d < sums.size(); ++d) scores[d] = saturate(sums[d]);
  return scores;
}

std::vector<float> bm25_scores(const std::vector<std::string>& terms,
                               const std::vector<std::vector<std::string>>& documents) {
  std::vector<const std::vector<std::string>*> borrowed;
  borrowed.reserve(documents.size());
  for (const auto& d : documents) borrowed.push_back(&d);
  return bm25_scores(terms, borrowed);
}

namespace {

// A finder pays off from this many needles, at this many per distinct length.
constexpr size_t kFinderNeedles = 64;
constexpr size_t kNeedlesPerLength = 8;
// The rolling hash: h(s) = sum of s[i] * kRollBase^(n-1-i), modulo 2^64.
constexpr uint64_t kRollBase = 0x100000001b3ULL;

uint64_t roll_hash(std::string_view s) {
  uint64_t h = 0;
  for (unsigned char c : s) h = h * kRollBase + c;
  return h;
}

uint32_t hash_tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

std::vector<size_t> distinct_lengths(const std::vector<std::string>& needles) {
  std::vector<size_t> lengths;
  lengths.reserve(needles.size());
  for (const auto& n : needles) lengths.push_back(n.size());
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  return lengths;
}

}  // namespace

std::shared_ptr<const NeedleFinder> NeedleFinder::for_many(const std::vector<std::string>& needles) {
  if (needles.size() < kFinderNeedles) return nullptr;
  const std::vector<size_t> lengths = distinct_lengths(needles);
  if (lengths.front() == 0 || needles.size() < kNeedlesPerLength * lengths.size()) return nullptr;
  return std::make_shared<const NeedleFinder>(needles);
}

NeedleFinder::NeedleFinder(const std::vector<std::string>& needles) : lengths_(distinct_lengths(needles)) {
  size_t capacity = 1;
  while (capacity < needles.size() + needles.size() / 2) capacity <<= 1;
  slots_.assign(capacity, {0, 0});
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < needles.size(); ++i) {
    const uint64_t h = roll_hash(needles[i]);
    size_t at = h & mask;
    while (slots_[at].second != 0) at = (at + 1) & mask;
    slots_[at] = {hash_tag(h), static_cast<uint32_t>(i + 1)};
  }
}

template <class F>
void NeedleFinder::each_occurring(const std::vector<std::string>& needles, std::string_view text, F&& f) const {
  const size_t mask = slots_.size() - 1;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (const size_t len : lengths_) {
    if (len == 0 || len > text.size()) break;
    uint64_t h = 0;
    uint64_t top = 1;  // kRollBase^(len-1): what the leaving byte weighs
    for (size_t i = 0; i < len; ++i) {
      h = h * kRollBase + p[i];
      if (i > 0) top *= kRollBase;
    }
    for (size_t start = 0;; ++start) {
      for (size_t at = h & mask; slots_[at].second != 0; at = (at + 1) & mask) {
        if (slots_[at].first != hash_tag(h)) continue;
        const size_t i = slots_[at].second - 1;
        if (i < needles.size() && needles[i].size() == len && std::memcmp(needles[i].data(), p + start, len) == 0) {
          f(i);
        }
      }
      if (start + len == text.size()) break;
      h = (h - p[start] * top) * kRollBase + p[start + len];
    }
  }
}

std::vector<size_t> NeedleFinder::occurring(const std::vector<std::string>& needles, std::string_view text) const {
  std::vector<size_t> found;
  each_occurring(needles, text, [&](size_t i) { found.push_back(i); });
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

size_t NeedleFinder::count(const std::vector<std::string>& needles, std::string_view text) const {
  return occurring(needles, text).size();
}

size_t NeedleFinder::first(const std::vector<std::string>& needles, std::string_view text) const {
  size_t first = needles.size();
  each_occurring(needles, text, [&](size_t i) { first = std::min(first, i); });
  return first;
}

TermLookup::TermLookup(const std::vector<std::string>& terms) : terms_(terms) {
  keys_.reserve(terms.size());
  by_key_.reserve(terms.size());
  for (size_t s = 0; s < terms.size(); ++s) {
    keys_.push_back(TermCounts::key(terms[s]));
    by_key_.emplace_back(keys_.back(), static_cast<uint32_t>(s));
  }
  std::sort(by_key_.begin(), by_key_.end());
}

void TermLookup::add_document(const TermCounts& counts, TermHits& out) const {
  if (terms_.size() <= counts.distinct()) {
    for (size_t s = 0; s < terms_.size(); ++s) {
      const uint32_t n = counts.count(terms_[s], keys_[s]);
      if (n != 0) out.add(static_cast<uint32_t>(s), n);
    }
    out.end_document(counts.length());
    return;
  }
  std::vector<TermHits::Hit> found;
  counts.for_each([&](uint32_t key, std::string_view token, uint32_t n) {
    auto it = std::lower_bound(by_key_.begin(), by_key_.end(), std::make_pair(key, uint32_t{0}));
    for (; it != by_key_.end() && it->first == key; ++it) {
      if (terms_[it->second] == token) found.push_back(TermHits::Hit{it->second, n});
    }
  });
  std::sort(found.begin(), found.end(), [](const TermHits::Hit& a, const TermHits::Hit& b) { return a.term < b.term; });
  for (const auto& h : found) out.add(h.term, h.count);
  out.end_document(counts.length());
}

size_t exact_anchor_matches_lowered(const QueryAnalysis& analysis, std::string_view lowered) {
  if (analysis.anchor_finder) return analysis.anchor_finder->count(analysis.anchors, lowered);
  size_t n = 0;
  for (const auto& anchor : analysis.anchors) {
    if (base::contains(lowered, anchor)) ++n;
  }
  return n;
}

size_t exact_anchor_matches(const QueryAnalysis& analysis, std::string_view text) {
  if (analysis.anchors.empty()) return 0;
  return exact_anchor_matches_lowered(analysis, base::to_lowercase(text));
}

float jaccard(std::string_view a, std::string_view b) {
  const std::vector<std::string> ta = tokens(a);
  const std::vector<std::string> tb = tokens(b);
  const std::set<std::string_view> sa(ta.begin(), ta.end());
  const std::set<std::string_view> sb(tb.begin(), tb.end());
  if (sa.empty() || sb.empty()) return 0.0f;
  size_t both = 0;
  for (auto t : sa) both += sb.count(t);
  const size_t either = sa.size() + sb.size() - both;
  return static_cast<float>(both) / static_cast<float>(either);
}

TokenSets::TokenSets(size_t text_bytes) {
  // Prose holds well under one new token in eight bytes: a table for that
  // many, kept at most half full, is made once (for up to a megabyte of
  // text; past that it grows as it fills).
  size_t slots = 1024;
  while (slots < text_bytes / 4 && slots < (size_t{1} << 18)) slots *= 2;
  grow_to(slots);
}

void TokenSets::grow_to(size_t slots) {
  slots_.assign(slots, Slot{});
  const size_t mask = slots - 1;
  for (size_t n = 0; n < numbered_.size(); ++n) {
    const uint64_t hash = numbered_[n].hash;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i].number == UINT32_MAX) {
        slots_[i] = Slot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(n)};
        break;
      }
    }
  }
}

uint32_t TokenSets::number(std::string_view token) {
  if ((numbered_.size() + 1) * 2 > slots_.size()) grow_to(slots_.size() * 2);
  const uint64_t hash = std::hash<std::string_view>{}(token);
  const auto check = static_cast<uint32_t>(hash >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.number == UINT32_MAX) {
      s = Slot{check, static_cast<uint32_t>(numbered_.size())};
      numbered_.push_back(Token{hash, static_cast<uint32_t>(tokens_.size()), static_cast<uint32_t>(token.size())});
      tokens_.append(token);
      return s.number;
    }
    if (s.check != check) continue;
    const Token& t = numbered_[s.number];
    if (t.size == token.size() && std::memcmp(tokens_.data() + t.at, token.data(), token.size()) == 0) {
      return s.number;
    }
  }
}

std::vector<uint32_t> TokenSets::distinct(std::string_view text) {
  const uint32_t text_number = ++texts_;
  std::vector<uint32_t> out;
  lexical::each_token(text, [&](std::string_view token) {
    const uint32_t n = number(token);
    if (n >= last_text_.size()) last_text_.resize(std::max<size_t>(size_t{n} + 1, last_text_.size() * 2), 0);
    if (last_text_[n] == text_number) return;
    last_text_[n] = text_number;
    out.push_back(n);
  });
  return out;
}

std::vector<uint32_t> TokenSets::of(std::string_view text) {
  std::vector<uint32_t> out = distinct(text);
  std::sort(out.begin(), out.end());
  return out;
}

float set_jaccard(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.empty() || b.empty()) return 0.0f;
  size_t both = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++both;
      ++i;
      ++j;
    }
  }
  const size_t either = a.size() + b.size() - both;
  return static_cast<float>(both) / static_cast<float>(either);
}

TokenBits::TokenBits(const std::vector<uint32_t>& set) : size_(set.size()) {
  if (!set.empty()) bits_.resize(size_t{*std::max_element(set.begin(), set.end())} / 64 + 1, 0);
  for (const uint32_t n : set) bits_[n / 64] |= uint64_t{1} << (n % 64);
}

float TokenBits::jaccard(const std::vector<uint32_t>& other) const {
  if (size_ == 0 || other.empty()) return 0.0f;
  size_t both = 0;
  for (const uint32_t n : other) {
    if (n / 64 < bits_.size()) both += (bits_[n / 64] >> (n % 64)) & 1;
  }
  const size_t either = size_ + other.size() - both;
  return static_cast<float>(both) / static_cast<float>(either);
}

namespace {

// Where the first of `needles` that `text` holds first occurs, or npos.
size_t first_match(const std::vector<std::string>& needles, const NeedleFinder* finder, std::string_view text) {
  if (finder != nullptr) {
    const size_t first = finder->first(needles, text);
    return first == needles.size() ? std::string_view::npos : text.find(needles[first]);
  }
  for (const auto& needle : needles) {
    const size_t at = text.find(needle);
    if (at != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}

// Where `term` first occurs in `lowered` as a word of its own (no letter or
// digit just before or after it; "_" parts words as the tokenizer does), else
// where it first occurs: "schedule" is shown where it is said, not inside
// "scheduled" pages before.
size_t first_as_word(std::string_view lowered, std::string_view term) {
  const auto word_byte = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || std::isalnum(b) != 0;
  };
  const size_t first = lowered.find(term);
  for (size_t at = first; at != std::string_view::npos; at = lowered.find(term, at + 1)) {
    const size_t end = at + term.size();
    if ((at == 0 || !word_byte(lowered[at - 1])) && (end == lowered.size() || !word_byte(lowered[end]))) return at;
  }
  return first;
}

// Whether `text` has more than kExcerptChars characters, counting no
// further.
bool longer_than_excerpt(std::string_view text) {
  return text.size() > kExcerptChars && base::byte_len_of_chars(text, kExcerptChars) < text.size();
}

// At most kExcerptChars characters of `text` from kExcerptLead characters
// before `at`, a byte position in `lowered` (its lowercase, at least up to
// `at`); the start of the text when `at` is npos. `text` has more than
// kExcerptChars characters.
std::string excerpt_at(std::string_view text, std::string_view lowered, size_t at) {
  if (at == std::string::npos) return std::string(text.substr(0, base::byte_len_of_chars(text, kExcerptChars)));
  // Lowering can change the number of characters, so the position is only
  // approximately the original's: clamp it, never slice inside a character.
  // A start past the end leaves nothing but the leading "…".
  const size_t p = base::char_count(lowered.substr(0, at));
  const size_t b0 = base::byte_len_of_chars(text, p >= kExcerptLead ? p - kExcerptLead : 0);
  const size_t b1 = b0 + base::byte_len_of_chars(text.substr(b0), kExcerptChars);
  std::string out;
  if (b0 > 0) out += kEllipsis;
  out.append(text.substr(b0, b1 - b0));
  if (b1 < text.size()) out += kEllipsis;
  return out;
}

// Where the first of `needles` (at least one) that `text` holds first occurs
// in its lowercase, which is written to `lowered`: only as far as the first
// match of the first needle, when it has one (a long text is mostly read
// past).
size_t first_match_lowering(const std::vector<std::string>& needles, const NeedleFinder* finder,
                            std::string_view text, std::string& lowered) {
  constexpr size_t kFirstPiece = 4096;
  lowered.clear();
  const std::string& lead = needles.front();
  if (lead.empty()) return 0;
  size_t done = 0, piece = kFirstPiece;
  while (done < text.size()) {
    const size_t searched = lowered.size() >= lead.size() ? lowered.size() - lead.size() + 1 : 0;
    done = base::to_lowercase_piece(lowered, text, done, piece);
    piece *= 2;
    const size_t at = base::find(std::string_view(lowered).substr(searched), lead);
    if (at != std::string_view::npos) return searched + at;
  }
  return first_match(needles, finder, lowered);
}

}  // namespace

std::string matching_excerpt(std::string_view text, const QueryAnalysis& analysis) {
  if (!longer_than_excerpt(text)) return std::string(text);
  std::string lowered;
  size_t at = std::string::npos;
  if (!analysis.anchors.empty()) {
    at = first_match_lowering(analysis.anchors, analysis.anchor_finder.get(), text, lowered);
    if (at == std::string::npos) at = first_match(analysis.terms, analysis.term_finder.get(), lowered);
  } else if (!analysis.terms.empty()) {
    at = first_match_lowering(analysis.terms, analysis.term_finder.get(), text, lowered);
  }
  return excerpt_at(text, lowered, at);
}

std::string rarest_term_excerpt(std::string_view text, const QueryAnalysis& analysis,
                                const std::function<uint64_t(size_t term)>& document_frequency) {
  if (!longer_than_excerpt(text)) return std::string(text);
  const std::string lowered = base::to_lowercase(text);
  size_t at = first_match(analysis.anchors, analysis.anchor_finder.get(), lowered);
  if (at == std::string::npos) {
    std::vector<size_t> held;
    if (analysis.term_finder) {
      held = analysis.term_finder->occurring(analysis.terms, lowered);
    } else {
      for (size_t i = 0; i < analysis.terms.size(); ++i) {
        if (base::contains(lowered, analysis.terms[i])) held.push_back(i);
      }
    }
    // The rarest in the partition, then the longer, then the earlier in the
    // query: a word of every other document ("how", "where") tells the
    // agent nothing about why this one was found.
    std::optional<std::pair<uint64_t, size_t>> best;  // (frequency, term)
    for (size_t i : held) {
      const uint64_t frequency = document_frequency(i);
      if (!best || frequency < best->first ||
          (frequency == best->first && analysis.terms[i].size() > analysis.terms[best->second].size())) {
        best = std::make_pair(frequency, i);
      }
    }
    if (best) at = first_as_word(lowered, analysis.terms[best->second]);
  }
  return excerpt_at(text, lowered, at);
}

bool has_phrase(const QueryAnalysis& analysis) { return base::char_count(analysis.text) >= kPhraseMinChars; }

float lexical_score(float bm25, size_t exact_matches, bool holds_phrase) {
  if (exact_matches > 0) return kAnchorScore;
  return holds_phrase ? std::max(bm25, kPhraseScore) : bm25;
}

float blended_total(const contract::ScoreBreakdown& s, float factor, bool reranked) {
  float base = std::max(s.lexical, s.dense);
  if (reranked) base = base * kBaseWeight + s.rerank * kRerankWeight;
  const float total = base * s.authority * s.scope * s.freshness * factor - s.conflict_penalty;
  return std::isfinite(total) && total > 0.0f ? total : 0.0f;
}

}  // namespace halvex::scoring
