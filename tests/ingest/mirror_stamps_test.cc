/*
 * Tests MirrorStamps, a table for one root that maps file URIs to a five-number FileStamp and a
 * lower-case hex digest. The table is written as text under a versioned header and parsed back
 * all-or-nothing: any damage yields an empty table. `unchanged` answers with the stored digest
 * only when the file's current stamp equals the stored one. Tables are saved, loaded and removed
 * per resource through a PellorFs, at a URI derived by hashing the resource id.
 */
#include "ingest/mirror_stamps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/hash.h"
#include "ingest/file_times.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace halvex::stamps {
namespace {

using halvex::testing::ScratchDir;

// Paths under this root are stored relative to it; URIs outside it are stored whole.
const std::string kRoot = "pellor://resources/r";
const std::string kDigest = base::sha256_hex("text");

TEST(MirrorStampsTest, TextRoundTripAndDamage) {
  MirrorStamps stamps(kRoot);
  // The name holds a space and one stamp field is negative, so the text form must keep both as
  // they are.
  stamps.set(kRoot + "/b c.md", FileStamp{1, 2, 3, -4, 5}, kDigest);
  stamps.set(kRoot + "/a.md", FileStamp{6, 7, 8, 9, 10}, kDigest);
  stamps.set(kRoot + "/d/e.md", FileStamp{11, 12, 13, 14, 15}, kDigest);
  // Outside the root: stored whole.
  stamps.set("pellor://queue/relations/x.json", FileStamp{16, 17, 18, 19, 20}, kDigest);
  // Not stamped: a line feed, a digest of another form, not a URI.
  stamps.set(kRoot + "/x\ny.md", FileStamp{}, kDigest);
  // Only a bare 64-character hex digest is stored; this prefixed one leaves no line, as the
  // expected text shows.
  stamps.set(kRoot + "/z.md", FileStamp{}, "sha256:" + kDigest);
  stamps.set("z.md", FileStamp{}, kDigest);
  const std::string text = stamps.text();
  // Lines come in order of full URI, so the queue URI ("q" sorts before "r") precedes the root's
  // files, which are written relative to the root.
  EXPECT_EQ(text, "halvex mirror stamps 1\n16 17 18 19 20 " + kDigest + " pellor://queue/relations/x.json\n6 7 8 9 10 " +
                      kDigest + " a.md\n1 2 3 -4 5 " + kDigest + " b c.md\n11 12 13 14 15 " + kDigest + " d/e.md\n");
  const MirrorStamps read = MirrorStamps::parse(kRoot, text);
  EXPECT_EQ(read.text(), text);
  // Four entries: the three files under the root plus the outside URI; the three refused sets left
  // nothing.
  EXPECT_EQ(read.size(), 4u);
  // A directory handle gathers the entries under one directory, and the static `unchanged` then
  // looks a file up in it by its bare name.
  const MirrorStamps::Directory* d = read.directory(kRoot + "/d");
  ASSERT_NE(MirrorStamps::unchanged(d, "e.md", FileStamp{11, 12, 13, 14, 15}), nullptr);
  EXPECT_EQ(*MirrorStamps::unchanged(d, "e.md", FileStamp{11, 12, 13, 14, 15}), kDigest);
  // A stamp that differs only in its last field, 15 against 16, already counts as changed.
  EXPECT_EQ(MirrorStamps::unchanged(d, "e.md", FileStamp{11, 12, 13, 14, 16}), nullptr);
  EXPECT_EQ(MirrorStamps::unchanged(d, "f.md", FileStamp{11, 12, 13, 14, 15}), nullptr);
  // A file that cannot be stamped (nullopt) is never taken as unchanged.
  EXPECT_EQ(MirrorStamps::unchanged(d, "e.md", std::nullopt), nullptr);
  EXPECT_EQ(read.directory(kRoot + "/e"), nullptr);

  const std::string line = "1 2 3 4 5 " + kDigest + " a.md\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // Each damaged text must parse to an empty table, even when a good line comes before the bad
  // one, so a partly read file never yields stale entries.
  const std::vector<Case> damaged = {
      {"empty", ""},
      {"another header", "halvex mirror stamps 2\n" + line},
      {"cut short", "halvex mirror stamps 1\n" + line.substr(0, line.size() - 1)},
      {"a number missing", "halvex mirror stamps 1\n1 2 3 4 " + kDigest + " a.md\n"},
      {"not a number", "halvex mirror stamps 1\n1 2 x 4 5 " + kDigest + " a.md\n"},
      {"short digest", "halvex mirror stamps 1\n1 2 3 4 5 " + kDigest.substr(1) + " a.md\n"},
      {"upper-case digest", "halvex mirror stamps 1\n1 2 3 4 5 " + std::string(64, 'A') + " a.md\n"},
      {"no path", "halvex mirror stamps 1\n1 2 3 4 5 " + kDigest + "\n"},
      {"a good line, then a bad one", "halvex mirror stamps 1\n" + line + "1 2\n"},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MirrorStamps::parse(kRoot, c.text).size(), 0u);
  }
}

// Stamps come from the real file on disk. A rewrite that keeps the size and sets the time back,
// and a replacement that keeps the time, must both still count as changes.
TEST(MirrorStampsTest, AFileStandsAsStampedUntilAnythingChangesIt) {
  ScratchDir dir;
  const std::string path = dir / "a.md";
  const std::string uri = kRoot + "/a.md";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"untouched", [] {}, true},
      {"read", [&] { (void)dir.read("a.md"); }, true},
      {"rewritten in place, same size, time set back", [&] { testing::rewrite_in_place(dir, path, "TEXT"); },
       false},
      {"replaced by another file of the same size and time",
       [&] { testing::replace_keeping_time(dir, path, "TEXT"); }, false},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, false},
      {"a directory there", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); dir.mkdir("a.md"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the directory that the last case may have left at this path before the file is
    // written again.
    std::filesystem::remove_all(path);
    dir.write("a.md", "text");
    MirrorStamps stamps(kRoot);
    std::optional<FileStamp> stamp = stamp_of(path);
    ASSERT_TRUE(stamp);
    stamps.set(uri, *stamp, kDigest);
    // As stored and read again.
    const MirrorStamps loaded = MirrorStamps::parse(kRoot, stamps.text());
    c.change();
    const std::string* digest = loaded.unchanged(uri, stamp_of(path));
    EXPECT_EQ(digest != nullptr, c.unchanged);
    if (digest != nullptr) {
      EXPECT_EQ(*digest, kDigest);
    }
    // A URI never set, whose file does not exist, gives no digest.
    EXPECT_EQ(loaded.unchanged(kRoot + "/other.md", stamp_of(dir / "other.md")), nullptr);
  }
}

// The stamps file of a resource lives at the queue URI named by the hash of its id; a missing file
// loads as an empty table.
TEST(MirrorStampsTest, StoredUnderTheQueuePerResource) {
  ScratchDir dir;
  auto fs = pellor::PellorFs::open(halvex::testing::pellor_fs_owner(), dir / "pellor");
  ASSERT_TRUE(fs.ok()) << fs.error();
  EXPECT_EQ(stamps_uri("r1"), "pellor://queue/stamps/" + base::sha256_hex("r1"));
  EXPECT_EQ(MirrorStamps::load(*fs, "r1", kRoot).size(), 0u);
  MirrorStamps stamps(kRoot);
  stamps.set(kRoot + "/a.md", FileStamp{1, 2, 3, 4, 5}, kDigest);
  ASSERT_TRUE(stamps.save(*fs, "r1").ok());
  EXPECT_EQ(MirrorStamps::load(*fs, "r1", kRoot).text(), stamps.text());
  // Another resource id reads another file, so it sees none of r1's entries.
  EXPECT_EQ(MirrorStamps::load(*fs, "r2", kRoot).size(), 0u);
  ASSERT_TRUE(MirrorStamps::remove(*fs, "r1").ok());
  // Removing an absent stamps file still succeeds.
  EXPECT_TRUE(MirrorStamps::remove(*fs, "r1").ok());
  EXPECT_EQ(MirrorStamps::load(*fs, "r1", kRoot).size(), 0u);
}

}  // namespace
}  // namespace halvex::stamps
