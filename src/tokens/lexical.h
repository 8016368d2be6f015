// The tokens every lexical comparison shares: what search ranks with and
// what the partition's lexical index stores, so both count the same words.
// Pure: no I/O, no state.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::lexical {

// Words no query term or document token is made of.
inline constexpr std::array<std::string_view, 17> kStopwords = {
    "a",   "an",  "or",  "to",  "of",   "in",   "on",     "is",     "be",
    "the", "and", "for", "are", "this", "that", "please", "current",
};
// Inside a word, these join its parts: "a.b-c" is one token, with "a", "b"
// and "c" as its parts of two bytes or more.
inline constexpr bool is_inner_separator(char32_t c) { return c == '-' || c == '.' || c == '/' || c == '_'; }
inline constexpr bool is_ascii_alnum(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}
// An ASCII byte a word is made of: a letter, a digit or an inner separator.
inline constexpr bool is_ascii_word_byte(unsigned char b) { return is_ascii_alnum(b) || is_inner_separator(b); }

// Lowercase words (with their separator-split parts of two bytes or more) and
// CJK bigrams, in order of appearance, duplicates kept, stop words removed.
std::vector<std::string> tokens(std::string_view text);
// Calls `f` with each token of tokens(text), in the same order, without
// making a string of each: a view lasts until the next call.
void each_token(std::string_view text, const std::function<void(std::string_view)>& f);
bool is_stopword(std::string_view token);

}  // namespace halvex::lexical
