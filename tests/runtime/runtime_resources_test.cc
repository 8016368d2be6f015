// A resource's life seen through the runtime: register, sync, search,
// remove, and a start that finishes (or gives up on) a sync left pending.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/hash.h"
#include "base/os_error.h"
#include "contract/json.h"
#include "ingest/ingest.h"
#include "ingest/relations.h"
#include "ingest/resource.h"
#include "models/embed.h"
#include "models/model_config.h"
#include "runtime/runtime.h"
#include "server/mcp.h"
#include "support/failing_writes.h"
#include "support/other_programs_lock.h"
#include "support/scratch_dir.h"

namespace {

// While it names one, the listing of that directory fails with EIO, as a
// failing disk's would; each such listing is counted.
std::atomic<const std::string*> unreadable_folder{nullptr};
std::atomic<int> unreadable_listings{0};
// While set, the folders listed are noted there.
std::mutex listed_mutex;
std::set<std::string>* listed_folders = nullptr;

}  // namespace

// Every listing of the test program passes here first.
extern "C" struct dirent* readdir(DIR* dir) {
  using Next = struct dirent* (*)(DIR*);
  static const Next next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "readdir"));
  char path[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(::dirfd(dir))).c_str(), path, sizeof path - 1);
  const std::string_view listed(path, n > 0 ? static_cast<size_t>(n) : 0);
  if (const std::string* folder = unreadable_folder.load(); folder != nullptr && listed == *folder) {
    ++unreadable_listings;
    errno = EIO;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(listed_mutex);
    if (listed_folders != nullptr) listed_folders->emplace(listed);
  }
  return next(dir);
}

namespace halvex {
namespace {

namespace fsys = std::filesystem;
using contract::PartitionKey;
using contract::RequestMeta;

class RuntimeResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(src());
    data_.write("src/a.md", "zebra stripes");
  }

  std::string src() const { return data_.path() + "/src"; }
  RequestMeta meta() const { return RequestMeta{"req-1", std::nullopt, std::nullopt, key_}; }

  Store open_store() {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_bundle(data_.path() + "/data", key_, std::nullopt, false);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.ok()) << store.error();
    return std::move(store).value();
  }
  std::shared_ptr<ContextRuntime> start(std::string* log = nullptr, const base::Clock& clock = base::system_clock()) {
    Store store = open_store();
    ::testing::internal::CaptureStderr();
    auto rt = ContextRuntime::initialize(std::move(store), clock);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    EXPECT_TRUE(rt.ok());
    return rt.ok() ? std::move(rt).value() : nullptr;
  }
  contract::ResourceSpec spec(const std::string& id = "r1") const {
    contract::ResourceSpec s;
    s.resource_id = id;
    s.kind = contract::ResourceKind::Directory;
    s.source = {contract::ResourceSourceKind::Directory, id == "r1" ? src() : src() + "-" + id, "sha256:1", id};
    return s;
  }
  std::vector<std::string> hits(ContextRuntime& rt, const std::string& query) {
    contract::SearchRequest req;
    req.meta = meta();
    req.query = query;
    req.limit = 10;
    auto answer = rt.search(req);
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    std::vector<std::string> out;
    if (answer.ok()) {
      for (const auto& hit : answer->hits) out.push_back(hit.source.source_id);
    }
    return out;
  }
  // A sync that stops at its `n`th write, as a killed process would.
  void crash_sync(size_t n, const std::string& id = "r1") {
    Store store = open_store();
    ASSERT_TRUE(resource::register_resource(store, spec(id)).ok());
    resource::SyncOptions options;
    options.gate.before_write = [n, count = size_t{0}](std::string_view) mutable -> Status {
      return ++count >= n ? Status(err("injected crash")) : Status{};
    };
    ASSERT_FALSE(resource::sync(store, id, "sha256:1", id, options).ok());
  }

  // The resource's state, or Failed when its status cannot be read.
  contract::ResourceState state(ContextRuntime& rt, const std::string& id) {
    auto status = rt.resource_status(meta(), id);
    EXPECT_TRUE(status.ok()) << status.error().message;
    return status.ok() ? status->state : contract::ResourceState::Failed;
  }

  testing::ScratchDir data_;
  PartitionKey key_{"app", "user", std::nullopt};
};

// The lines of `log` that tell a resource's recovery failed again, by the
// resource's id, in order.
std::vector<std::string> recovered_again(const std::string& log) {
  std::vector<std::string> ids;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(resource::kRecoveryFailedLog)) continue;
    line.erase(0, resource::kRecoveryFailedLog.size());
    ids.push_back(line.substr(0, line.find(':')));
  }
  return ids;
}

TEST_F(RuntimeResourcesTest, RegisterSyncSearchRemove) {
  auto rt = start();
  ASSERT_TRUE(rt);
  auto reg = rt->register_resource(meta(), spec());
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  EXPECT_EQ(reg->state, contract::ResourceState::Registered);
  EXPECT_EQ(reg->index_root, resource::index_root("r1"));
  EXPECT_EQ(reg->index_root.size(), std::string("pellor://resources/resource-").size() + 64);

  auto first = rt->sync_resource(meta(), "r1", "sha256:1", "r1");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->status, contract::ResourceSyncStatus::Reindexed);
  EXPECT_EQ(first->generation, 1u);
  const std::string hit = reg->index_root + "/a.md";
  EXPECT_EQ(hits(*rt, "zebra"), std::vector<std::string>{hit});

  auto again = rt->sync_resource(meta(), "r1", "sha256:1", "r2");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, contract::ResourceSyncStatus::Unchanged);

  auto removed = rt->remove_resource(meta(), "r1");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->state, contract::ResourceState::Removed);
  EXPECT_TRUE(hits(*rt, "zebra").empty());
}

// Searches keep an index of the relation sets: what they report must follow
// every resync (a set rewritten with other links, or with the same links and
// so the same size) and a restart, and match the stored sets.
TEST_F(RuntimeResourcesTest, SearchRelationsFollowResyncsAndRestarts) {
  const std::string root = resource::index_root("r1");
  const std::string a = root + "/a.md", b = root + "/b.md", c = root + "/c.md";
  // "from to digest-of-from" for each relation a search for "zebra" reports,
  // checked against the stored sets filtered to its hits.
  auto relations = [&](ContextRuntime& rt) {
    contract::SearchRequest req;
    req.meta = meta();
    req.query = "zebra";
    req.limit = 10;
    auto answer = rt.search(req);
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    std::vector<std::string> out;
    if (!answer.ok()) return out;
    std::set<std::string> sources;
    for (const auto& hit : answer->hits) sources.insert(hit.source.source_id);
    std::vector<contract::EvidenceRelation> stored;
    rt.with_store([&](Store& store) {
      auto all = relations::list(store.fs());
      ASSERT_TRUE(all.ok()) << all.error();
      for (auto& r : *all) {
        if (sources.count(r.from_id) > 0 || sources.count(r.to_id) > 0) stored.push_back(r);
      }
    });
    EXPECT_EQ(answer->trace.relations, stored);
    for (const auto& r : answer->trace.relations) {
      out.push_back(r.from_id + " " + r.to_id + " " + r.evidence.revision_or_digest);
    }
    return out;
  };
  auto digest = [](const std::string& text) { return "sha256:" + base::sha256_hex(text); };
  auto sync = [&](ContextRuntime& rt, const std::string& revision) {
    auto out = rt.sync_resource(meta(), "r1", "sha256:" + revision, revision);
    ASSERT_TRUE(out.ok()) << out.error().message;
  };

  std::string a_text = "zebra stripes [b](b.md)";
  const std::string b_text = "zebra mane";
  data_.write("src/a.md", a_text);
  data_.write("src/b.md", b_text);
  auto rt = start();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->register_resource(meta(), spec()).ok());
  sync(*rt, "1");
  EXPECT_EQ(relations(*rt), std::vector<std::string>{a + " " + b + " " + digest(a_text)});

  // Other links.
  a_text = "zebra stripes [c](c.md) [b](b.md)";
  const std::string c_text = "zebra tail [a](a.md)";
  data_.write("src/a.md", a_text);
  data_.write("src/c.md", c_text);
  sync(*rt, "2");
  const std::vector<std::string> linked = {a + " " + b + " " + digest(a_text), a + " " + c + " " + digest(a_text),
                                           c + " " + a + " " + digest(c_text)};
  EXPECT_EQ(relations(*rt), linked);

  // The same links from another text: a set of the same size.
  a_text = "zebra strides [c](c.md) [b](b.md)";
  data_.write("src/a.md", a_text);
  sync(*rt, "3");
  const std::vector<std::string> relinked = {a + " " + b + " " + digest(a_text), a + " " + c + " " + digest(a_text),
                                             c + " " + a + " " + digest(c_text)};
  EXPECT_EQ(relations(*rt), relinked);

  rt.reset();
  rt = start();
  ASSERT_TRUE(rt);
  EXPECT_EQ(relations(*rt), relinked);

  ASSERT_TRUE(rt->remove_resource(meta(), "r1").ok());
  EXPECT_TRUE(relations(*rt).empty());
}

// What an agent writes into a resource's folder is its own: syncs with and
// without changes, and a restart, keep it, and never count it as removed.
TEST_F(RuntimeResourcesTest, AWrittenFileSurvivesSyncsAndARestart) {
  data_.write("src/sub/b.md", "okapi");
  auto rt = start();
  ASSERT_TRUE(rt);
  auto add = [&](ContextRuntime& runtime) -> contract::ResourceSyncOutcome {
    auto added = runtime.add_local_resource(meta(), src());
    if (!added.ok()) {
      ADD_FAILURE() << "add_local_resource failed";
      return {};
    }
    return added->outcome;
  };
  const contract::ResourceSyncOutcome first = add(*rt);
  ASSERT_EQ(first.status, contract::ResourceSyncStatus::Reindexed);
  const std::string root = resource::index_root(first.resource_id);
  // Beside the source's documents, and in a folder of its own.
  const std::vector<std::pair<std::string, std::string>> written = {
      {root + "/NOTES.md", "giraffe notes"}, {root + "/notes/n.md", "giraffe sketch"}};
  std::vector<std::string> ids;
  for (const auto& [uri, text] : written) {
    auto id = rt->write_document(meta(), uri, text, "resource", ContextRuntime::WriteMode::Create);
    ASSERT_TRUE(id.ok()) << id.error().message;
    ids.push_back(*id);
  }
  auto kept = [&](ContextRuntime& runtime) {
    for (const auto& [uri, text] : written) {
      SCOPED_TRACE(uri);
      auto read = runtime.fs_read(meta(), uri);
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(*read, text);
    }
    std::vector<std::string> found = hits(runtime, "giraffe");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{written[0].first, written[1].first}));
    runtime.with_store([&](Store& store) {
      for (size_t i = 0; i < written.size(); ++i) {
        auto named = store.id_map().find(ids[i]);
        ASSERT_NE(named, store.id_map().end()) << ids[i];
        EXPECT_EQ(named->second, written[i].first);
      }
    });
  };

  // Unchanged source, walked again under another digest.
  auto forced = rt->sync_resource(meta(), first.resource_id, "sha256:forced", "forced");
  ASSERT_TRUE(forced.ok()) << forced.error().message;
  EXPECT_EQ(forced->status, contract::ResourceSyncStatus::Reindexed);
  EXPECT_EQ(forced->removed, 0u);
  kept(*rt);

  // A changed source.
  data_.write("src/a.md", "zebra stripes, longer");
  const contract::ResourceSyncOutcome changed = add(*rt);
  EXPECT_EQ(changed.status, contract::ResourceSyncStatus::Reindexed);
  EXPECT_EQ(changed.processed, 1u);
  EXPECT_EQ(changed.removed, 0u);
  kept(*rt);

  rt.reset();
  rt = start();
  ASSERT_TRUE(rt);
  kept(*rt);

  // A source file gone: its document and its folder's two files are all
  // that is removed, and counted.
  fsys::remove_all(src() + "/sub");
  const contract::ResourceSyncOutcome shrunk = add(*rt);
  EXPECT_EQ(shrunk.status, contract::ResourceSyncStatus::Reindexed);
  EXPECT_EQ(shrunk.removed, 3u);
  EXPECT_FALSE(rt->fs_read(meta(), root + "/sub/b.md").ok());
  kept(*rt);
}

TEST_F(RuntimeResourcesTest, APathWithANulIsRefusedBeforeAnythingIsStored) {
  auto rt = start();
  ASSERT_TRUE(rt);
  const std::string message = "source.external_path must not contain NUL characters";
  for (const std::string& tail : {std::string("\0/../../outside", 15), std::string("\0x", 2)}) {
    contract::ResourceSpec s = spec();
    s.source.external_path = src() + tail;
    auto reg = rt->register_resource(meta(), s);
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().code, contract::ErrorCode::InvalidArgument);
    EXPECT_EQ(reg.error().message, message);
    EXPECT_FALSE(reg.error().retryable);
    EXPECT_EQ(reg.error().request_id, "req-1");
    auto known = rt->resource_for_source(meta(), s.source.external_path);
    ASSERT_FALSE(known.ok());
    EXPECT_EQ(known.error().message, message);
  }
  EXPECT_EQ(rt->resource_status(meta(), "r1").error().code, contract::ErrorCode::NotFound);
  EXPECT_FALSE(rt->sync_resource(meta(), "r1", "sha256:1", "r1").ok());
  EXPECT_TRUE(hits(*rt, "zebra").empty());
}

TEST_F(RuntimeResourcesTest, LegacyWordDocumentIsFoundByItsWords) {
  std::ifstream in(std::string(HALVEX_SOURCE_DIR) + "/tests/convert/fixtures/binary_office/memo.doc", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  data_.write("src/memo.doc", bytes.str());
  auto rt = start();
  ASSERT_TRUE(rt);
  auto reg = rt->register_resource(meta(), spec());
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  auto sync = rt->sync_resource(meta(), "r1", "sha256:1", "r1");
  ASSERT_TRUE(sync.ok()) << sync.error().message;
  EXPECT_EQ(hits(*rt, "quick brown fox"), std::vector<std::string>{reg->index_root + "/memo.md"});
}

TEST_F(RuntimeResourcesTest, StartFinishesAnInterruptedSync) {
  crash_sync(3);
  auto rt = start();
  ASSERT_TRUE(rt);
  auto status = rt->resource_status(meta(), "r1");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->state, contract::ResourceState::Ready);
  EXPECT_EQ(hits(*rt, "zebra"), std::vector<std::string>{resource::index_root("r1") + "/a.md"});
}

// A start that cannot finish a pending sync for the server's sake leaves it
// to the process, which finishes it as a later start would once it can:
// while another program holds the lexical index's lock past the start's
// wait (the sync stays pending rather than failed), and when the disk
// refuses the recovery's writes (tried again a second later at the
// earliest). A start afterwards finds nothing left to do. Meanwhile a
// resource whose folder is gone is failed, not being finished.
TEST_F(RuntimeResourcesTest, ASyncAStartCouldNotFinishIsFinishedOnceItCan) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "index locked" : "disk full");
    fsys::remove_all(data_.path() + "/data");
    crash_sync(3);
    data_.write("src-gone/g.md", "gone");
    crash_sync(2, "gone");
    fsys::remove_all(src() + "-gone");
    std::string index;
    for (const auto& e : fsys::recursive_directory_iterator(data_.path() + "/data")) {
      if (e.path().filename() == "lexical.sqlite") index = e.path().string();
    }
    ASSERT_FALSE(index.empty());
    base::ManualClock clock{1'000'000};
    std::shared_ptr<ContextRuntime> rt;
    {
      std::optional<testing::OtherProgramsLock> other;
      std::optional<testing::FailingWrites> full;
      if (locked) {
        other.emplace(index);
      } else {
        full.emplace("/pellor/resources/", ENOSPC);
      }
      std::string log;
      rt = start(&log, clock);
      ASSERT_TRUE(rt);
      if (locked) {
        EXPECT_EQ(log, "[halvex] lexical index unavailable at start; resource syncs left pending: 2\n");
      } else {
        // Tried again a second later at the earliest, and failing again:
        // the next waits twice as long.
        auto status = rt->resource_status(meta(), "r1");
        ASSERT_TRUE(status.ok()) << status.error().message;
        EXPECT_EQ(status->state, contract::ResourceState::Syncing);
        clock.advance_ms(1000);
        status = rt->resource_status(meta(), "r1");
        ASSERT_TRUE(status.ok()) << status.error().message;
        EXPECT_EQ(status->state, contract::ResourceState::Syncing);
        status = rt->resource_status(meta(), "gone");
        ASSERT_TRUE(status.ok()) << status.error().message;
        EXPECT_EQ(status->state, contract::ResourceState::Failed);
      }
    }
    clock.advance_ms(1000);
    if (!locked) {
      auto status = rt->resource_status(meta(), "r1");
      ASSERT_TRUE(status.ok()) << status.error().message;
      EXPECT_EQ(status->state, contract::ResourceState::Syncing);
      clock.advance_ms(1000);
    }
    auto status = rt->resource_status(meta(), "r1");
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status->state, contract::ResourceState::Ready);
    EXPECT_EQ(hits(*rt, "zebra"), std::vector<std::string>{resource::index_root("r1") + "/a.md"});
    rt.reset();
    std::string log;
    rt = start(&log);
    ASSERT_TRUE(rt);
    EXPECT_EQ(log.find("failed: r1:"), std::string::npos) << log;
    status = rt->resource_status(meta(), "r1");
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status->state, contract::ResourceState::Ready);
    EXPECT_EQ(hits(*rt, "zebra"), std::vector<std::string>{resource::index_root("r1") + "/a.md"});
  }
}

TEST_F(RuntimeResourcesTest, StartSurvivesAPendingSyncWhoseSourceIsGone) {
  crash_sync(3);
  fsys::remove_all(src());
  std::string log;
  auto rt = start(&log);
  ASSERT_TRUE(rt);  // the partition opens
  EXPECT_EQ(log.rfind("[halvex] ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  auto status = rt->resource_status(meta(), "r1");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->state, contract::ResourceState::Failed);
}

// A sync the disk refused (its maps over the file size limit) whose folder
// then goes, or can no longer be listed (an I/O error of the user's disk):
// its recovery, while the window lasts, fails for the source's sake, though
// the maps it would write are still refused. The resource is failed with the
// source's reason, during the window and after it, and is not tried again.
TEST_F(RuntimeResourcesTest, AFolderThatFailsDuringADiskWindowLeavesItsResourceFailed) {
  enum class Source { Gone, Unreadable };
  struct Case {
    const char* name;
    Source source;
    std::string reason;
  };
  const Case cases[] = {
      {"folder gone", Source::Gone, std::string(ingest::kNotADirectory) + src()},
      {"folder unreadable", Source::Unreadable, std::string(ingest::kReadFolder) + src() + ": " + base::os_error_text(EIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(data_.path() + "/data");
    fsys::create_directories(src());
    data_.write("src/a.md", "zebra stripes");
    base::ManualClock clock{1'000'000};
    auto rt = start(nullptr, clock);
    ASSERT_TRUE(rt);
    ASSERT_TRUE(rt->register_resource(meta(), spec()).ok());
    ASSERT_TRUE(rt->sync_resource(meta(), "r1", "sha256:1", "r1").ok());
    data_.write("src/b.md", "okapi");
    const std::string folder = src();
    std::string during, after;
    contract::ResourceState failed_during{}, failed_later{}, failed_after{};
    {
      testing::FailingWrites maps("/repositories/", EFBIG);
      ::testing::internal::CaptureStderr();
      auto synced = rt->sync_resource(meta(), "r1", "sha256:2", "r2");
      ASSERT_FALSE(synced.ok());
      EXPECT_EQ(synced.error().code, contract::ErrorCode::Unavailable) << synced.error().message;
      if (c.source == Source::Gone) {
        fsys::remove_all(src());
      } else {
        unreadable_folder = &folder;
      }
      failed_during = state(*rt, "r1");
      clock.advance_ms(2000);
      failed_later = state(*rt, "r1");
      during = ::testing::internal::GetCapturedStderr();
    }
    ::testing::internal::CaptureStderr();
    clock.advance_ms(10000);
    failed_after = state(*rt, "r1");
    auto status = rt->resource_status(meta(), "r1");
    after = ::testing::internal::GetCapturedStderr();
    unreadable_folder = nullptr;
    EXPECT_EQ(failed_during, contract::ResourceState::Failed);
    EXPECT_EQ(failed_later, contract::ResourceState::Failed);
    EXPECT_EQ(failed_after, contract::ResourceState::Failed);
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status->problems, std::vector<std::string>{c.reason});
    EXPECT_EQ(recovered_again(during), std::vector<std::string>{"r1"}) << during;
    EXPECT_EQ(after, "");
    EXPECT_EQ(unreadable_listings.exchange(0), c.source == Source::Unreadable ? 1 : 0);
  }
}

// The lines of `log` that begin with `prefix` and then `id`.
std::vector<std::string> lines_of(const std::string& log, std::string_view prefix, const std::string& id) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(std::string(prefix) + id + " ") || line.starts_with(std::string(prefix) + id + ":")) {
      out.push_back(line.substr(prefix.size() + id.size()));
    }
  }
  return out;
}

// The N of a " after N ..." line's rest.
uint64_t count_after(const std::string& rest) {
  const std::string after = " after ";
  return rest.starts_with(after) ? std::stoull(rest.substr(after.size())) : 0;
}

// Two resources whose syncs the disk refuses, one after the other: each is
// tried on its own pause (a second after its first failure, then twice as
// long), so the second is tried at once though the first waits, and neither
// is tried while only the other is due. However long the disk stays full,
// once it is freed both are finished within seconds. The log tells each run
// of failed recoveries when it begins, then at most once a minute with the
// count since, and once when a recovery succeeds, with the whole run's.
TEST_F(RuntimeResourcesTest, EachResourceBeingFinishedKeepsItsOwnPause) {
  data_.write("src-r2/c.md", "okapi stripes");
  base::ManualClock clock{1'000'000};
  auto rt = start(nullptr, clock);
  ASSERT_TRUE(rt);
  for (const char* id : {"r1", "r2"}) {
    ASSERT_TRUE(rt->register_resource(meta(), spec(id)).ok());
    ASSERT_TRUE(rt->sync_resource(meta(), id, "sha256:1", id).ok());
  }
  data_.write("src/b.md", "zebra mane");
  data_.write("src-r2/d.md", "okapi mane");
  using Ids = std::vector<std::string>;
  const std::map<std::string, std::string> folders = {{fsys::canonical(src()).string(), "r1"},
                                                      {fsys::canonical(src() + "-r2").string(), "r2"}};
  std::map<std::string, uint64_t> tries;
  // The resources whose recovery one operation tried (its walk listed the
  // folder), after `ms` more.
  const auto tried = [&](uint64_t ms) {
    clock.advance_ms(ms);
    std::set<std::string> listed;
    {
      std::lock_guard<std::mutex> lock(listed_mutex);
      listed_folders = &listed;
    }
    EXPECT_EQ(state(*rt, "r1"), contract::ResourceState::Syncing);
    {
      std::lock_guard<std::mutex> lock(listed_mutex);
      listed_folders = nullptr;
    }
    Ids ids;
    for (const std::string& folder : listed) {
      if (auto at = folders.find(folder); at != folders.end()) {
        ids.push_back(at->second);
        ++tries[at->second];
      }
    }
    return ids;
  };
  std::vector<Ids> window;
  std::string failing;
  {
    testing::FailingWrites full("/pellor/resources/", ENOSPC);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rt->sync_resource(meta(), "r1", "sha256:2", "r1-2").ok());
    window.push_back(tried(0));     // r1: a second's pause
    window.push_back(tried(1000));  // r1: two seconds
    EXPECT_FALSE(rt->sync_resource(meta(), "r2", "sha256:2", "r2-2").ok());
    window.push_back(tried(500));   // r2 at once: a second's pause
    window.push_back(tried(1000));  // r2 again: two seconds; r1 waits
    window.push_back(tried(500));   // r1: four seconds
    window.push_back(tried(500));   // neither
    for (int second = 0; second < 150; ++second) (void)tried(1000);
    failing = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(window, (std::vector<Ids>{{"r1"}, {"r1"}, {"r2"}, {"r2"}, {"r1"}, {}}));
  ::testing::internal::CaptureStderr();
  int seconds = 0;
  while (seconds < 10 && (state(*rt, "r1") != contract::ResourceState::Ready ||
                          state(*rt, "r2") != contract::ResourceState::Ready)) {
    clock.advance_ms(1000);
    ++seconds;
  }
  const std::string freed = ::testing::internal::GetCapturedStderr();
  for (const std::string id : {"r1", "r2"}) {
    SCOPED_TRACE(id);
    // 153 seconds of failures: told when they began, then twice.
    EXPECT_EQ(lines_of(failing, resource::kRecoveryFailedLog, id).size(), 1u) << failing;
    const std::vector<std::string> lasting = lines_of(failing, runtime::kRecoveryStillFailingLog, id);
    EXPECT_EQ(lasting.size(), 2u) << failing;
    uint64_t told = 1;
    for (const std::string& rest : lasting) told += count_after(rest);
    EXPECT_LE(told, tries[id]);
    EXPECT_EQ(lines_of(freed, runtime::kRecoveredLog, id),
              std::vector<std::string>{" after " + std::to_string(tries[id]) + " failed"})
        << freed;
  }
  EXPECT_EQ(state(*rt, "r1"), contract::ResourceState::Ready);
  EXPECT_EQ(state(*rt, "r2"), contract::ResourceState::Ready);
  EXPECT_EQ(hits(*rt, "mane").size(), 2u);
}

// An embedder that throws for a text holding "kaboom", as a provider's
// client might, and embeds any other as the test embedder does.
class ThrowingEmbedder final : public EmbedProvider {
 public:
  static constexpr const char* kThrown = "embedder exploded";
  Result<std::vector<float>, base::Failure> embed(const std::string& text) const override {
    if (text.find("kaboom") != std::string::npos) throw std::runtime_error(kThrown);
    return embed::embed(text);
  }
  uint32_t dimension() const override { return embed::kDeterministicDimension; }
};

// A loopback port that nothing listens on, and a listener that takes
// connections (the kernel does) and never answers a byte.
uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return ntohs(sa.sin_port);
}
int loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// The test embedder until the provider goes away; then a provider's client
// on `base`, where nothing answers.
class VanishingEmbedder final : public EmbedProvider {
 public:
  explicit VanishingEmbedder(const std::string& base) : gone_(std::nullopt, base, "k", "m", 300) {}
  Result<std::vector<float>, base::Failure> embed(const std::string& text) const override {
    if (vanished) return gone_.embed(text);
    return embed::embed(text);
  }
  uint32_t dimension() const override { return embed::kDeterministicDimension; }
  std::atomic<bool> vanished{false};

 private:
  OpenAiEmbed gone_;
};

// An embedding provider that does not answer is the server's trouble, not
// the caller's: adding a folder answers unavailable and retryable, while
// search answers from the lexical index what was synced before; once the
// provider is back, the same call adds it.
TEST_F(RuntimeResourcesTest, AProviderThatDoesNotAnswerIsUnavailableAndSearchGoesOn) {
  const int closed = loopback_socket();
  const uint16_t closed_port = port_of(closed);
  ::close(closed);
  const int silent = loopback_socket();
  ASSERT_EQ(::listen(silent, 8), 0);
  const std::pair<const char*, uint16_t> providers[] = {{"nothing listening", closed_port},
                                                        {"no answer in time", port_of(silent)}};
  for (const auto& [what, port] : providers) {
    SCOPED_TRACE(what);
    testing::ScratchDir dir;
    dir.write("one/a.md", "zebra stripes");
    dir.write("two/b.md", "zebra mane");
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    ProviderBundle bundle = ProviderBundle::deterministic();
    auto embedder = std::make_shared<VanishingEmbedder>(base);
    bundle.embedder = embedder;
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_providers(dir / "data", key_, bundle);
    ASSERT_TRUE(store.ok()) << store.error();
    auto started = ContextRuntime::initialize(std::move(store).value(), base::system_clock());
    ASSERT_TRUE(started.ok()) << started.error().message;
    std::shared_ptr<ContextRuntime> rt = std::move(started).value();
    ASSERT_TRUE(rt->add_local_resource(meta(), dir / "one").ok());
    embedder->vanished = true;
    auto added = rt->add_local_resource(meta(), dir / "two");
    ASSERT_FALSE(added.ok());
    const auto* error = std::get_if<RuntimeError>(&added.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, contract::ErrorCode::Unavailable) << error->message;
    EXPECT_TRUE(error->retryable);
    EXPECT_TRUE(error->message.starts_with("embed: embed http: " + base + "/embeddings: ")) << error->message;
    contract::SearchRequest req;
    req.meta = meta();
    req.query = "stripes";
    req.limit = 10;
    auto found = rt->search(req);
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_EQ(found->hits.size(), 1u);
    EXPECT_TRUE(found->hits[0].source.source_id.ends_with("/a.md")) << found->hits[0].source.source_id;
    embedder->vanished = false;
    EXPECT_TRUE(rt->add_local_resource(meta(), dir / "two").ok());
    EXPECT_EQ(hits(*rt, "mane").size(), 1u);
    (void)::testing::internal::GetCapturedStderr();
  }
  ::close(silent);
}

// A recovery that throws (the embedder, while the sync's walk stores a
// file) is answered as internal by the call it rode on, told once, and
// paced as a failure: the next call answers as ever, and the recovery is
// tried again a second later. Over MCP, a call that throws answers internal
// as well, and the session goes on.
TEST_F(RuntimeResourcesTest, ARecoveryThatThrowsIsAnsweredInternalAndPaced) {
  ProviderBundle bundle = ProviderBundle::deterministic();
  bundle.embedder = std::make_shared<ThrowingEmbedder>();
  ::testing::internal::CaptureStderr();
  auto store = Store::open_partition_with_providers(data_.path() + "/data", key_, bundle);
  ASSERT_TRUE(store.ok()) << store.error();
  base::ManualClock clock{1'000'000};
  auto started = ContextRuntime::initialize(std::move(store).value(), clock);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error().message;
  std::shared_ptr<ContextRuntime> rt = std::move(started).value();
  ASSERT_TRUE(rt->register_resource(meta(), spec()).ok());
  ASSERT_TRUE(rt->sync_resource(meta(), "r1", "sha256:1", "r1").ok());
  data_.write("src/b.md", "zebra mane");
  {
    testing::FailingWrites full("/repositories/", ENOSPC);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rt->sync_resource(meta(), "r1", "sha256:2", "r2").ok());
    (void)::testing::internal::GetCapturedStderr();
  }
  data_.write("src/k.md", "kaboom");

  const auto call = [](int id, const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}\n";
  };
  const std::string listing = R"({"uri":"pellor://resources"})";
  const std::string requests = call(1, "list", listing) + call(2, "list", listing) +
                               call(3, "search", R"({"query":"kaboom"})") + call(4, "list", listing);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  ::close(in[1]);
  const std::string answers_path = data_.path() + "/answers";
  base::UniqueFd out(::open(answers_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ::testing::internal::CaptureStderr();
  const Status served = server::mcp::serve(rt, key_, in[0], out.get());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::close(in[0]);
  ASSERT_TRUE(served.ok()) << served.error();

  // Each answer: the error envelope of a failed call, or nothing.
  std::vector<std::optional<contract::ErrorEnvelope>> failures;
  std::istringstream lines(testing::read_file(answers_path));
  for (std::string line; std::getline(lines, line);) {
    auto answer = contract::from_json_text<contract::Value>(line);
    ASSERT_TRUE(answer.ok()) << line;
    const contract::Value* result = answer->find("result");
    ASSERT_NE(result, nullptr) << line;
    const contract::Value* is_error = result->find("isError");
    if (is_error == nullptr || !is_error->as_bool()) {
      failures.emplace_back();
      continue;
    }
    auto envelope = contract::from_json_text<contract::ErrorEnvelope>(
        result->find("content")->as_array()[0].find("text")->as_string());
    ASSERT_TRUE(envelope.ok()) << line;
    failures.push_back(std::move(envelope).value());
  }
  const std::string recovery_threw = std::string(runtime::kRecoveryThrew) + "r1: " + ThrowingEmbedder::kThrown;
  const std::string search_threw = std::string(runtime::kInternalErrorPrefix) + ThrowingEmbedder::kThrown;
  ASSERT_EQ(failures.size(), 4u);
  ASSERT_TRUE(failures[0]);
  EXPECT_EQ(failures[0]->code, contract::ErrorCode::Internal);
  EXPECT_EQ(failures[0]->message, recovery_threw);
  EXPECT_FALSE(failures[0]->retryable);
  EXPECT_FALSE(failures[1]) << failures[1]->message;
  ASSERT_TRUE(failures[2]);
  EXPECT_EQ(failures[2]->code, contract::ErrorCode::Internal);
  EXPECT_EQ(failures[2]->message, search_threw);
  EXPECT_FALSE(failures[3]) << failures[3]->message;
  EXPECT_EQ(log, "[halvex] " + recovery_threw + "\n" + std::string(server::mcp::kToolThrewLog) + "search: " +
                     search_threw + "\n");

  fsys::remove(src() + "/k.md");
  EXPECT_EQ(state(*rt, "r1"), contract::ResourceState::Syncing);
  clock.advance_ms(1000);
  EXPECT_EQ(state(*rt, "r1"), contract::ResourceState::Ready);
  EXPECT_EQ(hits(*rt, "mane"), std::vector<std::string>{resource::index_root("r1") + "/b.md"});
}

}  // namespace
}  // namespace halvex
