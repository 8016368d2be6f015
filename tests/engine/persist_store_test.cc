#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/env.h>

#include "log_capture.h"
#include "store/persist_store.h"
#include "store/row_store_env.h"
#include "support/fifo_watch.h"
#include "support/refused_threads.h"
#include "support/row_store_files.h"
#include "support/scratch_dir.h"

namespace vectordb {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using vectordb::testing::LogCapture;
using halvex::testing::bytes_and_time;
using halvex::testing::FifoWatch;
using halvex::testing::row_store_file;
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
  // A second open of the same directory, in the same process too, is
  // refused by the lock.
  PersistStore first(dir.str());
  LogCapture log;
  try {
    PersistStore second(dir.str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    const std::string text = "IO error: lock " + dir.file("LOCK") + ": " + std::strerror(EAGAIN);
    EXPECT_EQ(std::string(e.what()), text);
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
      const std::string path = ours + "/" + row_store_file(ours, kind);
      const std::string their_file = theirs + "/" + row_store_file(theirs, kind);
      SCOPED_TRACE(std::string(stand_in_names[stand_in]) + " at " + path);
      const std::string their_before = bytes_and_time(their_file);
      ASSERT_EQ(::rename(path.c_str(), dir.file("aside").c_str()), 0);
      std::optional<FifoWatch> watch;
      if (stand_in == kFifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        watch.emplace(std::vector<std::string>{path});
      } else {
        ASSERT_EQ(::symlink((stand_in == kLinkToTheirs ? their_file : nowhere).c_str(), path.c_str()), 0);
      }
      const std::string refused =
          "IO error: " + path + ": " +
          (stand_in == kFifo ? "not a regular file" : "a symbolic link, not followed");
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

// The names of the files a store at `dir` may make next, past the highest
// file number it holds: logs, tables, manifests and CURRENT's temporary
// file (or only manifests), twenty numbers of each.
std::vector<std::string> names_to_make(const std::string& dir, bool only_manifests = false) {
  unsigned long highest = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("MANIFEST-")) name.erase(0, 9);
    highest = std::max(highest, std::strtoul(name.c_str(), nullptr, 10));
  }
  std::vector<std::string> out;
  for (unsigned long n = highest + 1; n <= highest + 20; ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "%06lu", n);
    out.push_back(dir + "/MANIFEST-" + number);
    if (only_manifests) continue;
    for (const char* suffix : {".log", ".ldb", ".dbtmp"}) out.push_back(dir + "/" + number + suffix);
  }
  return out;
}

// Whether `text` is "IO error: <one of paths>: <why>".
::testing::AssertionResult names_one_of(const std::string& text, const std::vector<std::string>& paths,
                                        const std::string& why) {
  for (const std::string& path : paths) {
    if (text == "IO error: " + path + ": " + why) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << text << " names none of the files made, or not as " << why;
}

// A link to another store's file, a hard link to it, or a FIFO, put at the
// names of the files a store makes next stops the open, or the write that
// would make one, with an error that names it, whatever it made before; the other store's file is
// neither truncated nor written, and with the names free again every row
// acknowledged is there.
TEST(PersistStore, AStandInAtAFileTheStoreMakesStopsIt) {
  ScratchDir dir;
  const std::string ours = dir.file("ours"), theirs = dir.file("theirs");
  for (const std::string& path : {ours, theirs}) {
    PersistStore store(path);
    ASSERT_EQ(store.put_data({"k"}, {path}), 0);
  }
  const std::string their_log = theirs + "/" + row_store_file(theirs, "log");
  const std::string their_before = bytes_and_time(their_log);
  const std::string row(1 << 20, 'r');
  std::vector<std::string> acknowledged;
  enum StandIn { kLink, kHardLink, kFifo };
  const char* const whys[] = {"a symbolic link, not followed", "has another hard link, not written",
                              "not a regular file"};
  for (StandIn stand_in : {kLink, kHardLink, kFifo}) {
    SCOPED_TRACE(whys[stand_in]);
    std::optional<FifoWatch> watch;
    const auto put_stand_ins = [&](const std::vector<std::string>& names) {
      for (const std::string& name : names) {
        const int made = stand_in == kLink       ? ::symlink(their_log.c_str(), name.c_str())
                         : stand_in == kHardLink ? ::link(their_log.c_str(), name.c_str())
                                                 : ::mkfifo(name.c_str(), 0600);
        ASSERT_EQ(made, 0) << name;
      }
      if (stand_in == kFifo) watch.emplace(names);
    };
    const auto take_away = [&](const std::vector<std::string>& names) {
      watch.reset();
      for (const std::string& name : names) ASSERT_EQ(::unlink(name.c_str()), 0) << name;
    };

    // An open makes a table of the log's rows, a new log and a new
    // manifest, in that order.
    std::vector<std::string> names;
    for (bool only_manifests : {true, false}) {
      names = names_to_make(ours, only_manifests);
      put_stand_ins(names);
      try {
        PersistStore store(ours);
        ADD_FAILURE() << "opened";
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(names_one_of(e.what(), names, whys[stand_in]));
      }
      take_away(names);
    }

    {
      PersistStore store(ours);
      names = names_to_make(ours);
      put_stand_ins(names);
      // Past leveldb's 4 MiB of rows in memory the store makes a new log.
      int put = 0;
      for (int i = 0; i < 16 && put == 0; ++i) {
        const std::string key = std::string(whys[stand_in]) + " " + std::to_string(i);
        put = store.put_data({key}, {row});
        if (put == 0) acknowledged.push_back(key);
      }
      EXPECT_EQ(put, -1);
      EXPECT_TRUE(names_one_of(store.write_failure(), names, whys[stand_in]));
    }
    take_away(names);
    EXPECT_EQ(bytes_and_time(their_log), their_before);
  }
  PersistStore store(ours);
  EXPECT_EQ(store.get_data({"k"}), std::vector<std::string>{ours});
  for (const std::string& key : acknowledged) EXPECT_EQ(store.get_data({key}), std::vector<std::string>{row}) << key;
}

// A store at `path` with one row per open, "k0" to "k<opens - 1>": after
// one open its rows are in its log alone, after more in tables too (an open
// makes a table of the log's rows).
void make_store(const std::string& path, int opens) {
  for (int i = 0; i < opens; ++i) {
    PersistStore store(path);
    ASSERT_EQ(store.put_data({"k" + std::to_string(i)}, {path}), 0);
  }
}

// Each file of a store's directory, by name: its bytes and time; but for
// leveldb's own log of what it did ("LOG", "LOG.old"), which every open
// writes first.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "LOG" && name != "LOG.old") out[name] = bytes_and_time(e.path().string());
  }
  return out;
}

// As `cp -al`: every file of `from` linked into a new directory `to`.
void link_copy(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    std::filesystem::create_hard_link(e.path(), to + "/" + e.path().filename().string());
  }
}

// Another store's manifest linked in place of ours (a store with rows in
// its log alone, or in tables too) is refused before anything is written,
// naming the manifest, whatever that one names; ours back, every row is
// there.
TEST(PersistStore, AnotherStoresManifestLinkedInIsRefused) {
  for (const int our_opens : {1, 2}) {
    for (const int their_opens : {1, 2}) {
      SCOPED_TRACE(std::to_string(our_opens) + " opens of ours, " + std::to_string(their_opens) + " of theirs");
      ScratchDir dir;
      const std::string ours = dir.file("ours"), theirs = dir.file("theirs");
      make_store(ours, our_opens);
      make_store(theirs, their_opens);
      const std::string manifest = ours + "/" + row_store_file(ours, "manifest");
      ASSERT_EQ(::rename(manifest.c_str(), dir.file("aside").c_str()), 0);
      const std::string their_manifest = theirs + "/" + row_store_file(theirs, "manifest");
      ASSERT_EQ(::link(their_manifest.c_str(), manifest.c_str()), 0);
      const std::map<std::string, std::string> before = files_of(ours), their_before = files_of(theirs);
      try {
        PersistStore store(ours);
        ADD_FAILURE() << "opened";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "IO error: " + manifest + ": has another hard link that this directory's files do not share, not read");
      }
      EXPECT_EQ(files_of(ours), before);
      EXPECT_EQ(files_of(theirs), their_before);
      ASSERT_EQ(::unlink(manifest.c_str()), 0);
      ASSERT_EQ(::rename(dir.file("aside").c_str(), manifest.c_str()), 0);
      PersistStore store(ours);
      for (int i = 0; i < our_opens; ++i) EXPECT_EQ(store.get_data({"k" + std::to_string(i)}), std::vector<std::string>{ours});
    }
  }
}

// A store copied by links from a stopped one opens, and so does one whose
// first open after the copy stopped between the table it made of the log's
// rows and its own manifest: that table, of this copy alone and newer than
// the manifest the two share, is the open's to make again. The other copy
// keeps every file as it was, and each has every row.
TEST(PersistStore, ACopyStoppedInItsFirstOpenOpensAgain) {
  ScratchDir dir;
  const std::string original = dir.file("original"), copy = dir.file("copy");
  make_store(original, 2);
  link_copy(original, copy);
  const std::map<std::string, std::string> kept = files_of(copy);
  // The open stops where it would make its manifest: a link there.
  const std::vector<std::string> manifests = names_to_make(original, true);
  for (const std::string& name : manifests) ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), name.c_str()), 0);
  try {
    PersistStore store(original);
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(names_one_of(e.what(), manifests, "a symbolic link, not followed"));
  }
  for (const std::string& name : manifests) ASSERT_EQ(::unlink(name.c_str()), 0);
  size_t own_tables = 0;
  for (const auto& e : std::filesystem::directory_iterator(original)) {
    if (e.path().extension() == ".ldb" && std::filesystem::hard_link_count(e.path()) == 1) ++own_tables;
  }
  EXPECT_EQ(own_tables, 1u);
  EXPECT_GT(std::filesystem::hard_link_count(original + "/" + row_store_file(original, "manifest")), 1u);
  {
    PersistStore store(original);
    EXPECT_EQ(store.get_data({"k0", "k1"}), (std::vector<std::string>{original, original}));
  }
  EXPECT_EQ(files_of(copy), kept);
  PersistStore store(copy);
  EXPECT_EQ(store.get_data({"k0", "k1"}), (std::vector<std::string>{original, original}));
}

// A file that leveldb reads whole at its open (CURRENT, the manifest, the
// log) and that is far larger than any it writes is refused before a byte
// of it is read, naming it and its size, and left as it is; cut back, the
// store opens with its rows.
TEST(PersistStore, AFileReadWholeThatIsFarTooLargeIsRefusedUnread) {
  ScratchDir dir;
  const std::string rows = dir.file("rows");
  {
    PersistStore store(rows);
    ASSERT_EQ(store.put_data({"k1"}, {"v1"}), 0);
  }
  constexpr off_t kHuge = off_t{3} << 30;
  struct Case {
    const char* kind;
    const char* most;  // the bytes such a file may hold
  };
  for (const Case c : {Case{"CURRENT", "65536"}, Case{"manifest", "1073741824"}, Case{"log", "1073741824"}}) {
    const std::string path = rows + "/" + row_store_file(rows, c.kind);
    SCOPED_TRACE(path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(::truncate(path.c_str(), kHuge), 0);  // sparse: nothing written
    const std::string refused = "IO error: " + path + ": " + std::to_string(kHuge) +
                                " bytes, larger than such a file may be (" + c.most + " bytes), not read";
    try {
      PersistStore store(rows, false);
      ADD_FAILURE() << "opened";
    } catch (const RowStoreOpenFailure& e) {
      EXPECT_EQ(std::string(e.what()), refused);
      EXPECT_EQ(e.os_error(), 0);
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, kHuge);
    ASSERT_EQ(::truncate(path.c_str(), before.st_size), 0);
  }
  PersistStore store(rows);
  EXPECT_EQ(store.get_data({"k1"}), std::vector<std::string>{"v1"});
}

// A damaged file whose damage leveldb tells in words that name no file is
// named after them by its path: what describes the store (CURRENT, the
// manifest) when the open fails, a table when a scan meets it.
TEST(PersistStore, ADamagedFileIsNamed) {
  struct Case {
    const char* what;
    const char* kind;         // the file damaged
    std::string bytes;        // written over it whole; empty: its footer spoilt
    const char* starts_with;  // the refusal's words before the file
  };
  const Case cases[] = {
      {"CURRENT without its line's end", "CURRENT", "MANIFEST-000002", "Corruption: CURRENT file does not end with newline"},
      {"CURRENT empty", "CURRENT", std::string(), "Corruption: CURRENT file does not end with newline"},
      {"a manifest of other bytes", "manifest", std::string(200, 'x'), "Corruption: "},
      {"a table's footer spoilt", "table", std::string(), "PersistStore::scan_range iterate error: Corruption: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string rows = dir.file("rows");
    // Opened twice: the second open writes the first one's log as a table.
    make_store(rows, 2);
    std::string name = c.kind;
    if (name == "table") {
      for (const auto& e : std::filesystem::directory_iterator(rows)) {
        if (e.path().extension() == ".ldb") name = e.path().filename().string();
      }
      ASSERT_NE(name, "table");
    } else {
      name = row_store_file(rows, c.kind);
    }
    const std::string path = rows + "/" + name;
    if (std::string(c.kind) == "table") {
      // The last bytes hold the table's magic number.
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      ASSERT_EQ(::pwrite(fd, "spoilt!!", 8, st.st_size - 8), 8);
      ::close(fd);
    } else if (std::string(c.kind) == "CURRENT" && c.bytes.empty()) {
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    } else {
      halvex::testing::write_file(path, c.bytes);
    }
    std::string error;
    try {
      PersistStore store(rows, false);
      store.scan_range("", "\xff", 100, [](std::string_view, std::string_view) { return true; });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_THAT(error, ::testing::StartsWith(c.starts_with));
    EXPECT_THAT(error, ::testing::EndsWith(" in " + path));
  }
}

// What leveldb schedules for the row stores opened while it lives, handed
// on to each store's own layer: so a test can wait for the work to have run
// rather than close a store before it begins (leveldb skips the work of a
// store that is closing), and see the threads it ran on.
class WatchedWork {
 public:
  // Stores opened while it lives must be closed before it goes.
  WatchedWork() {
    set_row_store_layer([this](leveldb::Env* files) { return std::make_unique<Layer>(*this, files); });
  }
  ~WatchedWork() { set_row_store_layer(nullptr); }
  WatchedWork(const WatchedWork&) = delete;
  WatchedWork& operator=(const WatchedWork&) = delete;

  // Waits until all that was scheduled has run, what it scheduled in turn
  // included; false if that takes far beyond any compaction of these tests
  // (the work is lost), so that the test fails rather than hangs.
  bool all_ran() {
    std::unique_lock lock(mutex_);
    return ran_.wait_for(lock, std::chrono::minutes(2), [this] { return done_ == scheduled_; });
  }
  int scheduled() {
    std::lock_guard lock(mutex_);
    return scheduled_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  struct Work {
    WatchedWork* watch;
    void (*work)(void*);
    void* arg;
  };

  static void run(void* arg) {
    const std::unique_ptr<Work> w(static_cast<Work*>(arg));
    w->work(w->arg);
    std::lock_guard lock(w->watch->mutex_);
    ++w->watch->done_;
    w->watch->threads_.insert(std::this_thread::get_id());
    w->watch->ran_.notify_all();
  }

  class Layer : public leveldb::EnvWrapper {
   public:
    Layer(WatchedWork& watch, leveldb::Env* files) : leveldb::EnvWrapper(files), watch_(watch) {}
    void Schedule(void (*work)(void*), void* arg) override {
      {
        std::lock_guard lock(watch_.mutex_);
        ++watch_.scheduled_;
      }
      target()->Schedule(&WatchedWork::run, new Work{&watch_, work, arg});
    }

   private:
    WatchedWork& watch_;
  };

  std::mutex mutex_;
  std::condition_variable ran_;
  int scheduled_ = 0;
  int done_ = 0;
  std::set<std::thread::id> threads_;
};

// A store whose background thread cannot start (a thread limit, no memory)
// is not opened, says why, and holds nothing: the next open, with threads
// to be had, has every row. What leveldb schedules then (the table made of
// its rows past 4 MiB in memory) runs on the one thread the store started.
TEST(PersistStore, AThreadThatCannotStartFailsTheOpenAlone) {
  for (const bool no_memory : {false, true}) {
    SCOPED_TRACE(no_memory ? "no memory" : "a thread limit");
    ScratchDir dir;
    const std::string path = dir.file("rows");
    make_store(path, 1);
    {
      halvex::testing::RefusedThreads refused(no_memory);
      LogCapture log;
      const std::string text = "IO error: " + path + ": background thread not started: " +
                               std::strerror(no_memory ? ENOMEM : EAGAIN);
      try {
        PersistStore store(path);
        ADD_FAILURE() << "opened";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
      }
      EXPECT_THAT(log.lines(), ElementsAre("error Failed to open data db: " + text));
    }
    std::set<std::thread::id> started;
    set_row_store_thread_start([&](std::function<void()> body) {
      std::thread thread(std::move(body));
      started.insert(thread.get_id());
      return thread;
    });
    const auto tables = [&] {
      std::set<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(path)) {
        if (e.path().extension() == ".ldb") out.insert(e.path().filename().string());
      }
      return out;
    };
    const std::string row(1 << 20, 'r');
    std::set<std::string> opened;
    std::set<std::string> made;
    {
      WatchedWork work;
      {
        PersistStore store(path);
        opened = tables();
        EXPECT_EQ(store.get_data({"k0"}), std::vector<std::string>{path});
        for (int i = 0; i < 6; ++i) ASSERT_EQ(store.put_data({"big" + std::to_string(i)}, {row}), 0);
        EXPECT_TRUE(work.all_ran()) << work.scheduled() << " scheduled";
        // Before the close, which leaves what is still in memory to the log:
        // a new table is the background work's.
        made = tables();
      }
      EXPECT_GE(work.scheduled(), 1);
      EXPECT_EQ(work.threads(), started);
    }
    set_row_store_thread_start(nullptr);
    EXPECT_EQ(started.size(), 1u);
    for (const std::string& name : opened) made.erase(name);
    EXPECT_FALSE(made.empty());
    PersistStore store(path);
    EXPECT_EQ(store.get_data({"k0", "big5"}), (std::vector<std::string>{path, row}));
  }
}

}  // namespace
}  // namespace vectordb
