// The indexed search against the pipeline that reads every document
// (reference_search.h): the same partitions, a few hundred generated queries,
// and every answer compared whole: the response as JSON bytes, the scored
// hits, and for a share of the queries the assembled bundle.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "contract/json.h"
#include "governance/governance.h"
#include "ingest/resource.h"
#include "search/context_assembly.h"
#include "search/reference_search.h"
#include "search/retrieval.h"
#include "support/scratch_dir.h"

namespace halvex {
namespace {

using contract::ContextDomain;
using contract::MemoryState;
using halvex::testing::ScratchDir;

// Shift-xor steps, then a multiply. Output depends only on the seed, so a traced query number
// reproduces the same corpus and queries. A zero state would stay zero forever, but every seed
// used is nonzero.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  // n must be nonzero.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <class T>
  const T& pick(const std::vector<T>& xs) {
    return xs[below(xs.size())];
  }
};

// Words meant to collide in every way the ranking looks at: stop words,
// separators inside words, identifiers, case that lowers to more bytes, CJK.
const std::vector<std::string> kWords = {
    "system", "config", "data",     "the",     "and",        "value",      "request",  "server",  "Error",
    "index",  "search", "token",    "update",  "partition",  "Straße",     "İstanbul", "ΣΟΦΙΑ",   "naïve",
    "café",   "x/y",    "a.b",      "foo_bar", "v1.2.3-beta", "README.md", "Store::open", "src/main.rs",
    "lib/util.h", "release-gate", "搜索引擎", "数据库", "配置文件", "检索", "日本語", "テキスト", "한국어", "of",
    "please", "rotate", "signing",  "keys",    "monthly",    "DEPLOY",     "Deploy",   "deploy"};

// Joins words with ", " about one time in nine, otherwise with a space, and wraps about one word
// in eleven in backquotes.
std::string sentence(Rng& rng, size_t words) {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) out += rng.below(9) == 0 ? ", " : " ";
    std::string w = rng.pick(kWords);
    if (rng.below(11) == 0) w = "`" + w + "`";
    out += w;
  }
  return out;
}

// A share of the documents' own text, cut at characters: the phrase test's
// matches inside words.
std::string inner_piece(Rng& rng, std::string_view text, size_t chars) {
  // Works in character counts, turned into byte offsets by base helpers before slicing. A text no
  // longer than chars is returned whole; otherwise the start is drawn so that start + chars stays
  // within the text.
  const size_t count = base::char_count(text);
  if (count <= chars) return std::string(text);
  const size_t start = rng.below(count - chars);
  const size_t b0 = base::byte_len_of_chars(text, start);
  const size_t b1 = base::byte_len_of_chars(text, start + chars);
  return std::string(text.substr(b0, b1 - b0));
}

class DifferentialSearch : public ::testing::Test {
 protected:
  // Clears the embedding and reranking variables before each test, so runs don't depend on the
  // caller's environment.
  void SetUp() override {
    for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL",
                          "HALVEX_EMBED_DIMENSION", "HALVEX_RERANK_API_BASE", "HALVEX_RERANK_API_KEY",
                          "HALVEX_RERANK_MODEL"}) {
      ::unsetenv(v);
    }
  }

  // Output written to stderr while opening is captured and discarded. The Store is owned by
  // stores_, so the returned reference is valid until that unique_ptr is dropped.
  Store& open(const std::string& name, std::optional<ProviderBundle> bundle) {
    ::testing::internal::CaptureStderr();
    auto s = Store::open_partition_with_bundle(root_.path() + "/" + name,
                                               contract::PartitionKey{"app", "user", std::nullopt},
                                               std::move(bundle), false);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.ok()) << s.error();
    stores_.push_back(std::make_unique<Store>(std::move(s).value()));
    return *stores_.back();
  }

  // Generated documents (texts remembered for the queries) and governed
  // records of every kind search reads.
  void fill_generated(Store& store, Rng& rng) {
    // Most documents go under "docs". The directory is picked by i % 17, 23 and 29; i % 31 and i %
    // 37 then replace the URI with a folder's overview (level 1) or abstract (level 0). For
    // example, i = 0 ends as docs/d0/.overview.md.
    for (size_t i = 0; i < 240; ++i) {
      std::string dir = i % 17 == 0 ? "skills" : i % 23 == 0 ? "memories" : i % 29 == 0 ? "session" : "docs";
      std::string uri = "pellor://resources/gen/" + dir + "/d" + std::to_string(i % 60) + "/n" + std::to_string(i) + ".md";
      std::string text = "# " + sentence(rng, 3) + "\n\n";
      // One document in ten gets up to 40 sentences, so some texts are long; the rest get at most
      // 6.
      const size_t sentences = 1 + rng.below(i % 10 == 0 ? 40 : 6);
      for (size_t k = 0; k < sentences; ++k) text += sentence(rng, 4 + rng.below(14)) + ".\n";
      uint8_t level = 2;
      if (i % 31 == 0) {
        uri = "pellor://resources/gen/docs/d" + std::to_string(i % 60) + "/.overview.md";
        level = 1;
      } else if (i % 37 == 0) {
        uri = "pellor://resources/gen/docs/d" + std::to_string(i % 60) + "/.abstract.md";
        level = 0;
      }
      put(store, uri, text, level);
    }
    // Edge texts: empty, only stop words, invalid UTF-8, the URI itself, a
    // document written twice.
    put(store, "pellor://resources/gen/edge/empty.md", "");
    put(store, "pellor://resources/gen/edge/stop.md", "the and of to");
    put(store, "pellor://resources/gen/edge/bytes.md", "config \xFF\xFE value");
    put(store, "pellor://resources/gen/edge/self.md", "pellor://resources/gen/edge/self.md");
    put(store, "pellor://resources/gen/edge/twice.md", "first version system");
    put(store, "pellor://resources/gen/edge/twice.md", "second version config");
    // Copies of one text, which tie on every score: the order of their paths
    // below the resource root, then of their ids.
    for (const char* uri : {"pellor://resources/gen/edge/copy/b.md", "pellor://resources/gen/edge/copy/a.md",
                            "pellor://resources/other/edge/copy/a.md", "pellor://resources/other/z.md",
                            "pellor://resources/gen/edge/copy/a/b.md"}) {
      put(store, uri, "copied note: rotate signing keys monthly, config value");
    }

    // Every third memory (i = 2 and 5) is Conflicted. Authority rises by 0.05 per memory, from 0.5
    // up to 0.85.
    for (int i = 0; i < 8; ++i) {
      contract::MemoryRecord m;
      m.memory_id = "mem-" + std::to_string(i);
      m.state = i % 3 == 2 ? MemoryState::Conflicted : MemoryState::Active;
      m.content = sentence(rng, 6 + rng.below(6));
      m.scope = "user";
      m.subject = "s";
      m.revision = 1;
      m.authority = 0.5f + 0.05f * static_cast<float>(i);
      m.freshness = 1.0f;
      texts_.push_back(m.content);
      ASSERT_TRUE(governance::write_json(store.fs(), governance::entity_uri(governance::kMemoriesDir, m.memory_id), m)
                      .ok());
    }
    for (int i = 0; i < 5; ++i) {
      contract::TaskEpisode e;
      e.episode_id = "ep-" + std::to_string(i);
      e.session_id = "session";
      e.intent = sentence(rng, 5);
      e.actions = {sentence(rng, 4)};
      e.host_attested = true;
      // Outcomes alternate between succeeded true and false.
      e.outcome["succeeded"] = contract::Value(i % 2 == 0);
      texts_.push_back(e.intent);
      ASSERT_TRUE(
          governance::write_json(store.fs(), governance::entity_uri(governance::kEpisodesDir, e.episode_id), e).ok());
    }
    // One published and two evaluated skill candidates; their text is not added to texts_.
    for (int i = 0; i < 3; ++i) {
      contract::SkillCandidate c;
      c.candidate_id = "sk-" + std::to_string(i);
      c.state = i == 0 ? contract::SkillCandidateState::Published : contract::SkillCandidateState::Evaluated;
      c.title = "Skill " + sentence(rng, 2);
      c.body = sentence(rng, 8);
      ASSERT_TRUE(governance::write_json(store.fs(),
                                         governance::entity_uri(governance::kSkillCandidatesDir, c.candidate_id), c)
                      .ok());
    }
  }

  // The project's own sources and architecture notes, synced as a resource
  // (as text files): real code and prose.
  void fill_fixture(Store& store) {
    namespace fsys = std::filesystem;
    for (const char* dir : {"src/search", "src/storage", "src/ingest", "src/tokens"}) {
      for (const auto& e : fsys::directory_iterator(fsys::path(HALVEX_SOURCE_DIR) / dir)) {
        const std::string name = e.path().filename().string();
        // Only .cc and .h files are copied, saved with a .txt suffix; bpe_table files are skipped.
        if (name.starts_with("bpe_table") || !(name.ends_with(".cc") || name.ends_with(".h"))) continue;
        std::ifstream in(e.path(), std::ios::binary);
        source_.write(std::string(dir) + "/" + name + ".txt", std::string(std::istreambuf_iterator<char>(in), {}));
      }
    }
    std::ifstream notes(fsys::path(HALVEX_SOURCE_DIR) / "ARCHITECTURE.md", std::ios::binary);
    source_.write("ARCHITECTURE.md", std::string(std::istreambuf_iterator<char>(notes), {}));
    contract::ResourceSpec spec;
    spec.resource_id = "src";
    spec.kind = contract::ResourceKind::Directory;
    spec.source = {contract::ResourceSourceKind::Directory, source_.path(), "sha256:0", "rev-0"};
    ASSERT_TRUE(resource::register_resource(store, spec).ok());
    ::testing::internal::CaptureStderr();
    // Output written to stderr during the sync is captured and discarded.
    auto synced = resource::sync(store, "src", "d1", "v1");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(synced.ok()) << synced.error().text;
    // More than 40 ids shows the sync indexed the copied tree.
    EXPECT_GT(store.id_map().size(), 40u);
    // Every indexed document that can be read becomes query material, decoded with invalid bytes
    // replaced.
    for (const auto& [id, uri] : store.id_map()) {
      auto bytes = store.fs().read(uri);
      if (bytes.ok()) texts_.push_back(base::from_utf8_lossy(*bytes));
    }
    contract::MemoryRecord m;
    m.memory_id = "mem-fixture";
    m.state = MemoryState::Active;
    // Names identifiers that appear in the copied sources, so this memory competes with code
    // documents.
    m.content = "execute_search keeps `retrieval::Candidate` in the pool";
    m.scope = "user";
    m.subject = "s";
    m.revision = 1;
    m.authority = 0.9f;
    m.freshness = 1.0f;
    ASSERT_TRUE(
        governance::write_json(store.fs(), governance::entity_uri(governance::kMemoriesDir, m.memory_id), m).ok());
  }

  void put(Store& store, const std::string& uri, const std::string& text, uint8_t level = 2) {
    // Records the text in texts_ too, so queries can quote it.
    auto id = store.put_document(uri, text, "resource", level);
    ASSERT_TRUE(id.ok()) << id.error();
    texts_.push_back(text);
  }

  std::vector<std::string> queries(Rng& rng, size_t n) {
    // The fixed queries always come first; if n is below their count, all of them are still
    // returned.
    std::vector<std::string> out = {"zebra quokka", "`a`", "`ab`", "x/y", "Store::open", "src/main.rs",
                                    "v1.2.3-beta",  "搜索", "配置文件 数据库", "STRASSE straße", "σοφια",
                                    "do not deploy, rotate keys", "conflict in memory", "skill workflow"};
    while (out.size() < n) {
      const std::string& text = rng.pick(texts_);
      switch (rng.below(6)) {
        case 0: out.push_back(sentence(rng, 1 + rng.below(3))); break;
        case 1: out.push_back("how does `" + inner_piece(rng, text, 3 + rng.below(10)) + "` work"); break;
        case 2: out.push_back(inner_piece(rng, text, 4 + rng.below(12))); break;
        case 3: out.push_back(rng.pick(kWords) + " " + rng.pick(kWords)); break;
        case 4: out.push_back("`" + rng.pick(kWords) + "` " + sentence(rng, 2)); break;
        default: out.push_back(inner_piece(rng, text, 30)); break;
      }
    }
    return out;
  }

  // Every query under a few request shapes, both pipelines on the same store.
  void compare(Store& store, Rng& rng, size_t count, const std::string& label) {
    // A fixed manual clock, so both assemblies see the same time.
    base::ManualClock clock(1'700'000'000'000);
    size_t i = 0;
    for (const std::string& q : queries(rng, count)) {
      ++i;
      SCOPED_TRACE(label + " query " + std::to_string(i) + ": " + q);
      contract::SearchRequest req;
      req.meta.request_id = "diff-" + std::to_string(i);
      req.meta.partition = store.partition().key;
      req.query = q;
      // Every fifth query gets limit 3, other multiples of 7 get 100, and the rest get 10; for
      // example, query 35 gets 3.
      req.limit = i % 5 == 0 ? 3 : i % 7 == 0 ? 100 : 10;
      if (i % 6 == 0) req.domains = {ContextDomain::Knowledge};
      // When both rules apply, as for query 18, this later domain set wins.
      if (i % 9 == 0) req.domains = {ContextDomain::Memory, ContextDomain::Skill};
      if (i % 13 == 0) req.scopes = {"user"};
      retrieval::TaskContext task;
      if (i % 8 == 0) task.risk = contract::RiskLevel::High;
      if (i % 10 == 0) task.phase = contract::TaskPhase::Recover;

      // The reference pipeline, the indexed one with contents, and the indexed default. Both
      // indexed responses must match the reference byte for byte as compact JSON; scored hits are
      // compared only for the run with contents.
      auto want = halvex::testing::reference_search(store, req, task);
      auto got = retrieval::execute_search(store, req, task, retrieval::ScoredHits::WithContents);
      auto lean = retrieval::execute_search(store, req, task);
      ASSERT_TRUE(want.ok()) << want.error();
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_TRUE(lean.ok()) << lean.error();
      EXPECT_EQ(contract::to_json_compact(got->response), contract::to_json_compact(want->response));
      EXPECT_EQ(contract::to_json_compact(lean->response), contract::to_json_compact(want->response));
      EXPECT_EQ(got->scored_hits, want->scored_hits);

      // Every twelfth query also assembles a bundle, with a 300-token budget on every 24th and
      // 2000 otherwise.
      if (i % 12 == 0) {
        contract::ContextRequest ctx;
        ctx.meta = req.meta;
        ctx.meta.request_id = "bundle-" + label + "-" + std::to_string(i);
        ctx.intent = q;
        ctx.budget.max_tokens = i % 24 == 0 ? 300 : 2000;
        ctx.domains = req.domains;
        auto reference = context_assembly::assemble(store, ctx, clock, halvex::testing::reference_search);
        // Same request id: the decision record of the first must match too.
        auto indexed = context_assembly::assemble(store, ctx, clock);
        ASSERT_TRUE(reference.ok()) << reference.error();
        ASSERT_TRUE(indexed.ok()) << indexed.error();
        EXPECT_EQ(contract::to_json_compact(*indexed), contract::to_json_compact(*reference));
      }
    }
  }

  // Members are destroyed in reverse order, so stores_ goes before the directories it lives in.
  ScratchDir root_;
  ScratchDir source_;
  std::vector<std::unique_ptr<Store>> stores_;
  // The pool queries draw from; tests clear it before each corpus.
  std::vector<std::string> texts_;
};

TEST_F(DifferentialSearch, GeneratedCorpusWithAndWithoutEmbedder) {
  for (bool dense : {false, true}) {
    // Each mode has its own seed and its own store directory, named by label.
    Rng rng{dense ? 0x5eedULL : 0xfeedULL};
    texts_.clear();
    const std::string label = dense ? "dense" : "lexical";
    Store& store = open(label, dense ? std::optional<ProviderBundle>(ProviderBundle::deterministic()) : std::nullopt);
    fill_generated(store, rng);
    compare(store, rng, 160, label);
  }
}

// Memories named as documents are: one id, two candidates, both ranked;
// the scored hit of the id is the one ranked later, and its text is what
// the assembly records.
TEST_F(DifferentialSearch, CandidatesSharingAnIdAnswerAsTheReference) {
  Store& store = open("twins", std::nullopt);
  for (int i = 0; i < 6; ++i) {
    // Even-numbered texts repeat "river", so the documents' scores differ.
    const std::string text = "river gate note " + std::to_string(i) + (i % 2 == 0 ? " river river" : " gate");
    const std::string uri = "pellor://resources/twins/n" + std::to_string(i) + ".md";
    ASSERT_TRUE(store.put_document(uri, text, "resource", 2).ok());
    contract::MemoryRecord m;
    // The id the document's hit has.
    m.memory_id = retrieval::stable_id(uri, text);
    m.state = MemoryState::Active;
    // For i = 0 and 3, the memory holds exactly the document's text.
    m.content = i % 3 == 0 ? text : "river gate memory " + std::to_string(i);
    m.scope = "user";
    m.subject = "s";
    m.revision = 1;
    m.authority = 0.4f + 0.1f * static_cast<float>(i);
    m.freshness = 1.0f;
    ASSERT_TRUE(
        governance::write_json(store.fs(), governance::entity_uri(governance::kMemoriesDir, m.memory_id), m).ok());
  }
  base::ManualClock clock(1'700'000'000'000);
  for (const std::string q : {"river gate", "river", "gate note", "memory"}) {
    SCOPED_TRACE(q);
    contract::SearchRequest req;
    req.meta.request_id = "twins";
    req.meta.partition = store.partition().key;
    req.query = q;
    // Limit 100 keeps every candidate in the answer.
    req.limit = 100;
    auto want = halvex::testing::reference_search(store, req, {});
    auto got = retrieval::execute_search(store, req, {}, retrieval::ScoredHits::WithContents);
    ASSERT_TRUE(want.ok()) << want.error();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->scored_hits, want->scored_hits);
    EXPECT_EQ(contract::to_json_compact(got->response), contract::to_json_compact(want->response));
    contract::ContextRequest ctx;
    ctx.meta = req.meta;
    // A separate request id for each query, so each bundle has its own decision record.
    ctx.meta.request_id = "twins-bundle-" + q;
    ctx.intent = q;
    ctx.budget.max_tokens = 2000;
    auto reference = context_assembly::assemble(store, ctx, clock, halvex::testing::reference_search);
    auto indexed = context_assembly::assemble(store, ctx, clock);
    ASSERT_TRUE(reference.ok()) << reference.error();
    ASSERT_TRUE(indexed.ok()) << indexed.error();
    EXPECT_EQ(contract::to_json_compact(*indexed), contract::to_json_compact(*reference));
  }
}

TEST_F(DifferentialSearch, SourceTreeCorpusAfterReopen) {
  for (bool dense : {false, true}) {
    Rng rng{dense ? 0xabcULL : 0xdefULL};
    texts_.clear();
    const std::string label = dense ? "src-dense" : "src";
    const auto bundle = [&] {
      return dense ? std::optional<ProviderBundle>(ProviderBundle::deterministic()) : std::nullopt;
    };
    fill_fixture(open(label, bundle()));
    // Served from the index as a restarted process finds it.
    stores_.pop_back();
    compare(open(label, bundle()), rng, 120, label);
  }
}

}  // namespace
}  // namespace halvex
