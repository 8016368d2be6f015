#include "search/scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"

namespace halvex::scoring {
namespace {

using Strings = std::vector<std::string>;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RankingTokens, Table) {
  struct Case {
    const char* text;
    Strings expected;
  };
  const Case cases[] = {
      {"", {}},
      {"the and of please current", {}},
      {"Hello, World!", {"hello", "world"}},
      {"src/main.rs", {"src/main.rs", "src", "main", "rs"}},
      {"x-ray", {"x-ray", "ray"}},
      {"readme readme", {"readme", "readme"}},
      {"a_b_c", {"a_b_c"}},
      {"the-end", {"the-end", "end"}},
      {"the_a", {"the_a"}},
      {"v1.2.3", {"v1.2.3", "v1"}},
      {"Store::open", {"store", "open"}},
      // Separator-only words are tokens too.
      {"input / output", {"input", "/", "output"}},
      {"a . b", {".", "b"}},
      // CJK runs: one character alone, otherwise overlapping bigrams.
      {"中", {"中"}},
      {"中文", {"中文"}},
      {"中文分词", {"中文", "文分", "分词"}},
      {"abc中文def", {"abc", "中文", "def"}},
      {"カタカナ", {"カタ", "タカ", "カナ"}},
      {"한국어", {"한국", "국어"}},
      // Outside the four CJK ranges ideographs are ordinary letters.
      {"\U00020000\U00020001", {"\U00020000\U00020001"}},
      {"\uF900\uF901", {"\uF900\uF901"}},
      // Each character is lowered on its own: no final sigma.
      {"ΣΑΣ", {"σασ"}},
      {"İx", {"i\u0307x"}},
      {"Ünïcödé Straße", {"ünïcödé", "straße"}},
      {"٣٤ x²", {"٣٤", "x²"}},
      {"tab\there\nnew", {"tab", "here", "new"}},
      // An invalid byte separates words.
      {"ab\xFF" "cd", {"ab", "cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.expected) << c.text;
}

TEST(RankingTokens, Stopwords) {
  for (const char* w : {"a", "an", "or", "to", "of", "in", "on", "is", "be", "the", "and", "for", "are", "this", "that",
                        "please", "current"}) {
    EXPECT_TRUE(is_stopword(w)) << w;
  }
  for (const char* w : {"", "The", "at", "currently", "it"}) EXPECT_FALSE(is_stopword(w)) << w;
}

TEST(RankingClauses, PositiveClauses) {
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"Fix build-2024.log, don't touch main.rs", "Fix build-2024.log, "},
      {"never do that", ""},
      {"use it whenever, fix x", " fix x "},
      {"Do Not add; keep\nthis", " keep\n this "},
      {"MUST NOT break it", ""},
      {"修复登录，不要修改测试", "修复登录， "},
      {"一。二；禁止三", "一。 二； "},
      {"plain", "plain "},
  };
  for (const auto& c : cases) EXPECT_EQ(positive_clauses(c.query), c.expected) << c.query;
}

TEST(RankingAnchors, ExtractAnchors) {
  struct Case {
    const char* text;
    Strings expected;
  };
  const Case cases[] = {
      {"no anchors", {}},
      {"how does `Store::open` work", {"store::open"}},
      {"a `B` c `d", {"b", "d"}},
      {"`` ` x `", {"x"}},
      {"`  ` and ` Ünï `", {"ünï"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_anchors(c.text), c.expected) << c.text;
}

TEST(RankingAnalysis, Table) {
  struct Case {
    const char* query;
    QueryAnalysis expected;
  };
  const Case cases[] = {
      {"Fix build-2024.log, don't touch main.rs",
       {"Fix build-2024.log,", {"fix", "build-2024.log", "build", "2024", "log"}, {"build-2024.log"}, false, false}},
      {"how does `Store::open` work",
       {"how does `Store::open` work", {"how", "does", "store", "open", "work"}, {"store::open"}, false, false}},
      {"rel-2.1 rel-2.10", {"rel-2.1 rel-2.10", {"rel-2.1", "rel", "rel-2.10", "10"}, {"rel-2.10"}, false, false}},
      {"see notes.md and a/b", {"see notes.md and a/b", {"see", "notes.md", "notes", "md", "a/b"}, {"notes.md", "a/b"}, false, false}},
      {"  never do that  ", {"never do that", {"never", "do"}, {}, false, false}},
      // A token of separators only is no anchor: it would match every URI.
      {"input / output", {"input / output", {"input", "/", "output"}, {}, false, false}},
      {"`x` x/y `X` x/y", {"`x` x/y `X` x/y", {"x", "x/y"}, {"x", "x/y"}, false, false}},
      {"Resolve the CONFLICT", {"Resolve the CONFLICT", {"resolve", "conflict"}, {}, true, false}},
      {"记忆治理", {"记忆治理", {"记忆", "忆治", "治理"}, {}, true, false}},
      {"deploy Workflow", {"deploy Workflow", {"deploy", "workflow"}, {}, false, true}},
      {"skills, never conflict", {"skills,", {"skills"}, {}, false, true}},
      {"", {"", {}, {}, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(analyze_query(c.query), c.expected) << c.query;
}

TEST(RankingAnalysis, Unique) {
  EXPECT_EQ(unique({"b", "a", "b", "c", "a"}), (Strings{"b", "a", "c"}));
  EXPECT_EQ(unique({}), Strings{});
}

TEST(RankingBm25, Table) {
  using Docs = std::vector<Strings>;
  struct Case {
    const char* name;
    Strings terms;
    Docs docs;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"no terms", {}, {{"x"}, {"y"}}, {0.0f, 0.0f}},
      {"no documents", {"x"}, {}, {}},
      // N 2, df 1: idf ln 2, dl = avgdl, so the sum is ln 2 and the score 1/2.
      {"one of two", {"x"}, {{"x"}, {"y"}}, {0.5f, 0.0f}},
  };
  for (const auto& c : cases) {
    const auto got = bm25_scores(c.terms, c.docs);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << c.name << " " << i;
  }
  // "document without the term": the third document scores exactly zero.
  const auto zero = bm25_scores({"x"}, Docs{{"x"}, {"y"}, {}});
  EXPECT_EQ(zero[1], 0.0f);
  EXPECT_EQ(zero[2], 0.0f);
}

TEST(RankingBm25, Shape) {
  // More occurrences score higher, a longer document lower, and a large sum
  // saturates at exactly 1 once in 32 bits.
  const std::vector<Strings> docs = {{"x", "y"}, {"x", "x"}, {"x", "y", "y", "y", "y", "y"}, {"z"}, {"z"}, {"z"}};
  const auto s = bm25_scores({"x"}, docs);
  EXPECT_GT(s[1], s[0]);
  EXPECT_GT(s[0], s[2]);
  EXPECT_GT(s[2], 0.0f);
  Strings many(200, "q");
  std::vector<Strings> saturating = {many, {"w"}, {"w"}, {"w"}, {"w"}, {"w"}, {"w"}, {"w"}};
  Strings terms;
  for (int i = 0; i < 40; ++i) terms.push_back("q");
  EXPECT_EQ(bm25_scores(terms, saturating)[0], 1.0f);
}

TEST(RankingBm25, CountedDocumentsScoreAsTheirTokens) {
  // Enough documents for the counting to be shared out over threads.
  std::vector<Strings> docs = {{"x", "y"}, {"x", "x"}, {}, {"y", "é", "x/y"}};
  for (int i = 0; i < 2500; ++i) docs.push_back({"w" + std::to_string(i % 97), i % 5 == 0 ? "x" : "y", "z"});
  std::vector<TermCounts> counted;
  for (const auto& d : docs) counted.emplace_back(d);
  std::vector<const TermCounts*> borrowed;
  for (const auto& c : counted) borrowed.push_back(&c);
  for (const Strings& terms : {Strings{"x"}, Strings{"x", "y", "x"}, Strings{"é", "x/y", "none"}, Strings{"w3", "z"}}) {
    EXPECT_EQ(bm25_scores(terms, borrowed), bm25_scores(terms, docs)) << terms.size();
  }
  EXPECT_EQ(counted[1].count("x"), 2u);
  EXPECT_EQ(counted[1].count("y"), 0u);
  EXPECT_EQ(counted[3].length(), 3u);
}

TEST(RankingBm25, HitsScoreAsCountedDocuments) {
  // Counted from either side: records with fewer distinct tokens than the
  // query has terms, and with more.
  Strings terms;
  for (int i = 0; i < 40; ++i) terms.push_back("t" + std::to_string(i));
  std::vector<Strings> docs = {{"t1", "t1", "t7", "x"}, {}, {"y"}, {"t39", "t0"}};
  Strings wide;
  for (int i = 0; i < 60; ++i) wide.push_back("w" + std::to_string(i));
  wide.insert(wide.end(), {"t3", "t3", "t3", "t20"});
  docs.push_back(wide);
  std::vector<TermCounts> counted;
  for (const auto& d : docs) counted.emplace_back(d);
  std::vector<const TermCounts*> borrowed;
  for (const auto& c : counted) borrowed.push_back(&c);

  const TermLookup lookup(terms);
  TermHits hits;
  for (const auto& c : counted) lookup.add_document(c, hits);
  ASSERT_EQ(hits.documents(), docs.size());
  for (size_t d = 0; d < docs.size(); ++d) {
    EXPECT_EQ(hits.length(d), docs[d].size());
    for (uint32_t t = 0; t < terms.size(); ++t) EXPECT_EQ(hits.count(d, t), counted[d].count(terms[t])) << d << " " << t;
    for (const TermHits::Hit* h = hits.begin(d); h + 1 < hits.end(d); ++h) EXPECT_LT(h->term, (h + 1)->term);
  }
  EXPECT_EQ(bm25_scores(terms.size(), hits), bm25_scores(terms, borrowed));

  // The first documents of one table appended to another.
  TermHits first_two;
  first_two.append(hits, 2);
  ASSERT_EQ(first_two.documents(), 2u);
  EXPECT_EQ(first_two.count(0, 1), 2u);
  EXPECT_EQ(first_two.length(1), 0u);
}

// Which needles occur in a text, and the first of them, searched one by one.
size_t searched_count(const Strings& needles, std::string_view text) {
  size_t n = 0;
  for (const auto& needle : needles) n += text.find(needle) != std::string_view::npos;
  return n;
}
size_t searched_first(const Strings& needles, std::string_view text) {
  for (size_t i = 0; i < needles.size(); ++i) {
    if (text.find(needles[i]) != std::string_view::npos) return i;
  }
  return needles.size();
}

TEST(RankingNeedles, FinderAgreesWithSearchingEach) {
  // Enough needles of few lengths for a finder: overlapping ones, ones that
  // are prefixes of others, multibyte ones.
  Strings needles = {"ab", "abc", "bca", "zz", "é", "éé", "x/y"};
  for (int i = 0; i < 200; ++i) needles.push_back("n" + std::to_string(i % 100) + (i < 100 ? "" : "x"));
  ASSERT_NE(NeedleFinder::for_many(needles), nullptr);
  const NeedleFinder finder(needles);
  const std::string texts[] = {
      "", "a", "ab", "abcabca", "zzz", "ééé", "see x/y and n42 then n7x", "n99xn1", "no match here",
      "n5" + repeat("-", 300) + "ab", repeat("n17x", 50),
  };
  for (const auto& text : texts) {
    EXPECT_EQ(finder.count(needles, text), searched_count(needles, text)) << text;
    EXPECT_EQ(finder.first(needles, text), searched_first(needles, text)) << text;
  }
  // Few needles, an empty one, or as many lengths as needles: searched for
  // one by one.
  EXPECT_EQ(NeedleFinder::for_many({"a", "b"}), nullptr);
  Strings with_empty = needles;
  with_empty.push_back("");
  EXPECT_EQ(NeedleFinder::for_many(with_empty), nullptr);
  Strings lengths;
  for (int i = 1; i <= 80; ++i) lengths.push_back(repeat("q", static_cast<size_t>(i)));
  EXPECT_EQ(NeedleFinder::for_many(lengths), nullptr);
}

TEST(RankingNeedles, LongQueryMatchesAsShortOnes) {
  // A query of many anchors gets their finder, and one of its terms when
  // asked; anchors and excerpts come out as they would with each searched
  // for.
  std::string query = "needle ";
  for (int i = 0; i < 300; ++i) query += "dir" + std::to_string(i) + "/f.md w" + std::to_string(i) + " ";
  QueryAnalysis fast = analyze_query(query);
  ASSERT_NE(fast.anchor_finder, nullptr);
  EXPECT_EQ(fast.term_finder, nullptr);
  fast.term_finder = NeedleFinder::for_many(fast.terms);
  ASSERT_NE(fast.term_finder, nullptr);
  QueryAnalysis slow = fast;
  slow.anchor_finder = nullptr;
  slow.term_finder = nullptr;
  EXPECT_EQ(fast, slow);
  const std::string texts[] = {
      "nothing",
      "DIR7/F.MD and dir250/f.md, dir7/f.md again",
      repeat("z", 2000) + "w299" + repeat("y", 500) + "needle",
      repeat("z", 1500) + "DIR42/f.md" + repeat("y", 1500) + "dir3/f.md",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(exact_anchor_matches(fast, text), exact_anchor_matches(slow, text)) << text.substr(0, 40);
    EXPECT_EQ(matching_excerpt(text, fast), matching_excerpt(text, slow)) << text.substr(0, 40);
    const auto frequency = [](size_t term) { return uint64_t{term % 7}; };
    EXPECT_EQ(rarest_term_excerpt(text, fast, frequency), rarest_term_excerpt(text, slow, frequency))
        << text.substr(0, 40);
  }
  EXPECT_EQ(exact_anchor_matches(fast, texts[1]), 2u);
}

TEST(RankingAnalysis, LongQueryTokensAsShortOnes) {
  // A query long enough to be tokenized in pieces: words that run on past
  // where a piece would end, CJK runs, separators and non-ASCII letters.
  const Strings parts = {"alpha-beta", "中文字符", "x/y.z", "Straße", "v1.2", "ÉCOLE", "data_set", "検索"};
  std::string query;
  for (size_t i = 0; query.size() < 300000; ++i) {
    query += parts[i % parts.size()] + std::to_string(i % 1000);
    if (i % 7 == 0) query += repeat("q", 70000 * (i % 3 == 0));
    query += i % 5 == 0 ? "\t" : i % 11 == 0 ? "中" : " ";
  }
  const QueryAnalysis a = analyze_query(query);
  EXPECT_EQ(a.terms, unique(tokens(a.text)));
}

TEST(RankingAnchors, ExactMatches) {
  const QueryAnalysis a = analyze_query("`Store::open` and src/lib.rs");
  ASSERT_EQ(a.anchors, (Strings{"store::open", "src/lib.rs"}));
  struct Case {
    const char* text;
    size_t expected;
  };
  const Case cases[] = {
      {"nothing here", 0},
      {"calls STORE::OPEN twice: store::open", 1},
      {"see SRC/LIB.RS then Store::Open", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(exact_anchor_matches(a, c.text), c.expected) << c.text;
}

TEST(RankingJaccard, Table) {
  struct Case {
    const char* a;
    const char* b;
    float expected;
  };
  const Case cases[] = {
      {"alpha beta", "alpha beta", 1.0f},
      {"alpha beta", "Beta ALPHA alpha", 1.0f},
      {"alpha", "", 0.0f},
      {"the", "the", 0.0f},
      {"alpha beta", "beta gamma", 1.0f / 3.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(jaccard(c.a, c.b), c.expected) << c.a << " | " << c.b;
}

// "stem0 stem1 ..." for the numbers in [from, to).
std::string numbered_words(int from, int to, const std::string& stem) {
  std::string out;
  for (int i = from; i < to; ++i) out += stem + std::to_string(i) + " ";
  return out;
}

TEST(RankingJaccard, TokenSetsGiveTheSameValue) {
  // Every pair of these, with one TokenSets for all of them: duplicates,
  // stop words only, empty, case that lowers to more bytes, separators and
  // their parts, CJK bigrams, invalid bytes.
  const std::vector<std::string> texts = {
      "",
      "the and of",
      "alpha beta",
      "Beta ALPHA alpha alpha",
      "alpha beta gamma delta",
      "Straße STRASSE strasse",
      "İstanbul istanbul",
      "a.b-c x/y foo_bar",
      "a b c x y foo bar",
      "搜索引擎 数据库 搜索",
      "搜 索",
      "config \xFF\xFE value",
      "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 x1 x2 x3",
      "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 y1 y2 y3",
      // Thousands of distinct tokens, numbered as the sets grow.
      numbered_words(0, 3000, "t"),
      numbered_words(1500, 4500, "t"),
  };
  // A table sized for a few bytes grows many times; one sized for all of
  // them never does. Both number alike.
  for (const size_t sized_for : {size_t{0}, size_t{1} << 16}) {
    TokenSets sets(sized_for);
    std::vector<std::vector<uint32_t>> of, distinct;
    for (const auto& t : texts) of.push_back(sets.of(t));
    // The same sets in the order their tokens first occur.
    for (const auto& t : texts) distinct.push_back(sets.distinct(t));
    for (size_t i = 0; i < texts.size(); ++i) {
      std::vector<uint32_t> sorted = distinct[i];
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, of[i]) << texts[i];
      const TokenBits bits(distinct[i]);
      for (size_t j = 0; j < texts.size(); ++j) {
        const float want = jaccard(texts[i], texts[j]);
        const float got = set_jaccard(of[i], of[j]);
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << texts[i] << " | " << texts[j] << ": " << got;
        const float by_bits = bits.jaccard(distinct[j]);
        EXPECT_EQ(std::memcmp(&want, &by_bits, sizeof want), 0) << texts[i] << " | " << texts[j] << ": " << by_bits;
      }
    }
  }
  TokenSets sets;
  std::vector<std::vector<uint32_t>> of;
  for (const auto& t : texts) of.push_back(sets.of(t));
  EXPECT_EQ(set_jaccard(of[12], of[13]), 0.76f);
  EXPECT_TRUE(of[0].empty());
  EXPECT_TRUE(of[1].empty());
  EXPECT_EQ(of[3].size(), 2u);
}

TEST(RankingExcerpt, Table) {
  const std::string ellipsis = "\u2026";
  const QueryAnalysis needle = analyze_query("needle");
  const std::string at400 = repeat("é", 400) + "needle" + repeat("é", 900);
  const std::string at401 = repeat("é", 401) + "needle" + repeat("é", 900);
  const std::string late = repeat("x", 2000) + "needle" + repeat("y", 100);
  struct Case {
    const char* name;
    std::string text;
    QueryAnalysis analysis;
    std::string expected;
  };
  const Case cases[] = {
      {"short text whole", "no match at all", needle, "no match at all"},
      {"1200 characters whole", repeat("é", 1200), needle, repeat("é", 1200)},
      {"1201 characters, no match", repeat("é", 1201), needle, repeat("é", 1200)},
      {"match at 400", at400, needle, repeat("é", 400) + "needle" + repeat("é", 794) + ellipsis},
      {"match at 401", at401, needle, ellipsis + repeat("é", 400) + "needle" + repeat("é", 794) + ellipsis},
      {"window reaching the end", late, needle, ellipsis + repeat("x", 400) + "needle" + repeat("y", 100)},
      // The first anchor wins over an earlier term.
      {"anchor before term", repeat("a", 500) + "needle" + repeat("b", 500) + "x/y" + repeat("c", 500),
       analyze_query("needle x/y"), ellipsis + repeat("b", 400) + "x/y" + repeat("c", 500)},
      // Lowering İ doubles its characters, so the position overshoots the
      // original text: clamped, never sliced inside a character.
      {"position past the original", repeat("İ", 1300) + "needle", needle, ellipsis},
      // Long texts are lowered piece by piece up to the first match: a match
      // far in, a word whose lowercase depends on what follows it where a
      // piece could end (Σ within a word is σ), and a first anchor the text
      // lacks (the whole text is searched for it before a later one counts).
      {"match far in", repeat("a ", 3000) + "needle" + repeat("b", 100), needle,
       ellipsis + repeat("a ", 200) + "needle" + repeat("b", 100)},
      {"sigma where a piece could end", repeat("a ", 2046) + "ΑΣΑ end", analyze_query("ασα"),
       ellipsis + repeat("a ", 200) + "ΑΣΑ end"},
      {"first anchor absent", repeat("a ", 3000) + "w/z" + repeat("c", 10) + repeat("d ", 3000),
       analyze_query("x/y w/z"), ellipsis + repeat("a ", 200) + "w/z" + repeat("c", 10) + repeat("d ", 393) + "d" + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(matching_excerpt(c.text, c.analysis), c.expected) << c.name;
}

// An agent's excerpt centres on the anchor, else on the word that tells this
// text from the others: the rarest term it holds, the longer on a tie.
TEST(RankingExcerpt, RarestTermOrAnchor) {
  const std::string ellipsis = "\u2026";
  // "how" in every document, "deno" in 3, "npm" and "cache" in 40.
  const std::map<std::string, uint64_t> frequency = {{"how", 900}, {"deno", 3}, {"npm", 40}, {"cache", 40}};
  auto excerpt = [&](const std::string& text, const std::string& query) {
    const QueryAnalysis a = analyze_query(query);
    std::vector<std::string> asked;
    std::string out = rarest_term_excerpt(text, a, [&](size_t term) {
      asked.push_back(a.terms[term]);
      auto at = frequency.find(a.terms[term]);
      return at == frequency.end() ? uint64_t{0} : at->second;
    });
    for (const auto& t : asked) EXPECT_NE(base::to_lowercase(text).find(t), std::string::npos) << t << " not held";
    return out;
  };
  const std::string lead = repeat("a", 400);
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"short text whole", "how deno works", "how does deno resolve npm", "how deno works"},
      {"rarest, not first in the query", "how " + repeat("x", 1000) + lead + "Deno" + repeat("y", 900),
       "how does deno resolve npm", ellipsis + lead + "Deno" + repeat("y", 796) + ellipsis},
      {"a term the text lacks is passed over", "how " + repeat("x", 1000) + lead + "npm" + repeat("y", 900),
       "how does deno resolve npm", ellipsis + lead + "npm" + repeat("y", 797) + ellipsis},
      {"a tie goes to the longer term", repeat("x", 1000) + "npm " + lead + "cache" + repeat("y", 900),
       "npm cache", ellipsis + lead + "cache" + repeat("y", 795) + ellipsis},
      {"the anchor before any term", repeat("x", 1000) + "deno " + lead + "x/y" + repeat("y", 900),
       "deno x/y", ellipsis + lead + "x/y" + repeat("y", 797) + ellipsis},
      {"no term held: the start", repeat("z", 1300), "deno", repeat("z", 1200)},
      // Inside a longer word first, then as a word of its own ("_" parts
      // words); inside words only: the first place.
      {"the term as a word", "denoland " + repeat("x", 1000) + lead + "run_deno(" + repeat("y", 900),
       "deno", ellipsis + repeat("a", 396) + "run_deno(" + repeat("y", 795) + ellipsis},
      {"the term inside words only", repeat("x", 500) + "denoland " + repeat("y", 1000), "deno",
       ellipsis + repeat("x", 400) + "denoland " + repeat("y", 791) + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.text, c.query), c.expected) << c.name;
}

}  // namespace
}  // namespace halvex::scoring
