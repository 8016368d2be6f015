/*
 * Implements the JSON reader as a cursor over one input buffer. Literals, strings, numbers and the
 * punctuation of arrays and objects are each consumed by a method that advances the cursor and
 * returns false on failure, and the typed mappings call them in the order peek, enter, next item
 * or key, colon, value, leave, closing bracket. Only the first failure is recorded, with its
 * category, message and byte offset; a data failure stays pending, without a position, until
 * pin_pending_failure stamps the cursor on it, and take_error turns the offset into a line and
 * column. Whole values are built as Value or Content by one shared grammar walk, or skipped with
 * an explicit bracket stack; decoded strings may live in the shared scratch_ buffer, so a string
 * view lasts only until the next string is read.
 */
#include "contract/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/float_text.h"
#include "base/text.h"

namespace halvex::contract {

namespace {

// Byte classes inside a string: what ends the plain run.
enum : uint8_t { kPlain = 0, kQuote = 1, kBackslash = 2, kControl = 3, kHigh = 4 };

// Classifies each byte for the slow path of the string scanners: every byte below 0x20 is a
// control byte, every byte from 0x80 up is high, the quote and backslash have classes of their
// own, and all the rest keep the zero fill, which is kPlain.
constexpr auto kStringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

// Constants for testing all 8 bytes of a word at once: kOnes times a byte repeats that byte in
// every lane, and kHighBits picks the top bit of each lane, where the tests below leave their
// answer.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each of the 8 bytes at `p` that is a quote, a backslash,
// a control byte or (when `ascii_only`) a byte >= 0x80; the lowest set bit
// is exact (a borrow may set bits only above a byte that is one).
inline uint64_t special_bytes(const char* p, bool ascii_only) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // A lane equal to the quote becomes zero here, and (x - kOnes) & ~x sets the top bit of each
  // zero lane; the same subtraction by 0x20 flags lanes below 0x20, e.g. 0x1F - 0x20 borrows to
  // 0xFF and 0xFF & ~0x1F = 0xE0, while 'a' (0x61) gives 0x41 and stays clear.
  uint64_t quote = v ^ (kOnes * '"');
  uint64_t bslash = v ^ (kOnes * '\\');
  uint64_t hits = ((quote - kOnes) & ~quote) | ((bslash - kOnes) & ~bslash) | ((v - kOnes * 0x20) & ~v);
  // A lane of 0x80 or more already has its top bit set, so or-ing in v flags it; parse_str needs
  // those lanes to know a UTF-8 check is due, ignore_str passes false.
  if (ascii_only) hits |= v;
  return hits & kHighBits;
}

// Moves `p` over the plain bytes before `end`, 8 at a time, to the first
// byte that may end the run (or to where fewer than 8 are left).
inline const char* skip_plain(const char* p, const char* end, bool ascii_only) {
  // With fewer than 8 bytes left the cursor is returned where it stands and the caller's
  // byte-by-byte switch handles the tail.
  while (end - p >= 8) {
    const uint64_t hits = special_bytes(p, ascii_only);
    if (hits == 0) {
      p += 8;
      continue;
    }
    // The first byte is the lowest in memory order.
    if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(hits) / 8;
    return p;
  }
  return p;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for any byte that is not a hexadecimal digit, which decode_hex turns into
// InvalidEscape.
inline int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string backquoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

// The smallest magnitude that an f64 -> f32 conversion rounds to infinity:
// the midpoint between FLT_MAX and 2^128.
constexpr double kF32Overflow = 0x1.ffffffp127;

}  // namespace

std::string_view syntax_message(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxCode::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxCode::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxCode::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxCode::ExpectedColon: return "expected `:`";
    case SyntaxCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::ExpectedSomeIdent: return "expected ident";
    case SyntaxCode::ExpectedSomeValue: return "expected value";
    case SyntaxCode::InvalidEscape: return "invalid escape";
    case SyntaxCode::InvalidNumber: return "invalid number";
    case SyntaxCode::NumberOutOfRange: return "number out of range";
    case SyntaxCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::KeyMustBeAString: return "key must be a string";
    case SyntaxCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxCode::TrailingComma: return "trailing comma";
    case SyntaxCode::TrailingCharacters: return "trailing characters";
    case SyntaxCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

// ---- Message texts ----

std::string found_null() { return "null"; }
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_u64(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_i64(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
// A text without a point, e.g. "3", becomes floating point `3.0`; infinite and NaN texts are left
// as display_f64 gives them.
std::string found_f64(double v) {
  std::string text = base::display_f64(v);
  // A finite whole number keeps a decimal point, so that it reads as a float.
  if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}
std::string found_string(std::string_view s) { return "string " + base::debug_quote(s); }

// The two halves of a type mismatch, e.g. invalid type: integer `5`, expected a string;
// invalid_value_message has the same shape for a value of the right kind that is out of range.
std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}
std::string invalid_value_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}
std::string missing_field_message(std::string_view key) { return "missing field " + backquoted(key); }
std::string duplicate_field_message(std::string_view key) {
  return "duplicate field " + backquoted(key);
}
// len is the number of elements present, e.g. a one-element array for a record of three required
// fields gives invalid length 1, expected struct PartitionKey with 3 elements.
std::string invalid_length_message(size_t len, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(len) + ", expected ";
  out += expected;
  return out;
}
// The expected names are worded by their count: none, one name, two joined by "or", or "one of"
// before all of them, e.g. names a, b, c give unknown variant `x`, expected one of `a`, `b`, `c`.
std::string unknown_variant_message(std::string_view variant, const std::string_view* names,
                                    size_t count) {
  std::string out = "unknown variant " + backquoted(variant) + ", expected ";
  if (count == 0) {
    out += "there are no variants";
  } else if (count == 1) {
    out += backquoted(names[0]);
  } else if (count == 2) {
    out += backquoted(names[0]) + " or " + backquoted(names[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i) out += ", ";
      out += backquoted(names[i]);
    }
  }
  return out;
}

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- Failures ----

void Reader::set_error(JsonCategory cat, std::string message, size_t offset, bool pending) {
  // Only the first failure is kept: after a failure the structural readers still look for their
  // closing brackets and may fail again, and those later failures must not replace the first.
  if (failed_) return;
  failed_ = true;
  pending_ = pending;
  category_ = cat;
  message_ = std::move(message);
  error_offset_ = offset;
}

// The position is the cursor itself, i.e. after whatever byte the failing step already consumed.
bool Reader::syntax_at_pos(SyntaxCode code) {
  set_error(JsonCategory::Syntax, std::string(syntax_message(code)), offset(), false);
  return false;
}

bool Reader::syntax_at_peek(SyntaxCode code) {
  // The position is one past the peeked byte, so the column counts that byte from 1, e.g. an
  // unexpected x at the start of a line gives column 1; at the end of input the offset is held at
  // the input's length.
  size_t at = std::min(offset() + 1, static_cast<size_t>(end_ - begin_));
  set_error(JsonCategory::Syntax, std::string(syntax_message(code)), at, false);
  return false;
}

bool Reader::data(std::string message) {
  // A data failure gets no position yet, offset 0 being a placeholder: the caller pins it once it
  // has consumed what it needs, usually the enclosing closing bracket. Returns false so that a
  // caller can return its result directly.
  set_error(JsonCategory::Data, std::move(message), 0, true);
  return false;
}

void Reader::pin_pending_failure() {
  // Only the first pin takes effect, since it clears pending_; the pins of outer readers then
  // leave the position where the innermost reader put it.
  if (failed_ && pending_) {
    pending_ = false;
    error_offset_ = offset();
  }
}

JsonError Reader::take_error() {
  JsonError e;
  e.category = category_;
  e.message = std::move(message_);
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < error_offset_; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = error_offset_ - line_start;
  return e;
}

// ---- Literals ----

bool Reader::parse_ident(const char* rest) {
  // Matches the rest of a literal whose first letter the caller consumed; a mismatch fails after
  // the mismatching byte, and running out of input is EofWhileParsingValue.
  for (; *rest; ++rest) {
    if (p_ == end_) return syntax_at_pos(SyntaxCode::EofWhileParsingValue);
    if (*p_++ != *rest) return syntax_at_pos(SyntaxCode::ExpectedSomeIdent);
  }
  return true;
}

bool Reader::parse_null() {
  ++p_;
  return parse_ident("ull");
}

// ---- Strings ----

bool Reader::decode_hex(uint16_t& out) {
  // With fewer than four bytes left the cursor is moved to the end, so the EOF failure points at
  // the end of the input.
  if (end_ - p_ < 4) {
    p_ = end_;
    return syntax_at_pos(SyntaxCode::EofWhileParsingString);
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_val(*p_++);
    if (v < 0) return syntax_at_pos(SyntaxCode::InvalidEscape);
    // The four digits build the code unit most significant first, e.g. 00e9 gives 0x00E9.
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<uint16_t>(n);
  return true;
}

bool Reader::parse_escape() {
  // Called with the cursor after a backslash; the decoded character is appended to scratch_, which
  // parse_str has already filled with the text before the escape.
  if (p_ == end_) return syntax_at_pos(SyntaxCode::EofWhileParsingString);
  char ch = *p_++;
  switch (ch) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: return syntax_at_pos(SyntaxCode::InvalidEscape);
  }
  uint16_t n1;
  if (!decode_hex(n1)) return false;
  uint32_t cp = n1;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return syntax_at_pos(SyntaxCode::LoneLeadingSurrogateInHexEscape);
  if (n1 >= 0xD800 && n1 <= 0xDBFF) {
    // A high surrogate must be followed by an escaped low surrogate.
    if (p_ == end_) return syntax_at_pos(SyntaxCode::EofWhileParsingString);
    // A byte other than the backslash and u after a high surrogate is UnexpectedEndOfHexEscape,
    // and a second unit outside DC00-DFFF is reported under the lone-surrogate code.
    if (*p_++ != '\\') return syntax_at_pos(SyntaxCode::UnexpectedEndOfHexEscape);
    if (p_ == end_) return syntax_at_pos(SyntaxCode::EofWhileParsingString);
    if (*p_++ != 'u') return syntax_at_pos(SyntaxCode::UnexpectedEndOfHexEscape);
    uint16_t n2;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_at_pos(SyntaxCode::LoneLeadingSurrogateInHexEscape);
    // Combines the pair into one code point, e.g. D83D and DE00 give (0x3D << 10 | 0x200) +
    // 0x10000 = 0x1F600.
    cp = ((static_cast<uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  base::append_utf8(scratch_, cp);
  return true;
}

bool Reader::parse_str(std::string_view& out) {
  // Called with the cursor after the opening quote. Without escapes out views the input itself;
  // after the first escape the text is assembled in scratch_ and out views that, so out is valid
  // only until the next string is parsed, and callers copy keys before reading on.
  const char* start = p_;
  bool copied = false;
  bool high = false;
  for (;;) {
    // ascii_only is true so that raw high bytes also stop the fast scan and set `high`.
    p_ = skip_plain(p_, end_, true);
    if (p_ == end_) return syntax_at_pos(SyntaxCode::EofWhileParsingString);
    switch (kStringClass[static_cast<unsigned char>(*p_)]) {
      case kPlain:
        ++p_;
        break;
      case kHigh:
        high = true;
        ++p_;
        break;
      case kQuote: {
        if (copied) {
          // The plain run since the last escape is appended before the view is taken.
          scratch_.append(start, p_);
          out = scratch_;
        } else {
          out = std::string_view(start, static_cast<size_t>(p_ - start));
        }
        ++p_;
        // Escapes always give valid UTF-8; only raw bytes need the check,
        // which comes after the whole string was scanned.
        if (high && !base::is_valid_utf8(out)) return syntax_at_pos(SyntaxCode::InvalidUnicodeCodePoint);
        return true;
      }
      case kBackslash:
        // The first escape clears scratch_, dropping whatever an earlier string left there.
        if (!copied) {
          scratch_.clear();
          copied = true;
        }
        scratch_.append(start, p_);
        ++p_;
        if (!parse_escape()) return false;
        start = p_;
        break;
      default:  // a raw control byte
        // The failure points after the control byte.
        ++p_;
        return syntax_at_pos(SyntaxCode::ControlCharacterWhileParsingString);
    }
  }
}

bool Reader::ignore_escape() {
  if (p_ == end_) return syntax_at_pos(SyntaxCode::EofWhileParsingString);
  switch (*p_++) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      // Any four hex digits: a skipped string is not checked further.
      uint16_t n;
      return decode_hex(n);
    }
    default:
      return syntax_at_pos(SyntaxCode::InvalidEscape);
  }
}

bool Reader::ignore_str() {
  for (;;) {
    // ascii_only is false: high bytes count as plain, as a skipped string is not checked as UTF-8.
    p_ = skip_plain(p_, end_, false);
    if (p_ == end_) return syntax_at_pos(SyntaxCode::EofWhileParsingString);
    switch (kStringClass[static_cast<unsigned char>(*p_)]) {
      case kPlain:
      case kHigh:
        ++p_;
        break;
      case kQuote:
        ++p_;
        return true;
      case kBackslash:
        ++p_;
        if (!ignore_escape()) return false;
        break;
      default:
        return syntax_at_pos(SyntaxCode::ControlCharacterWhileParsingString);
    }
  }
}

// ---- Numbers ----

bool Reader::parse_number(JsonNumber& out) {
  // start keeps the minus sign so that float_number can hand the whole text to from_chars. Callers
  // peek a minus or a digit first, so *p_ lies inside the input.
  const char* start = p_;
  bool positive = true;
  if (*p_ == '-') {
    positive = false;
    ++p_;
  }
  return parse_number_tail(positive, out, start);
}

namespace {

// An integer that fits 64 bits: unsigned when positive, signed when
// negative, except -0 and integers below the i64 range, which are floats.
void integer_number(bool positive, uint64_t sig, JsonNumber& out) {
  if (positive) {
    out.kind = JsonNumber::Kind::U64;
    out.u = sig;
    return;
  }
  // 0 - sig wraps: -5 gives the int64 -5, an I64; -0 gives 0, not negative, so F64 -0.0;
  // -9223372036854775808 gives INT64_MIN, still an I64; -9223372036854775809 wraps to a positive
  // value and becomes F64.
  int64_t neg = static_cast<int64_t>(0 - sig);
  if (neg >= 0) {
    out.kind = JsonNumber::Kind::F64;
    out.f = -static_cast<double>(sig);
  } else {
    out.kind = JsonNumber::Kind::I64;
    out.i = neg;
  }
}

}  // namespace

bool Reader::parse_exponent(bool nonzero, int64_t& exp, bool& beyond) {
  // Called after the e; a sign may follow, then at least one digit. exp receives the signed
  // exponent, unless beyond is set because the exponent passes the 32-bit range.
  bool positive_exp = true;
  if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
    positive_exp = *p_ == '+';
    ++p_;
  }
  if (p_ == end_) return syntax_at_pos(SyntaxCode::EofWhileParsingValue);
  char e = *p_++;
  if (!is_digit(e)) return syntax_at_pos(SyntaxCode::InvalidNumber);
  int32_t ev = e - '0';
  while (p_ < end_ && is_digit(*p_)) {
    int32_t d = *p_++ - '0';
    // ev * 10 + d would pass INT32_MAX. On a zero mantissa or with a negative sign the rest of the
    // digits are skipped and the value is zero, e.g. 0e99999999999 and 1e-99999999999.
    if (ev > (INT32_MAX - d) / 10) {
      // An exponent beyond 32 bits: infinity is refused, the rest is zero.
      if (nonzero && positive_exp) return syntax_at_pos(SyntaxCode::NumberOutOfRange);
      while (p_ < end_ && is_digit(*p_)) ++p_;
      beyond = true;
      return true;
    }
    ev = ev * 10 + d;
  }
  exp = positive_exp ? ev : -static_cast<int64_t>(ev);
  return true;
}

bool Reader::parse_number_tail(bool positive, JsonNumber& out, const char* start) {
  // Called after the optional minus. sig collects the integer digits while they fit a u64;
  // int_digits and frac_zeros record where the first nonzero digit stands, so the decimal
  // magnitude is known without converting.
  if (p_ == end_) return syntax_at_pos(SyntaxCode::EofWhileParsingValue);
  char c = *p_++;
  uint64_t sig = 0;
  bool is_float = false;
  bool nonzero = false;       // a nonzero digit was seen in the mantissa
  int64_t int_digits = 0;     // digits of the integer part
  int64_t frac_zeros = 0;     // zeros after the point before the first nonzero digit
  bool frac_nonzero = false;
  if (c == '0') {
    // A leading zero followed by a digit, e.g. 01, is refused, pointing past the second digit.
    if (p_ < end_ && is_digit(*p_)) return syntax_at_peek(SyntaxCode::InvalidNumber);
    int_digits = 1;
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    nonzero = true;
    int_digits = 1;
    while (p_ < end_ && is_digit(*p_)) {
      uint64_t d = static_cast<uint64_t>(*p_ - '0');
      // Past u64 the text becomes a float but its digits are still counted, e.g.
      // 18446744073709551616 is an F64 with int_digits 20; from_chars later reads the whole text
      // again.
      if (!is_float && (sig > (UINT64_MAX - d) / 10)) is_float = true;  // beyond u64: a float
      if (!is_float) sig = sig * 10 + d;
      ++int_digits;
      ++p_;
    }
  } else {
    return syntax_at_pos(SyntaxCode::InvalidNumber);
  }

  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) {
      if (*p_ != '0') {
        nonzero = true;
        frac_nonzero = true;
      } else if (!frac_nonzero) {
        ++frac_zeros;
      }
      ++p_;
    }
    // A point needs a digit after it: 1. at the end of input is EofWhileParsingValue, 1.x is
    // InvalidNumber.
    if (p_ == digits) {
      return syntax_at_peek(p_ < end_ ? SyntaxCode::InvalidNumber : SyntaxCode::EofWhileParsingValue);
    }
  }
  int64_t exp = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool beyond = false;
    if (!parse_exponent(nonzero, exp, beyond)) return false;
    // The exponent left the 32-bit range but the value is zero, so from_chars is not called; the
    // sign is kept.
    if (beyond) {
      out.kind = JsonNumber::Kind::F64;
      out.f = positive ? 0.0 : -0.0;
      return true;
    }
  }

  if (!is_float) {
    integer_number(positive, sig, out);
    return true;
  }
  // The decimal magnitude of the text, which tells overflow from underflow.
  return float_number(positive, c != '0' ? int_digits - 1 + exp : -(frac_zeros + 1) + exp, start, out);
}

// magnitude is the decimal exponent of the first significant digit: 123e2 gives 3 - 1 + 2 = 4,
// 0.005e1 gives -(2 + 1) + 1 = -2. When from_chars reports out of range, a positive magnitude is
// an overflow, refused, and any other is an underflow read as a signed zero: 1e400 fails, 1e-400
// gives 0.0.
bool Reader::float_number(bool positive, int64_t magnitude, const char* start, JsonNumber& out) {
  double v = 0;
  auto res = std::from_chars(start, p_, v);
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return syntax_at_pos(SyntaxCode::NumberOutOfRange);
    v = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc() || res.ptr != p_) {
    // Any other failure, or a parse that stops before the scanned end, is InvalidNumber.
    return syntax_at_pos(SyntaxCode::InvalidNumber);
  }
  out.kind = JsonNumber::Kind::F64;
  out.f = v;
  return true;
}

// Steps over the number grammar after a minus the caller consumed, fraction and exponent included,
// without converting: no range is checked, so 1e99999999999 is skipped without failure.
bool Reader::ignore_integer() {
  if (p_ == end_) return syntax_at_pos(SyntaxCode::InvalidNumber);
  char c = *p_++;
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) return syntax_at_peek(SyntaxCode::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return syntax_at_pos(SyntaxCode::InvalidNumber);
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return syntax_at_peek(SyntaxCode::InvalidNumber);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return syntax_at_pos(SyntaxCode::InvalidNumber);
    if (!is_digit(*p_++)) return syntax_at_pos(SyntaxCode::InvalidNumber);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// ---- Structure ----

bool Reader::seq_next(bool& first, bool& more) {
  // Called before each element; first stays true until one has started. At ] more becomes false
  // and the bracket is left for end_seq; after the first element a comma must come, e.g. [1 2]
  // fails at the 2 with ExpectedListCommaOrEnd.
  int c = peek_ws();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return syntax_at_peek(SyntaxCode::ExpectedListCommaOrEnd);
    first = false;
  } else {
    return syntax_at_peek(SyntaxCode::EofWhileParsingList);
  }
  // [1,] is a trailing comma; the bracket is left for end_seq, which the callers still call.
  if (c == ']') return syntax_at_peek(SyntaxCode::TrailingComma);
  if (c < 0) return syntax_at_peek(SyntaxCode::EofWhileParsingValue);
  more = true;
  return true;
}

bool Reader::map_next_key(bool& first, bool& more, std::string_view& key) {
  // Same protocol as seq_next; a key is parsed and the cursor left before the colon, and key may
  // view scratch_, so it is invalid after the next string read.
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return syntax_at_peek(SyntaxCode::ExpectedObjectCommaOrEnd);
    first = false;
  } else {
    return syntax_at_peek(SyntaxCode::EofWhileParsingObject);
  }
  if (c == '"') {
    ++p_;
    more = true;
    return parse_str(key);
  }
  if (c == '}') return syntax_at_peek(SyntaxCode::TrailingComma);
  if (c < 0) return syntax_at_peek(SyntaxCode::EofWhileParsingValue);
  return syntax_at_peek(SyntaxCode::KeyMustBeAString);
}

bool Reader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++p_;
    return true;
  }
  return syntax_at_peek(c >= 0 ? SyntaxCode::ExpectedColon : SyntaxCode::EofWhileParsingObject);
}

bool Reader::end_seq() {
  // Called after the element loop even when it failed, so a pending failure can be pinned after
  // the bracket; as only the first failure is kept, a failure here then changes nothing.
  int c = peek_ws();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    // A comma then ] is a trailing comma, anything else after the comma is trailing characters.
    return syntax_at_peek(peek_ws() == ']' ? SyntaxCode::TrailingComma : SyntaxCode::TrailingCharacters);
  }
  return syntax_at_peek(c >= 0 ? SyntaxCode::TrailingCharacters : SyntaxCode::EofWhileParsingList);
}

bool Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++p_;
    return true;
  }
  if (c == ',') return syntax_at_peek(SyntaxCode::TrailingComma);
  return syntax_at_peek(c >= 0 ? SyntaxCode::TrailingCharacters : SyntaxCode::EofWhileParsingObject);
}

bool Reader::end_of_input() {
  // After the top-level value only whitespace may remain.
  if (peek_ws() >= 0) return syntax_at_peek(SyntaxCode::TrailingCharacters);
  return true;
}

bool Reader::invalid_type_here(std::string_view expected) {
  return invalid_type_here(expected, {});
}

bool Reader::invalid_type_here(std::string_view expected_prefix, std::string_view expected_name) {
  // Callers have peeked, so the cursor is on the value; at the end of input c is 0, which ends as
  // ExpectedSomeValue.
  int c = p_ < end_ ? static_cast<unsigned char>(*p_) : 0;
  std::string found;
  switch (c) {
    case 'n':
      // Scalars are consumed whole, so the pin below puts the position after them, and a malformed
      // scalar reports its own syntax failure instead; arrays and objects are named but not
      // consumed.
      if (!parse_null()) return false;
      found = found_null();
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = found_bool(true);
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = found_bool(false);
      break;
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_str(s)) return false;
      found = found_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return syntax_at_peek(SyntaxCode::ExpectedSomeValue);
      JsonNumber n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case JsonNumber::Kind::U64: found = found_u64(n.u); break;
        case JsonNumber::Kind::I64: found = found_i64(n.i); break;
        case JsonNumber::Kind::F64: found = found_f64(n.f); break;
      }
    }
  }
  std::string expected(expected_prefix);
  expected += expected_name;
  // e.g. expected a string and found 5 gives invalid type: integer `5`, expected a string, pinned
  // right after the 5.
  data(invalid_type_message(found, expected));
  pin_pending_failure();
  return false;
}

// ---- Whole values ----

bool Reader::read_string(std::string& out) {
  int c = peek_ws();
  if (c == '"') {
    ++p_;
    std::string_view s;
    if (!parse_str(s)) return false;
    // The view may lie in scratch_, so it is copied into out at once.
    out.assign(s.data(), s.size());
    return true;
  }
  if (c < 0) return syntax_at_peek(SyntaxCode::EofWhileParsingValue);
  return invalid_type_here("a string");
}

bool Reader::read_bool(bool& out) {
  int c = peek_ws();
  if (c == 't') {
    ++p_;
    // out is set before the rest of the literal is checked, so it changes even when the read then
    // fails.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return parse_ident("alse");
  }
  if (c < 0) return syntax_at_peek(SyntaxCode::EofWhileParsingValue);
  return invalid_type_here("a boolean");
}

// A number read for a numeric field; false with the failure recorded.
bool Reader::read_number_value(JsonNumber& n) {
  int c = peek_ws();
  // Returns false without recording a failure when the byte cannot start a number; callers tell
  // this from a real failure by failed_.
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number(n);
  if (c < 0) return syntax_at_peek(SyntaxCode::EofWhileParsingValue);
  return false;
}

namespace {
template <class Int>
bool to_unsigned(Reader& r, const JsonNumber& n, Int& out, std::string_view name) {
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      if (n.u > std::numeric_limits<Int>::max()) {
        r.data(invalid_value_message(found_u64(n.u), name));
        break;
      }
      out = static_cast<Int>(n.u);
      return true;
    case JsonNumber::Kind::I64:
      r.data(invalid_value_message(found_i64(n.i), name));
      break;
    case JsonNumber::Kind::F64:
      r.data(invalid_type_message(found_f64(n.f), name));
      break;
  }
  r.pin_pending_failure();
  return false;
}

double to_double(const JsonNumber& n) {
  switch (n.kind) {
    // A u64 above 2^53 is rounded to the nearest double.
    case JsonNumber::Kind::U64: return static_cast<double>(n.u);
    case JsonNumber::Kind::I64: return static_cast<double>(n.i);
    case JsonNumber::Kind::F64: return n.f;
  }
  return 0;
}
}  // namespace

bool Reader::read_u32(uint32_t& out) {
  JsonNumber n;
  // A recorded failure (EOF or a malformed number) is passed on; otherwise the value is not a
  // number and is described as an invalid type.
  if (!read_number_value(n)) return failed_ ? false : invalid_type_here("u32");
  return to_unsigned(*this, n, out, "u32");
}

bool Reader::read_u64(uint64_t& out) {
  JsonNumber n;
  if (!read_number_value(n)) return failed_ ? false : invalid_type_here("u64");
  return to_unsigned(*this, n, out, "u64");
}

bool Reader::read_f64(double& out) {
  JsonNumber n;
  if (!read_number_value(n)) return failed_ ? false : invalid_type_here("f64");
  out = to_double(n);
  return true;
}

bool Reader::read_f32(float& out) {
  JsonNumber n;
  if (!read_number_value(n)) return failed_ ? false : invalid_type_here("f32");
  double d = to_double(n);
  double mag = std::fabs(d);
  // No parsed double is infinite, since out-of-range texts were refused, so every value at or
  // above the midpoint is a finite text that would round to infinity.
  if (mag >= kF32Overflow) {
    // Never infinity: a finite text beyond the f32 range is refused.
    data(invalid_value_message(found_f64(d), "f32"));
    pin_pending_failure();
    return false;
  }
  if (mag > static_cast<double>(FLT_MAX)) {
    // Above FLT_MAX a static_cast is undefined in C++, the value lying outside what float can
    // represent, so the rounding to the largest f32 is done explicitly.
    out = d < 0 ? -FLT_MAX : FLT_MAX;  // rounds down to the largest f32
  } else {
    out = static_cast<float>(d);
  }
  return true;
}

namespace {

// How the one walk of the grammar (Reader::read_tree_at) builds each tree:
// Value, or Content, which keeps members in order and duplicates.
struct ValueTree {
  using Node = Value;
  static void null(Value& out) { out = Value(); }
  static void boolean(Value& out, bool b) { out = Value(b); }
  static void string(Value& out, std::string_view s) { out = Value(std::string(s)); }
  static void number(Value& out, const JsonNumber& n) {
    switch (n.kind) {
      case JsonNumber::Kind::U64: out = Value(n.u); break;
      case JsonNumber::Kind::I64: out = Value(n.i); break;
      case JsonNumber::Kind::F64: out = Value(n.f); break;
    }
  }
  // The items, stored in `out` once the array has closed.
  struct Seq {
    // Items are collected apart and moved into out only by finish(), which runs only after a
    // successful close, so a failed array leaves out as it was.
    explicit Seq(Value& out) : out_(out) {}
    Value& add() { return items_.emplace_back(); }
    void finish() { out_ = Value(std::move(items_)); }
    Value& out_;
    Value::Array items_;
  };
  // The members, the last of a key winning, stored in `out` once the object
  // has closed.
  struct Map {
    explicit Map(Value& out) : out_(out) {}
    Value& add(std::string_view key) {
      key_.assign(key.data(), key.size());
      // The slot is reset because the previous member's value was moved out of it.
      value_ = Value();
      return value_;
    }
    // Runs only after the member's value was read; insert_or_assign keeps the last value of a
    // repeated key.
    void added() { members_.insert_or_assign(key_, std::move(value_)); }
    void finish() { out_ = Value(std::move(members_)); }
    Value& out_;
    Value::Object members_;
    std::string key_;
    Value value_;
  };
};

struct ContentTree {
  using Node = Content;
  // Only the fields of the stored kind are set; the others keep what the node held, the defaults
  // for the fresh nodes the builders add.
  static void null(Content& out) { out.kind = Content::Kind::Null; }
  static void boolean(Content& out, bool b) {
    out.kind = Content::Kind::Bool;
    out.b = b;
  }
  static void string(Content& out, std::string_view s) {
    out.kind = Content::Kind::String;
    out.s.assign(s.data(), s.size());
  }
  static void number(Content& out, const JsonNumber& n) {
    switch (n.kind) {
      case JsonNumber::Kind::U64: out.kind = Content::Kind::U64; out.u = n.u; break;
      case JsonNumber::Kind::I64: out.kind = Content::Kind::I64; out.i = n.i; break;
      case JsonNumber::Kind::F64: out.kind = Content::Kind::F64; out.f = n.f; break;
    }
  }
  struct Seq {
    // The kind is set and items are appended straight into out, so a failed read leaves a partial
    // tree there.
    explicit Seq(Content& out) : out_(out) { out.kind = Content::Kind::Seq; }
    Content& add() { return out_.seq.emplace_back(); }
    void finish() {}
    Content& out_;
  };
  struct Map {
    explicit Map(Content& out) : out_(out) { out.kind = Content::Kind::Map; }
    Content& add(std::string_view key) {
      // Each member is appended, so repeated keys all stay in their order.
      out_.map.push_back({std::string(key), Content()});
      return out_.map.back().value;
    }
    void added() {}
    void finish() {}
    Content& out_;
  };
};

}  // namespace

template <class Tree>
bool Reader::read_tree(typename Tree::Node& out) {
  if (read_tree_at<Tree>(out)) return true;
  pin_pending_failure();
  return false;
}

template <class Tree>
bool Reader::read_tree_at(typename Tree::Node& out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return syntax_at_peek(SyntaxCode::EofWhileParsingValue);
    case 'n':
      Tree::null(out);
      return parse_null();
    case 't':
      ++p_;
      Tree::boolean(out, true);
      return parse_ident("rue");
    case 'f':
      ++p_;
      Tree::boolean(out, false);
      return parse_ident("alse");
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_str(s)) return false;
      Tree::string(out, s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      typename Tree::Seq items(out);
      bool first = true, more = false, ok = true;
      while (ok) {
        ok = seq_next(first, more);
        if (!ok || !more) break;
        // add() returns a reference to the new slot, which stays valid because nested reads append
        // to the child's own storage, not to this container's.
        ok = read_tree<Tree>(items.add());
      }
      leave();
      bool closed = end_seq();
      // On failure finish() is skipped, so ValueTree leaves out untouched.
      if (!ok || !closed) return false;
      items.finish();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      typename Tree::Map members(out);
      bool first = true, more = false, ok = true;
      while (ok) {
        std::string_view k;
        ok = map_next_key(first, more, k);
        if (!ok || !more) break;
        // The key is copied first: reading on reuses the buffer it lies in.
        typename Tree::Node& value = members.add(k);
        ok = object_colon() && read_tree<Tree>(value);
        if (ok) members.added();
      }
      leave();
      bool closed = end_map();
      if (!ok || !closed) return false;
      members.finish();
      return true;
    }
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return syntax_at_peek(SyntaxCode::ExpectedSomeValue);
      JsonNumber n;
      if (!parse_number(n)) return false;
      Tree::number(out, n);
      return true;
    }
  }
}

bool Reader::read_value(Value& out) { return read_tree<ValueTree>(out); }

bool Reader::read_content(Content& out) { return read_tree<ContentTree>(out); }

bool Reader::skip_value() {
  // An explicit stack of open brackets instead of recursion: a skipped value
  // may nest without limit.
  std::string stack;
  char enclosing = 0;
  // Each pass starts at a value: a bracket opens a frame, a scalar is skipped, then commas and
  // closing brackets are consumed until the next value starts. enclosing is the container the next
  // value belongs to, stack the frames outside it. For [{"a":[1]}] the stack is [{ while the 1 is
  // read, and each closing bracket pops a frame until the stack is empty and true is returned.
  for (;;) {
    int c = peek_ws();
    char frame = 0;
    if (c == '[' || c == '{') {
      if (enclosing) stack.push_back(enclosing);
      enclosing = 0;
      ++p_;
      frame = static_cast<char>(c);
    } else if (!skip_scalar(c)) {
      return false;
    }

    bool accept_comma;
    // A just-opened container takes no comma first: the next byte must close it or start its first
    // element.
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      // A scalar at the top level is the whole value.
      return true;
    }

    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++p_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++p_;
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) {
        return syntax_at_peek(frame == '[' ? SyntaxCode::EofWhileParsingList
                                           : SyntaxCode::EofWhileParsingObject);
      }
      // After a value only a comma or the matching bracket may follow.
      if (accept_comma) {
        return syntax_at_peek(frame == '[' ? SyntaxCode::ExpectedListCommaOrEnd
                                           : SyntaxCode::ExpectedObjectCommaOrEnd);
      }
      break;
    }

    // An object's element starts with its key and colon, consumed before the value.
    if (frame == '{' && !skip_key()) return false;
    enclosing = frame;
  }
}

// c is the peeked byte; strings, numbers and literals are stepped over without converting, and
// strings without a UTF-8 check. A minus is consumed here so that ignore_integer starts at the
// first digit.
bool Reader::skip_scalar(int c) {
  switch (c) {
    case -1:
      return syntax_at_peek(SyntaxCode::EofWhileParsingValue);
    case 'n':
      return parse_null();
    case 't':
      ++p_;
      return parse_ident("rue");
    case 'f':
      ++p_;
      return parse_ident("alse");
    case '-':
      ++p_;
      return ignore_integer();
    case '"':
      ++p_;
      return ignore_str();
    default:
      if (!is_digit(static_cast<char>(c))) return syntax_at_peek(SyntaxCode::ExpectedSomeValue);
      return ignore_integer();
  }
}

bool Reader::skip_key() {
  // Called inside a skipped object before each value: expects a string key and a colon, reporting
  // EofWhileParsingObject when the input ends.
  int d = peek_ws();
  if (d != '"') return syntax_at_peek(d >= 0 ? SyntaxCode::KeyMustBeAString : SyntaxCode::EofWhileParsingObject);
  ++p_;
  if (!ignore_str()) return false;
  d = peek_ws();
  if (d != ':') return syntax_at_peek(d >= 0 ? SyntaxCode::ExpectedColon : SyntaxCode::EofWhileParsingObject);
  ++p_;
  return true;
}

}  // namespace halvex::contract
