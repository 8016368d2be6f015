#include <gtest/gtest.h>

#include <string>

#include "storage/lexical/database.h"
#include "support/scratch_dir.h"

namespace halvex::lexical_store {
namespace {

using halvex::testing::ScratchDir;

// What a const read of the index prepares is a Query: a SELECT that SQLite
// says cannot write. Anything else is refused, for the life of the
// connection or for one use, and nothing of it is kept to be stepped.
TEST(LexicalQueryTest, OnlyASelectThatCannotWriteIsAQuery) {
  ScratchDir dir;
  Health health(dir / "q.sqlite");
  Database db(health);
  ASSERT_TRUE(db.open(true).ok());
  ASSERT_TRUE(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (7)").ok());
  const Database& reader = db;
  // Each refused, though SQLite calls some of them read-only (transaction
  // control, a pragma that changes the connection) or gives rows back.
  for (const char* sql : {"INSERT INTO t VALUES (1)", "DELETE FROM t RETURNING x", "BEGIN", "COMMIT",
                          "PRAGMA locking_mode=NORMAL", "PRAGMA user_version", "WITH a AS (SELECT 1) DELETE FROM t"}) {
    SCOPED_TRACE(sql);
    for (const bool once : {false, true}) {
      Query q;
      const Status prepared = once ? reader.prepare_once(q, sql) : reader.prepare(q, sql);
      EXPECT_EQ(prepared.ok() ? "" : prepared.error(),
                "lexical index: not a query (a SELECT that cannot write): " + std::string(sql));
      EXPECT_EQ(q.get(), nullptr);
    }
  }
  for (const bool once : {false, true}) {
    Query q;
    ASSERT_TRUE((once ? reader.prepare_once(q, "SELECT x FROM t") : reader.prepare(q, "SELECT x FROM t")).ok());
    Use use(q);
    ASSERT_EQ(use.step(), SQLITE_ROW);
    EXPECT_EQ(use.column_int(0), 7);
  }
  EXPECT_FALSE(health.damaged());
}

}  // namespace
}  // namespace halvex::lexical_store
