/*
 * Puts KVStore on leveldb. The constructor opens the database through a ConfinedEnv that holds the
 * store's directory, wrapped by the process-wide layer from set_row_store_layer when one is set.
 * Every write builds a WriteBatch and goes through commit, which syncs it. On failure, commit
 * keeps the failure's text and errno in write_failure_ and write_errno_. A corruption status is
 * told with the first table by name that damaged_table finds unreadable through the same file
 * layer.
 */
#include "store/persist_store.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/table.h>
#include <leveldb/write_batch.h>

#include "common/log.h"
#include "store/confined_env.h"
#include "store/row_store_env.h"

namespace vectordb {
namespace {

// The layer is copied under this lock, so a store being opened sees a whole layer even while
// set_row_store_layer replaces it.
std::mutex g_layer_mutex;
// Empty means leveldb uses the ConfinedEnv itself; a change reaches only stores opened after it.
RowStoreLayer g_layer;

RowStoreLayer row_store_layer() {
  std::lock_guard lock(g_layer_mutex);
  return g_layer;
}

// Each commit waits for the log to be synced before it answers.
leveldb::WriteOptions sync_write() {
  leveldb::WriteOptions o;
  o.sync = true;
  return o;
}

}  // namespace

void set_row_store_layer(RowStoreLayer layer) {
  std::lock_guard lock(g_layer_mutex);
  g_layer = std::move(layer);
}

PersistStore::PersistStore(const std::string& path, bool log_open_failure) : path_(path) {
  std::error_code ec;
  // is_directory also catches an existing non-directory at the path, which create_directories may
  // not report.
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path))
    throw std::runtime_error("PersistStore::PersistStore create_directories failed, path=" + path);
  leveldb::Options options;
  options.create_if_missing = true;
  // Takes the errno this open noted since it was cleared just below, logs when asked, and throws;
  // it never returns.
  const auto failed = [log_open_failure](const std::string& text) {
    // Taken on this thread, where the open made its calls.
    const int error = take_os_error();
    if (log_open_failure) engine_log().error("Failed to open data db: {}", text);
    throw RowStoreOpenFailure(text, error);
  };
  (void)take_os_error();
  auto confined = std::make_unique<ConfinedEnv>(path);
  // The directory is held from here on, for the store's life.
  if (const leveldb::Status held = confined->refusal(); !held.ok()) failed(held.ToString());
  // If the refusal threw, the unique_ptr already freed the ConfinedEnv; only a held directory is
  // kept.
  env_ = std::move(confined);
  // leveldb sees only the layer when one is set. env_ is still kept for description_read and
  // background_os_error.
  if (const RowStoreLayer layer = row_store_layer()) layer_ = layer(env_.get());
  options.env = layer_ != nullptr ? layer_.get() : env_.get();
  leveldb::DB* db = nullptr;
  const leveldb::Status s = leveldb::DB::Open(options, path, &db);
  if (!s.ok()) {
    std::string text = s.ToString();
    // Damage to what describes the store (CURRENT, the manifest) fails the
    // open in words that name no file: the last of them read is the one.
    if (s.IsCorruption() || s.IsInvalidArgument()) {
      if (const std::string file = env_->description_read(); !file.empty()) text += " in " + file;
    }
    failed(text);
  }
  // db_ is set only after a successful open, since every failure above throws.
  db_.reset(db);
}

PersistStore::~PersistStore() = default;

// Clears this thread's noted errno first, so a failure is told with the errno its own calls left.
int PersistStore::commit(leveldb::WriteBatch& batch, const char* what) {
  (void)take_os_error();
  const leveldb::Status s = db_->Write(sync_write(), &batch);
  if (!s.ok()) {
    int error = take_os_error();
    // None of its own: refused for an earlier failure, which leveldb keeps
    // answering (a failed sync's, or a compaction's on the store's thread).
    if (error == 0) error = kept_errno_ != 0 ? kept_errno_ : env_->background_os_error();
    // The first failure's errno is kept because leveldb keeps refusing writes for it. For example,
    // after a sync fails with ENOSPC, a later refused write with no errno of its own is also told
    // as ENOSPC.
    if (kept_errno_ == 0) kept_errno_ = error;
    write_errno_ = error;
    // told names a damaged table when the status is a corruption.
    write_failure_ = told(s);
    engine_log().warn("{}: {}", what, write_failure_);
    return -1;
  }
  return 0;
}

std::string PersistStore::told(const leveldb::Status& s) const {
  std::string text = s.ToString();
  // Only a corruption is widened; other statuses are told in leveldb's words.
  if (s.IsCorruption()) {
    if (const std::string table = damaged_table(); !table.empty()) text += " in " + table;
  }
  return text;
}

// Each table is read as a scan reads it (no checksums checked), through the
// store's own file layer, until one fails; the first by name is told.
std::string PersistStore::damaged_table() const {
  // The same Env as the database, layer included, so files it refuses are refused here too.
  leveldb::Env* files = layer_ != nullptr ? layer_.get() : static_cast<leveldb::Env*>(env_.get());
  std::vector<std::string> names;
  if (!files->GetChildren(path_, &names).ok()) return {};
  // Sorted, so the table told is the first by name.
  std::sort(names.begin(), names.end());
  leveldb::Options options;
  options.env = files;
  leveldb::ReadOptions read;
  read.fill_cache = false;
  for (const std::string& name : names) {
    // leveldb names its tables .ldb, or .sst in the older form.
    if (!name.ends_with(".ldb") && !name.ends_with(".sst")) continue;
    const std::string file = path_ + "/" + name;
    uint64_t size = 0;
    leveldb::RandomAccessFile* opened = nullptr;
    // A table that cannot be sized or opened is passed over, not told as damaged.
    if (!files->GetFileSize(file, &size).ok() || !files->NewRandomAccessFile(file, &opened).ok()) continue;
    const std::unique_ptr<leveldb::RandomAccessFile> bytes(opened);
    leveldb::Table* table = nullptr;
    // Table::Open reads the footer and index; a failure there names this file.
    if (!leveldb::Table::Open(options, bytes.get(), size, &table).ok()) return file;
    const std::unique_ptr<leveldb::Table> owned(table);
    const std::unique_ptr<leveldb::Iterator> it(owned->NewIterator(read));
    // The empty loop only drives the iterator through every block, so a bad block shows in
    // status().
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
    }
    if (!it->status().ok()) return file;
  }
  return {};
}

int PersistStore::exec_op(const std::vector<StorageOp>& ops) {
  leveldb::WriteBatch batch;
  for (const auto& op : ops) {
    if (op.op_type == 0) {
      batch.Put(op.key, op.value);
    } else if (op.op_type == 1) {
      batch.Delete(op.key);
    } else {
      // An unknown op is skipped and the rest of the batch is still committed.
      engine_log().warn("Unknown op type: {}", op.op_type);
    }
  }
  return commit(batch, "Failed to exec op data db");
}

std::vector<std::string> PersistStore::get_data(const std::vector<std::string>& keys) {
  std::vector<std::string> values(keys.size());
  leveldb::ReadOptions options;
  // One snapshot, so all keys are read at the same point. A missing key or a failed read leaves ""
  // in its slot.
  options.snapshot = db_->GetSnapshot();
  for (size_t i = 0; i < keys.size(); ++i) {
    const leveldb::Status s = db_->Get(options, keys[i], &values[i]);
    if (!s.ok()) {
      values[i].clear();
      if (!s.IsNotFound()) engine_log().warn("Failed to get data for key {}: {}", keys[i], s.ToString());
    }
  }
  db_->ReleaseSnapshot(options.snapshot);
  return values;
}

int PersistStore::put_data(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  // Refused before anything is written. write_errno_ is 0 because no system call failed, and
  // kept_errno_ is left as it is.
  if (keys.size() != values.size()) {
    write_failure_ = std::to_string(keys.size()) + " keys but " + std::to_string(values.size()) + " values";
    write_errno_ = 0;
    engine_log().warn("Failed to put data db: {}", write_failure_);
    return -1;
  }
  leveldb::WriteBatch batch;
  for (size_t i = 0; i < keys.size(); ++i) batch.Put(keys[i], values[i]);
  return commit(batch, "Failed to put data db");
}

int PersistStore::delete_data(const std::vector<std::string>& keys) {
  leveldb::WriteBatch batch;
  for (const auto& k : keys) batch.Delete(k);
  return commit(batch, "Failed to delete data db");
}

int PersistStore::clear_data() {
  leveldb::WriteBatch batch;
  {
    // Delete copies each key into the batch, so the iterator can go before the commit.
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) batch.Delete(it->key());
  }
  return commit(batch, "Failed to clear data db");
}

std::vector<std::pair<std::string, std::string>> PersistStore::seek_range(const std::string& begin,
                                                                          const std::string& end) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  const leveldb::Slice end_slice(end);
  for (it->Seek(begin); it->Valid() && it->key().compare(end_slice) < 0; it->Next())
    out.emplace_back(it->key().ToString(), it->value().ToString());
  // Errors are only logged here; the entries read so far are still answered.
  if (!it->status().ok()) engine_log().warn("PersistStore::seek_range iterate error: {}", told(it->status()));
  return out;
}

std::vector<std::pair<std::string, std::string>> PersistStore::seek_range_page(const std::string& begin,
                                                                               const std::string& end,
                                                                               uint64_t limit, uint64_t byte_limit,
                                                                               bool skip_begin) {
  std::vector<std::pair<std::string, std::string>> out;
  // A zero limit answers an empty page.
  if (limit == 0 || byte_limit == 0) return out;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  it->Seek(begin);
  // Skips begin only when that exact key is present; this is how a page resumes after the last key
  // of the one before.
  if (skip_begin && it->Valid() && it->key() == leveldb::Slice(begin)) it->Next();
  const leveldb::Slice end_slice(end);
  uint64_t taken = 0;
  for (; it->Valid() && it->key().compare(end_slice) < 0 && out.size() < limit; it->Next()) {
    const uint64_t size = it->key().size() + it->value().size();
    // The first entry is always taken, so a page is never empty while entries remain. For example,
    // with byte_limit 100 and entries of 60 and 50 bytes, 60 is taken, then 100 - 60 = 40 < 50
    // ends the page. Subtracting avoids overflowing taken + size.
    if (!out.empty() && (taken >= byte_limit || byte_limit - taken < size)) break;
    out.emplace_back(it->key().ToString(), it->value().ToString());
    taken += size;
  }
  // Unlike seek_range, a read error throws here.
  if (!it->status().ok())
    throw std::runtime_error("PersistStore::seek_range_page iterate error: " + told(it->status()));
  return out;
}

// page is unused: one iterator pass serves the whole range. The views point into the iterator's
// slices, which change at Next.
void PersistStore::scan_range(const std::string& begin, const std::string& end, uint64_t /*page*/,
                              const std::function<bool(std::string_view key, std::string_view value)>& visit) {
  // A scan reads every block once: caching them would only push out the
  // blocks that point reads need.
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
  const leveldb::Slice end_slice(end);
  for (it->Seek(begin); it->Valid() && it->key().compare(end_slice) < 0; it->Next()) {
    const leveldb::Slice k = it->key(), v = it->value();
    if (!visit(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()))) return;
  }
  if (!it->status().ok())
    throw std::runtime_error("PersistStore::scan_range iterate error: " + told(it->status()));
}

uint64_t PersistStore::approximate_size(const std::string& begin, const std::string& end) {
  const leveldb::Range range(begin, end);
  uint64_t size = 0;
  // leveldb's estimate of the file space the single range takes.
  db_->GetApproximateSizes(&range, 1, &size);
  return size;
}

}  // namespace vectordb
