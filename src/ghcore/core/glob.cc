/*
 * Turns glob patterns into anchored regular expressions and compiles them with RE2, and provides
 * the path and continuation-token helpers for paged glob listings. Parser turns the decoded
 * characters into Tokens, nesting "{...}" alternates through a branch stack. RegexWriter then
 * renders the tokens, escaping literals per Flavor: code points for Glob and raw UTF-8 bytes for
 * Gitignore, which Matcher::compile matches as Latin-1. A continuation token is a SHA-256 of the
 * query's scope, a ':' and an offset, and it is accepted only for the same path, pattern, hidden
 * flag and depth. PreparedGlob::create runs validation, normalisation and compilation in that
 * order.
 */
#include "ghcore/core/glob.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <utility>
#include <variant>

#include "base/hash.h"
#include "base/text.h"

namespace ghcore::glob {
namespace {

// The exact reason texts returned inside parse errors.
constexpr std::string_view kUnclosedClass = "unclosed character class; missing ']'";
constexpr std::string_view kUnopenedAlternates = "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
constexpr std::string_view kUnclosedAlternates = "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
constexpr std::string_view kDanglingEscape = "dangling '\\'";

struct Token;
using Tokens = std::vector<Token>;

struct Token {
  enum class Kind : uint8_t {
    Literal,
    Any,
    ZeroOrMore,
    RecursivePrefix,
    RecursiveSuffix,
    RecursiveZeroOrMore,
    Class,
    Alternates,
  };
  Kind kind;
  // Each Token uses only the fields of its kind: c for Literal, inclusive code-point ranges for
  // Class, one token list per branch for Alternates.
  char32_t c = 0;                                   // Literal
  bool negated = false;                             // Class
  std::vector<std::pair<char32_t, char32_t>> ranges;  // Class
  std::vector<Tokens> alternates;                   // Alternates
};

Token simple(Token::Kind k) { return Token{k}; }
Token literal(char32_t c) {
  Token t{Token::Kind::Literal};
  t.c = c;
  return t;
}

std::string char_text(char32_t c) {
  std::string s;
  halvex::base::append_utf8(s, c);
  return s;
}

// The pattern's characters (invalid UTF-8 reads as U+FFFD).
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(halvex::base::next_char(s, pos));
  return out;
}

// A recursive-descent-free parser over a stack of branches: branches[0] is
// the top level, and every open "{" remembers where its branches start.
class Parser {
 public:
  Parser(std::string_view glob, Flavor flavor) : chars_(decode(glob)), flavor_(flavor) {}

  // The tokens, or the error reason.
  halvex::Result<Tokens, std::string> parse() {
    // branches_[0] is the top-level token list that parse returns.
    branches_.emplace_back();
    while (auto c = bump()) {
      std::optional<std::string> err;
      switch (*c) {
        case '?': push(simple(Token::Kind::Any)); break;
        case '*': parse_star(); break;
        case '[': err = parse_class(); break;
        case '{':
          // The new branch's index is remembered so pop_alternate can gather every branch opened
          // since this "{".
          alt_starts_.push_back(branches_.size());
          branches_.emplace_back();
          break;
        case '}': err = pop_alternate(); break;
        case ',':
          if (alt_starts_.empty()) {
            push(literal(','));
          } else {
            // A comma inside braces starts a sibling branch. In "{a,b}" the branches become [top,
            // [a], [b]], and "}" folds the last two into one Alternates token on top.
            branches_.emplace_back();
          }
          break;
        case '\\':
          if (auto n = bump()) {
            // Any escaped character, "*" or "{" included, becomes a plain literal.
            push(literal(*n));
          } else {
            err = std::string(kDanglingEscape);
          }
          break;
        default: push(literal(*c)); break;
      }
      if (err) return halvex::Err{std::move(*err)};
    }
    // Open braces at the end make the whole pattern fail, even though the characters were
    // consumed.
    if (!alt_starts_.empty()) return halvex::Err{std::string(kUnclosedAlternates)};
    return std::move(branches_[0]);
  }

 private:
  std::optional<char32_t> bump() {
    // prev_ keeps the character before the one just consumed; parse_star reads it to see what came
    // before "*".
    prev_ = cur_;
    cur_ = pos_ < chars_.size() ? std::optional<char32_t>(chars_[pos_++]) : std::nullopt;
    return cur_;
  }
  std::optional<char32_t> peek() const {
    return pos_ < chars_.size() ? std::optional<char32_t>(chars_[pos_]) : std::nullopt;
  }
  bool in_alternates() const { return !alt_starts_.empty(); }
  Tokens& current() { return branches_.back(); }
  void push(Token t) { current().push_back(std::move(t)); }

  std::optional<std::string> pop_alternate() {
    if (alt_starts_.empty()) return std::string(kUnopenedAlternates);
    const size_t start = alt_starts_.back();
    alt_starts_.pop_back();
    Token t{Token::Kind::Alternates};
    // Branches from start to the end of the stack belong to this group; resizing drops them so the
    // enclosing branch becomes current again.
    for (size_t i = start; i < branches_.size(); ++i) t.alternates.push_back(std::move(branches_[i]));
    branches_.resize(start);
    push(std::move(t));
    return std::nullopt;
  }

  void parse_star() {
    // Taken before bumping the second "*", so it is still the character before the first star.
    const std::optional<char32_t> prev = prev_;
    if (peek() != U'*') {
      push(simple(Token::Kind::ZeroOrMore));
      return;
    }
    bump();
    auto two_stars = [&] {
      push(simple(Token::Kind::ZeroOrMore));
      push(simple(Token::Kind::ZeroOrMore));
    };
    if (current().empty()) {
      // "**" opening the pattern or a branch: a recursive prefix when a
      // separator or the end follows.
      const auto next = peek();
      if (next && *next != U'/') {
        two_stars();
      } else {
        push(simple(Token::Kind::RecursivePrefix));
        bump();
      }
      return;
    }
    // Anywhere else, "**" is recursive only right after "/" (or after "," or "{" inside braces);
    // "a**" is two single-segment stars.
    if (prev != U'/') {
      if (!in_alternates() || (prev != U',' && prev != U'{')) {
        two_stars();
        return;
      }
    }
    bool is_suffix = false;
    const auto next = peek();
    if (!next) {
      is_suffix = true;
    } else if ((*next == U',' || *next == U'}') && in_alternates()) {
      is_suffix = true;
    } else if (*next == U'/') {
      bump();
    } else {
      two_stars();
      return;
    }
    // The separator before "**" belongs to the recursive token.
    Token last = std::move(current().back());
    current().pop_back();
    if (last.kind == Token::Kind::RecursivePrefix || last.kind == Token::Kind::RecursiveSuffix) {
      push(std::move(last));
    } else {
      push(simple(is_suffix ? Token::Kind::RecursiveSuffix : Token::Kind::RecursiveZeroOrMore));
    }
  }

  std::optional<std::string> parse_class() {
    // The state is saved before a possible "!" so that an unclosed Gitignore class can rewind to
    // just after the "[".
    const size_t saved_pos = pos_;
    const auto saved_prev = prev_, saved_cur = cur_;
    Token t{Token::Kind::Class};
    if (peek() == U'!' || peek() == U'^') {
      bump();
      t.negated = true;
    }
    bool first = true, in_range = false;
    while (true) {
      const auto c = bump();
      if (!c) {
        if (flavor_ == Flavor::Gitignore) {
          // Read the "[" as itself and go on after it.
          pos_ = saved_pos;
          prev_ = saved_prev;
          cur_ = saved_cur;
          push(literal('['));
          return std::nullopt;
        }
        return std::string(kUnclosedClass);
      }
      if (*c == U']') {
        // A "]" right after "[" or "[!" is a member, so "[]a]" holds "]" and "a".
        if (!first) break;
        t.ranges.emplace_back(U']', U']');
      } else if (*c == U'-') {
        if (first) {
          t.ranges.emplace_back(U'-', U'-');
        } else if (in_range) {
          if (auto e = close_range(t.ranges.back(), U'-')) return e;
          in_range = false;
        } else {
          // A "-" after a member turns that member into the start of a range, which the next
          // character closes: "[a-c]" gives (a, c).
          in_range = true;
        }
      } else {
        if (in_range) {
          if (auto e = close_range(t.ranges.back(), *c)) return e;
        } else {
          t.ranges.emplace_back(*c, *c);
        }
        in_range = false;
      }
      first = false;
    }
    // A "-" left open before "]" is a literal member: "[a-]" holds "a" and "-".
    if (in_range) t.ranges.emplace_back(U'-', U'-');
    push(std::move(t));
    return std::nullopt;
  }

  static std::optional<std::string> close_range(std::pair<char32_t, char32_t>& r, char32_t end) {
    r.second = end;
    // A reversed range such as "[z-a]" fails the parse with this reason.
    if (r.second < r.first) return "invalid range; '" + char_text(r.first) + "' > '" + char_text(r.second) + "'";
    return std::nullopt;
  }

  std::vector<char32_t> chars_;
  Flavor flavor_;
  size_t pos_ = 0;
  std::optional<char32_t> prev_, cur_;
  std::vector<Tokens> branches_;
  std::vector<size_t> alt_starts_;
};

bool is_word_ascii(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

class RegexWriter {
 public:
  explicit RegexWriter(Flavor flavor) : flavor_(flavor) {}

  void tokens(const Tokens& ts, std::string& re) const {
    for (const Token& t : ts) {
      switch (t.kind) {
        case Token::Kind::Literal: literal(t.c, re); break;
        case Token::Kind::Any: re += "[^/]"; break;
        case Token::Kind::ZeroOrMore: re += "[^/]*"; break;
        case Token::Kind::RecursivePrefix: re += "(?:/?|.*/)"; break;
        case Token::Kind::RecursiveSuffix: re += "/.*"; break;
        case Token::Kind::RecursiveZeroOrMore: re += "(?:/|/.*/)"; break;
        case Token::Kind::Class: char_class(t, re); break;
        case Token::Kind::Alternates: {
          std::vector<std::string> parts;
          for (const Tokens& alt : t.alternates) {
            std::string part;
            tokens(alt, part);
            // Branches that render to nothing are left out; if all of them do, no group is
            // written.
            if (!part.empty()) parts.push_back(std::move(part));
          }
          if (parts.empty()) break;
          re += "(?:";
          for (size_t i = 0; i < parts.size(); ++i) {
            if (i) re += '|';
            re += parts[i];
          }
          re += ')';
          break;
        }
      }
    }
  }

 private:
  // One character: itself when it is a word character, else an escape of
  // its code point (glob) or of each of its UTF-8 bytes (ignore lines,
  // matched byte by byte).
  void literal(char32_t c, std::string& re) const {
    if (is_word_ascii(c)) {
      re += static_cast<char>(c);
      return;
    }
    char buf[16];
    if (flavor_ == Flavor::Glob) {
      // For example, "." becomes "\x{2e}" in Glob and "\x2e" in Gitignore; the buffer fits the
      // longest form, "\x{10ffff}".
      std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
      re += buf;
      return;
    }
    for (unsigned char b : char_text(c)) {
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      re += buf;
    }
  }

  void char_class(const Token& t, std::string& re) const {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    if (flavor_ == Flavor::Glob && !t.negated) {
      // A class never matches the separator.
      for (auto [lo, hi] : t.ranges) {
        // A range spanning "/" is split around it: "[+-9]" becomes "+" to "." and "0" to "9".
        if (lo <= U'/' && U'/' <= hi) {
          if (lo < U'/') ranges.emplace_back(lo, U'.');
          if (hi > U'/') ranges.emplace_back(U'0', hi);
        } else {
          ranges.emplace_back(lo, hi);
        }
      }
      if (ranges.empty()) {
        // A class left with no members, such as "[/]", renders as a class that matches no
        // character.
        re += "[^\\x00-\\x{10ffff}]";
        return;
      }
    } else {
      ranges = t.ranges;
    }
    re += '[';
    // A negated Glob class also excludes "/", so "[!a]" never matches across segments.
    if (t.negated) re += flavor_ == Flavor::Glob ? "^/" : "^";
    for (auto [lo, hi] : ranges) {
      literal(lo, re);
      if (hi != lo) {
        re += '-';
        literal(hi, re);
      }
    }
    re += ']';
  }

  Flavor flavor_;
};

}  // namespace

halvex::Result<std::string, std::string> to_regex(std::string_view glob, Flavor flavor) {
  auto parsed = Parser(glob, flavor).parse();
  if (!parsed.ok()) {
    return halvex::Err{"error parsing glob '" + std::string(glob) + "': " + parsed.error()};
  }
  const Tokens& tokens = parsed.value();
  std::string re = "^";
  if (tokens.size() == 1 && tokens[0].kind == Token::Kind::RecursivePrefix) {
    re += ".*";
  } else {
    RegexWriter(flavor).tokens(tokens, re);
  }
  re += '$';
  return re;
}

halvex::Result<Matcher, std::string> Matcher::compile(std::string_view glob, Flavor flavor) {
  auto re = to_regex(glob, flavor);
  if (!re.ok()) return halvex::Err{std::move(re).error()};
  RE2::Options opts;
  // "." in the generated ".*" must also cross newlines inside names; the capture groups are never
  // needed.
  opts.set_dot_nl(true);
  opts.set_never_capture(true);
  opts.set_log_errors(false);
  // Gitignore literals are written as single bytes, so the regex is compiled over bytes rather
  // than UTF-8.
  if (flavor == Flavor::Gitignore) opts.set_encoding(RE2::Options::EncodingLatin1);
  auto compiled = std::make_shared<const RE2>(re.value(), opts);
  if (!compiled->ok()) {
    return halvex::Err{"error parsing glob '" + std::string(glob) + "': " + compiled->error()};
  }
  return Matcher(std::move(compiled));
}

bool Matcher::matches(std::string_view path) const {
  // A Matcher holding no compiled regex matches nothing.
  if (!re_) return false;
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re_);
}

std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view seg = text.substr(start, slash - start);
    // Empty and "." segments are dropped while ".." is kept: "./a//b/" gives ["a", "b"].
    if (!seg.empty() && seg != ".") out.push_back(seg);
    start = slash + 1;
  }
  return out;
}

std::string normalize_rel_path(std::string_view text) {
  std::string out;
  for (std::string_view seg : split_segments(text)) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::string token_scope(std::string_view path, std::string_view pattern, bool include_hidden,
                        std::optional<uint64_t> max_depth) {
  std::string bytes;
  bytes.reserve(path.size() + pattern.size() + 26);
  // NUL separators keep the fields apart, so a different path/pattern split of the same bytes
  // hashes differently; the hidden flag is one byte, 0x01 or 0x00.
  bytes += path;
  bytes += '\0';
  bytes += pattern;
  bytes += '\0';
  bytes += include_hidden ? '\x01' : '\0';
  bytes += '\0';
  if (max_depth) {
    bytes += std::to_string(*max_depth);
  } else {
    bytes += kUnlimitedDepth;
  }
  return halvex::base::sha256_hex(bytes);
}

std::string encode_offset_token(uint64_t offset, std::string_view path, std::string_view pattern,
                                bool include_hidden, std::optional<uint64_t> max_depth) {
  return token_scope(path, pattern, include_hidden, max_depth) + ":" + std::to_string(offset);
}

std::optional<uint64_t> parse_offset(std::string_view text) {
  // One leading "+" is allowed; anything else that is not a digit, "-" included, is refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports values beyond uint64 range, which are refused rather than wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {
constexpr const char* kEmptyPattern = "empty glob pattern";
constexpr const char* kInvalidPattern = "invalid glob pattern: ";
constexpr const char* kEmptyToken = "empty continuation token";
constexpr const char* kInvalidToken = "invalid continuation token";
constexpr const char* kScopeMismatch = "continuation token scope mismatch";
}  // namespace

Status validate_pattern(std::string_view pattern) {
  if (pattern.empty()) return fail(Error::invalid_operation(kEmptyPattern));
  bool any = false, all_dots = true;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    const std::string_view seg = pattern.substr(start, slash - start);
    if (!seg.empty()) {
      any = true;
      if (seg != ".") all_dots = false;
    }
    start = slash + 1;
  }
  // Patterns made only of "." segments, such as "./.", count as empty. "/" has no non-empty
  // segment, so it passes and normalises to "".
  if (any && all_dots) return fail(Error::invalid_operation(kEmptyPattern));
  return {};
}

Result<uint64_t> decode_offset_token(const std::optional<std::string>& next_token, std::string_view path,
                                     std::string_view pattern, bool include_hidden,
                                     std::optional<uint64_t> max_depth) {
  // No token means the first page, offset 0.
  if (!next_token) return uint64_t{0};
  const std::string_view token = *next_token;
  if (token.empty()) return fail(Error::invalid_operation(kEmptyToken));
  const size_t colon = token.find(':');
  if (colon == std::string_view::npos) return fail(Error::invalid_operation(kInvalidToken));
  // The hex scope holds no ':', so the first colon separates it from the offset. A token made for
  // another path, pattern, hidden flag or depth fails here.
  if (token.substr(0, colon) != token_scope(path, pattern, include_hidden, max_depth)) {
    return fail(Error::invalid_operation(kScopeMismatch));
  }
  const auto offset = parse_offset(token.substr(colon + 1));
  if (!offset) return fail(Error::invalid_operation(kInvalidToken));
  return *offset;
}

Result<PreparedGlob> PreparedGlob::create(std::string_view pattern) {
  HALVEX_TRY_VOID(validate_pattern(pattern));
  PreparedGlob prepared;
  const std::string normalized = normalize_rel_path(pattern);
  // A pattern that normalises to nothing yields a PreparedGlob without a compiled matcher.
  if (normalized.empty()) return prepared;
  auto matcher = Matcher::compile(normalized, Flavor::Glob);
  if (!matcher.ok()) return fail(Error::invalid_operation(kInvalidPattern + matcher.error()));
  prepared.matcher_ = std::move(matcher).value();
  return prepared;
}

}  // namespace ghcore::glob
