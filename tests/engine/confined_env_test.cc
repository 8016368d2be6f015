#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/env.h>

#include "store/confined_env.h"
#include "store/confined_files.h"
#include "support/fifo_watch.h"
#include "support/lock_holder.h"
#include "support/row_store_files.h"
#include "support/scratch_dir.h"

namespace vectordb {
namespace {

using halvex::testing::bytes_and_time;
using halvex::testing::FifoWatch;
using halvex::testing::ScratchDir;

// As leveldb logs an entry.
void log(leveldb::Logger* logger, const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  logger->Logv(format, ap);
  va_end(ap);
}

// Each way leveldb opens a file to write, or to lock.
struct Opening {
  const char* name;
  std::function<leveldb::Status(leveldb::Env&, const std::string&)> open;
};

const Opening kOpenings[] = {
    {"writable",
     [](leveldb::Env& env, const std::string& name) {
       leveldb::WritableFile* file = nullptr;
       leveldb::Status s = env.NewWritableFile(name, &file);
       delete file;
       return s;
     }},
    {"appendable",
     [](leveldb::Env& env, const std::string& name) {
       leveldb::WritableFile* file = nullptr;
       leveldb::Status s = env.NewAppendableFile(name, &file);
       delete file;
       return s;
     }},
    {"logger",
     [](leveldb::Env& env, const std::string& name) {
       leveldb::Logger* logger = nullptr;
       leveldb::Status s = env.NewLogger(name, &logger);
       if (logger != nullptr) log(logger, "written");
       delete logger;
       return s;
     }},
    {"lock",
     [](leveldb::Env& env, const std::string& name) {
       leveldb::FileLock* lock = nullptr;
       leveldb::Status s = env.LockFile(name, &lock);
       if (lock != nullptr) {
         EXPECT_TRUE(env.UnlockFile(lock).ok());
       }
       return s;
     }},
};

// A link, a hard link, a FIFO, a link that leads nowhere or a directory at
// a file to be written stops the open with an error that names it, and is
// left as it is with what it leads to; a lock file is only opened, not
// written: one that shares its file with another link is replaced by a file
// of its own, the other keeping its file. Every later change to the
// directory answers the same error.
TEST(ConfinedEnv, AStandInAtAFileToWriteIsRefused) {
  ScratchDir dir;
  dir.write("other", "theirs");
  dir.mkdir("db");
  const std::string other = dir.file("other"), file = dir.file("db/000007.log");
  struct StandIn {
    const char* name;
    std::function<int()> make;
    const char* why;
  };
  const StandIn stand_ins[] = {
      {"a link", [&] { return ::symlink(other.c_str(), file.c_str()); }, "a symbolic link, not followed"},
      {"a link to nowhere", [&] { return ::symlink(dir.file("nowhere").c_str(), file.c_str()); },
       "a symbolic link, not followed"},
      {"a hard link", [&] { return ::link(other.c_str(), file.c_str()); }, "has another hard link, not written"},
      {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0600); }, "not a regular file"},
      {"a directory", [&] { return ::mkdir(file.c_str(), 0700); }, "not a regular file"},
  };
  for (const Opening& opening : kOpenings) {
    for (const StandIn& stand_in : stand_ins) {
      SCOPED_TRACE(std::string(stand_in.name) + " opened as " + opening.name);
      const std::string before = bytes_and_time(other);
      ASSERT_EQ(stand_in.make(), 0);
      std::optional<FifoWatch> watch;
      if (std::string(stand_in.name) == "a FIFO") watch.emplace(std::vector<std::string>{file});
      struct stat made {};
      ASSERT_EQ(::lstat(file.c_str(), &made), 0);

      ConfinedEnv env(dir.file("db"));
      const leveldb::Status opened = opening.open(env, file);
      const std::string refused = "IO error: " + file + ": " + stand_in.why;
      const bool replaced = std::string(opening.name) == "lock" && std::string(stand_in.name) == "a hard link";
      if (replaced) {
        EXPECT_EQ(opened.ToString(), "OK");
        EXPECT_EQ(env.refusal().ToString(), "OK");
      } else {
        EXPECT_EQ(opened.ToString(), refused);
        EXPECT_EQ(env.refusal().ToString(), refused);
        EXPECT_EQ(env.RemoveFile(file).ToString(), refused);
      }
      watch.reset();
      struct stat after {};
      ASSERT_EQ(::lstat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino != made.st_ino, replaced);
      if (replaced) {
        EXPECT_EQ(after.st_nlink, 1u);
      }
      EXPECT_EQ(bytes_and_time(other), before);
      EXPECT_FALSE(dir.exists("nowhere"));
      std::error_code ec;
      std::filesystem::remove(file, ec);
      ASSERT_FALSE(ec);
    }
  }
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The lock file of a store copied by links (cp -al) from a stopped one is
// its original's: the first of the two to lock it replaces its name by a
// file of its own, says so, and locks that, and the other then has the old
// file alone. Each lock still refuses a second holder.
TEST(ConfinedEnv, ALockFileSharedWithAnotherStoreIsReplaced) {
  ScratchDir dir;
  dir.write("db/LOCK", "");
  dir.mkdir("copy");
  const std::string theirs = dir.file("db/LOCK"), ours = dir.file("copy/LOCK");
  ASSERT_EQ(::link(theirs.c_str(), ours.c_str()), 0);
  const ino_t shared = inode(theirs);
  ConfinedEnv copy(dir.file("copy"));
  leveldb::FileLock* lock = nullptr;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(copy.LockFile(ours, &lock).ToString(), "OK");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[halvex] vector index lock " + ours +
                ": shared with another hard link; replaced by a file of its own, the other link is left as it is\n");
  EXPECT_NE(inode(ours), shared);
  EXPECT_EQ(inode(theirs), shared);
  EXPECT_EQ(std::filesystem::hard_link_count(theirs), 1u);

  ConfinedEnv original(dir.file("db"));
  leveldb::FileLock* held = nullptr;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(original.LockFile(theirs, &held).ToString(), "OK");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(inode(theirs), shared);
  leveldb::FileLock* again = nullptr;
  EXPECT_NE(ConfinedEnv(dir.file("db")).LockFile(theirs, &again).ToString(), "OK");
  EXPECT_NE(ConfinedEnv(dir.file("copy")).LockFile(ours, &again).ToString(), "OK");
  EXPECT_TRUE(copy.UnlockFile(lock).ok());
  EXPECT_TRUE(original.UnlockFile(held).ok());
}

// A lock file that another link shares may be held by a writer that took
// it as it found it: one of a build that locked it with POSIX record locks
// (leveldb's own file layer, from another process), or one that locked it
// before a link was made to it (a copy made while its original is served).
// While it is held, neither store locks it, through either name, and the
// file is left as it is.
TEST(ConfinedEnv, ALockFileSharedAndHeldIsNeitherReplacedNorLocked) {
  using halvex::testing::LockHolder;
  // A store's lock, held by this layer, until it goes.
  struct HeldByLayer {
    explicit HeldByLayer(const std::string& path) : env(path.substr(0, path.rfind('/'))) {
      EXPECT_EQ(env.LockFile(path, &lock).ToString(), "OK");
    }
    ~HeldByLayer() { EXPECT_TRUE(env.UnlockFile(lock).ok()); }
    ConfinedEnv env;
    leveldb::FileLock* lock = nullptr;
  };
  struct Holder {
    const char* what;
    std::function<std::shared_ptr<void>(const std::string& path)> hold;
  };
  const Holder holders[] = {
      {"a record lock of another process",
       [](const std::string& path) {
         auto held = std::make_shared<LockHolder>(path, LockHolder::Kind::RecordLock);
         EXPECT_TRUE(held->held());
         return std::shared_ptr<void>(held);
       }},
      {"this layer's lock in the other store",
       [](const std::string& path) { return std::shared_ptr<void>(std::make_shared<HeldByLayer>(path)); }},
  };
  for (const Holder& holder : holders) {
    for (const char* held_in : {"db", "copy"}) {
      ScratchDir dir;
      dir.mkdir("db");
      dir.mkdir("copy");
      const std::string theirs = dir.file("db/LOCK"), ours = dir.file("copy/LOCK");
      const bool in_db = std::string(held_in) == "db";
      dir.write(std::string(held_in) + "/LOCK", "");
      // Held before the link is made: this layer replaces a shared file.
      auto held = holder.hold(in_db ? theirs : ours);
      ASSERT_EQ(in_db ? ::link(theirs.c_str(), ours.c_str()) : ::link(ours.c_str(), theirs.c_str()), 0);
      const ino_t shared = inode(theirs);
      for (const std::string& path : {theirs, ours}) {
        SCOPED_TRACE(std::string(holder.what) + " through " + held_in + ", locked at " + path);
        ConfinedEnv env(path.substr(0, path.rfind('/')));
        leveldb::FileLock* lock = nullptr;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(env.LockFile(path, &lock).ToString(), "IO error: lock " + path + ": " + std::strerror(EAGAIN));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(lock, nullptr);
        EXPECT_EQ(inode(theirs), shared);
        EXPECT_EQ(inode(ours), shared);
      }
      held.reset();
      ConfinedEnv env(dir.file("copy"));
      leveldb::FileLock* lock = nullptr;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(env.LockFile(ours, &lock).ToString(), "OK");
      EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
      EXPECT_NE(inode(ours), shared);
      EXPECT_TRUE(env.UnlockFile(lock).ok());
    }
  }
}

void put_varint(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
}

void put_bytes(std::string& out, const std::string& bytes) {
  put_varint(out, bytes.size());
  out += bytes;
}

// One edit as leveldb writes it: the comparator, the log, the next file
// number, the last sequence, and each table added at level 0.
std::string edit(uint64_t log, uint64_t next, const std::vector<uint64_t>& tables) {
  std::string out;
  put_varint(out, 1);
  put_bytes(out, "leveldb.BytewiseComparator");
  for (const auto& [tag, value] : {std::pair<uint64_t, uint64_t>{2, log}, {3, next}, {4, 42}}) {
    put_varint(out, tag);
    put_varint(out, value);
  }
  for (const uint64_t table : tables) {
    for (const uint64_t field : {uint64_t{7}, uint64_t{0}, table, uint64_t{1000}}) put_varint(out, field);
    put_bytes(out, std::string("a\x01\0\0\0\0\0\0\0", 9));
    put_bytes(out, std::string("z\x01\0\0\0\0\0\0\0", 9));
  }
  return out;
}

// A manifest of `edits`, each a record of one fragment in the log format
// (its checksum left zero: nothing here reads it), and `tail` after them.
std::string manifest_of(const std::vector<std::string>& edits, const std::string& tail = "") {
  std::string out;
  for (const std::string& record : edits) {
    out += std::string(4, '\0');
    out.push_back(static_cast<char>(record.size() & 0xff));
    out.push_back(static_cast<char>(record.size() >> 8));
    out.push_back('\x01');
    out += record;
  }
  return out + tail;
}

// leveldb writes a new manifest from the one it reads, and removes every
// file the manifest does not name. One that another link shares is read
// when the files it names share theirs too, and every file of this
// directory alone is newer than it (a copy of a whole store by links,
// maybe stopped in its first open before it wrote a manifest of its own);
// anything else (another store's, linked in place of ours) is refused,
// named, before anything is written.
TEST(ConfinedEnv, AManifestSharedWithoutItsFilesIsRefused) {
  struct Case {
    const char* what;
    std::string manifest;
    bool manifest_linked;
    std::vector<std::string> linked, own;  // the other files, by whether another link shares them
    const char* refused;
  };
  const std::string whole = manifest_of({edit(7, 8, {5}), edit(7, 8, {6})});
  const char* const lone = "has another hard link that this directory's files do not share, not read";
  const Case cases[] = {
      {"a manifest of its own", whole, false, {}, {"000005.ldb", "000006.sst", "000007.log"}, nullptr},
      {"a copy of the whole store", whole, true, {"000005.ldb", "000006.sst", "000007.log"}, {}, nullptr},
      {"a copy of a store without tables", manifest_of({edit(7, 8, {})}), true, {"000007.log"}, {}, nullptr},
      {"a copy with a record cut short at the end", manifest_of({edit(7, 8, {5})}, std::string("\0\0\0\0\x40\0\x01", 7) + "edit"),
       true, {"000005.ldb", "000007.log"}, {}, nullptr},
      {"a table it removed", manifest_of({edit(7, 8, {5, 6}), std::string("\x06\x00\x06", 3)}), true,
       {"000005.ldb", "000007.log"}, {}, nullptr},
      {"a copy stopped in its first open", whole, true, {"000005.ldb", "000006.sst", "000007.log"},
       {"000008.ldb", "000009.log"}, nullptr},
      {"a table of its own among linked ones", whole, true, {"000005.ldb", "000007.log"}, {"000006.sst"}, lone},
      {"another store's beside tables of its own", whole, true, {}, {"000005.ldb", "000006.sst", "000007.log"},
       lone},
      {"another store's in a store with only a log", manifest_of({edit(9, 10, {})}), true, {}, {"000003.log"},
       lone},
      {"another store's naming tables not here", whole, true, {"000007.log"}, {"000003.log"}, lone},
      {"an older file of its own it does not name", whole, true, {"000005.ldb", "000006.sst", "000007.log"},
       {"000004.ldb"}, lone},
      {"a log it names of its own", whole, true, {"000005.ldb", "000006.sst"}, {"000007.log"}, lone},
      {"not a manifest", "edits", true, {"000005.ldb", "000006.sst", "000007.log"}, {},
       "has another hard link and is damaged, not read"},
      {"a manifest without its log", manifest_of({std::string("\x03\x08\x04\x01", 4)}), true, {}, {},
       "has another hard link and is damaged, not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("db/MANIFEST-000004", c.manifest);
    dir.mkdir("other");
    const std::string manifest = dir.file("db/MANIFEST-000004");
    if (c.manifest_linked) {
      ASSERT_EQ(::link(manifest.c_str(), dir.file("other/MANIFEST-000004").c_str()), 0);
    }
    for (const std::string& file : c.own) dir.write("db/" + file, "own");
    for (const std::string& file : c.linked) {
      dir.write("other/" + file, "linked");
      ASSERT_EQ(::link(dir.file("other/" + file).c_str(), dir.file("db/" + file).c_str()), 0);
    }
    ConfinedEnv env(dir.file("db"));
    leveldb::SequentialFile* file = nullptr;
    const leveldb::Status opened = env.NewSequentialFile(manifest, &file);
    std::unique_ptr<leveldb::SequentialFile> reading(file);
    if (c.refused == nullptr) {
      EXPECT_EQ(opened.ToString(), "OK");
      EXPECT_EQ(env.refusal().ToString(), "OK");
      // Read from its start, whatever was read to decide.
      char scratch[8];
      leveldb::Slice got;
      ASSERT_TRUE(reading->Read(sizeof scratch, &got, scratch).ok());
      EXPECT_EQ(got.ToString(), c.manifest.substr(0, sizeof scratch));
      continue;
    }
    const std::string refused = "IO error: " + manifest + ": " + c.refused;
    EXPECT_EQ(opened.ToString(), refused);
    EXPECT_EQ(reading, nullptr);
    EXPECT_EQ(env.refusal().ToString(), refused);
    leveldb::WritableFile* made = nullptr;
    EXPECT_EQ(env.NewWritableFile(dir.file("db/MANIFEST-000007"), &made).ToString(), refused);
    EXPECT_FALSE(dir.exists("db/MANIFEST-000007"));
  }
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names_in(const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  for (const std::string& name : listed) {
    if (name != "." && name != "..") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The directory is the one held since the layer started: put aside and a
// link to another directory put at its path, every file is still made,
// read, listed, renamed, removed and locked in the one held, and nothing
// changes in what the path leads to now. A link at the path when the layer
// starts is refused, and so is every change.
TEST(ConfinedEnv, TheDirectoryHeldIsTheOneChanged) {
  ScratchDir dir;
  dir.write("db/000003.log", "rows");
  dir.write("other/000003.log", "theirs");
  const std::string db = dir.file("db");
  const std::string theirs = bytes_and_time(dir.file("other/000003.log"));
  ConfinedEnv env(db);
  ASSERT_EQ(::rename(db.c_str(), dir.file("aside").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("other").c_str(), db.c_str()), 0);

  leveldb::WritableFile* made = nullptr;
  ASSERT_EQ(env.NewWritableFile(db + "/000004.log", &made).ToString(), "OK");
  std::unique_ptr<leveldb::WritableFile> file(made);
  ASSERT_TRUE(file->Append("new").ok());
  ASSERT_TRUE(file->Sync().ok());
  ASSERT_TRUE(file->Close().ok());
  leveldb::SequentialFile* read = nullptr;
  ASSERT_EQ(env.NewSequentialFile(db + "/000003.log", &read).ToString(), "OK");
  std::unique_ptr<leveldb::SequentialFile> reading(read);
  char scratch[16];
  leveldb::Slice got;
  ASSERT_TRUE(reading->Read(sizeof scratch, &got, scratch).ok());
  EXPECT_EQ(got.ToString(), "rows");
  uint64_t size = 0;
  EXPECT_EQ(env.GetFileSize(db + "/000004.log", &size).ToString(), "OK");
  EXPECT_EQ(size, 3u);
  EXPECT_TRUE(env.FileExists(db + "/000004.log"));
  std::vector<std::string> listed;
  EXPECT_EQ(env.GetChildren(db, &listed).ToString(), "OK");
  EXPECT_EQ(names_in(listed), (std::vector<std::string>{"000003.log", "000004.log"}));
  EXPECT_EQ(env.RenameFile(db + "/000004.log", db + "/000005.log").ToString(), "OK");
  EXPECT_EQ(env.RemoveFile(db + "/000003.log").ToString(), "OK");
  leveldb::FileLock* lock = nullptr;
  ASSERT_EQ(env.LockFile(db + "/LOCK", &lock).ToString(), "OK");
  EXPECT_TRUE(env.UnlockFile(lock).ok());
  EXPECT_EQ(env.CreateDir(db).ToString(), "OK");

  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("aside"))) aside.push_back(e.path().filename());
  EXPECT_EQ(names_in(aside), (std::vector<std::string>{"000005.log", "LOCK"}));
  EXPECT_EQ(dir.read("aside/000005.log"), "new");
  std::vector<std::string> other;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("other"))) other.push_back(e.path().filename());
  EXPECT_EQ(other, std::vector<std::string>{"000003.log"});
  EXPECT_EQ(bytes_and_time(dir.file("other/000003.log")), theirs);

  ConfinedEnv linked(db);
  const std::string refused = "IO error: " + db + ": a symbolic link, not followed";
  EXPECT_EQ(linked.refusal().ToString(), refused);
  EXPECT_EQ(linked.NewWritableFile(db + "/000006.log", &made).ToString(), refused);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(linked.NewSequentialFile(db + "/000003.log", &read).ToString(), refused);
  EXPECT_EQ(linked.GetChildren(db, &listed).ToString(), refused);
  EXPECT_EQ(linked.LockFile(db + "/LOCK", &lock).ToString(), refused);
  EXPECT_EQ(linked.RemoveFile(db + "/000003.log").ToString(), refused);
  EXPECT_EQ(bytes_and_time(dir.file("other/000003.log")), theirs);
  EXPECT_FALSE(dir.exists("other/000006.log"));
  EXPECT_FALSE(dir.exists("other/LOCK"));
}

// Sets the process's descriptor limit so that the next open fails with
// EMFILE, for as long as it lives.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit saved_{};
};

// leveldb passes over a log it cannot read at its open, and then removes
// it: a failure to read a file at the open, other than a missing file, is
// kept, and from then on nothing in the directory changes.
TEST(ConfinedEnv, AFileThatCannotBeReadAtTheOpenStopsEveryChange) {
  ScratchDir dir;
  dir.write("db/000003.log", "rows");
  const std::string log = dir.file("db/000003.log"), next = dir.file("db/000004.log");
  {
    ConfinedEnv env(dir.file("db"));
    leveldb::SequentialFile* file = nullptr;
    EXPECT_EQ(env.NewSequentialFile(dir.file("db/000002.log"), &file).ToString(),
              "NotFound: " + dir.file("db/000002.log") + ": " + std::strerror(ENOENT));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(env.refusal().ToString(), "OK");
  }
  ConfinedEnv env(dir.file("db"));
  leveldb::SequentialFile* file = nullptr;
  leveldb::Status opened;
  {
    NoDescriptorLeft limit;
    opened = env.NewSequentialFile(log, &file);
  }
  const std::string failed = "IO error: " + log + ": " + std::strerror(EMFILE);
  EXPECT_EQ(opened.ToString(), failed);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(env.refusal().ToString(), failed);
  leveldb::WritableFile* made = nullptr;
  EXPECT_EQ(env.NewWritableFile(next, &made).ToString(), failed);
  EXPECT_EQ(made, nullptr);
  EXPECT_FALSE(dir.exists("db/000004.log"));
  EXPECT_EQ(env.RemoveFile(log).ToString(), failed);
  EXPECT_EQ(env.RenameFile(log, next).ToString(), failed);
  EXPECT_EQ(dir.read("db/000003.log"), "rows");
}

std::string read_at(const leveldb::RandomAccessFile& file, uint64_t offset, size_t n) {
  std::string scratch(n, '\0');
  leveldb::Slice got;
  const leveldb::Status s = file.Read(offset, n, &got, scratch.data());
  return s.ok() ? got.ToString() : s.ToString();
}

// A table is read from a map while the process has maps left, else through
// its descriptor while it may keep one, else through a descriptor opened for
// each read, which reads only the file it was opened as.
TEST(ConfinedEnv, ATableIsReadFromWhatTheLimitsLeave) {
  ScratchDir dir;
  struct Case {
    int maps, fds;
    std::string after_a_link, after_a_replacement;
  };
  const std::string table = dir.file("db/000005.ldb");
  const Case cases[] = {
      {1, 1, "cdef", "cdef"},
      {0, 1, "cdef", "cdef"},
      {0, 0, "IO error: " + table + ": a symbolic link, not followed",
       "IO error: " + table + ": replaced since it was opened, not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maps) + " maps, " + std::to_string(c.fds) + " descriptors");
    dir.write("db/000005.ldb", "abcdefgh");
    dir.write("other", "ABCDEFGH");
    FileLimiter maps(c.maps), fds(c.fds);
    ConfinedEnv env(dir.file("db"), &maps, &fds);
    leveldb::RandomAccessFile* opened = nullptr;
    ASSERT_TRUE(env.NewRandomAccessFile(table, &opened).ok());
    std::unique_ptr<leveldb::RandomAccessFile> file(opened);
    EXPECT_EQ(read_at(*file, 2, 4), "cdef");
    ASSERT_EQ(::rename(table.c_str(), dir.file("aside").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("other").c_str(), table.c_str()), 0);
    EXPECT_EQ(read_at(*file, 2, 4), c.after_a_link);
    ASSERT_EQ(::rename(dir.file("other").c_str(), table.c_str()), 0);
    EXPECT_EQ(read_at(*file, 2, 4), c.after_a_replacement);
    EXPECT_EQ(env.refusal().ToString(), "OK");
  }
  // A map or a descriptor is given back with its file.
  FileLimiter one(1), none(0);
  {
    ConfinedEnv env(dir.file("db"), &one, &one);
    leveldb::RandomAccessFile* file = nullptr;
    ASSERT_TRUE(env.NewRandomAccessFile(table, &file).ok());
    delete file;
  }
  EXPECT_TRUE(one.acquire());
  EXPECT_FALSE(one.acquire());
  one.release();
  ConfinedEnv env(dir.file("db"), &none, &one);
  leveldb::RandomAccessFile* file = nullptr;
  ASSERT_TRUE(env.NewRandomAccessFile(table, &file).ok());
  delete file;
  EXPECT_TRUE(one.acquire());
}

// What is appended reaches the file in order, whatever the sizes of the
// pieces against the buffer, once flushed, synced or closed; a manifest's
// sync syncs the directory too; the log writes one line per entry.
TEST(ConfinedEnv, WrittenBytesReachTheFile) {
  ScratchDir dir;
  dir.mkdir("db");
  ConfinedEnv env(dir.file("db"));
  for (const char* name : {"000009.log", "MANIFEST-000010"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file("db/" + std::string(name));
    leveldb::WritableFile* opened = nullptr;
    ASSERT_TRUE(env.NewWritableFile(path, &opened).ok());
    std::unique_ptr<leveldb::WritableFile> file(opened);
    std::string all;
    for (size_t size : {10, 65530, 1, 70000, 65536, 5}) {
      const std::string piece(size, static_cast<char>('a' + all.size() % 26));
      ASSERT_TRUE(file->Append(piece).ok());
      all += piece;
    }
    ASSERT_TRUE(file->Sync().ok());
    EXPECT_EQ(dir.read("db/" + std::string(name)), all);
    ASSERT_TRUE(file->Append("tail").ok());
    ASSERT_TRUE(file->Close().ok());
    EXPECT_EQ(dir.read("db/" + std::string(name)), all + "tail");
    // Made anew: what stood there is emptied.
    ASSERT_TRUE(env.NewWritableFile(path, &opened).ok());
    file.reset(opened);
    ASSERT_TRUE(file->Close().ok());
    EXPECT_EQ(dir.read("db/" + std::string(name)), "");
  }
  leveldb::Logger* logger = nullptr;
  ASSERT_TRUE(env.NewLogger(dir.file("db/LOG"), &logger).ok());
  log(logger, "first %d", 1);
  log(logger, "%s", std::string(3000, 'x').c_str());
  delete logger;
  const std::string logged = dir.read("db/LOG");
  const size_t first_end = logged.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_TRUE(logged.substr(0, first_end).ends_with(" first 1")) << logged;
  EXPECT_TRUE(logged.ends_with(" " + std::string(3000, 'x') + "\n")) << logged;
  EXPECT_EQ(logged.find('\n', first_end + 1), logged.size() - 1);
}

}  // namespace
}  // namespace vectordb
