#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/oracle_fixture.h"

namespace halvex::base {
namespace {

using halvex::testing::read_oracle_fixture;
using halvex::testing::unhex;

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// The Rust oracle runs a newer Unicode than ICU 72. A code point that ICU
// still holds as unassigned may differ only because it was assigned since.
bool unassigned_in_icu(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED; }

// Properties of assigned characters that changed after ICU 72's Unicode 15:
// spacing marks that became Grapheme_Extend (so Rust escapes them) and the
// combining Latin letters that became Alphabetic. We follow ICU here.
bool changed_since_icu(const std::string& cls, char32_t c) {
  static const char32_t kGraphemeExtend[] = {
      0xCC0,   0xCC7,   0xCC8,   0xCCA,   0xCCB,   0x1715,  0x1734,  0x1B3B,  0x1B3D,
      0x1B43,  0x1B44,  0x1BAA,  0x1BF2,  0x1BF3,  0xA953,  0xA9C0,  0x111C0, 0x11235,
      0x1134D, 0x116B6, 0x1171E, 0x1193D, 0x11F41, 0x16FF0, 0x16FF1, 0x1D166, 0x1D16D};
  if (cls == "debug_escape") return std::find(std::begin(kGraphemeExtend), std::end(kGraphemeExtend), c) != std::end(kGraphemeExtend);
  if (cls == "alphabetic" || cls == "alphanumeric") return (c >= 0x363 && c <= 0x36F) || (c >= 0x1DD3 && c <= 0x1DE6);
  return false;
}

struct StringCase {
  const char* input;
  const char* expected;
};

TEST(DebugQuote, EscapesLikeRust) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain it's", R"("plain it's")"},
      {"a\u0301\x7f\"\t", R"("a\u{301}\u{7f}\"\t")"},
      {"back\\slash", R"("back\\slash")"},
      {"\r\n\t", R"("\r\n\t")"},
      {"\x01\x1f\u0080\u009f", R"("\u{1}\u{1f}\u{80}\u{9f}")"},
      {"no\u00a0break", R"("no\u{a0}break")"},
      {"zero\u200bwidth", R"("zero\u{200b}width")"},
      {"line\u2028para\u2029", R"("line\u{2028}para\u{2029}")"},
      {"\ue000\U000f0000\U0010fffd", R"("\u{e000}\u{f0000}\u{10fffd}")"},
      {"\u0378\uffff", R"("\u{378}\u{ffff}")"},
      {"emoji \U0001F600\U0001F44D\U0001F3FD \u2764\ufe0f", "\"emoji \U0001F600\U0001F44D\U0001F3FD \u2764\\u{fe0f}\""},
      {"\u00e9 e\u0301", "\"\u00e9 e\\u{301}\""},
      {"\u200d\ufeff\u00ad", R"("\u{200d}\u{feff}\u{ad}")"},
      {"\u3000x\u0085", R"("\u{3000}x\u{85}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(debug_quote(std::string("a\0b", 3)), R"("a\0b")");
  EXPECT_EQ(debug_escape("x\"y"), R"(x\"y)");
  std::string out = "k=";
  append_debug_quote(out, "v\n");
  EXPECT_EQ(out, R"(k="v\n")");
}

TEST(DebugQuote, InvalidBytesReadAsReplacement) {
  EXPECT_EQ(debug_quote("a\xff" "b\xe2\x82"), "\"a\uFFFDb\uFFFD\"");
}

TEST(Trim, UnicodeWhiteSpace) {
  const StringCase cases[] = {
      {"", ""},
      {"  \t\n lead and trail \r\n\v\f", "lead and trail"},
      {"\u0085nel\u0085", "nel"},
      {"\u00a0nbsp\u00a0", "nbsp"},
      {"\u3000ideographic\u3000", "ideographic"},
      {"\u1680\u2000\u200a\u202f\u205f\u2028\u2029", ""},
      {"\u200b not white \u200b", "\u200b not white \u200b"},
      {"\ufeffbom", "\ufeffbom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(trim_start(" \u00a0x \u00a0"), "x \u00a0");
  EXPECT_EQ(trim_end(" \u00a0x \u00a0"), " \u00a0x");
  // A broken tail or head is not white space and stays.
  EXPECT_EQ(trim(" \xe3\x80 "), "\xe3\x80");
  EXPECT_EQ(trim("\x80 x"), "\x80 x");
}

TEST(SplitWhitespace, PiecesBetweenRuns) {
  const struct {
    const char* input;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"one", {"one"}},
      {"  a  b\tc\u00a0d\u3000\u3000e ", {"a", "b", "c", "d", "e"}},
      {"zero\u200bwidth x", {"zero\u200bwidth", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_whitespace(c.input), c.pieces) << c.input;
  }
}

TEST(Lowercase, FullMappingAndFinalSigma) {
  const StringCase cases[] = {
      {"HeLLo WoRLD 123", "hello world 123"},
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},                     // ΣΑΣ → σας
      {"\u03a3", "\u03c3"},                                              // Σ alone
      {"\u0391\u03a3 \u0391.\u03a3", "\u03b1\u03c2 \u03b1.\u03c2"},      // ΑΣ Α.Σ
      {"A'\u03a3'", "a'\u03c2'"},
      {"\u03a3'\u0391", "\u03c3'\u03b1"},
      {"\u0130stanbul", "i\u0307stanbul"},                               // İ → i̇
      {"\u1e9e", "\u00df"},                                              // ẞ → ß
      {"\u01c5\u01c4", "\u01c6\u01c6"},
      {"\u216b \u24b6 \U00010400", "\u217b \u24d0 \U00010428"},
      {"\u023a", "\u2c65"},                                              // grows by a byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lowercase(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(char_to_lowercase(U'\u03a3'), "\u03c3");
  EXPECT_EQ(char_to_lowercase(U'\u0130'), "i\u0307");
  EXPECT_EQ(char_to_lowercase(U'A'), "a");
}

TEST(CharClasses, AsciiAndCommonCases) {
  const struct {
    char32_t c;
    bool white, alpha, numeric, alnum, control;
  } cases[] = {
      {U' ', true, false, false, false, false},
      {U'\t', true, false, false, false, true},
      {U'a', false, true, false, true, false},
      {U'7', false, false, true, true, false},
      {U'_', false, false, false, false, false},
      {U'\u0085', true, false, false, false, true},
      {U'\u00a0', true, false, false, false, false},
      {U'\u200b', false, false, false, false, false},
      {U'\u00b2', false, false, true, true, false},   // ²
      {U'\u2167', false, true, true, true, false},    // Ⅷ: letter number, alphabetic
      {U'\u0663', false, false, true, true, false},   // Arabic-Indic three
      {U'\u00e9', false, true, false, true, false},
      {U'\u0301', false, false, false, false, false},
      {U'\u0345', false, true, false, true, false},   // combining ypogegrammeni is alphabetic
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(is_whitespace(c.c), c.white);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.c), c.alnum);
    EXPECT_EQ(is_control(c.c), c.control);
  }
}

// Every code point against the classes the Rust standard library reports.
TEST(CharClasses, MatchRustOnEveryCodePoint) {
  constexpr char32_t kEnd = 0x110000;
  std::vector<std::vector<bool>> rust(6, std::vector<bool>(kEnd));
  const std::string names[] = {"debug_escape", "whitespace", "alphabetic", "numeric", "alphanumeric", "control"};
  for (const auto& row : read_oracle_fixture("base", "char_classes.txt")) {
    ASSERT_EQ(row.size(), 3u);
    size_t k = 0;
    while (k < 6 && names[k] != row[0]) ++k;
    ASSERT_LT(k, 6u) << row[0];
    for (unsigned long c = std::stoul(row[1], nullptr, 16); c <= std::stoul(row[2], nullptr, 16); ++c) rust[k][c] = true;
  }
  for (char32_t c = 0; c < kEnd; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not a char in Rust
    const std::string e = debug_escape(utf8(c));
    const bool ours[] = {e.rfind("\\u{", 0) == 0, is_whitespace(c), is_alphabetic(c),
                         is_numeric(c),          is_alphanumeric(c), is_control(c)};
    for (size_t k = 0; k < 6; ++k) {
      if (ours[k] != rust[k][c] && !unassigned_in_icu(c) && !changed_since_icu(names[k], c)) {
        ADD_FAILURE() << names[k] << " differs at U+" << std::hex << static_cast<uint32_t>(c);
      }
    }
  }
}

// The whole text lowered by ICU in one call (root locale): what lowering in
// pieces, or without ICU, must give.
std::string icu_lowercase(std::string_view text) {
  struct Close {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, Close> map(ucasemap_open("", 0, &status));
  std::string whole(text.size() * 3 + 16, '\0');
  const int32_t len = ucasemap_utf8ToLower(map.get(), whole.data(), static_cast<int32_t>(whole.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  whole.resize(U_SUCCESS(status) ? static_cast<size_t>(len) : 0);
  return whole;
}

// ASCII stretches are lowered apart from the rest: the answer must be the
// one of lowering the whole text at once, sigmas at every edge included, and
// the same when lowered in place (ASCII texts are, where they lie).
TEST(Lowercase, PiecesLowerAsTheWholeText) {
  const std::vector<std::string> pieces = {"A", "b", " ", "\n", ".", "'", "\u03a3", "\u0391", "\u0130", "\u00c9",
                                           "x\u03a3", "\u03a3 ", "\t", "-", "\u216b", "Z",
                                           "\u4e2d", "\u3001", "\u30fc", "\uff0c", "\uff21", "\U00020000"};
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const size_t n = 1 + x % 12;
    for (size_t k = 0; k < n; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      text += pieces[x % pieces.size()];
    }
    const std::string expected = icu_lowercase(text);
    EXPECT_EQ(to_lowercase(text), expected) << debug_quote(text);
    std::string in_place = text;
    to_lowercase_in_place(in_place);
    EXPECT_EQ(in_place, expected) << debug_quote(text);
    // Piece after piece, each at least this long, cut wherever it may be.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const size_t at_least = x % 4;
    std::string pieces_lowered;
    for (size_t done = 0; done < text.size();) {
      const size_t next = to_lowercase_piece(pieces_lowered, text, done, at_least);
      ASSERT_GT(next, done) << debug_quote(text);
      done = next;
    }
    EXPECT_EQ(pieces_lowered, expected) << debug_quote(text) << " at least " << at_least;
  }
}

// Characters without case (CJK, kana, Hangul, their punctuation) are lowered
// without ICU: every code point, between ASCII letters of both cases, must
// give what ICU gives. Fullwidth Latin letters have case; the marks that
// context rules skip must keep their effect on a nearby sigma.
TEST(Lowercase, CaselessCharactersLowerAsIcu) {
  auto check = [](const std::string& text) {
    const std::string ours = to_lowercase(text);
    const std::string icu = icu_lowercase(text);
    if (ours == icu) return;
    size_t at = 0;
    while (at < ours.size() && at < icu.size() && ours[at] == icu[at]) ++at;
    const size_t from = ours.rfind(' ', at) == std::string::npos ? 0 : ours.rfind(' ', at);
    ADD_FAILURE() << "differs near " << debug_quote(ours.substr(from, 40)) << " vs "
                  << debug_quote(icu.substr(from, 40));
  };
  // Every code point in a word of its own, then in a line of many.
  std::string words, line;
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string ch = utf8(c);
    words += "Ab" + ch + "cD" + ch + "Z ";
    line += ch + "Q";
    if ((c & 0xFFF) == 0xFFF) {
      check(words + "\n" + line);
      words.clear();
      line.clear();
    }
  }
  check(words + "\n" + line);

  // The CJK blocks and their neighbours beside characters that have case or
  // take part in Final_Sigma: sigma, dotted I, fullwidth Latin, Greek.
  const char32_t blocks[][2] = {{0x2FF0, 0x31FF},   {0x3400, 0x4DFF},   {0x4E00, 0x9FFF},
                                {0xAC00, 0xD7FF},   {0xF900, 0xFAFF},   {0xFE30, 0xFFFF},
                                {0x1AFF0, 0x1B16F}, {0x20000, 0x323AF}};
  const char* const around[][2] = {
      {"\u03a3", ""},  {"", "\u03a3"},     {"A\u03a3", ""},       {"A\u03a3", "b"},      {"a", "\u03a3"},
      {"\u0391", "\u03a3"}, {"\u0130", ""}, {"", "\u0130"},    {"\uff21", ""},       {"", "\uff3a"},
      {"\uff41\u03a3", ""}, {"'\u03a3", "'"}, {"X", "\u0345\u03a3"}};
  for (const auto& block : blocks) {
    std::string text;
    for (char32_t c = block[0]; c <= block[1]; ++c) {
      const std::string ch = utf8(c);
      for (const auto& a : around) text += std::string(a[0]) + ch + a[1] + " ";
      text += "\n";
    }
    check(text);
  }

  const StringCase cases[] = {
      {"\u4e2d\u6587ABC\u3002", "\u4e2d\u6587abc\u3002"},
      {"\u30ab\u30fc\u30c9ID", "\u30ab\u30fc\u30c9id"},       // the prolonged-sound mark goes to ICU
      {"\uff21\u4e2d\uff3a", "\uff41\u4e2d\uff5a"},           // fullwidth Latin has case
      {"A\u03a3\u4e2d", "a\u03c2\u4e2d"},                       // final: no cased letter after
      {"A\u03a3\u30fcB", "a\u03c3\u30fcb"},                     // not final: the mark is skipped
      {"\u0130\ud55c\uae00", "i\u0307\ud55c\uae00"},
      {"\U00020000X\U000323af", "\U00020000x\U000323af"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.input), c.expected) << debug_quote(c.input);

  // Malformed input inside a CJK stretch is left to ICU, as before.
  for (const std::string text : {"\xe4\xb8\xad" "A\xff\xe6\x96\x87", "\xe4\xb8\xad" "A\xe6\x96",
                                 "A\xed\xa0\x80" "B\xe4\xb8\xad", "\xe0\x80\x80\xe4\xb8\xad",
                                 "\xf0\xa0\x80\xe4\xb8\xad" "Q", "\xf4\x90\x80\x80\xe4\xb8\xad",
                                 "\xe4" "A\xad\xe4\xb8\xad", "\xf0\xa0" "A\x80\xe4\xb8\xad"}) {
    check(text);
  }
}

TEST(Lowercase, EveryCodePointMatchesRust) {
  std::vector<std::string> rust(0x110000);
  for (const auto& row : read_oracle_fixture("base", "char_lowercase.txt")) {
    ASSERT_EQ(row.size(), 2u);
    std::string lower;
    size_t pos = 0;
    while (pos < row[1].size()) {
      size_t used = 0;
      lower += utf8(static_cast<char32_t>(std::stoul(row[1].substr(pos), &used, 16)));
      pos += used + 1;
    }
    rust[std::stoul(row[0], nullptr, 16)] = lower;
  }
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string expected = rust[c].empty() ? utf8(c) : rust[c];
    if (char_to_lowercase(c) != expected && !unassigned_in_icu(c)) {
      ADD_FAILURE() << "char_to_lowercase differs at U+" << std::hex << static_cast<uint32_t>(c);
    }
  }
}

TEST(Strings, MatchRustOracle) {
  for (const auto& row : read_oracle_fixture("base", "strings.txt")) {
    ASSERT_GE(row.size(), 3u);
    const std::string& op = row[0];
    const std::string input = unhex(row[1]);
    SCOPED_TRACE(op + " " + row[3]);
    if (op == "split_whitespace") {
      std::vector<std::string> expected;
      if (row[2] != "-") {
        size_t start = 0;
        while (true) {
          const size_t comma = row[2].find(',', start);
          expected.push_back(unhex(row[2].substr(start, comma - start)));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      std::vector<std::string> ours;
      for (auto p : split_whitespace(input)) ours.emplace_back(p);
      EXPECT_EQ(ours, expected);
      continue;
    }
    const std::string expected = unhex(row[2]);
    if (op == "debug") {
      EXPECT_EQ(debug_quote(input), expected);
    } else if (op == "lower") {
      EXPECT_EQ(to_lowercase(input), expected);
    } else if (op == "trim") {
      EXPECT_EQ(trim(input), expected);
    } else if (op == "trim_start") {
      EXPECT_EQ(trim_start(input), expected);
    } else if (op == "trim_end") {
      EXPECT_EQ(trim_end(input), expected);
    } else {
      ADD_FAILURE() << "unknown op " << op;
    }
  }
}

TEST(Lossy, OneReplacementPerMaximalSubpart) {
  const StringCase cases[] = {
      {"ascii", "ascii"},
      {"\x80", "\uFFFD"},
      {"\xc0\x80", "\uFFFD\uFFFD"},                    // overlong lead
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},          // overlong three-byte
      {"\xe2\x82", "\uFFFD"},                          // truncated
      {"\xe2\x82x", "\uFFFDx"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},          // encoded surrogate
      {"\xf0\x9f\x98", "\uFFFD"},                      // truncated emoji
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\U0010FFFF"},
      {"a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d", "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.input), c.expected) << debug_quote(from_utf8_lossy(c.input));
  }
}

TEST(Lossy, MatchesRustOracle) {
  for (const auto& row : read_oracle_fixture("base", "lossy.txt")) {
    ASSERT_EQ(row.size(), 3u);
    const std::string input = unhex(row[0]);
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(from_utf8_lossy(input), unhex(row[1]));
    EXPECT_EQ(from_utf8_lossy(std::string(input)), unhex(row[1])) << "taking the bytes";
    EXPECT_EQ(is_valid_utf8(input), row[2] == "1");
  }
}

TEST(Utf8, DecodeAndEncodeEveryScalarValue) {
  std::string all;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    all += utf8(c);
  }
  ASSERT_TRUE(is_valid_utf8(all));
  EXPECT_EQ(char_count(all), 0x110000u - 0x800u);
  size_t pos = 0;
  size_t checked = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    size_t p2 = pos;
    ASSERT_EQ(try_next_char(all, p2), std::optional<char32_t>(c));
    ASSERT_EQ(next_char(all, pos), c);
    ASSERT_EQ(p2, pos);
    ++checked;
  }
  EXPECT_EQ(pos, all.size());
  EXPECT_EQ(checked, char_count(all));
}

TEST(Utf8, HelpersOnEdges) {
  EXPECT_EQ(utf8(0xD800), "\uFFFD");
  EXPECT_EQ(utf8(0x110000), "\uFFFD");
  size_t pos = 1;
  EXPECT_EQ(try_next_char("a\xe2\x82", pos), std::nullopt);
  EXPECT_EQ(pos, 1u);
  pos = 3;
  EXPECT_EQ(try_next_char("abc", pos), std::nullopt);
  const std::string_view s = "a\u00e9\u20ac\U0001F600";
  const size_t lens[] = {0, 1, 3, 6, 10, 10};
  for (size_t n = 0; n < 6; ++n) EXPECT_EQ(byte_len_of_chars(s, n), lens[n]) << n;
  EXPECT_FALSE(is_valid_utf8("abcdefgh\xc0\xafzz"));
  EXPECT_TRUE(is_valid_utf8(""));
}

// An input quoted in an error: whole up to the limit, else cut between two
// characters with an ellipsis, whatever its bytes.
TEST(CutInput, BetweenCharactersWithAnEllipsis) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string input;
    size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + ellipsis},
      {"a\u00e9\U0001F600z", 3, "a\u00e9\U0001F600" + ellipsis},
      {"\U0001F600\U0001F600", 1, "\U0001F600" + ellipsis},
      // Bytes that are not UTF-8 are kept, and a character after them is
      // not split.
      {"\xff\xfe\u00e9\u00e9", 3, "\xff\xfe\u00e9" + ellipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_input(c.input, c.max), c.expected) << c.input;
  const std::string megabyte(1 << 20, 'u');
  EXPECT_EQ(cut_input(megabyte), std::string(kQuotedInputChars, 'u') + ellipsis);
}

// Matches at every offset of haystacks around the 16-byte steps, needles
// whose first and last bytes recur without the middle matching, and bytes
// past 0x7f: find must agree with string_view::find on each.
TEST(Find, AgreesWithStringViewFind) {
  const std::vector<std::string> needles = {"a", "ab", "aba", "system config", "s\xc3\xa9g", "aaaaaaaaaaaaaaaaab",
                                            std::string(40, 'x') + "y"};
  for (const std::string& needle : needles) {
    for (size_t len = 0; len <= 70; ++len) {
      // A filler of near misses: the needle's first and last bytes apart
      // by its length, but not the bytes between.
      std::string filler;
      while (filler.size() < len) {
        filler += needle.front();
        filler.append(needle.size() > 2 ? needle.size() - 2 : 0, '-');
        filler += needle.back();
        filler += '\xff';
      }
      filler.resize(len);
      EXPECT_EQ(find(filler, needle), std::string_view(filler).find(needle)) << needle << " in " << filler;
      for (size_t at = 0; at + needle.size() <= len; ++at) {
        std::string hay = filler;
        hay.replace(at, needle.size(), needle);
        ASSERT_EQ(find(hay, needle), std::string_view(hay).find(needle)) << needle << " at " << at << " of " << len;
        EXPECT_TRUE(contains(hay, needle));
      }
    }
  }
  EXPECT_EQ(find("abc", ""), 0u);
  EXPECT_EQ(find("", "a"), std::string_view::npos);
  EXPECT_TRUE(contains("", ""));
}

}  // namespace
}  // namespace halvex::base
