// The vector index through the runtime when its disk fails: a window of a
// full disk under its row store fails what it keeps from being stored, as
// unavailable, and answers success for what was stored; the engine heals
// after it without a restart, and the process, a restart and a partition
// whose index and id map disagree all answer as a fresh partition with the
// same resources and memories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/os_error.h"
#include "contract/json.h"
#include "governance/governance.h"
#include "ingest/resource.h"
#include "models/embed.h"
#include "runtime/runtime.h"
#include "search/retrieval.h"
#include "storage/data_root.h"
#include "storage/index_files.h"
#include "server/mcp.h"
#include "support/failing_writes.h"
#include "support/full_disk_env.h"
#include "support/notes.h"
#include "support/refused_threads.h"
#include "support/scratch_dir.h"
#include "support/undeletable.h"
#include "support/watched_flushes.h"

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
  // Its failed reopens are paced by `pace_`, not by the clock its records
  // are stamped with.
  std::shared_ptr<ContextRuntime> start(const std::string& data, std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_providers(data, key_, ProviderBundle::deterministic());
    auto rt = store.ok() ? ContextRuntime::initialize(std::move(store).value(), clock_)
                         : RuntimeResult<std::shared_ptr<ContextRuntime>>(Err{RuntimeError::domain(store.error(), {})});
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = text;
    EXPECT_TRUE(rt.ok()) << rt.error().message;
    if (!rt.ok()) return nullptr;
    rt.value()->with_store([&](Store& store) { store.pace_reopens(&pace_); });
    return std::move(rt).value();
  }

  // The disk freed, and the pause after a failed reopen over.
  void free_space(FullDiskEnv& disk) {
    disk.free_space();
    pace_.advance_ms(1000);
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

  // remember over MCP, as an agent host calls it: the ids it answers.
  Result<contract::Value> remember_over_mcp(ContextRuntime& rt, const std::string& content) {
    return server::mcp::call(rt, key_, "remember", contract::Value::object({{"messages", content}}));
  }

  RuntimeResult<contract::SearchResponse> search_elm(ContextRuntime& rt) {
    contract::SearchRequest request;
    request.meta = meta();
    request.query = "elm";
    request.limit = 5;
    return rt.search(request);
  }
  // Whether a search answers (while the vector index cannot, the lexical
  // one still can).
  bool searches(ContextRuntime& rt) { return search_elm(rt).ok(); }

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

  // What a partition answers that got these resources and memories (and
  // these remembered over MCP), and never a failure.
  std::string fresh_answers(const std::vector<std::string>& resources, const std::vector<std::string>& memories,
                            const std::vector<std::string>& mcp_memories = {}) {
    testing::ScratchDir data;
    auto rt = start(data.path());
    if (!rt) return "";
    for (const auto& r : resources) add_resource(*rt, r);
    for (const auto& m : memories) EXPECT_TRUE(remember(*rt, m).ok()) << m;
    for (const auto& m : mcp_memories) EXPECT_TRUE(remember_over_mcp(*rt, m).ok()) << m;
    return answers(*rt);
  }

  // What a search's trace says dense retrieval failed with; empty when it
  // did not fail.
  std::string dense_failure(ContextRuntime& rt) {
    auto answer = search_elm(rt);
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    if (!answer.ok()) return "";
    auto found = answer->trace.rejected.find(retrieval::kDenseKey);
    if (found == answer->trace.rejected.end()) return "";
    const std::string_view reason = found->second;
    EXPECT_TRUE(reason.starts_with(retrieval::kProviderErrorPrefix)) << reason;
    return std::string(reason.substr(retrieval::kProviderErrorPrefix.size()));
  }

  // The folder "h": six notes; `changed`, with h0.md rewritten and new1.md
  // added.
  void write_folder(bool changed) {
    for (size_t i = 0; i < 6; ++i) sources_.write("h/h" + std::to_string(i) + ".md", testing::note_text(i));
    std::filesystem::remove(sources_.file("h/new1.md"));
    if (!changed) return;
    sources_.write("h/h0.md", testing::note_text(40));
    sources_.write("h/new1.md", testing::note_text(13));
  }
  // A runtime over the data root `data` that synced the folder "h", which
  // then changed; `fresh`: what a partition given the changed folder
  // answers.
  std::shared_ptr<ContextRuntime> start_changed(const std::string& data, std::string& fresh) {
    write_folder(false);
    auto rt = start(data);
    if (!rt) return nullptr;
    add_resource(*rt, "h");
    write_folder(true);
    fresh = fresh_answers({"h"}, {});
    EXPECT_NE(fresh.find("/new1.md"), std::string::npos) << fresh;
    return rt;
  }

  // The dense score of the hit whose URI ends with `tail` in a search for
  // `query`; -1 when it is no hit.
  double dense_score(ContextRuntime& rt, const std::string& query, const std::string& tail) {
    contract::SearchRequest request;
    request.meta = meta();
    request.query = query;
    request.limit = 50;
    auto answer = rt.search(request);
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    if (!answer.ok()) return -1;
    for (const auto& hit : answer->hits) {
      if (hit.source.source_id.ends_with(tail)) return hit.score.dense;
    }
    return -1;
  }

  testing::ScratchDir sources_;
  contract::PartitionKey key_{"app", "user", std::nullopt};
  base::ManualClock clock_{1'000'000};
  base::ManualClock pace_{1'000'000};
};

template <class T>
void expect_full_disk(const RuntimeResult<T>& r, const char* what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_EQ(r.error().code, ErrorCode::Unavailable) << what << ": " << r.error().message;
  EXPECT_TRUE(r.error().retryable) << what;
  EXPECT_NE(r.error().message.find(base::os_error_description(ENOSPC)), std::string::npos) << r.error().message;
}

TEST_F(RuntimeVectorIndexTest, AFullDiskWindowAnswersWhatWasStoredAndLeavesWhatARestartAnswers) {
  const std::vector<std::string> memories = {"indent with tabs in the makefile", "indent with two spaces in yaml",
                                             "indent json with tabs"};
  const std::vector<std::string> mcp_memories = {"indent with four spaces in python"};
  const std::string fresh = fresh_answers({"a", "b"}, memories, mcp_memories);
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
    // the engine cannot be reopened while the disk stays full. A memory's
    // record is stored all the same, over HTTP as over MCP: its vector
    // follows once the disk is freed. Then the first write refused is an
    // upsert, of a memory's vector.
    ::testing::internal::CaptureStderr();
    disk.fill(mode);
    auto remove_refused = rt->remove_resource(meta(), "a");
    auto applied_closed = remember(*rt, memories[1]);
    auto remembered_closed = remember_over_mcp(*rt, mcp_memories[0]);
    const bool searched = searches(*rt);
    const std::string dense_problem = dense_failure(*rt);
    const contract::Capabilities closed = rt->capabilities();
    free_space(disk);
    const contract::Capabilities reopened = rt->capabilities();
    const std::string healed = answers(*rt);
    disk.fill(mode);
    auto applied_refused = remember(*rt, memories[2]);
    free_space(disk);
    auto removed = rt->remove_resource(meta(), "c");
    (void)::testing::internal::GetCapturedStderr();
    expect_full_disk(remove_refused, "remove");
    // While the engine is closed dense search is not ready, saying what the
    // searches meet; the partition still answers lexically. Once the disk
    // is freed the next reopen (a second after the last failed one at most)
    // makes it ready again.
    const std::string search_prefix = "search: ";
    ASSERT_TRUE(dense_problem.starts_with(search_prefix)) << dense_problem;
    EXPECT_EQ(closed.readiness, contract::Readiness::Ready);
    EXPECT_EQ(closed.features.at("dense_search"),
              (contract::FeatureCapability{true, true, false, dense_problem.substr(search_prefix.size())}));
    EXPECT_EQ(reopened.readiness, contract::Readiness::Ready);
    EXPECT_EQ(reopened.features.at("dense_search"), (contract::FeatureCapability{true, true, true, std::nullopt}));
    EXPECT_TRUE(applied_closed.ok()) << applied_closed.error().message;
    EXPECT_TRUE(remembered_closed.ok()) << remembered_closed.error();
    EXPECT_TRUE(searched);
    EXPECT_NE(healed.find(mcp_memories[0]), std::string::npos) << healed;
    EXPECT_TRUE(applied_refused.ok()) << applied_refused.error().message;
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(removed->state, contract::ResourceState::Removed);
    const std::string in_process = answers(*rt);
    const auto [held, known] = record_ids(*rt);
    EXPECT_EQ(held, known);
    EXPECT_EQ(in_process, fresh);

    rt.reset();
    std::string log;
    rt = start(data.path(), &log);
    ASSERT_TRUE(rt);
    EXPECT_EQ(log.find("vector index reconciled"), std::string::npos) << "nothing left to mend: " << log;
    EXPECT_EQ(answers(*rt), fresh);
  }
}

// A note's write whose file is stored while a later step is refused (its
// vector, the id map's write or its flush) answers success, and what follows
// from the file is finished by the next operation, or, after a stop, by the
// next start: either answers as a partition given the same note does, its
// dense score that of its new text, never of the text it replaced.
TEST_F(RuntimeVectorIndexTest, AWriteWhoseLaterStepIsRefusedIsFoundAsStored) {
  enum class Step { RowStoreWrite, RowStoreFlush, IdMapWrite, IdMapFlush };
  const std::pair<Step, const char*> steps[] = {{Step::RowStoreWrite, "row store write"},
                                                {Step::RowStoreFlush, "row store flush"},
                                                {Step::IdMapWrite, "id map write"},
                                                {Step::IdMapFlush, "id map flush"}};
  const std::string uri = "pellor://user/notes/walnut.md";
  const std::string text = "walnut orchard ledger for the spring pruning";
  // What a search for the note's words and a note's answers.
  const auto answered = [&](ContextRuntime& rt) {
    std::string out = answers(rt);
    for (const std::string& query : {text, std::string("hazel copse almanac")}) {
      contract::SearchRequest request;
      request.meta = meta();
      request.query = query;
      request.limit = 30;
      auto answer = rt.search(request);
      EXPECT_TRUE(answer.ok()) << answer.error().message;
      if (answer.ok()) out += query + ": " + contract::to_json_compact(answer->hits) + "\n";
    }
    return out;
  };
  std::string fresh;
  {
    testing::ScratchDir data;
    auto rt = start(data.path());
    ASSERT_TRUE(rt);
    add_resource(*rt, "b");
    ASSERT_TRUE(rt->write_document(meta(), uri, text, "resource").ok());
    fresh = answered(*rt);
    EXPECT_NEAR(dense_score(*rt, text, "walnut.md"), 1.0, 1e-6);
  }
  for (const auto& [step, name] : steps) {
    for (const bool replace : {false, true}) {
      for (const bool restart : {false, true}) {
        SCOPED_TRACE(std::string(name) + (replace ? ", replace" : ", create") + (restart ? ", restart" : ""));
        FullDiskEnv disk;
        testing::ScratchDir data;
        auto rt = start(data.path());
        ASSERT_TRUE(rt);
        add_resource(*rt, "b");
        if (replace) {
          ASSERT_TRUE(rt->write_document(meta(), uri, "hazel copse almanac of winter", "resource").ok());
        }
        ::testing::internal::CaptureStderr();
        RuntimeResult<std::string> written = Err{RuntimeError::internal("not run", "")};
        {
          std::optional<testing::FailingWrites> writes;
          std::optional<testing::WatchedFlushes> flushes;
          if (step == Step::RowStoreWrite) disk.fill(FullDiskEnv::Mode::Appends);
          if (step == Step::RowStoreFlush) disk.fill(FullDiskEnv::Mode::Syncs);
          if (step == Step::IdMapWrite) writes.emplace("id-map.json", ENOSPC);
          if (step == Step::IdMapFlush) flushes.emplace("/repositories", EIO);
          written = rt->write_document(meta(), uri, text, "resource");
        }
        free_space(disk);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(written.ok()) << written.error().message;
        // The step was refused: the document waits to be finished. (A
        // replace leaves the id map as it is: it lists the note already.)
        const bool refused = !(replace && (step == Step::IdMapWrite || step == Step::IdMapFlush));
        EXPECT_EQ(log.find("[halvex] document stored, its index entries not yet: " + uri) != std::string::npos, refused)
            << log;
        if (restart) {
          rt.reset();
          rt = start(data.path());
          ASSERT_TRUE(rt);
        }
        EXPECT_EQ(answered(*rt), fresh);
        EXPECT_NEAR(dense_score(*rt, text, "walnut.md"), 1.0, 1e-6);
        const auto [held, known] = record_ids(*rt);
        EXPECT_EQ(held, known);
        rt.reset();
        rt = start(data.path());
        ASSERT_TRUE(rt);
        EXPECT_EQ(answered(*rt), fresh);
      }
    }
  }
}

// A note, or a folder of notes, that forget takes away goes whole: search
// answers as a partition that never had it, in the process and after a
// restart (its rows would weigh in every score, its vector in every dense
// one).
TEST_F(RuntimeVectorIndexTest, WhatForgetTakesIsAsIfNeverWritten) {
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"pellor://user/notes/kept.md", testing::note_text(1)},
      {"pellor://user/notes/old/a.md", testing::note_text(2)},
      {"pellor://user/notes/old/b.md", testing::note_text(3)},
      {"pellor://user/notes/gone.md", testing::note_text(4)}};
  const auto write = [&](ContextRuntime& rt, size_t count) {
    add_resource(rt, "b");
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(rt.write_document(meta(), notes[i].first, notes[i].second, "resource").ok());
    }
  };
  std::string fresh;
  {
    testing::ScratchDir data;
    auto rt = start(data.path());
    ASSERT_TRUE(rt);
    write(*rt, 1);
    fresh = answers(*rt);
  }
  // With the engine's writes refused, the files go all the same and the
  // call answers so: the rest follows at the next operation once the disk
  // is sound, or at the next start.
  for (const bool refused : {false, true}) {
    for (const bool restart : {false, true}) {
      if (!refused && restart) continue;
      SCOPED_TRACE(std::string(refused ? "engine refused" : "") + (restart ? ", restart" : ""));
      FullDiskEnv disk;
      testing::ScratchDir data;
      auto rt = start(data.path());
      ASSERT_TRUE(rt);
      write(*rt, notes.size());
      ::testing::internal::CaptureStderr();
      if (refused) disk.fill(FullDiskEnv::Mode::Appends, ENOSPC);
      auto gone = rt->fs_delete(meta(), "pellor://user/notes/gone.md", false);
      ASSERT_TRUE(gone.ok()) << gone.error().message;
      auto folder = rt->fs_delete(meta(), "pellor://user/notes/./old", true);
      ASSERT_TRUE(folder.ok()) << folder.error().message;
      const std::string told = ::testing::internal::GetCapturedStderr();
      if (refused) {
        EXPECT_NE(told.find("[halvex] removed, its index entries not yet: pellor://user/notes/gone.md: "),
                  std::string::npos)
            << told;
        free_space(disk);
      }
      if (restart) {
        rt.reset();
        rt = start(data.path());
        ASSERT_TRUE(rt);
      }
      EXPECT_EQ(answers(*rt), fresh);
      const auto [held, known] = record_ids(*rt);
      EXPECT_EQ(held, known);
      rt.reset();
      rt = start(data.path());
      ASSERT_TRUE(rt);
      EXPECT_EQ(answers(*rt), fresh);
    }
  }
}

// A forget that cannot take what the id map lists at its place takes
// nothing of it: below a folder whose entries cannot go (immutable), a note
// in a folder another program made a link out of the partition, whose look
// fails, stays whole (file, rows, vector, entries), and so does a note
// forgotten through that link itself. A recursive forget that took part of
// its notes took each whole: every note is either whole or gone whole.
TEST_F(RuntimeVectorIndexTest, AForgetThatCannotTakeANoteLeavesItWhole) {
  namespace fsys = std::filesystem;
  testing::ScratchDir data;
  testing::ScratchDir outside;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  const std::vector<std::string> notes = {"pellor://user/notes/old/c.md", "pellor://user/notes/old/sub/a.md",
                                          "pellor://user/notes/old/sub/inner/b.md", "pellor://user/notes/kept.md"};
  for (size_t i = 0; i < notes.size(); ++i) {
    ASSERT_TRUE(rt->write_document(meta(), notes[i], testing::note_text(i + 1), "resource").ok());
  }
  const std::string root = rt->with_store([](Store& s) { return s.fs().root(); });
  const std::string inner = root + "/user/notes/old/sub/inner";
  const std::string before = answers(*rt);
  // What a partition that never had old/c.md answers.
  std::string without_c;
  {
    testing::ScratchDir fresh;
    auto other = start(fresh.path());
    ASSERT_TRUE(other);
    for (size_t i = 1; i < notes.size(); ++i) {
      ASSERT_TRUE(other->write_document(meta(), notes[i], testing::note_text(i + 1), "resource").ok());
    }
    without_c = answers(*other);
  }
  {
    fsys::rename(inner, outside / "inner");
    fsys::create_directory_symlink(outside / "inner", inner);
    testing::Undeletable held(root + "/user/notes/old/sub");
    if (!held.held()) GTEST_SKIP() << "no way to make a folder's entries undeletable here";
    const std::pair<std::string, bool> forgets[] = {{notes[2], false}, {"pellor://user/notes/old", true}};
    for (const auto& [uri, recursive] : forgets) {
      SCOPED_TRACE(uri);
      EXPECT_FALSE(rt->fs_delete(meta(), uri, recursive).ok());
    }
  }
  fsys::remove(inner);
  fsys::rename(outside / "inner", inner);
  // Each note whole or gone whole; only old/c.md may have gone (the order
  // the folder lists its entries in decides whether its removal reached it).
  const auto whole_or_gone = [&](ContextRuntime& at) {
    const bool c_stays = at.with_store([&](Store& store) {
      for (const std::string& uri : notes) {
        const bool file = store.fs().entry_kind(uri).ok();
        EXPECT_EQ(store.lists(uri), file) << uri;
        EXPECT_EQ(store.lexical().find(uri) != nullptr, file) << uri;
        EXPECT_TRUE(file || uri == notes[0]) << uri;
      }
      return store.lists(notes[0]);
    });
    const auto [held, known] = record_ids(at);
    EXPECT_EQ(held, known);
    EXPECT_EQ(answers(at), c_stays ? before : without_c);
  };
  whole_or_gone(*rt);
  rt.reset();
  rt = start(data.path());
  ASSERT_TRUE(rt);
  whole_or_gone(*rt);
}

// A sync whose writes the engine refuses stops with part of the folder
// stored (h0.md's new text beside its old vector, new1.md missing). Its
// status says it is still syncing, and once the engine works again the next
// operation finishes it, as a restart would: the process answers what a
// partition given the new folder answers, and so does a restart. A sync that
// fails with an I/O error is the server's (500, not to be retried as it is):
// it is finished all the same.
TEST_F(RuntimeVectorIndexTest, ASyncTheEngineRefusedIsFinishedOnceTheEngineWorksAgain) {
  for (const int error : {ENOSPC, EIO}) {
    SCOPED_TRACE(error);
    FullDiskEnv disk;
    testing::ScratchDir data;
    std::string fresh;
    auto rt = start_changed(data.path(), fresh);
    ASSERT_TRUE(rt);

    ::testing::internal::CaptureStderr();
    disk.fill(FullDiskEnv::Mode::Appends, error);
    auto synced = rt->sync_resource(meta(), "h", "sha256:h2", "h2");
    auto during = rt->resource_status(meta(), "h");
    free_space(disk);
    const std::string in_process = answers(*rt);
    auto after = rt->resource_status(meta(), "h");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(synced.ok());
    EXPECT_EQ(synced.error().code, error == ENOSPC ? ErrorCode::Unavailable : ErrorCode::Internal)
        << synced.error().message;
    EXPECT_EQ(synced.error().retryable, error == ENOSPC) << synced.error().message;
    ASSERT_TRUE(during.ok()) << during.error().message;
    EXPECT_EQ(during->state, contract::ResourceState::Syncing);
    EXPECT_EQ(during->total, 6u);
    EXPECT_EQ(in_process, fresh);
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_EQ(after->state, contract::ResourceState::Ready);
    EXPECT_EQ(after->total, 7u);
    const auto [held, known] = record_ids(*rt);
    EXPECT_EQ(held, known);

    rt.reset();
    std::string log;
    rt = start(data.path(), &log);
    ASSERT_TRUE(rt);
    EXPECT_EQ(log.find("[halvex] resource recovery"), std::string::npos) << "nothing left to finish: " << log;
    EXPECT_EQ(log.find("vector index reconciled"), std::string::npos) << log;
    EXPECT_EQ(answers(*rt), fresh);
  }
}

// A sync whose id map cannot be written is left pending as well. Its
// recovery, failing again the same way, is tried again a second later, not
// at every operation, and the first one that can write finishes the sync.
TEST_F(RuntimeVectorIndexTest, ARecoveryThatFailsAgainIsTriedASecondLater) {
  testing::ScratchDir data;
  std::string fresh;
  auto rt = start_changed(data.path(), fresh);
  ASSERT_TRUE(rt);
  std::string id_map;
  rt->with_store([&](Store& store) { id_map = store.root() + "/repositories/id-map.json"; });
  ASSERT_TRUE(std::filesystem::remove(id_map));
  ASSERT_TRUE(std::filesystem::create_directories(id_map + "/taken"));
  const auto state = [&] {
    auto status = rt->resource_status(meta(), "h");
    EXPECT_TRUE(status.ok()) << status.error().message;
    return status.ok() ? status->state : contract::ResourceState::Failed;
  };
  const std::string failed_again = std::string(resource::kRecoveryFailedLog) + "h: ";

  ::testing::internal::CaptureStderr();
  auto synced = rt->sync_resource(meta(), "h", "sha256:h2", "h2");
  std::vector<contract::ResourceState> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(state());
  std::filesystem::remove_all(id_map);
  taken.push_back(state());
  const std::string held = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  clock_.advance_ms(1000);
  const std::string in_process = answers(*rt);
  const contract::ResourceState after = state();
  const std::string freed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().code, ErrorCode::Internal) << synced.error().message;
  EXPECT_EQ(taken, std::vector<contract::ResourceState>(4, contract::ResourceState::Syncing));
  size_t tries = 0;
  for (size_t at = held.find(failed_again); at != std::string::npos; at = held.find(failed_again, at + 1)) ++tries;
  EXPECT_EQ(tries, 1u) << held;
  EXPECT_EQ(freed.find(failed_again), std::string::npos) << freed;
  EXPECT_EQ(after, contract::ResourceState::Ready);
  EXPECT_EQ(in_process, fresh);

  rt.reset();
  std::string log;
  rt = start(data.path(), &log);
  ASSERT_TRUE(rt);
  EXPECT_EQ(log.find("[halvex] resource recovery"), std::string::npos) << log;
  EXPECT_EQ(answers(*rt), fresh);
}

// A thread of the engine that cannot start (a thread limit, no memory): the
// row store's background one, or the row reader of the engine's recovery.
// At the partition's open or at the engine's reopen, it fails that open
// alone and holds nothing: the start answers why and the next start opens
// with every row; a reopen leaves the engine closed, its calls answering why
// while searches rank lexically and memories are stored, and the next
// reopen with threads to be had brings every vector back.
TEST_F(RuntimeVectorIndexTest, AThreadThatCannotStartFailsItsOpenAndTheNextCallAnswers) {
  using Of = testing::RefusedThreads::Of;
  for (const Of of : {Of::RowStore, Of::RowReader}) {
    for (const bool no_memory : {false, true}) {
      SCOPED_TRACE(of == Of::RowStore ? "the row store's thread" : "recovery's row reader");
      SCOPED_TRACE(no_memory ? "no memory" : "a thread limit");
      const std::string errno_text = std::strerror(no_memory ? ENOMEM : EAGAIN);
      testing::ScratchDir data;
      const std::string rows = data.path() + "/partitions/" + partition::partition_digest(key_) + "/indexes/vector";
      // Why the engine did not open, as the partition's open and a reopen
      // tell it after their own words.
      const std::string why = of == Of::RowStore
                                  ? "open: IO error: " + rows + ": background thread not started: " + errno_text
                                  : "row reader not started: " + errno_text;
      std::vector<std::string> first_ids;
      {
        auto rt = start(data.path());
        ASSERT_TRUE(rt);
        add_resource(*rt, "b");
        first_ids = record_ids(*rt).first;
        ASSERT_FALSE(first_ids.empty());
      }
      {
        testing::RefusedThreads refused(no_memory, of);
        ::testing::internal::CaptureStderr();
        auto store = Store::open_partition_with_providers(data.path(), key_, ProviderBundle::deterministic());
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(store.ok());
        EXPECT_EQ(store.error(), (of == Of::RowStore ? "engine open: " : "recover: ") + why);
      }
      FullDiskEnv disk;
      auto rt = start(data.path());
      ASSERT_TRUE(rt);
      EXPECT_EQ(record_ids(*rt).first, first_ids);
      ::testing::internal::CaptureStderr();
      disk.fill(FullDiskEnv::Mode::Appends);
      ASSERT_TRUE(remember(*rt, "indent with tabs in the makefile").ok());  // its vector refused
      {
        testing::RefusedThreads refused(no_memory, of);
        free_space(disk);
        EXPECT_EQ(dense_failure(*rt), "search: vector index closed: " + why);
        EXPECT_TRUE(remember(*rt, "wrap lines at eighty columns").ok());
      }
      pace_.advance_ms(1000);
      EXPECT_EQ(dense_failure(*rt), "");
      (void)::testing::internal::GetCapturedStderr();
      const auto [held_ids, known] = record_ids(*rt);
      EXPECT_EQ(held_ids, known);
      EXPECT_EQ(held_ids.size(), first_ids.size() + 2);
    }
  }
}

// Memories stored through a long full disk (their records written, their
// vectors refused) get their vectors from one heal once it is freed, which
// writes the id map and the content-hash map once for all of them rather
// than once per memory.
TEST_F(RuntimeVectorIndexTest, AHealOfManyMemoriesWritesEachMapOnce) {
  constexpr size_t kMemories = 1000;
  FullDiskEnv disk;
  testing::ScratchDir data;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  ::testing::internal::CaptureStderr();
  disk.fill(FullDiskEnv::Mode::Appends);
  ASSERT_TRUE(remember(*rt, "memory 0").ok());
  {
    // Stored as the runtime stores them, without waiting on the disk and
    // without a refresh each, which would read every record each time.
    struct NoFlushes {
      NoFlushes() { base::set_sync_call(+[](int) { return 0; }); }
      ~NoFlushes() { base::set_sync_call(nullptr); }
    } no_flushes;
    rt->with_store([&](Store& store) {
      for (size_t i = 1; i < kMemories; ++i) {
        auto proposed = governance::propose_memory(store.fs(), proposal("memory " + std::to_string(i)), clock_);
        ASSERT_TRUE(proposed.ok()) << proposed.error();
        contract::MemoryRecord active = proposed->first;
        active.state = contract::MemoryState::Active;
        active.revision += 1;
        const std::string uri = governance::entity_uri(governance::kMemoriesDir, active.memory_id);
        ASSERT_TRUE(governance::write_json(store.fs(), uri, active).ok());
      }
    });
  }
  free_space(disk);
  std::vector<std::string> flushed;
  {
    testing::WatchedFlushes watch;
    // Any operation: the heal runs where it begins.
    EXPECT_TRUE(rt->list_memories(meta()).ok());
    flushed = watch.paths();
  }
  (void)::testing::internal::GetCapturedStderr();
  const std::string maps = rt->with_store([](Store& store) { return store.root(); }) + "/repositories";
  const auto count = [&](const std::string& name) {
    return std::count_if(flushed.begin(), flushed.end(), [&](const std::string& path) {
      return path.starts_with(maps + "/." + name + ".") && index_files::is_temporary_name(path.substr(maps.size() + 1));
    });
  };
  EXPECT_EQ(count("id-map.json"), 1);
  EXPECT_EQ(count("content-hashes.json"), 1);
  EXPECT_EQ(std::count(flushed.begin(), flushed.end(), maps), 2);
  const auto [held, known] = record_ids(*rt);
  EXPECT_EQ(held, known);
  EXPECT_EQ(known.size(), kMemories);
}

// While the disk stays full, a reopen is tried once a second at most; the
// first that fails says so once, and the one that succeeds once.
TEST_F(RuntimeVectorIndexTest, FailedReopensArePaced) {
  FullDiskEnv disk;
  testing::ScratchDir data;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  add_resource(*rt, "b");
  const auto count = [](const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  ::testing::internal::CaptureStderr();
  disk.fill(FullDiskEnv::Mode::Appends);
  ASSERT_TRUE(remember(*rt, "indent with tabs in the makefile").ok());  // its vector refused
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(searches(*rt));
  const std::string held = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  pace_.advance_ms(1000);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(searches(*rt));
  free_space(disk);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(searches(*rt));
  const std::string after = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(held, "[halvex] vector index reopen failed: "), 1u) << held;
  EXPECT_EQ(count(after, "[halvex] vector index reopen failed: "), 0u) << after;
  EXPECT_EQ(count(held + after, "Failed to open data db"), 0u) << held << after;
  EXPECT_EQ(count(after, "[halvex] vector index reopened: "), 1u) << after;
  EXPECT_NE(after.find(" after 2 failed\n"), std::string::npos) << after;
  const auto [held_ids, known] = record_ids(*rt);
  EXPECT_EQ(held_ids, known);
}

// A minute of governed writes while the disk stays full (by the runtime's
// clock): each is stored, and the log tells that dense search is degraded
// and that the vector index is closed once each when it begins, once more
// when the minute is over, and once each when the disk is freed, whatever
// the number of writes.
TEST_F(RuntimeVectorIndexTest, AFullDiskTellsItsLastingFailuresAFewTimesAMinute) {
  enum class Write { ApplyMemory, CommitEpisode, RememberOverMcp };
  const std::pair<Write, const char*> writes[] = {{Write::ApplyMemory, "memory apply"},
                                                  {Write::CommitEpisode, "episode commit"},
                                                  {Write::RememberOverMcp, "remember over MCP"}};
  for (const auto& [write, name] : writes) {
    SCOPED_TRACE(name);
    FullDiskEnv disk;
    testing::ScratchDir data;
    auto rt = start(data.path());
    ASSERT_TRUE(rt);
    int written = 0;
    const auto store_one = [&, write = write] {
      const std::string content = "indent rule number " + std::to_string(++written);
      if (write == Write::ApplyMemory) return remember(*rt, content).ok();
      if (write == Write::RememberOverMcp) return remember_over_mcp(*rt, content).ok();
      contract::EpisodeCommand command;
      command.meta = meta();
      command.idempotency_key = content;
      command.episode.session_id = "s1";
      command.episode.intent = content;
      command.episode.host_attested = true;
      command.episode.acceptance = {"tests pass"};
      command.episode.outcome["succeeded"] = contract::Value(true);
      return rt->commit_episode(command).ok();
    };
    ::testing::internal::CaptureStderr();
    disk.fill(FullDiskEnv::Mode::Appends);
    bool stored = true;
    for (int second = 0; second <= 61; ++second) {
      stored = store_one() && stored;
      clock_.advance_ms(1000);
      pace_.advance_ms(1000);
    }
    free_space(disk);
    stored = store_one() && stored;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stored);
    // What each line tells, by its teller, in order: the engine's own line
    // (after its time and level) for the write it refused, then ours.
    const std::string refused_write = "] Failed to put data db: ";
    const std::vector<std::string_view> index_lines = {"[halvex] vector index reopen failed: ",
                                                       "[halvex] vector index still closed: ",
                                                       "[halvex] vector index reopened: "};
    const std::vector<std::string_view> projection_lines = {retrieval::kProjectionDegradedPrefix,
                                                            retrieval::kProjectionStillDegradedPrefix,
                                                            retrieval::kProjectionRestoredPrefix};
    std::vector<std::string_view> index, projection;
    size_t engine = 0, other = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      // Adds the prefix of `prefixes` that the line begins with, if any.
      const auto told = [&](const std::vector<std::string_view>& prefixes, std::vector<std::string_view>& into) {
        const auto found = std::find_if(prefixes.begin(), prefixes.end(),
                                        [&](std::string_view prefix) { return line.starts_with(prefix); });
        if (found != prefixes.end()) into.push_back(*found);
        return found != prefixes.end();
      };
      if (line.find(refused_write) != std::string::npos) {
        ++engine;
      } else if (!told(index_lines, index) && !told(projection_lines, projection)) {
        ++other;
      }
    }
    EXPECT_EQ(engine, 1u) << log;
    EXPECT_EQ(index, index_lines) << log;
    EXPECT_EQ(projection, projection_lines) << log;
    EXPECT_EQ(other, 0u) << log;
  }
}

// Another failure of the engine's disk than a full one (EIO) is the
// server's, not retryable, and names the engine's file.
TEST_F(RuntimeVectorIndexTest, AnIoErrorOfTheEngineIsAServerError) {
  FullDiskEnv disk;
  testing::ScratchDir data;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  add_resource(*rt, "b");
  std::string vector_dir;
  rt->with_store([&](Store& store) { vector_dir = store.root() + "/indexes/vector/"; });
  contract::ResourceSpec spec;
  spec.resource_id = "c";
  spec.kind = contract::ResourceKind::Directory;
  spec.source = {contract::ResourceSourceKind::Directory, sources_.file("c"), "sha256:c", "c"};
  ASSERT_TRUE(rt->register_resource(meta(), spec).ok());
  ::testing::internal::CaptureStderr();
  disk.fill(FullDiskEnv::Mode::Appends, EIO);
  auto synced = rt->sync_resource(meta(), "c", "sha256:c", "c");
  auto removed = rt->remove_resource(meta(), "b");
  free_space(disk);
  auto synced_after = rt->sync_resource(meta(), "c", "sha256:c", "c");
  auto removed_after = rt->remove_resource(meta(), "b");
  (void)::testing::internal::GetCapturedStderr();
  for (const auto* r : {&synced.error(), &removed.error()}) {
    EXPECT_EQ(r->code, ErrorCode::Internal) << r->message;
    EXPECT_FALSE(r->retryable) << r->message;
    EXPECT_NE(r->message.find(vector_dir), std::string::npos) << r->message;
    EXPECT_NE(r->message.find(base::os_error_description(EIO)), std::string::npos) << r->message;
  }
  EXPECT_TRUE(synced_after.ok()) << synced_after.error().message;
  EXPECT_TRUE(removed_after.ok()) << removed_after.error().message;
}

// A remove that cannot delete one of its files is refused, naming it; that
// document stays, and keeps its vector in the process as after a restart.
TEST_F(RuntimeVectorIndexTest, ADocumentARefusedRemoveLeavesKeepsItsVector) {
  testing::ScratchDir data;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  add_resource(*rt, "b");
  std::string uri, path;
  rt->with_store([&](Store& store) {
    for (const auto& [id, named] : store.id_map()) {
      if (named.ends_with("/n3.md")) uri = named;
    }
    path = store.fs().local_path(uri).value();
  });
  ASSERT_FALSE(uri.empty());
  const double before = dense_score(*rt, "amber lantern", "/n3.md");
  ASSERT_GT(before, 0.0);
  std::optional<RuntimeResult<contract::ResourceStatus>> refused;
  {
    testing::Undeletable stuck(path);
    if (!stuck.held()) GTEST_SKIP() << "no way to make a file undeletable here";
    refused = rt->remove_resource(meta(), "b");
  }
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().code, ErrorCode::Internal) << refused->error().message;
  EXPECT_NE(refused->error().message.find(uri), std::string::npos) << refused->error().message;
  EXPECT_EQ(dense_score(*rt, "amber lantern", "/n3.md"), before);

  rt.reset();
  std::string log;
  rt = start(data.path(), &log);
  ASSERT_TRUE(rt);
  EXPECT_EQ(log.find("vector index reconciled"), std::string::npos) << log;
  EXPECT_EQ(dense_score(*rt, "amber lantern", "/n3.md"), before);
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
  EXPECT_TRUE(remember(*rt, "indent with tabs in the makefile").ok());  // its vector refused
  free_space(disk);
  const std::string aside = vector_dir + ".aside";
  ASSERT_EQ(std::rename(vector_dir.c_str(), aside.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), vector_dir.c_str()), 0);
  // Stored, its vector left for later: the log says why.
  auto stored = remember(*rt, "indent with two spaces in yaml");
  const bool searched = searches(*rt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(std::remove(vector_dir.c_str()), 0);
  ASSERT_EQ(std::rename(aside.c_str(), vector_dir.c_str()), 0);
  pace_.advance_ms(1000);
  auto applied = remember(*rt, "indent with four spaces in python");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_NE(log.find("partition directory " + vector_dir + " is a symbolic link, not followed"), std::string::npos)
      << log;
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
    ASSERT_TRUE(orphan.ok()) << orphan.error().text;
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
