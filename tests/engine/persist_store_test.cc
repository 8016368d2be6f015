#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "store/persist_store.h"
#include "support/scratch_dir.h"

namespace vectordb {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using vectordb::testing::LogCapture;
using halvex::testing::ScratchDir;

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

TEST(PersistStore, CreatesItsDirectoryAndRowsSurviveAReopen) {
  ScratchDir dir;
  const std::string path = dir.file("a/b/rows");
  {
    PersistStore store(path);
    ASSERT_EQ(store.put_data({"C9", "C10", std::string("k\0z", 3)}, {"nine", "ten", std::string("v\0", 2)}), 0);
  }
  PersistStore store(path);
  EXPECT_EQ(store.get_data({"C9", "C10", std::string("k\0z", 3), "missing"}),
            (std::vector<std::string>{"nine", "ten", std::string("v\0", 2), ""}));
}

TEST(PersistStore, OpenFailures) {
  ScratchDir dir;
  halvex::testing::write_file(dir.file("plain"), "x");
  try {
    PersistStore store(dir.file("plain/sub"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "PersistStore::PersistStore create_directories failed, path=" + dir.file("plain/sub"));
  }
  // A second open of the same directory is refused by leveldb's lock.
  PersistStore first(dir.str());
  LogCapture log;
  try {
    PersistStore second(dir.str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_THAT(text, ::testing::StartsWith("IO error: lock "));
    EXPECT_THAT(log.lines(), ElementsAre("error Failed to open data db: " + text));
  }
}

TEST(PersistStore, SeekRangeIsBytewise) {
  ScratchDir dir;
  PersistStore store(dir.str());
  ASSERT_EQ(store.put_data({"C9", "C10", "C", "D", "B", "C0"}, {"9", "10", "c", "d", "b", "0"}), 0);
  EXPECT_THAT(keys_of(store.seek_range("C", "D")), ElementsAre("C", "C0", "C10", "C9"));
  EXPECT_TRUE(store.seek_range("D", "C").empty());
  EXPECT_TRUE(store.seek_range("C", "C").empty());
}

TEST(PersistStore, WritesAreBatches) {
  ScratchDir dir;
  PersistStore store(dir.str());
  ASSERT_EQ(store.put_data({"k", "k"}, {"first", "second"}), 0);
  EXPECT_EQ(store.get_data({"k"}), std::vector<std::string>{"second"});
  EXPECT_EQ(store.delete_data({"k", "absent"}), 0);
  EXPECT_EQ(store.get_data({"k"}), std::vector<std::string>{""});
  EXPECT_EQ(store.put_data({"a", "b"}, {"1"}), -1);
  EXPECT_TRUE(store.seek_range("", "\xff").empty());

  LogCapture log;
  EXPECT_EQ(store.exec_op({{0, "x", "1"}, {7, "y", "2"}, {1, "x", ""}, {0, "z", "3"}}), 0);
  EXPECT_THAT(log.lines(), ElementsAre("warning Unknown op type: 7"));
  EXPECT_THAT(store.seek_range("", "\xff"), ElementsAre(Pair("z", "3")));
  EXPECT_EQ(store.exec_op({}), 0);
  ASSERT_EQ(store.put_data({"p", "q"}, {"1", "2"}), 0);
  EXPECT_EQ(store.clear_data(), 0);
  EXPECT_TRUE(store.seek_range("", "\xff").empty());
}

TEST(PersistStore, SeekRangePage) {
  ScratchDir dir;
  PersistStore store(dir.str());
  ASSERT_EQ(store.put_data({"C1", "C2", "C3", "C4"}, {"aa", "bbbb", "c", "dd"}), 0);
  struct Case {
    std::string begin;
    uint64_t limit, bytes;
    bool skip;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"C", 0, 100, false, {}},
      {"C", 10, 0, false, {}},
      {"C", 10, 1, false, {"C1"}},            // the first entry always fits
      {"C", 2, 100, false, {"C1", "C2"}},     // item limit
      {"C", 10, 10, false, {"C1", "C2"}},     // 4 + 6 bytes reach the limit
      {"C", 10, 12, false, {"C1", "C2"}},     // C3 (3 bytes) does not fit the 2 left
      {"C", 10, 13, false, {"C1", "C2", "C3"}},
      {"C2", 10, 100, true, {"C3", "C4"}},    // skip the begin key itself
      {"C25", 10, 100, true, {"C3", "C4"}},   // nothing to skip
      {"C2", 10, 100, false, {"C2", "C3", "C4"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys_of(store.seek_range_page(c.begin, "D", c.limit, c.bytes, c.skip)), c.want)
        << c.begin << " " << c.limit << " " << c.bytes;
}

}  // namespace
}  // namespace vectordb
