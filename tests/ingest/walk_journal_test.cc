#include "ingest/walk_journal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "base/hash.h"
#include "support/partition_scratch.h"

namespace halvex::journal {
namespace {

using testing::PartitionScratch;

const std::string kRoot = "pellor://resources/r";

TEST(WalkJournalTest, NotesOutliveTheRunThatMadeThemForTheirTransactionOnly) {
  PartitionScratch p;
  pellor::PellorFs& fs = p.store().fs();
  const std::string uri = journal_uri("r");
  EXPECT_EQ(uri, "pellor://queue/walks/" + base::sha256_hex("r"));
  const std::vector<std::string> owned = {kRoot + "/owned.md"};
  std::vector<std::string> told;
  const WriteGate gate{[&](std::string_view what) {
    told.emplace_back(what);
    return Status{};
  }};
  const std::string b = kRoot + "/b.md", odd = kRoot + "/a\nb.md", c = kRoot + "/c.md";
  {
    auto run = WalkJournal::open(fs, "r", kRoot, 3, owned, gate);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->note(owned[0]).ok());
    EXPECT_FALSE(fs.stat(uri).ok()) << "an owned URI is not noted";
    ASSERT_TRUE(run->note(b).ok());
    ASSERT_TRUE(run->note(odd).ok());
    EXPECT_EQ(told, std::vector<std::string>{"journal"});
  }  // stopped here, with a note cut short by a failed append
  // What lies outside the resource's folder, or only looks as if it were
  // in it, is never the walk's, however it got there.
  for (const std::string& foreign : {std::string("pellor://user/keep.md"), kRoot + "x/b.md", kRoot}) {
    std::ofstream(fs.local_path(uri).value(), std::ios::app) << foreign << '\0';
  }
  std::ofstream(fs.local_path(uri).value(), std::ios::app) << kRoot << "/torn";
  EXPECT_EQ(WalkJournal::read(fs, "r", kRoot, 3).value(), (std::vector<std::string>{odd, b}));
  EXPECT_TRUE(WalkJournal::read(fs, "r", kRoot, 4).value().empty());

  auto again = WalkJournal::open(fs, "r", kRoot, 3, owned, gate);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->noted(), (std::vector<std::string>{odd, b}));
  // A URI an earlier run noted is not noted twice. The journal is written
  // whole before the next note: the torn and foreign ones go.
  ASSERT_TRUE(again->note(b).ok());
  ASSERT_TRUE(again->note(c).ok());
  EXPECT_EQ(fs.read(uri).value(), WalkJournal::text(3, {b, odd, c}));
  EXPECT_EQ(again->noted(), (std::vector<std::string>{odd, b, c}));
  ASSERT_TRUE(again->discard().ok());
  EXPECT_FALSE(fs.stat(uri).ok());

  // Another transaction's notes are never taken, and give way to this one's.
  ASSERT_TRUE(fs.write(uri, WalkJournal::text(2, {b})).ok());
  auto next = WalkJournal::open(fs, "r", kRoot, 3, owned, gate);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->noted().empty());
  ASSERT_TRUE(next->note(c).ok());
  EXPECT_EQ(fs.read(uri).value(), WalkJournal::text(3, {c}));
  ASSERT_TRUE(WalkJournal::remove(fs, "r", gate).ok());
  EXPECT_FALSE(fs.stat(uri).ok());
  EXPECT_TRUE(WalkJournal::remove(fs, "r", gate).ok());
}

// A journal a stopped run left, which another name shares (a backup made by
// linking every file of a stopped data directory): the run redone notes on
// a file of its own, and the other name keeps its bytes.
TEST(WalkJournalTest, AJournalAnotherLinkSharesKeepsItsBytesThere) {
  PartitionScratch p;
  pellor::PellorFs& fs = p.store().fs();
  const std::string uri = journal_uri("r");
  const std::string b = kRoot + "/b.md", c = kRoot + "/c.md";
  const std::vector<std::string> owned;
  const WriteGate gate;
  {
    auto run = WalkJournal::open(fs, "r", kRoot, 3, owned, gate);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->note(b).ok());
  }
  const std::string local = fs.local_path(uri).value();
  const std::string backup = p.dir().path() + "/journal-backup";
  ASSERT_EQ(::link(local.c_str(), backup.c_str()), 0);
  const std::string before = WalkJournal::text(3, {b});
  ASSERT_EQ(fs.read(uri).value(), before);
  auto again = WalkJournal::open(fs, "r", kRoot, 3, owned, gate);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(again->note(c).ok());
  EXPECT_EQ(fs.read(uri).value(), WalkJournal::text(3, {b, c}));
  std::ifstream in(backup, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

}  // namespace
}  // namespace halvex::journal
