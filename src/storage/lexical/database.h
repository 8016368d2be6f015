// The lexical index's SQLite connection and the statements of its parts.
// Every error of a call goes through fail() or exec(), which tell damage
// (SQLite's corruption codes), another program's lock (busy, locked) and a
// failure of the disk under the files (by SQLite's result code) to the
// index's Health, and name the database.
//
// Locks: the connection is opened SQLITE_OPEN_NOMUTEX, so every call on a
// Database, its statements and their Use REQUIRES the partition's Store
// lock (ContextRuntime::with_store) or sole ownership of the index (its
// open, on the thread that loads it): no two threads may use one at once.
// The text cache's threads never reach it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/lexical/health.h"

namespace halvex::lexical_store {

// A prepared statement, finalized with its owner. Owners are destroyed
// before the Database they were prepared on. It may write, so only a
// non-const owner can step it.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return s_; }
  sqlite3_stmt** out() { return &s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// A prepared SELECT that SQLite says cannot change the database (checked by
// Database::prepare): the only kind a const read prepares and steps.
// Transaction control and pragmas, which change the connection, are none.
class Query {
 public:
  Query() = default;
  ~Query() { sqlite3_finalize(s_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  sqlite3_stmt* get() const { return s_; }
  sqlite3_stmt** out() { return &s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// One use of a statement: bound, stepped, then reset and cleared when the
// scope ends. Views of its columns last until the next step.
class Use {
 public:
  explicit Use(Statement& s) : s_(s.get()) {}
  explicit Use(const Query& q) : s_(q.get()) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Use& text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& blob(int i, std::string_view v) {
    // A zero-length blob is still a blob, not NULL.
    sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& integer(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  std::string_view column_text(int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string_view("");
  }
  std::string_view column_blob(int i) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string_view("");
  }
  int64_t column_int(int i) { return sqlite3_column_int64(s_, i); }
  bool column_is_integer(int i) { return sqlite3_column_type(s_, i) == SQLITE_INTEGER; }

 private:
  sqlite3_stmt* s_;
};

class Database {
 public:
  // `health` outlives the Database and hears of the damage it meets.
  explicit Database(Health& health) : health_(health) {}
  ~Database() { close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the database at health's path, creating it when `create`, never
  // through a symbolic link there, and hands its descriptor (when it can be
  // had) to health. Another program's lock is waited for up to health's
  // lock_wait(). While health is read_only(), nothing the connection does
  // writes the files (nor does its close). When the file itself cannot be
  // opened, the Database is left closed (is_open() false); a failure after
  // that leaves it open.
  Status open(bool create);
  void close();
  bool is_open() const { return db_ != nullptr; }

  // Prepares `s` for the life of the connection. Writing takes a writable
  // Database: a const one prepares and runs queries only.
  Status prepare(Statement& s, const char* sql);
  // Prepares `q` for the life of the connection; refused (kNotAQuery)
  // unless the SQL is a SELECT that cannot change the database.
  Status prepare(Query& q, const char* sql) const;
  // Prepares `s` or `q` for one use.
  Status prepare_once(Statement& s, const char* sql);
  Status prepare_once(Query& q, const char* sql) const;
  Status exec(const char* sql);
  // The error of the last call, `what` saying where; damage is noted.
  Status fail(std::string_view what) const;
  int64_t last_row() const { return sqlite3_last_insert_rowid(db_); }
  Health& health() const { return health_; }
  const std::string& path() const { return health_.path(); }

 private:
  Status configure();
  // Keeps the prepared `q` only when it is a query.
  Status read_only(Query& q, const char* sql) const;

  Health& health_;
  sqlite3* db_ = nullptr;
};

// What an error of the index that names no file begins with.
inline constexpr std::string_view kErrorPrefix = "lexical index: ";
// What an error of the database at `path` begins with: "lexical index ",
// the path, ": ".
std::string error_prefix(std::string_view path);
// `error`'s reason, without either beginning.
std::string_view without_prefix(std::string_view error, std::string_view path);
// After it, when an existing database could not be opened.
inline constexpr std::string_view kOpenFailed = "open ";
// After it, when a Query is prepared from other SQL; the SQL follows.
inline constexpr std::string_view kNotAQuery = "not a query (a SELECT that cannot write): ";

}  // namespace halvex::lexical_store
