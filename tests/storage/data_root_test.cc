#include "storage/data_root.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <filesystem>
#include <functional>
#include <fstream>

#include "base/os_error.h"
#include "storage/index_files.h"
#include "storage/pellor_fs.h"
#include "support/lock_holder.h"
#include "support/watched_flushes.h"

namespace halvex::partition {
namespace {

namespace fsys = std::filesystem;

// Whether a writer holds the lock on `path`: an exclusive flock taken
// through an open file of our own is refused (locks belong to the open
// file, so this process's own lock counts too).
bool locked(const fsys::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return false;
  }
  const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return refused;
}

contract::PartitionKey key(std::string app, std::string principal, std::optional<std::string> ws = std::nullopt) {
  return contract::PartitionKey{std::move(app), std::move(principal), std::move(ws)};
}

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void spit(const fsys::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

const char* const kPartitionDirs[] = {"pellor", "indexes", "indexes/vector", "journal", "repositories", "snapshots"};

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::temp_directory_path() / ("halvex-partition-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
  }
  void TearDown() override { fsys::remove_all(root_); }
  fsys::path root_;
};

TEST(PartitionDigest, KnownVectors) {
  EXPECT_EQ(partition_digest(key("app", "user")),
            "p-74cbe4ab4d259cad2049a5f3da34a07f42352abde29ed28e07e25ec8c90730ba");
  EXPECT_EQ(partition_digest(key("app", "user", "ws")),
            "p-40580a1755c83c37a6bbc0b3b339c4e7b4fe911ff19fe63dee967ff7dd6802be");
}

TEST_F(PartitionTest, FreshRootGetsItsSkeleton) {
  auto ctx = PartitionContext::open(root_.string(), key("app", "user"));
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  const std::string digest = "p-74cbe4ab4d259cad2049a5f3da34a07f42352abde29ed28e07e25ec8c90730ba";
  EXPECT_EQ(ctx->digest, digest);
  EXPECT_EQ(slurp(root_ / "service-manifest.json"),
            "{\n  \"schema_version\": 1,\n  \"data_format_version\": 1,\n  \"product\": \"halvex\"\n}\n");
  EXPECT_EQ(slurp(root_ / "partitions" / digest / "manifest.json"),
            "{\n  \"schema_version\": 1,\n  \"data_format_version\": 1,\n  \"partition_digest\": \"" + digest +
                "\",\n  \"partition\": {\n    \"app_id\": \"app\",\n    \"principal_id\": \"user\"\n  },\n"
                "  \"active_generation\": 0,\n  \"migration\": \"ready\",\n  \"feature_flags\": {}\n}\n");
  for (const char* sub : kPartitionDirs) EXPECT_TRUE(fsys::is_directory(root_ / "partitions" / digest / sub)) << sub;
  EXPECT_TRUE(fsys::exists(root_ / "locks" / (digest + ".writer.lock")));
  // No temporary file is left beside the manifests.
  for (const auto& e : fsys::directory_iterator(root_)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A link at the writer lock's path is refused, naming the lock, and nothing
// is made where it leads.
TEST_F(PartitionTest, ALinkAtTheWriterLockIsNotFollowed) {
  const std::string digest = partition_digest(key("app", "user"));
  fsys::create_directories(root_ / "locks");
  const fsys::path lock = root_ / "locks" / (digest + ".writer.lock");
  fsys::create_symlink(root_ / "made-here", lock);
  auto ctx = PartitionContext::open(root_.string(), key("app", "user"));
  ASSERT_FALSE(ctx.ok());
  EXPECT_NE(ctx.error().text.find(lock.string()), std::string::npos) << ctx.error().text;
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_ / "made-here")));
}

// A data root reached through a link, and a partition directory that is
// one, open as any other: the directories inside are made where it leads.
TEST_F(PartitionTest, ADataRootOrPartitionReachedThroughALinkOpens) {
  const std::string digest = partition_digest(key("app", "user"));
  fsys::create_directories(root_ / "real" / "partitions");
  fsys::create_directories(root_ / "elsewhere");
  fsys::create_directory_symlink(root_ / "real", root_ / "via");
  fsys::create_directory_symlink(root_ / "elsewhere", root_ / "real" / "partitions" / digest);
  for (const char* time : {"first", "again"}) {
    auto ctx = PartitionContext::open((root_ / "via").string(), key("app", "user"));
    ASSERT_TRUE(ctx.ok()) << time << ": " << ctx.error().text;
  }
  for (const char* sub : kPartitionDirs) {
    EXPECT_TRUE(fsys::is_directory(fsys::symlink_status(root_ / "elsewhere" / sub))) << sub;
  }
  EXPECT_TRUE(fsys::is_regular_file(root_ / "elsewhere" / "manifest.json"));
}

// The path an open partition was reached through, led elsewhere (the data
// directory moved, another one linked in its place): the partition's
// folder is still reached through its descriptor, its directories checked
// and made there, and the data folders found above it where it is now;
// nothing is made where the path leads.
TEST_F(PartitionTest, APartitionFolderLedElsewhereIsStillReachedThroughItsDescriptor) {
  const std::string digest = partition_digest(key("app", "user"));
  fsys::create_directories(root_ / "real");
  fsys::create_directories(root_ / "other" / "partitions" / digest);
  fsys::create_directory_symlink(root_ / "real", root_ / "via");
  auto ctx = PartitionContext::open((root_ / "via").string(), key("app", "user"));
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  const auto identity = [](const fsys::path& at) {
    struct stat st {};
    EXPECT_EQ(::stat(at.c_str(), &st), 0) << at;
    return base::FolderIdentity::of(st);
  };
  const std::vector<base::FolderIdentity> before = ctx->data_folders();
  for (const fsys::path& at : {root_ / "real", root_ / "real/partitions", root_ / "real/partitions" / digest,
                               root_ / "real/partitions" / digest / "pellor"}) {
    EXPECT_NE(std::find(before.begin(), before.end(), identity(at)), before.end()) << at;
  }
  fsys::rename(root_ / "real", root_ / "moved");
  fsys::remove(root_ / "via");
  fsys::create_directory_symlink(root_ / "other", root_ / "via");
  EXPECT_EQ(ctx->data_folders(), before);
  fsys::remove_all(root_ / "moved/partitions" / digest / "journal");
  base::UniqueFd folder = ctx->folder_fd();
  ASSERT_GE(folder.get(), 0);
  ASSERT_TRUE(ensure_partition_dirs(folder.get(), ctx->root).ok());
  EXPECT_TRUE(fsys::is_directory(root_ / "moved/partitions" / digest / "journal"));
  EXPECT_TRUE(fsys::is_empty(root_ / "other/partitions" / digest));
  // Closing the descriptor handed out leaves the lock held.
  folder.reset();
  EXPECT_TRUE(locked(root_ / "moved/partitions" / digest));
}

// Anything but a directory at one of the partition's own directories stops
// the open, named, and is left as it is.
TEST_F(PartitionTest, NoDirectoryAtAPartitionDirectoryStopsTheOpen) {
  { ASSERT_TRUE(PartitionContext::open(root_.string(), key("app", "user")).ok()); }
  const fsys::path dir = root_ / "partitions" / partition_digest(key("app", "user"));
  struct Case {
    const char* sub;
    std::function<void(const fsys::path&)> make;
    std::string after;
  };
  const Case cases[] = {
      {"journal", [&](const fsys::path& at) { fsys::create_directory_symlink(root_ / "gone", at); },
       " is a symbolic link, not followed"},
      {"indexes/vector", [](const fsys::path& at) { spit(at, "data"); }, " is not a directory"},
      {"repositories", [](const fsys::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, " is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    const fsys::path at = dir / c.sub;
    fsys::remove_all(at);
    c.make(at);
    const fsys::file_status before = fsys::symlink_status(at);
    auto r = PartitionContext::open(root_.string(), key("app", "user"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "partition directory " + at.string() + c.after);
    EXPECT_EQ(fsys::symlink_status(at).type(), before.type());
    EXPECT_FALSE(fsys::exists(root_ / "gone"));
    fsys::remove(at);
  }
  EXPECT_TRUE(PartitionContext::open(root_.string(), key("app", "user")).ok());
}

// What stands at a path, not following a link: its type and, for a link,
// where it leads; for a regular file, its bytes.
std::string standing(const fsys::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + fsys::read_symlink(p).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "file " + slurp(p);
}

// A FIFO, a link or an outsized file at either manifest stops the open at
// once, naming it; nothing is read or written where a link leads, and the
// manifest is not made again in its place.
TEST_F(PartitionTest, AManifestThatIsNoRegularFileStopsTheOpen) {
  { ASSERT_TRUE(PartitionContext::open(root_.string(), key("app", "user")).ok()); }
  const fsys::path partition = root_ / "partitions" / partition_digest(key("app", "user"));
  fsys::create_directories(root_ / "other");
  struct Case {
    const char* what;
    std::function<void(const fsys::path& at, const std::string& good)> make;
    std::string why;
  };
  const Case cases[] = {
      {"fifo", [](const fsys::path& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "open manifest {}: not a regular file"},
      {"link to /dev/zero", [](const fsys::path& at, const std::string&) { fsys::create_symlink("/dev/zero", at); },
       "open manifest {}: a symbolic link, not followed"},
      {"link to a good copy",
       [&](const fsys::path& at, const std::string& good) {
         spit(root_ / "other" / at.filename(), good);
         fsys::create_symlink(root_ / "other" / at.filename(), at);
       },
       "open manifest {}: a symbolic link, not followed"},
      {"over a mebibyte",
       [](const fsys::path& at, const std::string& good) {
         spit(at, good.substr(0, good.size() - 2) + std::string(size_t{1} << 20, ' ') + "}\n");
       },
       "read manifest {}: larger than 1048576 bytes ({size} bytes)"},
  };
  for (const fsys::path& at : {root_ / "service-manifest.json", partition / "manifest.json"}) {
    const std::string good = slurp(at);
    for (const Case& c : cases) {
      SCOPED_TRACE(at.string() + ": " + c.what);
      fsys::remove(at);
      c.make(at, good);
      const std::string before = standing(at);
      auto r = PartitionContext::open(root_.string(), key("app", "user"));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, PartitionError::Kind::Io);
      std::string expected = c.why;
      expected.replace(expected.find("{}"), 2, at.string());
      if (const size_t size = expected.find("{size}"); size != std::string::npos) {
        expected.replace(size, 6, std::to_string(fsys::file_size(at)));
      }
      EXPECT_EQ(r.error().text, expected);
      EXPECT_EQ(standing(at), before);
      if (fsys::exists(root_ / "other" / at.filename())) {
        EXPECT_EQ(slurp(root_ / "other" / at.filename()), good);
      }
    }
    fsys::remove(at);
    spit(at, good);
  }
  EXPECT_TRUE(PartitionContext::open(root_.string(), key("app", "user")).ok());
}

TEST_F(PartitionTest, WriterLockIsExclusiveInAndAcrossProcesses) {
  auto first = PartitionContext::open(root_.string(), key("app", "user"));
  ASSERT_TRUE(first.ok());
  auto second = PartitionContext::open(root_.string(), key("app", "user"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, PartitionError::Kind::Locked);
  EXPECT_EQ(second.error().text, "partition " + first->digest + " (app app, principal user) in data directory " +
                                    root_.string() + " already has a writer: " + base::os_error_text(EWOULDBLOCK));
  // A workspace is named too.
  auto in_workspace = PartitionContext::open(root_.string(), key("app", "user", "ws"));
  ASSERT_TRUE(in_workspace.ok());
  auto refused = PartitionContext::open(root_.string(), key("app", "user", "ws"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "partition " + in_workspace->digest +
                                      " (app app, principal user, workspace ws) in data directory " + root_.string() +
                                      " already has a writer: " + base::os_error_text(EWOULDBLOCK));
  const fsys::path lock = root_ / "locks" / (first->digest + ".writer.lock");
  EXPECT_TRUE(locked(lock));
  { auto drop = std::move(first).value(); }
  EXPECT_FALSE(locked(lock));
  EXPECT_TRUE(PartitionContext::open(root_.string(), key("app", "user")).ok());
  EXPECT_TRUE(fsys::exists(lock));
}

TEST_F(PartitionTest, IncompatibleManifests) {
  fsys::create_directories(root_);
  const std::string service = (root_ / "service-manifest.json").string();
  struct Case {
    std::string content;
    std::string text;
  };
  const Case cases[] = {
      {R"({"schema_version":1,"data_format_version":1,"product":"other"})",
       "unsupported service manifest at " + service},
      {R"({"schema_version":2,"data_format_version":1,"product":"halvex"})",
       "unsupported service manifest at " + service},
      {R"([1,1])", "invalid service manifest: " + service +
                       ": invalid length 2, expected struct ServiceManifest with 3 elements at line 1 column 5"},
      {R"({"schema_version":1,"schema_version":1})",
       "invalid service manifest: " + service + ": duplicate field `schema_version` at line 1 column 36"},
      {"not json", "invalid service manifest: " + service + ": expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    spit(service, c.content);
    auto r = PartitionContext::open(root_.string(), key("app", "user"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.text) << c.content;
    EXPECT_EQ(slurp(service), c.content);  // never rewritten
  }
  // Once the file named is gone, the data root is marked afresh.
  fsys::remove(service);
  auto r = PartitionContext::open(root_.string(), key("app", "user"));
  EXPECT_TRUE(r.ok()) << r.error().text;
}

// A process stopped while it created the data root leaves its manifest's
// temporary file: the next open removes it once it has stood unchanged a
// while, its writer gone. A fresh one of a pid unknown here is another
// pid namespace's creator at work, and stays.
TEST_F(PartitionTest, TheServiceManifestsAbandonedTemporariesAreRemoved) {
  fsys::create_directories(root_);
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fsys::path abandoned = root_ / (".service-manifest.json." + std::to_string(gone) + ".1.tmp");
  const fsys::path fresh = root_ / (".service-manifest.json." + std::to_string(gone) + ".2.tmp");
  spit(abandoned, "{");
  spit(fresh, "{");
  const timespec old = {::time(nullptr) - kAbandonedTempAge.count() - 1, 0};
  const timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, abandoned.c_str(), times, 0), 0);
  auto r = PartitionContext::open(root_.string(), key("app", "user"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(fsys::exists(abandoned));
  EXPECT_TRUE(fsys::exists(fresh));
}

ino_t inode(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a refused open of `root`'s partition "app"/"user" answers while
// another holds its lock.
std::string has_a_writer(const fsys::path& root) {
  return "partition " + partition_digest(key("app", "user")) + " (app app, principal user) in data directory " +
         root.string() +
         " already has a writer: " + base::os_error_text(EWOULDBLOCK);
}

// A data root copied by links (cp -al) from a stopped one shares the writer
// lock file with its original: the first of the two to open replaces its
// name by a file of its own, says so once, and holds it, and the other then
// has the old file alone. A link made to a held lock file (a copy made while
// it is served) never lets a second writer in: not into the same data root,
// whose partition directory no link shares, nor into the copy, whose open
// cannot tell that holder from a writer of its own.
TEST_F(PartitionTest, AWriterLockSharedWithACopyIsReplacedInTheCopyAlone) {
  const fsys::path original = root_ / "original", copy = root_ / "copy";
  const std::string digest = partition_digest(key("app", "user"));
  const fsys::path lock = original / "locks" / (digest + ".writer.lock");
  const fsys::path copied = copy / "locks" / (digest + ".writer.lock");
  auto served = PartitionContext::open(original.string(), key("app", "user"));
  ASSERT_TRUE(served.ok()) << served.error().text;
  fsys::create_directories(copied.parent_path());
  ASSERT_EQ(::link(lock.c_str(), copied.c_str()), 0);
  const ino_t shared = inode(lock);
  for (const fsys::path& root : {original, copy}) {
    SCOPED_TRACE(root);
    auto again = PartitionContext::open(root.string(), key("app", "user"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, PartitionError::Kind::Locked);
    EXPECT_EQ(again.error().text, has_a_writer(root));
    EXPECT_EQ(inode(lock), shared);
    EXPECT_EQ(inode(copied), shared);
  }
  { auto drop = std::move(served).value(); }

  ::testing::internal::CaptureStderr();
  auto opened = PartitionContext::open(copy.string(), key("app", "user"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[halvex] partition writer lock " + copied.string() + ": " + std::string(kLockUnshared) + "\n");
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_NE(inode(copied), shared);
  EXPECT_EQ(inode(lock), shared);
  EXPECT_EQ(fsys::hard_link_count(lock), 1u);
  EXPECT_TRUE(locked(copied));
  auto second = PartitionContext::open(copy.string(), key("app", "user"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, PartitionError::Kind::Locked);

  ::testing::internal::CaptureStderr();
  auto beside = PartitionContext::open(original.string(), key("app", "user"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(beside.ok()) << beside.error().text;
  EXPECT_EQ(inode(lock), shared);
  EXPECT_TRUE(locked(lock));
}

// A writer of a build that locked the writer lock file alone, not the
// partition's directory, may hold the file that a copy made by links
// shares: while it does, neither data directory opens, and the file is left
// as it is, however it is reached. Once it has gone, each opens.
TEST_F(PartitionTest, AWriterHoldingOnlyASharedLockFileKeepsEveryCopyOut) {
  const fsys::path original = root_ / "original", copy = root_ / "copy";
  const std::string digest = partition_digest(key("app", "user"));
  const fsys::path lock = original / "locks" / (digest + ".writer.lock");
  const fsys::path copied = copy / "locks" / (digest + ".writer.lock");
  { ASSERT_TRUE(PartitionContext::open(original.string(), key("app", "user")).ok()); }
  fsys::create_directories(copied.parent_path());
  ASSERT_EQ(::link(lock.c_str(), copied.c_str()), 0);
  const ino_t shared = inode(lock);
  for (const fsys::path& held_through : {lock, copied}) {
    testing::LockHolder older(held_through.string(), testing::LockHolder::Kind::Flock);
    ASSERT_TRUE(older.held());
    for (const fsys::path& root : {original, copy}) {
      SCOPED_TRACE(held_through.string() + " held, " + root.string() + " opened");
      ::testing::internal::CaptureStderr();
      auto opened = PartitionContext::open(root.string(), key("app", "user"));
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().kind, PartitionError::Kind::Locked);
      EXPECT_EQ(opened.error().text, has_a_writer(root));
      EXPECT_EQ(inode(lock), shared);
      EXPECT_EQ(inode(copied), shared);
      EXPECT_EQ(fsys::hard_link_count(lock), 2u);
    }
  }
  auto first = PartitionContext::open(original.string(), key("app", "user"));
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto second = PartitionContext::open(copy.string(), key("app", "user"));
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_NE(inode(lock), inode(copied));
}

TEST_F(PartitionTest, PartitionManifestIdentityThenMigration) {
  { ASSERT_TRUE(PartitionContext::open(root_.string(), key("app", "user")).ok()); }
  const std::string digest = partition_digest(key("app", "user"));
  const fsys::path manifest = root_ / "partitions" / digest / "manifest.json";
  const std::string good = slurp(manifest);
  auto edit = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  auto with = [&](const std::string& from, const std::string& to) { return edit(good, from, to); };
  struct Case {
    std::string content;
    std::string text;
  };
  const std::string path = manifest.string();
  const Case cases[] = {
      {with("\"user\"", "\"other\""), "partition manifest identity or version mismatch at " + path},
      {with("\"ready\"", "\"failed\""), "partition migration is not ready at " + path},
      {edit(with("\"user\"", "\"other\""), "\"ready\"", "\"failed\""),
       "partition manifest identity or version mismatch at " + path},
  };
  for (const Case& c : cases) {
    spit(manifest, c.content);
    auto r = PartitionContext::open(root_.string(), key("app", "user"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PartitionError::Kind::Incompatible);
    EXPECT_EQ(r.error().text, c.text);
  }
  // Unknown keys, another generation and flags are fine.
  spit(manifest, edit(with("\"active_generation\": 0", "\"active_generation\": 7, \"extra\": [1]"),
                      "\"feature_flags\": {}", "\"feature_flags\": {\"x\": true}"));
  auto r = PartitionContext::open(root_.string(), key("app", "user"));
  EXPECT_TRUE(r.ok()) << r.error().text;
}

TEST_F(PartitionTest, OpeningRemovesWhatStoppedWritersLeftAndNothingElse) {
  const std::string digest = partition_digest(key("app", "user"));
  const fsys::path dir = root_ / "partitions" / digest;
  auto holder = PartitionContext::open(root_.string(), key("app", "user"));
  ASSERT_TRUE(holder.ok());
  fsys::create_directories(dir / "pellor/queue/relations");
  fsys::create_directories(dir / "pellor/resources/r/deep/er");
  fsys::create_directories(dir / "indexes/vector");
  fsys::create_directories(root_ / "outside");
  // Each writer's temporary file, named by the writer itself.
  const std::vector<std::string> leftovers = {
      pellor::sibling_temp_path((dir / "pellor/queue/relations/r.json").string()),
      pellor::sibling_temp_path((dir / "pellor/resources/r/deep/er/a.md").string()),
      index_files::temporary_path((dir / "repositories/id-map.json").string()),
      index_files::temporary_path((dir / "repositories/content-hashes.json").string()),
      index_files::temporary_path((dir / "indexes/vector/manifest.json").string()),
      index_files::temporary_path((dir / "indexes/lexical.sqlite-wal").string()),
      manifest_temp_path((dir / "manifest.json").string()),
  };
  // Near misses, and one writer's form where only another writes.
  const std::vector<fsys::path> kept = {
      dir / "pellor/resources/r/.halvex-12-34.tmp.md",
      dir / "pellor/resources/r/.halvex-12-3x.tmp",
      dir / "pellor/resources/r/halvex-12-34.tmp",
      dir / "pellor/resources/r/.halvex--34.tmp",
      dir / "pellor/resources/r/.halvex-12.tmp",
      dir / "pellor/resources/r/.notes.md.123.tmp",
      dir / "repositories/.halvex-12-34.tmp",
      dir / "repositories/id-map.json.123.tmp",
      dir / "repositories/.id-map.json.12a.tmp",
      dir / "indexes/vector/.123.tmp",
      dir / "indexes/.lexical.sqlite.12a.tmp",
      dir / ".manifest.json.123.tmp",
      dir / "journal/.halvex-12-34.tmp",
      root_ / "outside/.halvex-12-34.tmp",
  };
  for (const auto& p : leftovers) spit(p, "partial");
  for (const auto& p : kept) spit(p, "keep");
  fsys::create_directory(dir / "pellor/resources/r/.halvex-1-2.tmp");
  fsys::create_directory_symlink(root_ / "outside", dir / "pellor/resources/linked");
  fsys::create_symlink(root_ / "outside/.halvex-12-34.tmp", dir / "pellor/resources/.halvex-5-6.tmp");

  // Another writer holds the partition: nothing is touched.
  ASSERT_FALSE(PartitionContext::open(root_.string(), key("app", "user")).ok());
  for (const auto& p : leftovers) EXPECT_TRUE(fsys::exists(p)) << p;
  { auto drop = std::move(holder).value(); }

  ::testing::internal::CaptureStderr();
  auto ctx = PartitionContext::open(root_.string(), key("app", "user"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[halvex] removed 7 leftover temporary file(s) from partition " + digest + "\n");
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  for (const auto& p : leftovers) EXPECT_FALSE(fsys::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(slurp(p), "keep") << p;
  EXPECT_TRUE(fsys::is_directory(dir / "pellor/resources/r/.halvex-1-2.tmp"));
  EXPECT_TRUE(fsys::is_symlink(dir / "pellor/resources/.halvex-5-6.tmp"));
  EXPECT_FALSE(slurp(dir / "manifest.json").empty());
}

TEST_F(PartitionTest, FailuresNameTheirPath) {
  const std::string digest = partition_digest(key("app", "user"));
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string root;
    std::string text;
    bool needs_permissions;  // passes only where permission bits bind (not as root)
  };
  const std::string file = (root_ / "file").string();
  const std::string root = root_.string();
  const Case cases[] = {
      {"data root under a file",
       [&] {
         fsys::create_directories(root_);
         spit(file, "x");
       },
       file + "/data",
       "create data root " + file + "/data: " + base::os_error_text(ENOTDIR), false},
      {"locks is a file",
       [&] {
         fsys::create_directories(root_);
         spit(root_ / "locks", "x");
       },
       root, "create locks directory " + root + "/locks: " + base::os_error_text(ENOTDIR), false},
      {"manifest a dangling link",
       [&] {
         fsys::create_directories(root_);
         fsys::create_symlink(root_ / "gone", root_ / "service-manifest.json");
       },
       root, "open manifest " + root + "/service-manifest.json: a symbolic link, not followed", false},
      {"lock file a directory",
       [&] { fsys::create_directories(root_ / "locks" / (digest + ".writer.lock")); }, root,
       "open partition writer lock " + root + "/locks/" + digest + ".writer.lock: " + base::os_error_text(EISDIR),
       false},
      {"read-only data root",
       [&] {
         fsys::create_directories(root_);
         fsys::permissions(root_, fsys::perms::owner_read | fsys::perms::owner_exec);
       },
       root, "create manifest " + root + "/service-manifest.json: " + base::os_error_text(EACCES), true},
  };
  for (const Case& c : cases) {
    if (c.needs_permissions && ::geteuid() == 0) continue;
    fsys::remove_all(root_);
    c.prepare();
    auto r = PartitionContext::open(c.root, key("app", "user"));
    if (fsys::exists(root_)) fsys::permissions(root_, fsys::perms::owner_all);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, PartitionError::Kind::Io) << c.what;
    EXPECT_EQ(r.error().text, c.text) << c.what;
  }
  // A relative data directory is named by its absolute path.
  fsys::remove_all(root_);
  fsys::create_directories(root_ / "cwd");
  spit(root_ / "cwd" / "rel", "x");
  const fsys::path saved = fsys::current_path();
  fsys::current_path(root_ / "cwd");
  auto r = PartitionContext::open("rel/data", key("app", "user"));
  fsys::current_path(saved);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "create data root " + root + "/cwd/rel/data: " + base::os_error_text(ENOTDIR));
}

// A manifest whose flush fails, its file's or its directory's once it is
// linked in place, is answered naming it and is not left behind: the next
// open, the disk working again, writes it anew rather than take an
// unflushed one for written.
TEST_F(PartitionTest, AManifestWhoseFlushFailsIsAnsweredAndNotLeft) {
  const std::string digest = partition_digest(key("app", "user"));
  const std::string root = root_.string();
  const std::string service = root + "/service-manifest.json";
  const std::string partition = root + "/partitions/" + digest + "/manifest.json";
  struct Case {
    std::string failing;  // the end of the path whose flush fails
    std::string manifest;
  };
  const Case cases[] = {{".tmp", service}, {root_.filename().string(), service}, {digest, partition}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    fsys::remove_all(root_);
    {
      halvex::testing::WatchedFlushes flushes(c.failing, EIO);
      auto r = PartitionContext::open(root, key("app", "user"));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, PartitionError::Kind::Io);
      EXPECT_EQ(r.error().text, "persist manifest " + c.manifest + ": " + base::os_error_text(EIO));
    }
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(c.manifest)));
    halvex::testing::WatchedFlushes flushes;
    auto r = PartitionContext::open(root, key("app", "user"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(fsys::is_regular_file(c.manifest));
    const std::vector<std::string> flushed = flushes.paths();
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), fsys::path(c.manifest).parent_path().string()),
              flushed.end());
  }
}

TEST_F(PartitionTest, InvalidKeyCreatesNothing) {
  auto r = PartitionContext::open(root_.string(), key("a\x01", "user"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PartitionError::Kind::InvalidKey);
  EXPECT_EQ(r.error().text, "app_id must not contain control characters");
  EXPECT_FALSE(fsys::exists(root_));
}

}  // namespace
}  // namespace halvex::partition
