#include "storage/sqlite_memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace halvex::sqlite_memory {
namespace {

// A byte that tells positions apart.
char mark(size_t at) { return static_cast<char>('a' + at % 23); }

// A block keeps its bytes through every change of size, whichever way it
// crosses between the C library's blocks and the pooled ones.
TEST(SqliteMemory, ResizedBlocksKeepTheirBytes) {
  ASSERT_TRUE(install());
  const std::vector<int> sizes = {1, 100, 2040, 2048, 5000, 8400, 70 * 1024, 70 * 1024 + 1, 200000, 8400, 3000, 16};
  int size = sizes[0];
  auto* p = static_cast<char*>(sqlite3_malloc(size));
  ASSERT_NE(p, nullptr);
  p[0] = mark(0);
  for (size_t k = 1; k < sizes.size(); ++k) {
    const int next = sizes[k];
    p = static_cast<char*>(sqlite3_realloc(p, next));
    ASSERT_NE(p, nullptr) << next;
    ASSERT_GE(sqlite3_msize(p), static_cast<sqlite3_uint64>(next));
    for (int i = 0; i < std::min(size, next); ++i) ASSERT_EQ(p[i], mark(static_cast<size_t>(i))) << size << "->" << next;
    for (int i = size; i < next; ++i) p[i] = mark(static_cast<size_t>(i));
    size = next;
  }
  sqlite3_free(p);
}

// Fills a database of 8 KiB pages in memory and reads it back whole.
void fill_and_read(size_t rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA page_size=8192; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES (?1, ?2)", -1, &insert, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (size_t k = 0; k < rows; ++k) {
    const std::string v(3000, mark(k));
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(k));
    sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* all = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &all, nullptr), SQLITE_OK);
  size_t seen = 0;
  while (sqlite3_step(all) == SQLITE_ROW) {
    const auto k = static_cast<size_t>(sqlite3_column_int64(all, 0));
    ASSERT_EQ(k, seen);
    const std::string v(static_cast<const char*>(sqlite3_column_blob(all, 1)),
                        static_cast<size_t>(sqlite3_column_bytes(all, 1)));
    ASSERT_EQ(v, std::string(3000, mark(k)));
    ++seen;
  }
  EXPECT_EQ(seen, rows);
  sqlite3_finalize(all);
  sqlite3_close(db);
}

// The pages of a database come from the pool, and those of a closed one
// serve the next: a second database of the same size takes no more.
TEST(SqliteMemory, PagesArePooledAndReused) {
  ASSERT_TRUE(install());
  fill_and_read(3000);
  const size_t after_first = pooled_bytes();
  EXPECT_GE(after_first, size_t{3000} * 3000);
  fill_and_read(3000);
  EXPECT_EQ(pooled_bytes(), after_first);
}

}  // namespace
}  // namespace halvex::sqlite_memory
