#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Lets an open that waits at the FIFO `path` go on after a while, so that a
// store that opens it fails the test rather than hanging it: a writer that
// comes and goes leaves the reader at the end of the file.
class FifoWatch {
 public:
  explicit FifoWatch(const std::string& path)
      : thread_([this, path] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
          const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

// The name of the file a closed store at `dir` keeps as `kind`: the manifest
// CURRENT names, its write-ahead log, or the file of that name.
std::string file_of(const std::string& dir, const std::string& kind) {
  if (kind == "manifest") {
    const std::string current = halvex::testing::read_file(dir + "/CURRENT");
    return current.substr(0, current.find('\n'));
  }
  if (kind != "log") return kind;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".log") return e.path().filename().string();
  }
  return "no log";
}

// A file's bytes and modification time: whether anything wrote it.
std::string bytes_and_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return halvex::testing::read_file(path) + " at " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// A FIFO, a link to another store's file, or a link that leads nowhere in
// place of one of the files leveldb opens by name stops the open with an
// error that names it; nothing is read through the link or written at its
// end, and with the file back the rows are all there.
TEST(PersistStore, AFileThatIsNotRegularStopsTheOpen) {
  ScratchDir dir;
  const std::string ours = dir.file("ours"), theirs = dir.file("theirs"), nowhere = dir.file("nowhere");
  for (const std::string& path : {ours, theirs}) {
    PersistStore store(path);
    ASSERT_EQ(store.put_data({"k1", "k2"}, {path + " 1", path + " 2"}), 0);
  }
  enum StandIn { kFifo, kLinkToTheirs, kLinkToNowhere };
  const char* const stand_in_names[] = {"a FIFO", "a link to theirs", "a link to nowhere"};
  for (const char* kind : {"CURRENT", "manifest", "log", "LOCK"}) {
    for (StandIn stand_in : {kFifo, kLinkToTheirs, kLinkToNowhere}) {
      const std::string path = ours + "/" + file_of(ours, kind);
      const std::string their_file = theirs + "/" + file_of(theirs, kind);
      SCOPED_TRACE(std::string(stand_in_names[stand_in]) + " at " + path);
      const std::string their_before = bytes_and_time(their_file);
      ASSERT_EQ(::rename(path.c_str(), dir.file("aside").c_str()), 0);
      std::optional<FifoWatch> watch;
      if (stand_in == kFifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        watch.emplace(path);
      } else {
        ASSERT_EQ(::symlink((stand_in == kLinkToTheirs ? their_file : nowhere).c_str(), path.c_str()), 0);
      }
      const std::string refused =
          "IO error: " + path + ": " +
          (stand_in == kFifo ? "not a regular file, not opened" : "a symbolic link, not followed");
      {
        LogCapture log;
        try {
          PersistStore store(ours);
          ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), refused);
        }
        EXPECT_THAT(log.lines(), ElementsAre("error Failed to open data db: " + refused));
      }
      watch.reset();
      EXPECT_EQ(bytes_and_time(their_file), their_before);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)));
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::rename(dir.file("aside").c_str(), path.c_str()), 0);
    }
  }
  PersistStore store(ours);
  EXPECT_EQ(store.get_data({"k1", "k2"}), (std::vector<std::string>{ours + " 1", ours + " 2"}));
}

}  // namespace
}  // namespace vectordb
