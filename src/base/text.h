// Text helpers whose output must match the Rust standard library byte for
// byte: `{:?}` quoting, from_utf8_lossy, Unicode trim, full lower-casing and
// the char classes the ranking and validation code relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::base {

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
// Precondition: `s` is valid UTF-8 (checked with is_valid_utf8); an invalid
// sequence still advances and reads as U+FFFD, and `pos` at the end gives 0.
char32_t next_char(std::string_view s, size_t& pos);
// Decodes one scalar value, or nullopt (and leaves `pos`) on an invalid sequence.
std::optional<char32_t> try_next_char(std::string_view s, size_t& pos);
// Surrogates and values above U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view s);
// Number of scalar values in valid UTF-8.
size_t char_count(std::string_view s);
// Byte length of the first `n` scalar values (or of all of them).
size_t byte_len_of_chars(std::string_view s, size_t n);

// An input quoted in an error text, cut to at most `max_chars` characters
// (between two of them, never inside one) with "…" after the cut: an input
// reaches an error unchecked, and the answer must stay small whatever came
// in. Reads no further than the cut.
inline constexpr size_t kQuotedInputChars = 200;
std::string cut_input(std::string_view input, size_t max_chars = kQuotedInputChars);
// The most characters of a whole error text as an answer carries it, for
// texts that quote what no site has cut (a regular expression engine's
// message, say).
inline constexpr size_t kErrorTextChars = 1000;

// Rust's String::from_utf8_lossy: one U+FFFD per maximal invalid subpart.
std::string from_utf8_lossy(std::string_view bytes);
// The same, taking the bytes: valid text (nearly always) is answered as it
// is, with no copy.
std::string from_utf8_lossy(std::string&& bytes);
inline std::string from_utf8_lossy(const char* bytes) { return from_utf8_lossy(std::string_view(bytes)); }

// Rust `{:?}` of a str, quotes included: escapes \\ \" \t \r \n \0, and writes
// \u{hex} for Grapheme_Extend and non-printable characters (Cc, Cf, Cs, Co,
// Cn, Zl, Zp, Zs other than U+0020). Input must be valid UTF-8 (an invalid
// sequence is written as U+FFFD, as a lossy read would hold it).
std::string debug_quote(std::string_view s);
// The same escaping without the surrounding quotes.
std::string debug_escape(std::string_view s);
// Appending forms for hot writers.
void append_debug_quote(std::string& out, std::string_view s);
void append_debug_escape(std::string& out, std::string_view s);

// Unicode White_Space, as Rust's char::is_whitespace.
bool is_whitespace(char32_t c);
// Rust's char::is_alphanumeric (Alphabetic, or general category Nd, Nl, No).
bool is_alphanumeric(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
// Rust's char::is_control (general category Cc).
bool is_control(char32_t c);

// Where `needle` first occurs in `haystack` (npos when nowhere); an empty
// needle at 0.
size_t find(std::string_view haystack, std::string_view needle);
// True when `needle` occurs in `haystack`; an empty needle always does.
bool contains(std::string_view haystack, std::string_view needle);
// Tests on eight bytes at a time, read as one word: whether one of them is
// `b`, and whether one is below `b` (which must be at most 0x80).
inline bool word_has_byte_below(uint64_t w, unsigned char b) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  return ((w - kOnes * b) & ~w & kHigh) != 0;
}
inline bool word_has_byte(uint64_t w, unsigned char b) {
  return word_has_byte_below(w ^ (0x0101010101010101ULL * b), 1);
}
// The parts with `separator` between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Positions in `items` ordered by their bytes, equal items by position.
std::vector<uint32_t> positions_in_byte_order(const std::vector<std::string_view>& items);
// `name` below `dir`: one "/" between them unless `dir` ends with one; just
// `name` when `dir` is empty.
std::string path_join(std::string_view dir, std::string_view name);
// True when `s` is one or more ASCII digits and nothing else.
bool is_decimal_digits(std::string_view s);
// Rust's u64 parse: one optional "+", then decimal digits only; nullopt when
// anything else is there or the value exceeds `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max = UINT64_MAX);

// Rust's str::trim / trim_start / trim_end (Unicode White_Space). Valid UTF-8 in.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Splits on runs of Unicode White_Space, as Rust's split_whitespace; the
// views point into `s`.
std::vector<std::string_view> split_whitespace(std::string_view s);

// Rust's str::to_lowercase: full mappings, Final_Sigma in context.
std::string to_lowercase(std::string_view s);
// The same, in `s`: lowered where it lies up to the first character whose
// lowercase changes its length (rare), sparing a second buffer the size of
// a large file.
void to_lowercase_in_place(std::string& s);
// Appends to `out` the lowercase of `s` from `from` on, up to and including
// the first space or line end at or after `from + at_least` (or to the end),
// and answers where it stopped. Lowering piece after piece this way appends
// exactly to_lowercase(s), so a search for a first match lowers no more of
// a long text than it reads.
size_t to_lowercase_piece(std::string& out, std::string_view s, size_t from, size_t at_least);
// Rust's char::to_lowercase of one character, with no context (Σ → σ).
std::string char_to_lowercase(char32_t c);

}  // namespace halvex::base
