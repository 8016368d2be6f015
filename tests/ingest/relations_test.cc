/*
 * Tests relation extraction and storage. `markdown_targets` pulls link targets from Markdown, and
 * `resolve_target` turns each into a pellor URI relative to its document. `rebuild` reads a
 * resource's documents and writes one sorted, deduplicated, capped RelationSet as pretty JSON at
 * `set_uri(id)` under the relations queue. `list` reads every set there, failing on any corrupt
 * one, and `remove` deletes a set. RelationIndex::touching must answer exactly as `list` filtered
 * to some ids, however the set files change on disk.
 */
#include "ingest/relations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fd_io.h"
#include "base/hash.h"
#include "contract/json.h"
#include "file_times.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace halvex::relations {
namespace {

using contract::EvidenceRelation;
using halvex::testing::ScratchDir;

// Turns a status or result into "<ok>" or its error text, so expectations compare failures as
// plain strings.
std::string error_text(const Status& s) { return s.ok() ? std::string("<ok>") : s.error(); }
template <class T, class E>
std::string error_text(const Result<T, E>& r) {
  return r.ok() ? std::string("<ok>") : std::string(r.error());
}

// Each test gets a fresh PellorFs in its own scratch directory; fs_ is optional because it is only
// set once open succeeds.
class RelationsFs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = pellor::PellorFs::open(halvex::testing::pellor_fs_owner(), dir_ / "pellor");
    ASSERT_TRUE(opened.ok()) << opened.error();
    fs_.emplace(std::move(opened).value());
  }
  void put(const std::string& uri, const std::string& bytes) {
    auto r = fs_->write_with_receipt(uri, bytes);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::string read(const std::string& uri) {
    auto r = fs_->read(uri);
    // A read error comes back in angle brackets as text, so comparisons show it instead of
    // aborting.
    return r.ok() ? *r : "<" + r.error().text + ">";
  }
  RelationSet stored(std::string_view resource_id) {
    // Parses the stored set, recording a failure and returning an empty set when the file does not
    // parse.
    auto set = contract::from_json_text<RelationSet>(read(set_uri(resource_id)));
    EXPECT_TRUE(set.ok());
    return set.ok() ? *set : RelationSet{};
  }

  ScratchDir dir_;
  std::optional<pellor::PellorFs> fs_;
};

// Builds the relation rebuild is expected to write: Source evidence whose source and locator are
// the document URI and whose digest is the SHA-256 of the document text.
EvidenceRelation link(const std::string& from, const std::string& to, const std::string& text) {
  contract::EvidenceRef ev;
  ev.kind = contract::EvidenceKind::Source;
  ev.source_id = from;
  ev.revision_or_digest = "sha256:" + base::sha256_hex(text);
  ev.locator = from;
  return EvidenceRelation{from, "links_to", to, ev};
}

TEST(RelationsText, SetUri) {
  EXPECT_EQ(set_uri("resource-1"), "pellor://queue/relations/" + base::sha256_hex("resource-1") + ".json");
}

TEST(RelationsText, MarkdownTargets) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // The target stops at the first ")", a "#" fragment is cut off, and outer spaces are trimmed but
  // a space before "#" stays ("b.md "). A blank target, including one of U+3000 only, is skipped,
  // yet "#top" gives "". Titles are kept, reference links are ignored, and code fences are not
  // treated specially.
  const Case cases[] = {
      {"no links", {}},
      {"[a](b.md)", {"b.md"}},
      {"[a](./b.md#part)", {"./b.md"}},
      {"[a]( b.md )", {"b.md"}},
      {"[a](b.md # c)", {"b.md "}},
      {"![img](pic.png)", {"pic.png"}},
      {"[top](#top)", {""}},
      {"[e]() [s](   ) [t](\u3000)", {}},
      {"[a][ref]\n\n[ref]: b.md", {}},
      {"[a](b.md \"Title\")", {"b.md \"Title\""}},
      {"[a](x(1).md)", {"x(1"}},
      {"[a](b) then [c](d)", {"b", "d"}},
      {"```\n[a](code.md)\n```", {"code.md"}},
      {"[a](no close", {}},
      {"[a](b.md) [c](unclosed", {"b.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_targets(c.text), c.expected) << c.text;
}

TEST(RelationsText, ResolveTarget) {
  const std::string from = "pellor://resources/R/docs/x.md";
  struct Case {
    std::string source;
    std::string target;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {from, "b.md", "pellor://resources/R/docs/b.md"},
      {from, "./b.md", "pellor://resources/R/docs/b.md"},
      {from, "../b.md", "pellor://resources/R/b.md"},
      {from, "../../b.md", "pellor://resources/b.md"},
      {from, "../../../b.md", std::nullopt},
      {from, "a//b/./c.md", "pellor://resources/R/docs/a/b/c.md"},
      {from, "sub/../c.md", "pellor://resources/R/docs/c.md"},
      {from, "b.md \"Title\"", "pellor://resources/R/docs/b.md \"Title\""},
      {from, "other.docx", "pellor://resources/R/docs/other.docx"},
      {from, "https://example.org/a.md", std::nullopt},
      {from, "see://x", std::nullopt},
      {from, "/abs.md", std::nullopt},
      {from, "#top", std::nullopt},
      {from, "", std::nullopt},
      {from, "pellor://user/n.md", "pellor://user/n.md"},
      {from, "pellor://x/../../y", "pellor://x/../../y"},
      {"pellor://resources/R/x.md", "..", "pellor://resources"},
      {"x.md", "b.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_target(c.source, c.target), c.expected) << c.source << " " << c.target;
}

// Relations are sorted by source then target and deduplicated: "b.md" and "./b.md#part" give one
// link. The sidecar files contribute no links, and the missing document is skipped without error.
TEST_F(RelationsFs, RebuildGathersSortsAndDedupes) {
  const std::string x = "pellor://resources/R/docs/x.md";
  const std::string y = "pellor://resources/R/docs/y.md";
  const std::string x_text =
      "[p](pellor://user/n.md) [a](b.md) [a](./b.md#part) [w](https://e.org) [r](/abs.md) [t](#top) [e]() "
      "[u](../b.md)";
  // An invalid byte: the digest is that of the text as decoded.
  const std::string y_bytes = "[a](b.md)\xFF";
  // The digest of y is taken over its text decoded with U+FFFD in place of the invalid byte.
  put(x, x_text);
  put(y, y_bytes);
  put("pellor://resources/R/docs/.overview.md", "[a](x.md)");
  put("pellor://resources/R/.abstract.md", "[a](docs/x.md)");
  const std::vector<std::string> uris = {y,
                                         x,
                                         "pellor://resources/R/docs/.overview.md",
                                         "pellor://resources/R/.abstract.md",
                                         "pellor://resources/R/missing.md"};
  ASSERT_EQ(error_text(rebuild(*fs_, "R", uris)), "<ok>");
  const RelationSet expected{"R",
                             {
                                 link(x, "pellor://resources/R/b.md", x_text),
                                 link(x, "pellor://resources/R/docs/b.md", x_text),
                                 link(x, "pellor://user/n.md", x_text),
                                 link(y, "pellor://resources/R/docs/b.md", "[a](b.md)\uFFFD"),
                             }};
  EXPECT_EQ(stored("R"), expected);
}

TEST_F(RelationsFs, RebuildWritesTheStoredForm) {
  const std::string doc = "pellor://resources/R/a.md";
  put(doc, "[b](b.md)");
  ASSERT_EQ(error_text(rebuild(*fs_, "R", {doc})), "<ok>");
  // Two-space indents, observed time 0 and a final line feed: the exact bytes rebuild writes.
  EXPECT_EQ(read(set_uri("R")),
            "{\n"
            "  \"resource_id\": \"R\",\n"
            "  \"relations\": [\n"
            "    {\n"
            "      \"from_id\": \"pellor://resources/R/a.md\",\n"
            "      \"relation\": \"links_to\",\n"
            "      \"to_id\": \"pellor://resources/R/b.md\",\n"
            "      \"evidence\": {\n"
            "        \"kind\": \"source\",\n"
            "        \"source_id\": \"pellor://resources/R/a.md\",\n"
            "        \"revision_or_digest\": \"sha256:" +
                base::sha256_hex("[b](b.md)") +
                "\",\n"
                "        \"locator\": \"pellor://resources/R/a.md\",\n"
                "        \"observed_at_unix_ms\": 0\n"
                "      }\n"
                "    }\n"
                "  ]\n"
                "}\n");

  // No links at all still writes the set, with an empty list.
  put(doc, "plain text");
  ASSERT_EQ(error_text(rebuild(*fs_, "R", {doc})), "<ok>");
  EXPECT_EQ(read(set_uri("R")), "{\n  \"resource_id\": \"R\",\n  \"relations\": []\n}\n");
}

// A listed URI that cannot be read fails the whole rebuild with that read's error, and the set
// written before stays as it was.
TEST_F(RelationsFs, RebuildFailureKeepsTheOldSet) {
  const std::string doc = "pellor://resources/R/a.md";
  put(doc, "[b](b.md)");
  ASSERT_EQ(error_text(rebuild(*fs_, "R", {doc})), "<ok>");
  const std::string before = read(set_uri("R"));
  put(doc, "[c](c.md)");
  const std::string bad = "pellor://resources/R/a#b.md";
  EXPECT_EQ(error_text(rebuild(*fs_, "R", {doc, bad})), error_text(fs_->read(bad)));
  EXPECT_EQ(read(set_uri("R")), before);
}

TEST_F(RelationsFs, RebuildStopsAtTheCap) {
  // 9,999 distinct links, then a document whose first link is the 10,000th:
  // its second link and every later document are never taken, so the
  // unreadable URI at the end does not fail the rebuild.
  std::string many;
  // kMaxRelations - 1 links, so the first link of b.md is the one that reaches the cap.
  for (size_t i = 0; i + 1 < kMaxRelations; ++i) many += "[l](d" + std::to_string(i) + ".md)";
  put("pellor://resources/R/a.md", many);
  put("pellor://resources/R/b.md", "[z](z1.md)[z](z2.md)");
  ASSERT_EQ(error_text(rebuild(*fs_, "R", {"pellor://resources/R/a.md", "pellor://resources/R/b.md",
                                           "pellor://resources/R/a#b.md"})),
            "<ok>");
  const RelationSet set = stored("R");
  ASSERT_EQ(set.relations.size(), kMaxRelations);
  EXPECT_EQ(set.relations.back().from_id, "pellor://resources/R/b.md");
  EXPECT_EQ(set.relations.back().to_id, "pellor://resources/R/z1.md");

  // The cap counts before duplicates go: one link repeated past it stores one.
  std::string same;
  for (size_t i = 0; i < kMaxRelations + 5; ++i) same += "[s](same.md)";
  put("pellor://resources/S/a.md", same);
  put("pellor://resources/S/b.md", "[o](other.md)");
  ASSERT_EQ(error_text(rebuild(*fs_, "S", {"pellor://resources/S/a.md", "pellor://resources/S/b.md"})), "<ok>");
  const RelationSet s = stored("S");
  ASSERT_EQ(s.relations.size(), 1u);
  EXPECT_EQ(s.relations[0].to_id, "pellor://resources/S/same.md");
}

// Documents are taken in the given order however many there are: over a
// thousand URIs, mostly missing, with documents and bad URIs far apart.
TEST_F(RelationsFs, ManyDocumentsAreTakenInOrder) {
  std::vector<std::string> uris;
  for (size_t i = 0; i < 2100; ++i) uris.push_back("pellor://resources/R/m" + std::to_string(i) + ".md");
  put(uris[1500], "[z](z.md)");
  put(uris[3], "[a](a.md)");
  ASSERT_EQ(error_text(rebuild(*fs_, "R", uris)), "<ok>");
  std::vector<std::string> links;
  for (const auto& r : stored("R").relations) links.push_back(r.from_id + " " + r.to_id);
  EXPECT_EQ(links, (std::vector<std::string>{uris[1500] + " pellor://resources/R/z.md",
                                             uris[3] + " pellor://resources/R/a.md"}));
  uris[2050] = "pellor://resources/R/late#.md";
  uris[1200] = "pellor://resources/R/first#.md";
  EXPECT_EQ(error_text(rebuild(*fs_, "R", uris)), error_text(fs_->read(uris[1200])));
}

TEST_F(RelationsFs, ListAndRemove) {
  // With no relations directory yet, list gives an empty list and removing an absent set succeeds.
  auto empty = list(*fs_);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(error_text(remove(*fs_, "never-had-one")), "<ok>");

  put("pellor://resources/A/a.md", "[1](one.md) [2](two.md)");
  put("pellor://resources/B/b.md", "[3](three.md)");
  ASSERT_EQ(error_text(rebuild(*fs_, "A", {"pellor://resources/A/a.md"})), "<ok>");
  ASSERT_EQ(error_text(rebuild(*fs_, "B", {"pellor://resources/B/b.md"})), "<ok>");
  // A non-JSON file name and a directory named like a set are both passed over, leaving three
  // relations.
  put("pellor://queue/relations/notes.txt", "not json");
  put("pellor://queue/relations/sub.json/inner.json", "not json either");

  // Sets come in listing order, each set's relations in stored order.
  std::vector<EvidenceRelation> expected;
  // Sets are listed in order of their URIs, which are hashes, so the expected order is worked out
  // from them.
  const bool a_first = set_uri("A") < set_uri("B");
  for (const auto* id : a_first ? std::vector<const char*>{"A", "B"} : std::vector<const char*>{"B", "A"}) {
    for (auto& r : stored(id).relations) expected.push_back(r);
  }
  auto all = list(*fs_);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, expected);
  EXPECT_EQ(all->size(), 3u);

  ASSERT_EQ(error_text(remove(*fs_, "A")), "<ok>");
  EXPECT_FALSE(fs_->stat(set_uri("A")).ok());
  auto rest = list(*fs_);
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(*rest, stored("B").relations);
}

TEST_F(RelationsFs, ListFailsOnACorruptSet) {
  const std::string bad = "pellor://queue/relations/bad.json";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not JSON", "{"},
      {"missing relations", "{\"resource_id\":\"x\"}"},
      {"wrong type", "{\"resource_id\":\"x\",\"relations\":{}}"},
  };
  for (const auto& c : cases) {
    put(bad, c.bytes);
    const std::string reader = contract::from_json_text<RelationSet>(c.bytes).error().text();
    // The list error names the file and carries the JSON reader's own message.
    EXPECT_EQ(error_text(list(*fs_)), "corrupt relation set " + bad + ": " + reader) << c.name;
  }
  // Unknown keys are ignored.
  put(bad, "{\"resource_id\":\"x\",\"relations\":[],\"extra\":1}");
  EXPECT_EQ(error_text(list(*fs_)), "<ok>");
}

// ---- The index searches read the sets through ----

class RelationIndexTest : public RelationsFs {
 protected:
  // The relations list() holds that touch `ids`, in its order.
  std::vector<EvidenceRelation> listed(const std::set<std::string_view>& ids) {
    auto all = list(*fs_);
    EXPECT_TRUE(all.ok()) << all.error();
    std::vector<EvidenceRelation> out;
    if (!all.ok()) return out;
    for (auto& r : *all) {
      if (ids.count(r.from_id) > 0 || ids.count(r.to_id) > 0) out.push_back(r);
    }
    return out;
  }
  // A set in the form rebuild writes.
  void write_set(const std::string& resource_id, const std::vector<EvidenceRelation>& relations) {
    put(set_uri(resource_id), contract::to_json_pretty(RelationSet{resource_id, relations}) + "\n");
  }
  std::string local(const std::string& uri) { return fs_->local_path(uri).value(); }
  // Every id set of the table, asked twice (the second from the index).
  void expect_as_listed(const char* step) {
    const std::vector<std::set<std::string_view>> id_sets = {
        {}, {a1_}, {b1_}, {a2_, b2_}, {a1_, a2_, b1_, b2_}, {"pellor://resources/nowhere.md"}};
    for (size_t i = 0; i < id_sets.size(); ++i) {
      for (int round = 0; round < 2; ++round) {
        auto got = index_.touching(*fs_, id_sets[i]);
        ASSERT_TRUE(got.ok()) << step << " ids #" << i << ": " << got.error();
        EXPECT_EQ(*got, listed(id_sets[i])) << step << " ids #" << i << " round " << round;
      }
    }
  }

  const std::string a1_ = "pellor://resources/A/a1.md", a2_ = "pellor://resources/A/a2.md";
  const std::string b1_ = "pellor://resources/B/b1.md", b2_ = "pellor://resources/B/b2.md";
  RelationIndex index_;
};

TEST_F(RelationIndexTest, AnswersAsTheListedSetsWhateverChangesThem) {
  ScratchDir scratch;
  const std::string a_uri = set_uri("A");
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // Each step changes the set files in a way the index must notice, including same-size rewrites
  // whose time is set back or kept, so size and time alone cannot tell a change.
  const std::vector<Step> steps = {
      {"as written",
       [&] {
         write_set("A", {link(a1_, a2_, "1"), link(a1_, b1_, "1"), link(a2_, a1_, "2")});
         write_set("B", {link(b1_, a1_, "3"), link(b1_, b2_, "3"), link(b2_, b2_, "4")});
       }},
      {"rewritten with other links", [&] { write_set("A", {link(a2_, b2_, "5")}); }},
      {"rewritten in place with the time set back, same size",
       [&] {
         std::string bytes = read(a_uri);
         const size_t at = bytes.find(base::sha256_hex("5"));
         ASSERT_NE(at, std::string::npos);
         // Both digests are 64 hex characters, so the file keeps its size.
         bytes.replace(at, 64, base::sha256_hex("6"));
         testing::rewrite_in_place(scratch, local(a_uri), bytes);
       }},
      {"replaced keeping the time, same size",
       [&] {
         std::string bytes = read(a_uri);
         // The two URIs are the same length, so the replaced file keeps its size.
         bytes.replace(bytes.find(b2_), b2_.size(), a1_);
         testing::replace_keeping_time(scratch, local(a_uri), bytes);
       }},
      {"another form of the same value",
       [&] {
         put(a_uri, "{\"relations\":" + contract::to_json_compact(std::vector{link(a1_, b1_, "7")}) +
                        ",\"extra\":[1],\"resource_id\":\"A\"}");
       }},
      {"back to the written form", [&] { write_set("A", {link(a1_, a2_, "8")}); }},
      {"relations that span the reading pieces",
       [&] {
         std::vector<EvidenceRelation> many;
         for (int i = 0; i < 3000; ++i) {
           many.push_back(link(i % 2 ? a1_ : a2_, "pellor://resources/A/t" + std::to_string(i) + ".md",
                               std::to_string(i)));
         }
         // 600 << 10 is 614400 bytes, one statement longer than a reading piece.
         many[1500].evidence.statement = std::string(600 << 10, 's');  // longer than a piece
         many.push_back(link(b2_, a2_, "9"));
         write_set("A", many);
       }},
      {"set removed", [&] { ASSERT_EQ(error_text(remove(*fs_, "A")), "<ok>"); }},
  };
  for (const Step& step : steps) {
    step.change();
    expect_as_listed(step.name);
  }
}

TEST_F(RelationIndexTest, FailsOnADamagedSetAsListDoes) {
  write_set("A", {link(a1_, a2_, "1")});
  expect_as_listed("before");
  const std::string written = read(set_uri("A"));
  const std::string bad = "pellor://queue/relations/bad.json";
  // Truncated, trailing-comma, wrong-typed and trailing-garbage sets: touching must fail with
  // exactly list's error whatever ids are asked for.
  const std::vector<std::string> damaged = {
      "",
      "{",
      "{\"resource_id\":\"x\"}",
      "{\"resource_id\":\"x\",\"relations\":{}}",
      written.substr(0, written.size() / 2),
      written.substr(0, written.rfind(']')) + ",]}",
      written.substr(0, written.find("\"from_id\"")) + "\"from_id\": 1, " + written.substr(written.find("\"relation\"")),
      written + "x",
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.substr(0, 60));
    put(bad, bytes);
    const std::string expected = error_text(list(*fs_));
    ASSERT_EQ(expected.rfind("corrupt relation set " + bad + ": ", 0), 0u) << expected;
    for (const std::set<std::string_view>& ids : {std::set<std::string_view>{}, std::set<std::string_view>{a1_}}) {
      EXPECT_EQ(error_text(index_.touching(*fs_, ids)), expected);
    }
    // The damage shows the same way in the set the index already knows.
    put(set_uri("A"), bytes);
    EXPECT_EQ(error_text(index_.touching(*fs_, {a1_})).rfind("corrupt relation set ", 0), 0u);
    put(set_uri("A"), written);
  }
  ASSERT_EQ(error_text(fs_->remove(bad, false)), "<ok>");
  expect_as_listed("after");
}

// Bytes the reads of the partition's files got, while counted.
std::atomic<uint64_t> g_read_bytes{0};
ssize_t counted_read(int fd, void* data, size_t size) {
  const ssize_t n = ::read(fd, data, size);
  if (n > 0) g_read_bytes += static_cast<uint64_t>(n);
  return n;
}

// A file that is no set, however long, is told as soon as it goes wrong: the
// index reads no further before the whole read that names the damage, and
// one larger than any set is refused by its size, unread.
TEST_F(RelationIndexTest, AFileThatIsNoSetIsNotStreamedToItsEnd) {
  write_set("A", {link(a1_, a2_, "1")});
  const std::string bad = "pellor://queue/relations/bad.json";
  struct Case {
    const char* name;
    uint64_t size;
    bool sparse;  // zeros, taking no disk; else "x" and then "y"s
  };
  // 4 MiB of letters that fail at the first byte, and a sparse gigabyte of zeros over the size
  // limit.
  const Case cases[] = {{"garbage", uint64_t{4} << 20, false}, {"a gigabyte", uint64_t{1} << 30, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(bad, c.sparse ? "" : "x" + std::string(c.size - 1, 'y'));
    if (c.sparse) std::filesystem::resize_file(local(bad), c.size);
    const std::string expected = error_text(list(*fs_));
    if (c.sparse) {
      // The refusal names the URI, its local path, the file size and the largest record allowed.
      EXPECT_EQ(expected, std::string(pellor::kRecordTooLarge) + bad + " (" + local(bad) + "): " +
                              std::to_string(c.size) + " bytes, more than " +
                              std::to_string(pellor::kMaxSyncRecordBytes));
    }
    g_read_bytes = 0;
    // Hooks reads through the counter only around the index call, then restores the default hooks
    // so later reads go uncounted.
    base::set_read_calls({nullptr, &counted_read});
    const std::string touched = error_text(index_.touching(*fs_, {a1_}));
    base::set_read_calls({});
    EXPECT_EQ(touched, expected);
    // The index reads less than 1 MiB beyond what the case allows: none of the sparse file, since
    // its size alone refuses it.
    EXPECT_LT(g_read_bytes.load(), (c.sparse ? 0 : c.size) + (uint64_t{1} << 20));
  }
}

}  // namespace
}  // namespace halvex::relations
