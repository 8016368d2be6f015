/*
 * Tests localfs line search: LineMatcher::compile builds a matcher from a pattern and a case flag,
 * and search_fd reads an open descriptor and hands the sink each matching line's 1-based number
 * and text without its newline, stopping when the sink returns false. The search helper writes
 * bytes to a scratch file, runs one search and collects every match. The tables cover line ends
 * and anchors, byte-order marks and UTF-16, NUL and invalid UTF-8, very long input,
 * required_prefix extraction and pattern compile errors.
 */
#include "ghcore/plugins/localfs/line_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace ghcore::localfs {
namespace {

using halvex::testing::ScratchDir;
using namespace std::string_literals;
using Lines = std::vector<std::pair<uint64_t, std::string>>;

// Encodes each char16_t code unit as two bytes after the matching byte-order mark, so u"h"
// little-endian gives FF FE 68 00; code units are written one by one, which lets a lone surrogate
// be placed in the output.
std::string utf16(std::u16string_view s, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t u : s) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  }
  return out;
}

// A pattern that fails to compile is recorded as a failure and yields no lines; the sink always
// returns true so every match is collected.
Lines search(const std::string& bytes, std::string_view pattern, bool case_insensitive = false) {
  ScratchDir dir;
  dir.write("f", bytes);
  auto matcher = LineMatcher::compile(pattern, case_insensitive);
  EXPECT_TRUE(matcher.ok()) << pattern << ": " << (matcher.ok() ? "" : matcher.error());
  Lines out;
  if (!matcher.ok()) return out;
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  search_fd(fd, matcher.value(), [&](uint64_t n, std::string_view line) {
    out.emplace_back(n, std::string(line));
    return true;
  });
  ::close(fd);
  return out;
}

TEST(LineSearch, Lines) {
  struct Case {
    std::string bytes;
    const char* pattern;
    bool ci;
    Lines want;
  };
  // The cases show that \r stays in the line, a last line without a newline is still searched, the
  // empty pattern matches every line and ^$ matches only empty ones. Patterns that could span a
  // newline (a[^x]b, \s, (?s)a.b) never match across lines. In UTF-16 input a lone surrogate and a
  // trailing odd byte each become U+FFFD.
  const Case cases[] = {
      {"a\nb\na\n", "a", false, {{1, "a"}, {3, "a"}}},
      {"x = 1   \r\nfoo\r\n", "x", false, {{1, "x = 1   \r"}}},
      {"a\nb", "b", false, {{2, "b"}}},
      {"a\n\nb\n", "", false, {{1, "a"}, {2, ""}, {3, "b"}}},
      {"a\n\nb\n\n", "^$", false, {{2, ""}, {4, ""}}},
      {"ab\nb\n", "b$", false, {{1, "ab"}, {2, "b"}}},
      {"ab\nb\n", "^b", false, {{2, "b"}}},
      {"a\nb\n", "a[^x]b", false, {}},
      {"a\nb\n", "a\\sb", false, {}},
      {"a\nb\n", "(?s)a.b", false, {}},
      {"Hello\nhello\n", "hello", false, {{2, "hello"}}},
      {"Hello\nhello\n", "hello", true, {{1, "Hello"}, {2, "hello"}}},
      {"ÉTÉ\n", "été", true, {{1, "ÉTÉ"}}},
      {"one two\n", "o|w", false, {{1, "one two"}}},
      // Byte-order marks: a UTF-8 mark is dropped, UTF-16 is transcoded.
      {"\xEF\xBB\xBFhello\n", "^hello$", false, {{1, "hello"}}},
      {utf16(u"hi\r\nhello wörld\n", true), "w.rld", false, {{2, "hello wörld"}}},
      {utf16(u"hi\nhello\n", false), "hello", false, {{2, "hello"}}},
      {utf16(u"a\xD800" u"b\n", true), "a\uFFFDb", false, {{1, "a\uFFFDb"}}},
      {utf16(u"x", true) + "y", "x\uFFFD", false, {{1, "x\uFFFD"}}},
      {"\xFF\xFEh\x00i\x00\n\x00"s, "^hi$", false, {{1, "hi"}}},
      // A NUL ends the search; the text before it (a partial line too) is searched.
      {"one\ntwo\nth\0ree two\nfour two\n"s, "t", false, {{2, "two"}, {3, "th"}}},
      {"\0two\n"s, "two", false, {}},
      // A matching line that is not UTF-8 ends the file; one that does not match does not.
      {"a\n\xff a\na\n", "a", false, {{1, "a"}}},
      {"\xff\na\n", "a", false, {{2, "a"}}},
  };
  // The pattern is added to the failure message since several cases share the same bytes.
  for (const Case& c : cases) EXPECT_EQ(search(c.bytes, c.pattern, c.ci), c.want) << c.pattern;
}

TEST(LineSearch, LongFilesAndLines) {
  std::string text;
  for (int i = 1; i <= 100000; ++i) text += (i == 99999 ? "needle " : "hay ") + std::to_string(i) + "\n";
  text += std::string(300000, 'x') + "needle\n";
  const Lines got = search(text, "needle");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<uint64_t, std::string>{99999, "needle 99999"}));
  EXPECT_EQ(got[1].first, 100001u);
  EXPECT_EQ(got[1].second.size(), 300006u);
}

TEST(LineSearch, SinkCanStop) {
  ScratchDir dir;
  dir.write("f", "a\na\na\n");
  auto matcher = LineMatcher::compile("a", false);
  ASSERT_TRUE(matcher.ok());
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  int seen = 0;
  // The sink returns true for the first match and false for the second, so a third call would push
  // seen to 3.
  search_fd(fd, matcher.value(), [&](uint64_t, std::string_view) { return ++seen < 2; });
  ::close(fd);
  EXPECT_EQ(seen, 2);
}

TEST(LineSearch, RequiredPrefix) {
  // The prefix is the literal text every match must begin with: a final character under *, ? or
  // {n} is dropped, while under + it is kept. Alternation, a leading (?i) or ^, a wildcard, or a
  // lone character each give an empty prefix, and escaped characters appear unescaped. In "été*"
  // the whole é is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"needle_[0-9]", "needle_"}, {"fn handle\\(", "fn handle("}, {"abc*", "ab"}, {"abc+", "abc"},
      {"abc?", "ab"}, {"abc{2}", "ab"}, {"a|b", ""}, {"ab|cd", ""}, {"(?i)abc", ""}, {"ab(?i)c", "ab"},
      {"a", ""}, {"ab\\dc", "ab"}, {"été*", "ét"}, {"^abc", ""}, {"abc$", "abc"}, {"a.b", ""},
      {"x = \\[1\\]", "x = [1]"},
  };
  for (auto [pattern, want] : cases) EXPECT_EQ(required_prefix(pattern), want) << pattern;
  // Candidates found by the prefix are still judged by the whole pattern,
  // line by line.
  EXPECT_EQ(search("abX\nab1\nzab2ab\n", "ab[0-9]$"), (Lines{{2, "ab1"}}));
  EXPECT_EQ(search("xab\nab\n", "^ab"), (Lines{{2, "ab"}}));
  // The prefix scan finds what the regex alone finds, wherever the text sits
  // against 16-byte blocks and line ends.
  std::string text;
  // Runs of i % 37 bytes of 'n', or of '_' when i % 5 is 0, with needle_ plus a digit every 7th
  // step and needle_x every 11th; steps end with a newline unless i % 3 is 0, so matches land at
  // varied offsets within lines.
  for (int i = 0; i < 3000; ++i) {
    text += std::string(static_cast<size_t>(i % 37), i % 5 ? 'n' : '_');
    if (i % 7 == 0) text += "needle_" + std::to_string(i % 10);
    if (i % 11 == 0) text += "needle_x";
    text += i % 3 ? "\n" : " ";
  }
  // Added with no trailing newline, so the final partial line must match too.
  text += "needle_9";
  const Lines with_prefix = search(text, "needle_[0-9]");
  // The grouped form stands for the regex-alone side of the comparison described above.
  EXPECT_EQ(with_prefix, search(text, "(?:needle_)[0-9]"));
  EXPECT_GT(with_prefix.size(), 300u);
}

TEST(LineSearch, PatternErrors) {
  struct Case {
    const char* pattern;
    const char* want;  // the error text, or "ok"
  };
  // A newline is refused in every spelling: raw, \n, \x0a, \x{A}, octal \012 and inside \Q...\E.
  // An escaped backslash before n, \n inside a character class and \x0b are accepted.
  const Case cases[] = {
      {"a\nb", "the literal \"\\n\" is not allowed in a regex"},
      {"a\\nb", "the literal \"\\n\" is not allowed in a regex"},
      {"a\\x0a", "the literal \"\\n\" is not allowed in a regex"},
      {"a\\x{A}", "the literal \"\\n\" is not allowed in a regex"},
      {"a\\012", "the literal \"\\n\" is not allowed in a regex"},
      {"\\Qa\nb\\E", "the literal \"\\n\" is not allowed in a regex"},
      {"a\\\\nb", "ok"},
      {"[\\n]", "ok"},
      {"[^\\n]x", "ok"},
      {"a\\x0b", "ok"},
      {"a(", "missing ): a("},
      {"*a", "no argument for repetition operator: *"},
      {"(?<n>a)", "invalid perl operator: (?<"},
  };
  for (const Case& c : cases) {
    auto m = LineMatcher::compile(c.pattern, false);
    // Success is mapped to "ok" so one column holds both outcomes.
    EXPECT_EQ(m.ok() ? std::string("ok") : m.error(), c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace ghcore::localfs
