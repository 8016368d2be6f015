// Searches through the runtime while another program changes the lexical
// index's file under the open partition: the damage is met by a search that
// already holds its candidates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "contract/json.h"
#include "runtime/runtime.h"
#include "support/notes.h"
#include "support/scratch_dir.h"

namespace halvex {
namespace {

namespace fsys = std::filesystem;
using contract::PartitionKey;
using contract::RequestMeta;

constexpr size_t kNotes = 80;

// Random bytes over every page of `path` past its first 16 KiB, as a failing
// disk leaves them: the file's size and times stay as they were.
void overwrite_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  const off_t size = before.st_size;
  ASSERT_GT(size, 16 * 4096);
  std::string noise(4096, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (off_t at = 16 * 1024; at < size; at += 4096) {
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), at), static_cast<ssize_t>(noise.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// A new modification time and nothing else, as `touch` or a backup tool.
void touch(const std::string& path) {
  const timespec times[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Counts the files opened in one directory while it is watched.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0) << dir;
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens since the last call (each is queued as it happens).
  size_t take() {
    size_t n = 0;
    alignas(inotify_event) char buf[16384];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        n += (e->mask & IN_OPEN) != 0 ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  int fd_;
};

// While it lives no file of this process may grow past `bytes`: a write
// there fails (EFBIG), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*handler_)(int);
};

class RuntimeLexicalIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_notes(data_, "src", kNotes); }

  RequestMeta meta() const { return RequestMeta{"req-1", std::nullopt, std::nullopt, key_}; }

  std::shared_ptr<ContextRuntime> start() {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_bundle(data_ / "data", key_, std::nullopt, false);
    std::shared_ptr<ContextRuntime> rt;
    if (store.ok()) {
      auto started = ContextRuntime::initialize(std::move(store).value());
      if (started.ok()) rt = std::move(started).value();
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rt);
    return rt;
  }

  void sync(ContextRuntime& rt) {
    contract::ResourceSpec spec;
    spec.resource_id = "r";
    spec.kind = contract::ResourceKind::Directory;
    spec.source = {contract::ResourceSourceKind::Directory, data_ / "src", "sha256:1", "r1"};
    auto reg = rt.register_resource(meta(), spec);
    ASSERT_TRUE(reg.ok()) << reg.error().message;
    auto synced = rt.sync_resource(meta(), "r", "sha256:1", "r1");
    ASSERT_TRUE(synced.ok()) << synced.error().message;
    ASSERT_EQ(synced->processed, kNotes);
  }

  // Each query's hits (their files and scores) and how many candidates it
  // weighed, or its error.
  std::string answers(ContextRuntime& rt) {
    std::string out;
    for (const char* query : testing::kNoteQueries) {
      contract::SearchRequest req;
      req.meta = meta();
      req.query = query;
      req.limit = 10;
      auto answer = rt.search(req);
      out += std::string(query) + ":";
      if (!answer.ok()) {
        out += " error: " + answer.error().message + "\n";
        continue;
      }
      for (const auto& hit : answer->hits) {
        const std::string& uri = hit.source.source_id;
        out += " " + uri.substr(uri.rfind('/') + 1) + "=" + contract::to_json_compact(hit.score.total);
      }
      out += " (" + std::to_string(answer->trace.candidates) + " weighed)\n";
    }
    return out;
  }

  std::string index_path() const {
    for (const auto& e : fsys::recursive_directory_iterator(data_ / "data")) {
      if (e.path().filename() == "lexical.sqlite" && e.path().parent_path().filename() == "indexes") {
        return e.path().string();
      }
    }
    return {};
  }

  testing::ScratchDir data_;
  PartitionKey key_{"app", "user", std::nullopt};
};

// Each case reopens the partition (so that the index's pages are on disk and
// only what the open read is cached), changes the file, then searches.
TEST_F(RuntimeLexicalIndexTest, SearchesAnswerAsBeforeWhenTheFileChangesUnderThem) {
  std::string expected;
  {
    auto rt = start();
    ASSERT_TRUE(rt);
    sync(*rt);
    expected = answers(*rt);
  }
  ASSERT_EQ(expected.find("error: "), std::string::npos) << expected;
  ASSERT_NE(expected.find(" n3.md="), std::string::npos) << expected;
  const std::string path = index_path();
  ASSERT_FALSE(path.empty());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}},
      {"pages overwritten", overwrite_pages},
      {"touched", touch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = start();
    ASSERT_TRUE(rt);
    c.change(path);
    // Not captured: a fault's report goes to standard error.
    EXPECT_EQ(answers(*rt), expected);
  }
}

// While the index cannot be rebuilt (its file may not grow), each operation
// tries the rebuild once where it begins: one that reads the index, or tells
// what it holds, and is refused for it reads the documents as often as one
// that never reads the index.
TEST_F(RuntimeLexicalIndexTest, AnIndexThatCannotBeRebuiltIsTriedOncePerOperation) {
  auto rt = start();
  ASSERT_TRUE(rt);
  sync(*rt);
  // Each rebuild reads the documents, whose folder is watched, and then
  // fails to write what it read.
  const std::string folder = rt->with_store([](Store& store) {
    return fsys::path(store.fs().local_path(store.id_map().begin()->second).value()).parent_path().string();
  });
  OpenCounter opens(folder);
  touch(index_path());

  ::testing::internal::CaptureStderr();
  contract::SearchRequest search;
  search.meta = meta();
  search.query = "elm";
  search.limit = 10;
  contract::ContextRequest assembly;
  assembly.meta = meta();
  assembly.intent = "elm";
  assembly.budget.max_tokens = 2000;
  // Each operation's error code, or "ok".
  auto outcome = [](const auto& result) {
    return result.ok() ? std::string("ok") : std::string(contract::to_value(result.error().code).as_string());
  };
  const std::pair<const char*, std::function<std::string()>> operations[] = {
      {"list memories", [&] { return outcome(rt->list_memories(meta())); }},
      {"search", [&] { return outcome(rt->search(search)); }},
      {"assemble", [&] { return outcome(rt->assemble(assembly)); }},
      {"resource status", [&] { return outcome(rt->resource_status(meta(), "r")); }},
      {"sync", [&] { return outcome(rt->sync_resource(meta(), "r", "sha256:2", "r2")); }},
      {"add the folder",
       [&] {
         auto added = rt->add_local_resource(meta(), data_ / "src");
         if (added.ok()) return std::string("ok");
         const auto* failure = std::get_if<RuntimeError>(&added.error());
         return failure == nullptr ? std::get<std::string>(added.error())
                                   : std::string(contract::to_value(failure->code).as_string());
       }},
      {"capabilities", [&] { return std::string(contract::to_value(rt->capabilities().readiness).as_string()); }},
  };
  size_t once = 0;
  std::string told;
  {
    // Room for a new index's first pages, not for its rows.
    const FileSizeLimit limit(32768);
    // The first rebuild after the change reads what the next ones read.
    ASSERT_EQ(operations[0].second(), "ok");
    once = opens.take();
    ASSERT_GT(once, 0u);
    for (const auto& [name, run] : operations) {
      const std::string answer = run();
      told += std::string(name) + ": " + answer + " after " + std::to_string(opens.take()) + " opens\n";
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  const std::string after = " after " + std::to_string(once) + " opens\n";
  EXPECT_EQ(told, "list memories: ok" + after + "search: unavailable" + after + "assemble: unavailable" + after +
                      "resource status: unavailable" + after + "sync: unavailable" + after + "add the folder: unavailable" +
                      after + "capabilities: failed" + after);
}

}  // namespace
}  // namespace halvex
