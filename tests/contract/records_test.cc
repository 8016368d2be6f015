// One golden test per family of records: the example values written in
// every form the type has, read back equal; then the edge cases that the
// oracle table does not show.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "base/hash.h"
#include "contract/capabilities.h"
#include "contract/context.h"
#include "contract/episode.h"
#include "contract/json.h"
#include "contract/ledger.h"
#include "contract/memory.h"
#include "contract/receipts.h"
#include "contract/resources.h"
#include "contract/search.h"
#include "contract/skills.h"

namespace halvex::contract {
namespace {

// Parses text as a stored T and records a failure with the parser's message if it fails. It then
// returns a default T, so the caller's comparison also fails instead of dereferencing an error.
template <class T>
T read_stored(const std::string& text) {
  auto r = from_json_text<T>(text);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : T{};
}

// Returns "ok" or the full error text, including line and column, for table-driven checks of
// stored forms.
template <class T>
std::string stored_error(const std::string& text) {
  auto r = from_json_text<T>(text);
  return r.ok() ? "ok" : r.error().text();
}

// Builds a Source evidence reference with a fixed digest and observation time. Its two unset
// optional fields are left out when written, as the golden texts show.
EvidenceRef evidence(std::string source) {
  return {EvidenceKind::Source, std::move(source), "sha256:ab", std::nullopt, 1700000000000, std::nullopt};
}

// ---- Memories ----

const std::string kMemoryOwn =
    R"({"memory_id":"m","kind":"preference","state":"active","content":"c","scope":"s","subject":"u",)"
    R"("activation":"explicit","revision":1,"authority":1,"freshness":0.5,"sensitive":false,"verified":true,)"
    R"("created_at_unix_ms":1,"updated_at_unix_ms":2)";

TEST(MemoryGolden, WrittenPrettyAndCompactWithTheGroupLast) {
  MemoryRecord r;
  // The id is derived from kind, scope, subject and content, so it must be computed from the same
  // values assigned below.
  r.memory_id = memory_id(MemoryKind::ProjectConvention, "workspace", "build", "use make");
  r.kind = MemoryKind::ProjectConvention;
  r.state = MemoryState::Candidate;
  r.content = "use make";
  r.scope = "workspace";
  r.subject = "build";
  r.activation = MemoryActivation::OnDemand;
  r.revision = 1;
  // 0.25f is written as 0.25, and whole floats such as freshness 1.0f keep a trailing .0 in the
  // text.
  r.authority = 0.25f;
  r.freshness = 1.0f;
  r.created_at_unix_ms = 10;
  r.updated_at_unix_ms = 10;
  r.supports = {evidence("doc")};
  // The v2 group fields hold empty but present values, so the writer emits them after the record's
  // own fields. AbsentGroupAndListsAndRewrite shows that unset group fields are omitted instead.
  r.v2.applies_when = std::map<std::string, std::string>{};
  r.v2.valid_from = "";
  r.v2.authority_tier = AuthorityTier::PackEvaluator;

  const std::string id = "mem-e2cfeeb74bf055cac45d86354760d0a404249d3ba3b20839827cd42e4206fcc1";
  EXPECT_EQ(r.memory_id, id);
  const std::string compact =
      R"({"memory_id":")" + id + R"(","kind":"project_convention","state":"candidate","content":"use make",)"
      R"("scope":"workspace","subject":"build","activation":"on_demand","revision":1,"authority":0.25,)"
      R"("freshness":1.0,"sensitive":false,"verified":false,"created_at_unix_ms":10,"updated_at_unix_ms":10,)"
      R"("supports":[{"kind":"source","source_id":"doc","revision_or_digest":"sha256:ab","observed_at_unix_ms":1700000000000}],)"
      R"("contradicts":[],"applies_when":{},"valid_from":"","authority_tier":"pack_evaluator"})";
  EXPECT_EQ(to_json_compact(r), compact);
  const std::string pretty = to_json_pretty(r);
  const std::string tail =
      "  \"contradicts\": [],\n  \"applies_when\": {},\n  \"valid_from\": \"\",\n"
      "  \"authority_tier\": \"pack_evaluator\"\n}";
  // Only the tail of the pretty text is pinned. It shows that the group fields come last and that
  // an empty map and an empty list are written inline as {} and [].
  ASSERT_GE(pretty.size(), tail.size());
  EXPECT_EQ(pretty.substr(pretty.size() - tail.size()), tail);
  // Both the pretty and the compact text must read back to the same record.
  EXPECT_EQ(read_stored<MemoryRecord>(pretty), r);
  EXPECT_EQ(read_stored<MemoryRecord>(compact), r);
}

TEST(MemoryGolden, IdsAreTheDigestOfDisplayNameAndTexts) {
  // printf 'SemanticFact\0scope\0subject\0content' | sha256sum
  EXPECT_EQ(memory_id(MemoryKind::SemanticFact, "scope", "subject", "content"),
            "mem-06b6060650cac9e21263424ec6006fc40c69f842c0dc120b397966ea2137b7ad");
  EXPECT_EQ(display_name(MemoryKind::Preference), "Preference");
  EXPECT_EQ(display_name(MemoryKind::EpisodicLesson), "EpisodicLesson");
  EXPECT_EQ(display_name(MemoryKind::ProceduralHint), "ProceduralHint");
  // memory_id_parts_have_nul reports a NUL byte in any part. NUL is the byte the id's digest
  // places between parts, as the printf above shows.
  EXPECT_TRUE(memory_id_parts_have_nul(std::string("a\0b", 3), "s"));
  EXPECT_TRUE(memory_id_parts_have_nul("a", std::string("\0", 1)));
  EXPECT_FALSE(memory_id_parts_have_nul("a b", "c"));
}

TEST(MemoryReading, GroupFailuresComeAtTheClosingBrace) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Group fields (facets, applies_when, authority_tier) are read after the own fields from values
  // held back. Their errors therefore say "unit value" for null and carry the column of the
  // closing brace. Own-field errors instead point at the bad value itself.
  const Case cases[] = {
      // The group is read from what was held back: null is a "unit value"
      // there, and its failures stand at the end of the object.
      {kMemoryOwn + R"(,"facets":null})", "invalid type: unit value, expected a sequence at line 1 column 255"},
      {kMemoryOwn + R"(,"facets":[null]})", "invalid type: unit value, expected a string at line 1 column 257"},
      {kMemoryOwn + R"(,"applies_when":{"k":null}})", "invalid type: unit value, expected a string at line 1 column 267"},
      // An own list fails at its value.
      {kMemoryOwn + R"(,"supports":null,"x":1})", "invalid type: null, expected a sequence at line 1 column 256"},
      // A missing own field wins over a bad group value.
      {R"({"facets":null})", "missing field `memory_id` at line 1 column 15"},
      {kMemoryOwn + R"(,"authority_tier":1})", "invalid type: integer `1`, expected string or map at line 1 column 260"},
      {kMemoryOwn + R"(,"authority_tier":{"human":{}}})", "ok"},
      {kMemoryOwn + R"(,"applies_when":null})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stored_error<MemoryRecord>(c.text), c.outcome);
  }
  // Read from an HTTP body, the same group failure carries only the message with no position, and
  // maps to the shared data-failure HTTP text.
  auto proposal = from_http_body<MemoryProposal>(
      R"({"meta":{"request_id":"r","partition":["a","b"]},"kind":"semantic_fact","content":"c","scope":"s",)"
      R"("subject":"u","activation":"explicit","facets":null})",
      Trailing::Refuse);
  ASSERT_FALSE(proposal.ok());
  EXPECT_EQ(proposal.error().message, "invalid type: unit value, expected a sequence");
  EXPECT_EQ(proposal.error().http_text(), kHttpDataFailure);
}

TEST(MemoryReading, AbsentGroupAndListsAndRewrite) {
  // A null applies_when reads as absent and an empty facets list as empty, so neither is written
  // back.
  MemoryRecord r = read_stored<MemoryRecord>(kMemoryOwn + R"(,"applies_when":null,"facets":[]})");
  EXPECT_FALSE(r.v2.applies_when.has_value());
  EXPECT_TRUE(r.v2.facets.empty());
  std::string out = to_json_compact(r);
  // The rewrite keeps kMemoryOwn up to authority and writes the integer authority 1 as 1.0. It
  // appends the empty supports and contradicts lists and writes no group fields at all.
  EXPECT_EQ(out, kMemoryOwn.substr(0, kMemoryOwn.find("\"authority\":1")) + R"("authority":1.0,"freshness":0.5,)"
                     R"("sensitive":false,"verified":true,"created_at_unix_ms":1,"updated_at_unix_ms":2,)"
                     R"("supports":[],"contradicts":[]})");
}

TEST(MemoryCommands, ReadFromHttpBodies) {
  const std::string meta = R"({"request_id":"r","partition":["a","b"]})";
  // Several defaults apply on this read. A null evidence reads as an empty list, and the unknown
  // memory_id field is ignored. sensitive is omitted and defaults to false, and the v2 group stays
  // at its defaults.
  auto p = from_http_body<MemoryProposal>(R"({"meta":)" + meta +
                                              R"(,"kind":"semantic_fact","content":"c","scope":"s","subject":"u",)"
                                              R"("activation":"automatic","evidence":null,"memory_id":"x"})",
                                          Trailing::Refuse);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->sensitive);
  EXPECT_TRUE(p->evidence.empty());
  EXPECT_EQ(p->v2, MemoryV2Fields{});
  // ApplyMemory also reads from a positional array of exactly three elements. Two elements fail,
  // and the error states both the count and the position.
  auto apply = from_json_text<ApplyMemory>("[" + meta + ",1]");
  EXPECT_EQ(apply.error().text(), "invalid length 2, expected struct ApplyMemory with 3 elements at line 1 column 44");
  auto full = from_http_body<ApplyMemory>("[" + meta + ",1,true]", Trailing::Refuse);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->user_confirmed);
}

// ---- Episodes ----

TEST(EpisodeGolden, CompactTextIsStableAndDigestable) {
  // Reading fills the missing lists and outcome with empties. The writers then emit every field in
  // declaration order, so the text is stable enough to hash.
  TaskEpisode e = read_stored<TaskEpisode>(R"({"episode_id":"e","session_id":"s","intent":"i","host_attested":true})");
  EXPECT_EQ(to_json_compact(e),
            R"({"episode_id":"e","session_id":"s","intent":"i","host_attested":true,"acceptance":[],"actions":[],)"
            R"("evidence":[],"outcome":{}})");
  EXPECT_EQ(to_json_pretty(e),
            "{\n  \"episode_id\": \"e\",\n  \"session_id\": \"s\",\n  \"intent\": \"i\",\n  \"host_attested\": true,\n"
            "  \"acceptance\": [],\n  \"actions\": [],\n  \"evidence\": [],\n  \"outcome\": {}\n}");
  TaskEpisode a = read_stored<TaskEpisode>(
      R"({"episode_id":"e","session_id":"s","intent":"i","host_attested":true,"outcome":{"b":1,"a":{"z":true,"y":null}}})");
  // The same outcome object with its keys in a different order, and with outcome placed first.
  TaskEpisode b = read_stored<TaskEpisode>(
      R"({"outcome":{"a":{"y":null,"z":true},"b":1},"episode_id":"e","session_id":"s","intent":"i","host_attested":true})");
  // Outcome keys are written sorted at every depth. Both inputs therefore give the same compact
  // text and the same SHA-256 digest.
  EXPECT_EQ(to_json_compact(a),
            R"({"episode_id":"e","session_id":"s","intent":"i","host_attested":true,"acceptance":[],"actions":[],)"
            R"("evidence":[],"outcome":{"a":{"y":null,"z":true},"b":1}})");
  EXPECT_EQ(base::sha256_hex(to_json_compact(a)), base::sha256_hex(to_json_compact(b)));
  EXPECT_EQ(read_stored<TaskEpisode>(to_json_pretty(a)), a);
  // The array form needs all eight elements; three elements fail at the closing bracket, column
  // 13.
  EXPECT_EQ(stored_error<TaskEpisode>(R"(["e","s","i"])"),
            "invalid length 3, expected struct TaskEpisode with 8 elements at line 1 column 13");
}

// ---- Ledgers and receipts ----

TEST(LedgerGolden, PrettyRoundTripKeepsOrder) {
  // Entries are out of item_id and time order, to show that the writer keeps list order as given.
  RecallLedger l{"sess", {{"b", "d1", 2}, {"a", "d2", 1}}};
  const std::string pretty = to_json_pretty(l);
  EXPECT_EQ(pretty,
            "{\n  \"session_id\": \"sess\",\n  \"entries\": [\n    {\n      \"item_id\": \"b\",\n"
            "      \"revision_or_digest\": \"d1\",\n      \"selected_at_unix_ms\": 2\n    },\n    {\n"
            "      \"item_id\": \"a\",\n      \"revision_or_digest\": \"d2\",\n      \"selected_at_unix_ms\": 1\n"
            "    }\n  ]\n}");
  EXPECT_EQ(read_stored<RecallLedger>(pretty), l);
  EXPECT_EQ(to_json_compact(RecallLedger{"s", {}}), R"({"session_id":"s","entries":[]})");
  // Equality compares entries in order, so the swapped list differs.
  RecallLedger swapped{"sess", {l.entries[1], l.entries[0]}};
  EXPECT_FALSE(swapped == l);
}

TEST(ReceiptGolden, WrittenFormsAndReplayEquality) {
  // Metrics keys are written sorted, the integer 3 as 3.0 and negative zero as -0.0. The
  // corrections list keeps its given order.
  OutcomeReceipt o = read_stored<OutcomeReceipt>(
      R"({"receipt_id":"o","request_id":"r","host_attested":true,"succeeded":true,"metrics":{"b":3,"a":-0.0},"corrections":["y","x"]})");
  EXPECT_EQ(to_json_compact(o),
            R"({"receipt_id":"o","request_id":"r","host_attested":true,"succeeded":true,"metrics":{"a":-0.0,"b":3.0},"corrections":["y","x"]})");
  // This input lists metrics first and has a plain 0. Equality compares values, so neither key
  // order nor the sign of zero matters.
  OutcomeReceipt zero = read_stored<OutcomeReceipt>(
      R"({"metrics":{"a":0,"b":3},"receipt_id":"o","request_id":"r","host_attested":true,"succeeded":true,"corrections":["y","x"]})");
  EXPECT_EQ(o, zero);  // -0.0 equals 0
  EXPECT_EQ(read_stored<OutcomeReceipt>(to_json_pretty(o)), o);
  OutcomeReceipt reordered = o;
  std::swap(reordered.corrections[0], reordered.corrections[1]);
  EXPECT_FALSE(reordered == o);
  // bundle_id is optional, and an empty string is a different value from absent.
  OutcomeReceipt with_bundle = o;
  with_bundle.bundle_id = "";
  EXPECT_FALSE(with_bundle == o);

  UseReceipt u = read_stored<UseReceipt>(
      R"({"receipt_id":"u","request_id":"r","bundle_request_id":"b","host_attested":true,"observed_at_unix_ms":4,"session_id":"","used_items":[["i","d",3]]})");
  EXPECT_EQ(to_json_compact(u),
            R"({"receipt_id":"u","request_id":"r","bundle_request_id":"b","host_attested":true,)"
            R"("used_items":[{"item_id":"i","revision_or_digest":"d","selected_at_unix_ms":3}],"observed_at_unix_ms":4,"session_id":""})");
  EXPECT_EQ(read_stored<UseReceipt>(to_json_pretty(u)), u);
  UseReceipt later = u;
  later.observed_at_unix_ms += 1;
  EXPECT_FALSE(later == u);
  // session_id behaves the same way: an empty string is not equal to absent.
  UseReceipt no_session = u;
  no_session.session_id.reset();
  EXPECT_FALSE(no_session == u);
}

// ---- Skills ----

TEST(SkillGolden, CandidateProjectionAndReport) {
  // A missing revision defaults to 1 and missing lists to empty, and all of them are written back.
  SkillCandidate c = read_stored<SkillCandidate>(R"({"candidate_id":"c","state":"candidate","title":"t","body":"b"})");
  EXPECT_EQ(to_json_compact(c),
            R"({"candidate_id":"c","state":"candidate","revision":1,"title":"t","body":"b","episode_ids":[],"failure_modes":[],"tools":[]})");
  EXPECT_EQ(read_stored<SkillCandidate>(to_json_pretty(c)), c);
  MutationReceipt receipt{"c", "evaluate", 2, false};
  // A pair is written as a two-element array of its members' compact forms.
  EXPECT_EQ(to_json_compact(std::pair{c, receipt}),
            "[" + to_json_compact(c) + R"(,{"entity_id":"c","operation":"evaluate","revision":2,"idempotent_replay":false}])");

  SkillProjection p = read_stored<SkillProjection>(R"({"skill_id":"s","version":"1","digest":"d"})");
  EXPECT_EQ(to_json_pretty(p),
            "{\n  \"skill_id\": \"s\",\n  \"version\": \"1\",\n  \"digest\": \"d\",\n  \"tools\": []\n}");
  EXPECT_EQ(read_stored<SkillProjection>(to_json_pretty(p)), p);

  // failed is left at its default of 0 and is still written.
  EvalReport report;
  report.candidate_id = "c";
  report.cases = {{"e", "k", "i", {}}};
  report.passed = 1;
  report.host_attested = true;
  EXPECT_EQ(to_json_pretty(report),
            "{\n  \"candidate_id\": \"c\",\n  \"cases\": [\n    {\n      \"case_id\": \"e\",\n      \"kind\": \"k\",\n"
            "      \"input\": \"i\",\n      \"acceptance\": []\n    }\n  ],\n  \"passed\": 1,\n  \"failed\": 0,\n"
            "  \"host_attested\": true\n}");
  // The compact form must also read back unchanged from an HTTP body.
  auto back = from_http_body<EvalReport>(to_json_compact(report), Trailing::Refuse);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, report);
}

// ---- Resources ----

TEST(ResourceGolden, SpecStatusRegistrationAndOutcome) {
  // A null scopes reads as an empty list and is written as [].
  ResourceSpec spec = read_stored<ResourceSpec>(
      R"({"resource_id":"x","kind":"directory","source":{"kind":"directory","external_path":"/p","content_digest":"d","revision":"r"},"scopes":null})");
  EXPECT_EQ(to_json_pretty(spec),
            "{\n  \"resource_id\": \"x\",\n  \"kind\": \"directory\",\n  \"source\": {\n    \"kind\": \"directory\",\n"
            "    \"external_path\": \"/p\",\n    \"content_digest\": \"d\",\n    \"revision\": \"r\"\n  },\n"
            "  \"scopes\": []\n}");
  EXPECT_EQ(read_stored<ResourceSpec>(to_json_pretty(spec)), spec);
  EXPECT_EQ(display_text(ResourceSourceKind::Directory), "Directory");
  EXPECT_EQ(display_text(ResourceSourceKind::File), "File");

  ResourceStatus minimal;
  minimal.resource_id = "x";
  // A default status writes state registered and zero counts. It omits the unset revision, the
  // last sync time and the file problems.
  EXPECT_EQ(to_json_compact(minimal),
            R"({"resource_id":"x","state":"registered","problems":[],"total":0,"indexed":0,"unchanged":0})");
  EXPECT_EQ(read_stored<ResourceStatus>(to_json_pretty(minimal)), minimal);
  ResourceStatus full = minimal;
  full.state = ResourceState::Ready;
  // The generation 5000000000 exceeds 32 bits and must survive the round trip.
  full.revision = ResourceRevision{"x", "d", "p", "1", 5000000000};
  full.last_synced_at_unix_ms = 7;
  // A file problem with no detail omits the detail key.
  full.file_problems = {{"a.bin", "too_large", std::nullopt}};
  EXPECT_EQ(to_json_compact(full),
            R"({"resource_id":"x","state":"ready","revision":{"resource_id":"x","digest":"d","parser_id":"p",)"
            R"("parser_version":"1","generation":5000000000},"problems":[],"total":0,"indexed":0,"unchanged":0,)"
            R"("last_synced_at_unix_ms":7,"file_problems":[{"path":"a.bin","reason":"too_large"}]})");
  EXPECT_EQ(read_stored<ResourceStatus>(to_json_pretty(full)), full);

  EXPECT_EQ(to_json_compact(ResourceRegistration{"x", "", ResourceState::Registered, "pellor://resources/x"}),
            R"({"resource_id":"x","revision":"","state":"registered","index_root":"pellor://resources/x"})");

  ResourceSyncOutcome out{ResourceSyncStatus::Reindexed, "r", "x", 5000000000, 3, 1, 0, {}, {}};
  EXPECT_EQ(to_json_compact(out),
            R"({"status":"reindexed","revision":"r","resource_id":"x","generation":5000000000,"processed":3,)"
            R"("unchanged":1,"removed":0,"problems":[]})");
  // file_problems is written after problems only when it is non-empty; here detail is present.
  out.file_problems = {{"b", "unreadable", "denied"}};
  EXPECT_EQ(to_json_compact(out),
            R"({"status":"reindexed","revision":"r","resource_id":"x","generation":5000000000,"processed":3,)"
            R"("unchanged":1,"removed":0,"problems":[],"file_problems":[{"path":"b","reason":"unreadable","detail":"denied"}]})");
  // to_value builds a generic Value whose objects write their keys sorted, unlike the typed
  // writer's declaration order. Parsing the typed text gives an equal Value.
  Value v = to_value(out);
  EXPECT_EQ(to_json_compact(v),
            R"({"file_problems":[{"detail":"denied","path":"b","reason":"unreadable"}],"generation":5000000000,)"
            R"("problems":[],"processed":3,"removed":0,"resource_id":"x","revision":"r","status":"reindexed","unchanged":1})");
  EXPECT_EQ(*from_json_text<Value>(to_json_compact(out)), v);
}

// ---- Search and context ----

SearchResponse sample_response() {
  // One hit with a NaN rerank score, and two rejections added in reverse key order. This exposes
  // both NaN handling and map ordering.
  SearchResponse r;
  SearchHit hit;
  hit.id = "doc#1";
  hit.domain = ContextDomain::Knowledge;
  hit.content = "text";
  hit.source = evidence("doc");
  hit.source.locator = "L1";
  hit.score.dense = 0.1f;
  hit.score.total = 0.5f;
  hit.score.rerank = std::numeric_limits<float>::quiet_NaN();
  r.hits = {hit};
  r.trace.request_id = "req";
  r.trace.candidates = 4;
  r.trace.selected = {"doc#1"};
  r.trace.rejected = {{"z", "low_score"}, {"a", "duplicate"}};
  return r;
}

TEST(SearchGolden, HttpBodyAndValueForm) {
  SearchResponse r = sample_response();
  // NaN is written as null and 0.1f as 0.1. rejected becomes an object sorted by key, so a comes
  // before z.
  EXPECT_EQ(to_json_compact(r),
            R"({"hits":[{"id":"doc#1","domain":"knowledge","content":"text","source":{"kind":"source","source_id":"doc",)"
            R"("revision_or_digest":"sha256:ab","locator":"L1","observed_at_unix_ms":1700000000000},"score":{"lexical":0.0,)"
            R"("dense":0.1,"rerank":null,"authority":0.0,"scope":0.0,"freshness":0.0,"conflict_penalty":0.0,"total":0.5},)"
            R"("conflicted":false}],"trace":{"request_id":"req","candidates":4,"selected":["doc#1"],)"
            R"("rejected":{"a":"duplicate","z":"low_score"},"relations":[]}})");
  // Through to_value the float scores become doubles, so 0.1f shows as 0.10000000149011612, and
  // every object is key-sorted.
  EXPECT_EQ(to_json_compact(to_value(r)),
            R"({"hits":[{"conflicted":false,"content":"text","domain":"knowledge","id":"doc#1","score":{"authority":0.0,)"
            R"("conflict_penalty":0.0,"dense":0.10000000149011612,"freshness":0.0,"lexical":0.0,"rerank":null,"scope":0.0,)"
            R"("total":0.5},"source":{"kind":"source","locator":"L1","observed_at_unix_ms":1700000000000,)"
            R"("revision_or_digest":"sha256:ab","source_id":"doc"}}],"trace":{"candidates":4,"rejected":{"a":"duplicate",)"
            R"("z":"low_score"},"relations":[],"request_id":"req","selected":["doc#1"]}})");
  EXPECT_EQ(to_json_compact(SearchResponse{}),
            R"({"hits":[],"trace":{"request_id":"","candidates":0,"selected":[],"rejected":{},"relations":[]}})");

  // ScoreBreakdown reads from an eight-element array in field order, lexical first and total last.
  ScoreBreakdown s = read_stored<ScoreBreakdown>("[1,2,3,4,5,6,7,8]");
  EXPECT_EQ(s.lexical, 1.0f);
  EXPECT_EQ(s.total, 8.0f);
  EXPECT_EQ(read_stored<ScoreBreakdown>(to_json_pretty(s)), s);
  EvidenceRelation rel{"a", "links_to", "b", evidence("a")};
  EXPECT_EQ(read_stored<EvidenceRelation>(to_json_pretty(rel)), rel);
}

// Rejections behave as a std::map written with insert_or_assign and
// try_emplace, however the writes come: in key order, in several runs,
// shuffled, with keys written again, and reads between them.
TEST(Rejections, ReadAsTheMapOfTheSameWrites) {
  // A fixed-seed xorshift generator makes each of the 200 rounds repeat exactly from run to run.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  const auto next = [&]() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  // Keys are ctx- plus 1000 + k. With k below 400 every number has four digits, so string order
  // matches numeric order and the key-order runs really are sorted.
  const auto key = [](uint64_t k) { return "ctx-" + std::to_string(1000 + k); };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Rejections mine;
    std::map<std::string, std::string> want;
    // The first 100 rounds use at most 20 keys, so writes collide often; later rounds use up to
    // 400.
    const uint64_t keys = 1 + next() % (round < 100 ? 20 : 400);
    const int steps = 1 + static_cast<int>(next() % 6);
    for (int step = 0; step < steps; ++step) {
      const std::string reason = "rule_" + std::to_string(next() % 3);
      switch (next() % 5) {
        case 0:  // a run in key order, as a search writes one rule's drops
          // Starts at a random key and advances by 1 to 3, giving an increasing run with gaps.
          for (uint64_t k = next() % keys; k < keys; k += 1 + next() % 3) {
            mine.set(key(k), reason);
            want.insert_or_assign(key(k), reason);
          }
          break;
        case 1:  // scattered writes
          for (int n = 0; n < 10; ++n) {
            const uint64_t k = next() % keys;
            mine[key(k)] = reason;
            want[key(k)] = reason;
          }
          break;
        case 2:  // written unless present, past the short tail too
          for (int n = 0; n < 80; ++n) {
            const uint64_t k = next() % keys;
            // try_emplace must report the same inserted flag as the map, including for keys
            // already present.
            EXPECT_EQ(mine.try_emplace(key(k), reason).second, want.try_emplace(key(k), reason).second);
          }
          break;
        case 3:
          // Rejections supplies its own erase_if, found by argument-dependent lookup, and it must
          // drop the same entries.
          erase_if(mine, [](const auto& e) { return e.second == "rule_1"; });
          std::erase_if(want, [](const auto& e) { return e.second == "rule_1"; });
          break;
        default: {
          // Lookups between writes must agree with the map on both presence and reason.
          const std::string k = key(next() % keys);
          const auto found = mine.find(k);
          ASSERT_EQ(found != mine.end(), want.count(k) == 1);
          if (found != mine.end()) {
            EXPECT_EQ(found->second, want[k]);
          }
        }
      }
    }
    // Rejections compares equal to a std::map, and to_map yields the same contents.
    EXPECT_EQ(mine, want);
    EXPECT_EQ(mine.to_map(), want);
    SearchResponse r;
    r.trace.rejected = mine;
    const std::string json = to_json_compact(r);
    // The Value built from the response must equal the Value parsed from its compact text.
    EXPECT_EQ(to_json_compact(to_value(r)), to_json_compact(*from_json_text<Value>(json)));
    std::string written = "{";
    // Builds the map's own iteration order as JSON. A size above 1 means an entry was already
    // appended after the brace, so a comma comes first.
    for (const auto& [k, reason] : want) written += (written.size() > 1 ? ",\"" : "\"") + k + "\":\"" + reason + "\"";
    EXPECT_NE(json.find("\"rejected\":" + written + "}"), std::string::npos) << json;
  }
}


TEST(ContextGolden, RequestDefaultsAndBundle) {
  // A one-element array sets max_tokens, with the reserve defaulting to 0 and the tokenizer to
  // default_context_tokenizer().
  auto budget = from_http_body<ContextBudget>("[100]", Trailing::Refuse);
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ(budget->max_tokens, 100u);
  EXPECT_EQ(budget->reserved_response_tokens, 0u);
  EXPECT_EQ(budget->tokenizer, "cl100k_base");
  EXPECT_EQ(default_context_tokenizer(), "cl100k_base");

  ContextItem item;
  item.id = "m1";
  item.domain = ContextDomain::Memory;
  item.content = "say \"hi\"\\\n\t\x01";
  item.source = evidence("mem");
  item.reason = "pinned";
  item.token_count = 7;
  const std::string item_text =
      R"({"id":"m1","domain":"memory","content":"say \"hi\"\\\n\t\u0001","source":{"kind":"source","source_id":"mem",)"
      R"("revision_or_digest":"sha256:ab","observed_at_unix_ms":1700000000000},"reason":"pinned","token_count":7,"conflicted":false})";
  EXPECT_EQ(to_json_compact(item), item_text);

  ContextBundle bundle;
  bundle.request_id = "req";
  bundle.max_tokens = 100;
  // An empty bundle still writes its items, counts and an empty trace, but no ledger.
  EXPECT_EQ(to_json_compact(bundle),
            R"({"request_id":"req","items":[],"used_tokens":0,"rendered_tokens":0,"max_tokens":100,)"
            R"("trace":{"request_id":"","candidates":0,"selected":[],"rejected":{},"relations":[]}})");
  bundle.items = {item};
  bundle.ledger = RecallLedger{"s", {}};
  std::string text = to_json_compact(bundle);
  EXPECT_NE(text.find(R"("items":[)" + item_text + "]"), std::string::npos);
  // Once set, the ledger is written last.
  const std::string ledger_tail = R"(,"ledger":{"session_id":"s","entries":[]}})";
  EXPECT_EQ(text.substr(text.size() - ledger_tail.size()), ledger_tail);
}

TEST(CapabilitiesGolden, ThreeForms) {
  Capabilities c;
  c.protocol_version = "1";
  c.data_format_version = 2;
  c.readiness = Readiness::NotConfigured;
  // Features are inserted out of order, and both writers emit them sorted by name. Only rerank has
  // a reason, so only it writes one.
  c.features["rerank"] = {true, false, false, "no rerank model is configured"};
  c.features["dense_search"] = {true, true, true, std::nullopt};
  c.features["context_fs"] = {true, true, true, std::nullopt};
  c.retrieval = {"bm25", false, {"quick", "thinking"}};
  EXPECT_EQ(to_json_compact(c),
            R"({"protocol_version":"1","data_format_version":2,"readiness":"not_configured","features":{)"
            R"("context_fs":{"built":true,"configured":true,"ready":true},)"
            R"("dense_search":{"built":true,"configured":true,"ready":true},)"
            R"("rerank":{"built":true,"configured":false,"ready":false,"reason":"no rerank model is configured"}},)"
            R"("retrieval":{"sparse":"bm25","rerank":false,"modes":["quick","thinking"]}})");
  // to_value also sorts the top-level keys, whereas to_json_compact keeps declaration order.
  EXPECT_EQ(to_json_compact(to_value(c)),
            R"({"data_format_version":2,"features":{"context_fs":{"built":true,"configured":true,"ready":true},)"
            R"("dense_search":{"built":true,"configured":true,"ready":true},)"
            R"("rerank":{"built":true,"configured":false,"ready":false,"reason":"no rerank model is configured"}},)"
            R"("protocol_version":"1","readiness":"not_configured","retrieval":{"modes":["quick","thinking"],"rerank":false,"sparse":"bm25"}})");
  std::string pretty = to_json_pretty(c);
  EXPECT_EQ(pretty,
            "{\n  \"protocol_version\": \"1\",\n  \"data_format_version\": 2,\n  \"readiness\": \"not_configured\",\n"
            "  \"features\": {\n    \"context_fs\": {\n      \"built\": true,\n      \"configured\": true,\n"
            "      \"ready\": true\n    },\n    \"dense_search\": {\n      \"built\": true,\n      \"configured\": true,\n"
            "      \"ready\": true\n    },\n    \"rerank\": {\n      \"built\": true,\n      \"configured\": false,\n"
            "      \"ready\": false,\n      \"reason\": \"no rerank model is configured\"\n    }\n  },\n"
            "  \"retrieval\": {\n    \"sparse\": \"bm25\",\n    \"rerank\": false,\n    \"modes\": [\n      \"quick\",\n"
            "      \"thinking\"\n    ]\n  }\n}");
  // The pretty text parsed as a Value equals to_value of the same record.
  EXPECT_EQ(*from_json_text<Value>(pretty), to_value(c));
  // An empty modes list is still written, as [].
  c.retrieval.modes.clear();
  EXPECT_NE(to_json_compact(c).find(R"("modes":[])"), std::string::npos);
}

}  // namespace
}  // namespace halvex::contract
