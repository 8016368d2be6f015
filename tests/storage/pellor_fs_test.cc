#include "storage/pellor_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/os_error.h"
#include "support/failing_writes.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"
#include "support/watched_flushes.h"

namespace halvex::pellor {
namespace {

using halvex::testing::ScratchDir;

template <class T, class E>
std::string error_text(const Result<T, E>& r) {
  return r.ok() ? std::string("<ok>") : std::string(r.error());
}

TEST(PellorUriParse, Table) {
  struct Case {
    std::string uri;
    std::string expected;  // "path|scope word", or the error text
  };
  const Case cases[] = {
      {"pellor://user", "/user|user"},
      {"pellor://user/", "/user|user"},
      {"pellor://resources/abc/.overview.md", "/resources/abc/.overview.md|resources"},
      {"pellor://agent/x", "/agent/x|agent"},
      {"pellor://queue/resources", "/queue/resources|queue"},
      {"pellor://session/e", "/session/e|session"},
      {"pellor://temp/x", "/temp/x|temp"},
      {"pellor://upload/x", "/upload/x|upload"},
      {"pellor://user/a/./b", "/user/a/./b|user"},
      {"pellor://user/a/.", "/user/a/.|user"},
      {"pellor://user/..x/.y", "/user/..x/.y|user"},
      {"pellor://user/a b/%2F/\xC3\xA9t\xC3\xA9", "/user/a b/%2F/\xC3\xA9t\xC3\xA9|user"},
      {"pellor://", "invalid pellor scope: "},
      {"pellor://users/x", "invalid pellor scope: users"},
      {"pellor://User/x", "invalid pellor scope: User"},
      {"PELLOR://user", "not a pellor URI: PELLOR://user"},
      {"pellor:/user", "not a pellor URI: pellor:/user"},
      {"pellor:", "not a pellor URI: pellor:"},
      {"", "not a pellor URI: "},
      {"pellor:///user", "invalid pellor URI: pellor:///user"},
      {"pellor://user/a?b", "invalid pellor URI: pellor://user/a?b"},
      {"pellor://user/a#b", "invalid pellor URI: pellor://user/a#b"},
      {"pellor://user/a\\b", "invalid pellor URI: pellor://user/a\\b"},
      {"pellor://us#er/a", "invalid pellor URI: pellor://us#er/a"},
      {std::string("pellor://user/a\0b", 17), std::string("invalid pellor URI: pellor://user/a\0b", 37)},
      {"pellor://user/..", "pellor URI may not traverse directories: pellor://user/.."},
      {"pellor://user/a/../b", "pellor URI may not traverse directories: pellor://user/a/../b"},
      {"pellor://user/./a", "pellor URI may not traverse directories: pellor://user/./a"},
      {"pellor://user/.", "pellor URI may not traverse directories: pellor://user/."},
      {"pellor://user//a", "pellor URI may not traverse directories: pellor://user//a"},
      {"pellor://user/a//../b", "pellor URI may not traverse directories: pellor://user/a//../b"},
      {"pellor://user/a//b", "pellor URI contains an empty path segment: pellor://user/a//b"},
      {"pellor://user/a/", "pellor URI contains an empty path segment: pellor://user/a/"},
  };
  for (const auto& c : cases) {
    auto r = PellorUri::parse(c.uri);
    std::string got = r.ok() ? r->path + "|" + std::string(scope_word(r->scope)) : r.error();
    EXPECT_EQ(got, c.expected) << c.uri;
    if (r.ok()) {
      EXPECT_EQ(r->raw, c.uri);
    }
  }
}

TEST(PellorFsHelpers, RevisionTempPathAndReceiptText) {
  EXPECT_EQ(content_revision(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(content_revision("hi"), "sha256:8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4");
  base::ManualClock clock(1733900000123);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(sibling_temp_path("/user/memories/records/x.json", clock),
            "/user/memories/records/.halvex-" + pid + "-1733900000123000000.tmp");
  EXPECT_EQ(sibling_temp_path("/user", clock), "/.halvex-" + pid + "-1733900000123000000.tmp");
  EXPECT_EQ(sibling_temp_path("/user/a/./b", clock), "/user/a/.halvex-" + pid + "-1733900000123000000.tmp");
  EXPECT_EQ(debug_text(receipt("delete", "pellor://user/notes/a.md", std::nullopt, std::nullopt, clock)),
            "MutationReceipt { operation: \"delete\", uri: \"pellor://user/notes/a.md\", previous_revision: None, "
            "revision: None, committed_at_unix_ms: 1733900000123 }");
  EXPECT_EQ(debug_text(receipt("write", "pellor://user/\"q\"", "sha256:a", "sha256:b", clock)),
            "MutationReceipt { operation: \"write\", uri: \"pellor://user/\\\"q\\\"\", "
            "previous_revision: Some(\"sha256:a\"), revision: Some(\"sha256:b\"), committed_at_unix_ms: 1733900000123 }");
}

class PellorFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PellorFs::open(halvex::testing::pellor_fs_owner(), dir / "part/pellor", clock);
    ASSERT_TRUE(opened.ok()) << error_text(opened);
    pfs.emplace(std::move(opened).value());
  }
  std::string root() const { return dir / "part/pellor"; }
  std::vector<std::string> names_in(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root() + "/" + rel)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  ScratchDir dir;
  base::ManualClock clock{1733900000123};
  std::optional<PellorFs> pfs;
};

TEST_F(PellorFsTest, WriteAnswersAReceiptAndLeavesNoTemporaryFile) {
  auto r = pfs->write_with_receipt("pellor://user/a/b/c.md", "hi");
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(debug_text(*r),
            "MutationReceipt { operation: \"write\", uri: \"pellor://user/a/b/c.md\", previous_revision: None, "
            "revision: Some(\"sha256:8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4\"), "
            "committed_at_unix_ms: 1733900000123 }");
  EXPECT_EQ(names_in("user/a/b"), std::vector<std::string>{"c.md"});
  EXPECT_EQ(dir.read("part/pellor/user/a/b/c.md"), "hi");

  auto again = pfs->write_with_receipt("pellor://user/a/b/c.md", "hi");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->previous_revision, again->revision);
  auto changed = pfs->write_with_receipt("pellor://user/a/b/c.md", "");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->previous_revision, r->revision);
  EXPECT_EQ(changed->revision, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(names_in("user/a/b"), std::vector<std::string>{"c.md"});

  auto tree = pfs->tree("pellor://user", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(tree.ok()) << error_text(tree);
  std::vector<std::string> rel;
  for (const auto& e : *tree) rel.push_back(e.rel_path + " " + e.path);
  EXPECT_EQ(rel, (std::vector<std::string>{"a /user/a", "a/b /user/a/b", "a/b/c.md /user/a/b/c.md"}));
}

TEST_F(PellorFsTest, WriteWithoutAReceiptSucceedsAndFailsAlike) {
  dir.write("part/pellor/user/d/x", "1");
  dir.write("part/pellor/user/old.md", "old");
  ASSERT_EQ(::mkfifo((root() + "/user/p").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/etc", (root() + "/user/out").c_str()), 0);
  for (const char* uri : {"pellor://user/d", "pellor://user/p", "pellor://user/out/x", "pellor://user/a#b",
                          "pellor://user/new/f.md", "pellor://user/old.md"}) {
    SCOPED_TRACE(uri);
    auto with = pfs->write_with_receipt(uri, "v");
    auto without = pfs->write(uri, "v");
    EXPECT_EQ(error_text(without), with.ok() ? "<ok>" : with.error());
  }
  EXPECT_EQ(dir.read("part/pellor/user/new/f.md"), "v");
  EXPECT_EQ(dir.read("part/pellor/user/old.md"), "v");
  EXPECT_EQ(names_in("user/new"), std::vector<std::string>{"f.md"});
  // A file that already holds the bytes is left as it is; its directory is
  // flushed all the same, as a failed write may have left those bytes there.
  auto inode = [&] {
    struct ::stat st {};
    ::stat((root() + "/user/old.md").c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  {
    testing::WatchedFlushes watch;
    ASSERT_TRUE(pfs->write("pellor://user/old.md", "v").ok());
    EXPECT_EQ(watch.paths(), std::vector<std::string>{root() + "/user"});
  }
  EXPECT_EQ(inode(), before);
  ASSERT_TRUE(pfs->write("pellor://user/old.md", "w").ok());
  EXPECT_EQ(dir.read("part/pellor/user/old.md"), "w");
}

TEST_F(PellorFsTest, WriteOverADirectoryFailsAndWritesNothing) {
  dir.write("part/pellor/user/d/x", "1");
  EXPECT_EQ(error_text(pfs->write_with_receipt("pellor://user/d", "new")), "plugin error: is a directory: /user/d");
  EXPECT_EQ(names_in("user"), std::vector<std::string>{"d"});
}

TEST_F(PellorFsTest, WriteOntoAFifoFailsWithoutBlocking) {
  dir.mkdir("part/pellor/user");
  ASSERT_EQ(::mkfifo((root() + "/user/p").c_str(), 0600), 0);
  EXPECT_EQ(error_text(pfs->write_with_receipt("pellor://user/p", "x")),
            "plugin error: failed to read file: not a regular file: pellor://user/p");
  EXPECT_EQ(names_in("user"), std::vector<std::string>{"p"});
}

TEST_F(PellorFsTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(pfs->write_with_receipt("pellor://user/f.md", "old").ok());
  // A file-size limit makes the write fail part way through.
  struct ::rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct ::rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = pfs->write_with_receipt("pellor://user/f.md", std::string(10000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error_text(r), "plugin error: failed to write: " + base::os_error_text(EFBIG) + ": pellor://user/f.md");
  EXPECT_EQ(names_in("user"), std::vector<std::string>{"f.md"});
  EXPECT_EQ(dir.read("part/pellor/user/f.md"), "old");
}

// What no source can make again reaches the disk before a write answers:
// the file, then its directory, and every directory above one the write
// made, up to the root. The mirror's documents and an assembly's decisions,
// made again when lost, are not flushed.
TEST_F(PellorFsTest, WritesOutsideTheMirrorAreFlushedWithTheirDirectories) {
  dir.mkdir("part/pellor/session/episodes");
  dir.mkdir("part/pellor/session/retrieval-decisions");
  // Below the root, a temporary file's name as "<temp>".
  const auto flushed = [&](const testing::WatchedFlushes& watch) {
    std::vector<std::string> out;
    for (std::string path : watch.paths()) {
      path = path == root() ? "" : path.substr(root().size() + 1);
      const size_t name = path.rfind('/') + 1;
      if (is_sibling_temp_name(path.substr(name))) path = path.substr(0, name) + "<temp>";
      out.push_back(path);
    }
    return out;
  };
  const struct {
    const char* uri;
    std::vector<std::string> flushed;
  } cases[] = {
      {"pellor://session/episodes/e.json", {"session/episodes/<temp>", "session/episodes"}},
      {"pellor://session/episodes/e.json", {"session/episodes/<temp>", "session/episodes"}},  // replaced
      {"pellor://user/a/b/c.md", {"user/a/b/<temp>", "user/a/b", "user/a", "user", ""}},
      {"pellor://queue/resources/r1", {"queue/resources/<temp>", "queue/resources", "queue", ""}},
      {"pellor://resources/r1/doc.md", {}},
      {"pellor://resources/r1/doc.md", {}},
      {"pellor://session/retrieval-decisions/d.json", {}},
      {"pellor://session/retrieval-decisions-x/d.json",
       {"session/retrieval-decisions-x/<temp>", "session/retrieval-decisions-x", "session", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    testing::WatchedFlushes watch;
    auto r = pfs->write_with_receipt(c.uri, std::string("bytes of ") + c.uri);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(flushed(watch), c.flushed);
  }
}

// A flush the disk refuses fails the write, kinded and naming the URI, with
// or without a receipt, and leaves the file as it was: a replaced file holds
// its old bytes again, a new one is gone with the directories the write
// made, and no temporary file stays. Where the file system cannot swap, a
// replaced file was renamed over: it keeps the new bytes, and the write
// fails all the same. The same write sent again while the disk still
// refuses fails again, though the file may already hold its bytes.
TEST_F(PellorFsTest, AFailedFlushIsAFailedWriteAndLeavesTheFileAsItWas) {
  dir.mkdir("part/pellor/user/notes");
  dir.mkdir("part/pellor/queue/resources");
  // Reached through a link, a write takes the full path rather than the
  // one on descriptors.
  std::filesystem::create_directory_symlink(root() + "/user/notes", root() + "/user/linked");
  const struct {
    const char* what;
    const char* failing;  // the end of the flushed paths that fail
    int error;
    bool replacing;
    bool swaps;
    const char* uri;
    const char* left;  // what the file holds after; null when it is gone
  } cases[] = {
      {"file, new", ".tmp", ENOSPC, false, true, "pellor://user/notes/a.md", nullptr},
      {"file, replaced", ".tmp", EIO, true, true, "pellor://user/notes/b.md", "old"},
      {"directory, new", "/user/notes", EIO, false, true, "pellor://user/notes/c.md", nullptr},
      {"directory, replaced", "/user/notes", ENOSPC, true, true, "pellor://user/notes/d.md", "old"},
      {"directory above a made one", "/pellor/user", EIO, false, true, "pellor://user/made/e.md", nullptr},
      {"directories above two made ones", "/pellor/user", EIO, false, true, "pellor://user/made/deeper/f.md",
       nullptr},
      {"cannot swap, directory flush fails", "/queue/resources", EIO, true, false, "pellor://queue/resources/r.json",
       "new"},
      {"cannot swap, directory flush fails, through a link", "/user/notes", EIO, true, false,
       "pellor://user/linked/g.md", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = "part/pellor/" + std::string(c.uri).substr(std::string("pellor://").size());
    const std::string folder = rel.substr(0, rel.rfind('/'));
    for (const bool with_receipt : {true, false}) {
      SCOPED_TRACE(with_receipt ? "with a receipt" : "without");
      if (c.replacing) {
        ASSERT_TRUE(pfs->write(c.uri, "old").ok());
      }
      for (const char* attempt : {"first", "sent again"}) {
        SCOPED_TRACE(attempt);
        const base::StorageFailures before = pfs->failures();
        std::string answered;
        {
          testing::WatchedFlushes watch(c.failing, c.error);
          std::optional<testing::CannotSwap> no_swap;
          if (!c.swaps) no_swap.emplace();
          answered =
              with_receipt ? error_text(pfs->write_with_receipt(c.uri, "new")) : error_text(pfs->write(c.uri, "new"));
        }
        EXPECT_EQ(answered, "plugin error: failed to flush: " + base::os_error_text(c.error) + ": " + c.uri);
        EXPECT_EQ(pfs->failures().since(before),
                  c.error == ENOSPC ? base::FailureKind::StorageFull : base::FailureKind::StorageFault);
        EXPECT_EQ(dir.exists(rel), c.left != nullptr);
        if (c.left != nullptr) {
          EXPECT_EQ(dir.read(rel), c.left);
        }
        // A directory the write made is gone with it: the next write makes
        // it again, and flushes what holds it.
        EXPECT_FALSE(dir.exists("part/pellor/user/made"));
        if (!dir.exists(folder)) continue;
        for (const auto& e : std::filesystem::directory_iterator(dir / folder)) {
          EXPECT_FALSE(is_sibling_temp_name(e.path().filename().string())) << e.path();
        }
      }
    }
  }
}

// A write that fails after making the directories of its file takes them
// away again, those it found left as they were; so the same write sent once
// the disk is sound makes them anew and flushes each directory up to the
// root, as no earlier write did.
TEST_F(PellorFsTest, AFailedWriteTakesAwayTheDirectoriesItMade) {
  enum class Fault { Write, FileFlush, DirectoryFlush };
  const struct {
    const char* what;
    Fault fault;
    const char* found;  // a directory there before the write, or null
    const char* answered;
  } cases[] = {
      {"its bytes refused", Fault::Write, nullptr, "plugin error: failed to write: "},
      {"its bytes refused below a directory found", Fault::Write, "user/a", "plugin error: failed to write: "},
      {"its file's flush refused", Fault::FileFlush, nullptr, "plugin error: failed to flush: "},
      {"the flush of a made directory refused", Fault::DirectoryFlush, "user", "plugin error: failed to flush: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root() + "/user");
    if (c.found != nullptr) dir.mkdir("part/pellor/" + std::string(c.found));
    const char* uri = "pellor://user/a/b/c.md";
    {
      std::optional<testing::FailingWrites> writes;
      std::optional<testing::WatchedFlushes> flushes;
      if (c.fault == Fault::Write) writes.emplace(".halvex-", ENOSPC);
      if (c.fault == Fault::FileFlush) flushes.emplace(".tmp", ENOSPC);
      if (c.fault == Fault::DirectoryFlush) flushes.emplace("/user/a", ENOSPC);
      EXPECT_EQ(error_text(pfs->write(uri, "bytes")), c.answered + base::os_error_text(ENOSPC) + ": " + uri);
    }
    EXPECT_FALSE(dir.exists("part/pellor/user/a/b"));
    EXPECT_EQ(dir.exists("part/pellor/user/a"), c.found != nullptr && std::string(c.found) == "user/a");
    EXPECT_EQ(dir.exists("part/pellor/user"), c.found != nullptr);
    testing::WatchedFlushes watch;
    ASSERT_EQ(error_text(pfs->write(uri, "bytes")), "<ok>");
    std::vector<std::string> flushed = watch.paths();
    ASSERT_FALSE(flushed.empty());
    flushed.erase(flushed.begin());  // the temporary file
    EXPECT_EQ(flushed, (std::vector<std::string>{root() + "/user/a/b", root() + "/user/a", root() + "/user", root()}));
  }
}

TEST_F(PellorFsTest, SymlinksOutOfTheRootAreRefused) {
  dir.mkdir("part/pellor/user");
  dir.write("part/pellor2/secret", "s");  // a sibling whose name extends the root's
  dir.write("part/pellor/agent/inside.md", "in");
  ASSERT_EQ(::symlink("/etc", (root() + "/user/x").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "part/pellor2").c_str(), (root() + "/user/sib").c_str()), 0);
  ASSERT_EQ(::symlink((root() + "/agent").c_str(), (root() + "/user/in").c_str()), 0);
  const char* escapes[] = {"pellor://user/x/passwd", "pellor://user/sib/secret", "pellor://user/x"};
  for (const char* uri : escapes) {
    const std::string msg = std::string("pellor URI escapes its partition through a symlink: ") + uri;
    EXPECT_EQ(error_text(pfs->read(uri)), msg);
    EXPECT_EQ(error_text(pfs->stat(uri)), msg);
    EXPECT_EQ(error_text(pfs->local_path(uri)), msg);
  }
  // Missing files are checked through their nearest existing ancestor.
  EXPECT_EQ(error_text(pfs->write_with_receipt("pellor://user/sib/new/deep.md", "x")),
            "pellor URI escapes its partition through a symlink: pellor://user/sib/new/deep.md");
  EXPECT_FALSE(dir.exists("part/pellor2/new"));
  // Nothing is removed through one: a link is removed itself, never what it
  // leads to.
  EXPECT_EQ(error_text(pfs->remove("pellor://user/sib/secret", false)),
            "pellor URI escapes its partition through a symlink: pellor://user/sib/secret");
  EXPECT_EQ(error_text(pfs->remove("pellor://user/sib", true)), "<ok>");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root() + "/user/sib")));
  EXPECT_EQ(dir.read("part/pellor2/secret"), "s");
  // A link that stays inside the root is followed.
  auto in = pfs->read("pellor://user/in/inside.md");
  ASSERT_TRUE(in.ok()) << error_text(in);
  EXPECT_EQ(*in, "in");
  ASSERT_TRUE(pfs->write_with_receipt("pellor://user/in/new.md", "n").ok());
  EXPECT_EQ(dir.read("part/pellor/agent/new.md"), "n");
}

// Links that appear after the same paths were used are met again: no earlier
// operation vouches for a later one.
TEST_F(PellorFsTest, ALinkSwappedInAfterUseIsRefused) {
  ASSERT_TRUE(pfs->write_with_receipt("pellor://user/d/a.md", "1").ok());
  ASSERT_TRUE(pfs->read("pellor://user/d/a.md").ok());
  dir.write("outside/a.md", "secret");
  dir.write("part/pellor/agent/a.md", "in");
  std::filesystem::remove_all(root() + "/user/d");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (root() + "/user/d").c_str()), 0);

  const std::string uri = "pellor://user/d/a.md";
  const std::string msg = "pellor URI escapes its partition through a symlink: " + uri;
  EXPECT_EQ(error_text(pfs->read(uri)), msg);
  EXPECT_EQ(error_text(pfs->write_with_receipt(uri, "x")), msg);
  EXPECT_EQ(error_text(pfs->write_with_receipt("pellor://user/d/new.md", "x")),
            "pellor URI escapes its partition through a symlink: pellor://user/d/new.md");
  EXPECT_EQ(error_text(pfs->stat(uri)), msg);
  EXPECT_EQ(error_text(pfs->local_path(uri)), msg);
  EXPECT_EQ(error_text(pfs->remove(uri, false)), msg);
  EXPECT_EQ(dir.read("outside/a.md"), "secret");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "outside"), {}), 1);

  // Pointed back inside, the link is followed again.
  ASSERT_EQ(::unlink((root() + "/user/d").c_str()), 0);
  ASSERT_EQ(::symlink((root() + "/agent").c_str(), (root() + "/user/d").c_str()), 0);
  auto in = pfs->read(uri);
  ASSERT_TRUE(in.ok()) << error_text(in);
  EXPECT_EQ(*in, "in");
  auto w = pfs->write_with_receipt(uri, "2");
  ASSERT_TRUE(w.ok()) << error_text(w);
  EXPECT_EQ(w->previous_revision, content_revision("in"));
  EXPECT_EQ(dir.read("part/pellor/agent/a.md"), "2");
}

TEST_F(PellorFsTest, LinkedTargetsDotPiecesAndAVanishedRoot) {
  dir.write("outside/f", "secret");
  dir.write("part/pellor/user/keep.md", "k");
  ASSERT_EQ(::symlink((dir / "outside/f").c_str(), (root() + "/user/l.md").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (root() + "/user/dangling.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((root() + "/user/p").c_str(), 0600), 0);

  // A file that is a link out of the root.
  const std::string msg = "pellor URI escapes its partition through a symlink: pellor://user/l.md";
  EXPECT_EQ(error_text(pfs->read("pellor://user/l.md")), msg);
  EXPECT_EQ(error_text(pfs->write_with_receipt("pellor://user/l.md", "x")), msg);
  EXPECT_EQ(dir.read("outside/f"), "secret");
  // A dangling link counts as missing: the write replaces the link itself.
  auto d = pfs->write_with_receipt("pellor://user/dangling.md", "x");
  ASSERT_TRUE(d.ok()) << error_text(d);
  EXPECT_EQ(d->previous_revision, std::nullopt);
  EXPECT_FALSE(dir.exists("nowhere"));
  EXPECT_EQ(dir.read("part/pellor/user/dangling.md"), "x");
  EXPECT_FALSE(std::filesystem::is_symlink(root() + "/user/dangling.md"));
  // A FIFO is never read, and the failure names it.
  EXPECT_EQ(error_text(pfs->read("pellor://user/p")),
            "plugin error: failed to read file: not a regular file: pellor://user/p");
  // "." pieces name the same file.
  ASSERT_TRUE(pfs->write_with_receipt("pellor://user/a/./b.md", "b").ok());
  EXPECT_EQ(dir.read("part/pellor/user/a/b.md"), "b");
  auto b = pfs->read("pellor://user/a/./b.md");
  ASSERT_TRUE(b.ok()) << error_text(b);
  EXPECT_EQ(*b, "b");

  // With the root itself gone, nothing is written and the root is not
  // recreated behind the partition's back: the folder held takes nothing.
  std::filesystem::remove_all(root());
  EXPECT_EQ(error_text(pfs->write_with_receipt("pellor://user/keep.md", "x")),
            "plugin error: failed to create parent directories: " + base::os_error_text(ENOENT) +
                ": pellor://user/keep.md");
  EXPECT_EQ(error_text(pfs->read("pellor://user/keep.md")), "not found: pellor://user/keep.md");
  EXPECT_FALSE(dir.exists("part/pellor"));
}

// The root is held open, and every file reached from it: the folders above
// moved, with a link left that leads to the root or with one that leads
// into another partition's folder, change nothing read or written, the
// links inside (one naming the root by its path from before the move
// included) are followed as before, and nothing reaches the other folder.
TEST_F(PellorFsTest, FoldersAboveTheRootMovedChangeNothingReadOrWritten) {
  dir.write("part/pellor/user/a.md", "a");
  dir.write("part/pellor/agent/inside.md", "in");
  ASSERT_EQ(::symlink((root() + "/agent").c_str(), (root() + "/user/in").c_str()), 0);
  dir.mkdir("other/pellor/user");
  for (const bool to_other : {false, true}) {
    SCOPED_TRACE(to_other ? "a link into another folder" : "a link to the moved folder");
    ASSERT_EQ(::rename((dir / "part").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(::symlink((dir / (to_other ? "other" : "moved")).c_str(), (dir / "part").c_str()), 0);
    const std::string w = to_other ? "w2" : "w1";
    EXPECT_EQ(error_text(pfs->read("pellor://user/a.md")), "<ok>");
    EXPECT_EQ(error_text(pfs->read("pellor://user/in/inside.md")), "<ok>");
    EXPECT_TRUE(pfs->write("pellor://user/" + w + ".md", w).ok());
    EXPECT_TRUE(pfs->write("pellor://user/in/" + w + ".md", w).ok());
    EXPECT_TRUE(pfs->write_with_receipt("pellor://user/new/" + w + ".md", w).ok());
    auto listed = pfs->list("pellor://user");
    ASSERT_TRUE(listed.ok()) << error_text(listed);
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"new", "a.md", "in", w + ".md"}));
    auto tree = pfs->tree("pellor://user/in", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(tree.ok()) << error_text(tree);
    EXPECT_EQ(tree->size(), to_other ? 3u : 2u);
    EXPECT_EQ(*pfs->leads_to("pellor://user/in/x"), "/agent/x");
    EXPECT_TRUE(pfs->remove("pellor://user/" + w + ".md", false).ok());
    auto grep = pfs->file_system().grep("/user", std::string_view(w), true, false, std::nullopt, std::nullopt,
                                        std::nullopt);
    ASSERT_TRUE(grep.ok()) << grep.error().to_string();
    EXPECT_EQ(grep->count, 1u);
    EXPECT_EQ(dir.read("moved/pellor/agent/" + w + ".md"), w);
    EXPECT_EQ(dir.read("moved/pellor/user/new/" + w + ".md"), w);
    EXPECT_FALSE(dir.exists("moved/pellor/user/" + w + ".md"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "other/pellor/user"), {}), 0);
    ASSERT_EQ(::unlink((dir / "part").c_str()), 0);
    ASSERT_EQ(::rename((dir / "moved").c_str(), (dir / "part").c_str()), 0);
  }
}

TEST_F(PellorFsTest, NoWriteCreatesAFileWithATemporaryFilesName) {
  // The writer's own form, as it names its files, and a hand-made one.
  const std::string own = sibling_temp_path("/user/notes/a.md", clock);
  const std::string refused[] = {
      "pellor://user/notes/" + own.substr(own.rfind('/') + 1),
      "pellor://user/notes/.halvex-1-2.tmp",
      "pellor://user/.halvex-1-2.tmp",
  };
  for (const std::string& uri : refused) {
    SCOPED_TRACE(uri);
    const std::string text = std::string(kTempNamePrefix) + uri;
    EXPECT_EQ(error_text(pfs->write_with_receipt(uri, "x")), text);
    EXPECT_EQ(error_text(pfs->write(uri, "x")), text);
    EXPECT_EQ(error_text(pfs->resolve_for_write(uri)), text);
  }
  EXPECT_FALSE(dir.exists("part/pellor/user"));
  // Only a file's own name counts, and only the exact form.
  for (const char* uri : {"pellor://user/.halvex-1-2.tmp/a.md", "pellor://user/.halvex-1-2.tmp.md",
                          "pellor://user/.halvex-1-x.tmp", "pellor://user/halvex-1-2.tmp"}) {
    EXPECT_TRUE(pfs->write(uri, "kept").ok()) << uri;
  }
  // A file of that name that an earlier version stored is still read and removed.
  dir.write("part/pellor/user/old/.halvex-1-2.tmp", "old");
  auto old = pfs->read("pellor://user/old/.halvex-1-2.tmp");
  ASSERT_TRUE(old.ok()) << error_text(old);
  EXPECT_EQ(*old, "old");
  EXPECT_TRUE(pfs->remove("pellor://user/old/.halvex-1-2.tmp", false).ok());
}

TEST_F(PellorFsTest, MissingFiles) {
  EXPECT_EQ(error_text(pfs->read("pellor://user/x.md")), "not found: pellor://user/x.md");
  EXPECT_EQ(error_text(pfs->stat("pellor://user/x.md")), "not found: pellor://user/x.md");
  EXPECT_EQ(error_text(pfs->list("pellor://user/x")), "not found: pellor://user/x");
  EXPECT_EQ(error_text(pfs->tree("pellor://user/x", std::nullopt, std::nullopt, false)),
            "not found: pellor://user/x");
  EXPECT_EQ(error_text(pfs->remove("pellor://user/x.md", false)), "not found: pellor://user/x.md");
  EXPECT_EQ(error_text(pfs->read("pellor://user/../x")),
            "pellor URI may not traverse directories: pellor://user/../x");
  auto local = pfs->local_path("pellor://user/not/yet.md");
  ASSERT_TRUE(local.ok()) << error_text(local);
  EXPECT_EQ(*local, root() + "/user/not/yet.md");
}

// One buffer serves a loop of reads of documents: each answers exactly its
// own file's bytes, a smaller file after a larger one included, and what
// cannot be read fails as read() fails; a link at the document's own path,
// which read() follows inside the partition, is never read through.
TEST_F(PellorFsTest, ReadDocumentIntoAReusedBuffer) {
  dir.write("outside/f", "secret");
  dir.write("part/pellor/user/large.md", std::string(70000, 'L'));
  dir.write("part/pellor/user/small.md", "small");
  dir.write("part/pellor/user/empty.md", "");
  dir.write("part/pellor/user/a/b.md", "b");
  ASSERT_EQ(::symlink((dir / "outside/f").c_str(), (root() + "/user/l.md").c_str()), 0);
  ASSERT_EQ(::symlink((root() + "/user/small.md").c_str(), (root() + "/user/inside.md").c_str()), 0);
  ASSERT_EQ(::symlink((root() + "/user/a").c_str(), (root() + "/user/via").c_str()), 0);
  ASSERT_EQ(::mkfifo((root() + "/user/p").c_str(), 0600), 0);
  std::string buffer;
  for (const char* uri : {"pellor://user/small.md", "pellor://user/large.md", "pellor://user/small.md",
                          "pellor://user/empty.md", "pellor://user/a/./b.md", "pellor://user/inside.md",
                          "pellor://user/via/b.md", "pellor://user/large.md", "pellor://user/x.md",
                          "pellor://user/l.md", "pellor://user/p", "pellor://user/../x", "pellor://user/empty.md"}) {
    SCOPED_TRACE(uri);
    // A link at the document's path is no document, wherever it leads.
    const bool link =
        uri == std::string_view("pellor://user/inside.md") || uri == std::string_view("pellor://user/l.md");
    const auto whole =
        link ? ReadResult<std::string>(Err{ReadFailure{
                   ReadFault::NotRegular, 0, std::string("plugin error: failed to read file: not a regular file: ") + uri}})
             : pfs->read(uri);
    const auto into = pfs->read_document_into(uri, buffer);
    ASSERT_EQ(into.ok(), whole.ok());
    if (whole.ok()) {
      EXPECT_EQ(*into, *whole);
    } else {
      EXPECT_EQ(into.error().text, whole.error().text);
      EXPECT_EQ(into.error().fault, whole.error().fault);
    }
    // Capped: no further than one byte past the cap, whatever the cap.
    for (const size_t cap : {size_t{0}, size_t{3}, SIZE_MAX - 1, SIZE_MAX}) {
      const auto capped = pfs->read_document_into(uri, buffer, cap);
      ASSERT_EQ(capped.ok(), whole.ok()) << cap;
      if (whole.ok()) {
        EXPECT_EQ(*capped, whole->substr(0, cap == SIZE_MAX ? cap : cap + 1)) << cap;
      }
    }
  }
}

// A record's size is told by its descriptor before a byte is read: one of
// the bound is read whole, one byte more is refused naming the file and its
// size, whether it is reached through a link or not, as a fault of the
// partition's storage that the readiness report hears of. The sync's
// records have a bound of their own. Sparse files: they take no disk.
TEST_F(PellorFsTest, ARecordLargerThanAnyIsRefusedUnread) {
  struct Case {
    std::string rel;  // below the root, as written
    uint64_t size;
    std::string read_at;         // the URI read, below pellor://
    std::optional<uint64_t> bound;  // the refusal's; none: read whole
  };
  const Case cases[] = {
      {"user/real/full.json", kMaxRecordBytes, "user/real/full.json", std::nullopt},
      {"user/real/over.json", kMaxRecordBytes + 1, "user/real/over.json", kMaxRecordBytes},
      {"user/real/over.json", kMaxRecordBytes + 1, "user/via/over.json", kMaxRecordBytes},
      {"queue/sync.json", kMaxRecordBytes + 1, "queue/sync.json", std::nullopt},
      {"queue/over.json", kMaxSyncRecordBytes + 1, "queue/over.json", kMaxSyncRecordBytes},
  };
  std::filesystem::create_directories(root() + "/user/real");
  ASSERT_EQ(::symlink("real", (root() + "/user/via").c_str()), 0);
  for (const Case& c : cases) {
    const std::string uri = "pellor://" + c.read_at;
    SCOPED_TRACE(uri);
    dir.write("part/pellor/" + c.rel, "");
    std::filesystem::resize_file(root() + "/" + c.rel, c.size);
    const uint64_t faults = pfs->failures().fault;
    auto read = pfs->read_record(uri);
    if (!c.bound) {
      ASSERT_TRUE(read.ok()) << error_text(read);
      EXPECT_EQ(read->size(), c.size);
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().fault, ReadFault::System);
    EXPECT_EQ(read.error().text, std::string(kRecordTooLarge) + uri + " (" + root() + "/" + c.read_at + "): " +
                                     std::to_string(c.size) + " bytes, more than " + std::to_string(*c.bound));
    EXPECT_EQ(pfs->failures().fault, faults + 1);
    EXPECT_EQ(pfs->unfit().count(uri), 1u);
  }
}

std::atomic<uint64_t> g_read_bytes{0};
ssize_t counted_read(int fd, void* data, size_t size) {
  const ssize_t n = ::read(fd, data, size);
  if (n > 0) g_read_bytes += static_cast<uint64_t>(n);
  return n;
}

// A document's size is told by its descriptor before a byte is read: one
// of the bound is read whole, a larger one (a sparse file of gigabytes, as
// another program may put there) is refused unread by every read of a
// document, however little it asks for, naming its URI and size. Not the
// storage's fault: nothing is counted, nothing noted unfit.
TEST_F(PellorFsTest, ADocumentLargerThanAnyIsRefusedUnread) {
  struct Case {
    uint64_t size;
    bool refused;
  };
  const Case cases[] = {{kMaxDocumentBytes, false}, {kMaxDocumentBytes + 1, true}, {uint64_t{1} << 30, true}};
  const std::string uri = "pellor://user/notes/big.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    dir.write("part/pellor/user/notes/big.md", "");
    std::filesystem::resize_file(root() + "/user/notes/big.md", c.size);
    const auto size_of = [](const auto& r) -> ReadResult<size_t> {
      if (!r.ok()) return Err{r.error()};
      return r->size();
    };
    std::string buffer;
    g_read_bytes = 0;
    base::set_read_calls({nullptr, &counted_read});
    const std::vector<std::pair<std::string, ReadResult<size_t>>> reads = {
        {"read", size_of(pfs->read(uri))},
        {"read_document_into", size_of(pfs->read_document_into(uri, buffer))},
        {"read_document_into 10", size_of(pfs->read_document_into(uri, buffer, 10))},
    };
    base::set_read_calls({});
    EXPECT_EQ(g_read_bytes.load(), c.refused ? 0 : 2 * c.size + 11);
    for (const auto& [what, read] : reads) {
      SCOPED_TRACE(what);
      if (!c.refused) {
        ASSERT_TRUE(read.ok()) << error_text(read);
        EXPECT_EQ(*read, what == "read_document_into 10" ? 11 : c.size);
        continue;
      }
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().fault, ReadFault::TooLarge);
      EXPECT_EQ(read.error().size, c.size);
      EXPECT_EQ(read.error().text, std::string(kDocumentTooLarge) + uri + ": " + std::to_string(c.size) +
                                       " bytes, more than 16777216");
    }
  }
  EXPECT_EQ(pfs->failures().fault, 0u);
  EXPECT_TRUE(pfs->unfit().empty());
  // Told once per size.
  EXPECT_TRUE(pfs->first_too_large(uri, 20));
  EXPECT_FALSE(pfs->first_too_large(uri, 20));
  EXPECT_TRUE(pfs->first_too_large(uri, 21));
  EXPECT_TRUE(pfs->first_too_large("pellor://user/other.md", 21));
}

TEST_F(PellorFsTest, Remove) {
  dir.write("part/pellor/user/d/sub/x", "1");
  dir.write("part/pellor/user/f", "1");
  EXPECT_EQ(error_text(pfs->remove("pellor://user/d", false)), "plugin error: directory not empty: /user/d");
  EXPECT_TRUE(dir.exists("part/pellor/user/d/sub/x"));
  auto r = pfs->remove("pellor://user/d", true);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(debug_text(*r),
            "MutationReceipt { operation: \"delete\", uri: \"pellor://user/d\", previous_revision: None, "
            "revision: None, committed_at_unix_ms: 1733900000123 }");
  EXPECT_FALSE(dir.exists("part/pellor/user/d"));
  EXPECT_TRUE(pfs->remove("pellor://user/f", false).ok());
  EXPECT_FALSE(dir.exists("part/pellor/user/f"));
}

TEST_F(PellorFsTest, AppendingOpensOnlyARegularFileInsideTheRoot) {
  dir.write("part/pellor/user/j", "head\n");
  dir.write("part/pellor/user/d/x", "1");
  ASSERT_EQ(::mkfifo((root() + "/user/p").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((root() + "/user/j").c_str(), (root() + "/user/in").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (root() + "/user/out").c_str()), 0);
  const std::string open_failed = "plugin error: failed to open file: ";
  struct Case {
    std::string uri;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pellor://user/none", "not found: pellor://user/none"},
      {"pellor://user/d", open_failed + base::os_error_text(EISDIR) + ": pellor://user/d"},
      // Without a reader, and without waiting for one.
      {"pellor://user/p", open_failed + base::os_error_text(ENXIO) + ": pellor://user/p"},
      {"pellor://user/in", open_failed + base::os_error_text(ELOOP) + ": pellor://user/in"},
      {"pellor://user/out/passwd", "pellor URI escapes its partition through a symlink: pellor://user/out/passwd"},
      {"pellor://user/.halvex-1-2.tmp", std::string(kTempNamePrefix) + "pellor://user/.halvex-1-2.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(error_text(pfs->open_append(c.uri)), c.error);
  }
  auto file = pfs->open_append("pellor://user/j");
  ASSERT_TRUE(file.ok()) << error_text(file);
  ASSERT_TRUE(file->append("a").ok());
  ASSERT_TRUE(file->append(std::string("b\0", 2)).ok());
  EXPECT_EQ(dir.read("part/pellor/user/j"), std::string("head\nab\0", 8));
}

TEST_F(PellorFsTest, ListAndStat) {
  for (const char* f : {"README", "a.txt", "B.txt", ".hidden"}) dir.write(std::string("part/pellor/user/") + f, "x");
  dir.mkdir("part/pellor/user/Docs");
  auto listed = pfs->list("pellor://user");
  ASSERT_TRUE(listed.ok()) << error_text(listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", ".hidden", "a.txt", "B.txt", "README"}));
  EXPECT_EQ(error_text(pfs->list("pellor://user/a.txt")), "plugin error: not a directory: /user/a.txt");
  auto st = pfs->stat("pellor://user/a.txt");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "a.txt");
  EXPECT_EQ(st->size, 1u);
}

// Where a URI leads in the partition: links inside it followed, one at the
// URI's own place too, names that do not exist yet kept, "." pieces gone;
// a way out refused as every call refuses it.
TEST_F(PellorFsTest, LeadsToWhereTheLinksInsideThePartitionGo) {
  dir.write("part/pellor/user/memories/records/r.json", "{}");
  dir.write("outside/f", "secret");
  dir.mkdir("part/pellor/user/notes");
  const std::string notes = root() + "/user/notes";
  ASSERT_EQ(::symlink("../memories/records", (notes + "/records").c_str()), 0);
  ASSERT_EQ(::symlink((root() + "/user/memories/records/r.json").c_str(), (notes + "/r").c_str()), 0);
  ASSERT_EQ(::symlink("../..", (notes + "/top").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (notes + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (notes + "/out").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"pellor://user/notes/a.md", "/user/notes/a.md"},
      {"pellor://user/notes/./new/./a.md", "/user/notes/new/a.md"},
      {"pellor://user/notes/records", "/user/memories/records"},
      {"pellor://user/notes/records/r.json", "/user/memories/records/r.json"},
      {"pellor://user/notes/records/new/x.json", "/user/memories/records/new/x.json"},
      {"pellor://user/notes/./records/.", "/user/memories/records"},
      {"pellor://user/notes/r", "/user/memories/records/r.json"},
      {"pellor://user/notes/top", ""},
      {"pellor://user/notes/top/queue/x", "/queue/x"},
      {"pellor://user/notes/dangling", "/user/notes/dangling"},
      {"pellor://user/notes/out/f", "pellor URI escapes its partition through a symlink: pellor://user/notes/out/f"},
      {"pellor://user/notes/out/new/f",
       "pellor URI escapes its partition through a symlink: pellor://user/notes/out/new/f"},
      {"pellor://user/../x", "pellor URI may not traverse directories: pellor://user/../x"},
  };
  for (const auto& [uri, leads] : cases) {
    auto led = pfs->leads_to(uri);
    EXPECT_EQ(led.ok() ? *led : led.error(), leads) << uri;
  }
}

// A directory's times settle by the granularity they show: whole seconds
// (a file system of one- or two-second times) wait out more than two
// seconds, finer ones 100 ms.
TEST(PellorFsSettling, ByTheGranularityTheTimesShow) {
  constexpr int64_t kS = 1'000'000'000, kMs = 1'000'000;
  const int64_t at = 1'733'900'000 * kS;
  struct Case {
    int64_t modified, changed, now;
    bool settled;
  };
  const Case cases[] = {
      {at + 5 * kMs, at + 7 * kMs, at + 150 * kMs, true},
      {at + 5 * kMs, at + 7 * kMs, at + 100 * kMs, false},
      {at + 5 * kMs, at + 7 * kMs, at + 107 * kMs, false},
      {at, at, at + 1 * kS, false},
      {at, at, at + 2 * kS, false},
      {at, at, at + 2 * kS + 150 * kMs, true},
      {at, at + 7 * kMs, at + 1 * kS, false},
      {at + 7 * kMs, at, at + 1 * kS, false},
      {at, at, at - 1 * kS, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settled_at(c.modified, c.changed, c.now), c.settled) << c.modified << " " << c.changed << " " << c.now;
  }
}

// A listing is taken again while its directory has not settled by the
// PellorFs's clock, and not once it has: a directory whose times are whole
// seconds one second ago is listed anew, a finer one is not.
TEST_F(PellorFsTest, AListingIsKeptOnlyOnceItsDirectoryHasSettled) {
  dir.mkdir("part/pellor/user/notes");
  const std::string path = root() + "/user/notes";
  for (const bool whole_seconds : {true, false}) {
    SCOPED_TRACE(whole_seconds ? "whole seconds" : "finer");
    // The modification time is set; the change time is the kernel's now.
    struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, whole_seconds ? 0 : 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A file system of whole seconds shows no finer directory.
    if (!whole_seconds && st.st_ctim.tv_nsec == 0) GTEST_SKIP() << "the file system keeps whole seconds";
    const uint64_t changed_ms = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1'000'000;
    for (const auto& [after_ms, kept] : {std::pair{1000, !whole_seconds}, std::pair{3000, true}}) {
      clock.set_ms(changed_ms + after_ms);
      PellorFs::DirStamp seen;
      auto first = pfs->entries("pellor://user/notes", &seen);
      ASSERT_TRUE(first.ok() && first->has_value()) << after_ms;
      auto second = pfs->entries("pellor://user/notes", &seen);
      ASSERT_TRUE(second.ok()) << after_ms;
      EXPECT_EQ(!second->has_value(), kept) << after_ms;
    }
  }
}

TEST(PellorFsOpen, CreatesTheDirectoryAndReportsPlatformErrors) {
  ScratchDir dir;
  auto opened = PellorFs::open(halvex::testing::pellor_fs_owner(), dir / "a/b/pellor");
  ASSERT_TRUE(opened.ok()) << error_text(opened);
  EXPECT_EQ(opened->root(), dir / "a/b/pellor");
  dir.write("file", "x");
  EXPECT_EQ(error_text(PellorFs::open(halvex::testing::pellor_fs_owner(), dir / "file")), base::os_error_text(EEXIST));
  EXPECT_EQ(error_text(PellorFs::open(halvex::testing::pellor_fs_owner(), dir / "file/sub")),
            base::os_error_text(ENOTDIR));
}

}  // namespace
}  // namespace halvex::pellor
