// A leveldb environment over the default one whose writes fail as on a full
// disk while it is full (or with another error, such as EIO): installed under
// the vector engine's row stores (vectordb::set_row_store_env) for as long as
// it lives.
#pragma once

#include <leveldb/env.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "store/row_store_env.h"

namespace halvex::testing {

class FullDiskEnv : public leveldb::EnvWrapper {
 public:
  // What fails while the disk is full: every append (nothing of it written),
  // every append after half of it is written (a torn record), or only the
  // syncs (the appended bytes are in the file, as after a failed fsync).
  enum class Mode { Appends, TornAppends, Syncs };

  FullDiskEnv() : EnvWrapper(leveldb::Env::Default()) { vectordb::set_row_store_env(this); }
  ~FullDiskEnv() override { vectordb::set_row_store_env(nullptr); }
  FullDiskEnv(const FullDiskEnv&) = delete;
  FullDiskEnv& operator=(const FullDiskEnv&) = delete;

  // `error`: the errno the failing writes answer.
  void fill(Mode mode, int error = ENOSPC) {
    mode_ = mode;
    error_ = error;
    full_ = true;
  }
  void free_space() { full_ = false; }

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override {
    return wrap(name, target()->NewWritableFile(name, out), out);
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override {
    return wrap(name, target()->NewAppendableFile(name, out), out);
  }

 private:
  class File : public leveldb::WritableFile {
   public:
    File(const FullDiskEnv& env, std::string name, leveldb::WritableFile* inner)
        : env_(env), name_(std::move(name)), inner_(inner) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (!env_.full_ || env_.mode_ == Mode::Syncs) return inner_->Append(data);
      if (env_.mode_ == Mode::TornAppends && data.size() > 1) {
        (void)inner_->Append(leveldb::Slice(data.data(), data.size() / 2));
        (void)inner_->Flush();
      }
      return no_space();
    }
    leveldb::Status Close() override { return inner_->Close(); }
    leveldb::Status Flush() override {
      if (env_.full_ && env_.mode_ != Mode::Syncs) return no_space();
      return inner_->Flush();
    }
    leveldb::Status Sync() override {
      if (env_.full_) return no_space();
      return inner_->Sync();
    }

   private:
    // As leveldb's own files word it.
    leveldb::Status no_space() const { return leveldb::Status::IOError(name_, std::strerror(env_.error_)); }

    const FullDiskEnv& env_;
    std::string name_;
    std::unique_ptr<leveldb::WritableFile> inner_;
  };

  leveldb::Status wrap(const std::string& name, leveldb::Status opened, leveldb::WritableFile** out) {
    if (opened.ok()) *out = new File(*this, name, *out);
    return opened;
  }

  std::atomic<bool> full_{false};
  std::atomic<Mode> mode_{Mode::Appends};
  std::atomic<int> error_{ENOSPC};
};

}  // namespace halvex::testing
