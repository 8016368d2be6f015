// The file layer under one row store. leveldb opens its files by name with
// plain open(), which follows a symbolic link and waits for good on a FIFO;
// this layer lets a call by name through to the environment below it
// (leveldb's own, or a test's) only for a regular file directly inside the
// store's directory, checked without following a link or opening it for
// reading or writing.
#pragma once

#include <leveldb/env.h>

#include <mutex>
#include <string>
#include <vector>

namespace vectordb {

class ConfinedEnv : public leveldb::EnvWrapper {
 public:
  // `dir` is the database's name as leveldb is given it; `below` outlives
  // this layer.
  ConfinedEnv(leveldb::Env* below, const std::string& dir);

  // The first file refused, OK while there was none. leveldb passes over a
  // log it cannot open, so after a refusal nothing in the directory is
  // created, locked, renamed or removed any more: each such call answers
  // this, and the open stops with it.
  leveldb::Status refusal() const;

  leveldb::Status NewSequentialFile(const std::string& name, leveldb::SequentialFile** out) override;
  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) override;
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override;
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override;
  leveldb::Status NewLogger(const std::string& name, leveldb::Logger** out) override;
  leveldb::Status LockFile(const std::string& name, leveldb::FileLock** out) override;
  // Whether anything stands at `name`, a link that leads nowhere included.
  bool FileExists(const std::string& name) override;
  leveldb::Status GetFileSize(const std::string& name, uint64_t* size) override;
  leveldb::Status GetChildren(const std::string& dir, std::vector<std::string>* out) override;
  leveldb::Status RemoveFile(const std::string& name) override;
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;

 private:
  class Held;

  bool inside(const std::string& name) const;
  // Holds the regular file at `name` (made first when `create` and nothing
  // stands there) for the layer below to open by name.
  leveldb::Status hold(const std::string& name, bool create, Held& held);
  // Whether `name` still is the file held once the layer below opened it.
  leveldb::Status same_file(const std::string& name, const Held& held);
  template <typename File>
  leveldb::Status opened_held(const std::string& name, const Held& held, leveldb::Status opened, File** out);
  // For a call that changes the directory: the refusal, or whether `name`
  // lies inside it.
  leveldb::Status may_change(const std::string& name);
  leveldb::Status refuse(const std::string& name, const char* why);

  std::string dir_;  // without a trailing slash
  mutable std::mutex mutex_;
  leveldb::Status refusal_;
};

}  // namespace vectordb
