// What a power cut keeps: nothing that names a document as stored (the
// maps, the stamps, a resource's record) reaches the disk before the
// document's bytes do. A sync writes its mirror unflushed and flushes the
// file system once before anything names them; an agent's write into a
// mirror is flushed before it answers, as a note is. Watched through the
// flush seams: at each flush of a file that names documents, every mirror
// file standing then must be one the last file-system flush covered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fd_io.h"
#include "base/hash.h"
#include "runtime/runtime.h"
#include "storage/store.h"
#include "support/scratch_dir.h"

namespace halvex {
namespace {

namespace fsys = std::filesystem;
using contract::RequestMeta;

// The path a descriptor stands for.
std::string path_of(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Watches both flush seams for as long as it lives.
class FlushOrder {
 public:
  explicit FlushOrder(std::string mirror) : mirror_(std::move(mirror)) {
    active() = this;
    base::set_sync_call(&on_fsync);
    base::set_sync_file_system_call(&on_syncfs);
  }
  ~FlushOrder() {
    base::set_sync_call(nullptr);
    base::set_sync_file_system_call(nullptr);
    active() = nullptr;
  }
  FlushOrder(const FlushOrder&) = delete;
  FlushOrder& operator=(const FlushOrder&) = delete;

  // The flushes of files naming documents that came while a mirror file
  // stood that no file-system flush had covered: "<flushed>: <mirror file>".
  std::vector<std::string> early() const {
    std::lock_guard<std::mutex> hold(lock_);
    return early_;
  }
  size_t file_system_flushes() const { return file_system_flushes_; }
  size_t naming_flushes() const { return naming_flushes_; }
  std::vector<std::string> flushed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return flushed_;
  }

 private:
  // A file's bytes as a flush covered them: its inode and size (a write
  // replaces a document by a new inode).
  using Stand = std::set<std::pair<ino_t, off_t>>;

  static FlushOrder*& active() {
    static FlushOrder* instance = nullptr;
    return instance;
  }

  // Every mirror document standing now, by its path.
  std::map<std::string, std::pair<ino_t, off_t>> mirror_now() const {
    std::map<std::string, std::pair<ino_t, off_t>> now;
    std::error_code ec;
    if (!fsys::exists(mirror_, ec)) return now;
    for (auto it = fsys::recursive_directory_iterator(mirror_, ec); !ec && it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".halvex-")) continue;
      struct ::stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      now[it->path().string()] = {st.st_ino, st.st_size};
    }
    return now;
  }

  // A map, a stamp or a resource's record: what calls documents known.
  static bool names_documents(const std::string& path) {
    return path.find("/repositories") != std::string::npos || path.find("/pellor/queue") != std::string::npos;
  }

  static int on_syncfs(int fd) {
    FlushOrder* self = active();
    const int done = ::syncfs(fd);
    if (self != nullptr && done == 0) {
      const auto now = self->mirror_now();
      std::lock_guard<std::mutex> hold(self->lock_);
      for (const auto& [file, stand] : now) self->covered_.insert(stand);
      ++self->file_system_flushes_;
    }
    return done;
  }

  static int on_fsync(int fd) {
    FlushOrder* self = active();
    const int done = ::fsync(fd);
    if (self == nullptr) return done;
    const std::string path = path_of(fd);
    const bool naming = names_documents(path);
    const auto now = naming ? self->mirror_now() : std::map<std::string, std::pair<ino_t, off_t>>{};
    struct ::stat st;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->flushed_.push_back(path);
    if (done == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) self->covered_.insert({st.st_ino, st.st_size});
    if (!naming) return done;
    ++self->naming_flushes_;
    for (const auto& [file, stand] : now) {
      if (!self->covered_.contains(stand)) self->early_.push_back(path + ": " + file);
    }
    return done;
  }

  std::string mirror_;
  mutable std::mutex lock_;
  Stand covered_;
  std::vector<std::string> early_;
  std::vector<std::string> flushed_;
  size_t file_system_flushes_ = 0;
  size_t naming_flushes_ = 0;
};

void expect_none_early(const FlushOrder& order) {
  const std::vector<std::string> early = order.early();
  EXPECT_TRUE(early.empty()) << early.size() << " flushed early, the first " << early.front();
}

class RuntimePowerCutTest : public ::testing::Test {
 protected:
  RequestMeta meta() const { return RequestMeta{"req-1", std::nullopt, std::nullopt, key_}; }

  std::shared_ptr<ContextRuntime> start(const std::string& data) {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_providers(data, key_, ProviderBundle::deterministic());
    std::shared_ptr<ContextRuntime> rt;
    if (store.ok()) {
      auto made = ContextRuntime::initialize(std::move(store).value(), clock_);
      if (made.ok()) rt = std::move(made).value();
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rt);
    return rt;
  }

  static void put(const fsys::path& file, const std::string& text) {
    fsys::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  contract::PartitionKey key_{"app", "user", std::nullopt};
  base::ManualClock clock_{1'000'000};
};

TEST_F(RuntimePowerCutTest, NothingNamesADocumentBeforeItsBytesReachTheDisk) {
  testing::ScratchDir scratch;
  const fsys::path folder = fsys::path(scratch.path()) / "src";
  for (int i = 0; i < 24; ++i) put(folder / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".md"),
                                   "# file " + std::to_string(i) + "\nwords of file " + std::to_string(i) + "\n");
  const std::string data = scratch.path() + "/data";
  auto rt = start(data);
  ASSERT_TRUE(rt);
  const std::string mirror = rt->with_store([](Store& s) { return s.fs().root(); }) + "/resources";
  contract::ResourceSpec spec;
  spec.resource_id = "r1";
  spec.kind = contract::ResourceKind::Directory;
  spec.source = {contract::ResourceSourceKind::Directory, folder.string(), "sha256:1", "1"};
  ASSERT_TRUE(rt->register_resource(meta(), spec).ok());

  FlushOrder order(mirror);
  ::testing::internal::CaptureStderr();
  // A first sync, then a re-sync with edits, an addition and a removal.
  auto first = rt->sync_resource(meta(), "r1", "sha256:1", "1");
  put(folder / "d0" / "f0.md", "# file 0\nwords edited\n");
  put(folder / "d1" / "new.md", "# new\nwords new\n");
  fsys::remove(folder / "d2" / "f2.md");
  auto again = rt->sync_resource(meta(), "r1", "sha256:2", "2");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(again.ok()) << again.error().message;
  expect_none_early(order);
  EXPECT_GE(order.file_system_flushes(), 2u);
  EXPECT_GT(order.naming_flushes(), 0u);

  // An agent's document in the mirror has no source to make it again: it is
  // flushed before the write answers.
  const std::string kept = "pellor://resources/resource-" + base::sha256_hex("r1") + "/agent/kept.md";
  auto root = rt->with_store([&](Store& s) { return s.fs().local_path(kept); });
  ASSERT_TRUE(root.ok()) << root.error();
  const std::string folder_of_kept = fsys::path(*root).parent_path().string();
  const size_t before = order.flushed().size();
  auto written = rt->write_document(meta(), kept, "kept words", "resource", ContextRuntime::WriteMode::Replace);
  ASSERT_TRUE(written.ok()) << written.error().message;
  std::vector<std::string> flushed = order.flushed();
  flushed.erase(flushed.begin(), flushed.begin() + static_cast<ptrdiff_t>(before));
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), folder_of_kept), flushed.end())
      << "the folder of " << kept << " is flushed";
  expect_none_early(order);
}

}  // namespace
}  // namespace halvex
