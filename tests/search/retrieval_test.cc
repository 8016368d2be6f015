/*
 * Exercises the retrieval pipeline at three levels: the small helpers (domains and ids from URIs,
 * evidence, episode and skill texts, projection URIs), the scoring and ordering of candidates and
 * the clustering of episodes, and then whole searches through execute_search with their floors,
 * limit, rerank, dense failures and relation trace, plus the refresh of governed projections. The
 * RetrievalTest fixture opens every store under one scratch root and can hand it a bundle whose
 * embedder and reranker stay reachable through fixture fields, so a test can change their
 * behaviour after the store is open. Many tests are tables of cases run in a loop, each failure
 * tagged with the case name.
 */
#include "search/retrieval.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/hash.h"
#include "base/text.h"
#include "governance/governance.h"
#include "ingest/relations.h"
#include "models/embed.h"
#include "models/rerank.h"
#include "storage/ids.h"
#include "storage/index_files.h"
#include "support/scratch_dir.h"
#include "support/unreadable.h"

namespace halvex::retrieval {
namespace {

using contract::ContextDomain;
using contract::EvidenceKind;
using contract::MemoryRecord;
using contract::MemoryState;
using contract::RiskLevel;
using contract::SearchRequest;
using contract::SkillCandidate;
using contract::SkillCandidateState;
using contract::TaskEpisode;
using contract::TaskPhase;
using contract::Value;
using halvex::testing::kReadableAnyway;
using halvex::testing::make_unreadable;
using halvex::testing::ScratchDir;
using halvex::testing::write_file;

// Turns any Result into "<ok>" or its error text, so an ASSERT_EQ against "<ok>" prints the real
// error when it fails, and two calls can be checked to fail with the same text by comparing
// strings.
template <class T, class E>
std::string error_text(const Result<T, E>& r) {
  return r.ok() ? std::string("<ok>") : std::string(r.error());
}
// The same conversion for a Status, which carries no value.
std::string error_text(const Status& s) { return s.ok() ? std::string("<ok>") : s.error(); }

// Captures what a FILE* receives.
class MemoryLog {
 public:
  // open_memstream makes a stream that writes into a buffer it grows itself, publishing the
  // buffer's address and length through buf_ and len_; those two are only up to date after a flush
  // or close.
  MemoryLog() : file_(open_memstream(&buf_, &len_)) {}
  // The stream is closed before the buffer is freed, since the stream owns and may still move the
  // buffer until it is closed.
  ~MemoryLog() {
    std::fclose(file_);
    ::free(buf_);
  }
  std::FILE* file() { return file_; }
  // Flushes first so buf_ and len_ describe everything written so far; without the flush the text
  // could lag behind what was logged.
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  // Members are initialised in declaration order, so buf_ and len_ get their starting values
  // before file_'s initialiser hands their addresses to open_memstream.
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* file_;
};

// The deterministic vectors, counting calls; fails while `fail` is set.
class SwitchEmbedder final : public EmbedProvider {
 public:
  // Counts every call, failing ones included, and while fail is set returns the error "nope",
  // which searches show as "provider_error:embed: nope"; otherwise the deterministic vectors, so
  // equal texts embed to equal vectors.
  Result<std::vector<float>, base::Failure> embed(const std::string& text) const override {
    ++calls;
    if (fail) return err("nope");
    return embed::embed(text);
  }
  uint32_t dimension() const override { return embed::kDeterministicDimension; }
  // Mutable because embed is const; tests read it to check that unchanged records are not embedded
  // again.
  mutable int calls = 0;
  bool fail = false;
};

class StubReranker final : public RerankProvider {
 public:
  using Answer = std::function<Result<std::vector<double>>(const std::vector<std::string>&)>;
  // Records the query and how many documents were sent before asking `answer`, so the call is
  // recorded even when the answer fails; an error from the answer becomes the provider's failure.
  Result<std::vector<double>, base::Failure> rerank(const std::string& query,
                                                    const std::vector<std::string>& documents) const override {
    queries.push_back(query);
    sent.push_back(documents.size());
    auto scores = answer(documents);
    if (!scores.ok()) return err(std::move(scores).error());
    return std::move(scores).value();
  }
  // By default every document gets 0.5; tests replace this after the store is open to return wrong
  // counts, out-of-range scores or errors.
  Answer answer = [](const std::vector<std::string>& docs) { return std::vector<double>(docs.size(), 0.5); };
  mutable std::vector<std::string> queries;
  mutable std::vector<size_t> sent;
};

// The "succeeded" outcome is written only when a value is given: true and false split episodes
// into success and failure clusters, and a non-boolean such as "yes" lands in the unknown cluster,
// as the RepresentativeEpisodes cases show.
TaskEpisode episode(std::string id, std::string intent, std::optional<Value> succeeded, bool attested = true) {
  TaskEpisode e;
  e.episode_id = std::move(id);
  e.session_id = "session";
  e.intent = std::move(intent);
  e.host_attested = attested;
  if (succeeded) e.outcome["succeeded"] = *succeeded;
  return e;
}

class RetrievalTest : public ::testing::Test {
 protected:
  // Clears every provider setting from the environment so that the stores opened here see only the
  // bundle a test passes, never one configured on the machine running the tests.
  void SetUp() override {
    for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL",
                          "HALVEX_EMBED_DIMENSION", "HALVEX_EMBED_PROVIDER", "HALVEX_LLM_API_BASE",
                          "HALVEX_LLM_API_KEY", "HALVEX_LLM_MODEL", "HALVEX_RERANK_API_BASE", "HALVEX_RERANK_API_KEY",
                          "HALVEX_RERANK_MODEL", "HALVEX_RERANK_PROVIDER", "HALVEX_PROVIDER_TIMEOUT_MS"}) {
      ::unsetenv(v);
    }
  }

  // Partition of app "app" and user "user"; a workspace, when given, makes a separate partition
  // under the same root, which the tests use to keep their stores apart.
  static contract::PartitionKey key(std::optional<std::string> workspace = std::nullopt) {
    return contract::PartitionKey{"app", "user", std::move(workspace)};
  }

  // The store's stderr output during open is captured and thrown away. EXPECT_TRUE is used because
  // a fatal assertion cannot return from a function that returns a reference. Each Store lives in
  // stores_ behind a unique_ptr, so the reference returned stays valid when later opens grow the
  // vector. Opening the same root and workspace twice sees the same files.
  Store& open(std::optional<ProviderBundle> bundle = std::nullopt, bool require_inference = false,
              std::optional<std::string> workspace = std::nullopt) {
    ::testing::internal::CaptureStderr();
    auto s = Store::open_partition_with_bundle(root_.path(), key(workspace), std::move(bundle), require_inference);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.ok()) << s.error();
    stores_.push_back(std::make_unique<Store>(std::move(s).value()));
    return *stores_.back();
  }

  // Each call makes a fresh embedder, and a fresh reranker only when asked; the bundle shares
  // these pointers, so setting embedder_->fail or reranker_->answer later changes what the open
  // store sees.
  ProviderBundle bundle(bool with_reranker) {
    embedder_ = std::make_shared<SwitchEmbedder>();
    if (with_reranker) reranker_ = std::make_shared<StubReranker>();
    return ProviderBundle{"switch-embedder", embedder_, nullptr, with_reranker ? reranker_ : nullptr};
  }

  // The request id "req-1" is what SearchScenario expects back in the trace, and the partition is
  // always the workspace-less one.
  static SearchRequest request(std::string query, uint32_t limit = 10) {
    SearchRequest r;
    r.meta.request_id = "req-1";
    r.meta.partition = key();
    r.query = std::move(query);
    r.limit = limit;
    return r;
  }

  // The ASSERT here ends only this helper on failure, not the calling test, which goes on running.
  static void put(Store& store, const std::string& uri, const std::string& text, uint8_t level = 2) {
    auto id = store.put_document(uri, text, "resource", level);
    ASSERT_TRUE(id.ok()) << id.error();
  }

  // Defaults give an active, user-scoped record with authority and freshness 1, so the memory's
  // total equals its lexical score unless a test lowers the authority.
  static MemoryRecord memory(std::string id, std::string content, MemoryState state = MemoryState::Active,
                             float authority = 1.0f, std::string scope = "user") {
    MemoryRecord m;
    m.memory_id = std::move(id);
    m.state = state;
    m.content = std::move(content);
    m.scope = std::move(scope);
    m.subject = "s";
    m.revision = 1;
    m.authority = authority;
    m.freshness = 1.0f;
    return m;
  }
  static void store_memory(Store& store, const MemoryRecord& m) {
    ASSERT_EQ(error_text(governance::write_json(store.fs(), governance::entity_uri(governance::kMemoriesDir, m.memory_id),
                                                m)),
              "<ok>");
  }

  static void store_episode(Store& store, const TaskEpisode& e) {
    ASSERT_EQ(error_text(governance::write_json(
                  store.fs(), governance::entity_uri(governance::kEpisodesDir, e.episode_id), e)),
              "<ok>");
  }

  // Every skill candidate shares this title and body, so its content is "Release checklist\nTag,
  // build, publish." and the query "`release checklist`" anchors all of them.
  static SkillCandidate skill(std::string id, SkillCandidateState state, std::vector<std::string> tools = {}) {
    SkillCandidate c;
    c.candidate_id = std::move(id);
    c.state = state;
    c.title = "Release checklist";
    c.body = "Tag, build, publish.";
    c.tools = std::move(tools);
    return c;
  }
  static void store_skill(Store& store, const SkillCandidate& c) {
    ASSERT_EQ(error_text(governance::write_json(
                  store.fs(), governance::entity_uri(governance::kSkillCandidatesDir, c.candidate_id), c)),
              "<ok>");
  }

  // Keeps the hits' order, so comparing the result checks the ranking too.
  static std::vector<std::string> ids(const std::vector<contract::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }

  // stores_ is declared after root_, so the stores are destroyed before the scratch directory
  // object.
  ScratchDir root_;
  std::vector<std::unique_ptr<Store>> stores_;
  std::shared_ptr<SwitchEmbedder> embedder_;
  std::shared_ptr<StubReranker> reranker_;
};

// ---- Small pieces ----

TEST(RetrievalPieces, DomainsAndTexts) {
  // The table shows which path segment decides the domain: session and events give Experience,
  // skills gives Skill, a user or resource path under memories gives Memory, while "memories" as
  // the last segment of a resource path stays Knowledge.
  struct Case {
    const char* uri;
    ContextDomain domain;
  };
  const Case cases[] = {
      {"pellor://resources/r/a.md", ContextDomain::Knowledge},
      {"pellor://user/memories/x", ContextDomain::Memory},
      {"pellor://resources/r/session/x.md", ContextDomain::Experience},
      {"pellor://resources/r/events/x.md", ContextDomain::Experience},
      {"pellor://resources/r/skills/x.md", ContextDomain::Skill},
      {"pellor://resources/memories/session/x", ContextDomain::Memory},
      {"pellor://resources/r/memories", ContextDomain::Knowledge},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_for_uri(c.uri), c.domain) << c.uri;

  // An empty list of domains lets every domain through.
  EXPECT_TRUE(domain_allowed(ContextDomain::Skill, {}));
  EXPECT_TRUE(domain_allowed(ContextDomain::Skill, {ContextDomain::Memory, ContextDomain::Skill}));
  EXPECT_FALSE(domain_allowed(ContextDomain::Skill, {ContextDomain::Memory}));
  // Only a file named exactly ".overview.md" counts; a name that merely ends in it does not.
  EXPECT_TRUE(is_overview("pellor://resources/r/.overview.md"));
  EXPECT_FALSE(is_overview("pellor://resources/r/x.overview.md"));

  // The id is "ctx-" plus the SHA-256 hex of the URI, a NUL byte and the content; the explicit
  // length 3 is needed because a plain literal would stop at the NUL.
  EXPECT_EQ(stable_id("u", "c"), "ctx-" + base::sha256_hex(std::string("u\0c", 3)));
  const auto ev = evidence("memory://m", "text", EvidenceKind::UserStatement);
  // Evidence carries the kind, the source id, "sha256:" plus the digest of the text, and the
  // source id again as locator, with 0 and no excerpt.
  EXPECT_EQ(ev, (contract::EvidenceRef{EvidenceKind::UserStatement, "memory://m", "sha256:" + base::sha256_hex("text"),
                                       "memory://m", 0, std::nullopt}));
  // A source id equal to the text leaves the locator out.
  EXPECT_EQ(evidence("same", "same", EvidenceKind::Source).locator, std::nullopt);

  struct EpisodeCase {
    TaskEpisode episode;
    std::string expected;
  };
  TaskEpisode full;
  full.intent = "Fix CI";
  full.actions = {"edit", "push"};
  full.acceptance = {"green"};
  TaskEpisode no_intent;
  no_intent.acceptance = {"a", "b"};
  TaskEpisode empty_lists;
  empty_lists.intent = "only";
  empty_lists.actions = {""};
  // Intent, actions and acceptance are joined by newlines with empty entries dropped: no intent
  // gives no leading newline, an empty action gives "only", and an empty episode gives "".
  const EpisodeCase episodes[] = {
      {full, "Fix CI\nedit\npush\ngreen"},
      {no_intent, "a\nb"},
      {empty_lists, "only"},
      {TaskEpisode{}, ""},
  };
  for (const auto& c : episodes) EXPECT_EQ(episode_content(c.episode), c.expected);

  EXPECT_EQ(skill_projection_content(contract::SkillProjection{"deploy", "1.2", "d", {"bash", "git"}}),
            "Installed skill deploy version 1.2. Available tools: bash, git");
  // An empty tool list still leaves "Available tools: " with its trailing space.
  EXPECT_EQ(skill_projection_content(contract::SkillProjection{"x", "1", "d", {}}),
            "Installed skill x version 1. Available tools: ");
  EXPECT_EQ(memory_projection_uri("m"), "projection://memory/m");
  EXPECT_EQ(episode_projection_uri("e"), "projection://experience/e");
  EXPECT_EQ(skill_candidate_projection_uri("c"), "projection://skill-candidate/c");
  EXPECT_EQ(skill_projection_uri("s"), "projection://skill/s");
}

// A candidate whose authority, scope and freshness are 1 and whose total is left at its default,
// so ordering tests set the totals they need by hand.
Candidate scored(std::string id, float lexical, float dense, size_t exact = 0) {
  Candidate c;
  c.id = std::move(id);
  c.score.lexical = lexical;
  c.score.dense = dense;
  c.score.authority = 1.0f;
  c.score.scope = 1.0f;
  c.score.freshness = 1.0f;
  c.exact_matches = exact;
  return c;
}

TEST(RetrievalScoring, LexicalAndTotal) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    const char* query;
    const char* content;
    size_t exact;
    float dense, authority, freshness, factor, penalty;
    float lexical, total;
  };
  // A phrase needs at least four characters and matches case-insensitively even inside a word
  // ("abcd" in "zzABCDzz" gives 0.95); "abc" is neither a phrase nor a token of "zzabczz", so it
  // scores 0. An anchor gives 1 whatever the content holds.
  const Case cases[] = {
      {"anchor gives 1", "`x/y`", "nothing", 1, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f},
      {"4-character phrase inside a word", "abcd", "zzABCDzz", 0, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.95f, 0.95f},
      {"3 characters never phrase", "abc", "zzabczz", 0, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f},
      {"dense wins the base", "abc", "zzabczz", 0, 0.6f, 0.5f, 1.0f, 1.0f, 0.0f, 0.0f, 0.3f},
      {"left to right in f32", "abcd", "abcd", 0, 0.0f, 0.72f, 0.9f, 0.65f, 0.15f, 0.95f,
       0.95f * 0.72f * 1.0f * 0.9f * 0.65f - 0.15f},
      {"negative total is 0", "abcd", "abcd", 0, 0.0f, 0.1f, 1.0f, 1.0f, 0.15f, 0.95f, 0.0f},
      {"not-a-number total is 0", "abcd", "abcd", 0, 0.0f, nan, 1.0f, 1.0f, 0.0f, 0.95f, 0.0f},
      {"infinite total is 0", "abcd", "abcd", 0, 0.0f, inf, 1.0f, 1.0f, 0.0f, 0.95f, 0.0f},
  };
  for (const auto& c : cases) {
    std::vector<Candidate> cands(1);
    cands[0].content = c.content;
    cands[0].exact_matches = c.exact;
    cands[0].score.dense = c.dense;
    cands[0].score.authority = c.authority;
    cands[0].score.scope = 1.0f;
    cands[0].score.freshness = c.freshness;
    cands[0].score.conflict_penalty = c.penalty;
    cands[0].factor = c.factor;
    score_candidates(scoring::analyze_query(c.query), cands);
    EXPECT_EQ(cands[0].score.lexical, c.lexical) << c.name;
    EXPECT_EQ(cands[0].score.total, c.total) << c.name;
  }
}

// With reranked set the total blends 0.65 of the base with 0.35 of the rerank score: 1.0 × 0.65 +
// 0.5 × 0.35 = 0.825.
TEST(RetrievalScoring, BlendsRerankWhenSet) {
  std::vector<Candidate> cands = {scored("a", 0.0f, 0.0f, 1)};
  cands[0].content = "x";
  cands[0].score.rerank = 0.5f;
  cands[0].reranked = true;
  score_candidates(scoring::analyze_query("`x`"), cands);
  EXPECT_EQ(cands[0].score.total, 1.0f * 0.65f + 0.5f * 0.35f);
}

TEST(RetrievalScoring, CompareCandidates) {
  // Greater total first, then more anchors, then the greater BM25 sum, then
  // the smaller path below the resource root, then the smaller id, both by
  // bytes.
  std::vector<Candidate> cands = {scored("b", 0, 0, 0), scored("a", 0, 0, 0), scored("c", 0, 0, 2),
                                  scored("z", 0, 0, 0), scored("\xC3\xA9", 0, 0, 0), scored("y", 0, 0, 0),
                                  scored("x", 0, 0, 2)};
  cands[3].score.total = 0.5f;
  cands[3].relevance = 1.0;   // a lower total is not lifted by its sum
  cands[4].relevance = 20.0;  // of equal totals and anchors, the greater sum
  cands[5].relevance = 18.0;
  cands[6].relevance = 30.0;  // more anchors go first whatever the sums
  // Copies of one file under several resources, tied on every score: the
  // path below the root goes before the resource and the id. Indexed documents
  // as search holds them (URI and id from the index, no source yet), a
  // document known by its source alone, and a memory, whose source id is
  // its path (no resource root to cut).
  const auto indexed = [](std::string uri, std::string id) {
    IndexedDocument d;
    d.uri = std::move(uri);
    d.id = std::move(id);
    return d;
  };
  const IndexedDocument first = indexed("pellor://resources/resource-1/notes/b.md", "ctx-0");
  const IndexedDocument second = indexed("pellor://resources/resource-9/notes/a.md", "ctx-1");
  const auto by_source = [](std::string id, std::string source_id) {
    Candidate c = scored(std::move(id), 0, 0, 0);
    c.source.source_id = std::move(source_id);
    return c;
  };
  for (const IndexedDocument* d : {&first, &second}) {
    cands.push_back(scored("", 0, 0, 0));
    cands.back().document = d;
  }
  cands.push_back(by_source("ctx-2", "pellor://resources/resource-5/notes/a.md"));
  cands.push_back(by_source("mem-1", "memory://mem-1"));
  std::stable_sort(cands.begin(), cands.end(), compare_candidates);
  std::vector<std::string> order;
  // key() is read rather than id because the indexed candidates leave id empty and carry theirs in
  // the document.
  for (const auto& c : cands) order.emplace_back(c.key());
  EXPECT_EQ(order, (std::vector<std::string>{"z", "x", "c", "\xC3\xA9", "y", "a", "b", "mem-1", "ctx-1", "ctx-2",
                                             "ctx-0"}));
}

// Every document here has exactly 80 tokens (count × 6 query tokens plus padding, and the fillers
// 2 plus 78), so length plays no part and the sums follow the term counts alone. The forty fillers
// hold none of the query terms, which keeps those terms rare across the collection.
TEST(RetrievalScoring, SaturatedScoresKeepTheirSumsForTheOrder) {
  // Three documents whose sums all pass what 1 - e^-x can tell apart as a
  // float: equal lexical scores, sums in the order of their counts.
  const std::string query = "alpha bravo charlie delta echo foxtrot";
  std::vector<Candidate> cands;
  for (const int count : {3, 12, 6}) {
    std::string text;
    for (int i = 0; i < count; ++i) text += query + " ";
    for (int pad = count * 6; pad < 80; ++pad) text += "lorem ";
    cands.push_back(scored("d" + std::to_string(count), 0, 0, 0));
    cands.back().content = text;
  }
  for (int i = 0; i < 40; ++i) {
    cands.push_back(scored("f" + std::to_string(i), 0, 0, 0));
    cands.back().content = "filler note";
    for (int pad = 2; pad < 80; ++pad) cands.back().content += " nothing";
  }
  score_candidates(scoring::analyze_query(query), cands);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(cands[i].score.lexical, 1.0f) << cands[i].id;
  EXPECT_GT(cands[1].relevance, cands[2].relevance);
  EXPECT_GT(cands[2].relevance, cands[0].relevance);
  std::stable_sort(cands.begin(), cands.end(), compare_candidates);
  EXPECT_EQ(cands[0].id, "d12");
  EXPECT_EQ(cands[1].id, "d6");
  EXPECT_EQ(cands[2].id, "d3");
}

TEST(RetrievalEpisodes, RepresentativeEpisodes) {
  const auto ok = std::optional<Value>(Value(true));
  // Grows an episode's evidence, acceptance and actions lists to the given sizes, the measures the
  // cases use to rank episodes inside one cluster.
  auto with = [](TaskEpisode e, size_t evidence, size_t acceptance, size_t actions) {
    e.evidence.resize(evidence);
    e.acceptance.resize(acceptance, "a");
    e.actions.resize(actions, "x");
    return e;
  };
  struct Case {
    const char* name;
    std::vector<TaskEpisode> episodes;
    std::vector<std::string> kept;
    RejectionMap rejected;
  };
  // Intents are grouped after case and spacing are ignored ("Fix CI" with "fix  ci"); within a
  // cluster an attested episode wins, then more evidence, then more acceptance and actions
  // together (two beat one), then the greater id, and every loser is rejected as
  // experience_cluster_duplicate.
  const Case cases[] = {
      {"equal weights: the greater id", {episode("e1", "Fix CI", ok), episode("e2", "fix  ci", ok)}, {"e2"},
       {{"e1", "experience_cluster_duplicate"}}},
      {"greater id first stays", {episode("e2", "Fix CI", ok), episode("e1", "Fix CI", ok)}, {"e2"},
       {{"e1", "experience_cluster_duplicate"}}},
      {"attested beats id", {episode("e9", "t", ok, false), episode("e1", "t", ok, true)}, {"e1"},
       {{"e9", "experience_cluster_duplicate"}}},
      {"evidence beats lists", {with(episode("e1", "t", ok), 1, 0, 0), with(episode("e2", "t", ok), 0, 3, 3)}, {"e1"},
       {{"e2", "experience_cluster_duplicate"}}},
      {"acceptance plus actions", {with(episode("e2", "t", ok), 0, 1, 0), with(episode("e1", "t", ok), 0, 0, 2)},
       {"e1"}, {{"e2", "experience_cluster_duplicate"}}},
      // Outcomes split clusters; clusters come out in key order
      // ("t\0failure" < "t\0success" < "t\0unknown" < "u\0success").
      {"one per outcome",
       {episode("e1", "u", ok), episode("e2", "t", std::optional<Value>(Value("yes"))),
        episode("e3", "t", std::optional<Value>(Value(false))), episode("e4", "t", ok)},
       {"e3", "e4", "e2", "e1"},
       {}},
  };
  for (const auto& c : cases) {
    RejectionMap rejected;
    std::vector<std::string> kept;
    for (const auto& e : representative_episodes(c.episodes, rejected)) kept.push_back(e.episode_id);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(rejected, c.rejected) << c.name;
  }
}

// ---- Candidates ----

TEST_F(RetrievalTest, ScopeRules) {
  // A partition without a workspace answers to the scope "user" only, one with a workspace to
  // "workspace"; no scopes allow both, and the match is case-sensitive, so "User" fails.
  Store& user = open();
  Store& workspace = open(std::nullopt, false, "ws");
  struct Case {
    const Store* store;
    std::vector<std::string> scopes;
    bool allowed;
  };
  const Case cases[] = {
      {&user, {}, true},           {&user, {"user"}, true},           {&user, {"workspace"}, false},
      {&user, {"User"}, false},    {&workspace, {"user"}, false},     {&workspace, {"team", "workspace"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(partition_scope_allowed(*c.store, c.scopes), c.allowed);
}

// Builds candidates from the index alone and checks them against the stored texts, the lossy
// reading of bad UTF-8, the authorities of overview (0.72) and abstract (0.84), and the per-term
// counts gathered in facts.
TEST_F(RetrievalTest, IndexedCandidates) {
  Store* opened = &open();
  put(*opened, "pellor://resources/r/a.md", "Alpha mentions `Store::open`.");
  put(*opened, "pellor://resources/r/.overview.md", "Overview", 1);
  put(*opened, "pellor://resources/r/.abstract.md", "Abstract", 0);
  // Invalid UTF-8 is indexed and read lossily.
  put(*opened, "pellor://resources/r/skills/s.md", "skill\xFF");
  // An id-map entry without a file (so without an index entry) is skipped.
  auto id_map = opened->id_map();
  id_map["gone"] = "pellor://resources/r/gone.md";
  ASSERT_TRUE(index_files::write_json_atomic(opened->root() + "/repositories/id-map.json", id_map).ok());
  stores_.pop_back();
  Store& store = open();

  // Against a.md the query finds two anchors: `store::open` in its text and "r/a.md" in its URI,
  // so its expected exact count is 2.
  const auto analysis = scoring::analyze_query("`store::open` in r/a.md");
  IndexedFacts facts;
  auto cands = indexed_candidates(store, request("q"), analysis, DenseMap{{"pellor://resources/r/a.md", 0.4f}},
                                  facts);
  ASSERT_TRUE(cands.ok()) << cands.error();
  struct Expected {
    std::string uri;
    std::string content;
    ContextDomain domain;
    float authority;
    size_t exact;
    float dense;
  };
  std::vector<Expected> expected = {
      {"pellor://resources/r/a.md", "Alpha mentions `Store::open`.", ContextDomain::Knowledge, 1.0f, 2, 0.4f},
      {"pellor://resources/r/.overview.md", "Overview", ContextDomain::Knowledge, 0.72f, 0, 0.0f},
      {"pellor://resources/r/.abstract.md", "Abstract", ContextDomain::Knowledge, 0.84f, 0, 0.0f},
      {"pellor://resources/r/skills/s.md", "skill\uFFFD", ContextDomain::Skill, 1.0f, 0, 0.0f},
  };
  // The builder walks the id map in key order.
  std::vector<std::string> uri_order;
  // The candidates come out in id-map key order, so this list, without the entry that has no file,
  // gives the URI of each candidate position; expectations are then looked up by URI.
  for (const auto& [id, uri] : store.id_map()) {
    if (uri != "pellor://resources/r/gone.md") uri_order.push_back(uri);
  }
  ASSERT_EQ(cands->size(), expected.size());
  EXPECT_EQ(facts.documents, expected.size());
  // The counts of the query's terms ("store::open", "store", "open", "r/a.md",
  // "md") and the phrase test per candidate.
  EXPECT_EQ(facts.tf.documents(), expected.size());
  EXPECT_EQ(facts.phrase, std::vector<uint8_t>(expected.size(), 0));
  for (size_t i = 0; i < cands->size(); ++i) {
    Candidate& c = (*cands)[i];
    // Texts are read only for the answers.
    EXPECT_FALSE(c.loaded);
    EXPECT_TRUE(c.content.empty());
    // Content is filled only by load_document, so the content and id checks below need this call
    // to succeed first.
    ASSERT_EQ(error_text(load_document(store, c)), "<ok>");
    const auto e = std::find_if(expected.begin(), expected.end(), [&](const Expected& x) { return x.uri == uri_order[i]; });
    ASSERT_NE(e, expected.end());
    EXPECT_EQ(c.id, stable_id(e->uri, e->content)) << e->uri;
    EXPECT_EQ(c.content, e->content) << e->uri;
    EXPECT_EQ(c.domain, e->domain) << e->uri;
    EXPECT_EQ(c.source, evidence(e->uri, e->content, EvidenceKind::Source)) << e->uri;
    EXPECT_EQ(c.score.authority, e->authority) << e->uri;
    EXPECT_EQ(c.score.dense, e->dense) << e->uri;
    EXPECT_EQ(c.score.scope, 1.0f) << e->uri;
    EXPECT_EQ(c.score.freshness, 1.0f) << e->uri;
    EXPECT_EQ(c.exact_matches, e->exact) << e->uri;
    ASSERT_NE(c.document, nullptr) << e->uri;
    EXPECT_EQ(c.document->length, scoring::tokens(e->content).size()) << e->uri;
    EXPECT_EQ(facts.tf.length(i), c.document->length) << e->uri;
    const std::vector<std::string> toks = scoring::tokens(e->content);
    for (size_t t = 0; t < analysis.terms.size(); ++t) {
      EXPECT_EQ(facts.tf.count(i, static_cast<uint32_t>(t)), std::count(toks.begin(), toks.end(), analysis.terms[t]))
          << e->uri << " " << analysis.terms[t];
    }
    EXPECT_EQ(c.factor, 1.0f) << e->uri;
  }

  // Domain and scope filters.
  SearchRequest skills_only = request("q");
  skills_only.domains = {ContextDomain::Skill};
  // The same facts object is reused; only the returned candidates are checked for the filtered
  // calls.
  auto only = indexed_candidates(store, skills_only, analysis, {}, facts);
  ASSERT_TRUE(only.ok());
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].document->uri, "pellor://resources/r/skills/s.md");
  SearchRequest workspace_scope = request("q");
  workspace_scope.scopes = {"workspace"};
  auto none = indexed_candidates(store, workspace_scope, analysis, {}, facts);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A file removed behind the index simply yields no hit; an unreadable one fails only the searches
// that must answer it. make_unreadable can fail where permissions are not enforced, in which case
// the test is skipped.
TEST_F(RetrievalTest, AnsweredDocumentsAreReadAndAnUnreadableOneFailsTheSearch) {
  Store& store = open();
  put(store, "pellor://resources/r/a.md", "alpha");
  put(store, "pellor://resources/r/b.md", "beta");
  put(store, "pellor://resources/r/c.md", "gamma");
  // A file removed behind the index is left out of the answers.
  ASSERT_TRUE(store.fs().remove("pellor://resources/r/c.md", false).ok());
  auto gone = execute_search(store, request("gamma"), {});
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_TRUE(gone->response.hits.empty());
  // A file there that cannot be read: a search that answers it fails; one
  // that does not answer it never reads it.
  if (!make_unreadable(store.fs().local_path("pellor://resources/r/a.md").value())) GTEST_SKIP() << kReadableAnyway;
  const std::string expected = error_text(store.fs().read("pellor://resources/r/a.md"));
  // Confirms that the read fails with some error other than "not found", so the search must report
  // it rather than skip the document.
  ASSERT_NE(expected.rfind("not found:", 0), 0u) << expected;
  EXPECT_EQ(error_text(execute_search(store, request("alpha"), {})), expected);
  auto other = execute_search(store, request("beta"), {});
  ASSERT_TRUE(other.ok()) << other.error();
  // a and c: scored, below the floor, never read.
  EXPECT_EQ(other->response.trace.rejected.size(), 2u);
}

// A document no longer there (its file removed; a folder, a FIFO or a link
// out of the partition at its path) is no hit and takes no place: the limit is filled from the
// documents that are there, in their order, however many of the best are
// gone, with a rerank or without, whatever the search answers beside its
// hits. The rerank model is sent only texts that are there.
TEST_F(RetrievalTest, DocumentsNoLongerThereTakeNoPlace) {
  // The outside file holds "alpha" thirteen times, more than any document, so a search that
  // followed the link out of the partition would rank it first and fail the check.
  const std::string outside = root_.path() + "/outside.md";
  write_file(outside, "alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha");
  struct Way {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const Way ways[] = {
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
      {"a folder",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directories(path + "/child.md");
       }},
      {"a FIFO",
       [](const std::string& path) {
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       }},
      // Never read through: what it leads to holds the word.
      {"a link out of the partition",
       [&](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_symlink(outside, path);
       }},
  };
  // Document d_i holds "alpha" 12 − i times, so the documents rank in index order; with 0, 1, 2
  // and 4 gone, a limit of L wants the first L of 3, 5, 6 … 11, and 20 wants all eight.
  const auto uri = [](size_t i) { return "pellor://resources/r/d" + std::to_string(i) + ".md"; };
  // d0 holds "alpha" twelve times, d11 once; the best, and one further
  // down, are gone.
  const std::vector<size_t> gone = {0, 1, 2, 4};
  const std::vector<size_t> there = {3, 5, 6, 7, 8, 9, 10, 11};
  int partition = 0;
  for (const Way& way : ways) {
    for (const bool rerank : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (rerank ? ", reranked" : ""));
      // Each way and rerank setting gets its own workspace, so the broken files of one run never
      // meet the next.
      Store& store = open(rerank ? std::optional<ProviderBundle>(bundle(true)) : std::nullopt, false,
                          "w" + std::to_string(partition++));
      std::vector<std::string> sent;
      if (rerank) {
        reranker_->answer = [&](const std::vector<std::string>& docs) {
          sent.insert(sent.end(), docs.begin(), docs.end());
          return std::vector<double>(docs.size(), 0.5);
        };
      }
      for (size_t i = 0; i < 12; ++i) {
        std::string text;
        for (size_t k = i; k < 12; ++k) text += "alpha ";
        put(store, uri(i), text + "note " + std::to_string(i));
      }
      for (const size_t i : gone) way.make(store.fs().local_path(uri(i)).value());
      for (const uint32_t limit : {1u, 3u, 5u, 8u, 20u}) {
        std::vector<std::string> want;
        for (size_t k = 0; k < std::min<size_t>(limit, there.size()); ++k) want.push_back(uri(there[k]));
        for (const ScoredHits scored : {ScoredHits::Omitted, ScoredHits::Scores, ScoredHits::WithContents,
                                        ScoredHits::Unread}) {
          sent.clear();
          auto found = execute_search(store, request("alpha", limit), {}, scored);
          ASSERT_TRUE(found.ok()) << found.error();
          std::vector<std::string> hits;
          for (const auto& h : found->response.hits) hits.push_back(h.source.source_id);
          EXPECT_EQ(hits, want) << "limit " << limit << ", scored " << static_cast<int>(scored);
          if (rerank) {
            // The reranker sees the eight present texts for every limit, none of them empty, so
            // gone documents are dropped before the rerank rather than sent as blanks.
            EXPECT_EQ(sent.size(), there.size()) << "limit " << limit;
            EXPECT_EQ(std::count(sent.begin(), sent.end(), ""), 0) << "limit " << limit;
          }
        }
      }
    }
  }
}

// The relative floor is a share of the best candidate that is there: one
// gone takes its share with it.
TEST_F(RetrievalTest, TheRelativeFloorIsSetByTheBestThatIsThere) {
  // With both present the threshold is 0.28 × 0.95 = 0.266 and weak, at about 0.2, is cut; once
  // best is gone weak is the top, the threshold becomes max(0.28 × 0.2, 0.12) = 0.12, and weak
  // stays with nothing rejected.
  Store& store = open();
  // The phrase scores 0.95; the word alone, about 0.2: under 28% of it.
  put(store, "pellor://resources/r/best.md", "the okapi forest");
  put(store, "pellor://resources/r/weak.md", "okapi");
  const auto sources = [&](const SearchOutcome& o) {
    std::vector<std::string> out;
    for (const auto& h : o.response.hits) out.push_back(h.source.source_id);
    return out;
  };
  auto both = execute_search(store, request("okapi forest"), {});
  ASSERT_TRUE(both.ok()) << both.error();
  ASSERT_EQ(sources(*both), std::vector<std::string>{"pellor://resources/r/best.md"});
  ASSERT_EQ(both->response.trace.rejected.size(), 1u);
  EXPECT_EQ(both->response.trace.rejected.begin()->second, kBelowRelativeFloor);
  ASSERT_TRUE(store.fs().remove("pellor://resources/r/best.md", false).ok());
  auto weak_only = execute_search(store, request("okapi forest"), {});
  ASSERT_TRUE(weak_only.ok()) << weak_only.error();
  EXPECT_EQ(sources(*weak_only), std::vector<std::string>{"pellor://resources/r/weak.md"});
  EXPECT_TRUE(weak_only->response.trace.rejected.empty());
}

// Stores memories, episodes and skill candidates in every state the admission rules tell apart,
// plus one installed skill, then checks which are admitted with what factor, which are rejected
// with what reason, and the starting scores of each kind. The candidate-state and expired memories
// and the approved skill appear in neither list.
TEST_F(RetrievalTest, GovernedCandidates) {
  Store& store = open();
  store_memory(store, memory("mem-active", "Use tabs in Makefiles"));
  MemoryRecord sourced = memory("mem-sourced", "Prefer rebase", MemoryState::Active, 0.7f);
  sourced.freshness = 0.5f;
  sourced.supports = {contract::EvidenceRef{EvidenceKind::Source, "doc://x", "sha256:1", std::nullopt, 5, "said"}};
  store_memory(store, sourced);
  store_memory(store, memory("mem-team", "Team memory", MemoryState::Active, 1.0f, "team"));
  store_memory(store, memory("mem-conflicted", "Two conflicting rules", MemoryState::Conflicted));
  store_memory(store, memory("mem-candidate", "Not yet applied", MemoryState::Candidate));
  MemoryRecord expired = memory("mem-expired", "Expired rule");
  // An expiry of 1 ms since the epoch is already past, so the record is left out without a
  // rejection entry.
  expired.expires_at_unix_ms = 1;
  store_memory(store, expired);

  const auto ok = std::optional<Value>(Value(true));
  TaskEpisode success = episode("ep-success", "Fix the build", ok);
  success.actions = {"edit"};
  success.evidence = {contract::EvidenceRef{EvidenceKind::TaskEpisode, "run://1", "sha256:2", std::nullopt, 9,
                                            std::nullopt}};
  store_episode(store, success);
  store_episode(store, episode("ep-failure", "Deploy", std::optional<Value>(Value(false))));
  store_episode(store, episode("ep-unknown", "Profile", std::optional<Value>(Value("yes"))));

  store_skill(store, skill("sk-evaluated", SkillCandidateState::Evaluated, {"bash"}));
  store_skill(store, skill("sk-published", SkillCandidateState::Published));
  store_skill(store, skill("sk-approved", SkillCandidateState::Approved));
  ASSERT_EQ(error_text(governance::project_skill(store.fs(), contract::SkillProjection{"deploy", "2", "dg", {"git"}})),
            "<ok>");

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> scopes;
    TaskContext task;
    // id -> factor of every admitted record, in order
    std::vector<std::pair<std::string, float>> admitted;
    RejectionMap rejected;
  };
  const auto discover = TaskContext{};
  const auto recover = TaskContext{{}, TaskPhase::Recover, RiskLevel::Low};
  const auto high = TaskContext{{}, TaskPhase::Discover, RiskLevel::High};
  const auto with_tools = TaskContext{{"git"}, TaskPhase::Discover, RiskLevel::Low};
  // In the plain case the conflicted memory, the failed episode (phase mismatch) and the skills
  // (no skill intent) are rejected, and the unknown-outcome episode is admitted at 0.72. In the
  // recover phase the failed episode comes in at 1.0 and the others at 0.65; a query with
  // "conflict" at medium risk admits the conflicted memory, high risk refuses it; with the task
  // tool git, the candidate needing bash gets 0.7.
  const Case cases[] = {
      {"plain query",
       "anything",
       {},
       discover,
       {{"mem-active", 1.0f}, {"mem-sourced", 1.0f}, {"mem-team", 1.0f}, {"ep-success", 1.0f}, {"ep-unknown", 0.72f},
        {"skill-projection:deploy", 1.0f}},
       {{"mem-conflicted", "conflicted_memory_not_admitted"},
        {"ep-failure", "failed_experience_phase_mismatch"},
        {"sk-evaluated", "skill_intent_mismatch"},
        {"sk-published", "skill_intent_mismatch"}}},
      {"conflict intent at low risk, recover phase, skill intent with a tool mismatch",
       "conflict between skill rules",
       {},
       TaskContext{{"git"}, TaskPhase::Recover, RiskLevel::Medium},
       {{"mem-active", 1.0f}, {"mem-sourced", 1.0f}, {"mem-team", 1.0f}, {"mem-conflicted", 1.0f},
        {"ep-failure", 1.0f}, {"ep-success", 0.65f}, {"ep-unknown", 0.65f}, {"sk-evaluated", 0.7f},
        {"sk-published", 1.0f}, {"skill-projection:deploy", 1.0f}},
       {}},
      {"conflicted memory refused at high risk whatever the query", "conflict", {}, high,
       {{"mem-active", 1.0f}, {"mem-sourced", 1.0f}, {"mem-team", 1.0f}, {"ep-success", 1.0f}, {"ep-unknown", 0.72f},
        {"skill-projection:deploy", 1.0f}},
       {{"mem-conflicted", "conflicted_memory_not_admitted"},
        {"ep-failure", "failed_experience_phase_mismatch"},
        {"sk-evaluated", "skill_intent_mismatch"},
        {"sk-published", "skill_intent_mismatch"}}},
      {"an anchor admits without intent; no task tools keeps 1.0", "`release checklist`", {}, discover,
       {{"mem-active", 1.0f}, {"mem-sourced", 1.0f}, {"mem-team", 1.0f}, {"ep-success", 1.0f}, {"ep-unknown", 0.72f},
        {"sk-evaluated", 1.0f}, {"sk-published", 1.0f}, {"skill-projection:deploy", 1.0f}},
       {{"mem-conflicted", "conflicted_memory_not_admitted"}, {"ep-failure", "failed_experience_phase_mismatch"}}},
      {"a matching task tool keeps 1.0", "skill", {}, TaskContext{{"bash"}, TaskPhase::Discover, RiskLevel::Low},
       {{"mem-active", 1.0f}, {"mem-sourced", 1.0f}, {"mem-team", 1.0f}, {"ep-success", 1.0f}, {"ep-unknown", 0.72f},
        {"sk-evaluated", 1.0f}, {"sk-published", 1.0f}, {"skill-projection:deploy", 1.0f}},
       {{"mem-conflicted", "conflicted_memory_not_admitted"}, {"ep-failure", "failed_experience_phase_mismatch"}}},
      // Scopes that do not name the partition's word leave memories only,
      // filtered by their own scope.
      {"foreign scope", "conflict", {"team"}, with_tools, {{"mem-team", 1.0f}}, {}},
      {"user scope", "anything", {"user"}, discover,
       {{"mem-active", 1.0f}, {"mem-sourced", 1.0f}, {"ep-success", 1.0f}, {"ep-unknown", 0.72f},
        {"skill-projection:deploy", 1.0f}},
       {{"mem-conflicted", "conflicted_memory_not_admitted"},
        {"ep-failure", "failed_experience_phase_mismatch"},
        {"sk-evaluated", "skill_intent_mismatch"},
        {"sk-published", "skill_intent_mismatch"}}},
  };
  // governed_candidates appends to out and adds to rejected, so both start empty for every case.
  for (const auto& c : cases) {
    SearchRequest r = request(c.query);
    r.scopes = c.scopes;
    RejectionMap rejected;
    std::vector<Candidate> out;
    ASSERT_EQ(error_text(governed_candidates(store, r, scoring::analyze_query(c.query), c.task, {}, rejected, out)),
              "<ok>")
        << c.name;
    // Listing order follows file names (digests of the ids): compare sorted.
    std::vector<std::pair<std::string, float>> got;
    for (const auto& cand : out) got.emplace_back(cand.id, cand.factor);
    auto sorted = [](std::vector<std::pair<std::string, float>> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(got), sorted(c.admitted)) << c.name;
    EXPECT_EQ(rejected, c.rejected) << c.name;
  }

  // The starting values of each kind.
  RejectionMap rejected;
  std::vector<Candidate> out;
  // Dense scores are keyed by the projection URI of each record, which is how each kind picks up
  // its own value below.
  const DenseMap dense = {{"projection://memory/mem-sourced", 0.3f},
                          {"projection://experience/ep-success", 0.2f},
                          {"projection://skill-candidate/sk-published", 0.1f},
                          {"projection://skill/deploy", 0.6f}};
  ASSERT_TRUE(governed_candidates(store, request("skill conflict"), scoring::analyze_query("skill conflict"), discover,
                                  dense, rejected, out)
                  .ok());
  // On a missing id the lookup records a failure and returns a static empty candidate, so the
  // reference stays valid and the checks that follow just fail instead of crashing.
  auto find = [&](const std::string& id) -> const Candidate& {
    for (const auto& c : out) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no candidate " << id;
    static Candidate none;
    return none;
  };
  const Candidate& active = find("mem-active");
  EXPECT_EQ(active.domain, ContextDomain::Memory);
  EXPECT_EQ(active.source, evidence("memory://mem-active", "Use tabs in Makefiles", EvidenceKind::UserStatement));
  EXPECT_FALSE(active.conflicted);
  const Candidate& s = find("mem-sourced");
  EXPECT_EQ(s.source, sourced.supports[0]);
  EXPECT_EQ(s.score.authority, 0.7f);
  EXPECT_EQ(s.score.freshness, 0.5f);
  EXPECT_EQ(s.score.dense, 0.3f);
  const Candidate& conflicted = find("mem-conflicted");
  EXPECT_TRUE(conflicted.conflicted);
  // A conflicted memory is admitted with a penalty of 0.15 taken off its total.
  EXPECT_EQ(conflicted.score.conflict_penalty, 0.15f);
  const Candidate& ep = find("ep-success");
  EXPECT_EQ(ep.domain, ContextDomain::Experience);
  EXPECT_EQ(ep.content, "Fix the build\nedit");
  EXPECT_EQ(ep.source, success.evidence[0]);
  // Episodes start at authority 0.8 with a success outcome and 0.6 with an unknown one; skill
  // candidates at 0.5 and installed skills at 1.0.
  EXPECT_EQ(ep.score.authority, 0.8f);
  EXPECT_EQ(ep.score.dense, 0.2f);
  const Candidate& unknown = find("ep-unknown");
  EXPECT_EQ(unknown.score.authority, 0.6f);
  EXPECT_EQ(unknown.source, evidence("episode://ep-unknown", "Profile", EvidenceKind::TaskEpisode));
  const Candidate& sk = find("sk-published");
  EXPECT_EQ(sk.domain, ContextDomain::Skill);
  EXPECT_EQ(sk.content, "Release checklist\nTag, build, publish.");
  EXPECT_EQ(sk.score.authority, 0.5f);
  EXPECT_EQ(sk.score.dense, 0.1f);
  EXPECT_EQ(sk.source, evidence("skill-candidate://sk-published", sk.content, EvidenceKind::SkillVersion));
  const Candidate& installed = find("skill-projection:deploy");
  EXPECT_EQ(installed.content, "Installed skill deploy version 2. Available tools: git");
  EXPECT_EQ(installed.source, evidence("skill://deploy@2", "dg", EvidenceKind::SkillVersion));
  EXPECT_EQ(installed.score.authority, 1.0f);
  EXPECT_EQ(installed.score.dense, 0.6f);
}

// A file that is not JSON among the episodes makes their listing fail; governed_candidates and the
// whole search return that same error, and a request limited to memories never lists episodes, so
// it succeeds.
TEST_F(RetrievalTest, GovernedListingFailureFailsTheSearch) {
  Store& store = open();
  ASSERT_TRUE(store.fs().write_with_receipt("pellor://session/episodes/notes.txt", "not json").ok());
  RejectionMap rejected;
  std::vector<Candidate> out;
  const std::string expected =
      error_text(governance::list_episodes(store.fs()));
  ASSERT_NE(expected, "<ok>");
  EXPECT_EQ(error_text(governed_candidates(store, request("q"), scoring::analyze_query("q"), {}, {}, rejected, out)),
            expected);
  EXPECT_EQ(error_text(execute_search(store, request("q"), {})), expected);
  // Not reached when the domain is not asked for.
  SearchRequest memories = request("q");
  memories.domains = {ContextDomain::Memory};
  EXPECT_EQ(error_text(governed_candidates(store, memories, scoring::analyze_query("q"), {}, {}, rejected, out)),
            "<ok>");
}

// ---- The pipeline ----

TEST_F(RetrievalTest, SearchScenario) {
  // All of a, abstract and overview hold the anchor `Store::open`, so their lexical score is 1 and
  // their totals equal their authorities: 1.0, 0.84 and 0.72. b has no anchor and falls under the
  // relevance floor.
  Store& store = open();
  const std::string a = "pellor://resources/r/docs/a.md";
  const std::string b = "pellor://resources/r/docs/b.md";
  const std::string c = "pellor://resources/r/docs/c.md";
  const std::string overview = "pellor://resources/r/docs/.overview.md";
  const std::string abstract = "pellor://resources/r/docs/.abstract.md";
  const std::string a_text = "# Opening\nThe partition is opened by Store::open, which takes the writer lock.\n";
  const std::string b_text = "Gardening notes: tomatoes need sun and water. [see](a.md)\n";
  const std::string overview_text = "Overview of docs: a.md explains Store::open; b.md is about gardening.\n";
  const std::string abstract_text = "Abstract: Store::open and gardening.\n";
  put(store, a, a_text);
  put(store, b, b_text);
  put(store, overview, overview_text, 1);
  put(store, abstract, abstract_text, 0);
  // c.md is no document of the index: its link to b.md touches no hit.
  ASSERT_TRUE(store.fs().write_with_receipt(c, "[b](b.md)").ok());
  ASSERT_EQ(error_text(relations::rebuild(store.fs(), "r", {a, b, c})), "<ok>");

  const SearchRequest req = request("how does `Store::open` work");
  auto low = execute_search(store, req, {}, ScoredHits::Scores);
  ASSERT_TRUE(low.ok()) << low.error();
  const auto& hits = low->response.hits;
  ASSERT_EQ(ids(hits), (std::vector<std::string>{stable_id(a, a_text), stable_id(abstract, abstract_text),
                                                 stable_id(overview, overview_text)}));
  EXPECT_EQ(hits[0].source.source_id, a);
  EXPECT_EQ(hits[0].score.lexical, 1.0f);
  EXPECT_EQ(hits[0].score.total, 1.0f);
  EXPECT_EQ(hits[1].score.total, 0.84f);
  EXPECT_EQ(hits[2].score.total, 0.72f);
  EXPECT_EQ(low->response.trace.request_id, "req-1");
  // Four candidates: the four indexed documents, with c.md not among them.
  EXPECT_EQ(low->response.trace.candidates, 4u);
  EXPECT_EQ(low->response.trace.selected, ids(hits));
  EXPECT_EQ(low->response.trace.rejected, (RejectionMap{{stable_id(b, b_text), "below_relevance_floor"}}));
  // Only the relation that reaches a hit: b.md -> a.md.
  ASSERT_EQ(low->response.trace.relations.size(), 1u);
  EXPECT_EQ(low->response.trace.relations[0].from_id, b);
  EXPECT_EQ(low->response.trace.relations[0].to_id, a);
  // Every candidate stands in the scored hits, in id order.
  std::vector<std::string> all = {stable_id(a, a_text), stable_id(b, b_text), stable_id(overview, overview_text),
                                  stable_id(abstract, abstract_text)};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(ids(low->scored_hits), all);

  // At critical risk the authority floor of 0.8 drops the overview (0.72) but keeps the abstract
  // (0.84).
  auto critical = execute_search(store, req, TaskContext{{}, TaskPhase::Discover, RiskLevel::Critical});
  ASSERT_TRUE(critical.ok()) << critical.error();
  EXPECT_EQ(ids(critical->response.hits),
            (std::vector<std::string>{stable_id(a, a_text), stable_id(abstract, abstract_text)}));
  EXPECT_EQ(critical->response.trace.rejected,
            (RejectionMap{{stable_id(b, b_text), "below_relevance_floor"},
                          {stable_id(overview, overview_text), "high_risk_authority_floor"}}));

  // Limit 1: the others are dropped without a reason but stay scored.
  auto one = execute_search(store, request("how does `Store::open` work", 1), {}, ScoredHits::Scores);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(ids(one->response.hits), (std::vector<std::string>{stable_id(a, a_text)}));
  // The limit cuts without writing a rejection, so the trace matches the one from limit 10 while
  // all four candidates are still scored.
  EXPECT_EQ(one->response.trace.rejected, low->response.trace.rejected);
  EXPECT_EQ(one->scored_hits.size(), 4u);

  // Without an embedder no dense scores and no provider entries, whatever the mode.
  SearchRequest thinking = req;
  thinking.mode = contract::RetrievalMode::Thinking;
  auto t = execute_search(store, thinking, {});
  ASSERT_TRUE(t.ok());
  // Thinking mode would rerank, but this store has no reranker and no embedder, so the response
  // equals the quick one.
  EXPECT_EQ(t->response, low->response);
  // A plain search answers no scored hits.
  EXPECT_TRUE(t->scored_hits.empty());
}

TEST_F(RetrievalTest, RelativeFloor) {
  Store& store = open();
  // Each memory holds the query verbatim (lexical 0.95); authority sets the
  // total.
  const std::string phrase = "rotate the signing keys";
  // Each call stores the memories, searches for the phrase and then removes them, so every call
  // starts from an empty memory set; authority is chosen as the wanted total divided by the phrase
  // score 0.95.
  auto totals = [&](std::vector<std::pair<std::string, float>> memories) {
    for (const auto& [id, authority] : memories) {
      store_memory(store, memory(id, "Always " + phrase + " monthly", MemoryState::Active, authority));
    }
    auto r = execute_search(store, request(phrase), {});
    EXPECT_TRUE(r.ok()) << r.error();
    for (const auto& [id, authority] : memories) {
      EXPECT_TRUE(store.fs().remove(governance::entity_uri(governance::kMemoriesDir, id), false).ok());
    }
    return r.ok() ? *r : SearchOutcome{};
  };
  // Totals 0.95, 0.3 and 0.2: the threshold is 0.266.
  auto first = totals({{"m1", 1.0f}, {"m2", 0.3f / 0.95f}, {"m3", 0.2f / 0.95f}});
  EXPECT_EQ(ids(first.response.hits), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(first.response.trace.rejected, (RejectionMap{{"m3", "below_relative_floor"}}));
  // A top of 0.3 gives 0.084, below the 0.12 minimum.
  auto second = totals({{"m1", 0.3f / 0.95f}, {"m2", 0.13f / 0.95f}, {"m3", 0.11f / 0.95f}});
  EXPECT_EQ(ids(second.response.hits), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(second.response.trace.rejected, (RejectionMap{{"m3", "below_relative_floor"}}));
}

TEST_F(RetrievalTest, AnchorsPassEveryFloor) {
  Store& store = open();
  // top.md holds x/y and authority 1, so its total of 1.0 sets the relative threshold at 0.28.
  put(store, "pellor://resources/r/top.md", "guide for x/y");
  // Total 0.1, far under the relative threshold of 0.28, kept by its anchor.
  store_memory(store, memory("m-anchor", "x/y note", MemoryState::Active, 0.1f));
  // BM25 alone (about 0.63) times 0.4: relevant, yet under the threshold.
  store_memory(store, memory("m-plain", "setup steps", MemoryState::Active, 0.4f));
  auto r = execute_search(store, request("`x/y` setup"), {}, ScoredHits::Scores);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(ids(r->response.hits),
            (std::vector<std::string>{stable_id("pellor://resources/r/top.md", "guide for x/y"), "m-anchor"}));
  EXPECT_EQ(r->response.hits[1].score.lexical, 1.0f);
  EXPECT_EQ(r->response.trace.rejected, (RejectionMap{{"m-plain", "below_relative_floor"}}));
  // m-plain passes the relevance floor of 0.16 on its lexical score and is cut only by the
  // relative floor.
  for (const auto& h : r->scored_hits) {
    if (h.id == "m-plain") {
      EXPECT_GE(h.score.lexical, 0.16f);
    }
  }
}

// An anchor counts in a document's URI only within it: the URIs are looked
// through side by side, and one that ends as the next begins holds neither.
TEST_F(RetrievalTest, AnchorsInUrisMatchWithinOneUri) {
  // Three documents with the same text, told apart only by their URIs, so an anchor match comes
  // only from the URI.
  Store& store = open();
  for (const char* name : {"a", "b", "c"}) put(store, std::string("pellor://resources/r/") + name + ".md", "alpha");
  const auto anchored = [&](const std::string& query) {
    auto r = execute_search(store, request(query), {}, ScoredHits::Scores);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& h : r->scored_hits) {
      if (h.score.lexical == 1.0f) out.push_back(h.id);
    }
    return out;
  };
  // "mdpellor" would only appear where one URI's ".md" ends and the next "pellor" begins, so it
  // anchors none; ".md" anchors all three and "b.md" only b.
  EXPECT_EQ(anchored("`mdpellor` alpha"), std::vector<std::string>{});
  EXPECT_EQ(anchored("`.md` alpha").size(), 3u);
  EXPECT_EQ(anchored("`b.md` alpha"), std::vector<std::string>{stable_id("pellor://resources/r/b.md", "alpha")});
}

// The failing embedder, with inference not required, leaves a "__dense__" entry and the search
// goes on; the count of candidates is 2, the document and the rejected conflicted memory, without
// the dense entry.
TEST_F(RetrievalTest, ConflictedMemoryCountsAsCandidateDenseEntryDoesNot) {
  Store& store = open(bundle(false));
  put(store, "pellor://resources/r/a.md", "alpha");
  store_memory(store, memory("mem-c", "rule", MemoryState::Conflicted));
  embedder_->fail = true;
  auto r = execute_search(store, request("alpha"), {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->response.trace.rejected, (RejectionMap{{"__dense__", "provider_error:embed: nope"},
                                                       {"mem-c", "conflicted_memory_not_admitted"}}));
  EXPECT_EQ(r->response.trace.candidates, 2u);
}

TEST_F(RetrievalTest, DenseScoresThroughTheEngine) {
  Store& store = open(bundle(false));
  put(store, "pellor://resources/r/a.md", "completely unrelated words");
  store_memory(store, memory("mem-1", "Tabs in Makefiles"));
  // Syncing the projections embeds the memory so that dense_document_scores has a vector for it.
  ASSERT_EQ(error_text(sync_governance_projections(store)), "<ok>");
  // The memory's own text embeds to the same vector: dense 1 (clamped),
  // though no query term occurs in it.
  auto dense = dense_document_scores(store, "Tabs in Makefiles", 10);
  EXPECT_EQ(dense.second, std::nullopt);
  ASSERT_EQ(dense.first.count("projection://memory/mem-1"), 1u);
  EXPECT_GE(dense.first["projection://memory/mem-1"], 0.99f);
  EXPECT_LE(dense.first["projection://memory/mem-1"], 1.0f);
  // Every dense score, not just the memory's, lies within 0 and 1.
  for (const auto& [uri, score] : dense.first) {
    EXPECT_GE(score, 0.0f) << uri;
    EXPECT_LE(score, 1.0f) << uri;
  }
  auto r = execute_search(store, request("Tabs in Makefiles"), {});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(r->response.hits.empty());
  EXPECT_EQ(r->response.hits[0].id, "mem-1");
  // The score on the hit is the same dense value the engine computed on its own.
  EXPECT_EQ(r->response.hits[0].score.dense, dense.first["projection://memory/mem-1"]);
}

// With inference required, an embedding failure fails the whole search with the prefixed provider
// message instead of leaving a trace entry.
TEST_F(RetrievalTest, DenseFailureRequired) {
  Store& store = open(bundle(true), true);
  put(store, "pellor://resources/r/a.md", "alpha");
  embedder_->fail = true;
  EXPECT_EQ(error_text(execute_search(store, request("alpha"), {})),
            "dense retrieval is required but failed: embed: nope");
}

// Twenty-five documents each carry the anchor, so every one has total 1.0 and all pass the floors;
// quick mode must not call the reranker.
TEST_F(RetrievalTest, Rerank) {
  Store& store = open(bundle(true));
  // 25 documents, each with the anchor, so every one passes the floors.
  for (int i = 0; i < 25; ++i) {
    put(store, "pellor://resources/r/d" + std::to_string(i) + ".md", "doc " + std::to_string(i) + " on `a/b`");
  }
  const auto rerank_calls = [&] { return reranker_->sent.size(); };
  SearchRequest quick = request("`a/b`", 30);
  quick.mode = contract::RetrievalMode::Quick;
  auto q = execute_search(store, quick, {});
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(rerank_calls(), 0u);
  const auto unranked = ids(q->response.hits);

  SearchRequest thinking = request("`a/b`", 30);
  thinking.mode = contract::RetrievalMode::Thinking;
  // Scores in document order, rising, so the rerank reverses the first 20.
  reranker_->answer = [](const std::vector<std::string>& docs) {
    std::vector<double> s;
    for (size_t i = 0; i < docs.size(); ++i) s.push_back(static_cast<double>(i) / 20.0);
    return s;
  };
  auto t = execute_search(store, thinking, {});
  ASSERT_TRUE(t.ok()) << t.error();
  // One call with twenty documents: the window, not all twenty-five.
  EXPECT_EQ(reranker_->sent, (std::vector<size_t>{20}));
  EXPECT_EQ(reranker_->queries, (std::vector<std::string>{"`a/b`"}));
  // The five beyond the window keep their total of 1.0 and now lead; the
  // reranked twenty follow in reverse.
  std::vector<std::string> expected(unranked.begin() + 20, unranked.end());
  for (int i = 19; i >= 0; --i) expected.push_back(unranked[i]);
  EXPECT_EQ(ids(t->response.hits), expected);
  const auto& best_reranked = t->response.hits[5];
  EXPECT_EQ(best_reranked.score.rerank, static_cast<float>(19.0 / 20.0));
  EXPECT_EQ(best_reranked.score.total, 1.0f * 0.65f + static_cast<float>(19.0 / 20.0) * 0.35f);
  EXPECT_EQ(t->response.hits[0].score.rerank, 0.0f);
  EXPECT_TRUE(t->response.trace.rejected.empty());

  struct Case {
    const char* name;
    StubReranker::Answer answer;
    std::string entry;
  };
  // A wrong count, a score outside 0..1, a NaN or a call failure each leave the order as without a
  // rerank and add one "__rerank__" entry naming the cause.
  const Case cases[] = {
      {"19 scores for 20", [](const std::vector<std::string>&) { return std::vector<double>(19, 0.5); },
       "provider_error:score_count:19 expected:20"},
      {"out of range",
       [](const std::vector<std::string>& d) {
         std::vector<double> s(d.size(), 0.5);
         s[3] = 1.5;
         return s;
       },
       "provider_error:score_outside_0_1_or_non_finite"},
      {"not a number",
       [](const std::vector<std::string>& d) {
         std::vector<double> s(d.size(), 0.5);
         s[0] = std::nan("");
         return s;
       },
       "provider_error:score_outside_0_1_or_non_finite"},
      {"call failure", [](const std::vector<std::string>&) -> Result<std::vector<double>> { return err("boom"); },
       "provider_error:boom"},
  };
  // These requests use the default mode, which reranks, as the trace entries show.
  for (const auto& c : cases) {
    reranker_->answer = c.answer;
    auto r = execute_search(store, request("`a/b`", 30), {});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(ids(r->response.hits), unranked) << c.name;
    EXPECT_EQ(r->response.trace.rejected, (RejectionMap{{"__rerank__", c.entry}})) << c.name;
  }
}

// With inference required the same rerank faults fail the search instead, each with its own
// message.
TEST_F(RetrievalTest, RerankRequired) {
  Store& store = open(bundle(true), true);
  put(store, "pellor://resources/r/a.md", "doc on `a/b`");
  struct Case {
    const char* name;
    StubReranker::Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {"count", [](const std::vector<std::string>&) { return std::vector<double>{}; },
       "rerank is required but returned invalid scores: score_count:0 expected:1"},
      {"range", [](const std::vector<std::string>&) { return std::vector<double>{-0.1}; },
       "rerank is required but returned invalid scores: score_outside_0_1_or_non_finite"},
      {"failure", [](const std::vector<std::string>&) -> Result<std::vector<double>> { return err("boom"); },
       "rerank is required but failed: boom"},
  };
  for (const auto& c : cases) {
    reranker_->answer = c.answer;
    EXPECT_EQ(error_text(execute_search(store, request("`a/b`"), {})), c.error) << c.name;
  }
}

// A relation file holding invalid JSON makes relations::list fail, and the search returns that
// error after scoring.
TEST_F(RetrievalTest, CorruptRelationSetFailsTheSearch) {
  Store& store = open();
  put(store, "pellor://resources/r/a.md", "alpha");
  ASSERT_TRUE(store.fs().write_with_receipt("pellor://queue/relations/x.json", "{").ok());
  const std::string expected = error_text(relations::list(store.fs()));
  ASSERT_EQ(expected.rfind("corrupt relation set pellor://queue/relations/x.json: ", 0), 0u) << expected;
  EXPECT_EQ(error_text(execute_search(store, request("alpha"), {})), expected);
}

// ---- Governed projections ----

TEST_F(RetrievalTest, ProjectionsFollowTheRecords) {
  // Lists only projection URIs from the id map, sorted, so the checks ignore document entries and
  // the order of the map.
  Store& store = open(bundle(false));
  const auto projection_uris = [&] {
    std::vector<std::string> out;
    for (const auto& [id, uri] : store.id_map()) {
      if (uri.rfind("projection://", 0) == 0) out.push_back(uri);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  store_memory(store, memory("mem-abc", "Applied memory"));
  store_memory(store, memory("mem-candidate", "Proposed only", MemoryState::Candidate));
  store_episode(store, episode("ep-1", "Fix CI", std::nullopt));
  store_skill(store, skill("sk-1", SkillCandidateState::Evaluated));
  store_skill(store, skill("sk-2", SkillCandidateState::Approved));
  ASSERT_EQ(error_text(governance::project_skill(store.fs(), contract::SkillProjection{"deploy", "1", "d", {}})),
            "<ok>");
  put(store, "pellor://resources/r/a.md", "a document stays");

  MemoryLog log;
  // Projections appear for the active memory, the episode, the evaluated skill candidate and the
  // installed skill; the candidate memory and the approved candidate get none.
  EXPECT_TRUE(refresh_governance_search(store, log.file()).ok());
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(projection_uris(), (std::vector<std::string>{"projection://experience/ep-1", "projection://memory/mem-abc",
                                                         "projection://skill-candidate/sk-1",
                                                         "projection://skill/deploy"}));
  // Unchanged records embed nothing again.
  const int calls = embedder_->calls;
  ASSERT_EQ(error_text(sync_governance_projections(store)), "<ok>");
  EXPECT_EQ(embedder_->calls, calls);

  // An archived memory and a skill candidate that left "evaluated" lose
  // their projections at the next refresh; the document stays.
  store_memory(store, memory("mem-abc", "Applied memory", MemoryState::Archived));
  store_skill(store, skill("sk-1", SkillCandidateState::Approved));
  EXPECT_TRUE(refresh_governance_search(store, log.file()).ok());
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(projection_uris(), (std::vector<std::string>{"projection://experience/ep-1", "projection://skill/deploy"}));
  bool document_kept = false;
  for (const auto& [id, uri] : store.id_map()) document_kept |= uri == "pellor://resources/r/a.md";
  EXPECT_TRUE(document_kept);

  // A failing listing: one line, before any write.
  ASSERT_TRUE(store.fs().write_with_receipt("pellor://user/memories/records/notes.txt", "not json").ok());
  store_episode(store, episode("ep-2", "New", std::nullopt));
  const std::string failure = error_text(governance::list_memories(store.fs()));
  EXPECT_TRUE(refresh_governance_search(store, log.file()).ok());
  EXPECT_EQ(log.text(), "[halvex] governed dense projection degraded: " + failure + "\n");
  EXPECT_EQ(projection_uris(), (std::vector<std::string>{"projection://experience/ep-1", "projection://skill/deploy"}));
}

// Without an embedder the refresh does nothing: a broken episodes listing is neither read nor
// logged, and the id map stays empty.
TEST_F(RetrievalTest, NoEmbedderNoProjections) {
  Store& store = open();
  store_memory(store, memory("mem-abc", "Applied memory"));
  ASSERT_TRUE(store.fs().write_with_receipt("pellor://session/episodes/bad.txt", "not json").ok());
  MemoryLog log;
  EXPECT_TRUE(refresh_governance_search(store, log.file()).ok());
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(store.id_map().empty());
}

}  // namespace
}  // namespace halvex::retrieval
