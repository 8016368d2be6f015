/*
 * Tests the store of retrieval decision records. record_decision writes a BundleDecision as pretty
 * JSON to a file named by the SHA-256 of its request id. Replaying an equal decision leaves that
 * file untouched, a differing one is refused with kDecisionDifferentMessage, and stored text that
 * fails to parse is reported as corrupt with the parser's own message. Each test builds a fresh
 * Partition and reads the files back through the scratch directory to compare bytes. Further tests
 * check that decision_bytes and a DecisionLayout completed later give the same text as one pretty
 * TextWriter pass.
 */
#include "search/decision_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "base/hash.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace halvex::decision_records {
namespace {

using contract::ContextDomain;
using contract::RiskLevel;
using contract::TaskPhase;
using halvex::testing::ScratchDir;

// Maps an ok status to the fixed text "<ok>", so a single EXPECT_EQ on strings prints the real
// error message when a call fails.
std::string error_text(const Status& s) { return s.ok() ? std::string("<ok>") : s.error(); }

// Item "a" is selected and sets every score field; item "b" sets only total, tokens and reason.
// The expected JSON shows b's defaults are written as domain "knowledge" with all other scores
// 0.0.
BundleDecision sample() {
  BundleDecision d;
  d.request_id = "req-1";
  d.policy_version = std::string(kPolicyVersion);
  d.intent_digest = intent_digest("fix the build");
  d.phase = TaskPhase::Plan;
  d.risk = RiskLevel::High;
  d.candidate_count = 3;
  d.selected_content_tokens = 40;
  d.rendered_bundle_tokens = 120;
  // The replay test shows this timestamp is left out of the comparison: a record a minute later is
  // still a replay.
  d.created_at_unix_ms = 1700000000000;
  RetrievalDecisionItem a;
  a.item_id = "a";
  a.domain = ContextDomain::Memory;
  // Positional order matches the stored keys: lexical, dense, rerank, authority, scope, freshness,
  // conflict_penalty, total, so here lexical is 0.1 and total is 0.3.
  a.score = {0.1f, 0.0f, 0.0f, 1.0f, 1.0f, 0.9f, 0.0f, 0.3f};
  a.content_tokens = 40;
  a.selected = true;
  a.reason = "exact_anchor";
  RetrievalDecisionItem b;
  b.item_id = "b";
  b.score.total = 0.25f;
  b.content_tokens = 12;
  b.reason = "near_duplicate";
  d.items = {a, b};
  // The stored JSON lists rejection keys sorted, "__dense__" before "b", whatever order they were
  // inserted in.
  d.rejected = {{"b", "near_duplicate"}, {"__dense__", "provider_error:x"}};
  return d;
}

// dir is declared before fs because members are initialized in declaration order and fs is opened
// under dir / "pellor".
struct Partition {
  ScratchDir dir;
  pellor::PellorFs fs = pellor::PellorFs::open(halvex::testing::pellor_fs_owner(), dir / "pellor").value();

  std::string rel(std::string_view request_id) const {
    return "pellor/session/retrieval-decisions/" + base::sha256_hex(request_id) + ".json";
  }
  std::string file(std::string_view request_id) const { return dir.read(rel(request_id)); }
  bool has(std::string_view request_id) const { return dir.exists(rel(request_id)); }
  // Writes raw bytes without going through record_decision, to plant stored records of any
  // content.
  void put(std::string_view request_id, const std::string& bytes) const { dir.write(rel(request_id), bytes); }
};

TEST(RetrievalFeedback, UriAndIntentDigest) {
  EXPECT_EQ(decision_uri("req-1"), "pellor://session/retrieval-decisions/" + base::sha256_hex("req-1") + ".json");
  EXPECT_EQ(intent_digest("fix the build"), "sha256:" + base::sha256_hex("fix the build"));
  // The intent is digested as given.
  EXPECT_NE(intent_digest("fix the build  "), intent_digest("fix the build"));
}

TEST(RetrievalFeedback, FirstRecordIsWrittenInStorageForm) {
  Partition p;
  ASSERT_EQ(error_text(record_decision(p.fs, sample())), "<ok>");
  // Numbers keep at least one decimal ("0.0", "1.0"), indentation is two spaces, and the file ends
  // with a newline after the closing brace.
  const std::string expected = R"({
  "request_id": "req-1",
  "policy_version": "retrieval-v2.0.0",
  "intent_digest": ")" + intent_digest("fix the build") + R"(",
  "phase": "plan",
  "risk": "high",
  "candidate_count": 3,
  "selected_content_tokens": 40,
  "rendered_bundle_tokens": 120,
  "created_at_unix_ms": 1700000000000,
  "items": [
    {
      "item_id": "a",
      "domain": "memory",
      "score": {
        "lexical": 0.1,
        "dense": 0.0,
        "rerank": 0.0,
        "authority": 1.0,
        "scope": 1.0,
        "freshness": 0.9,
        "conflict_penalty": 0.0,
        "total": 0.3
      },
      "content_tokens": 40,
      "selected": true,
      "reason": "exact_anchor"
    },
    {
      "item_id": "b",
      "domain": "knowledge",
      "score": {
        "lexical": 0.0,
        "dense": 0.0,
        "rerank": 0.0,
        "authority": 0.0,
        "scope": 0.0,
        "freshness": 0.0,
        "conflict_penalty": 0.0,
        "total": 0.25
      },
      "content_tokens": 12,
      "selected": false,
      "reason": "near_duplicate"
    }
  ],
  "rejected": {
    "__dense__": "provider_error:x",
    "b": "near_duplicate"
  }
}
)";
  EXPECT_EQ(p.file("req-1"), expected);
}

// A large record is written in pieces side by side: its text is the one
// writer's, whatever the number of items and rejections, on either side of
// the sizes where the pieces change, and with either container empty.
TEST(RetrievalFeedback, ALargeRecordIsWrittenAsOneWriterWritesIt) {
  const size_t sizes[] = {0, 1, 127, 128, 129, 383, 1023, 1024, 1025, 9001};
  for (const size_t items : sizes) {
    // Rejection counts of zero, two, equal to the item count and 517 more than it, so either
    // container can be the larger or empty.
    for (const size_t rejections : {size_t{0}, size_t{2}, items, items + 517}) {
      BundleDecision d = sample();
      d.items.clear();
      d.rejected.clear();
      for (size_t i = 0; i < items; ++i) {
        RetrievalDecisionItem item;
        // Every third id ends in a quote and a newline, so escaping must be right inside each
        // piece, not only at the start.
        item.item_id = "ctx-" + std::to_string(i) + (i % 3 == 0 ? "\"\n" : "");
        item.domain = i % 2 == 0 ? ContextDomain::Knowledge : ContextDomain::Experience;
        item.score.total = static_cast<float>(i) / 7.0f;
        item.content_tokens = static_cast<uint32_t>(i % 385);
        // Selects items 0, 97, 194 and so on, so large records mix both flag values.
        item.selected = i % 97 == 0;
        item.reason = i % 5 == 0 ? "below_relevance_floor" : "not_selected";
        d.items.push_back(std::move(item));
      }
      for (size_t r = 0; r < rejections; ++r) d.rejected["id-" + std::to_string(r)] = "reason " + std::to_string(r % 9);
      // The single-writer reference: one pretty TextWriter pass plus the trailing newline, which
      // decision_bytes must reproduce exactly.
      std::string one;
      contract::TextWriter w(one, contract::TextWriter::Style::Pretty);
      contract::json_write(w, d);
      one.push_back('\n');
      EXPECT_EQ(decision_bytes(d), one) << items << " items, " << rejections << " rejections";
    }
  }
}

// A record laid out before its token counts are known, then completed with
// counts of other lengths, is the record written whole: with ids that hold
// the key's text, scores that are not finite, and no items at all.
TEST(RetrievalFeedback, ALaidOutRecordCompletedIsTheRecordWrittenWhole) {
  for (const size_t items : {size_t{0}, size_t{1}, size_t{3}, size_t{700}}) {
    BundleDecision d = sample();
    d.items.clear();
    for (size_t i = 0; i < items; ++i) {
      RetrievalDecisionItem item;
      // Even ids embed the very text of a content_tokens line, quote included, so the key's text
      // also appears inside ids.
      item.item_id = i % 2 == 0 ? "x\n      \"content_tokens\": 7," : "ctx-" + std::to_string(i);
      // Item 1 has a NaN total; NonFiniteScoresAreStoredAsZero shows such values are written as
      // 0.0.
      item.score.total = i == 1 ? std::numeric_limits<float>::quiet_NaN() : 0.5f;
      // At layout time every count is a single digit, 0 or 9.
      item.content_tokens = static_cast<uint32_t>(i % 3 == 0 ? 0 : 9);
      item.reason = "not_selected";
      d.items.push_back(std::move(item));
    }
    // The layout is taken here, before the counts change.
    const DecisionLayout layout(d);
    // The final counts have other lengths: for i = 2 the count is 74, and for i = 3 it is 111,
    // three digits where one was laid out.
    for (size_t i = 0; i < items; ++i) d.items[i].content_tokens = static_cast<uint32_t>((i * 37) % 385);
    // Two partitions, because a second write to the same one would be a replay and the comparison
    // would prove nothing.
    Partition whole, laid_out;
    ASSERT_EQ(error_text(record_decision(whole.fs, d)), "<ok>");
    ASSERT_EQ(error_text(record_decision(laid_out.fs, d, &layout)), "<ok>");
    EXPECT_EQ(laid_out.file("req-1"), whole.file("req-1")) << items << " items";
  }
}

TEST(RetrievalFeedback, ReplayOfTheSameDecisionWritesNothing) {
  Partition p;
  ASSERT_EQ(error_text(record_decision(p.fs, sample())), "<ok>");
  const std::string first = p.file("req-1");
  // The modification time is kept to show that the replay does not rewrite the file, even with
  // identical bytes.
  const auto mtime = std::filesystem::last_write_time(p.dir / p.rel("req-1"));
  BundleDecision later = sample();
  // Only created_at changes; the file keeps the first timestamp.
  later.created_at_unix_ms += 60000;
  EXPECT_EQ(error_text(record_decision(p.fs, later)), "<ok>");
  EXPECT_EQ(p.file("req-1"), first);
  EXPECT_EQ(std::filesystem::last_write_time(p.dir / p.rel("req-1")), mtime);
}

TEST(RetrievalFeedback, ScoresRoundTripExactly) {
  // Values whose shortest text is long, tiny or at the edge of the range must
  // read back as the same 32-bit floats, or every replay would be refused.
  const float values[] = {1.0f / 3.0f,
                          std::nextafter(0.7f, 1.0f),
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::max(),
                          16777217.0f,
                          -0.0f,
                          0.1f + 0.2f};
  Partition p;
  BundleDecision d = sample();
  for (float v : values) {
    // Copies item "a" under ids "v2" through "v9", taken from the growing size, so every id is
    // distinct.
    RetrievalDecisionItem item = d.items[0];
    item.item_id = "v" + std::to_string(d.items.size());
    item.score = {v, v, v, v, v, v, v, v};
    d.items.push_back(item);
  }
  ASSERT_EQ(error_text(record_decision(p.fs, d)), "<ok>");
  const std::string first = p.file("req-1");
  // An identical second call succeeding proves that every float read back compares equal to the
  // one written.
  EXPECT_EQ(error_text(record_decision(p.fs, d)), "<ok>");
  EXPECT_EQ(p.file("req-1"), first);
  // One unit in the last place apart is another decision.
  d.items.back().score.total = std::nextafter(d.items.back().score.total, 1.0f);
  EXPECT_EQ(error_text(record_decision(p.fs, d)), kDecisionDifferentMessage);
}

TEST(RetrievalFeedback, DifferentDecisionUnderUsedIdIsRefused) {
  struct Case {
    const char* name;
    void (*change)(BundleDecision&);
  };
  // One case per compared field of the header and of an item, plus item count, item order and the
  // rejection map's content and size. The "intent" case differs from the sample only by a trailing
  // space.
  const Case cases[] = {
      {"intent", [](BundleDecision& d) { d.intent_digest = intent_digest("fix the build "); }},
      {"phase", [](BundleDecision& d) { d.phase = TaskPhase::Recover; }},
      {"risk", [](BundleDecision& d) { d.risk = RiskLevel::Low; }},
      {"candidate count", [](BundleDecision& d) { d.candidate_count = 4; }},
      {"selected tokens", [](BundleDecision& d) { d.selected_content_tokens = 39; }},
      {"rendered tokens", [](BundleDecision& d) { d.rendered_bundle_tokens = 121; }},
      {"score", [](BundleDecision& d) { d.items[0].score.total = 0.31f; }},
      {"item domain", [](BundleDecision& d) { d.items[1].domain = ContextDomain::Skill; }},
      {"content tokens", [](BundleDecision& d) { d.items[1].content_tokens = 13; }},
      {"selection flag", [](BundleDecision& d) { d.items[1].selected = true; }},
      {"reason", [](BundleDecision& d) { d.items[1].reason = "duplicate_content"; }},
      {"one item fewer", [](BundleDecision& d) { d.items.pop_back(); }},
      {"item order", [](BundleDecision& d) { std::swap(d.items[0], d.items[1]); }},
      {"rejection reason", [](BundleDecision& d) { d.rejected["b"] = "recall_cooldown"; }},
      {"one rejection more", [](BundleDecision& d) { d.rejected["c"] = "domain_item_cap"; }},
  };
  for (const auto& c : cases) {
    // A fresh partition per case, so each change is compared against the stored sample alone.
    Partition p;
    ASSERT_EQ(error_text(record_decision(p.fs, sample())), "<ok>");
    const std::string first = p.file("req-1");
    BundleDecision changed = sample();
    c.change(changed);
    EXPECT_EQ(error_text(record_decision(p.fs, changed)), kDecisionDifferentMessage) << c.name;
    EXPECT_EQ(p.file("req-1"), first) << c.name;
  }
}

TEST(RetrievalFeedback, StoredRecordOfAnOlderPolicyBlocksTheId) {
  Partition p;
  BundleDecision old = sample();
  old.policy_version = "retrieval-v1.0.0";
  // Planted directly, because record_decision refuses to write any policy other than
  // kPolicyVersion (RequestIdAndPolicyAreCheckedBeforeAnyRead).
  p.put("req-1", decision_bytes(old));
  EXPECT_EQ(error_text(record_decision(p.fs, sample())), kDecisionDifferentMessage);
  // The older record stays as stored; nothing is replaced.
  EXPECT_EQ(p.file("req-1"), decision_bytes(old));
}

TEST(RetrievalFeedback, StoredRecordWithExtraKeysIsCompared) {
  Partition p;
  std::string text = decision_bytes(sample());
  // Inserts an unknown top-level key with a nested value, and below it an "extra": null key inside
  // item b. Reading ignores both, and the stored text is kept as it is.
  text.replace(text.find("\"request_id\""), 0, "\"note\": {\"nested\": [1, 2]},\n  ");
  text.replace(text.find("\"item_id\": \"b\""), 0, "\"extra\": null, ");
  p.put("req-1", text);
  EXPECT_EQ(error_text(record_decision(p.fs, sample())), "<ok>");
  EXPECT_EQ(p.file("req-1"), text);
  BundleDecision changed = sample();
  // A changed known field is still caught beside the extra keys.
  changed.items[1].reason = "x";
  EXPECT_EQ(error_text(record_decision(p.fs, changed)), kDecisionDifferentMessage);
}

TEST(RetrievalFeedback, UnreadableStoredRecordIsCorrupt) {
  const std::string good = decision_bytes(sample());
  // Both helpers edit only the first match in the good text.
  const auto without = [&](std::string_view line) {
    std::string text = good;
    const size_t at = text.find(line);
    text.erase(at, line.size());
    return text;
  };
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string stored;
    std::string message;
  };
  // Each message is the parser's, with a line and column into the stored text. For example,
  // {"request_id": is 15 bytes, so EOF is reported at column 15. A repeated key is an error rather
  // than the last one winning.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"request_id\": ", "EOF while parsing a value at line 1 column 15"},
      {without("  \"rendered_bundle_tokens\": 120,\n"), "missing field `rendered_bundle_tokens` at line 50 column 1"},
      {without(",\n  \"rejected\": {\n    \"__dense__\": \"provider_error:x\",\n    \"b\": \"near_duplicate\"\n  }"),
       "missing field `rejected` at line 47 column 1"},
      {without(",\n      \"reason\": \"exact_anchor\""), "missing field `reason` at line 27 column 5"},
      {replaced("      \"selected\": true,", "      \"selected\": true,\n      \"selected\": true,"),
       "duplicate field `selected` at line 27 column 16"},
      {replaced("\"phase\": \"plan\"", "\"phase\": \"later\""),
       "unknown variant `later`, expected one of `discover`, `plan`, `execute`, `verify`, `recover` at line 5 "
       "column 18"},
      {replaced("\"candidate_count\": 3", "\"candidate_count\": -3"),
       "invalid value: integer `-3`, expected u32 at line 7 column 23"},
      // Beyond the range of a 32-bit float: an error, never infinity.
      {replaced("\"lexical\": 0.1", "\"lexical\": 1e39"),
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32 at line 16 column "
       "23"},
  };
  for (const auto& c : cases) {
    Partition p;
    p.put("req-1", c.stored);
    // The parser's message follows a fixed prefix naming the record's URI.
    EXPECT_EQ(error_text(record_decision(p.fs, sample())),
              "corrupt retrieval decision " + decision_uri("req-1") + ": " + c.message)
        << c.stored;
    // A corrupt record is never overwritten.
    EXPECT_EQ(p.file("req-1"), c.stored);
  }
}

TEST(RetrievalFeedback, RequestIdAndPolicyAreCheckedBeforeAnyRead) {
  struct Case {
    const char* request_id;
    const char* policy;
  };
  // Blank ids include tabs, newlines and U+3000. The policy must equal kPolicyVersion exactly, so
  // an older version or a trailing space both fail.
  const Case cases[] = {
      {"", "retrieval-v2.0.0"},
      {"   ", "retrieval-v2.0.0"},
      {"\t\n\u3000", "retrieval-v2.0.0"},
      {"req-1", "retrieval-v1.0.0"},
      {"req-1", "retrieval-v2.0.0 "},
  };
  for (const auto& c : cases) {
    Partition p;
    // A stored file that would fail to read if it were looked at.
    p.put(c.request_id, "not json");
    BundleDecision d = sample();
    d.request_id = c.request_id;
    d.policy_version = c.policy;
    EXPECT_EQ(error_text(record_decision(p.fs, d)), kDecisionRequiredMessage) << c.request_id;
    // Getting the "required" message rather than a corrupt one, with the file intact, shows the
    // checks run before the stored file is read.
    EXPECT_EQ(p.file(c.request_id), "not json");
  }
}

TEST(RetrievalFeedback, ReadFailureOtherThanAbsenceIsPassedOn) {
  Partition p;
  // A directory at the record's path makes the read fail with something other than absence.
  p.dir.mkdir(p.rel("req-1"));
  const auto read = p.fs.read(decision_uri("req-1"));
  ASSERT_FALSE(read.ok());
  // The file system's own error text is returned unchanged.
  EXPECT_EQ(error_text(record_decision(p.fs, sample())), read.error().text);
  EXPECT_TRUE(std::filesystem::is_directory(p.dir / p.rel("req-1")));
}

TEST(RetrievalFeedback, NonFiniteScoresAreStoredAsZero) {
  Partition p;
  BundleDecision d = sample();
  d.items[1].score.dense = std::numeric_limits<float>::quiet_NaN();
  d.items[1].score.rerank = std::numeric_limits<float>::infinity();
  ASSERT_EQ(error_text(record_decision(p.fs, d)), "<ok>");
  BundleDecision zero = sample();
  // NaN dense and infinite rerank are written as 0.0, so the file equals the sample's, whose item
  // b has zeros there.
  EXPECT_EQ(p.file("req-1"), decision_bytes(zero));
  // The same decision again is a replay, not a corrupt record.
  EXPECT_EQ(error_text(record_decision(p.fs, d)), "<ok>");
}

}  // namespace
}  // namespace halvex::decision_records
