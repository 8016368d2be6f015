#include "tokens/token_budget.h"

#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/hash.h"
#include "base/text.h"
#include "tokens/bpe.h"
#include "tokens/bpe_classes.h"
#include "tokens/token_budget_corpus.h"

namespace halvex::token_budget {
namespace {

const char* const kVocabs[] = {"cl100k_base", "o200k_base"};

const bpe::Encoding& enc(std::string_view name) {
  auto e = encoding(name);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error());
  return **e;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string fnv1a(const std::vector<bpe::Rank>& tokens) {
  uint32_t h = 0x811c9dc5u;
  for (bpe::Rank t : tokens) {
    for (int k = 0; k < 4; ++k) {
      h ^= (t >> (8 * k)) & 0xFF;
      h *= 0x01000193u;
    }
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, '\t')) out.push_back(field);
  return out;
}

// The fixtures written by tools/oracle/tiktoken/counts.mjs from the npm
// tiktoken package.
struct CountCase {
  std::string vocab, name;
  uint64_t tokens;
  std::string digest, sha256, source, ranks;
};
struct TruncateCase {
  std::string vocab, name;
  uint32_t limit;
  std::string expected;
};
struct Oracle {
  std::vector<CountCase> counts;
  std::vector<TruncateCase> truncations;
  std::map<std::string, std::string> texts;  // case name -> text
  std::set<std::string> probes;              // the cases made by probe_text
};

// Every code point of first..last where its class decides how the ASCII
// after it groups (probeText of counts.mjs); '#' stands for the code point.
constexpr std::string_view kProbe = "#/A #123 !!#/A a# #A\n";

std::string utf8(uint32_t c) {
  std::string out;
  base::append_utf8(out, static_cast<char32_t>(c));
  return out;
}

std::string probe_text(uint32_t first, uint32_t last) {
  std::string out;
  for (uint32_t c = first; c <= last; ++c) {
    for (char t : kProbe) out += t == '#' ? utf8(c) : std::string(1, t);
  }
  return out;
}

std::string text_of(const std::string& source) {
  if (source.rfind("hex:", 0) == 0) return from_hex(source.substr(4));
  if (source.rfind("probe:", 0) == 0) {
    // probe:<first>-<last>
    size_t dash = source.find('-');
    return probe_text(static_cast<uint32_t>(std::stoul(source.substr(6, dash - 6), nullptr, 16)),
                      static_cast<uint32_t>(std::stoul(source.substr(dash + 1), nullptr, 16)));
  }
  // gen:<kind>:<seed>:<bytes>
  std::stringstream ss(source.substr(4));
  std::string kind, seed, bytes;
  std::getline(ss, kind, ':');
  std::getline(ss, seed, ':');
  std::getline(ss, bytes, ':');
  return corpus::generate(kind, static_cast<uint32_t>(std::stoul(seed)), std::stoul(bytes));
}

const Oracle& oracle() {
  static const Oracle o = [] {
    Oracle o;
    std::ifstream in(std::string(HALVEX_SOURCE_DIR) + "/tests/tokens/data/token_budget_oracle.tsv");
    EXPECT_TRUE(in) << "missing oracle fixture";
    std::string line;
    while (std::getline(in, line)) {
      auto f = split_tabs(line);
      if (f.size() == 8 && f[0] == "count") {
        o.counts.push_back({f[1], f[2], std::stoull(f[3]), f[4], f[5], f[6], f[7]});
        if (!o.texts.count(f[2])) o.texts[f[2]] = text_of(f[6]);
        if (f[6].rfind("probe:", 0) == 0) o.probes.insert(f[2]);
      } else if (f.size() == 5 && f[0] == "truncate") {
        o.truncations.push_back(
            {f[1], f[2], static_cast<uint32_t>(std::stoul(f[3])), f[4] == "-" ? "" : from_hex(f[4])});
      } else {
        ADD_FAILURE() << "bad oracle line: " << line;
      }
    }
    return o;
  }();
  return o;
}

std::vector<bpe::Rank> parse_ranks(const std::string& s) {
  std::vector<bpe::Rank> out;
  if (s == "-") return out;
  std::stringstream ss(s);
  bpe::Rank r;
  while (ss >> r) out.push_back(r);
  return out;
}

TEST(TokenBudgetOracle, CountsAndTokensMatchThePublishedEncoder) {
  const Oracle& o = oracle();
  ASSERT_FALSE(o.counts.empty());
  for (const CountCase& c : o.counts) {
    SCOPED_TRACE(c.vocab + " " + c.name);
    const std::string& text = o.texts.at(c.name);
    ASSERT_EQ(base::sha256_hex(text), c.sha256) << "the generated text differs from the oracle's";
    std::vector<bpe::Rank> tokens = enc(c.vocab).encode(text);
    EXPECT_EQ(tokens.size(), c.tokens);
    EXPECT_EQ(fnv1a(tokens), c.digest);
    if (c.ranks != "-" || c.tokens == 0) {
      EXPECT_EQ(tokens, parse_ranks(c.ranks));
    }
    auto n = count(c.vocab, text);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, c.tokens);
    auto back = enc(c.vocab).decode(tokens);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == text) << "decoding does not give the text back";
  }
}

TEST(TokenBudgetOracle, TruncationsMatchThePublishedDecoder) {
  const Oracle& o = oracle();
  ASSERT_FALSE(o.truncations.empty());
  for (const TruncateCase& t : o.truncations) {
    SCOPED_TRACE(t.vocab + " " + t.name + " limit " + std::to_string(t.limit));
    auto got = truncate(t.vocab, o.texts.at(t.name), t.limit);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, t.expected);
  }
}

TEST(TokenBudget, SpecialTokenCountsAsOne) {
  auto n = count("cl100k_base", "a<|endoftext|>b");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3u);
}

TEST(TokenBudget, UnknownNamesAreRefusedWithTheQuotedName) {
  const std::string tail = "; supported values are cl100k_base and o200k_base";
  struct Case {
    std::string name, quoted;
  };
  const Case cases[] = {
      {"CL100K_BASE", R"("CL100K_BASE")"},
      {"", R"("")"},
      {"cl100k_base ", R"("cl100k_base ")"},
      {"o200k", R"("o200k")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\n\r\t\0\x1b", 5), R"("\n\r\t\0\u{1b}")"},
      {"it's é", R"("it's é")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    std::string want = "unsupported context tokenizer " + c.quoted + tail;
    auto n = count(c.name, "text");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), want);
    auto t = truncate(c.name, "text", 5);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), want);
  }
}

TEST(TokenBudget, TruncateOfNothingIgnoresTheName) {
  for (auto name : {"cl100k_base", "o200k_base", "CL100K_BASE", "nope"}) {
    SCOPED_TRACE(name);
    auto empty_text = truncate(name, "", 10);
    ASSERT_TRUE(empty_text.ok());
    EXPECT_EQ(*empty_text, "");
    auto zero_limit = truncate(name, "some text", 0);
    ASSERT_TRUE(zero_limit.ok());
    EXPECT_EQ(*zero_limit, "");
  }
}

// Every truncation is valid UTF-8, a prefix of the text, and at most `limit`
// tokens; a limit at or above the count keeps the whole text. count_within
// answers the same prefix and its count.
TEST(TokenBudget, TruncationsAreShortValidPrefixes) {
  const Oracle& o = oracle();
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [name, text] : o.texts) {
    if (text.size() <= 4096) texts.emplace_back(name, text);
  }
  texts.emplace_back("mixed_8k", corpus::mixed(77, 8192));
  for (const char* vocab : kVocabs) {
    for (const auto& [name, text] : texts) {
      SCOPED_TRACE(std::string(vocab) + " " + name);
      uint32_t total = *count(vocab, text);
      for (uint32_t k = 1; k <= total + 1; k += (total > 300 ? 37 : 1)) {
        auto got = truncate(vocab, text, k);
        ASSERT_TRUE(got.ok()) << got.error();
        ASSERT_TRUE(base::is_valid_utf8(*got)) << "limit " << k;
        ASSERT_EQ(text.compare(0, got->size(), *got), 0) << "limit " << k;
        ASSERT_LE(*count(vocab, *got), k) << "limit " << k;
        if (k >= total) {
          EXPECT_EQ(*got, text);
        }
        // Counting and cutting in one encoding: what counting, cutting when
        // above and counting again give.
        auto cut = count_within(vocab, text, k);
        ASSERT_TRUE(cut.ok()) << cut.error();
        const std::string kept = total <= k ? text : *got;
        EXPECT_EQ(cut->bytes, kept.size()) << "limit " << k;
        EXPECT_EQ(cut->tokens, *count(vocab, kept)) << "limit " << k;
      }
    }
  }
}

TEST(TokenBudget, TruncationInsideACharacterBacksOffToItsStart) {
  // U+1F30D takes four bytes and, alone, more than one token in both
  // vocabularies: its first token ends inside the character.
  for (const char* vocab : kVocabs) {
    SCOPED_TRACE(vocab);
    std::vector<bpe::Rank> tokens = enc(vocab).encode("ab \U0001f30d");
    ASSERT_GT(tokens.size(), 2u);
    auto first = truncate(vocab, "\U0001f30d", 1);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "");
    auto got = truncate(vocab, "ab \U0001f30d", static_cast<uint32_t>(tokens.size() - 1));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "ab");
  }
}

// Input that is not UTF-8 is never refused or lost: its bytes come back from
// decoding, and truncation still answers valid UTF-8.
TEST(TokenBudget, BytesThatAreNotUtf8AreEncodedLosslessly) {
  const std::string inputs[] = {
      "ab\xff" "cd",       "\xe4\xb8",     "x \xed\xa0\x80 y", "\xc0\xaf<|endoftext|>\x80",
      "caf\xc3",           "\xf4\x90\x80\x80", "  \xfe\n\n\xfe",  std::string("a\0b", 3),
  };
  for (const char* vocab : kVocabs) {
    for (const std::string& in : inputs) {
      SCOPED_TRACE(std::string(vocab) + " " + base::from_utf8_lossy(in));
      std::vector<bpe::Rank> tokens = enc(vocab).encode(in);
      EXPECT_EQ(*count(vocab, in), tokens.size());
      auto back = enc(vocab).decode(tokens);
      ASSERT_TRUE(back.ok());
      EXPECT_TRUE(*back == in);
      for (uint32_t k = 1; k <= tokens.size(); ++k) {
        auto t = truncate(vocab, in, k);
        ASSERT_TRUE(t.ok());
        EXPECT_TRUE(base::is_valid_utf8(*t));
        EXPECT_EQ(in.compare(0, t->size(), *t), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The hand-written pre-splitter against the published patterns run by PCRE2.

// \s as Unicode White_Space (PCRE2's own \s also takes U+180E).
constexpr std::string_view kWhiteSpace =
    R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string with_white_space(std::string pattern) {
  auto replace_all = [&](std::string_view from, const std::string& to) {
    for (size_t p = 0; (p = pattern.find(from, p)) != std::string::npos; p += to.size())
      pattern.replace(p, from.size(), to);
  };
  replace_all(R"([^\s)", "[^" + std::string(kWhiteSpace));
  replace_all(R"(\s)", "[" + std::string(kWhiteSpace) + "]");
  replace_all(R"(\S)", "[^" + std::string(kWhiteSpace) + "]");
  return pattern;
}

const char* const kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const char* const kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

class Pcre2Splitter {
 public:
  explicit Pcre2Splitter(const std::string& p) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), PCRE2_UTF | PCRE2_UCP, &code,
                        &offset, nullptr);
    EXPECT_NE(re_, nullptr) << "pattern error " << code << " at " << offset;
    if (re_) pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE);
    md_ = re_ ? pcre2_match_data_create_from_pattern(re_, nullptr) : nullptr;
  }
  ~Pcre2Splitter() {
    pcre2_match_data_free(md_);
    pcre2_code_free(re_);
  }
  Pcre2Splitter(const Pcre2Splitter&) = delete;
  Pcre2Splitter& operator=(const Pcre2Splitter&) = delete;

  // Piece ends, each match starting where the last one ended.
  std::vector<size_t> ends(std::string_view text) const {
    std::vector<size_t> out;
    size_t pos = 0;
    while (re_ && pos < text.size()) {
      int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                           PCRE2_NO_UTF_CHECK, md_, nullptr);
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
      if (ov[0] != pos || ov[1] <= pos) break;  // a gap or an empty piece
      out.push_back(ov[1]);
      pos = ov[1];
    }
    return out;
  }

 private:
  pcre2_code* re_ = nullptr;
  pcre2_match_data* md_ = nullptr;
};

std::vector<size_t> hand_ends(bpe::Pattern pattern, std::string_view text) {
  std::vector<size_t> out;
  for (size_t pos = 0; pos < text.size();) {
    pos = bpe::next_piece_end(pattern, text, pos);
    out.push_back(pos);
  }
  return out;
}

// Short random texts over characters of every class the patterns tell apart.
std::vector<std::string> random_texts() {
  const char* const alphabet[] = {
      "a", "s", "S", "t", "T", "r", "R", "e", "E", "v", "m", "l", "L", "d", "D", "x", "Z", "'",
      "\u017f", " ", " ", " ", "\t", "\r", "\n", "\n", "\x0b", "\u00a0", "\u3000", "\u2028", "\u0085",
      "\u180e", "1", "7", "\u0663", "\u216b", "\u00bd", ".", "/", "/", "!", "<", "|", "_", "\u00e9",
      "\u00c9", "\u01c5", "\u02b0", "\u4e2d", "\u0301", "\u093e", "\u20dd", "\U0001f600", "\u0391",
      "\u03b1", "\u00ad", "\u200d", "\x01", "\u0915",
  };
  const uint32_t n = sizeof alphabet / sizeof alphabet[0];
  corpus::Rng rng(12345);
  std::vector<std::string> out;
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    uint32_t len = rng.below(16);
    for (uint32_t k = 0; k < len; ++k) s += alphabet[rng.below(n)];
    out.push_back(std::move(s));
  }
  return out;
}

TEST(TokenBudgetSplit, HandSplitterEqualsThePublishedPatterns) {
  const std::pair<bpe::Pattern, const char*> patterns[] = {
      {bpe::Pattern::kCl100k, kCl100kPattern},
      {bpe::Pattern::kO200k, kO200kPattern},
  };
  std::vector<std::string> texts = random_texts();
  // PCRE2's own Unicode tables are older than the characters of the probes.
  for (const auto& [name, text] : oracle().texts) {
    if (!oracle().probes.count(name)) texts.push_back(text);
  }
  for (const auto& [pattern, source] : patterns) {
    Pcre2Splitter reference(with_white_space(source));
    for (const std::string& text : texts) {
      ASSERT_EQ(hand_ends(pattern, text), reference.ends(text))
          << (pattern == bpe::Pattern::kCl100k ? "cl100k " : "o200k ") << base::debug_quote(text.substr(0, 200));
    }
  }
}

// ---------------------------------------------------------------------------
// The character classes of the pre-splitter (tokens/bpe_classes.h).

namespace classes = bpe::classes;

// The lookup table answers what the generated ranges say, for every code point.
TEST(TokenBudgetClasses, TableFollowsTheGeneratedRanges) {
  std::span<const classes::Range> ranges = classes::ranges();
  ASSERT_FALSE(ranges.empty());
  for (size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LE(ranges[i].first, ranges[i].last);
    ASSERT_NE(ranges[i].classes, 0);
    if (i > 0) {
      ASSERT_LT(ranges[i - 1].last, ranges[i].first);
      if (ranges[i - 1].last + 1 == ranges[i].first) {
        ASSERT_NE(ranges[i - 1].classes, ranges[i].classes);
      }
    }
  }
  ASSERT_LE(ranges.back().last, classes::kMaxCodePoint);
  const classes::Table& table = classes::Table::get();
  size_t r = 0;
  size_t wrong = 0;
  for (uint32_t c = 0; c <= classes::kMaxCodePoint; ++c) {
    while (r < ranges.size() && ranges[r].last < c) ++r;
    uint8_t want = r < ranges.size() && ranges[r].first <= c ? ranges[r].classes : 0;
    if (table(c) != want && ++wrong <= 10) ADD_FAILURE() << "U+" << std::hex << c;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(table(classes::kMaxCodePoint + 1), 0);
  EXPECT_EQ(table(0xFFFFFFFF), 0);
}

// The code point ranges of the fixture's probe rows: the letters, numbers
// and marks of Unicode 15.1 and 16.0, counted by the published encoder.
std::vector<std::pair<uint32_t, uint32_t>> probe_ranges() {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const CountCase& c : oracle().counts) {
    if (c.source.rfind("probe:", 0) != 0) continue;
    size_t dash = c.source.find('-');
    out.emplace_back(static_cast<uint32_t>(std::stoul(c.source.substr(6, dash - 6), nullptr, 16)),
                     static_cast<uint32_t>(std::stoul(c.source.substr(dash + 1), nullptr, 16)));
  }
  return out;
}

// The classes the system's ICU gives a code point.
uint8_t icu_classes(UChar32 c) {
  uint8_t f = 0;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_TITLECASE_LETTER:
      f = classes::kL | classes::kUpper;
      break;
    case U_LOWERCASE_LETTER:
      f = classes::kL | classes::kLower;
      break;
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      f = classes::kL | classes::kUpper | classes::kLower;
      break;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      f = classes::kUpper | classes::kLower;
      break;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      f = classes::kN;
      break;
    default:
      break;
  }
  if (u_isUWhiteSpace(c)) f |= classes::kWs;
  if (c == '\r' || c == '\n') f |= classes::kCrLf;
  return f;
}

// ICU is data of its own: wherever it knows a character of Unicode 16.0 or
// older, the generated table gives the same classes; a character it does not
// know has a class only inside the ranges the fixture's probe rows count with
// the published encoder.
TEST(TokenBudgetClasses, TableAgreesWithIcuOnTheCharactersItKnows) {
  const classes::Table& table = classes::Table::get();
  const std::vector<std::pair<uint32_t, uint32_t>> probed = probe_ranges();
  ASSERT_FALSE(probed.empty());
  auto is_probed = [&](uint32_t c) {
    return std::any_of(probed.begin(), probed.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
  };
  const UVersionInfo unicode16 = {16, 0, 0, 0};
  size_t compared = 0, unknown_to_icu = 0, wrong = 0;
  for (uint32_t c = 0; c <= classes::kMaxCodePoint; ++c) {
    UChar32 u = static_cast<UChar32>(c);
    UVersionInfo age;
    u_charAge(u, age);
    bool known = u_charType(u) != U_UNASSIGNED && std::memcmp(age, unicode16, sizeof age) <= 0;
    if (known) {
      ++compared;
      if (table(c) != icu_classes(u) && ++wrong <= 10) {
        ADD_FAILURE() << "U+" << std::hex << c << ": table " << int(table(c)) << ", ICU " << int(icu_classes(u));
      }
    } else if (table(c) != 0) {
      ++unknown_to_icu;
      if (!is_probed(c) && ++wrong <= 10) ADD_FAILURE() << "U+" << std::hex << c << " has a class unknown to ICU";
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(compared, 150000u);
  // ICU of Unicode 15.0 knows none of the new characters; a newer one knows them all.
  UVersionInfo icu_unicode;
  u_getUnicodeVersion(icu_unicode);
  if (icu_unicode[0] < 15 || (icu_unicode[0] == 15 && icu_unicode[1] == 0)) {
    EXPECT_GT(unknown_to_icu, 5000u);
  }
}

// Every code point, through the pre-splitter's own UTF-8 reading and class
// lookup, splits as the published patterns do when the character has the
// table's classes: PCRE2 splits the same probes with each character beyond
// ASCII replaced by a stand-in of the same classes and UTF-8 length that its
// older Unicode tables know, so the piece ends must be the same.
TEST(TokenBudgetClasses, EveryCodePointSplitsAsThePatternsWithTheTableClasses) {
  const classes::Table& table = classes::Table::get();
  using classes::kL, classes::kLower, classes::kN, classes::kUpper, classes::kWs;
  // Stand-ins of two, three and four bytes; no white space takes four.
  const std::map<uint8_t, std::array<uint32_t, 3>> stand_ins = {
      {0, {0xA7, 0x2020, 0x1F600}},                      // § † 😀
      {kWs, {0x85, 0x3000, 0}},                          // next line, ideographic space
      {kL | kUpper, {0xC9, 0x1E00, 0x10400}},            // É Ḁ 𐐀
      {kL | kLower, {0xE9, 0x1E01, 0x10428}},            // é ḁ 𐐨
      {kL | kUpper | kLower, {0x5D0, 0x4E2D, 0x20000}},  // א 中 𠀀
      {kUpper | kLower, {0x301, 0x20D0, 0x101FD}},       // combining marks
      {kN, {0x663, 0x2160, 0x1D7CE}},                    // ٣ Ⅰ 𝟎
  };
  for (const auto& [cls, chars] : stand_ins) {
    for (size_t k = 0; k < chars.size(); ++k) {
      if (chars[k] == 0) continue;
      ASSERT_EQ(table(chars[k]), cls) << "U+" << std::hex << chars[k];
      ASSERT_EQ(utf8(chars[k]).size(), k + 2) << "U+" << std::hex << chars[k];
    }
  }
  Pcre2Splitter cl100k(with_white_space(kCl100kPattern)), o200k(with_white_space(kO200kPattern));
  for (uint32_t first = 0; first <= classes::kMaxCodePoint; first += 0x1000) {
    std::string text, stand_in_text;
    for (uint32_t c = first; c < first + 0x1000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const std::string ch = utf8(c);
      std::string sub = ch;
      if (c >= 0x80) {
        auto it = stand_ins.find(table(c));
        uint32_t s = it == stand_ins.end() ? 0 : it->second[ch.size() - 2];
        ASSERT_NE(s, 0u) << "no stand-in for the classes of U+" << std::hex << c;
        sub = utf8(s);
      }
      for (char t : kProbe) {
        if (t == '#') {
          text += ch;
          stand_in_text += sub;
        } else {
          text += t;
          stand_in_text += t;
        }
      }
    }
    if (text.empty()) continue;
    ASSERT_EQ(hand_ends(bpe::Pattern::kCl100k, text), cl100k.ends(stand_in_text))
        << "cl100k from U+" << std::hex << first;
    ASSERT_EQ(hand_ends(bpe::Pattern::kO200k, text), o200k.ends(stand_in_text))
        << "o200k from U+" << std::hex << first;
  }
}

}  // namespace
}  // namespace halvex::token_budget
