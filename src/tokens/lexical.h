// The tokens every lexical comparison shares: what search ranks with and
// what the partition's lexical index stores, so both count the same words.
// Pure: no I/O, no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::lexical {

// Lowercase words (with their separator-split parts of two bytes or more) and
// CJK bigrams, in order of appearance, duplicates kept, stop words removed.
std::vector<std::string> tokens(std::string_view text);
// Calls `f` with each token of tokens(text), in the same order, without
// making a string of each: a view lasts until the next call.
void each_token(std::string_view text, const std::function<void(std::string_view)>& f);
bool is_stopword(std::string_view token);

}  // namespace halvex::lexical
