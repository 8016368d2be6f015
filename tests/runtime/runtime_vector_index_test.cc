// The vector index through the runtime when its disk fails: a window of a
// full disk under its row store is answered as unavailable, writes succeed
// again after it without a restart, and the process, a restart and a
// partition whose index and id map disagree all answer as a fresh partition
// with the same resources and memories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/os_error.h"
#include "contract/json.h"
#include "models/embed.h"
#include "runtime/runtime.h"
#include "support/full_disk_env.h"
#include "support/notes.h"
#include "support/scratch_dir.h"

namespace halvex {
namespace {

using contract::ErrorCode;
using contract::RequestMeta;
using testing::FullDiskEnv;

constexpr const char* kMemoryQuery = "indent with tabs";

class RuntimeVectorIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_notes(sources_, "a", 40);
    testing::write_notes(sources_, "b", 12);
    testing::write_notes(sources_, "c", 12);
  }

  RequestMeta meta() const { return RequestMeta{"req-1", std::nullopt, std::nullopt, key_}; }

  // A runtime over the data root `data`, with the deterministic embedder;
  // what its start logs goes to `log`.
  std::shared_ptr<ContextRuntime> start(const std::string& data, std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_providers(data, key_, ProviderBundle::deterministic());
    auto rt = store.ok() ? ContextRuntime::initialize(std::move(store).value(), clock_)
                         : RuntimeResult<std::shared_ptr<ContextRuntime>>(Err{RuntimeError::domain(store.error(), {})});
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = text;
    EXPECT_TRUE(rt.ok()) << rt.error().message;
    return rt.ok() ? std::move(rt).value() : nullptr;
  }

  void add_resource(ContextRuntime& rt, const std::string& id) {
    contract::ResourceSpec spec;
    spec.resource_id = id;
    spec.kind = contract::ResourceKind::Directory;
    spec.source = {contract::ResourceSourceKind::Directory, sources_.file(id), "sha256:" + id, id};
    auto registered = rt.register_resource(meta(), spec);
    ASSERT_TRUE(registered.ok()) << registered.error().message;
    auto synced = rt.sync_resource(meta(), id, "sha256:" + id, id);
    ASSERT_TRUE(synced.ok()) << synced.error().message;
  }

  contract::MemoryProposal proposal(const std::string& content) const {
    contract::MemoryProposal p;
    p.meta = meta();
    p.kind = contract::MemoryKind::Preference;
    p.content = content;
    p.scope = "user";
    p.subject = content;  // no two are rivals
    return p;
  }
  // Proposes and applies a memory; the apply's answer.
  RuntimeResult<std::pair<contract::MemoryRecord, contract::MutationReceipt>> remember(ContextRuntime& rt,
                                                                                       const std::string& content) {
    auto proposed = rt.propose_memory(proposal(content));
    EXPECT_TRUE(proposed.ok()) << proposed.error().message;
    if (!proposed.ok()) return Err{std::move(proposed).error()};
    return rt.apply_memory(meta(), proposed->first.memory_id, 1, true);
  }

  // Whether a search answers (while the vector index cannot, the lexical
  // one still can).
  bool searches(ContextRuntime& rt) {
    contract::SearchRequest request;
    request.meta = meta();
    request.query = "elm";
    request.limit = 5;
    return rt.search(request).ok();
  }

  // Every hit of a few queries, whole (scores included).
  std::string answers(ContextRuntime& rt) {
    std::string out;
    std::vector<std::string> queries(std::begin(testing::kNoteQueries), std::end(testing::kNoteQueries));
    queries.push_back(kMemoryQuery);
    for (const std::string& query : queries) {
      contract::SearchRequest request;
      request.meta = meta();
      request.query = query;
      request.limit = 30;
      auto answer = rt.search(request);
      EXPECT_TRUE(answer.ok()) << answer.error().message;
      if (answer.ok()) out += query + ": " + contract::to_json_compact(answer->hits) + "\n";
    }
    return out;
  }

  // The ids the engine holds and those the id map holds, each sorted.
  std::pair<std::vector<std::string>, std::vector<std::string>> record_ids(ContextRuntime& rt) {
    return rt.with_store([](Store& store) {
      std::vector<std::string> held = store.engine().ids().value();
      std::sort(held.begin(), held.end());
      std::vector<std::string> known;
      for (const auto& [id, uri] : store.id_map()) known.push_back(id);
      return std::pair{held, known};
    });
  }

  // What a partition answers that got these resources and memories, and
  // never a failure.
  std::string fresh_answers(const std::vector<std::string>& resources, const std::vector<std::string>& memories) {
    testing::ScratchDir data;
    auto rt = start(data.path());
    if (!rt) return "";
    for (const auto& r : resources) add_resource(*rt, r);
    for (const auto& m : memories) EXPECT_TRUE(remember(*rt, m).ok()) << m;
    return answers(*rt);
  }

  testing::ScratchDir sources_;
  contract::PartitionKey key_{"app", "user", std::nullopt};
  base::ManualClock clock_{1'000'000};
};

template <class T>
void expect_full_disk(const RuntimeResult<T>& r, const char* what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_EQ(r.error().code, ErrorCode::Unavailable) << what << ": " << r.error().message;
  EXPECT_TRUE(r.error().retryable) << what;
  EXPECT_NE(r.error().message.find(base::os_error_description(ENOSPC)), std::string::npos) << r.error().message;
}

TEST_F(RuntimeVectorIndexTest, AFullDiskWindowIsUnavailableAndLeavesWhatARestartAnswers) {
  const std::vector<std::string> memories = {"indent with tabs in the makefile", "indent with two spaces in yaml",
                                             "indent with four spaces in python", "indent json with tabs"};
  const std::string fresh = fresh_answers({"a", "b"}, memories);
  ASSERT_FALSE(fresh.empty());
  for (const auto mode : {FullDiskEnv::Mode::Appends, FullDiskEnv::Mode::TornAppends, FullDiskEnv::Mode::Syncs}) {
    SCOPED_TRACE(static_cast<int>(mode));
    FullDiskEnv disk;
    testing::ScratchDir data;
    auto rt = start(data.path());
    ASSERT_TRUE(rt);
    for (const char* r : {"a", "b", "c"}) add_resource(*rt, r);
    ASSERT_TRUE(remember(*rt, memories[0]).ok());

    // The first write refused is a delete (a's documents, which stay), then
    // the engine cannot be reopened while the disk stays full; once it is
    // freed the next write succeeds. Then the first write refused is an
    // upsert.
    ::testing::internal::CaptureStderr();
    disk.fill(mode);
    auto remove_refused = rt->remove_resource(meta(), "a");
    auto apply_refused = remember(*rt, memories[1]);  // stored, but not its vector
    const bool searched = searches(*rt);
    disk.free_space();
    auto applied = remember(*rt, memories[2]);
    disk.fill(mode);
    auto upsert_refused = remember(*rt, memories[3]);
    disk.free_space();
    auto removed = rt->remove_resource(meta(), "c");
    (void)::testing::internal::GetCapturedStderr();
    expect_full_disk(remove_refused, "remove");
    expect_full_disk(apply_refused, "memory while the engine is closed");
    EXPECT_TRUE(searched);
    EXPECT_TRUE(applied.ok()) << applied.error().message;
    expect_full_disk(upsert_refused, "memory");
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(removed->state, contract::ResourceState::Removed);
    const std::string in_process = answers(*rt);
    const auto [held, known] = record_ids(*rt);
    EXPECT_EQ(held, known);

    rt.reset();
    std::string log;
    rt = start(data.path(), &log);
    ASSERT_TRUE(rt);
    EXPECT_EQ(log.find("vector index reconciled"), std::string::npos) << "nothing left to mend: " << log;
    EXPECT_EQ(answers(*rt), in_process);
    EXPECT_EQ(in_process, fresh);
  }
}

// A link put at the vector index's directory after a failed write: the
// reopen refuses it, naming it, and writes nothing through it; once the
// directory is back, the engine reopens.
TEST_F(RuntimeVectorIndexTest, AReopenRefusesALinkAtItsDirectory) {
  FullDiskEnv disk;
  testing::ScratchDir data, elsewhere;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  add_resource(*rt, "b");
  std::string vector_dir;
  rt->with_store([&](Store& store) { vector_dir = store.root() + "/indexes/vector"; });
  ::testing::internal::CaptureStderr();
  disk.fill(FullDiskEnv::Mode::Appends);
  expect_full_disk(remember(*rt, "indent with tabs in the makefile"), "memory");
  disk.free_space();
  const std::string aside = vector_dir + ".aside";
  ASSERT_EQ(std::rename(vector_dir.c_str(), aside.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), vector_dir.c_str()), 0);
  auto refused = remember(*rt, "indent with two spaces in yaml");
  const bool searched = searches(*rt);
  ASSERT_EQ(std::remove(vector_dir.c_str()), 0);
  ASSERT_EQ(std::rename(aside.c_str(), vector_dir.c_str()), 0);
  auto applied = remember(*rt, "indent with four spaces in python");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("partition directory " + vector_dir + " is a symbolic link, not followed"),
            std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(searched);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(applied.ok()) << applied.error().message;
  const auto [held, known] = record_ids(*rt);
  EXPECT_EQ(held, known);
}

// Records made by hand: one the partition does not know, a document and a
// memory without theirs. The next start deletes the one and restores the
// others, with one line; the start after it has nothing to say.
TEST_F(RuntimeVectorIndexTest, OrphanAndMissingVectorsConvergeAtTheNextStart) {
  const std::vector<std::string> memories = {"indent with tabs in the makefile"};
  const std::string fresh = fresh_answers({"b"}, memories);
  testing::ScratchDir data;
  std::string vector_dir, digest, document_id, memory_id;
  {
    auto rt = start(data.path());
    ASSERT_TRUE(rt);
    add_resource(*rt, "b");
    ASSERT_TRUE(remember(*rt, memories[0]).ok());
    rt->with_store([&](Store& store) {
      vector_dir = store.root() + "/indexes/vector";
      digest = store.digest();
      for (const auto& [id, uri] : store.id_map()) {
        if (uri.starts_with("projection://memory/")) memory_id = id;
        if (uri.ends_with("/n3.md")) document_id = id;
      }
    });
  }
  ASSERT_FALSE(document_id.empty());
  ASSERT_FALSE(memory_id.empty());
  {
    auto engine = engine_shim::Engine::open(vector_dir, contract::Value::object({{"dimension", uint64_t{1024}}}));
    ASSERT_TRUE(engine.ok()) << engine.error();
    ASSERT_TRUE(engine->recover().ok());
    ASSERT_TRUE(engine->remove({document_id, memory_id}).ok());
    contract::Value::Array vector;
    for (float f : embed::embed(kMemoryQuery)) vector.emplace_back(static_cast<double>(f));
    auto orphan = engine->upsert(contract::Value::array({contract::Value::object(
        {{"fields", contract::Value::object({{"id", "orphan"}})}, {"id", "orphan"}, {"vector", contract::Value(vector)}})}));
    ASSERT_TRUE(orphan.ok()) << orphan.error();
  }

  std::string log;
  auto rt = start(data.path(), &log);
  ASSERT_TRUE(rt);
  EXPECT_NE(log.find("[halvex] vector index reconciled: partition=" + digest + " deleted=1 restored=1 projections=1\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;  // the open's line, and this one
  const auto [held, known] = record_ids(*rt);
  EXPECT_EQ(held, known);
  EXPECT_EQ(answers(*rt), fresh);

  rt.reset();
  rt = start(data.path(), &log);
  ASSERT_TRUE(rt);
  EXPECT_EQ(log.find("vector index reconciled"), std::string::npos) << log;
  EXPECT_EQ(answers(*rt), fresh);
}

}  // namespace
}  // namespace halvex
