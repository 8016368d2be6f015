#include "search/scoring.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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
  std::string clause;
  auto close = [&] {
    if (!contains_any(base::to_lowercase(clause), kNegationMarkers)) {
      out += clause;
      out += ' ';
    }
    clause.clear();
  };
  size_t pos = 0;
  while (pos < query.size()) {
    const size_t start = pos;
    const char32_t c = base::next_char(query, pos);
    clause.append(query.substr(start, pos - start));
    if (is_clause_delimiter(c)) close();
  }
  close();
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

std::vector<std::string> unique(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

QueryAnalysis analyze_query(std::string_view query) {
  QueryAnalysis a;
  const std::string positive = positive_clauses(query);
  std::string_view text = base::trim(positive);
  if (text.empty()) text = base::trim(query);
  a.text = std::string(text);
  const std::vector<std::string> toks = tokens(a.text);
  a.terms = unique(toks);
  std::vector<std::string> anchors = extract_anchors(a.text);
  for (const auto& t : toks) {
    if (is_identifier_like(t)) anchors.push_back(t);
  }
  a.anchors = unique(anchors);
  const std::string lowered = base::to_lowercase(a.text);
  a.conflict_intent = contains_any(lowered, kConflictWords);
  a.skill_intent = contains_any(lowered, kSkillWords);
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

// Scores from the term frequencies (documents x distinct terms, row-major)
// and the document lengths.
std::vector<float> bm25_from_rows(const TermSlots& slots, const std::vector<uint32_t>& tf,
                                  const std::vector<size_t>& lengths) {
  const size_t distinct = slots.distinct.size();
  const size_t docs = lengths.size();
  std::vector<uint64_t> df(distinct, 0);
  uint64_t total_len = 0;
  for (size_t d = 0; d < docs; ++d) {
    for (size_t s = 0; s < distinct; ++s) {
      if (tf[d * distinct + s] > 0) ++df[s];
    }
    total_len += lengths[d];
  }
  const double n = static_cast<double>(docs);
  const double avgdl = static_cast<double>(total_len == 0 ? 1 : total_len) / n;
  std::vector<double> idf(distinct);
  for (size_t s = 0; s < distinct; ++s) {
    const double dfs = static_cast<double>(df[s]);
    idf[s] = std::log((n - dfs + 0.5) / (dfs + 0.5) + 1.0);
  }
  std::vector<float> scores(docs, 0.0f);
  for (size_t d = 0; d < docs; ++d) {
    const uint32_t* row = &tf[d * distinct];
    const double dl = static_cast<double>(lengths[d] == 0 ? 1 : lengths[d]);
    double sum = 0.0;
    for (size_t s : slots.of_term) {
      if (row[s] == 0) continue;
      const double f = static_cast<double>(row[s]);
      sum += f * 2.2 * idf[s] / (f + 1.2 * (0.25 + 0.75 * dl / avgdl));
    }
    scores[d] = static_cast<float>(1.0 - std::exp(-sum));
  }
  return scores;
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
  return bm25_from_rows(slots, tf, lengths);
}

std::vector<float> bm25_scores(const std::vector<std::string>& terms, const std::vector<const TermCounts*>& documents) {
  if (terms.empty() || documents.empty()) return std::vector<float>(documents.size(), 0.0f);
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
  return bm25_from_rows(slots, tf, lengths);
}

std::vector<float> bm25_scores(const std::vector<std::string>& terms, const std::vector<uint32_t>& tf,
                               const std::vector<size_t>& lengths) {
  if (terms.empty() || lengths.empty()) return std::vector<float>(lengths.size(), 0.0f);
  return bm25_from_rows(TermSlots(terms), tf, lengths);
}

std::vector<float> bm25_scores(const std::vector<std::string>& terms,
                               const std::vector<std::vector<std::string>>& documents) {
  std::vector<const std::vector<std::string>*> borrowed;
  borrowed.reserve(documents.size());
  for (const auto& d : documents) borrowed.push_back(&d);
  return bm25_scores(terms, borrowed);
}

size_t exact_anchor_matches_lowered(const QueryAnalysis& analysis, std::string_view lowered) {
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

std::string matching_excerpt(std::string_view text, const QueryAnalysis& analysis) {
  const size_t count = base::char_count(text);
  if (count <= kExcerptChars) return std::string(text);
  const std::string lowered = base::to_lowercase(text);
  size_t at = std::string::npos;
  for (const auto& anchor : analysis.anchors) {
    at = lowered.find(anchor);
    if (at != std::string::npos) break;
  }
  if (at == std::string::npos) {
    for (const auto& term : analysis.terms) {
      at = lowered.find(term);
      if (at != std::string::npos) break;
    }
  }
  if (at == std::string::npos) return std::string(text.substr(0, base::byte_len_of_chars(text, kExcerptChars)));
  // Lowering can change the number of characters, so the position is only
  // approximately the original's: clamp it, never slice inside a character.
  const size_t p = base::char_count(std::string_view(lowered).substr(0, at));
  const size_t start = std::min(p >= kExcerptLead ? p - kExcerptLead : 0, count);
  const size_t end = std::min(start + kExcerptChars, count);
  const size_t b0 = base::byte_len_of_chars(text, start);
  const size_t b1 = base::byte_len_of_chars(text, end);
  std::string out;
  if (start > 0) out += kEllipsis;
  out.append(text.substr(b0, b1 - b0));
  if (start + kExcerptChars < count) out += kEllipsis;
  return out;
}

float blended_total(const contract::ScoreBreakdown& s, float factor, bool reranked) {
  float base = std::max(s.lexical, s.dense);
  if (reranked) base = base * kBaseWeight + s.rerank * kRerankWeight;
  const float total = base * s.authority * s.scope * s.freshness * factor - s.conflict_penalty;
  return std::isfinite(total) && total > 0.0f ? total : 0.0f;
}

}  // namespace halvex::scoring
