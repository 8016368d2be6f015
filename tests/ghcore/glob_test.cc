/*
 * Tests glob pattern compiling and matching against an oracle fixture, recursive "**" segments,
 * the byte-wise Gitignore flavor, relative path normalization, and the scope and offset of
 * continuation tokens. compile_text reduces a compile to "ok" or its error text. glob_matches also
 * records a failed compile as a test failure before matching. Fixture rows named in the two
 * difference sets must disagree with the oracle rather than agree.
 */
#include "ghcore/core/glob.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "base/hash.h"
#include "support/oracle_fixture.h"

namespace ghcore::glob {
namespace {

using halvex::testing::read_oracle_fixture;

std::string compile_text(std::string_view pattern, Flavor flavor = Flavor::Glob) {
  auto m = Matcher::compile(pattern, flavor);
  return m.ok() ? "ok" : m.error();
}

bool glob_matches(std::string_view pattern, std::string_view path, Flavor flavor = Flavor::Glob) {
  auto m = Matcher::compile(pattern, flavor);
  EXPECT_TRUE(m.ok()) << pattern << ": " << (m.ok() ? "" : m.error());
  // A pattern that fails to compile counts as no match, after the expectation above has already
  // failed the test.
  return m.ok() && m.value().matches(path);
}

TEST(GlobSyntax, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"[", "error parsing glob '[': unclosed character class; missing ']'"},
      {"a/[!]", "error parsing glob 'a/[!]': unclosed character class; missing ']'"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"[ê-é]", "error parsing glob '[ê-é]': invalid range; 'ê' > 'é'"},
      {"{a,{b,c}}", "ok"},
      {"[{]", "ok"},
      {"[}]", "ok"},
      {"a,b", "ok"},
      {"[]]", "ok"},
      {"**", "ok"},
  };
  for (auto [pattern, want] : cases) EXPECT_EQ(compile_text(pattern), want) << pattern;
}

// Where the crate version that produced the fixture and this matcher part on
// purpose: nested groups are accepted and a "}" without "{" is refused, as
// later versions of the crate do.
const std::set<std::string> kSyntaxDifferences = {"}", "a}", "a{b}c}", "{a,{b,c}}", "{{a}}"};

// Each row is a pattern and the oracle's verdict text. For a listed row the verdict must flip:
// where the oracle says "ok" this matcher must refuse, and where the oracle refuses this matcher
// must accept.
TEST(GlobSyntax, AgreesWithOracle) {
  for (const auto& row : read_oracle_fixture("ghcore", "glob_syntax.txt")) {
    ASSERT_EQ(row.size(), 2u);
    const std::string got = compile_text(row[0]);
    if (kSyntaxDifferences.count(row[0])) {
      EXPECT_NE(got, row[1]) << row[0];
      // For example, "{a,{b,c}}" gets "ok" here while the oracle row holds an error, so got ==
      // "ok" is true and row[1] != "ok" is true.
      EXPECT_EQ(got == "ok", row[1] != "ok") << row[0];
    } else {
      EXPECT_EQ(got, row[1]) << row[0];
    }
  }
}

// Pairs where a pattern's "?" or class matches one character here (the crate
// matches one byte), or where a class would match "/".
const std::set<std::pair<std::string, std::string>> kMatchDifferences = {
    {"?", "é"},    {"??", "é"},   {"a?", "aé"},    {"[!a]", "é"},  {"[^a]", "é"},
    {"[!a]", "/"}, {"[^a]", "/"}, {"[!é]", "/"},   {"[é]", "é"},   {"[/]", "/"},
    {"a[/]b", "a/b"}, {"[.-0]", "/"}, {"??", "éa"}, {"??", "aé"}, {"[!/]", "é"},
};

TEST(GlobMatch, AgreesWithOracle) {
  // Collects the listed pairs that the fixture actually contains.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& row : read_oracle_fixture("ghcore", "glob_match.txt")) {
    ASSERT_EQ(row.size(), 3u);
    const bool want = row[2] == "1";
    const bool got = glob_matches(row[0], row[1]);
    if (kMatchDifferences.count({row[0], row[1]})) {
      seen.insert({row[0], row[1]});
      EXPECT_NE(got, want) << row[0] << " vs " << row[1];
    } else {
      EXPECT_EQ(got, want) << row[0] << " vs " << row[1];
    }
  }
  // Every listed difference must appear in the fixture, so an entry the fixture no longer holds
  // fails here.
  EXPECT_EQ(seen, kMatchDifferences);
}

// "**" only spans whole segments ("a**" does not cross "/"), and a plain "*" never crosses "/".
// "?", "*" and "**" all match a line feed.
TEST(GlobMatch, RecursiveSegments) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"x/**", "x", false},        {"x/**", "x/y", true},          {"x/**", "x/y/z", true},
      {"**/x", "x", true},         {"**/x", "a/b/x", true},        {"**/x", "ax", false},
      {"a/**/b", "a/b", true},     {"a/**/b", "a/c/d/b", true},    {"a/**/b", "ab", false},
      {"a**", "a/b", false},       {"**b", "a/b", false},          {"*.md", "b/c.md", false},
      {"**/*.md", "b/c.md", true}, {"**", "a/b/c", true},          {"src/*.rs", "src/a/b.rs", false},
      {"{a,b{c,d}}/x", "bd/x", true}, {"{a,b{c,d}}/x", "b/x", false}, {"a{b,}", "a", false},
      {"?", "\n", true},           {"*", "a\nb", true},            {"**", "a\n/b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
}

TEST(GlobMatch, IgnoreLinesMatchBytes) {
  EXPECT_FALSE(glob_matches("?", "é", Flavor::Gitignore));
  EXPECT_TRUE(glob_matches("??", "é", Flavor::Gitignore));
  EXPECT_TRUE(glob_matches("a[/]b", "a/b", Flavor::Gitignore));
  EXPECT_TRUE(glob_matches("[", "[", Flavor::Gitignore));
  EXPECT_TRUE(glob_matches("a[b", "a[b", Flavor::Gitignore));
  EXPECT_TRUE(glob_matches("*.[ch", "x.[ch", Flavor::Gitignore));
  EXPECT_EQ(compile_text("[z-a", Flavor::Gitignore), "error parsing glob '[z-a': invalid range; 'z' > 'a'");
}

// Drops "." segments and repeated, leading and trailing slashes; ".." is kept as it stands, and a
// name merely starting with "." is untouched.
TEST(GlobPaths, NormalizeRelPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"./a//b/", "a/b"}, {"/", ""}, {".", ""}, {"", ""}, {"a/./b", "a/b"}, {"..", ".."}, {".a", ".a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_rel_path(in), want) << in;
}

TEST(GlobTokens, ScopeAndOffset) {
  // The hash input is built by hand: path, pattern, NUL bytes, and UINT64_MAX in decimal. The size
  // check pins the layout at 32 bytes.
  std::string bytes = "docs";
  bytes += '\0';
  bytes += "*.md";
  bytes += '\0';
  bytes += '\0';
  bytes += '\0';
  bytes += "18446744073709551615";
  ASSERT_EQ(bytes.size(), 32u);
  const std::string scope = token_scope("docs", "*.md", false, std::nullopt);
  EXPECT_EQ(scope, halvex::base::sha256_hex(bytes));
  EXPECT_EQ(scope.size(), 64u);
  // An offset token is the scope, a colon, and the offset in decimal.
  EXPECT_EQ(encode_offset_token(7, "docs", "*.md", false, std::nullopt), scope + ":7");
  EXPECT_NE(token_scope("docs", "*.md", true, std::nullopt), scope);
  EXPECT_NE(token_scope("docs/", "*.md", false, std::nullopt), scope);
  EXPECT_NE(token_scope("docs", "*.md", false, 3), scope);
  // An absent max_depth hashes the same as UINT64_MAX.
  EXPECT_EQ(token_scope("docs", "*.md", false, UINT64_MAX), scope);

  // Accepts decimal digits with at most one leading "+", up to UINT64_MAX. An empty string, a lone
  // or doubled sign, "-", a stray non-digit or space, and one past UINT64_MAX all give nullopt.
  const std::pair<const char*, std::optional<uint64_t>> offsets[] = {
      {"3", 3}, {"+3", 3}, {"0", 0}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt}, {" 1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (auto [text, want] : offsets) EXPECT_EQ(parse_offset(text), want) << text;
}

}  // namespace
}  // namespace ghcore::glob
