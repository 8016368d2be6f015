// Failures of the partition's own storage through the runtime: a full disk
// is unavailable and retryable, any other refusal of the server's own files
// (an I/O error, a permission) internal and not retryable; either names the
// file and carries the request's id, and the same request succeeds once the
// disk is sound. A client's own bad path stays its error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/fd_io.h"
#include "base/os_error.h"
#include "governance/governance.h"
#include "ingest/ingest.h"
#include "ingest/relations.h"
#include "ingest/resource.h"
#include "ingest/walk_journal.h"
#include "models/embed.h"
#include "runtime/runtime.h"
#include "storage/data_root.h"
#include "support/failing_writes.h"
#include "support/full_disk_env.h"
#include "support/scratch_dir.h"
#include "support/undeletable.h"
#include "support/watched_flushes.h"

namespace halvex {
namespace {

using contract::ErrorCode;
using contract::RequestMeta;
using testing::FailingReads;
using testing::FailingWrites;
using testing::FullDiskEnv;
using testing::WatchedFlushes;

template <class T>
std::optional<RuntimeError> failure(RuntimeResult<T> r) {
  if (r.ok()) return std::nullopt;
  return std::move(r).error();
}

class RuntimeStorageErrorsTest : public ::testing::Test {
 protected:
  RequestMeta meta() const { return RequestMeta{"req-1", std::nullopt, std::nullopt, key_}; }

  // A runtime with the deterministic embedder, so that writes reach the
  // vector engine too.
  std::shared_ptr<ContextRuntime> start(const std::string& data) {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_providers(data, key_, ProviderBundle::deterministic());
    auto rt = store.ok() ? ContextRuntime::initialize(std::move(store).value(), clock_)
                         : RuntimeResult<std::shared_ptr<ContextRuntime>>(Err{RuntimeError::domain(store.error(), {})});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rt.ok()) << rt.error().message;
    return rt.ok() ? std::move(rt).value() : nullptr;
  }

  // `folder` as the resource r1.
  static contract::ResourceSpec folder_spec(const std::string& folder) {
    contract::ResourceSpec spec;
    spec.resource_id = "r1";
    spec.kind = contract::ResourceKind::Directory;
    spec.source = {contract::ResourceSourceKind::Directory, folder, "sha256:1", "1"};
    return spec;
  }

  // `folder` registered as r1 and synced: whether both answered success.
  bool synced(ContextRuntime& rt, const std::string& folder) const {
    return rt.register_resource(meta(), folder_spec(folder)).ok() &&
           rt.sync_resource(meta(), "r1", "sha256:1", "1").ok();
  }

  contract::MemoryProposal proposal(const std::string& content) const {
    contract::MemoryProposal p;
    p.meta = meta();
    p.kind = contract::MemoryKind::Preference;
    p.content = content;
    p.scope = "user";
    p.subject = content;
    return p;
  }

  // TheDocumentsARefusedRemoveDeletedAreSyncedAgain with the writes of
  // files whose path holds `refused_map` refused, restarting after when
  // `restart`.
  void refused_remove_synced_again(const char* refused_map, bool restart);

  contract::PartitionKey key_{"app", "user", std::nullopt};
  base::ManualClock clock_{1'000'000};
};

// Each store of the partition refused a write with each errno: the answer's
// code, whether it is retryable, the file it names, and its request id. A
// record or an agent's document whose flush to disk fails is refused alike,
// also where the file system cannot swap a replaced file with its new one
// (so the new bytes are in place when the directory's flush fails). A
// document whose file is stored is stored: a later step refused (its
// vector, the id map) answers success, and the next call finds it.
TEST_F(RuntimeStorageErrorsTest, AWriteTheDiskRefusesIsTheServersAndNamesTheFile) {
  enum class Seam { Writes, RowStore, Flushes, FlushesCannotSwap };
  // A document written anew, one replaced, a memory proposed, and a sync of
  // a changed folder (which replaces the resource's record).
  enum class Call { WriteDocument, ReplaceDocument, ProposeMemory, SyncResource };
  struct Case {
    const char* store;
    Seam seam;
    // Held by the paths whose writes fail (Seam::Writes), or ending the
    // paths whose flushes fail (Seam::Flushes).
    const char* part;
    Call call;
    // What the message names, for the store at `root` and the call's `uri`.
    std::function<std::string(const std::string& root, const std::string& uri)> named;
    // The document's file was stored before the refusal: success.
    bool stored = false;
  };
  const Case cases[] = {
      {"lexical index", Seam::Writes, "/indexes/lexical.sqlite", Call::WriteDocument,
       [](const std::string& root, const std::string&) {
         return "lexical index " + root + "/indexes/lexical.sqlite: ";
       }},
      {"records", Seam::Writes, "/pellor/user/memories/records/", Call::ProposeMemory,
       [](const std::string&, const std::string& uri) { return ": " + uri; }},
      {"vector engine", Seam::RowStore, "", Call::WriteDocument,
       [](const std::string& root, const std::string&) { return root + "/indexes/vector/"; }, true},
      {"id map", Seam::Writes, "/repositories/", Call::WriteDocument,
       [](const std::string& root, const std::string&) { return root + "/repositories/id-map.json: "; }, true},
      {"record's flush", Seam::Flushes, ".tmp", Call::ProposeMemory,
       [](const std::string&, const std::string& uri) { return ": " + uri; }},
      {"records directory's flush", Seam::Flushes, "/pellor/user/memories/records", Call::ProposeMemory,
       [](const std::string&, const std::string& uri) { return ": " + uri; }},
      {"document directory's flush", Seam::Flushes, "/pellor/user/notes", Call::WriteDocument,
       [](const std::string&, const std::string& uri) { return ": " + uri; }},
      {"cannot swap, directory flush fails: document", Seam::FlushesCannotSwap, "/pellor/user/notes",
       Call::ReplaceDocument, [](const std::string&, const std::string& uri) { return ": " + uri; }},
      {"cannot swap, directory flush fails: resource sync", Seam::FlushesCannotSwap, "/pellor/queue/resources",
       Call::SyncResource, [](const std::string&, const std::string& uri) { return ": " + uri; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    FullDiskEnv disk;
    testing::ScratchDir data;
    auto rt = start(data.path());
    ASSERT_TRUE(rt);
    const std::string root = rt->with_store([](Store& store) { return store.root(); });
    testing::ScratchDir sources;
    if (c.call == Call::SyncResource) {
      sources.write("folder/a.md", "alpha");
      ASSERT_TRUE(synced(*rt, sources.file("folder")));
    }
    for (const int error : {ENOSPC, EIO, EPERM}) {
      SCOPED_TRACE(error);
      const std::string content = "a note written while the disk answers " + std::to_string(error);
      std::string uri = "pellor://user/notes/" + std::to_string(error) + ".md";
      const std::string digest = "sha256:" + std::to_string(error);
      if (c.call == Call::ProposeMemory) {
        const contract::MemoryProposal p = proposal(content);
        uri = governance::entity_uri(governance::kMemoriesDir,
                                     contract::memory_id(p.kind, p.scope, p.subject, p.content));
      } else if (c.call == Call::ReplaceDocument) {
        ASSERT_FALSE(failure(rt->write_document(meta(), uri, "the note before", "resource")));
      } else if (c.call == Call::SyncResource) {
        uri = resource::record_uri("r1");
        sources.write("folder/" + std::to_string(error) + ".md", content);
      }
      const auto call = [&] {
        if (c.call == Call::ProposeMemory) return failure(rt->propose_memory(proposal(content)));
        if (c.call == Call::SyncResource) return failure(rt->sync_resource(meta(), "r1", digest, digest));
        return failure(rt->write_document(meta(), uri, content, "resource"));
      };
      // Sent twice while the disk refuses a file: the second finds what the
      // first left (a record, the new bytes of a document renamed over the
      // old one) and must not take it for stored. (A refusal of the row
      // store closes the engine, which is reopened on its own pace.)
      std::vector<std::optional<RuntimeError>> refusals;
      {
        std::optional<FailingWrites> writes;
        std::optional<WatchedFlushes> flushes;
        std::optional<testing::CannotSwap> no_swap;
        if (c.seam == Seam::Writes) {
          writes.emplace(c.part, error);
        } else if (c.seam == Seam::Flushes || c.seam == Seam::FlushesCannotSwap) {
          flushes.emplace(c.part, error);
          if (c.seam == Seam::FlushesCannotSwap) no_swap.emplace();
        } else {
          disk.fill(FullDiskEnv::Mode::Appends, error);
        }
        ::testing::internal::CaptureStderr();
        refusals.push_back(call());
        if (c.seam != Seam::RowStore) refusals.push_back(call());
        (void)::testing::internal::GetCapturedStderr();
        disk.free_space();
      }
      for (size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "first" : "sent again");
        if (c.stored) {
          EXPECT_FALSE(refusals[i]) << refusals[i]->message;
          auto read = rt->fs_read(meta(), uri);
          ASSERT_TRUE(read.ok()) << read.error().message;
          EXPECT_EQ(*read, content);
          continue;
        }
        ASSERT_TRUE(refusals[i]);
        const RuntimeError& e = *refusals[i];
        EXPECT_EQ(e.code, error == ENOSPC ? ErrorCode::Unavailable : ErrorCode::Internal) << e.message;
        EXPECT_EQ(e.retryable, error == ENOSPC) << e.message;
        EXPECT_NE(e.message.find(c.named(root, uri)), std::string::npos) << e.message;
        EXPECT_EQ(e.request_id, "req-1");
      }
      ::testing::internal::CaptureStderr();
      const std::optional<RuntimeError> again = call();
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(again) << again->message;
    }
  }
}

// Each store of the partition refused an open or a read with each errno: the
// call reading it answers the server's failure, internal (never the
// caller's bad argument), naming the file, with the request's id; and the
// same call works once the disk is sound. The lexical index is read at the
// open of the partition (SQLite keeps its pages after): one it cannot open
// or read then is kept, never rebuilt for it, and a search answers internal
// naming it until the next operation opens the same file. A read refused
// later, by a search, is no damage either (SQLite words EIO as such): the
// index keeps its file.
TEST_F(RuntimeStorageErrorsTest, AReadTheDiskRefusesIsTheServersAndNamesTheFile) {
  testing::ScratchDir sources;
  sources.write("folder/a.md", "alpha [beta](b.md)");
  sources.write("folder/b.md", "beta");
  testing::ScratchDir data;
  std::shared_ptr<ContextRuntime> rt = start(data.path());
  ASSERT_TRUE(rt);
  ASSERT_TRUE(synced(*rt, sources.file("folder")));
  auto proposed = rt->propose_memory(proposal("alpha beta gamma"));
  ASSERT_TRUE(proposed.ok()) << proposed.error().message;
  const std::string memory_id = proposed.value().first.memory_id;
  const std::string root = rt->with_store([](Store& store) { return store.root(); });
  contract::SearchRequest search;
  search.meta = meta();
  search.query = "alpha beta";
  search.limit = 10;
  contract::ContextRequest assembly;
  assembly.meta = meta();
  assembly.intent = "alpha beta";
  assembly.budget.max_tokens = 2000;
  using Call = std::function<std::optional<RuntimeError>()>;
  const Call searched = [&] { return failure(rt->search(search)); };
  const Call assembled = [&] { return failure(rt->assemble(assembly)); };
  // When the partition opens again: not (its records are read by the call),
  // while the disk fails (the index is read as it opens), or just before
  // (SQLite's pages are read by the call; an open index opens no file).
  enum class Reopen { No, UnderTheFault, BeforeTheFault };
  const std::string index = root + "/indexes/lexical.sqlite";
  struct Case {
    const char* store;
    const char* part;  // of the paths whose opens or reads fail
    Reopen reopen;
    std::vector<Call> calls;
    std::string named;
    ErrorCode code;
    std::string kept;  // a file that stays the same file, when not empty
  };
  const Case cases[] = {
      {"memory record", "/pellor/user/memories/records/", Reopen::No,
       {[&] { return failure(rt->get_memory(meta(), memory_id)); }, searched},
       ": " + governance::entity_uri(governance::kMemoriesDir, memory_id), ErrorCode::Internal, ""},
      {"resource record", "/pellor/queue/resources/", Reopen::No,
       {[&] { return failure(rt->resource_status(meta(), "r1")); },
        [&] { return failure(rt->sync_resource(meta(), "r1", "sha256:1", "1")); }},
       ": " + resource::record_uri("r1"), ErrorCode::Internal, ""},
      {"relation set", "/pellor/queue/relations/", Reopen::No, {searched, assembled},
       ": " + relations::set_uri("r1"), ErrorCode::Internal, ""},
      {"lexical index at the open", "/indexes/lexical.sqlite", Reopen::UnderTheFault, {searched},
       "lexical index " + index + ": open failed: ", ErrorCode::Internal, index},
      {"lexical index open", "/indexes/lexical.sqlite", Reopen::BeforeTheFault, {searched},
       "lexical index " + index + ": ", ErrorCode::Internal, index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    for (const auto at : {FailingReads::At::Open, FailingReads::At::Read}) {
      if (c.reopen == Reopen::BeforeTheFault && at == FailingReads::At::Open) continue;
      SCOPED_TRACE(at == FailingReads::At::Open ? "open" : "read");
      for (const int error : {EACCES, EPERM, EMFILE, EIO}) {
        SCOPED_TRACE(error);
        for (size_t i = 0; i < c.calls.size(); ++i) {
          SCOPED_TRACE(i);
          if (c.reopen == Reopen::BeforeTheFault) {
            rt.reset();
            rt = start(data.path());
            ASSERT_TRUE(rt);
          }
          // Held open, so that a file removed and made anew is told apart.
          const base::UniqueFd kept(c.kept.empty() ? -1 : ::open(c.kept.c_str(), O_RDONLY | O_CLOEXEC));
          ASSERT_TRUE(c.kept.empty() || kept.get() >= 0);
          std::optional<RuntimeError> refused;
          {
            FailingReads reads(c.part, error, at);
            if (c.reopen == Reopen::UnderTheFault) {
              rt.reset();
              rt = start(data.path());
              ASSERT_TRUE(rt);
            }
            ::testing::internal::CaptureStderr();
            refused = c.calls[i]();
            (void)::testing::internal::GetCapturedStderr();
          }
          ASSERT_TRUE(refused);
          EXPECT_EQ(refused->code, c.code) << refused->message;
          EXPECT_EQ(refused->retryable, c.code == ErrorCode::Unavailable);
          EXPECT_NE(refused->message.find(c.named), std::string::npos) << refused->message;
          EXPECT_EQ(refused->request_id, "req-1");
          if (!c.kept.empty()) {
            struct stat held {}, at_path {};
            ASSERT_EQ(::fstat(kept.get(), &held), 0);
            EXPECT_EQ(held.st_nlink, 1u);
            EXPECT_TRUE(::stat(c.kept.c_str(), &at_path) == 0 && at_path.st_ino == held.st_ino &&
                        at_path.st_dev == held.st_dev);
          }
          ::testing::internal::CaptureStderr();
          const std::optional<RuntimeError> again = c.calls[i]();
          (void)::testing::internal::GetCapturedStderr();
          EXPECT_FALSE(again) << again->message;
        }
      }
    }
  }
}

// A FIFO where the partition keeps a resource's record, a memory's record or
// a sync's walk journal: the call reading it fails as the server's, naming
// the file, and waits on nothing; the partition starts with it there, and
// once it is gone the same calls work.
TEST_F(RuntimeStorageErrorsTest, AFifoAtARecordIsNamedAndTheCallsWorkOnceItIsGone) {
  testing::ScratchDir sources;
  sources.write("folder/a.md", "alpha");
  struct Case {
    const char* record;
    // The file's URI, once the runtime has a resource "r1" and the memory.
    std::function<std::string(const std::string& memory_id)> uri;
    std::function<std::optional<RuntimeError>(ContextRuntime&, const std::string& memory_id)> call;
  };
  const Case cases[] = {
      {"resource record", [](const std::string&) { return resource::record_uri("r1"); },
       [&](ContextRuntime& rt, const std::string&) {
         return failure(rt.sync_resource(meta(), "r1", "sha256:2", "2"));
       }},
      {"memory record",
       [](const std::string& id) { return governance::entity_uri(governance::kMemoriesDir, id); },
       [&](ContextRuntime& rt, const std::string& id) { return failure(rt.apply_memory(meta(), id, 1, true)); }},
      {"walk journal", [](const std::string&) { return journal::journal_uri("r1"); },
       [&](ContextRuntime& rt, const std::string&) {
         return failure(rt.sync_resource(meta(), "r1", "sha256:2", "2"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    testing::ScratchDir data;
    auto rt = start(data.path());
    ASSERT_TRUE(rt);
    ASSERT_TRUE(synced(*rt, sources.file("folder")));
    auto proposed = rt->propose_memory(proposal("alpha beta gamma"));
    ASSERT_TRUE(proposed.ok()) << proposed.error().message;
    const std::string memory_id = proposed.value().first.memory_id;
    const std::string uri = c.uri(memory_id);
    const std::string path = rt->with_store([&](Store& store) { return store.fs().local_path(uri).value(); });
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "the process that met it" : "a process started with it there");
      if (run == 1) {
        rt.reset();
        rt = start(data.path());
        ASSERT_TRUE(rt);
      }
      ::testing::internal::CaptureStderr();
      const std::optional<RuntimeError> refused = c.call(*rt, memory_id);
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->code, ErrorCode::Internal) << refused->message;
      EXPECT_EQ(refused->message,
                "plugin error: failed to read file: not a regular file: " + uri + "; the MCP tool forget removes it");
    }
    std::filesystem::remove(path);
    rt.reset();
    rt = start(data.path());
    ASSERT_TRUE(rt);
    if (std::string_view(c.record) == "resource record") {
      // The record is gone with it: the resource is registered again.
      EXPECT_EQ(failure(rt->resource_status(meta(), "r1"))->code, ErrorCode::NotFound);
      ASSERT_TRUE(rt->register_resource(meta(), folder_spec(sources.file("folder"))).ok());
    } else if (std::string_view(c.record) == "memory record") {
      ASSERT_TRUE(rt->propose_memory(proposal("alpha beta gamma")).ok());
    }
    ::testing::internal::CaptureStderr();
    const std::optional<RuntimeError> again = c.call(*rt, memory_id);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(again) << again->message;
  }
}

// A file of the partition that cannot be removed (immutable, or in a folder
// the process may not write) is the server's trouble, named by its URI; a
// URI that names nothing, or nothing valid, is still the caller's.
TEST_F(RuntimeStorageErrorsTest, ARemovalTheDiskRefusesIsTheServersAndABadPathTheCallers) {
  testing::ScratchDir sources;
  sources.write("folder/a.md", "alpha");
  sources.write("folder/b.md", "beta");
  testing::ScratchDir data;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  ASSERT_TRUE(synced(*rt, sources.file("folder")));
  ASSERT_TRUE(rt->write_document(meta(), "pellor://user/notes/kept.md", "gamma", "resource").ok());
  const std::string mirrored = resource::index_root("r1") + "/a.md";
  const std::string kept = "pellor://user/notes/kept.md";
  std::string mirrored_path, kept_path;
  rt->with_store([&](Store& store) {
    mirrored_path = store.fs().local_path(mirrored).value();
    kept_path = store.fs().local_path(kept).value();
  });
  std::optional<RuntimeError> removed, forgotten;
  {
    testing::Undeletable stuck(mirrored_path);
    testing::Undeletable held(kept_path);
    if (!stuck.held() || !held.held()) GTEST_SKIP() << "no way to make a file undeletable here";
    removed = failure(rt->remove_resource(meta(), "r1"));
    forgotten = failure(rt->fs_delete(meta(), kept, false));
  }
  for (const auto& [refused, uri] : {std::pair{removed, mirrored}, std::pair{forgotten, kept}}) {
    ASSERT_TRUE(refused) << uri;
    EXPECT_EQ(refused->code, ErrorCode::Internal) << refused->message;
    EXPECT_FALSE(refused->retryable);
    EXPECT_TRUE(refused->message.ends_with(": " + uri)) << refused->message;
    EXPECT_EQ(refused->request_id, "req-1");
  }
  const auto missing = failure(rt->fs_delete(meta(), "pellor://user/notes/none.md", false));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, ErrorCode::NotFound) << missing->message;
  const auto bad = failure(rt->fs_delete(meta(), "pellor://nowhere/x.md", false));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, ErrorCode::InvalidArgument) << bad->message;
  EXPECT_TRUE(rt->remove_resource(meta(), "r1").ok());
  EXPECT_TRUE(rt->fs_delete(meta(), kept, false).ok());
}

// A remove the full disk refused once it had deleted the documents (one of
// the two maps could not be written): the record put back counts only what
// is still stored, and the next add_resource of the unchanged folder writes
// the documents again, rather than answer unchanged; after a restart too,
// whichever map the disk refused.
TEST_F(RuntimeStorageErrorsTest, TheDocumentsARefusedRemoveDeletedAreSyncedAgain) {
  for (const char* refused_map : {"/repositories/", "id-map.json", "content-hashes.json"}) {
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::string(refused_map) + (restart ? ", restart" : ""));
      refused_remove_synced_again(refused_map, restart);
    }
  }
}

void RuntimeStorageErrorsTest::refused_remove_synced_again(const char* refused_map, bool restart) {
  testing::ScratchDir sources;
  constexpr uint32_t kNotes = 30;
  for (uint32_t i = 0; i < kNotes; ++i) sources.write("folder/n" + std::to_string(i) + ".md", "wombat note");
  testing::ScratchDir data;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  const auto found = [&] {
    contract::SearchRequest search;
    search.meta = meta();
    search.query = "wombat";
    search.limit = 100;
    auto answer = rt->search(search);
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    return answer.ok() ? answer->hits.size() : 0;
  };
  const auto counted = [&](const std::string& id) {
    auto status = rt->resource_status(meta(), id);
    EXPECT_TRUE(status.ok()) << status.error().message;
    return status.ok() ? std::vector<uint64_t>{status->total, status->indexed, status->indexed_uris.size()}
                       : std::vector<uint64_t>{};
  };
  const auto add = [&] {
    auto added = rt->add_local_resource(meta(), sources.file("folder"));
    EXPECT_TRUE(added.ok());
    return added.ok() ? std::move(added).value().outcome : contract::ResourceSyncOutcome{};
  };
  const contract::ResourceSyncOutcome first = add();
  const std::string id = first.resource_id;
  ASSERT_EQ(first.processed, kNotes);
  ASSERT_EQ(found(), kNotes);
  std::optional<RuntimeError> refused;
  {
    FailingWrites full(refused_map, ENOSPC);
    ::testing::internal::CaptureStderr();
    refused = failure(rt->remove_resource(meta(), id));
    (void)::testing::internal::GetCapturedStderr();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, ErrorCode::Unavailable) << refused->message;
  EXPECT_EQ(found(), 0u);
  EXPECT_EQ(counted(id), (std::vector<uint64_t>{0, 0, 0}));
  if (restart) {
    rt.reset();
    rt = start(data.path());
    ASSERT_TRUE(rt);
    EXPECT_EQ(found(), 0u);
    EXPECT_EQ(counted(id), (std::vector<uint64_t>{0, 0, 0}));
  }

  const contract::ResourceSyncOutcome again = add();
  EXPECT_EQ(again.resource_id, id);
  EXPECT_EQ(again.status, contract::ResourceSyncStatus::Reindexed);
  EXPECT_EQ(again.processed, kNotes);
  EXPECT_EQ(found(), kNotes);
  EXPECT_EQ(counted(id), (std::vector<uint64_t>{kNotes, kNotes, kNotes}));
  EXPECT_EQ(add().status, contract::ResourceSyncStatus::Unchanged);
}

// A write into a resource's mirror while the flush of the maps' directory
// fails: the mirror's files are not flushed (the source makes them again),
// so its file is stored and the call answers success though the id map's
// write is refused; the document is found once the disk is sound, and after a
// restart. A create whose file itself is refused leaves nothing behind: the
// same create succeeds once the disk is sound.
TEST_F(RuntimeStorageErrorsTest, AMirrorWriteWhoseMapIsRefusedIsStoredAndACreateRefusedLeavesNothing) {
  testing::ScratchDir sources;
  sources.write("folder/a.md", "alpha");
  for (const bool restart : {false, true}) {
    for (const ContextRuntime::WriteMode mode :
         {ContextRuntime::WriteMode::Create, ContextRuntime::WriteMode::Replace, ContextRuntime::WriteMode::Append}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + (restart ? ", restart" : ""));
      testing::ScratchDir data;
      auto rt = start(data.path());
      ASSERT_TRUE(rt);
      ASSERT_TRUE(synced(*rt, sources.file("folder")));
      const std::string uri = resource::index_root("r1") + "/notes/capybara.md";
      const std::string text = "capybara ledger of the mirror";
      if (mode != ContextRuntime::WriteMode::Create) {
        ASSERT_TRUE(rt->write_document(meta(), uri, mode == ContextRuntime::WriteMode::Append ? "" : "old words",
                                       "resource")
                        .ok());
      }
      std::optional<RuntimeError> answered;
      {
        WatchedFlushes failing("/repositories", EIO);
        ::testing::internal::CaptureStderr();
        answered = failure(rt->write_document(meta(), uri, text, "resource", mode));
        (void)::testing::internal::GetCapturedStderr();
      }
      EXPECT_FALSE(answered) << answered->message;
      if (restart) {
        rt.reset();
        rt = start(data.path());
        ASSERT_TRUE(rt);
      }
      contract::SearchRequest search;
      search.meta = meta();
      search.query = "capybara ledger";
      search.limit = 10;
      auto found = rt->search(search);
      ASSERT_TRUE(found.ok()) << found.error().message;
      ASSERT_EQ(found->hits.size(), 1u);
      EXPECT_EQ(found->hits[0].source.source_id, uri);
      EXPECT_EQ(rt->fs_read(meta(), uri).value(), text);
    }
  }
  // The file's own write refused: nothing is left, and the same create
  // works once the disk is sound.
  testing::ScratchDir data;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  ASSERT_TRUE(synced(*rt, sources.file("folder")));
  const std::string uri = resource::index_root("r1") + "/new/capybara.md";
  std::optional<RuntimeError> refused;
  {
    FailingWrites full("/new/", ENOSPC);
    ::testing::internal::CaptureStderr();
    refused = failure(rt->write_document(meta(), uri, "capybara", "resource", ContextRuntime::WriteMode::Create));
    (void)::testing::internal::GetCapturedStderr();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, ErrorCode::Unavailable) << refused->message;
  EXPECT_FALSE(rt->fs_read(meta(), uri).ok());
  auto listed = rt->fs_list(meta(), resource::index_root("r1"));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  for (const auto& entry : *listed) EXPECT_NE(entry.name, "new");
  auto again = rt->write_document(meta(), uri, "capybara", "resource", ContextRuntime::WriteMode::Create);
  EXPECT_TRUE(again.ok()) << again.error().message;
}

// A source read that fails for want of descriptors or memory is the
// process's: the sync answers internal (500) naming the folder or file,
// the resource is being finished rather than failed, and the recovery syncs
// it once descriptors are back. add_resource, whose digest reads the folder
// first, answers internal too. An I/O error of the source's own disk is its
// own: invalid_argument naming the folder, the resource failed for good.
TEST_F(RuntimeStorageErrorsTest, ASourceReadThatFailsForWantOfDescriptorsIsTheServers) {
  struct Case {
    int error;
    FailingReads::At at;
    bool process;
  };
  const Case cases[] = {
      {EMFILE, FailingReads::At::Open, true}, {EMFILE, FailingReads::At::Read, true},
      {ENFILE, FailingReads::At::Open, true}, {ENOMEM, FailingReads::At::Read, true},
      {EIO, FailingReads::At::Open, false},
  };
  testing::ScratchDir sources;
  testing::ScratchDir data;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  int n = 0;
  for (const Case& c : cases) {
    const bool open = c.at == FailingReads::At::Open;
    SCOPED_TRACE(std::to_string(c.error) + (open ? " open" : " read"));
    const std::string id = "r" + std::to_string(++n);
    const std::string folder = sources.file("folder-" + id);
    sources.write("folder-" + id + "/a.md", "quokka " + id);
    sources.write("folder-" + id + "/sub/b.md", "quokka " + id);
    contract::ResourceSpec spec = folder_spec(folder);
    spec.resource_id = id;
    ASSERT_TRUE(rt->register_resource(meta(), spec).ok());
    std::optional<RuntimeError> refused, digest;
    contract::ResourceState during{};
    {
      FailingReads reads(folder, c.error, c.at);
      ::testing::internal::CaptureStderr();
      refused = failure(rt->sync_resource(meta(), id, "sha256:1", "1"));
      during = rt->resource_status(meta(), id).value().state;
      auto added = rt->add_local_resource(meta(), folder);
      if (!added.ok() && std::holds_alternative<RuntimeError>(added.error())) {
        digest = std::get<RuntimeError>(added.error());
      }
      (void)::testing::internal::GetCapturedStderr();
    }
    const std::string why = base::os_error_text(c.error);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, c.process ? ErrorCode::Internal : ErrorCode::InvalidArgument) << refused->message;
    EXPECT_FALSE(refused->retryable);
    EXPECT_EQ(refused->message, open ? std::string(ingest::kReadFolder) + folder + ": " + why
                                     : std::string(ingest::kReadFile) + folder + "/a.md: read: " + why);
    EXPECT_EQ(during, c.process ? contract::ResourceState::Syncing : contract::ResourceState::Failed);
    if (c.process) {
      ASSERT_TRUE(digest);
      EXPECT_EQ(digest->code, ErrorCode::Internal) << digest->message;
      EXPECT_NE(digest->message.find(folder), std::string::npos) << digest->message;
    }
    clock_.advance_ms(1000);
    ::testing::internal::CaptureStderr();
    auto status = rt->resource_status(meta(), id);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status->state, c.process ? contract::ResourceState::Ready : contract::ResourceState::Failed);
    EXPECT_EQ(status->total, c.process ? 2u : 0u);
  }
}

// The partition folder's path led into another folder while the runtime
// has it open (its folder swapped for a link, as another program may): every
// operation works on the folder the writer lock holds, as the report does,
// and nothing is read or written where the path leads; a start over a Store
// opened just before works alike. With the folder back, everything answers
// as it would have.
TEST_F(RuntimeStorageErrorsTest, APartitionFolderLedElsewhereKeepsWorkingOnTheHeldFolder) {
  namespace fsys = std::filesystem;
  testing::ScratchDir sources;
  sources.write("folder/a.md", "alpha");
  testing::ScratchDir data;
  auto rt = start(data.path());
  ASSERT_TRUE(rt);
  ASSERT_TRUE(synced(*rt, sources.file("folder")));
  const std::string root = data / ("partitions/" + partition::partition_digest(key_));
  const std::string other = data / "other", aside = data / "aside";
  fsys::create_directory(other);
  const auto lead_elsewhere = [&] {
    ASSERT_EQ(::rename(root.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), root.c_str()), 0);
  };
  const auto put_back = [&] {
    ASSERT_EQ(::unlink(root.c_str()), 0);
    ASSERT_EQ(::rename(aside.c_str(), root.c_str()), 0);
  };
  contract::SearchRequest search;
  search.meta = meta();
  search.query = "alpha";
  search.limit = 5;
  using Call = std::function<std::optional<RuntimeError>()>;
  const std::pair<const char*, Call> calls[] = {
      {"search", [&] { return failure(rt->search(search)); }},
      {"propose_memory", [&] { return failure(rt->propose_memory(proposal("tabs"))); }},
      {"list_memories", [&] { return failure(rt->list_memories(meta())); }},
      {"sync_resource", [&] { return failure(rt->sync_resource(meta(), "r1", "sha256:2", "2")); }},
      {"write_document", [&] { return failure(rt->write_document(meta(), "pellor://user/notes/n.md", "x", "resource")); }},
      {"fs_read", [&] { return failure(rt->fs_read(meta(), "pellor://user/notes/n.md")); }},
  };
  const contract::Capabilities ready = rt->capabilities();
  ASSERT_EQ(ready.readiness, contract::Readiness::Ready);
  lead_elsewhere();
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    const std::optional<RuntimeError> failed = call();
    EXPECT_FALSE(failed) << failed->message;
  }
  EXPECT_EQ(contract::to_json_compact(rt->capabilities()), contract::to_json_compact(ready));
  EXPECT_TRUE(fsys::is_empty(other));
  EXPECT_EQ(testing::read_file(aside + "/pellor/user/notes/n.md"), "x");
  put_back();
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    const std::optional<RuntimeError> again = call();
    EXPECT_FALSE(again) << again->message;
  }
  EXPECT_EQ(contract::to_json_compact(rt->capabilities()), contract::to_json_compact(ready));

  rt.reset();
  ::testing::internal::CaptureStderr();
  auto store = Store::open_partition_with_providers(data.path(), key_, ProviderBundle::deterministic());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.ok()) << store.error();
  lead_elsewhere();
  auto started = ContextRuntime::initialize(std::move(store).value(), clock_);
  ASSERT_TRUE(started.ok()) << started.error().message;
  rt = std::move(started).value();
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    const std::optional<RuntimeError> failed = call();
    EXPECT_FALSE(failed) << failed->message;
  }
  EXPECT_TRUE(fsys::is_empty(other));
  rt.reset();
  put_back();
  EXPECT_TRUE(start(data.path()));
}

}  // namespace
}  // namespace halvex
