#include "base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

namespace halvex::base {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Eight bytes at a time: true when none has the high bit.
inline bool ascii8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

// The first byte at or after `p` that is not ASCII, or `end`; eight bytes at
// a time where it can.
inline const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8 && ascii8(p)) p += 8;
  while (p < end && *p < 0x80) ++p;
  return p;
}

struct Decoded {
  char32_t c;
  // Bytes of the scalar value when ok; otherwise the length of the maximal
  // invalid subpart (at least 1), which is what lossy decoding replaces.
  unsigned len;
  bool ok;
};

inline Decoded decode(const unsigned char* p, const unsigned char* end) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  unsigned need;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1, false};
  }
  const size_t avail = static_cast<size_t>(end - p) - 1;
  for (unsigned i = 1; i <= need; ++i) {
    if (i > avail) return {0, i, false};
    const unsigned b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0, i, false};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need + 1, true};
}

inline bool is_white_non_ascii(char32_t c) {
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

inline bool is_ascii_white(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Non-ASCII characters that `{:?}` writes as \u{…}.
bool needs_unicode_escape(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
  }
}

void append_unicode_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// Start of the last character of non-empty `s`, and that character (nullopt
// when the tail is not a well-formed character).
std::optional<char32_t> last_char(std::string_view s, size_t& start) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = s.size() - 1;
  const size_t stop = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > stop && (p[i] & 0xC0) == 0x80) --i;
  Decoded d = decode(p + i, p + s.size());
  if (!d.ok || i + d.len != s.size()) return std::nullopt;
  start = i;
  return d.c;
}

const UCaseMap* root_case_map() {
  struct Close {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  static const std::unique_ptr<UCaseMap, Close> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, Close>(U_SUCCESS(status) ? m : nullptr);
  }();
  return map.get();
}

// Lower-cases valid UTF-8 of at most INT32_MAX / 2 bytes with ICU's root
// locale; ICU applies Final_Sigma from the context inside `s`.
bool icu_lower(std::string& out, std::string_view s) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr) return false;
  const size_t base = out.size();
  // Lower-casing grows a text by at most half (U+023A → U+2C65).
  int32_t cap = static_cast<int32_t>(s.size() + s.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(base + static_cast<size_t>(cap));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data() + base, cap, s.data(),
                                           static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      cap = n;
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(base + static_cast<size_t>(n));
    return true;
  }
  out.resize(base);
  return false;
}

}  // namespace

char32_t next_char(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  Decoded d = decode(p + pos, p + s.size());
  pos += d.len;
  return d.ok ? d.c : U'\uFFFD';
}

std::optional<char32_t> try_next_char(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  Decoded d = decode(p + pos, p + s.size());
  if (!d.ok) return std::nullopt;
  pos += d.len;
  return d.c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;  // not a scalar value
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while ((p = skip_ascii(p, end)) < end) {
    Decoded d = decode(p, end);
    if (!d.ok) return false;
    p += d.len;
  }
  return true;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

size_t byte_len_of_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == 0) return i;
      --n;
    }
  }
  return i;
}

std::string cut_input(std::string_view input, size_t max_chars) {
  const size_t kept = byte_len_of_chars(input, max_chars);
  if (kept == input.size()) return std::string(input);
  std::string out(input.substr(0, kept));
  out += "\xE2\x80\xA6";  // U+2026
  return out;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  const auto* run = p;  // start of the pending valid run
  while ((p = skip_ascii(p, end)) < end) {
    Decoded d = decode(p, end);
    if (d.ok) {
      p += d.len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    out += kReplacement;
    p += d.len;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  return out;
}

std::string from_utf8_lossy(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return from_utf8_lossy(std::string_view(bytes));
}

void append_debug_escape(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Copy a run of printable ASCII that needs no escape in one go.
    const auto* run = p;
    while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char b = *p;
    if (b < 0x80) {
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            append_unicode_escape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++p;
      continue;
    }
    Decoded d = decode(p, end);
    if (!d.ok) {
      // Not reachable for valid input; show what a lossy read would hold.
      out += kReplacement;
    } else if (needs_unicode_escape(d.c)) {
      append_unicode_escape(out, d.c);
    } else {
      out.append(reinterpret_cast<const char*>(p), d.len);
    }
    p += d.len;
  }
}

std::string debug_escape(std::string_view s) {
  std::string out;
  append_debug_escape(out, s);
  return out;
}

void append_debug_quote(std::string& out, std::string_view s) {
  out += '"';
  append_debug_escape(out, s);
  out += '"';
}

std::string debug_quote(std::string_view s) {
  std::string out;
  append_debug_quote(out, s);
  return out;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return is_ascii_white(static_cast<unsigned char>(c));
  return is_white_non_ascii(c);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
  return is_alphabetic(c) || is_numeric(c);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!is_ascii_white(b)) break;
      ++i;
      continue;
    }
    size_t next = i;
    auto c = try_next_char(s, next);
    if (!c || !is_white_non_ascii(*c)) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.back());
    if (b < 0x80) {
      if (!is_ascii_white(b)) break;
      s.remove_suffix(1);
      continue;
    }
    size_t start = 0;
    auto c = last_char(s, start);
    if (!c || !is_white_non_ascii(*c)) break;
    s = s.substr(0, start);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  size_t word = std::string_view::npos;  // start of the current piece
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t next = i + 1;
    bool white;
    if (b < 0x80) {
      white = is_ascii_white(b);
    } else {
      next = i;
      auto c = try_next_char(s, next);
      if (!c) next = i + 1;
      white = c && is_white_non_ascii(*c);
    }
    if (white) {
      if (word != std::string_view::npos) {
        parts.push_back(s.substr(word, i - word));
        word = std::string_view::npos;
      }
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i = next;
  }
  if (word != std::string_view::npos) parts.push_back(s.substr(word));
  return parts;
}

namespace {

// Lowers the ASCII letters of `n` bytes where they lie. A plain pointer, so
// that the loop is vectorised: through a string a store could alias its own
// data pointer.
void lower_ascii_at(char* __restrict o, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const unsigned b = static_cast<unsigned char>(o[k]);
    o[k] = static_cast<char>(b - 'A' < 26 ? b + 32 : b);
  }
}

void lower_ascii(std::string& out, std::string_view s) {
  const size_t base = out.size();
  out.resize(base + s.size());
  // Copying as it lowers, which lower_ascii_at(), with one pointer, cannot.
  char* __restrict o = out.data() + base;
  const char* __restrict in = s.data();
  for (size_t k = 0; k < s.size(); ++k) {
    const unsigned b = static_cast<unsigned char>(in[k]);
    o[k] = static_cast<char>(b - 'A' < 26 ? b + 32 : b);
  }
}

// Lowers a piece holding characters outside ASCII through ICU; only texts
// too long for its 32-bit lengths are cut, at a space.
void lower_with_icu(std::string& out, std::string_view s) {
  constexpr size_t kMaxPiece = size_t{1} << 28;
  while (!s.empty()) {
    size_t cut = s.size();
    if (cut > kMaxPiece) {
      cut = s.rfind(' ', kMaxPiece);
      if (cut == std::string_view::npos || cut == 0) {
        cut = kMaxPiece;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      }
    }
    if (!icu_lower(out, s.substr(0, cut))) {
      // Only when ICU cannot run at all: map character by character.
      size_t pos = 0;
      const std::string_view piece = s.substr(0, cut);
      while (pos < piece.size()) out += char_to_lowercase(next_char(piece, pos));
    }
    s.remove_prefix(cut);
  }
}

// A space or a line feed is neither cased nor case-ignorable: the only
// context rule of the root locale (Final_Sigma) never looks across one.
bool is_context_break(unsigned char b) { return b == ' ' || b == '\n'; }

// Characters outside ASCII that lower-casing leaves as they are and that the
// context rules never see: no lower-case mapping, neither Cased nor
// Case_Ignorable (checked against the Unicode 16.0 character data). CJK
// ideographs and their extensions, kana, Hangul syllables, CJK symbols and
// punctuation, and the halfwidth and fullwidth forms other than the Latin
// letters; the iteration and prolonged-sound marks, the combining and
// spacing voicing marks and the fullwidth apostrophe, full stop, colon,
// circumflex and grave accent are case-ignorable and stay out.
constexpr char32_t kCaseless[][2] = {
    {0x3000, 0x3004},   {0x3006, 0x3029},   {0x302E, 0x3030},   {0x3036, 0x303A},   {0x303C, 0x3098},
    {0x309F, 0x30FB},   {0x30FF, 0x30FF},   {0x31F0, 0x31FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xAC00, 0xD7AF},   {0xF900, 0xFAFF},   {0xFF00, 0xFF06},   {0xFF08, 0xFF0D},   {0xFF0F, 0xFF19},
    {0xFF1B, 0xFF20},   {0xFF3B, 0xFF3D},   {0xFF3F, 0xFF3F},   {0xFF5B, 0xFF6F},   {0xFF71, 0xFF9D},
    {0xFFA0, 0xFFE2},   {0xFFE4, 0xFFEF},   {0x20000, 0x2A6DF}, {0x2A700, 0x2EE5F}, {0x2F800, 0x2FA1F},
    {0x30000, 0x323AF},
};

// The table as one bit per character of the Basic Multilingual Plane.
constexpr std::array<uint64_t, 1024> caseless_bmp() {
  std::array<uint64_t, 1024> bits{};
  for (const auto& range : kCaseless) {
    for (char32_t c = range[0]; c <= range[1] && c < 0x10000; ++c) bits[c >> 6] |= uint64_t{1} << (c & 63);
  }
  return bits;
}
constexpr std::array<uint64_t, 1024> kCaselessBmp = caseless_bmp();

inline bool is_caseless(char32_t c) {
  if (c < 0x10000) return (kCaselessBmp[c >> 6] >> (c & 63)) & 1;
  const auto* r = std::upper_bound(std::begin(kCaseless), std::end(kCaseless), c,
                                   [](char32_t v, const char32_t(&range)[2]) { return v < range[0]; });
  return c <= r[-1][1];
}

// Lowers `s` as ASCII when every other character in it is caseless, copying
// those as they are: what ICU gives, without its cost. False, with nothing
// appended, when some character needs ICU (or is not well-formed).
bool lower_caseless(std::string& out, std::string_view s) {
  const size_t base = out.size();
  out.append(s);
  char* o = out.data() + base;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint32_t b = p[i];
    if (b < 0x80) {
      if (b - 'A' < 26) o[i] = static_cast<char>(b + 32);
      ++i;
      continue;
    }
    // Every caseless character takes three or four bytes; an overlong form
    // or a surrogate decodes to a value outside the table.
    if ((b & 0xF0) == 0xE0 && n - i >= 3) {
      const uint32_t w = b | (uint32_t{p[i + 1]} << 8) | (uint32_t{p[i + 2]} << 16);
      const char32_t c = ((b & 0x0F) << 12) | ((w >> 2) & 0xFC0) | ((w >> 16) & 0x3F);
      if ((w & 0xC0C000) == 0x808000 && is_caseless(c)) {
        i += 3;
        continue;
      }
    } else if ((b & 0xF8) == 0xF0 && n - i >= 4) {
      const uint32_t w = b | (uint32_t{p[i + 1]} << 8) | (uint32_t{p[i + 2]} << 16) | (uint32_t{p[i + 3]} << 24);
      const char32_t c = ((b & 0x07) << 18) | (((w >> 8) & 0x3F) << 12) | ((w >> 10) & 0xFC0) | ((w >> 24) & 0x3F);
      if ((w & 0xC0C0C000) == 0x80808000 && is_caseless(c)) {
        i += 4;
        continue;
      }
    }
    out.resize(base);
    return false;
  }
  return true;
}

// True when one of eight bytes is a context break.
inline bool has_context_break8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return word_has_byte(w, ' ') || word_has_byte(w, '\n');
}

// The next stretch of `s` from `done` on that holds characters outside
// ASCII, from the context break before its first such character to the
// break after it, as [start, end); false when none is left. Inlined: text
// that mixes scripts has one stretch every few words.
[[gnu::always_inline]] inline bool next_stretch(std::string_view s, size_t done, size_t& start, size_t& end) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t other = static_cast<size_t>(skip_ascii(p + done, p + s.size()) - p);
  if (other == s.size()) return false;
  start = other;
  while (start > done && !is_context_break(p[start - 1])) --start;
  end = other;
  while (s.size() - end >= 8 && !has_context_break8(p + end)) end += 8;
  while (end < s.size() && !is_context_break(p[end])) ++end;
  return true;
}

}  // namespace

std::string to_lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  // ASCII stretches are lowered here; each stretch holding other characters
  // goes to ICU whole, from the break before it to the break after it,
  // unless all those characters are caseless.
  size_t done = 0, start = 0, end = 0;
  while (next_stretch(s, done, start, end)) {
    lower_ascii(out, s.substr(done, start - done));
    const std::string_view stretch = s.substr(start, end - start);
    if (!lower_caseless(out, stretch)) lower_with_icu(out, stretch);
    done = end;
  }
  lower_ascii(out, s.substr(done));
  return out;
}

size_t to_lowercase_piece(std::string& out, std::string_view s, size_t from, size_t at_least) {
  // No stretch of to_lowercase() spans a context break, and the context
  // rules see nothing beyond one, so the text lowers piece by piece alike.
  from = std::min(from, s.size());
  size_t end = from + std::min(at_least, s.size() - from);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (end < s.size() && !is_context_break(p[end])) ++end;
  if (end < s.size()) ++end;
  out += to_lowercase(s.substr(from, end - from));
  return end;
}

void to_lowercase_in_place(std::string& s) {
  // The stretches of to_lowercase(), each lowered where it lies while its
  // lowered form keeps its length (nearly always); from the first that does
  // not, the rest goes to a new text.
  std::string piece;
  size_t done = 0, start = 0, end = 0;
  while (next_stretch(s, done, start, end)) {
    lower_ascii_at(s.data() + done, start - done);
    const std::string_view stretch(s.data() + start, end - start);
    piece.clear();
    if (!lower_caseless(piece, stretch)) lower_with_icu(piece, stretch);
    if (piece.size() != stretch.size()) {
      std::string out;
      out.reserve(s.size() + 16);
      out.append(s.data(), start);
      out += piece;
      out += to_lowercase(std::string_view(s).substr(end));
      s = std::move(out);
      return;
    }
    std::memcpy(s.data() + start, piece.data(), piece.size());
    done = end;
  }
  lower_ascii_at(s.data() + done, s.size() - done);
}

std::string char_to_lowercase(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  std::string in;
  append_utf8(in, c);
  std::string out;
  if (icu_lower(out, in)) return out;
  out.clear();
  append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  return out;
}

#if defined(__x86_64__)
namespace {

// From position `i` on, a step of positions at a time while a whole step
// fits before `starts`: where the needle's first, middle and last bytes all
// match, the bytes between are compared too; in text that is rare. Answers
// the match, or npos with `i` at the first position not yet tried.
__attribute__((target("avx2"))) size_t find_avx2(const char* h, size_t starts, std::string_view needle, size_t& i) {
  const size_t n = needle.size(), mid = n / 2;
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i middle = _mm256_set1_epi8(needle[mid]);
  const __m256i last = _mm256_set1_epi8(needle[n - 1]);
  for (; i + 32 <= starts; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + mid));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + n - 1));
    const __m256i eq = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, middle)),
                                        _mm256_cmpeq_epi8(c, last));
    for (auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(eq)); mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, n - 2) == 0) return at;
    }
  }
  return std::string_view::npos;
}

bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace
#endif

size_t find(std::string_view haystack, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return 0;
  if (n > haystack.size()) return std::string_view::npos;
  const char* const h = haystack.data();
  size_t i = 0;
#if defined(__x86_64__)
  // memmem's general method reads text at a fraction of memory speed; this
  // one keeps up with it. The tail shorter than a step goes to memmem.
  if (n >= 2 && has_avx2()) {
    const size_t starts = haystack.size() - n + 1;  // positions a match may start at
    if (const size_t at = find_avx2(h, starts, needle, i); at != std::string_view::npos) return at;
  }
#endif
  const void* hit = ::memmem(h + i, haystack.size() - i, needle.data(), n);
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - h);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return find(haystack, needle) != std::string_view::npos;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string path_join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_decimal_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

namespace {

// The first eight bytes from `from` as a big-endian number, zeros past the
// end: numbers in the order of the bytes.
uint64_t prefix_key(std::string_view s, size_t from) {
  uint64_t k = 0;
  for (size_t i = from; i < from + 8; ++i) k = (k << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return k;
}

}  // namespace

std::vector<uint32_t> positions_in_byte_order(const std::vector<std::string_view>& items) {
  // The first sixteen bytes decide most comparisons without reading the
  // items again.
  struct Key {
    uint64_t head, next;
    uint32_t at;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    keys.push_back(Key{prefix_key(items[i], 0), prefix_key(items[i], 8), static_cast<uint32_t>(i)});
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    if (const int c = items[a.at].compare(items[b.at]); c != 0) return c < 0;
    return a.at < b.at;
  });
  std::vector<uint32_t> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.at);
  return out;
}

}  // namespace halvex::base
