/*
 * Exercises LocalFileSystem, which maps slash-separated paths onto a base folder, and
 * ChildProcess, which starts programs such as rg. Most tests use LocalFsTest, which creates a file
 * system over a fresh scratch folder before each test, then call resolve_path, stat, read, write,
 * remove, remove_all, replace or ensure_parent_dirs and compare file contents or error text. Other
 * tests cover the confined link mode, creation failures and the rg probe, and the signals,
 * lifetime, input and program lookup of spawned children. PATH, umask, signal actions, resource
 * limits and the working folder are process-wide, and each test that changes one puts it back.
 */
#include "ghcore/plugins/localfs/localfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "ghcore/plugins/localfs/process.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace ghcore {
namespace {

using halvex::base::os_error_text;
using halvex::testing::ScratchDir;

// Sets PATH for the lifetime of the object.
class PathOverride {
 public:
  // Saves PATH only when it was set, so the destructor can tell an unset PATH from an empty one
  // and restore exactly that.
  explicit PathOverride(const std::string& value) {
    const char* old = ::getenv("PATH");
    if (old) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Empty when PATH was unset at construction; the destructor then unsets it again.
  std::optional<std::string> saved_;
};

template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().to_string();
}

// LocalFileSystem is held in an optional so SetUp can fill it from the Result of create.
class LocalFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir.path());
    ASSERT_TRUE(made.ok()) << error_text(made);
    fs.emplace(std::move(made).value());
  }
  ScratchDir dir;
  std::optional<LocalFileSystem> fs;
};

TEST(GhcoreError, DisplayTexts) {
  struct Case {
    Error error;
    const char* text;
  };
  // Each kind prints its fixed prefix and then the message; InvalidPattern shares the
  // invalid-operation text. The quorum error gives successes out of the total and the required
  // count, then lists each failure with the quotes inside messages escaped.
  const Case cases[] = {
      {Error(ErrorKind::NotFound, "x"), "not found: x"},
      {Error(ErrorKind::AlreadyExists, "x"), "already exists: x"},
      {Error(ErrorKind::PermissionDenied, "x"), "permission denied: x"},
      {Error(ErrorKind::InvalidPath, "x"), "invalid path: x"},
      {Error(ErrorKind::NotADirectory, "x"), "not a directory: x"},
      {Error(ErrorKind::IsADirectory, "x"), "is a directory: x"},
      {Error(ErrorKind::DirectoryNotEmpty, "x"), "directory not empty: x"},
      {Error(ErrorKind::InvalidOperation, "x"), "invalid operation: x"},
      {Error(ErrorKind::InvalidPattern, "x"), "invalid operation: x"},
      {Error(ErrorKind::Io, "x"), "I/O error: x"},
      {Error(ErrorKind::Plugin, "x"), "plugin error: x"},
      {Error(ErrorKind::Configuration, "x"), "configuration error: x"},
      {Error(ErrorKind::MountPointNotFound, "x"), "mount point not found: x"},
      {Error(ErrorKind::MountPointExists, "x"), "mount point already exists: x"},
      {Error(ErrorKind::Serialization, "x"), "serialization error: x"},
      {Error(ErrorKind::Network, "x"), "network error: x"},
      {Error(ErrorKind::Timeout, "x"), "operation timed out: x"},
      {Error(ErrorKind::WouldBlock, "x"), "operation would block: x"},
      {Error(ErrorKind::ContextMissing, "x"), "filesystem context missing: x"},
      {Error(ErrorKind::Internal, "x"), "internal error: x"},
      {Error::sync_write_quorum_failed(1, 3, 2, {{"b1", "io", "disk \"full\""}, {"b2", "net", "down"}}),
       "sync write quorum failed: 1/3 backups succeeded (required 2); failures: "
       "[SyncWriteFailureDetail { backend: \"b1\", kind: \"io\", message: \"disk \\\"full\\\"\" }, "
       "SyncWriteFailureDetail { backend: \"b2\", kind: \"net\", message: \"down\" }]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST_F(LocalFsTest, ResolvePath) {
  const std::string base = dir.path();
  struct Case {
    std::string path;
    std::string expected;  // local path, or the error text
  };
  // The empty path and "/" map to the base, and leading slashes are dropped. "." segments, doubled
  // slashes and trailing slashes stay as written, and a name that merely starts with ".." is
  // allowed. Any ".." segment, a leading "//" or an embedded NUL is refused.
  const Case cases[] = {
      {"", base},
      {"/", base},
      {"a/b", base + "/a/b"},
      {"/a/b", base + "/a/b"},
      {"./a", base + "/./a"},
      {"a//b", base + "/a//b"},
      {"docs/", base + "/docs/"},
      {"..x/y", base + "/..x/y"},
      {"//a", "invalid path: //a"},
      {"../a", "invalid path: ../a"},
      {"a/../b", "invalid path: a/../b"},
      {"a/..", "invalid path: a/.."},
      {"/..", "invalid path: /.."},
      {std::string("a\0b", 3), std::string("invalid path: a\0b", 17)},
  };
  for (const auto& c : cases) {
    auto r = fs->resolve_path(c.path);
    EXPECT_EQ(r.ok() ? r.value() : error_text(r), c.expected) << c.path;
  }
}

TEST_F(LocalFsTest, StatNamesAndTypes) {
  dir.write("docs/a.md", "hello");
  ASSERT_EQ(::symlink((dir / "docs").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  struct Case {
    const char* path;
    const char* name;
    bool is_dir;
  };
  // stat names an entry by its last real segment, skipping trailing slashes and "."; the root is
  // named "" for the empty path and "/" for "/". The link to docs reports as a directory, and
  // modes are 493 (0755) for directories and 420 (0644) for files.
  const Case cases[] = {
      {"docs/", "docs", true}, {"docs", "docs", true}, {"/docs/a.md", "a.md", false}, {"", "", true},
      {"/", "/", true},        {"link", "link", true}, {"docs/./a.md", "a.md", false}, {"docs/.", "docs", true},
  };
  for (const auto& c : cases) {
    auto r = fs->stat(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << error_text(r);
    EXPECT_EQ(r->name, c.name) << c.path;
    EXPECT_EQ(r->is_dir, c.is_dir) << c.path;
    EXPECT_EQ(r->mode, c.is_dir ? 493u : 420u) << c.path;
  }
  auto file = fs->stat("docs/a.md");
  ASSERT_TRUE(file.ok());
  // Size and modification time must match what the OS reports, with nanoseconds narrowed to 32
  // bits.
  struct ::stat st;
  ASSERT_EQ(::stat((dir / "docs/a.md").c_str(), &st), 0);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->mod_time.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(file->mod_time.tv_nsec, static_cast<uint32_t>(st.st_mtim.tv_nsec));

  EXPECT_EQ(error_text(fs->stat("nope/x")), "not found: nope/x");
  // stat follows links, so a link to a missing target is itself not found.
  EXPECT_EQ(error_text(fs->stat("dangling")), "not found: dangling");
  EXPECT_EQ(error_text(fs->stat("a/../b")), "invalid path: a/../b");
}

TEST_F(LocalFsTest, ReadSlices) {
  dir.write("f", "abcdef");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t offset, size;
    const char* expected;
  };
  // Size 0 means up to the end. Reads that start at or past the end give an empty result, not a
  // failure, and large offsets and sizes are not added into a wrapped value: offset 1 with size
  // max still gives "bcdef".
  const Case cases[] = {
      {0, 0, "abcdef"}, {2, 0, "cdef"}, {6, 0, ""},    {10, 0, ""},       {2, 3, "cde"},
      {4, 100, "ef"},   {1, max, "bcdef"}, {max, max, ""}, {max, 0, ""}, {0, 6, "abcdef"},
  };
  for (const auto& c : cases) {
    auto r = fs->read("f", c.offset, c.size);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r.value(), c.expected) << c.offset << "+" << c.size;
  }
  dir.mkdir("d");
  EXPECT_EQ(error_text(fs->read("d", 0, 0)), "plugin error: is a directory: d");
  EXPECT_EQ(error_text(fs->read("/missing", 0, 0)), "not found: /missing");
}

TEST_F(LocalFsTest, ReadAndWriteRefuseFifoWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A FIFO is refused as not a regular file rather than being read.
  EXPECT_EQ(error_text(fs->read("pipe", 0, 0)), "plugin error: failed to read file: not a regular file");
  // No reader: the non-blocking open fails at once instead of waiting.
  EXPECT_EQ(error_text(fs->write("pipe", "x", 0, WriteMode::CreateOrTruncate)),
            "plugin error: failed to open file: " + os_error_text(ENXIO));
}

TEST_F(LocalFsTest, WriteModes) {
  struct Case {
    const char* name;
    WriteMode mode;
    uint64_t offset;
    bool existing;  // the target holds "abcdef" before the write
    std::string expected;  // content afterwards, or the error text
  };
  // WriteAt overwrites in place and fills any gap past the end with zero bytes; Append ignores the
  // offset; Truncate and CreateOrTruncate replace the content. Modes that need an existing file
  // report a missing one as not found, and CreateNew refuses an existing one with EEXIST. An
  // offset of the largest uint64 fails the seek with EINVAL.
  const Case cases[] = {
      {"write-at 3", WriteMode::WriteAt, 3, true, "abcXYf"},
      {"write-at 0", WriteMode::WriteAt, 0, true, "XYcdef"},
      {"write-at past end", WriteMode::WriteAt, 8, true, std::string("abcdef\0\0XY", 10)},
      {"append", WriteMode::Append, 3, true, "abcdefXY"},
      {"truncate", WriteMode::Truncate, 3, true, "XY"},
      {"create-or-truncate", WriteMode::CreateOrTruncate, 3, true, "XY"},
      {"create-new existing", WriteMode::CreateNew, 0, true,
       "plugin error: failed to open file: " + os_error_text(EEXIST)},
      {"create-or-truncate new", WriteMode::CreateOrTruncate, 0, false, "XY"},
      {"create-new new", WriteMode::CreateNew, 0, false, "XY"},
      {"append missing", WriteMode::Append, 0, false, "not found: t"},
      {"truncate missing", WriteMode::Truncate, 0, false, "not found: t"},
      {"write-at missing", WriteMode::WriteAt, 0, false, "not found: t"},
      {"seek beyond off_t", WriteMode::WriteAt, std::numeric_limits<uint64_t>::max(), true,
       "plugin error: failed to seek: " + os_error_text(EINVAL)},
  };
  for (const auto& c : cases) {
    // Removes t so each case starts from its own existing flag.
    std::filesystem::remove(dir / "t");
    if (c.existing) dir.write("t", "abcdef");
    auto r = fs->write("t", "XY", c.offset, c.mode);
    if (r.ok()) {
      // Every successful write reports the two bytes of "XY".
      EXPECT_EQ(r.value(), 2u) << c.name;
      EXPECT_EQ(dir.read("t"), c.expected) << c.name;
    } else {
      EXPECT_EQ(error_text(r), c.expected) << c.name;
    }
  }
}

TEST_F(LocalFsTest, WriteFailures) {
  dir.mkdir("d");
  // Writing to a directory is refused, and a regular file used as a parent fails at open with
  // ENOTDIR.
  EXPECT_EQ(error_text(fs->write("d", "x", 0, WriteMode::CreateOrTruncate)), "plugin error: is a directory: d");
  // A missing parent is reported by its absolute local path.
  EXPECT_EQ(error_text(fs->write("/nodir/sub/f", "x", 0, WriteMode::CreateNew)),
            "not found: " + dir.path() + "/nodir/sub");
  dir.write("file", "x");
  EXPECT_EQ(error_text(fs->write("file/f", "x", 0, WriteMode::CreateNew)),
            "plugin error: failed to open file: " + os_error_text(ENOTDIR));
  EXPECT_EQ(error_text(fs->write("../f", "x", 0, WriteMode::CreateNew)), "invalid path: ../f");
}

TEST_F(LocalFsTest, WriteCreatesWithUmaskedPermissions) {
  // The umask is fixed at 022, so the new file must come out as 0644.
  mode_t old = ::umask(022);
  ASSERT_TRUE(fs->write("new", "x", 0, WriteMode::CreateNew).ok());
  ::umask(old);
  struct ::stat st;
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LocalFsTest, Remove) {
  dir.mkdir("empty");
  dir.write("full/x", "1");
  dir.write("f", "1");
  // remove deletes a file or an empty directory; a directory with contents is refused and left
  // whole.
  EXPECT_TRUE(fs->remove("empty").ok());
  EXPECT_FALSE(dir.exists("empty"));
  EXPECT_EQ(error_text(fs->remove("full")), "plugin error: directory not empty: full");
  EXPECT_TRUE(dir.exists("full/x"));
  EXPECT_TRUE(fs->remove("f").ok());
  EXPECT_FALSE(dir.exists("f"));
  EXPECT_EQ(error_text(fs->remove("f")), "not found: f");
}

TEST_F(LocalFsTest, RemoveAll) {
  ScratchDir outside;
  outside.write("keep/me", "1");
  dir.write("tree/a/b/c", "1");
  dir.write("tree/d", "1");
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "tree/a/out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "top").c_str()), 0);
  // remove_all deletes the whole tree, including the link inside it, while the folder that link
  // points to is kept.
  EXPECT_TRUE(fs->remove_all("tree").ok());
  EXPECT_FALSE(dir.exists("tree"));
  // A link at the path goes itself; links inside are never followed.
  EXPECT_TRUE(fs->remove_all("top").ok());
  EXPECT_FALSE(dir.exists("top"));
  EXPECT_EQ(outside.read("keep/me"), "1");
  // A second call on the removed tree is not found, and on a regular file it fails with ENOTDIR.
  EXPECT_EQ(error_text(fs->remove_all("tree")), "not found: tree");
  dir.write("plain", "1");
  EXPECT_EQ(error_text(fs->remove_all("plain")), "plugin error: failed to remove: " + os_error_text(ENOTDIR));
}

TEST_F(LocalFsTest, Replace) {
  dir.write("from", "new");
  dir.write("to", "old");
  dir.mkdir("d");
  // replace moves from onto to, overwriting it, so from is gone afterwards.
  EXPECT_TRUE(fs->replace("from", "to").ok());
  EXPECT_EQ(dir.read("to"), "new");
  EXPECT_FALSE(dir.exists("from"));
  EXPECT_EQ(error_text(fs->replace("from", "to")), "not found: from");
  // A directory source is an invalid operation and a directory target is-a-directory; a missing
  // target parent is named by its absolute local path.
  EXPECT_EQ(error_text(fs->replace("d", "to")), "invalid operation: replace only supports files in localfs");
  EXPECT_EQ(error_text(fs->replace("to", "d")), "is a directory: d");
  EXPECT_EQ(error_text(fs->replace("to", "x/y/z")), "not found: " + dir.path() + "/x/y");
}

TEST_F(LocalFsTest, EnsureParentDirs) {
  mode_t old = ::umask(022);
  // Called twice to show that existing folders are accepted; only the parents are made, never the
  // file itself.
  EXPECT_TRUE(fs->ensure_parent_dirs("a/b/c.txt", 0700).ok());
  EXPECT_TRUE(fs->ensure_parent_dirs("a/b/c.txt", 0700).ok());
  ::umask(old);
  struct ::stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // the default, not the argument
  EXPECT_FALSE(dir.exists("a/b/c.txt"));
  // An empty path has no parent to make and succeeds.
  EXPECT_TRUE(fs->ensure_parent_dirs("", 0755).ok());
  dir.write("file", "x");
  EXPECT_EQ(error_text(fs->ensure_parent_dirs("file/x/y", 0755)),
            "plugin error: failed to create parent directories: " + os_error_text(ENOTDIR));
}

// Where a path leads below a confined base: links inside followed, by
// their absolute targets (the base named by its path) and relative ones,
// ".." in a target climbing from the link's folder; a way out refused
// wherever it goes; what does not exist yet kept as names, a link that
// dangles among them.
TEST(ConfinedLocalFs, BeneathFollowsLinksInsideAndRefusesAWayOut) {
  ScratchDir dir, outside;
  dir.write("base/docs/a.md", "a");
  outside.write("x", "x");
  const std::string base = dir / "base";
  ASSERT_EQ(::symlink((base + "/docs").c_str(), (base + "/in").c_str()), 0);
  ASSERT_EQ(::symlink("docs", (base + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("../docs/a.md", (base + "/docs/up").c_str()), 0);
  ASSERT_EQ(::symlink("..", (base + "/docs/top").c_str()), 0);
  ASSERT_EQ(::symlink("../../base/docs", (base + "/docs/around").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (base + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (base + "/loop").c_str()), 0);
  // The third argument names the rg program, and Links::Confined turns on the link checks through
  // beneath.
  auto made = LocalFileSystem::create(halvex::testing::local_fs_owner(), base, "rg", LocalFileSystem::Links::Confined);
  ASSERT_TRUE(made.ok()) << error_text(made);
  using Astray = LocalFileSystem::Astray;
  struct Case {
    const char* path;
    bool allow_missing;
    std::string want;  // "rel|missing", or why it strays
  };
  // A result joins the path relative to the base and the part still missing. With allow_missing,
  // "in/new/x.md" resolves in to docs and keeps "/new/x.md" as missing; without it the same path
  // is Missing. docs/top leads to the base itself, whose relative form is empty, and the self-link
  // loop is Missing.
  const Case cases[] = {
      {"docs/a.md", false, "docs/a.md|"},
      {"/in/a.md", false, "docs/a.md|"},
      {"rel/./a.md", false, "docs/a.md|"},
      {"docs/up", false, "docs/a.md|"},
      {"docs/top", false, "|"},
      {"docs/top/x", true, "|/x"},
      // Out and back in is a way out all the same.
      {"docs/around", false, "escapes"},
      {"out", false, "escapes"},
      {"out/x", true, "escapes"},
      {"dangling", false, "missing"},
      {"dangling", true, "|/dangling"},
      {"in/new/x.md", true, "docs|/new/x.md"},
      {"in/new/x.md", false, "missing"},
      {"docs/a.md/x", true, "docs/a.md|/x"},
      {"loop", false, "missing"},
      {"", false, "|"},
  };
  for (const Case& c : cases) {
    auto way = made->beneath(c.path, c.allow_missing);
    // Each error is reduced to its reason; any reason other than Escapes or Missing reads as
    // "system".
    const std::string got = way.ok() ? way->rel + "|" + way->missing
                            : way.error().why == Astray::Escapes ? "escapes"
                            : way.error().why == Astray::Missing ? "missing"
                                                                 : "system";
    EXPECT_EQ(got, c.want) << c.path << (c.allow_missing ? " (may be missing)" : "");
  }
  // What it opens and writes stays below the base; a link out is no way,
  // where one followed as links are (the same base) reads through it.
  EXPECT_EQ(error_text(made->read("in/a.md", 0, 0)), "<ok>");
  // A link leading out reads as not found for every operation, not as a separate error.
  EXPECT_EQ(error_text(made->read("out/x", 0, 0)), "not found: out/x");
  EXPECT_EQ(error_text(made->stat("out")), "not found: out");
  EXPECT_EQ(error_text(made->read_dir("out", std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
            "not found: out");
  EXPECT_EQ(error_text(made->grep("out", "x", true, false, std::nullopt, std::nullopt, std::nullopt)),
            "not found: out");
  // ensure_parent_dirs follows the inside link and makes docs/made, but makes nothing through the
  // link leading out.
  EXPECT_TRUE(made->ensure_parent_dirs("in/made/f.md", 0755).ok());
  EXPECT_TRUE(dir.exists("base/docs/made"));
  EXPECT_FALSE(made->ensure_parent_dirs("out/made/f.md", 0755).ok());
  EXPECT_FALSE(outside.exists("made"));
  // Created with the default links setting, the same base follows the outside link and reads its
  // file.
  auto followed = LocalFileSystem::create(halvex::testing::local_fs_owner(), base);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(*followed->read("out/x", 0, 0), "x");
}

TEST(LocalFsCreate, Failures) {
  ScratchDir dir;
  dir.write("file", "x");
  // create checks the base: a regular file or a missing path fails, with the full path in the
  // message.
  EXPECT_EQ(error_text(LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "file")),
            "plugin error: base path is not a directory: " + (dir / "file"));
  EXPECT_EQ(error_text(LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "missing")),
            "plugin error: base path does not exist: " + (dir / "missing"));
}

TEST(LocalFsCreate, CanonicalBaseAndRgProbe) {
  ScratchDir dir;
  dir.mkdir("real");
  // The base is passed through a link with a trailing slash; base() must return the real folder
  // behind it.
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
  // Stand-in programs make the probe independent of the host's rg.
  dir.write("good/rg", "#!/bin/sh\nexit 0\n");
  dir.write("bad/rg", "#!/bin/sh\nexit 3\n");
  ::chmod((dir / "good/rg").c_str(), 0755);
  ::chmod((dir / "bad/rg").c_str(), 0755);
  struct Case {
    std::string path;
    bool available;
  };
  // PATH holds one folder per case: an rg that exits 0 counts as available, while one that exits 3
  // or a folder with no rg does not.
  const Case cases[] = {{dir / "good", true}, {dir / "bad", false}, {dir / "empty", false}};
  for (const auto& c : cases) {
    // Restores PATH at the end of each iteration.
    PathOverride path(c.path);
    auto fs = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "alias/");
    ASSERT_TRUE(fs.ok()) << error_text(fs);
    EXPECT_EQ(fs->base(), dir / "real");
    EXPECT_EQ(fs->rg_available(), c.available) << c.path;
  }
}

// The program ignores SIGPIPE and SIGXFSZ; a program it starts (rg, and
// rg's probe) gets them back at their defaults, as a shell would start it.
class LocalFsChildProcess : public ::testing::Test {
 protected:
  // Sets both signals to ignored in this process and saves the old actions, so a child that simply
  // inherited them would show them ignored.
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipe_before_), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &size_before_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &pipe_before_, nullptr);
    ::sigaction(SIGXFSZ, &size_before_, nullptr);
  }
  // The "SigIgn:" mask of a process's /proc/PID/status, its ignored signals.
  static constexpr uint64_t kPipeAndSize = (uint64_t{1} << (SIGPIPE - 1)) | (uint64_t{1} << (SIGXFSZ - 1));

 private:
  // The actions in force before SetUp, put back in TearDown.
  struct sigaction pipe_before_ {}, size_before_ {};
};

// No signal blocked either.
TEST_F(LocalFsChildProcess, StartsWithThePipeAndFileSizeSignalsAtTheirDefaults) {
  // grep reads the child's own status file, so the two matching lines describe the spawned
  // process; the working folder and standard input are empty here.
  auto spawned = localfs::ChildProcess::spawn({"grep", {"^Sig\\(Blk\\|Ign\\):", "/proc/self/status"}, "", ""});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  localfs::ChildProcess child = std::move(spawned).value();
  std::vector<std::string> lines;
  child.read_lines([&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  auto waited = child.wait();
  ASSERT_TRUE(waited.ok());
  ASSERT_EQ(*waited, 0) << child.stderr_bytes();
  ASSERT_EQ(lines.size(), 2u);
  // Skips the seven characters of the field name and the blanks after it, then parses the rest as
  // hexadecimal.
  auto mask = [](const std::string& line) {
    return std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
  };
  ASSERT_TRUE(lines[0].starts_with("SigBlk:")) << lines[0];
  EXPECT_EQ(mask(lines[0]), 0u) << lines[0];
  ASSERT_TRUE(lines[1].starts_with("SigIgn:")) << lines[1];
  // Only the two bits in kPipeAndSize must be clear; other ignored signals are allowed.
  EXPECT_EQ(mask(lines[1]) & kPipeAndSize, 0u) << lines[1];
}

// A child dies with the process that started it, also when that process is
// killed and never reaps it: no rg outlives its halvex.
TEST_F(LocalFsChildProcess, DiesWithTheProcessThatStartedIt) {
  // The starter writes the grandchild's pid here; the reaper closes its own write end after
  // forking, so its read ends at EOF if the starter dies without writing.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // A process that takes in what is left when its own child dies, and
  // answers 0 when the grandchild was killed with it.
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    // As subreaper, this process adopts the grandchild once the starter dies, so it can wait on it
    // and see how it ended; each failed step exits with its own code from 10 to 14.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(10);
    const pid_t starter = ::fork();
    if (starter == 0) {
      // The shell prints its own pid and then execs sleep under that pid, so the reported pid is
      // the long-running grandchild.
      auto spawned = localfs::ChildProcess::spawn({"sh", {"-c", "echo $$; exec sleep 600"}, "", ""});
      if (!spawned.ok()) ::_exit(11);
      // Forwards only the first line and stops reading; the starter then kills itself, so nothing
      // it runs afterwards can stop the grandchild, which has to die with it.
      spawned->read_lines([&](std::string_view pid) {
        const std::string line = std::string(pid) + "\n";
        [[maybe_unused]] auto n = ::write(report[1], line.data(), line.size());
        return false;
      });
      ::kill(::getpid(), SIGKILL);
    }
    ::close(report[1]);
    std::string pid_text;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') pid_text += c;
    ::waitpid(starter, nullptr, 0);
    if (pid_text.empty()) ::_exit(12);
    const pid_t grandchild = static_cast<pid_t>(std::stol(pid_text));
    // Bounded: a grandchild left running is killed and fails the test.
    for (int tries = 0; tries < 6000; ++tries) {
      int status = 0;
      // Polls without blocking: the test passes only if the grandchild ended by SIGKILL, and 6000
      // tries of 10 ms bound the wait to about 60 s.
      if (::waitpid(grandchild, &status, WNOHANG) == grandchild) {
        ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 13);
      }
      ::usleep(10000);
    }
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, nullptr, 0);
    ::_exit(14);
  }
  ::close(report[0]);
  ::close(report[1]);
  // Only the reaper's exit code reaches the test; 0 means the grandchild was killed with its
  // starter.
  int status = 0;
  ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Standard input holds the given bytes, whatever their size, also under a
// file size limit smaller than they are.
TEST_F(LocalFsChildProcess, StandardInputHoldsTheBytesGiven) {
  // The file size limit is process-wide and inherited, so it is set only around spawn and restored
  // right after.
  struct ::rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  std::string big;
  while (big.size() < (3 << 20)) big += "pattern " + std::to_string(big.size()) + "\n";
  struct Case {
    std::string input;
    rlim_t size_limit;
  };
  // A 4-byte limit is smaller than both of the first two inputs; the third, over 3 MiB, checks
  // that a large input arrives whole.
  const Case cases[] = {{"one\ntwo\n", 4}, {std::string(300 * 1024, 'x'), 4}, {big, RLIM_INFINITY}};
  for (const Case& c : cases) {
    struct ::rlimit limit = saved;
    // rlim_cur may not exceed rlim_max, so the wanted value is clipped to it; RLIM_INFINITY thus
    // becomes the hard limit.
    limit.rlim_cur = std::min(c.size_limit, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto spawned = localfs::ChildProcess::spawn({"wc", {"-c"}, "", c.input});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(spawned.ok()) << os_error_text(spawned.error());
    localfs::ChildProcess child = std::move(spawned).value();
    std::string count;
    child.read_lines([&](std::string_view l) {
      count = l;
      return true;
    });
    ASSERT_TRUE(child.wait().ok());
    // wc -c prints the byte count it read, which must equal the input size.
    EXPECT_EQ(count, std::to_string(c.input.size())) << child.stderr_bytes();
  }
}

// The child starts in a folder being searched: a relative program name, or
// a relative or empty entry of PATH, is looked up from our working
// directory, never from the child's, so that no program of that folder runs.
TEST_F(LocalFsChildProcess, RelativeNamesAreOursNotTheSearchedFolders) {
  ScratchDir dir;
  for (const std::string where : {"ours", "searched"}) {
    for (const std::string sub : {"", "/sub"}) {
      dir.write(where + sub + "/prog", "#!/bin/sh\necho " + where + sub + "\n");
      ::chmod((dir / (where + sub + "/prog")).c_str(), 0755);
    }
  }
  dir.mkdir("empty");
  struct Case {
    std::string path;
    std::string program;
    std::string want;  // the program's output, or the error of its start
  };
  // The working folder during the cases is ours. "." or an empty PATH entry, at either end, finds
  // ours/prog; relative PATH entries and program names containing a slash also resolve from ours.
  // "../empty" holds no prog, so the start fails with ENOENT.
  const Case cases[] = {
      {".", "prog", "ours"},
      {":/nonexistent", "prog", "ours"},
      {"/nonexistent:", "prog", "ours"},
      {"sub", "prog", "ours/sub"},
      {"/nonexistent", "./prog", "ours"},
      {"/nonexistent", "sub/prog", "ours/sub"},
      {"../empty", "prog", os_error_text(ENOENT)},
  };
  // getcwd with a null buffer allocates the result; it is freed at the end after changing back.
  char* saved = ::getcwd(nullptr, 0);
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(::chdir((dir / "ours").c_str()), 0);
  for (const Case& c : cases) {
    const std::string name = "PATH=" + c.path + " " + c.program;
    PathOverride path(c.path);
    // The child starts in searched, which holds its own prog scripts; their output must never
    // appear.
    auto spawned = localfs::ChildProcess::spawn({c.program, {}, dir / "searched", ""});
    if (!spawned.ok()) {
      EXPECT_EQ(os_error_text(spawned.error()), c.want) << name;
      continue;
    }
    localfs::ChildProcess child = std::move(spawned).value();
    std::string out;
    child.read_lines([&](std::string_view l) {
      out += l;
      return true;
    });
    EXPECT_TRUE(child.wait().ok()) << name;
    EXPECT_EQ(out, c.want) << name;
  }
  EXPECT_EQ(::chdir(saved), 0);
  ::free(saved);
}

TEST_F(LocalFsChildProcess, TheProbeToo) {
  ScratchDir dir;
  dir.mkdir("base");
  // A stand-in that answers its probe only while it ignores neither signal.
  dir.write("rg", "#!/bin/sh\nmask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                  "[ $(( 0x$mask & " + std::to_string(kPipeAndSize) + " )) -eq 0 ]\n");
  ::chmod((dir / "rg").c_str(), 0755);
  // The third argument gives the rg program by path. The script passes its probe only when it sees
  // neither signal ignored, although this fixture ignores both.
  auto fs = LocalFileSystem::create(halvex::testing::local_fs_owner(), dir / "base", dir / "rg");
  ASSERT_TRUE(fs.ok()) << error_text(fs);
  EXPECT_TRUE(fs->rg_available());
}

TEST_F(LocalFsTest, ExistsNeverFails) {
  dir.write("a", "1");
  // exists turns every failure into false, an invalid path included; the empty path is the base
  // and exists.
  EXPECT_TRUE(fs->exists("a"));
  EXPECT_TRUE(fs->exists(""));
  EXPECT_FALSE(fs->exists("b"));
  EXPECT_FALSE(fs->exists("../a"));
}

TEST(LocalFsPaths, ParentAndFileName) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  // Trailing slashes and "." segments are dropped before the split, and doubled slashes collapse.
  // "/" and "" have neither part, a bare name has parent "", and "." has parent "" but no name.
  const Case cases[] = {
      {"/a/b/c", "/a/b", "c"},   {"/a/b/", "/a", "b"},   {"/a/./b", "/a", "b"}, {"/a/b/.", "/a", "b"},
      {"/a//b", "/a", "b"},      {"/a", "/", "a"},       {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"a", "", "a"},  {".", "", std::nullopt}, {"./a", ".", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localfs::path_parent(c.path), c.parent) << c.path;
    EXPECT_EQ(localfs::path_file_name(c.path), c.name) << c.path;
  }
}

}  // namespace
}  // namespace ghcore
