#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "ghcore/plugins/localfs/localfs.h"
#include "ghcore/plugins/localfs/rg_patterns.h"
#include "ghcore/plugins/localfs/tree_search.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace ghcore {
namespace {

using halvex::testing::ScratchDir;
using namespace std::string_literals;

template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().to_string();
}

// Sets an environment variable for the lifetime of the object.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

using Match = std::tuple<std::string, uint64_t, std::string>;

// The matches in the order given.
std::vector<Match> listed(const GrepResult& r) {
  std::vector<Match> out;
  for (const GrepMatch& m : r.matches) out.emplace_back(m.file, m.line, m.content);
  EXPECT_EQ(r.count, r.matches.size());
  return out;
}

std::vector<Match> sorted(const GrepResult& r) {
  std::vector<Match> out = listed(r);
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* kNoProgram = "halvex-test-no-such-program";

// Every grep test runs with HOME and XDG_CONFIG_HOME inside its scratch
// directory, so that no ignore file of the machine takes part; the global
// excludes file there ignores "*.globalignored".
class GrepTest : public ::testing::TestWithParam<const char*> {
 protected:
  GrepTest() : home_("HOME", dir / "home"), xdg_("XDG_CONFIG_HOME", dir / "xdg") {}
  void SetUp() override {
    dir.mkdir("home");
    dir.write("xdg/git/ignore", "*.globalignored\n");
    dir.mkdir("base");
    auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", program());
    ASSERT_TRUE(made.ok()) << error_text(made);
    fs.emplace(std::move(made).value());
    if (engine_is_rg() && !fs->rg_available()) GTEST_SKIP() << "rg is not on PATH";
  }
  bool engine_is_rg() const { return std::string(GetParam()) == "rg"; }
  std::string program() const { return engine_is_rg() ? "rg" : kNoProgram; }
  void write(const std::string& rel, const std::string& bytes) { dir.write("base/" + rel, bytes); }
  Result<GrepResult> grep(std::string_view path, std::string_view pattern, bool recursive = true,
                          bool case_insensitive = false, std::optional<size_t> node_limit = std::nullopt,
                          std::optional<std::string> exclude = std::nullopt,
                          std::optional<size_t> level_limit = std::nullopt) {
    return fs->grep(path, pattern, recursive, case_insensitive, node_limit, std::move(exclude), level_limit);
  }
  std::vector<Match> matches(std::string_view path, std::string_view pattern, bool recursive = true,
                             bool case_insensitive = false, std::optional<size_t> node_limit = std::nullopt,
                             std::optional<std::string> exclude = std::nullopt,
                             std::optional<size_t> level_limit = std::nullopt) {
    auto r = grep(path, pattern, recursive, case_insensitive, node_limit, std::move(exclude), level_limit);
    EXPECT_TRUE(r.ok()) << error_text(r);
    return r.ok() ? sorted(*r) : std::vector<Match>{};
  }

  // The tree both engines must agree on.
  void write_fixture() {
    write(".gitignore", "*.log\n!keep.log\nignored/\n!.env\n");
    write(".env", "hello env\n");
    write(".hidden", "hello hidden\n");
    write("a.txt", "hello a\nnothing\n");
    write("x.log", "hello log\n");
    write("keep.log", "hello keep\n");
    write("z.globalignored", "hello global\n");
    write("crlf.txt", "hello crlf\r\nno\r\nhello 3\r\n");
    write("bom8.txt", "\xEF\xBB\xBFhello bom\n");
    write("utf16.txt", "\xFF\xFEs\0a\0y\0 \0h\0e\0l\0l\0o\0\r\0\n\0b\0y\0e\0\r\0\n\0"s);
    // The NUL lies beyond the first 64 KiB read: text before it is searched
    // by both engines, nothing after it.
    std::string filler;
    while (filler.size() < 100000) filler += "zzzzzzzzzzzzzzzzzzz\n";
    write("nul.bin", "hello before\n" + filler + "hel\0lo after\nhello after\n"s);
    write("ignored/deep/x.txt", "hello ignored\n");
    write("sub/nested/.gitignore", "*.md\n");
    write("sub/nested/n.md", "hello md\n");
    write("sub/nested/n.txt", "hello nested\n");
    write(".hdir/h.txt", "hello hidden dir\n");
  }

  ScratchDir dir;
  std::optional<LocalFileSystem> fs;

 private:
  EnvOverride home_, xdg_;
};

INSTANTIATE_TEST_SUITE_P(Engines, GrepTest, ::testing::Values("rg", "builtin"));

TEST_P(GrepTest, FixtureGivesTheSameMatchesInBothEngines) {
  write_fixture();
  const std::vector<Match> want = {
      {".env", 1, "hello env"},         {"a.txt", 1, "hello a"},         {"bom8.txt", 1, "hello bom"},
      {"crlf.txt", 1, "hello crlf"},    {"crlf.txt", 3, "hello 3"},      {"keep.log", 1, "hello keep"},
      {"nul.bin", 1, "hello before"},   {"sub/nested/n.txt", 1, "hello nested"},
      {"utf16.txt", 1, "say hello"},
  };
  EXPECT_EQ(matches("", "hello"), want);
  EXPECT_EQ(matches("/", "hel+o"), want);
}

TEST_P(GrepTest, NodeLimitZeroAnswersFirst) {
  for (const char* path : {"missing", "../x", ""}) {
    auto r = grep(path, "(", true, false, 0);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(debug_text(*r), "GrepResult { matches: [], count: 0 }");
  }
}

TEST_P(GrepTest, PathsRecursionAndDepth) {
  write("d/a.txt", "hello\n");
  write("d/sub/b.txt", "hello\n");
  write("d/subway.txt", "hello\n");
  const Match a{"a.txt", 1, "hello"}, b{"sub/b.txt", 1, "hello"}, w{"subway.txt", 1, "hello"};
  struct Case {
    const char* path;
    bool recursive;
    std::optional<size_t> level;
    std::optional<std::string> exclude;
    std::vector<Match> want;
  };
  const Case cases[] = {
      {"d", true, {}, {}, {a, b, w}},
      {"d/", true, {}, {}, {a, b, w}},
      {"/d", false, {}, {}, {a, w}},
      {"d/a.txt", true, {}, {}, {{".", 1, "hello"}}},
      {"d/a.txt", true, 0, {}, {{".", 1, "hello"}}},
      {"d", true, 1, {}, {a, w}},
      {"d", true, 0, {}, {}},
      {"d", true, 2, {}, {a, b, w}},
      {"d", true, {}, "d/sub", {a, w}},
      {"d", true, {}, "/d/sub/", {a, w}},
      {"d", true, {}, "d/subway.txt", {a, b}},
      {"d", true, {}, "", {}},
      {"d", true, {}, "/", {}},
      {"d", true, {}, "d", {}},
      {"d/sub", true, {}, "d", {}},
      {"d", true, {}, "elsewhere", {a, b, w}},
      {"d", true, {}, "d/nothing", {a, b, w}},
      {"d/a.txt", true, {}, "d/a.txt", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.path, "hello", c.recursive, false, std::nullopt, c.exclude, c.level), c.want)
        << c.path << " exclude " << c.exclude.value_or("-") << " level " << c.level.value_or(99);
  }
}

TEST_P(GrepTest, NodeLimitCapsTheTotal) {
  write("one.txt", "x1\nx2\n");
  write("two.txt", "x1\nx2\n");
  auto r = grep("", "x", true, false, 3);
  ASSERT_TRUE(r.ok()) << error_text(r);
  ASSERT_EQ(r->count, 3u);
  // Every match of the file read first, then one of the other.
  EXPECT_EQ(r->matches[0].file, r->matches[1].file);
  EXPECT_NE(r->matches[1].file, r->matches[2].file);
  EXPECT_EQ(r->matches[2].line, 1u);
}

TEST_P(GrepTest, CaseAndErrors) {
  write("a.txt", "Hello\n");
  EXPECT_EQ(matches("", "hello", true, true), (std::vector<Match>{{"a.txt", 1, "Hello"}}));
  EXPECT_EQ(matches("", "hello"), std::vector<Match>{});
  EXPECT_EQ(error_text(grep("missing/x", "a")), "not found: missing/x");
  EXPECT_EQ(error_text(grep("a/../a.txt", "a")), "invalid path: a/../a.txt");
  const std::string bad = error_text(grep("", "a("));
  if (engine_is_rg()) {
    EXPECT_TRUE(bad.starts_with("invalid operation: rg failed: ")) << bad;
  } else {
    EXPECT_EQ(bad, "invalid operation: Invalid regex pattern: missing ): a(");
  }
}

TEST_P(GrepTest, AListMatchesTheLinesAnyOfItsPatternsMatch) {
  write("a.py", "import missing\nclass FastAPI:\n    pass\n");
  write("b.md", "fastapi docs\nmissing FastAPI both\nnothing\n");
  const Match a1{"a.py", 1, "import missing"}, a2{"a.py", 2, "class FastAPI:"}, b1{"b.md", 1, "fastapi docs"},
      b2{"b.md", 2, "missing FastAPI both"};
  struct Case {
    std::vector<std::string> patterns;
    bool case_insensitive;
    std::optional<size_t> node_limit;
    std::variant<std::vector<Match>, size_t> want;  // the matches, or only their count
  };
  const Case cases[] = {
      {{"missing", "FastAPI"}, false, {}, std::vector<Match>{a1, a2, b2}},
      {{"FastAPI"}, false, {}, std::vector<Match>{a2, b2}},
      {{"nowhere", "neither"}, false, {}, std::vector<Match>{}},
      {{}, false, {}, std::vector<Match>{}},
      {{"FASTAPI", "Missing"}, true, {}, std::vector<Match>{a1, a2, b1, b2}},
      // The limit counts lines of the whole answer, not per pattern.
      {{"missing", "FastAPI"}, false, 2, size_t{2}},
      {{"missing", "FastAPI", "docs"}, false, 3, size_t{3}},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.patterns);
    auto r = fs->grep("", std::span<const std::string>(c.patterns), true, c.case_insensitive, c.node_limit,
                      std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << name << ": " << error_text(r);
    if (const auto* want = std::get_if<std::vector<Match>>(&c.want)) {
      EXPECT_EQ(sorted(*r), *want) << name;
    } else {
      EXPECT_EQ(r->matches.size(), std::get<size_t>(c.want)) << name;
      EXPECT_EQ(r->count, std::get<size_t>(c.want)) << name;
    }
  }
  const std::vector<std::string> one_bad = {"missing", "a("};
  const std::string bad = error_text(fs->grep("", std::span<const std::string>(one_bad), true, false, std::nullopt,
                                              std::nullopt, std::nullopt));
  if (engine_is_rg()) {
    EXPECT_TRUE(bad.starts_with("invalid operation: rg failed: ")) << bad;
  } else {
    EXPECT_EQ(bad, "invalid operation: Invalid regex pattern: missing ): a(");
  }
}

// Each pattern of a list is checked alone and searched as a group of its
// own, so that neither a flag nor an unbalanced pattern reaches the next.
TEST_P(GrepTest, EachPatternOfAListIsCheckedAndSearchedAlone) {
  write("a.txt", "xx lower\nplain line\npipe a|b here\nZZZ upper\n");
  const Match lower{"a.txt", 1, "xx lower"}, plain{"a.txt", 2, "plain line"}, pipe{"a.txt", 3, "pipe a|b here"},
      upper{"a.txt", 4, "ZZZ upper"};
  // The matches, or the index of the pattern whose own error the list gives.
  using Want = std::variant<std::vector<Match>, size_t>;
  struct Case {
    std::vector<std::string> patterns;
    Want want;
    std::optional<Want> want_rg = std::nullopt;  // where rg's syntax differs from the built-in engine's
  };
  const Case cases[] = {
      {{"lower", "upper"}, std::vector<Match>{lower, upper}},
      {{"(?i)zzz", "XX"}, std::vector<Match>{upper}},
      {{"XX", "(?i)zzz"}, std::vector<Match>{upper}},
      {{"^plain", "here$", "nowhere"}, std::vector<Match>{plain, pipe}},
      {{"a\\|b", "xx"}, std::vector<Match>{lower, pipe}},
      {{"(", ")"}, size_t{0}},
      {{"plain", "a("}, size_t{1}},
      {{"[", "]"}, size_t{0}},
      {{"]", "["}, size_t{1}},
      {{"a\\", "b"}, size_t{0}},
      {{"a\nb", "plain"}, size_t{0}},
      // A quote left open ends with its own pattern; rg has no quotes.
      {{"\\Qa|b", "lower"}, std::vector<Match>{lower, pipe}, size_t{0}},
      {{"\\Q(", "\\E)"}, size_t{1}, size_t{0}},
      // A comment ends with its own pattern; the built-in engine has no comments.
      {{"(?x)pl ain # a comment", "upper"}, size_t{0}, std::vector<Match>{plain, upper}},
      {{"(?x)pl ain", "ZZZ upper"}, size_t{0}, std::vector<Match>{plain, upper}},
      // A class that a comment keeps open: what looks like a named group
      // after the comment is part of it.
      {{"(?x)[ # ]\n(?P<n>]", "(?P<n>upper)"}, size_t{0}, std::vector<Match>{plain, upper}},
      // The refusal of a list is its first refused pattern's own, wherever
      // it stands and whether or not it looks as if it could pair.
      {{"xx", "plain", "a{2,1}", "upper"}, size_t{2}},
      {{"xx", "(", "a{2,1}"}, size_t{1}},
      {{"a{2,1}", "("}, size_t{0}},
  };
  auto search = [&](std::span<const std::string> patterns) {
    return fs->grep("", patterns, true, false, std::nullopt, std::nullopt, std::nullopt);
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.patterns);
    const Want& want = engine_is_rg() && c.want_rg ? *c.want_rg : c.want;
    auto r = search(c.patterns);
    if (const auto* lines = std::get_if<std::vector<Match>>(&want)) {
      ASSERT_TRUE(r.ok()) << name << ": " << error_text(r);
      EXPECT_EQ(sorted(*r), *lines) << name;
    } else {
      const std::string alone = error_text(search(std::span(c.patterns).subspan(std::get<size_t>(want), 1)));
      EXPECT_NE(alone, "<ok>") << name;
      EXPECT_EQ(error_text(r), alone) << name;
    }
  }
}

// Whatever the engine, a list answers the lines of any of its patterns or
// refuses it as a whole; a NUL is refused by both with the same text.
TEST_P(GrepTest, BothEnginesAnswerAListAlikeOrRefuseIt) {
  const std::string words(300, 'w');
  // Lines 6 to 261 are "x0y" to "x255y"; then three that only a named group
  // read as what it is not would match, or fail to.
  std::string text = "alpha one\nbeta two\nGamma three\nplain line\n" + words + "N\n";
  std::vector<Match> xy;
  for (size_t i = 0; i < 256; ++i) {
    text += "x" + std::to_string(i) + "y\n";
    xy.emplace_back("a.txt", 6 + i, "x" + std::to_string(i) + "y");
  }
  write("a.txt", text + "(P<n>k0)\n>k1\n:k1\n");
  const Match alpha{"a.txt", 1, "alpha one"}, beta{"a.txt", 2, "beta two"}, gamma{"a.txt", 3, "Gamma three"},
      long_word{"a.txt", 5, words + "N"}, k0{"a.txt", 262, "(P<n>k0)"}, k1{"a.txt", 263, ">k1"};
  // Longer than any one argument may be: 200 KiB of words that match nothing.
  std::vector<std::string> long_list;
  for (size_t bytes = 0; bytes < 200 * 1024; bytes += 13) long_list.push_back("nowhere" + std::to_string(100000 + bytes));
  long_list.push_back("beta");
  // Too large for the built-in engine to compile whole, not for rg: 1,400
  // runs of 900 letters, each after a mark of its own, with a match at each
  // end and in the middle.
  std::vector<std::string> large_list = {"alpha"};
  for (size_t i = 0; i < 1400; ++i) {
    if (i == 700) large_list.push_back("Gamma");
    large_list.push_back("zq" + std::to_string(i) + "[a-z]{900}");
  }
  large_list.push_back("beta");
  // One pattern forty times, three of which rg cannot compile together; and
  // six distinct ones of half the width, which rg takes in two parts. These
  // start at a line's start, lest rg take seconds to try them all along it.
  const std::vector<std::string> wide(40, "\\w{300}N");
  std::vector<std::string> wide_distinct;
  for (size_t i = 0; i < 6; ++i) wide_distinct.push_back("^\\w{150}|q" + std::to_string(i));
  // As deep as rg takes a pattern alone: the group of a list's pattern is
  // one level more.
  auto nest = [](size_t depth, const std::string& core) {
    return std::string(depth, '(') + core + std::string(depth, ')');
  };
  const std::string nested = nest(249, "alpha");
  // Nine that no two parts of either engine hold together: each is over
  // half of what one regex of the built-in engine may take, and rg takes
  // each only alone.
  std::vector<std::string> clashing;
  for (size_t i = 10; i < 19; ++i) clashing.push_back(nest(246, std::to_string(i) + "(?:" + std::string(400, 'z') + "){1000}"));
  // Groups of one name: rg refuses a name given twice in one regex.
  std::vector<std::string> named;
  for (size_t i = 0; i < 256; ++i) named.push_back("(?P<n>x" + std::to_string(i) + "y)");
  const std::vector<std::string> named40(named.begin(), named.begin() + 40);
  std::vector<std::string> bad_first = {"a{2,1}"}, bad_last = named40;
  bad_first.insert(bad_first.end(), named40.begin(), named40.end());
  bad_last.push_back("a{2,1}");
  // Two unknown Unicode properties among words: the first is named.
  std::vector<std::string> properties;
  for (const char* p : {"", "\\p{Nope}", "", "\\p{Nada}"}) {
    if (*p != 0) {
      properties.push_back(p);
      continue;
    }
    for (size_t i = 0; i < 8; ++i) properties.push_back("word" + std::to_string(properties.size()));
  }
  // Three that rg takes only alone, far apart among twenty it takes together.
  std::vector<std::string> three_deep;
  std::vector<Match> three_deep_lines = {alpha, beta, gamma};
  for (const char* word : {"alpha", "", "beta", "", "three"}) {
    if (*word != 0) {
      three_deep.push_back(nest(249, word));
      continue;
    }
    for (size_t i = 0; i < 10; ++i) {
      three_deep.push_back("x" + std::to_string(three_deep.size()) + "y");
      three_deep_lines.push_back(xy[three_deep.size() - 1]);
    }
  }
  std::sort(three_deep_lines.begin(), three_deep_lines.end(),
            [](const Match& a, const Match& b) { return std::get<1>(a) < std::get<1>(b); });
  auto nul_error = [](const std::string& quoted) {
    return "invalid operation: Invalid regex pattern: a NUL character is not allowed in a pattern: " + quoted;
  };
  // The matches, an exact error, a refusal whose text is each engine's, or
  // the index of the pattern whose own error the list gives.
  using Want = std::variant<std::vector<Match>, std::string, bool, size_t>;
  struct Case {
    std::vector<std::string> patterns;
    Want want;
  };
  const Case cases[] = {
      {{"alpha", "two", "three"}, std::vector<Match>{alpha, beta, gamma}},
      {{"(?i)gamma", "ALPHA"}, std::vector<Match>{gamma}},
      {{"gamma", "(?i)BETA"}, std::vector<Match>{beta}},
      {long_list, std::vector<Match>{beta}},
      {{"\0"s}, nul_error(R"("\0")")},
      {{"alpha\0zzz"s}, nul_error(R"("alpha\0zzz")")},
      {{"alpha", "beta\0"s, "("}, nul_error(R"("beta\0")")},
      {{"alpha", "beta("}, true},
      {{"[", "]"}, true},
      // Each pattern valid, the list refused whole by one engine.
      {{"(?P<n>alpha)", "(?P<n>beta)"}, std::vector<Match>{alpha, beta}},
      {{"(?P<n>alpha)", "(?P<n>beta)", "a{2,1}"}, true},
      {wide, std::vector<Match>{long_word}},
      {wide_distinct, std::vector<Match>{long_word}},
      {{nested, "beta"}, std::vector<Match>{alpha, beta}},
      {{"beta", nested}, std::vector<Match>{alpha, beta}},
      {large_list, std::vector<Match>{alpha, beta, gamma}},
      {clashing, "invalid operation: Invalid regex pattern: the list of patterns is too large to compile: "
                 "9 patterns, 8136 bytes"s},
      {named40, std::vector<Match>(xy.begin(), xy.begin() + 40)},
      {named, xy},
      {bad_first, size_t{0}},
      {bad_last, size_t{40}},
      {properties, size_t{8}},
      {three_deep, three_deep_lines},
      // A named group read as one only where it is one.
      {{"\\(?P<n>k0\\)", "[(?P<n>]k1", "(?P<n>x0y)", "(?P<n>x1y)"}, std::vector<Match>{xy[0], xy[1], k0, k1}},
  };
  for (const Case& c : cases) {
    const std::string name = c.patterns.size() > 10 ? std::to_string(c.patterns.size()) + " patterns"
                                                    : ::testing::PrintToString(c.patterns).substr(0, 200);
    auto r = fs->grep("", std::span<const std::string>(c.patterns), true, false, std::nullopt, std::nullopt,
                      std::nullopt);
    if (const auto* lines = std::get_if<std::vector<Match>>(&c.want)) {
      ASSERT_TRUE(r.ok()) << name << ": " << error_text(r);
      EXPECT_EQ(listed(*r), *lines) << name;
    } else if (const auto* text = std::get_if<std::string>(&c.want)) {
      EXPECT_EQ(error_text(r), *text) << name;
    } else if (const auto* index = std::get_if<size_t>(&c.want)) {
      const std::string alone = error_text(fs->grep("", std::span(c.patterns).subspan(*index, 1), true, false,
                                                    std::nullopt, std::nullopt, std::nullopt));
      EXPECT_NE(alone, "<ok>") << name;
      EXPECT_EQ(error_text(r), alone) << name;
    } else {
      // A refusal names a pattern, never the groups the list is searched in.
      EXPECT_FALSE(r.ok()) << name;
      EXPECT_EQ(error_text(r).find("(?:"), std::string::npos) << name << ": " << error_text(r);
    }
  }
}

// Both engines split a file into the same lines: none after its final line
// feed (an empty file has none at all), and none cut where one read of a
// large file ends.
TEST_P(GrepTest, BothEnginesSplitLinesAlike) {
  write("two.md", "alpha\nbeta\n");
  write("gap.md", "alpha\n\nbeta");
  write("empty.md", "");
  // Larger than a read takes in, every line different and none empty.
  std::string big;
  std::vector<Match> every_line;
  for (uint64_t n = 1; n <= 40000; ++n) {
    const std::string line = "line " + std::to_string(n) + " of many";
    big += line + "\n";
    every_line.emplace_back(".", n, line);
  }
  write("big.md", big);
  const Match gap{"gap.md", 2, ""};
  struct Case {
    std::string path;
    std::string pattern;
    std::vector<Match> want;
  };
  const Case cases[] = {
      {"", "^$", {gap}},
      {"", "^\\s*$", {gap}},
      {"two.md", "^$", {}},
      {"empty.md", "^\\s*$", {}},
      {"big.md", "^$", {}},
      {"big.md", "^\\s*$", {}},
      {"big.md", "y$", every_line},
  };
  for (const Case& c : cases) {
    auto r = grep(c.path, c.pattern);
    ASSERT_TRUE(r.ok()) << c.path << " " << c.pattern << ": " << error_text(r);
    EXPECT_EQ(listed(*r), c.want) << "'" << c.path << "' " << c.pattern;
  }
}

// Neither engine reads what is not a regular file: a FIFO, a socket or a
// device named directly is refused, naming it; in a searched folder it is
// passed over. A search that waits on the FIFO fails the test instead of
// hanging it: the FIFO is then opened for writing, which ends the wait; one
// that still does not end ends the test program. The device is /dev/null,
// which a reader gets to the end of at once.
TEST_P(GrepTest, SpecialFilesAreNeverRead) {
  write("d/a.txt", "hello\n");
  const std::string fifo = dir / "base/d/fifo.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir / "base/d/sock.txt";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "base/d/null.txt").c_str()), 0);
  struct Case {
    std::string path;
    std::variant<std::vector<Match>, std::string> want;  // the matches, or the error
  };
  const Case cases[] = {
      {"d", std::vector<Match>{{"a.txt", 1, "hello"}}},
      {"d/fifo.txt", "plugin error: not a regular file: d/fifo.txt"s},
      {"/d/sock.txt", "plugin error: not a regular file: /d/sock.txt"s},
      {"d/null.txt", "plugin error: not a regular file: d/null.txt"s},
  };
  for (const Case& c : cases) {
    auto answer = std::async(std::launch::async, [&] { return grep(c.path, "hello"); });
    bool waited = false;
    for (int round = 0; answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready; ++round) {
      waited = true;
      if (round == 3) {
        // The future would wait for the search on its way out.
        ADD_FAILURE() << c.path << ": the search never ended";
        std::fflush(nullptr);
        std::_Exit(1);
      }
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_FALSE(waited) << c.path << ": the search waited on the FIFO";
    const auto r = answer.get();
    if (const auto* lines = std::get_if<std::vector<Match>>(&c.want)) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << error_text(r);
      EXPECT_EQ(sorted(*r), *lines) << c.path;
    } else {
      EXPECT_EQ(error_text(r), std::get<std::string>(c.want)) << c.path;
    }
  }
  ::close(sock);
}

// A list that rg refuses only whole is searched in parts: a line that
// patterns of two parts match comes once, and the limit holds as in one
// search: each file's first lines, the files one after another. Once the
// answer is full, the parts search the files it holds by name, which "sub"
// holds one of, named with what a glob reads otherwise.
TEST_P(GrepTest, AListSearchedInPartsKeepsTheLimitOfOneSearch) {
  const std::string text = "alpha 1\nbeta 2\nalpha beta 3\nnone 4\nbeta 5\n";
  const std::vector<uint64_t> lines = {1, 2, 3, 5};
  for (const char* name : {"one.txt", "two.txt", "three.txt", "sub/[f]o{u}r *?\\.txt\t "}) write(name, text);
  // As deep as rg takes a pattern alone, so each is a part of its own.
  const std::vector<std::string> patterns = {std::string(249, '(') + "alpha" + std::string(249, ')'),
                                             std::string(249, '(') + "beta" + std::string(249, ')')};
  for (const auto& [path, all] : {std::pair<const char*, size_t>{"", 16}, {"sub", 4}}) {
    for (const std::optional<size_t> limit :
         {std::optional<size_t>(), {1}, {2}, {4}, {5}, {11}, {12}, {13}, {15}, {16}, {17}}) {
      const std::string name = "\"" + std::string(path) + "\" limit " + (limit ? std::to_string(*limit) : "none");
      auto r = fs->grep(path, std::span<const std::string>(patterns), true, false, limit, std::nullopt, std::nullopt);
      ASSERT_TRUE(r.ok()) << name << ": " << error_text(r);
      ASSERT_EQ(r->count, std::min<size_t>(limit.value_or(99), all)) << name;
      ASSERT_EQ(r->matches.size(), r->count) << name;
      // The files one after another, each whole but the last, its lines in
      // order and each once.
      std::vector<std::string> files;
      size_t next = 0;  // the index in `lines` the next match of the file must have
      for (const GrepMatch& m : r->matches) {
        if (files.empty() || m.file != files.back()) {
          EXPECT_TRUE(files.empty() || next == lines.size()) << name << ": " << files.back() << " cut short";
          EXPECT_EQ(std::count(files.begin(), files.end(), m.file), 0) << name << ": " << m.file << " again";
          files.push_back(m.file);
          next = 0;
        }
        ASSERT_LT(next, lines.size()) << name << ": " << m.file;
        EXPECT_EQ(m.line, lines[next++]) << name << ": " << m.file;
      }
    }
  }
}

// Patterns that look as if they could pair with a neighbour but cannot: in
// a list, each answers its own lines, or the list its refusal.
TEST_P(GrepTest, APatternNeverPairsWithItsNeighbour) {
  write("a.txt", "a]b\n(x)\n[y]\nz|w\n\\\\ back\nA#b\n");
  const std::string tricky[] = {"[]a]", "[^]a]", "[[]]]", "\\(x\\)", "\\[y", "[(]x[)]", "z\\|w", "\\p{Lu}#b",
                                "\\x{5b}y", "a|", "(?i:a#B)", "(?:x)", "\\\\\\\\", "[a[b]"};
  using Answer = std::variant<std::vector<Match>, std::string>;  // the matches, or the error
  auto search = [&](std::vector<std::string> patterns) -> Answer {
    auto r = fs->grep("", std::span<const std::string>(patterns), true, false, std::nullopt, std::nullopt,
                      std::nullopt);
    if (!r.ok()) return error_text(r);
    return sorted(*r);
  };
  // The answer to a list of two: the first refusal, else the lines of both.
  auto either = [](const Answer& first, const Answer& second) -> Answer {
    if (std::holds_alternative<std::string>(first)) return first;
    if (std::holds_alternative<std::string>(second)) return second;
    const auto &a = std::get<0>(first), &b = std::get<0>(second);
    std::vector<Match> both;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return both;
  };
  const std::string neighbours[] = {"]", "("};
  std::vector<Answer> neighbour_alone;
  for (const std::string& n : neighbours) neighbour_alone.push_back(search({n}));
  for (const std::string& p : tricky) {
    const Answer alone = search({p});
    for (size_t i = 0; i < std::size(neighbours); ++i) {
      EXPECT_EQ(search({p, neighbours[i]}), either(alone, neighbour_alone[i])) << p << " then " << neighbours[i];
      EXPECT_EQ(search({neighbours[i], p}), either(neighbour_alone[i], alone)) << neighbours[i] << " then " << p;
    }
  }
}

TEST_P(GrepTest, LineEnds) {
  write("a.txt", "x = 1   \r\n");
  // Only the line end goes through rg; the built-in engine trims white space.
  EXPECT_EQ(matches("", "x"), (std::vector<Match>{{"a.txt", 1, engine_is_rg() ? "x = 1   " : "x = 1"}}));
}

TEST_P(GrepTest, PatternsThatLookLikeOptionsAreJustPatterns) {
  write("a.txt", "hello\n");
  write("mark.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/marker\"\ncat \"$1\"\n");
  ::chmod((dir / "base/mark.sh").c_str(), 0755);
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (dir / "base/a.txt").c_str(), old, 0);
  for (const std::string& pattern : {"--pre=/bin/touch"s, "--pre=" + dir / "base/mark.sh", "--files"s, "-v"s}) {
    EXPECT_EQ(matches("", pattern), std::vector<Match>{}) << pattern;
  }
  EXPECT_FALSE(dir.exists("base/marker"));
  struct ::stat st;
  ASSERT_EQ(::stat((dir / "base/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST_P(GrepTest, NotUtf8) {
  write("a.txt", "x\nhello \xff bad\nhello ok\n");
  // rg reports the line with an empty text (its JSON carries bytes there);
  // the built-in engine ends the file at it.
  const std::vector<Match> want_rg = {{"a.txt", 2, ""}, {"a.txt", 3, "hello ok"}};
  EXPECT_EQ(matches("", "hello"), engine_is_rg() ? want_rg : std::vector<Match>{});
}

// The built-in engine's own rules (rg has its own, not ours to pin).
class BuiltInGrepTest : public GrepTest {};
INSTANTIATE_TEST_SUITE_P(BuiltIn, BuiltInGrepTest, ::testing::Values("builtin"));

TEST_P(BuiltInGrepTest, SkipsLinksAndHiddenFilesButNotANamedOne) {
  write("a.txt", "hello\n");
  write(".h.txt", "hello\n");
  ASSERT_EQ(::symlink("a.txt", (dir / "base/link.txt").c_str()), 0);
  EXPECT_EQ(matches("", "hello"), (std::vector<Match>{{"a.txt", 1, "hello"}}));
  EXPECT_EQ(matches(".h.txt", "hello"), (std::vector<Match>{{".", 1, "hello"}}));
  EXPECT_EQ(matches("link.txt", "hello"), (std::vector<Match>{{".", 1, "hello"}}));
  write("small-nul.txt", "one\ntwo\nhello th\0ree hello\n"s);
  EXPECT_EQ(matches("small-nul.txt", "hello"), (std::vector<Match>{{".", 3, "hello th"}}));
}

// In a list, each pattern keeps its flags and quoting to itself.
TEST_P(BuiltInGrepTest, EachPatternOfAListStandsAlone) {
  write("a.txt", "FastAPI\nfastapi\nMISSING\nmissing\na.b\naxb\n");
  struct Case {
    std::vector<std::string> patterns;
    std::vector<Match> want;
  };
  const Case cases[] = {
      {{"(?i)fastapi", "missing"}, {{"a.txt", 1, "FastAPI"}, {"a.txt", 2, "fastapi"}, {"a.txt", 4, "missing"}}},
      // A quote left open ends with its own pattern.
      {{"\\Qa.b", "FastAPI"}, {{"a.txt", 1, "FastAPI"}, {"a.txt", 5, "a.b"}}},
      {{"a.b", "^missing$"}, {{"a.txt", 4, "missing"}, {"a.txt", 5, "a.b"}, {"a.txt", 6, "axb"}}},
  };
  for (const Case& c : cases) {
    auto r = fs->grep("", std::span<const std::string>(c.patterns), true, false, std::nullopt, std::nullopt,
                      std::nullopt);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(sorted(*r), c.want) << ::testing::PrintToString(c.patterns);
  }
}

// A list split into parts holds all of them while it searches: one that
// would take more than a few is refused with its size, naming no group.
TEST_P(BuiltInGrepTest, AListTooLargeEvenInPartsIsRefused) {
  write("a.txt", "alpha\n");
  // Each pattern over half of what one regex may take: no two compile together.
  std::vector<std::string> patterns;
  for (size_t i = 0; i < 9; ++i) patterns.push_back(std::to_string(i) + "\\pL{250}");
  auto r = fs->grep("", std::span<const std::string>(patterns), true, false, std::nullopt, std::nullopt,
                    std::nullopt);
  EXPECT_EQ(error_text(r), "invalid operation: Invalid regex pattern: the list of patterns is too large to compile: "
                           "9 patterns, 81 bytes");
}

// Stand-in programs for rg, driven through the injectable program name.
class FakeRgTest : public ::testing::Test {
 protected:
  FakeRgTest() : home_("HOME", dir / "home"), xdg_("XDG_CONFIG_HOME", dir / "xdg") {}
  void SetUp() override {
    dir.write("base/a.txt", "hello\n");
    dir.write("base/b.txt", "hello\n");
  }
  // A program that answers `--version` and otherwise runs `body`.
  std::string fake(const std::string& body) {
    const std::string path = dir / ("bin/rg" + std::to_string(++n_));
    dir.write("bin/rg" + std::to_string(n_), "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  Result<GrepResult> grep_with(const std::string& program, std::string_view path, std::string_view pattern,
                               std::optional<size_t> node_limit = std::nullopt) {
    auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", program);
    EXPECT_TRUE(made.ok()) << error_text(made);
    return made->grep(path, pattern, true, false, node_limit, std::nullopt, std::nullopt);
  }
  static std::string event(const std::string& path, const std::string& text, int line = 1) {
    return R"({"type":"match","data":{"path":{"text":")" + path + R"("},"lines":{"text":")" + text +
           R"(\n"},"line_number":)" + std::to_string(line) + "}}";
  }

  ScratchDir dir;

 private:
  EnvOverride home_, xdg_;
  int n_ = 0;
};

TEST_F(FakeRgTest, CommandLineAndStandardInput) {
  // Answers its command line, its standard input (lines joined by ";") and
  // its working directory as the text of one match.
  const std::string echo = fake(
      R"sh(printf '{"type":"match","data":{"path":{"text":"./a.txt"},"lines":{"text":"%s|%s|%s"},"line_number":1}}\n' "$*" "$(tr '\n' ';')" "$(pwd)")sh");
  auto r = grep_with(echo, "", "--pre=x", 5);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(debug_text(*r),
            "GrepResult { matches: [GrepMatch { file: \"a.txt\", line: 1, content: \"--json --no-messages "
            "--no-config --no-ignore-parent --no-require-git --max-count 5 -f - -- .|--pre=x;|" +
                dir / "base" + "\" }], count: 1 }");
  r = grep_with(echo, "a.txt", "x");
  ASSERT_TRUE(r.ok()) << error_text(r);
  ASSERT_EQ(r->count, 1u);
  EXPECT_EQ(r->matches[0].content, "--json --no-messages --no-config --no-ignore-parent --no-require-git -f - -- "
                                   "/dev/fd/3|x;|" + dir / "base");
}

// A list reaches rg on its standard input, each pattern in a group of its
// own, in one run; a pattern is checked alone first only where it could
// pair with a neighbour, and one that holds a line end goes as an argument.
TEST_F(FakeRgTest, AListIsOneRunUnlessAPatternCouldPairWithANeighbour) {
  // Logs each command line and its standard input, NUL-ended: the checks
  // run at once, in any order.
  const std::string logger = fake("printf '%s|%s\\0' \"$*\" \"$(cat)\" >> '" + dir / "log" + "'");
  auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", logger);
  ASSERT_TRUE(made.ok()) << error_text(made);
  const std::string check = "--quiet --no-messages --no-config -i ";
  const std::string search = "--json --no-messages --no-config --no-ignore-parent --no-require-git -i ";
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> checks;  // sorted
    std::string search;
  };
  const Case cases[] = {
      {{"alpha", "beta_2", "gamma.delta", "x+y", "[()]", "\\(a\\)", "(?i:b)", "--pre=x"},
       {},
       search + "-f - -- .|(?:alpha)\n(?:beta_2)\n(?:gamma.delta)\n(?:x+y)\n(?:[()])\n(?:\\(a\\))\n(?:(?i:b))\n"
                "(?:--pre=x)"},
      {{"a", "(?i)b", "c(", "[d", "e\\", "f)"},
       {check + "-f - -- /dev/null|(?i)b", check + "-f - -- /dev/null|[d", check + "-f - -- /dev/null|c(",
        check + "-f - -- /dev/null|e\\", check + "-f - -- /dev/null|f)"},
       search + "-f - -- .|(?:a)\n(?:(?i)b)\n(?:c()\n(?:[d)\n(?:e\\)\n(?:f))"},
      // The line feed closing the comment is kept, as this stand-in accepts it.
      {{"a", "(?x)b # c"},
       {check + "-e (?:(?x)b # c\n) -- /dev/null|", check + "-f - -- /dev/null|(?x)b # c"},
       search + "-f - -e (?:(?x)b # c\n) -- .|(?:a)"},
      {{"a\nb", "c"}, {}, search + "-f - -e (?:a\nb) -- .|(?:c)"},
      // A pattern given again is searched once.
      {{"a", "b", "a", "b"}, {}, search + "-f - -- .|(?:a)\n(?:b)"},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.patterns);
    ::unlink((dir / "log").c_str());
    auto r = made->grep("", std::span<const std::string>(c.patterns), true, true, std::nullopt, std::nullopt,
                        std::nullopt);
    ASSERT_TRUE(r.ok()) << name << ": " << error_text(r);
    std::vector<std::string> runs;
    const std::string log = dir.read("log");
    for (size_t at = 0, nul; (nul = log.find('\0', at)) != std::string::npos; at = nul + 1) {
      runs.push_back(log.substr(at, nul - at));
    }
    ASSERT_FALSE(runs.empty()) << name;
    EXPECT_EQ(runs.back(), c.search) << name;
    runs.pop_back();
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, c.checks) << name;
  }
}

// A stand-in that refuses every list whole: its parts are searched, their
// lines merged, and a refusal is a pattern's own.
TEST_F(FakeRgTest, AListRefusedOnlyWholeIsSearchedInParts) {
  const std::string program = fake(
      "p=$(cat)\n"
      "case \"$p\" in *\"\n\"*) printf 'regex parse error: %s\\n' \"$p\" >&2; exit 2;; esac\n"
      "case \" $* \" in *\" --quiet \"*) exit 1;; esac\n"
      "case \"$p\" in\n"
      "  one) printf '%s\\n' '" + event("./b.txt", "b1") + "' '" + event("./a.txt", "a2", 2) + "';;\n"
      "  two) printf '%s\\n' '" + event("./a.txt", "a1") + "' '" + event("./a.txt", "a2", 2) + "' '" +
      event("./c.txt", "c1") + "';;\n"
      "  bad) echo 'bad pattern' >&2; exit 2;;\n"
      "esac");
  auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", program);
  ASSERT_TRUE(made.ok()) << error_text(made);
  struct Case {
    std::vector<std::string> patterns;
    std::optional<size_t> node_limit;
    std::string want;
  };
  const std::string b1 = "GrepMatch { file: \"b.txt\", line: 1, content: \"b1\" }",
                    a1 = "GrepMatch { file: \"a.txt\", line: 1, content: \"a1\" }",
                    a2 = "GrepMatch { file: \"a.txt\", line: 2, content: \"a2\" }",
                    c1 = "GrepMatch { file: \"c.txt\", line: 1, content: \"c1\" }";
  const Case cases[] = {
      {{"one", "two"}, std::nullopt, "GrepResult { matches: [" + b1 + ", " + a1 + ", " + a2 + ", " + c1 + "], count: 4 }"},
      {{"two", "one"}, std::nullopt, "GrepResult { matches: [" + a1 + ", " + a2 + ", " + c1 + ", " + b1 + "], count: 4 }"},
      {{"one", "two"}, 3, "GrepResult { matches: [" + b1 + ", " + a1 + ", " + a2 + "], count: 3 }"},
      // A later part's line comes before one kept from an earlier part.
      {{"one", "two"}, 2, "GrepResult { matches: [" + b1 + ", " + a1 + "], count: 2 }"},
      // Accepted by the checks, refused by the search: rg failed for another
      // reason than a pattern, the server's failure.
      {{"one", "two", "bad"}, std::nullopt, "internal error: rg failed: bad pattern\n"},
  };
  for (const Case& c : cases) {
    auto r = made->grep("", std::span<const std::string>(c.patterns), true, false, c.node_limit, std::nullopt,
                        std::nullopt);
    EXPECT_EQ(r.ok() ? debug_text(*r) : error_text(r), c.want) << ::testing::PrintToString(c.patterns);
  }
}

// Once the answer of a split list is full, a file met later would come
// after all its lines: the search of the tree stops, and the part stopped
// (unless it filled the answer alone) and the parts left search only the
// files the answer holds, in one run; where their names do not fit in one,
// each part walks the tree once instead.
TEST_F(FakeRgTest, ASplitListStopsSearchingTheTreeOnceTheAnswerIsFull) {
  // Refuses every list whole and logs each search, and "done" with the
  // pattern where it ran to its end. Where a pattern matches through the
  // tree, and on the files named; "..." is far more lines than any answer
  // takes, in a file that comes after the others. "wide" and "late" each
  // match a line in 60 files of their own, whose names take more than any
  // run's arguments.
  const std::string log = dir / "log";
  const std::string w1 = event("./we[i]rd*.txt ", "w1"), w2 = event("./we[i]rd*.txt ", "w2", 2),
                    a1 = event("./a.txt", "a1"), a2 = event("./a.txt", "a2", 2), a5 = event("./a.txt", "a5", 5),
                    c1 = event("./c.txt", "c1"), many = "yes '" + event("./b.txt", "b2", 2) + "' | head -n 200000";
  auto answer = [](const std::string& p) { return "printf '%s\\n' " + p + ";;\n"; };
  const std::string long_dir(2000, 'd');
  std::string wide_events, late_events;
  for (int i = 0; i < 60; ++i) {
    wide_events += event("./" + long_dir + "/w" + std::to_string(i), "w") + "\n";
    late_events += event("./" + long_dir + "/l" + std::to_string(i), "l") + "\n";
  }
  dir.write("wide", wide_events);
  dir.write("late", late_events);
  const std::string program = fake(
      "p=$(cat)\n"
      "case \"$p\" in *\"\n\"*) echo refused >&2; exit 2;; esac\n"
      "case \" $* \" in *\" --quiet \"*) exit 1;; esac\n"
      "printf '%s|%s\\n' \"$*\" \"$p\" >> '" + log + "'\n"
      "case \"$p/$*\" in\n"
      "  fill/*\" -g \"*) " + answer("'" + w2 + "' '" + a2 + "'") +
      "  fill/*) printf '%s\\n' '" + w2 + "' '" + a2 + "'; " + many + ";;\n"
      "  early/*) " + answer("'" + a1 + "' '" + c1 + "'") +
      "  few/*) " + answer("'" + a5 + "'") +
      "  more/*\" -g \"*) " + answer("'" + a1 + "' '" + w2 + "'") +
      "  more/*) printf '%s\\n' '" + w2 + "' '" + c1 + "'; " + many + ";;\n"
      "  last/*) " + answer("'" + w1 + "'") +
      "  wide/*\" -g \"*|late/*\" -g \"*) ;;\n"
      "  wide/*|late/*) cat '" + dir / "" + "'\"$p\";;\n"
      "esac\n"
      "echo \"done $p\" >> '" + log + "'");
  auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", program);
  ASSERT_TRUE(made.ok()) << error_text(made);
  auto match = [](const std::string& file, int line) {
    return "GrepMatch { file: \"" + file + "\", line: " + std::to_string(line) + ", content: \"" +
           file.substr(0, 1) + std::to_string(line) + "\" }";
  };
  const std::string tree = "--json --no-messages --no-config --no-ignore-parent --no-require-git --max-count ";
  const std::string weird = "-g /we\\[i\\]rd\\*.txt[ ] ", a = "-g /a.txt ", c = "-g /c.txt ", rest = "-f - -- .|";
  struct Case {
    std::vector<std::string> patterns;
    size_t node_limit;
    std::string answer;
    std::string log;
  };
  std::string wide_answer;
  for (const auto& [name, count] : {std::pair{std::string("/w"), 60}, std::pair{std::string("/l"), 40}}) {
    for (int i = 0; i < count; ++i) {
      wide_answer += std::string(wide_answer.empty() ? "" : ", ") + "GrepMatch { file: \"" + long_dir + name +
                     std::to_string(i) + "\", line: 1, content: \"" + name.substr(1) + "\" }";
    }
  }
  const Case cases[] = {
      // The first part fills the answer: it is not searched again.
      {{"fill", "early"},
       2,
       match("we[i]rd*.txt ", 2) + ", " + match("a.txt", 1),
       tree + "2 " + rest + "fill\n" + tree + "2 " + weird + a + rest + "early\ndone early\n"},
      // The second does, with the answer holding a file it had not reached.
      {{"few", "more", "last"},
       3,
       match("a.txt", 1) + ", " + match("a.txt", 5) + ", " + match("we[i]rd*.txt ", 1),
       tree + "3 " + rest + "few\ndone few\n" + tree + "3 " + rest + "more\n" + tree + "3 " + a + weird + c + rest +
           "more\ndone more\n" + tree + "3 " + a + weird + rest + "last\ndone last\n"},
      // The second fills it with more files than one run names: it goes on
      // to its end, and the third walks the tree once.
      {{"wide", "late", "few"},
       100,
       wide_answer,
       tree + "100 " + rest + "wide\ndone wide\n" + tree + "100 " + rest + "late\ndone late\n" + tree + "100 " +
           rest + "few\ndone few\n"},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.patterns);
    ::unlink(log.c_str());
    auto r = made->grep("", std::span<const std::string>(c.patterns), true, false, c.node_limit, std::nullopt,
                        std::nullopt);
    ASSERT_TRUE(r.ok()) << name << ": " << error_text(r);
    EXPECT_EQ(debug_text(*r), "GrepResult { matches: [" + c.answer + "], count: " + std::to_string(c.node_limit) + " }")
        << name;
    EXPECT_EQ(dir.read("log"), c.log) << name;
  }
}

// A file named directly is read through the descriptor halvex opened and
// checked: the stand-in puts another file at its name before it reads, as
// a FIFO could be put there, and still reads what was checked. Its lines
// come as those of the file searched.
TEST_F(FakeRgTest, AFileNamedDirectlyIsReadThroughTheDescriptorChecked) {
  const std::string program = fake(
      "for a; do last=$a; done\n"
      "echo swapped > a.txt.new && mv a.txt.new a.txt\n"
      "printf '{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"%s\"},\"lines\":{\"text\":\"%s|%s\"},"
      "\"line_number\":1}}\\n' \"$last\" \"$last\" \"$(cat \"$last\")\"");
  auto r = grep_with(program, "a.txt", "x");
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(debug_text(*r),
            "GrepResult { matches: [GrepMatch { file: \".\", line: 1, content: \"/dev/fd/3|hello\" }], count: 1 }");
}

// rg reads by path: in a confined file system a line it answers counts
// only where its file, opened below the searched folder without following
// a link, holds that line at that number (a link swapped in during rg's
// walk led it elsewhere). One that a file as rg decodes it holds (a UTF-16
// one), or that rg could give only as bytes, counts; a followed file
// system takes rg's word.
TEST_F(FakeRgTest, AConfinedSearchKeepsOnlyTheLinesItsFilesHold) {
  dir.write("base/c.txt", "one\r\ntwo\n");
  dir.write("base/u.txt", std::string("\xFF\xFEs\0a\0m\0e\0\n\0", 12));
  dir.write("base/bytes.txt", "\xC3\x28\n");
  dir.write("elsewhere/d.txt", "secret\n");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "base/link").c_str()), 0);
  dir.write("events",
            event("./a.txt", "hello") + "\n" + event("./b.txt", "changed") + "\n" + event("./c.txt", "two\\r", 2) +
                "\n" + event("./c.txt", "three", 3) + "\n" + event("./link/d.txt", "secret") + "\n" +
                event("./gone.txt", "gone") + "\n" + event("./u.txt", "same") + "\n" +
                R"({"type":"match","data":{"path":{"text":"./bytes.txt"},"lines":{"bytes":"//79"},"line_number":1}})" +
                "\n");
  const std::string program = fake("cat '" + dir / "events" + "'");
  const std::vector<Match> kept = {{"a.txt", 1, "hello"}, {"bytes.txt", 1, ""}, {"c.txt", 2, "two"},
                                   {"u.txt", 1, "same"}};
  for (const auto links : {LocalFileSystem::Links::Confined, LocalFileSystem::Links::Followed}) {
    auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", program, links);
    ASSERT_TRUE(made.ok()) << error_text(made);
    auto r = made->grep("", "x", true, false, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << error_text(r);
    if (links == LocalFileSystem::Links::Confined) {
      EXPECT_EQ(sorted(*r), kept);
    } else {
      EXPECT_EQ(r->count, 8u);
    }
  }
}

TEST_F(FakeRgTest, EventLines) {
  dir.write("events", "\n" "not json\n" R"({"type":"begin","data":{"path":{"text":"./a.txt"}}})" "\n" +
                          event("./a.txt", "one\\r") + "\n" +
                          R"({"type":"match","data":{"path":{"text":"./b.txt"},"lines":{"bytes":"/w=="},"line_number":2}})" "\n" +
                          event(dir / "base/b.txt", "abs", 3) + "\n" + event(dir / "elsewhere.txt", "outside") + "\n" +
                          event("", "no path") + "\n" + R"({"type":"match","data":null})" "\n" +
                          R"({"type":"summary","data":{"elapsed_total":{"secs":0}}})" "\n" + event("./a.txt", "two", 2) +
                          "\n\xff\n" + event("./a.txt", "after a line that is not UTF-8", 9) + "\n");
  const std::string program = fake("cat '" + dir / "events" + "'");
  auto r = grep_with(program, "", "x");
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(sorted(*r), (std::vector<Match>{{"a.txt", 1, "one"}, {"a.txt", 2, "two"}, {"b.txt", 2, ""}, {"b.txt", 3, "abs"}}));
}

TEST_F(FakeRgTest, ExitStatusAndOutputVolume) {
  struct Case {
    std::string body;
    const char* want;
  };
  const std::string chatty = "head -c 3000000 /dev/zero | tr '\\0' e >&2\nprintf '%s\\n' '" + event("./a.txt", "hi") +
                             "'\nhead -c 3000000 /dev/zero | tr '\\0' e >&2\nexit 0";
  const Case cases[] = {
      {"echo 'bad pattern' >&2\nexit 2", "invalid operation: rg failed: bad pattern\n"},
      {"exit 1", "GrepResult { matches: [], count: 0 }"},
      // Only 0 and 1 answer: any other end fails, naming its status and the
      // first line of its error output (rg 13 panics with 101).
      {"echo noise >&2\nexit 3", "internal error: rg failed: exited with status 3: noise"},
      {"echo \"thread 'main' panicked: failed to spawn scoped thread\" >&2\necho more >&2\nexit 101",
       "internal error: rg failed: exited with status 101: thread 'main' panicked: failed to spawn scoped thread"},
      {"printf '%s\\n' '" + event("./a.txt", "hi") + "'\nexit 101", "internal error: rg failed: exited with status 101"},
      {chatty, "GrepResult { matches: [GrepMatch { file: \"a.txt\", line: 1, content: \"hi\" }], count: 1 }"},
  };
  for (const Case& c : cases) {
    auto r = grep_with(fake(c.body), "", "x");
    EXPECT_EQ(r.ok() ? debug_text(*r) : error_text(r), c.want) << c.body;
  }
}

// A run that a signal of another ends (the out-of-memory killer) answers
// an error, not the lines it gave: in a search, and in a check of the parts
// of a list it refused whole.
TEST_F(FakeRgTest, ARunKilledByAnotherIsAnError) {
  const std::string killed = "internal error: rg failed: killed by signal " + std::to_string(SIGKILL);
  const std::string search_dies = "printf '%s\\n' '" + event("./a.txt", "a") + "'\nkill -KILL $$";
  const std::string check_dies =
      "case \" $* \" in *\" --quiet \"*) echo checking >&2; kill -KILL $$;; esac\n"
      "case \"$(cat)\" in *\"\n\"*) echo refused >&2; exit 2;; esac\n"
      "printf '%s\\n' '" + event("./a.txt", "a") + "'";
  const std::pair<std::string, std::string> cases[] = {
      {search_dies, killed},
      {check_dies, "internal error: rg failed: checking\nkilled by signal " + std::to_string(SIGKILL)},
  };
  const std::vector<std::string> patterns = {"a", "b"};
  for (const auto& [body, want] : cases) {
    auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", fake(body));
    ASSERT_TRUE(made.ok()) << error_text(made);
    auto r = made->grep("", std::span<const std::string>(patterns), true, false, std::nullopt, std::nullopt,
                        std::nullopt);
    EXPECT_EQ(r.ok() ? debug_text(*r) : error_text(r), want) << body;
  }
}

TEST_F(FakeRgTest, KilledAtTheNodeLimit) {
  // Endless output: only the kill at the limit ends the search.
  const std::string endless = fake("exec yes '" + event("./a.txt", "y") + "'");
  auto r = grep_with(endless, "", "x", 2);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->count, 2u);
}

TEST_F(FakeRgTest, FallsBackWhenTheProgramIsGone) {
  const std::string program = fake("exit 2");
  auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", program);
  ASSERT_TRUE(made.ok() && made->rg_available());
  ASSERT_EQ(::unlink(program.c_str()), 0);
  auto r = made->grep("", "hello", true, false, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(sorted(*r), (std::vector<Match>{{"a.txt", 1, "hello"}, {"b.txt", 1, "hello"}}));

  auto absent = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", kNoProgram);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->rg_available());
  r = absent->grep("", "hello", true, false, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->count, 2u);
}

// What a pattern could do to its neighbours in an alternation of groups.
TEST(GrepPatternReach, PairsOnlyWhereItCould) {
  struct Case {
    const char* pattern;
    bool may_pair;
    bool may_end_in_comment;
  };
  const Case cases[] = {
      {"", false, false},           {"fastapi", false, false},      {"a.b*c+", false, false},
      {"(a|b)", false, false},      {"(?:a)", false, false},        {"(?i:a)", false, false},
      {"(?P<n>a)", false, false},   {"[()]", false, false},         {"[]a]", false, false},
      {"[^]a]", false, false},      {"[a[b]c]", false, false},      {"[[:alpha:]]", false, false},
      {"\\(", false, false},        {"[\\]]", false, false},        {"\\p{Lu}", false, false},
      {"\\x{28}", false, false},    {"a#b", false, false},          {"\\\\", false, false},
      {"(", true, false},           {")", true, false},             {"a)(", true, false},
      {"[", true, false},           {"[]", true, false},            {"[a[b]", true, false},
      {"a\\", true, false},         {"\\p{Lu", true, false},        {"(?i)a", true, false},
      {"a(?-i)b", true, false},     {"(?x)a b", true, false},       {"(?x)a # b", true, true},
      {"(?x:a) #", true, true},     {"[(?x)]", false, false},       {"\\(?x)", true, false},
  };
  for (const Case& c : cases) {
    const localfs::PatternReach reach = localfs::pattern_reach(c.pattern);
    EXPECT_EQ(reach.may_pair, c.may_pair) << c.pattern;
    EXPECT_EQ(reach.may_end_in_comment, c.may_end_in_comment) << c.pattern;
  }
}

// A named group made a plain one, only where that is all it changes.
TEST(GrepPatternReach, NamedGroupsMadePlain) {
  const std::pair<const char*, const char*> cases[] = {
      {"(?P<n>a)", "(?:a)"},
      {"(?i)(?P<n>a)|(?P<m_2>b)", "(?i)(?:a)|(?:b)"},
      {"(a)(?:b)(?i:c)", "(a)(?:b)(?i:c)"},
      {"\\\\(?P<n>a)", "\\\\(?:a)"},
      {"\\p{L}(?P<n>a)\\x{28}", "\\p{L}(?:a)\\x{28}"},
      {"[]](?P<n>a)", "[]](?:a)"},
      {"[a[b]](?P<n>a)", "[a[b]](?:a)"},
      // As it is: escaped, in a class, under the "x" flag, a name not every
      // rg takes or given twice, and a class or escape left open.
      {"\\(?P<n>a\\)", "\\(?P<n>a\\)"},
      {"[(?P<n>]", "[(?P<n>]"},
      {"(?x)(?P<n>a)", "(?x)(?P<n>a)"},
      {"(?P<n>a)(?-x:b)", "(?P<n>a)(?-x:b)"},
      {"(?P<n.a>a)", "(?P<n.a>a)"},
      {"(?P<1>a)", "(?P<1>a)"},
      {"(?P<>a)", "(?P<>a)"},
      {"(?P<n", "(?P<n"},
      {"(?P<n>a)(?P<n>b)", "(?P<n>a)(?P<n>b)"},
      {"(?P<n>a)[b", "(?P<n>a)[b"},
      {"(?P<n>a)\\", "(?P<n>a)\\"},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(localfs::without_group_names(pattern), want) << pattern;
}

TEST(GrepPaths, ExcludePrefixAndDepth) {
  struct Case {
    const char* searched;
    const char* exclude;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/b/d", "sub", std::nullopt},   {"/b/d", "d/sub", "sub"},    {"/b/d", "/d/sub//", "sub"},
      {"/b/d", "", "."},               {"/b/d", "/", "."},          {"/b/d", "d", "."},
      {"/b/d/x", "d", "."},            {"/b/d", "d/./sub", "sub"},  {"/b", "a/b", "a/b"},
      {"/b/d", "//b/d/z", "z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localfs::exclude_to_query_root_relative_path("/b", c.searched, c.exclude), c.want)
        << c.searched << " " << c.exclude;
  }
  const std::pair<const char*, size_t> depths[] = {{"", 0}, {".", 0}, {"a.txt", 1}, {"a/b.txt", 2}, {"a//b.txt", 2}};
  for (auto [rel, want] : depths) EXPECT_EQ(localfs::virtual_depth(rel), want) << rel;
  EXPECT_EQ(localfs::local_to_query_relative_path("/b/d", "/b/d/./x/y"), "x/y");
  EXPECT_EQ(localfs::local_to_query_relative_path("/b/d/", "/b/d"), ".");
  EXPECT_EQ(localfs::local_to_query_relative_path("/b/d", "/b/dx"), std::nullopt);
  EXPECT_EQ(localfs::local_to_query_relative_path("/b/d", "/b/d/\xff"), "\uFFFD");
}

}  // namespace
}  // namespace ghcore
