#include "tokens/bpe.h"

#include "tokens/bpe_classes.h"
#include "tokens/bpe_table.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <queue>

namespace halvex::bpe {

// The rank tables of the vocabularies, built and embedded at build time (see
// cmake/token_budget.cmake).
extern "C" {
extern const char halvex_vocab_cl100k_base_begin[];
extern const char halvex_vocab_cl100k_base_end[];
extern const char halvex_vocab_o200k_base_begin[];
extern const char halvex_vocab_o200k_base_end[];
}

namespace {

// Character classes of the pre-split patterns (tokens/bpe_classes.h).
using classes::kCrLf;
using classes::kL;
using classes::kLower;
using classes::kN;
using classes::kUpper;
using classes::kWs;

struct Ch {
  uint8_t f;
  uint8_t len;
};

inline bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// The class table (tokens/bpe_classes.h) as two plain pointers, so that the
// loops below keep them in registers.
struct Lookup {
  const uint16_t* stage;
  const uint8_t* blocks;
  explicit Lookup(const classes::Table& t) : stage(t.stage()), blocks(t.blocks()) {}
  // c <= U+10FFFF
  uint8_t operator()(uint32_t c) const { return blocks[(static_cast<size_t>(stage[c >> 8]) << 8) | (c & 0xFF)]; }
};

// The character at `i` (< n). Invalid UTF-8 is one byte of class 0.
inline Ch char_at(const uint8_t* s, size_t n, size_t i, Lookup t) {
  uint8_t b = s[i];
  if (b < 0x80) return {t.blocks[b], 1};
  size_t left = n - i;
  if (b >= 0xC2 && b <= 0xDF) {
    if (left >= 2 && is_cont(s[i + 1])) return {t(((b & 0x1F) << 6) | (s[i + 1] & 0x3F)), 2};
    return {0, 1};
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3 || !is_cont(s[i + 1]) || !is_cont(s[i + 2])) return {0, 1};
    if (b == 0xE0 && s[i + 1] < 0xA0) return {0, 1};
    if (b == 0xED && s[i + 1] > 0x9F) return {0, 1};
    uint32_t c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return {t(c), 3};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4 || !is_cont(s[i + 1]) || !is_cont(s[i + 2]) || !is_cont(s[i + 3])) return {0, 1};
    if (b == 0xF0 && s[i + 1] < 0x90) return {0, 1};
    if (b == 0xF4 && s[i + 1] > 0x8F) return {0, 1};
    // At most U+10FFFF after the two checks above.
    uint32_t c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    return {t(c), 4};
  }
  return {0, 1};
}

// [^\s\p{L}\p{N}]
inline bool is_punct(uint8_t f) { return (f & (kL | kN | kWs)) == 0; }
// [^\r\n\p{L}\p{N}]
inline bool is_prefix(uint8_t f) { return (f & (kL | kN | kCrLf)) == 0; }

class Splitter {
 public:
  Splitter(std::string_view text)
      : s_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()), table_(classes::Table::get()) {}

  Ch at(size_t i) const { return char_at(s_, n_, i, table_); }

  // End of the run of characters, starting at i, whose class has any of `mask`.
  size_t run_any(size_t i, uint8_t mask) const {
    while (i < n_) {
      Ch c = at(i);
      if (!(c.f & mask)) break;
      i += c.len;
    }
    return i;
  }
  size_t run_punct(size_t i) const {
    while (i < n_) {
      Ch c = at(i);
      if (!is_punct(c.f)) break;
      i += c.len;
    }
    return i;
  }

  // Length of the contraction after an apostrophe at p: s, t, re, ve, m, ll,
  // d, matched case-insensitively (U+017F folds to s); 0 when none.
  size_t contraction(size_t p) const {
    auto is = [&](size_t q, char lower) {
      return q < n_ && (s_[q] == static_cast<uint8_t>(lower) || s_[q] == static_cast<uint8_t>(lower - 32));
    };
    if (is(p, 's') || is(p, 't') || is(p, 'm') || is(p, 'd')) return 1;
    if ((is(p, 'r') || is(p, 'v')) && is(p + 1, 'e')) return 2;
    if (is(p, 'l') && is(p + 1, 'l')) return 2;
    if (p + 1 < n_ && s_[p] == 0xC5 && s_[p + 1] == 0xBF) return 2;  // U+017F
    return 0;
  }

  // \s*[\r\n]+ | \s+(?!\S) | \s+ at a white-space character i.
  size_t whitespace(size_t i) const {
    size_t j = i;
    size_t last_newline = SIZE_MAX;
    size_t last_start = i;
    size_t chars = 0;
    while (j < n_) {
      Ch c = at(j);
      if (!(c.f & kWs)) break;
      if (c.f & kCrLf) last_newline = j;
      last_start = j;
      j += c.len;
      ++chars;
    }
    if (last_newline != SIZE_MAX) return last_newline + 1;
    if (j == n_ || chars < 2) return j;
    return last_start;  // leave the last space to the piece that follows
  }

  size_t cl100k(size_t i) const {
    Ch c0 = at(i);
    size_t i1 = i + c0.len;
    // (?i:'s|'t|'re|'ve|'m|'ll|'d)
    if (s_[i] == '\'') {
      size_t k = contraction(i1);
      if (k) return i1 + k;
    }
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (c0.f & kL) return run_any(i1, kL);
    if (is_prefix(c0.f) && i1 < n_) {
      Ch c1 = at(i1);
      if (c1.f & kL) return run_any(i1 + c1.len, kL);
    }
    // \p{N}{1,3}
    if (c0.f & kN) return digits(i1);
    // ' ?[^\s\p{L}\p{N}]+[\r\n]*'
    if (s_[i] == ' ' && i1 < n_ && is_punct(at(i1).f)) return newlines(run_punct(i1), false);
    if (is_punct(c0.f)) return newlines(run_punct(i1), false);
    return whitespace(i);
  }

  size_t o200k(size_t i) const {
    Ch c0 = at(i);
    size_t i1 = i + c0.len;
    bool prefixed = is_prefix(c0.f) && i1 < n_;
    // [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]*[Ll Lm Lo M]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
    if (prefixed) {
      size_t e = lower_led(i1);
      if (e != SIZE_MAX) return contraction_suffix(e);
    }
    if (c0.f & (kUpper | kLower)) {
      size_t e = lower_led(i);
      if (e != SIZE_MAX) return contraction_suffix(e);
    }
    // [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]+[Ll Lm Lo M]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
    if (prefixed) {
      size_t e = upper_led(i1);
      if (e != SIZE_MAX) return contraction_suffix(e);
    }
    if (c0.f & kUpper) return contraction_suffix(upper_led(i));
    // \p{N}{1,3}
    if (c0.f & kN) return digits(i1);
    // ' ?[^\s\p{L}\p{N}]+[\r\n/]*'
    if (s_[i] == ' ' && i1 < n_ && is_punct(at(i1).f)) return newlines(run_punct(i1), true);
    if (is_punct(c0.f)) return newlines(run_punct(i1), true);
    return whitespace(i);
  }

 private:
  size_t digits(size_t j) const {
    for (int k = 1; k < 3 && j < n_; ++k) {
      Ch c = at(j);
      if (!(c.f & kN)) break;
      j += c.len;
    }
    return j;
  }

  size_t newlines(size_t j, bool slash) const {
    while (j < n_ && (s_[j] == '\r' || s_[j] == '\n' || (slash && s_[j] == '/'))) ++j;
    return j;
  }

  size_t contraction_suffix(size_t e) const {
    if (e < n_ && s_[e] == '\'') {
      size_t k = contraction(e + 1);
      if (k) return e + 1 + k;
    }
    return e;
  }

  // [Lu Lt Lm Lo M]*[Ll Lm Lo M]+ from k0 with backtracking: the greedy
  // upper run, then the lower run; when no Ll follows the upper run, the
  // lower part is the last character of the run that is in both sets.
  size_t lower_led(size_t k) const {
    size_t last_both_end = SIZE_MAX;
    while (k < n_) {
      Ch c = at(k);
      if (!(c.f & kUpper)) {
        if (c.f & kLower) return run_any(k + c.len, kLower);
        break;
      }
      if (c.f & kLower) last_both_end = k + c.len;
      k += c.len;
    }
    return last_both_end;
  }

  // [Lu Lt Lm Lo M]+[Ll Lm Lo M]* from k0, SIZE_MAX when k0 is not upper.
  size_t upper_led(size_t k0) const {
    size_t k = run_any(k0, kUpper);
    if (k == k0) return SIZE_MAX;
    return run_any(k, kLower);
  }

  const uint8_t* s_;
  size_t n_;
  Lookup table_;
};

// Pieces up to kSmallPiece bytes merge by scanning for the lowest rank, longer
// ones through a heap; up to kStackPiece bytes the heap's arrays live on the
// stack.
constexpr size_t kSmallPiece = 16;
constexpr size_t kStackPiece = 128;

}  // namespace

struct Encoding::Impl {
  table::View table;
  std::vector<SpecialToken> specials;

  Rank lookup2(const uint8_t* p) const { return table.lookup2(p); }
  Rank lookup(const uint8_t* p, size_t n) const { return table.lookup(p, n); }

  // Leftmost special token at or after `from`; returns its index or -1.
  int find_special(std::string_view text, size_t from, size_t* at) const {
    for (;;) {
      size_t p = text.find("<|", from);
      if (p == std::string_view::npos) return -1;
      for (size_t k = 0; k < specials.size(); ++k) {
        if (text.compare(p, specials[k].text.size(), specials[k].text) == 0) {
          *at = p;
          return static_cast<int>(k);
        }
      }
      from = p + 1;
    }
  }

  template <class Sink>
  void merge(const uint8_t* p, size_t n, Sink& sink) const;
  template <class Sink>
  void merge_heap(const uint8_t* p, size_t n, Sink& sink, const struct HeapBuffers& b) const;
  template <class Sink>
  void merge_part(const uint8_t* p, size_t n, Sink& sink) const;
  template <class Sink>
  void merge_any(const uint8_t* p, size_t n, Sink& sink) const;
  template <class Sink>
  void encode(std::string_view text, Pattern pattern, Sink& sink) const;
};

// Lowest rank first, leftmost on ties, over a piece of at most kSmallPiece
// bytes: parts hold their start and the rank of the pair they begin.
template <class Sink>
void Encoding::Impl::merge(const uint8_t* p, size_t n, Sink& sink) const {
  uint32_t start[kSmallPiece + 1];
  Rank pair[kSmallPiece + 1];
  Rank tok[kSmallPiece + 1];
  size_t parts = n + 1;  // the last entry only marks the end
  for (size_t i = 0; i < n; ++i) {
    start[i] = static_cast<uint32_t>(i);
    tok[i] = table.byte_rank(p[i]);
    pair[i] = i + 1 < n ? lookup2(p + i) : kNoRank;
  }
  start[n] = static_cast<uint32_t>(n);
  pair[n] = kNoRank;
  for (;;) {
    Rank best = kNoRank;
    size_t at = 0;
    for (size_t i = 0; i + 1 < parts; ++i) {
      if (pair[i] < best) {
        best = pair[i];
        at = i;
      }
    }
    if (best == kNoRank) break;
    tok[at] = best;
    // Part at+1 joins part at; the pairs that began at at-1 and at change.
    std::memmove(start + at + 1, start + at + 2, (parts - at - 2) * sizeof(uint32_t));
    std::memmove(pair + at + 1, pair + at + 2, (parts - at - 2) * sizeof(Rank));
    std::memmove(tok + at + 1, tok + at + 2, (parts - at - 2) * sizeof(Rank));
    --parts;
    pair[at] = at + 2 < parts ? lookup(p + start[at], start[at + 2] - start[at]) : kNoRank;
    if (at > 0) pair[at - 1] = lookup(p + start[at - 1], start[at + 1] - start[at - 1]);
  }
  for (size_t i = 0; i + 1 < parts; ++i) {
    if (!sink.push(tok[i])) return;
  }
}

// The same merge order for longer pieces, in O(n log n): the parts form a
// linked list over byte offsets and a min-heap holds (rank << 32 | start) of
// their pairs; an entry whose pair has changed since is skipped when popped.
struct HeapBuffers {
  uint32_t* next;
  uint32_t* prev;
  Rank* tok;
  Rank* pair;
  uint64_t* heap;  // room for 3 * n entries
};

namespace {

inline void heap_push(uint64_t* heap, size_t& size, uint64_t v) {
  size_t i = size++;
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (heap[parent] <= v) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = v;
}

// Puts v in place of the smallest entry.
inline void heap_replace_top(uint64_t* heap, size_t size, uint64_t v) {
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= size) break;
    if (child + 1 < size && heap[child + 1] < heap[child]) ++child;
    if (v <= heap[child]) break;
    heap[i] = heap[child];
    i = child;
  }
  heap[i] = v;
}

inline void heap_pop(uint64_t* heap, size_t& size) {
  --size;
  if (size > 0) heap_replace_top(heap, size, heap[size]);
}

}  // namespace

template <class Sink>
void Encoding::Impl::merge_heap(const uint8_t* p, size_t n, Sink& sink, const HeapBuffers& b) const {
  const uint32_t end = static_cast<uint32_t>(n);
  auto pair_rank = [&](uint32_t s) -> Rank {
    uint32_t t = b.next[s];
    if (t >= end) return kNoRank;
    return lookup(p + s, b.next[t] - s);
  };
  for (uint32_t i = 0; i < end; ++i) {
    b.next[i] = i + 1;
    b.prev[i] = i - 1;  // UINT32_MAX for the first part
    b.tok[i] = table.byte_rank(p[i]);
  }
  size_t size = 0;
  for (uint32_t i = 0; i < end; ++i) {
    b.pair[i] = i + 1 < end ? lookup2(p + i) : kNoRank;
    if (b.pair[i] != kNoRank) b.heap[size++] = (static_cast<uint64_t>(b.pair[i]) << 32) | i;
  }
  std::make_heap(b.heap, b.heap + size, std::greater<uint64_t>());
  while (size > 0) {
    uint64_t top = b.heap[0];
    Rank r = static_cast<Rank>(top >> 32);
    uint32_t s = static_cast<uint32_t>(top);
    if (b.pair[s] != r) {  // stale: the pair starting at s has changed
      heap_pop(b.heap, size);
      continue;
    }
    uint32_t t = b.next[s];
    b.tok[s] = r;
    b.pair[t] = kNoRank;  // t is no longer a part
    b.next[s] = b.next[t];
    if (b.next[s] < end) b.prev[b.next[s]] = s;
    b.pair[s] = pair_rank(s);
    // The new pair at s takes the popped entry's place.
    if (b.pair[s] != kNoRank) {
      heap_replace_top(b.heap, size, (static_cast<uint64_t>(b.pair[s]) << 32) | s);
    } else {
      heap_pop(b.heap, size);
    }
    uint32_t q = b.prev[s];
    if (q != UINT32_MAX) {
      b.pair[q] = pair_rank(q);
      if (b.pair[q] != kNoRank) heap_push(b.heap, size, (static_cast<uint64_t>(b.pair[q]) << 32) | q);
    }
  }
  for (uint32_t s = 0; s < end; s = b.next[s]) {
    if (!sink.push(b.tok[s])) return;
  }
}

template <class Sink>
void Encoding::Impl::merge_part(const uint8_t* p, size_t n, Sink& sink) const {
  if (n == 1) {
    sink.push(table.byte_rank(p[0]));
    return;
  }
  Rank whole = lookup(p, n);
  if (whole != kNoRank) {
    sink.push(whole);
  } else if (n <= kSmallPiece) {
    merge(p, n, sink);
  } else if (n <= kStackPiece) {
    uint32_t next[kStackPiece], prev[kStackPiece];
    Rank tok[kStackPiece], pair[kStackPiece];
    uint64_t heap[3 * kStackPiece];
    merge_heap(p, n, sink, HeapBuffers{next, prev, tok, pair, heap});
  } else {
    std::vector<uint32_t> next(n), prev(n);
    std::vector<Rank> tok(n), pair(n);
    std::vector<uint64_t> heap(3 * n);
    merge_heap(p, n, sink, HeapBuffers{next.data(), prev.data(), tok.data(), pair.data(), heap.data()});
  }
}

// A piece that is not a token: it is cut wherever two adjacent bytes appear
// together in no token, since no merge can join across such a cut, and each
// part is merged on its own.
template <class Sink>
void Encoding::Impl::merge_any(const uint8_t* p, size_t n, Sink& sink) const {
  size_t start = 0;
  for (size_t k = 1; k < n; ++k) {
    if (!table.joins(p[k - 1], p[k])) {
      merge_part(p + start, k - start, sink);
      start = k;
    }
  }
  if (start == 0) {
    // Whole: the caller has already found that it is not a single token.
    if (n <= kSmallPiece) return merge(p, n, sink);
  }
  merge_part(p + start, n - start, sink);
}

template <class Sink>
void Encoding::Impl::encode(std::string_view text, Pattern pattern, Sink& sink) const {
  size_t pos = 0;
  for (;;) {
    size_t special_at = text.size();
    int special = find_special(text, pos, &special_at);
    std::string_view segment = text.substr(pos, special_at - pos);
    Splitter split(segment);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(segment.data());
    size_t i = 0;
    while (i < segment.size()) {
      size_t e = pattern == Pattern::kCl100k ? split.cl100k(i) : split.o200k(i);
      size_t len = e - i;
      Rank whole = lookup(s + i, len);
      if (whole != kNoRank) {
        if (!sink.push(whole)) return;
      } else {
        merge_any(s + i, len, sink);
      }
      if (sink.full()) return;
      i = e;
    }
    if (special < 0) return;
    if (!sink.push(specials[special].rank)) return;
    pos = special_at + specials[special].text.size();
  }
}

namespace {

struct CountSink {
  uint64_t n = 0;
  bool push(Rank) {
    ++n;
    return true;
  }
  bool full() const { return false; }
};

struct BoundedCountSink {
  uint64_t n = 0;
  uint64_t max;
  bool push(Rank) {
    ++n;
    return true;
  }
  bool full() const { return n >= max; }
};

struct VectorSink {
  std::vector<Rank>* out;
  size_t max;
  bool push(Rank r) {
    out->push_back(r);
    return true;
  }
  bool full() const { return out->size() >= max; }
};


}  // namespace

Encoding::Encoding(std::unique_ptr<Impl> impl, std::string name, Pattern pattern)
    : impl_(std::move(impl)), name_(std::move(name)), pattern_(pattern) {}

Encoding::~Encoding() = default;

Result<std::unique_ptr<Encoding>> Encoding::from_table(std::string name, Pattern pattern, std::string_view block,
                                                       std::vector<SpecialToken> specials) {
  auto impl = std::make_unique<Impl>();
  std::string error;
  if (!impl->table.open(block, &error)) return err("load " + name + " vocabulary: " + error);
  for (const auto& sp : specials) {
    if (sp.text.size() < 2 || sp.text.compare(0, 2, "<|") != 0)
      return err("load " + name + " vocabulary: special token " + sp.text + " must start with <|");
    if (!impl->table.token(sp.rank).empty())
      return err("load " + name + " vocabulary: special token " + sp.text + " reuses a rank");
  }
  impl->specials = std::move(specials);
  classes::Table::get();  // build the class table now rather than on the first encode
  return std::unique_ptr<Encoding>(new Encoding(std::move(impl), std::move(name), pattern));
}

std::vector<Rank> Encoding::encode(std::string_view text, size_t max_tokens) const {
  std::vector<Rank> out;
  if (max_tokens == 0) return out;
  VectorSink sink{&out, max_tokens};
  impl_->encode(text, pattern_, sink);
  return out;
}

uint64_t Encoding::count(std::string_view text) const {
  CountSink sink;
  impl_->encode(text, pattern_, sink);
  return sink.n;
}

uint64_t Encoding::count_below(std::string_view text, uint64_t limit) const {
  if (limit == 0) return 0;
  BoundedCountSink sink{0, limit};
  impl_->encode(text, pattern_, sink);
  return sink.n;
}

Result<std::string> Encoding::decode(std::span<const Rank> tokens, std::vector<size_t>* ends) const {
  std::string out;
  if (ends) ends->clear();
  for (Rank r : tokens) {
    std::string_view bytes = impl_->table.token(r);
    if (!bytes.empty()) {
      out += bytes;
    } else {
      auto sp = std::find_if(impl_->specials.begin(), impl_->specials.end(),
                             [r](const SpecialToken& t) { return t.rank == r; });
      if (sp == impl_->specials.end()) return err("invalid token for decoding: " + std::to_string(r));
      out += sp->text;
    }
    if (ends) ends->push_back(out.size());
  }
  return out;
}

Rank Encoding::rank_of(std::string_view bytes) const {
  for (const auto& sp : impl_->specials) {
    if (sp.text == bytes) return sp.rank;
  }
  return impl_->lookup(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

size_t next_piece_end(Pattern pattern, std::string_view text, size_t pos) {
  Splitter split(text);
  return pattern == Pattern::kCl100k ? split.cl100k(pos) : split.o200k(pos);
}

Result<std::unique_ptr<Encoding>> load_builtin(std::string_view name) {
  if (name == "cl100k_base") {
    std::string_view block(halvex_vocab_cl100k_base_begin,
                           static_cast<size_t>(halvex_vocab_cl100k_base_end - halvex_vocab_cl100k_base_begin));
    return Encoding::from_table("cl100k_base", Pattern::kCl100k, block,
                                {{"<|endoftext|>", 100257},
                                 {"<|fim_prefix|>", 100258},
                                 {"<|fim_middle|>", 100259},
                                 {"<|fim_suffix|>", 100260},
                                 {"<|endofprompt|>", 100276}});
  }
  if (name == "o200k_base") {
    std::string_view block(halvex_vocab_o200k_base_begin,
                           static_cast<size_t>(halvex_vocab_o200k_base_end - halvex_vocab_o200k_base_begin));
    return Encoding::from_table("o200k_base", Pattern::kO200k, block,
                                {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}});
  }
  return err("no built-in vocabulary " + std::string(name));
}

}  // namespace halvex::bpe
