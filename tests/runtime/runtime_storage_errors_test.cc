// Failures of the partition's own storage through the runtime: a full disk
// is unavailable and retryable, any other refusal of the server's own files
// (an I/O error, a permission) internal and not retryable; either names the
// file and carries the request's id, and the same request succeeds once the
// disk is sound. A client's own bad path stays its error.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "governance/governance.h"
#include "ingest/resource.h"
#include "models/embed.h"
#include "runtime/runtime.h"
#include "support/failing_writes.h"
#include "support/full_disk_env.h"
#include "support/scratch_dir.h"
#include "support/undeletable.h"
#include "support/watched_flushes.h"

namespace halvex {
namespace {

using contract::ErrorCode;
using contract::RequestMeta;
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

  contract::MemoryProposal proposal(const std::string& content) const {
    contract::MemoryProposal p;
    p.meta = meta();
    p.kind = contract::MemoryKind::Preference;
    p.content = content;
    p.scope = "user";
    p.subject = content;
    return p;
  }

  contract::PartitionKey key_{"app", "user", std::nullopt};
  base::ManualClock clock_{1'000'000};
};

// Each store of the partition refused a write with each errno: the answer's
// code, whether it is retryable, the file it names, and its request id. A
// record or an agent's document whose flush to disk fails is refused alike.
TEST_F(RuntimeStorageErrorsTest, AWriteTheDiskRefusesIsTheServersAndNamesTheFile) {
  enum class Seam { Writes, RowStore, Flushes };
  enum class Call { WriteDocument, ProposeMemory };
  struct Case {
    const char* store;
    Seam seam;
    // Held by the paths whose writes fail (Seam::Writes), or ending the
    // paths whose flushes fail (Seam::Flushes).
    const char* part;
    Call call;
    // What the message names, for the store at `root` and the call's `uri`.
    std::function<std::string(const std::string& root, const std::string& uri)> named;
  };
  const Case cases[] = {
      {"lexical index", Seam::Writes, "/indexes/lexical.sqlite", Call::WriteDocument,
       [](const std::string& root, const std::string&) {
         return "lexical index " + root + "/indexes/lexical.sqlite: ";
       }},
      {"records", Seam::Writes, "/pellor/user/memories/records/", Call::ProposeMemory,
       [](const std::string&, const std::string& uri) { return ": " + uri; }},
      {"vector engine", Seam::RowStore, "", Call::WriteDocument,
       [](const std::string& root, const std::string&) { return root + "/indexes/vector/"; }},
      {"id map", Seam::Writes, "/repositories/", Call::WriteDocument,
       [](const std::string& root, const std::string&) { return root + "/repositories/id-map.json: "; }},
      {"record's flush", Seam::Flushes, ".tmp", Call::ProposeMemory,
       [](const std::string&, const std::string& uri) { return ": " + uri; }},
      {"records directory's flush", Seam::Flushes, "/pellor/user/memories/records", Call::ProposeMemory,
       [](const std::string&, const std::string& uri) { return ": " + uri; }},
      {"document directory's flush", Seam::Flushes, "/pellor/user/notes", Call::WriteDocument,
       [](const std::string&, const std::string& uri) { return ": " + uri; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    FullDiskEnv disk;
    testing::ScratchDir data;
    auto rt = start(data.path());
    ASSERT_TRUE(rt);
    const std::string root = rt->with_store([](Store& store) { return store.root(); });
    for (const int error : {ENOSPC, EIO, EPERM}) {
      SCOPED_TRACE(error);
      const std::string content = "a note written while the disk answers " + std::to_string(error);
      std::string uri = "pellor://user/notes/" + std::to_string(error) + ".md";
      if (c.call == Call::ProposeMemory) {
        const contract::MemoryProposal p = proposal(content);
        uri = governance::entity_uri(governance::kMemoriesDir,
                                     contract::memory_id(p.kind, p.scope, p.subject, p.content));
      }
      const auto call = [&] {
        return c.call == Call::ProposeMemory ? failure(rt->propose_memory(proposal(content)))
                                             : failure(rt->write_document(meta(), uri, content, "resource"));
      };
      std::optional<RuntimeError> refused;
      {
        std::optional<FailingWrites> writes;
        std::optional<WatchedFlushes> flushes;
        if (c.seam == Seam::Writes) {
          writes.emplace(c.part, error);
        } else if (c.seam == Seam::Flushes) {
          flushes.emplace(c.part, error);
        } else {
          disk.fill(FullDiskEnv::Mode::Appends, error);
        }
        ::testing::internal::CaptureStderr();
        refused = call();
        (void)::testing::internal::GetCapturedStderr();
        disk.free_space();
      }
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->code, error == ENOSPC ? ErrorCode::Unavailable : ErrorCode::Internal) << refused->message;
      EXPECT_EQ(refused->retryable, error == ENOSPC) << refused->message;
      EXPECT_NE(refused->message.find(c.named(root, uri)), std::string::npos) << refused->message;
      EXPECT_EQ(refused->request_id, "req-1");
      ::testing::internal::CaptureStderr();
      const std::optional<RuntimeError> again = call();
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(again) << again->message;
    }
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
  contract::ResourceSpec spec;
  spec.resource_id = "r1";
  spec.kind = contract::ResourceKind::Directory;
  spec.source = {contract::ResourceSourceKind::Directory, sources.file("folder"), "sha256:1", "1"};
  ASSERT_TRUE(rt->register_resource(meta(), spec).ok());
  ASSERT_TRUE(rt->sync_resource(meta(), "r1", "sha256:1", "1").ok());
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

}  // namespace
}  // namespace halvex
