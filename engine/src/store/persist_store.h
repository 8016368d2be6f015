// The row table over one leveldb database. Every write is one batch committed
// with a synchronous write.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "store/kv_store.h"

namespace leveldb {
class DB;
class Env;
class Status;
class WriteBatch;
}

namespace vectordb {

class ConfinedEnv;

// Why a row store did not open: leveldb's status in words, and the errno of
// the file layer's failure behind it (0 when there was none: damage, a file
// the layer refused).
class RowStoreOpenFailure : public std::runtime_error {
 public:
  RowStoreOpenFailure(const std::string& text, int os_error) : std::runtime_error(text), os_error_(os_error) {}
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

class PersistStore : public KVStore {
 public:
  // Creates the directory (with parents) and the database when missing,
  // and holds the directory open for the store's life: every file of the
  // database is reached through it, never through its path again. Throws
  // RowStoreOpenFailure when either fails, when a link stands at `path`,
  // when the file layer refuses a file of the database (store/confined_env.h),
  // or when the store's background thread cannot start; std::runtime_error
  // when the directory cannot be made. A damaged file that leveldb's words
  // do not name (CURRENT, a manifest) is named after them.
  // A failure to open is logged unless `log_open_failure` is false (a caller
  // that opens again and again while a disk stays full tells of it itself).
  explicit PersistStore(const std::string& path, bool log_open_failure = true);
  ~PersistStore() override;
  PersistStore(const PersistStore&) = delete;
  PersistStore& operator=(const PersistStore&) = delete;

  int exec_op(const std::vector<StorageOp>& ops) override;
  std::vector<std::string> get_data(const std::vector<std::string>& keys) override;
  int put_data(const std::vector<std::string>& keys, const std::vector<std::string>& values) override;
  int delete_data(const std::vector<std::string>& keys) override;
  int clear_data() override;
  std::vector<std::pair<std::string, std::string>> seek_range(const std::string& begin,
                                                              const std::string& end) override;
  std::vector<std::pair<std::string, std::string>> seek_range_page(const std::string& begin, const std::string& end,
                                                                   uint64_t limit, uint64_t byte_limit,
                                                                   bool skip_begin) override;
  // One iterator over the whole range, reading around the block cache.
  void scan_range(const std::string& begin, const std::string& end, uint64_t page,
                  const std::function<bool(std::string_view key, std::string_view value)>& visit) override;
  // The table files' share of the range (rows still in the log not counted).
  uint64_t approximate_size(const std::string& begin, const std::string& end) override;
  // leveldb's status text of the last failed write.
  std::string write_failure() const override { return write_failure_; }
  int write_errno() const override { return write_errno_; }

 private:
  // Commits `batch` synchronously; on failure logs "<what>: <status>" and
  // keeps the status text and its errno.
  int commit(leveldb::WriteBatch& batch, const char* what);
  // A status as the store's errors tell it: a damaged table, which
  // leveldb's words do not name, followed by " in " and its path.
  std::string told(const leveldb::Status& s) const;
  // The path of the first table leveldb cannot read whole, or "".
  std::string damaged_table() const;

  const std::string path_;
  // The database's file layer, and a test's layer over it (store/row_store_env.h);
  // both outlive the database.
  std::unique_ptr<ConfinedEnv> env_;
  std::unique_ptr<leveldb::Env> layer_;
  std::unique_ptr<leveldb::DB> db_;
  std::string write_failure_;
  int write_errno_ = 0;
  // The errno of the first failed write, which leveldb answers again to
  // every later write when it failed a sync.
  int kept_errno_ = 0;
};

}  // namespace vectordb
