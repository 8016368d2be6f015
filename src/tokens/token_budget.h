// Counting and truncating text in the tokens of a named BPE vocabulary, the
// unit in which context budgets are measured. The vocabularies are compiled
// into the program, loaded once on first use and shared read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tokens/bpe.h"

namespace halvex::token_budget {

inline constexpr std::string_view kCl100kBase = "cl100k_base";
inline constexpr std::string_view kO200kBase = "o200k_base";

// The number of tokens of `text` under the tokenizer `name` ("cl100k_base" or
// "o200k_base", compared exactly), every special token recognised.
Result<uint32_t> count(std::string_view name, std::string_view text);

// The longest prefix of `text` made of at most `limit` of its tokens that
// ends on a character boundary. An empty text or a limit of 0 answers "" for
// any name.
Result<std::string> truncate(std::string_view name, std::string_view text, uint32_t limit);

// A text cut to a number of tokens: how many of its bytes are kept, and the
// tokens of those.
struct Cut {
  size_t bytes = 0;
  uint32_t tokens = 0;
};
// What counting `text` and, when it has more than `limit` tokens, truncating
// it to `limit` and counting again gives, counting no further than token
// `limit` + 1: all of `text` and count(text), or truncate(text, limit) and
// its count.
Result<Cut> count_within(std::string_view name, std::string_view text, uint32_t limit);

// The shared encoding of a tokenizer name, or the unsupported-name error.
Result<const bpe::Encoding*> encoding(std::string_view name);

}  // namespace halvex::token_budget
