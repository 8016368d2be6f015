#include "ghcore/plugins/localfs/line_search.h"

#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace ghcore::localfs {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when the pattern holds a line feed as a literal outside a character
// class: itself, "\n", "\x0a", "\x{a}" or the octal "\012". (Inside a class
// a line feed is simply never matched.)
bool has_literal_line_feed(std::string_view p) {
  size_t i = 0;
  const size_t n = p.size();
  bool in_class = false;
  while (i < n) {
    const char c = p[i];
    if (in_class) {
      if (c == '\\') {
        i += 2;
      } else if (c == '[' && i + 1 < n && p[i + 1] == ':') {
        const size_t close = p.find(":]", i + 2);
        i = close == std::string_view::npos ? n : close + 2;
      } else {
        if (c == ']') in_class = false;
        ++i;
      }
      continue;
    }
    if (c == '\n') return true;
    if (c == '[') {
      in_class = true;
      ++i;
      if (i < n && p[i] == '^') ++i;
      if (i < n && p[i] == ']') ++i;  // a leading "]" is literal
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    const char d = p[i + 1];
    i += 2;
    if (d == 'n') return true;
    if (d == 'Q') {
      // Literal text up to "\E".
      const size_t end = p.find("\\E", i);
      const std::string_view quoted = p.substr(i, end == std::string_view::npos ? n - i : end - i);
      if (quoted.find('\n') != std::string_view::npos) return true;
      i = end == std::string_view::npos ? n : end + 2;
    } else if (d == 'x') {
      unsigned v = 0;
      if (i < n && p[i] == '{') {
        size_t j = i + 1;
        bool digits = false;
        while (j < n && hex_value(p[j]) >= 0 && v <= 0x10FFFF) {
          v = v * 16 + static_cast<unsigned>(hex_value(p[j++]));
          digits = true;
        }
        if (digits && j < n && p[j] == '}' && v == '\n') return true;
      } else if (i + 1 < n && hex_value(p[i]) >= 0 && hex_value(p[i + 1]) >= 0) {
        v = static_cast<unsigned>(hex_value(p[i]) * 16 + hex_value(p[i + 1]));
        if (v == '\n') return true;
      }
    } else if (d == '0') {
      unsigned v = 0;
      for (size_t j = i; j < n && j < i + 2 && p[j] >= '0' && p[j] <= '7'; ++j) v = v * 8 + (p[j] - '0');
      if (v == '\n') return true;
    }
  }
  return false;
}

// Whether a valid pattern ends inside a "\Q" quote, which would take the
// ")" closing its group for a literal: only then is it still valid with
// "\E" after it, a "\E" outside a quote being an error.
bool ends_in_quote(const std::string& pattern) {
  if (pattern.find("\\Q") == std::string::npos) return false;  // no quote to end in
  RE2::Options opts;
  opts.set_log_errors(false);
  return RE2(pattern + "\\E", opts).ok();
}

size_t count_line_feeds(const char* p, size_t n) {
  size_t count = 0;
  size_t i = 0;
#ifdef __SSE2__
  // Byte-wise counters (at most 255 steps before they are summed).
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    __m128i acc = zero;
    const size_t steps = std::min<size_t>((n - i) / 16, 255);
    for (size_t s = 0; s < steps; ++s, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
    }
    const __m128i sums = _mm_sad_epu8(acc, zero);
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// The first occurrence of `needle` (two bytes or more) in `hay` at or after
// `from`. Positions whose first and last needle bytes both fit are found 16
// at a time and then compared whole.
size_t find_literal(std::string_view hay, size_t from, std::string_view needle) {
  const size_t m = needle.size();
  if (hay.size() < m || from > hay.size() - m) return std::string_view::npos;
  const char* p = hay.data();
  const size_t last_start = hay.size() - m;  // the last position a match can start at
  size_t i = from;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  for (; i + 16 <= last_start + 1; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(p + at + 1, needle.data() + 1, m - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (p[i] == needle.front() && std::memcmp(p + i + 1, needle.data() + 1, m - 1) == 0) return i;
  }
  return std::string_view::npos;
}

// Reads a file's text: sniffs a byte-order mark at the start and transcodes
// UTF-16 to UTF-8 (unpaired surrogates and a dangling byte become U+FFFD).
class TextReader {
 public:
  explicit TextReader(int fd) : fd_(fd) {}

  // Up to `cap` bytes of text; 0 at the end, -1 on a read error.
  ssize_t read(char* dst, size_t cap) {
    if (!sniffed_) {
      if (!sniff()) return -1;
    }
    if (mode_ == Mode::Raw) {
      if (!head_.empty()) {
        const size_t n = std::min(cap, head_.size());
        std::memcpy(dst, head_.data(), n);
        head_.erase(0, n);
        return static_cast<ssize_t>(n);
      }
      return raw_read(dst, cap);
    }
    while (decoded_.size() - decoded_pos_ == 0 && !raw_eof_) {
      if (!fill_utf16()) return -1;
    }
    const size_t n = std::min(cap, decoded_.size() - decoded_pos_);
    std::memcpy(dst, decoded_.data() + decoded_pos_, n);
    decoded_pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  enum class Mode { Raw, Utf16Le, Utf16Be };

  ssize_t raw_read(char* dst, size_t cap) {
    while (true) {
      const ssize_t n = ::read(fd_, dst, cap);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  bool sniff() {
    sniffed_ = true;
    char b[3];
    size_t got = 0;
    while (got < 3) {
      const ssize_t n = raw_read(b + got, 3 - got);
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    const std::string_view head(b, got);
    if (head.starts_with("\xEF\xBB\xBF")) return true;
    if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
      mode_ = head[0] == '\xFF' ? Mode::Utf16Le : Mode::Utf16Be;
      pending_bytes_.assign(head.substr(2));
      return true;
    }
    head_.assign(head);
    return true;
  }

  void emit(char32_t c) { halvex::base::append_utf8(decoded_, c); }

  // Reads one block of UTF-16 and decodes it.
  bool fill_utf16() {
    if (decoded_pos_ == decoded_.size()) {
      decoded_.clear();
      decoded_pos_ = 0;
    }
    char raw[32768];
    const ssize_t n = raw_read(raw, sizeof raw);
    if (n < 0) return false;
    if (n == 0) raw_eof_ = true;
    pending_bytes_.append(raw, static_cast<size_t>(n));
    size_t i = 0;
    for (; i + 2 <= pending_bytes_.size(); i += 2) {
      const auto b0 = static_cast<unsigned char>(pending_bytes_[i]);
      const auto b1 = static_cast<unsigned char>(pending_bytes_[i + 1]);
      const char16_t u = mode_ == Mode::Utf16Le ? static_cast<char16_t>(b0 | (b1 << 8))
                                                 : static_cast<char16_t>((b0 << 8) | b1);
      if (high_) {
        if (u >= 0xDC00 && u <= 0xDFFF) {
          emit(0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (u - 0xDC00));
          high_ = 0;
          continue;
        }
        emit(0xFFFD);
        high_ = 0;
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        high_ = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        emit(0xFFFD);
      } else {
        emit(u);
      }
    }
    pending_bytes_.erase(0, i);
    if (raw_eof_) {
      if (high_) emit(0xFFFD);
      if (!pending_bytes_.empty()) emit(0xFFFD);
      high_ = 0;
      pending_bytes_.clear();
    }
    return true;
  }

  int fd_;
  bool sniffed_ = false;
  Mode mode_ = Mode::Raw;
  std::string head_;           // raw bytes read while sniffing
  std::string pending_bytes_;  // UTF-16 bytes not yet decoded
  char16_t high_ = 0;          // a high surrogate waiting for its pair
  bool raw_eof_ = false;
  std::string decoded_;
  size_t decoded_pos_ = 0;
};

RE2::Options line_options() {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_never_nl(true);
  opts.set_never_capture(true);
  return opts;
}

// `full` with multi-line anchors: "^" and "$" hold at every line's start
// and end.
std::shared_ptr<const RE2> line_regex(const std::string& full) {
  return std::make_shared<const RE2>("(?m)" + full, line_options());
}

// Most source files are read whole in one step.
constexpr size_t kChunk = 256 * 1024;
// A part's next match not looked for yet.
constexpr size_t kNotLooked = std::string_view::npos - 1;

}  // namespace

halvex::Result<LineMatcher, std::string> LineMatcher::compile(std::string_view pattern, bool case_insensitive) {
  std::string full = case_insensitive ? "(?i)" : "";
  full += pattern;
  if (has_literal_line_feed(full)) return halvex::Err{std::string(kLineFeedNotAllowed)};
  auto re = line_regex(full);
  if (!re->ok()) {
    RE2 plain(full, line_options());
    return halvex::Err{plain.ok() ? re->error() : plain.error()};
  }
  std::vector<Part> parts;
  parts.push_back({std::move(re), case_insensitive ? std::string() : required_prefix(pattern)});
  return LineMatcher(std::move(parts));
}

halvex::Result<LineMatcher, std::string> LineMatcher::compile_any(std::span<const std::string> patterns,
                                                                  bool case_insensitive) {
  if (patterns.empty()) return halvex::Err{std::string(kNoPattern)};
  if (patterns.size() == 1) return compile(patterns.front(), case_insensitive);
  std::vector<std::string> groups;
  groups.reserve(patterns.size());
  // A part of one pattern is mostly one too large to share a regex: the
  // largest few compiled alone are kept for such parts, as compiling one
  // again costs as much. Keeping them all could hold far more than a
  // search holds.
  std::vector<std::optional<Part>> alone(patterns.size());
  std::vector<size_t> kept;
  auto size = [&](size_t i) { return alone[i]->re->ProgramSize(); };
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto matcher = compile(patterns[i], case_insensitive);
    if (!matcher.ok()) return halvex::Err{std::move(matcher).error()};
    groups.push_back("(?:" + patterns[i] + (ends_in_quote(patterns[i]) ? "\\E)" : ")"));
    Part part = std::move(matcher->parts_.front());
    if (kept.size() < kMostParts) {
      kept.push_back(i);
    } else {
      auto smallest = std::min_element(kept.begin(), kept.end(), [&](size_t a, size_t b) { return size(a) < size(b); });
      if (part.re->ProgramSize() <= size(*smallest)) continue;
      alone[*smallest].reset();
      *smallest = i;
    }
    alone[i] = std::move(part);
  }
  const std::string too_large = list_too_large(patterns);
  std::vector<Part> parts;
  HALVEX_TRY_VOID(compile_parts(patterns, groups, alone, case_insensitive, too_large, parts));
  return LineMatcher(std::move(parts));
}

std::string list_too_large(std::span<const std::string> patterns) {
  size_t bytes = 0;
  for (const std::string& pattern : patterns) bytes += pattern.size();
  return "the list of patterns is too large to compile: " + std::to_string(patterns.size()) + " patterns, " +
         std::to_string(bytes) + " bytes";
}

halvex::Status LineMatcher::compile_parts(std::span<const std::string> patterns, std::span<const std::string> groups,
                                          std::span<const std::optional<Part>> alone, bool case_insensitive,
                                          const std::string& too_large, std::vector<Part>& parts) {
  if (parts.size() == kMostParts) return halvex::Err{too_large};
  if (patterns.size() == 1) {
    if (alone.front()) {
      parts.push_back(*alone.front());
      return {};
    }
    auto matcher = compile(patterns.front(), case_insensitive);
    if (!matcher.ok()) return halvex::Err{std::move(matcher).error()};
    parts.push_back(std::move(matcher->parts_.front()));
    return {};
  }
  std::string any = case_insensitive ? "(?i)" : "";
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) any += '|';
    any += groups[i];
  }
  if (auto re = line_regex(any); re->ok()) {
    parts.push_back({std::move(re), std::string()});
    return {};
  }
  // Too large, mostly: each half may still compile.
  const size_t half = patterns.size() / 2;
  HALVEX_TRY_VOID(
      compile_parts(patterns.first(half), groups.first(half), alone.first(half), case_insensitive, too_large, parts));
  return compile_parts(patterns.subspan(half), groups.subspan(half), alone.subspan(half), case_insensitive, too_large,
                       parts);
}

std::string required_prefix(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos || pattern.starts_with("(?")) return {};
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      // An escaped punctuation character stands for itself; any other escape
      // (a class, an anchor, a code) ends the literal.
      if (i + 1 >= pattern.size()) break;
      const auto d = static_cast<unsigned char>(pattern[i + 1]);
      if (d >= 0x80 || std::isalnum(d) || d == '_' || d == ' ') break;
      out += static_cast<char>(d);
      i += 2;
      continue;
    }
    if (std::strchr(".[](){}*+?^$", c)) {
      // A quantifier may leave the character before it out.
      if ((c == '*' || c == '?' || c == '{') && !out.empty()) {
        // Drop the whole last character (it may be several UTF-8 bytes).
        size_t cut = out.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
      }
      break;
    }
    out += c;
    ++i;
  }
  // A single byte gains nothing over the regex engine's own first-byte scan.
  return out.size() >= 2 ? out : std::string();
}

size_t LineMatcher::find(size_t part, std::string_view text, size_t from) const {
  const auto& [re, prefix] = parts_[part];
  re2::StringPiece m;
  if (!prefix.empty()) {
    const re2::StringPiece whole(text.data(), text.size());
    while (from < text.size()) {
      const size_t h = find_literal(text, from, prefix);
      if (h == std::string_view::npos) return std::string_view::npos;
      const void* prev_nl = h > from ? ::memrchr(text.data() + from, '\n', h - from) : nullptr;
      const size_t ls = prev_nl ? static_cast<size_t>(static_cast<const char*>(prev_nl) - text.data()) + 1 : from;
      const void* next_nl = std::memchr(text.data() + h, '\n', text.size() - h);
      const size_t le = next_nl ? static_cast<size_t>(static_cast<const char*>(next_nl) - text.data()) : text.size();
      // The regex decides on the candidate's line alone.
      if (re->Match(whole, ls, le, RE2::UNANCHORED, &m, 1)) return static_cast<size_t>(m.data() - text.data());
      from = le + 1;
    }
    return std::string_view::npos;
  }
  if (!re->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, &m, 1)) {
    return std::string_view::npos;
  }
  return static_cast<size_t>(m.data() - text.data());
}

void search_fd(int fd, const LineMatcher& matcher, const LineSink& sink) { LineSearcher(matcher).search(fd, sink); }

std::vector<std::optional<std::string>> lines_at(int fd, std::span<const uint64_t> wanted) {
  std::vector<std::optional<std::string>> out(wanted.size());
  size_t next = 0;  // the first of `wanted` not found yet
  while (next < wanted.size() && wanted[next] == 0) ++next;
  if (next == wanted.size()) return out;
  TextReader reader(fd);
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  uint64_t line_no = 1;
  std::string line;      // the line being read, when it is wanted
  bool partial = false;  // bytes of a line not ended yet were read
  // Ends the line being read: it is each of `wanted` that numbers it.
  const auto end_line = [&] {
    for (; next < wanted.size() && wanted[next] == line_no; ++next) out[next] = line;
    line.clear();
    partial = false;
    ++line_no;
  };
  for (;;) {
    ssize_t n = reader.read(buf.get(), kChunk);
    if (n < 0) return out;
    bool last = n == 0;
    if (const void* nul = n > 0 ? std::memchr(buf.get(), '\0', static_cast<size_t>(n)) : nullptr) {
      n = static_cast<const char*>(nul) - buf.get();
      last = true;
    }
    for (std::string_view text(buf.get(), static_cast<size_t>(n)); !text.empty();) {
      const size_t nl = text.find('\n');
      const std::string_view piece = text.substr(0, nl);
      if (next < wanted.size() && wanted[next] == line_no) line += piece;
      partial = partial || !piece.empty();
      if (nl == std::string_view::npos) break;
      end_line();
      if (next == wanted.size()) return out;
      text.remove_prefix(nl + 1);
    }
    if (last) {
      // A final line without its line feed is a line all the same.
      if (partial) end_line();
      return out;
    }
  }
}

void LineSearcher::search(int fd, const LineSink& sink) {
  TextReader reader(fd);
  if (cap_ == 0) {
    buf_ = std::make_unique_for_overwrite<char[]>(2 * kChunk);
    cap_ = 2 * kChunk;
  }
  size_t start = 0;      // first byte not searched yet: always a line start
  size_t end = 0;        // end of the bytes read
  uint64_t line_no = 1;  // the number of the line at `start`
  bool eof = false;
  while (!eof) {
    if (start > 0) {
      std::memmove(buf_.get(), buf_.get() + start, end - start);
      end -= start;
      start = 0;
    }
    if (cap_ - end < kChunk) {
      auto bigger = std::make_unique_for_overwrite<char[]>(cap_ * 2);
      std::memcpy(bigger.get(), buf_.get(), end);
      buf_ = std::move(bigger);
      cap_ *= 2;
    }
    char* const buf = buf_.get();
    // Read while a chunk still fits, so that a small file is whole (and its
    // end known) before it is searched.
    do {
      const ssize_t n = reader.read(buf + end, cap_ - end);
      if (n < 0) return;
      if (n == 0) {
        eof = true;
        break;
      }
      if (const void* nul = std::memchr(buf + end, '\0', static_cast<size_t>(n))) {
        // Binary data: the text before the first NUL is all that is searched.
        end = static_cast<size_t>(static_cast<const char*>(nul) - buf);
        eof = true;
        break;
      }
      end += static_cast<size_t>(n);
    } while (cap_ - end >= kChunk);
    size_t region_end = end;
    if (!eof) {
      const void* last = ::memrchr(buf + start, '\n', end - start);
      if (!last) continue;  // a line longer than the buffer: read more
      region_end = static_cast<size_t>(static_cast<const char*>(last) - buf) + 1;
    }
    if (!search_region(std::string_view(buf, region_end), start, eof, line_no, sink)) return;
    start = region_end;
  }
}


bool LineSearcher::search_region(std::string_view region, size_t start, bool eof, uint64_t& line_no,
                                 const LineSink& sink) {
  const char* const buf = region.data();
  const size_t region_end = region.size();
  next_.assign(matcher_.parts(), kNotLooked);
  // The first match of any part at or after `from`. Positions only grow
  // within a region, so a part's next match found before still holds.
  auto find = [&](size_t from) {
    size_t first = std::string_view::npos;
    for (size_t i = 0; i < next_.size(); ++i) {
      if (next_[i] == kNotLooked || (next_[i] != std::string_view::npos && next_[i] < from)) {
        next_[i] = matcher_.find(i, region, from);
      }
      first = std::min(first, next_[i]);
    }
    return first;
  };
  // The end of a region that ends with a line feed (or holds nothing)
  // starts no line: an empty match there is in no line of the file, and
  // before more text it is the start of a line the next region holds.
  const bool ends_at_line_start = region_end == 0 || buf[region_end - 1] == '\n';
  size_t counted = start;  // line feeds before `counted` are in line_no
  size_t pos = start;
  while (pos < region_end) {
    const size_t m = find(pos);
    if (m == std::string_view::npos || (m == region_end && ends_at_line_start)) break;
    const void* prev_nl = m > pos ? ::memrchr(buf + pos, '\n', m - pos) : nullptr;
    const size_t ls = prev_nl ? static_cast<size_t>(static_cast<const char*>(prev_nl) - buf) + 1 : pos;
    const void* next_nl = std::memchr(buf + m, '\n', region_end - m);
    const size_t le = next_nl ? static_cast<size_t>(static_cast<const char*>(next_nl) - buf) : region_end;
    line_no += count_line_feeds(buf + counted, ls - counted);
    counted = ls;
    const std::string_view line(buf + ls, le - ls);
    if (!halvex::base::is_valid_utf8(line)) return false;
    if (!sink(line_no, line)) return false;
    pos = le + 1;
  }
  // Line numbers past this region are needed only when more text follows.
  if (!eof) line_no += count_line_feeds(buf + counted, region_end - counted);
  return true;
}

}  // namespace ghcore::localfs
