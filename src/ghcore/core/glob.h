// Glob patterns compiled to anchored RE2 programs, the relative-path
// normalisation of the glob operation and its continuation tokens.
//
// Syntax: "?" one character, "*" any run of characters, "[...]" classes
// ("!" or "^" negates; "]" first and "-" at either end are literal),
// "{a,b}" alternatives (nested groups allowed, empty branches dropped, ","
// literal outside braces), "\" escapes the next character, and "**" as a
// whole segment: "**/x" matches x at any depth, "x/**" everything below x
// (not x itself), "a/**/b" a/b and a/c/d/b; "**" inside a segment acts as
// "*". A "*", "?" or class never matches "/".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ghcore/core/fs_error.h"

namespace re2 {
class RE2;
}

namespace ghcore::glob {

enum class Flavor : uint8_t {
  // Patterns of the glob operation: "?" and classes match one character
  // (never "/"); an unclosed "[" is an error.
  Glob,
  // Lines of ignore files: "?" and classes match one byte, a class may match
  // "/", and an unclosed "[" is a literal "[", as git's own matcher reads them.
  Gitignore,
};

// The anchored regular expression of `glob`, or the parse error's text
// "error parsing glob '<glob>': <reason>".
halvex::Result<std::string, std::string> to_regex(std::string_view glob, Flavor flavor);

// A compiled glob. Matching is against the whole text; copies share the
// compiled program.
class Matcher {
 public:
  Matcher() = default;  // matches nothing
  static halvex::Result<Matcher, std::string> compile(std::string_view glob, Flavor flavor);
  bool matches(std::string_view path) const;

 private:
  explicit Matcher(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// The "/"-separated segments of `text`, without empty ones and ".".
std::vector<std::string_view> split_segments(std::string_view text);
// split_segments joined by "/": "./a//b/" gives "a/b"; "/" and "." give "".
std::string normalize_rel_path(std::string_view text);

// The largest u64 in decimal: the max depth of the token scope when absent.
inline constexpr std::string_view kUnlimitedDepth = "18446744073709551615";

// SHA-256 (lowercase hex) of path \0 pattern \0 (0|1) \0 max-depth digits.
std::string token_scope(std::string_view path, std::string_view pattern, bool include_hidden,
                        std::optional<uint64_t> max_depth);
// "<scope>:<offset>".
std::string encode_offset_token(uint64_t offset, std::string_view path, std::string_view pattern,
                                bool include_hidden, std::optional<uint64_t> max_depth);
// The offset of a token text after the scope: one optional "+", then decimal
// digits only, no overflow.
std::optional<uint64_t> parse_offset(std::string_view text);


// Fails with "empty glob pattern" when the pattern is empty or made of "."
// segments only; a pattern of "/" characters passes.
Status validate_pattern(std::string_view pattern);

// The offset a continuation token carries: 0 without a token. The scope is
// checked before the offset is read.
Result<uint64_t> decode_offset_token(const std::optional<std::string>& next_token, std::string_view path,
                                     std::string_view pattern, bool include_hidden,
                                     std::optional<uint64_t> max_depth);

// A validated pattern and its matcher, compiled from the normalised pattern;
// a pattern made of "/" only has no matcher and matches nothing.
class PreparedGlob {
 public:
  static Result<PreparedGlob> create(std::string_view pattern);
  bool has_matcher() const { return matcher_.has_value(); }
  bool matches(std::string_view normalized_rel) const { return matcher_ && matcher_->matches(normalized_rel); }

 private:
  std::optional<Matcher> matcher_;
};

}  // namespace ghcore::glob
