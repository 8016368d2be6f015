#include "store/persist_store.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include "common/log.h"
#include "store/confined_env.h"
#include "store/row_store_env.h"

namespace vectordb {
namespace {

std::mutex g_layer_mutex;
RowStoreLayer g_layer;

RowStoreLayer row_store_layer() {
  std::lock_guard lock(g_layer_mutex);
  return g_layer;
}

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

PersistStore::PersistStore(const std::string& path, bool log_open_failure) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path))
    throw std::runtime_error("PersistStore::PersistStore create_directories failed, path=" + path);
  leveldb::Options options;
  options.create_if_missing = true;
  auto confined = std::make_unique<ConfinedEnv>(path);
  // The directory is held from here on, for the store's life.
  if (const leveldb::Status held = confined->refusal(); !held.ok()) {
    if (log_open_failure) engine_log().error("Failed to open data db: {}", held.ToString());
    throw std::runtime_error(held.ToString());
  }
  env_ = std::move(confined);
  if (const RowStoreLayer layer = row_store_layer()) layer_ = layer(env_.get());
  options.env = layer_ != nullptr ? layer_.get() : env_.get();
  leveldb::DB* db = nullptr;
  const leveldb::Status s = leveldb::DB::Open(options, path, &db);
  if (!s.ok()) {
    if (log_open_failure) engine_log().error("Failed to open data db: {}", s.ToString());
    throw std::runtime_error(s.ToString());
  }
  db_.reset(db);
}

PersistStore::~PersistStore() = default;

int PersistStore::commit(leveldb::WriteBatch& batch, const char* what) {
  const leveldb::Status s = db_->Write(sync_write(), &batch);
  if (!s.ok()) {
    write_failure_ = s.ToString();
    engine_log().warn("{}: {}", what, write_failure_);
    return -1;
  }
  return 0;
}

int PersistStore::exec_op(const std::vector<StorageOp>& ops) {
  leveldb::WriteBatch batch;
  for (const auto& op : ops) {
    if (op.op_type == 0) {
      batch.Put(op.key, op.value);
    } else if (op.op_type == 1) {
      batch.Delete(op.key);
    } else {
      engine_log().warn("Unknown op type: {}", op.op_type);
    }
  }
  return commit(batch, "Failed to exec op data db");
}

std::vector<std::string> PersistStore::get_data(const std::vector<std::string>& keys) {
  std::vector<std::string> values(keys.size());
  leveldb::ReadOptions options;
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
  if (keys.size() != values.size()) {
    write_failure_ = std::to_string(keys.size()) + " keys but " + std::to_string(values.size()) + " values";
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
  if (!it->status().ok()) engine_log().warn("PersistStore::seek_range iterate error: {}", it->status().ToString());
  return out;
}

std::vector<std::pair<std::string, std::string>> PersistStore::seek_range_page(const std::string& begin,
                                                                               const std::string& end,
                                                                               uint64_t limit, uint64_t byte_limit,
                                                                               bool skip_begin) {
  std::vector<std::pair<std::string, std::string>> out;
  if (limit == 0 || byte_limit == 0) return out;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  it->Seek(begin);
  if (skip_begin && it->Valid() && it->key() == leveldb::Slice(begin)) it->Next();
  const leveldb::Slice end_slice(end);
  uint64_t taken = 0;
  for (; it->Valid() && it->key().compare(end_slice) < 0 && out.size() < limit; it->Next()) {
    const uint64_t size = it->key().size() + it->value().size();
    if (!out.empty() && (taken >= byte_limit || byte_limit - taken < size)) break;
    out.emplace_back(it->key().ToString(), it->value().ToString());
    taken += size;
  }
  if (!it->status().ok())
    throw std::runtime_error("PersistStore::seek_range_page iterate error: " + it->status().ToString());
  return out;
}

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
    throw std::runtime_error("PersistStore::scan_range iterate error: " + it->status().ToString());
}

uint64_t PersistStore::approximate_size(const std::string& begin, const std::string& end) {
  const leveldb::Range range(begin, end);
  uint64_t size = 0;
  db_->GetApproximateSizes(&range, 1, &size);
  return size;
}

}  // namespace vectordb
