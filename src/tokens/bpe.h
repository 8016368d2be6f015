// Byte-pair encoding with the published cl100k_base and o200k_base
// vocabularies: special-token recognition, pre-splitting into pieces and
// lowest-rank-first merging. An Encoding is immutable once loaded and may be
// shared by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvex::bpe {

using Rank = uint32_t;

// The pre-split rule of a vocabulary.
enum class Pattern { kCl100k, kO200k };

// End (byte offset) of the piece that starts at `pos` of `text` under
// `pattern`. Every character starts a piece, so the pieces of a text are
// found by calling this from 0 until the end. Look-ahead never reaches past
// the end of `text`. Bytes that are not valid UTF-8 count as one character
// each, of no letter, number or space class.
size_t next_piece_end(Pattern pattern, std::string_view text, size_t pos);

struct SpecialToken {
  std::string text;
  Rank rank;
};

class Encoding {
 public:
  // An encoding over a rank table made by table::build (tokens/bpe_table.h);
  // `block` must outlive the encoding.
  static Result<std::unique_ptr<Encoding>> from_table(std::string name, Pattern pattern,
                                                      std::string_view block,
                                                      std::vector<SpecialToken> specials);
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  const std::string& name() const { return name_; }
  Pattern pattern() const { return pattern_; }

  // The tokens of `text`, every special token recognised. Encoding stops at
  // the first piece boundary where at least `max_tokens` tokens are out, so
  // the result may hold a few more than `max_tokens`; its first
  // min(max_tokens, total) tokens are always those of the full encoding.
  std::vector<Rank> encode(std::string_view text,
                           size_t max_tokens = std::numeric_limits<size_t>::max()) const;
  // Number of tokens of `text`, the same as encode(text).size().
  uint64_t count(std::string_view text) const;
  // count(text) when it is below `limit`; otherwise a number at least
  // `limit`, as counting stops at the first piece boundary where `limit`
  // tokens are out.
  uint64_t count_below(std::string_view text, uint64_t limit) const;
  // Bytes of a token sequence; fails on a rank outside the vocabulary. When
  // `ends` is given it receives the end offset of each token's bytes.
  Result<std::string> decode(std::span<const Rank> tokens, std::vector<size_t>* ends = nullptr) const;

  // Rank of a byte string that is a token, or kNoRank.
  static constexpr Rank kNoRank = std::numeric_limits<Rank>::max();
  Rank rank_of(std::string_view bytes) const;

  struct Impl;

 private:
  explicit Encoding(std::unique_ptr<Impl> impl, std::string name, Pattern pattern);
  std::unique_ptr<Impl> impl_;
  std::string name_;
  Pattern pattern_;
};

// Loads one of the vocabularies compiled into the program ("cl100k_base" or
// "o200k_base"), fresh on every call. Callers normally want the shared,
// once-loaded copies of token_budget.
Result<std::unique_ptr<Encoding>> load_builtin(std::string_view name);

}  // namespace halvex::bpe
