// Another program's lock on a SQLite database (the sqlite3 shell, a backup
// tool), for the tests of the lexical index held locked.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

namespace halvex::testing {

// A connection of its own in an exclusive transaction on the database at
// `path`. SQLite tells the locks of one process's connections to each other
// as to another process's.
class OtherProgramsLock {
 public:
  explicit OtherProgramsLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~OtherProgramsLock() {
    if (releaser_.joinable()) releaser_.join();
    release();
  }
  OtherProgramsLock(const OtherProgramsLock&) = delete;
  OtherProgramsLock& operator=(const OtherProgramsLock&) = delete;
  void release() {
    if (db_ == nullptr) return;
    EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  // Lets go `after` from now, on a thread of its own.
  void release_after(std::chrono::milliseconds after) {
    releaser_ = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      release();
    });
  }

 private:
  sqlite3* db_ = nullptr;
  std::thread releaser_;
};

}  // namespace halvex::testing
