// Makes the vector engine's row stores fail their writes as on a full disk
// while it is full (or with another error, such as EIO): for as long as it
// lives, each row store opened gets a layer over its own file layer
// (vectordb::set_row_store_layer) that wraps the files that layer opens to
// be written.
#pragma once

#include <leveldb/env.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "store/confined_files.h"
#include "store/row_store_env.h"

namespace halvex::testing {

class FullDiskEnv {
 public:
  // What fails while the disk is full: every append (nothing of it written),
  // every append after half of it is written (a torn record), or only the
  // syncs (the appended bytes are in the file, as after a failed fsync).
  enum class Mode { Appends, TornAppends, Syncs };

  // Stores opened while it lives must be closed before it goes.
  FullDiskEnv() {
    vectordb::set_row_store_layer([this](leveldb::Env* files) { return std::make_unique<Layer>(*this, files); });
  }
  ~FullDiskEnv() { vectordb::set_row_store_layer(nullptr); }
  FullDiskEnv(const FullDiskEnv&) = delete;
  FullDiskEnv& operator=(const FullDiskEnv&) = delete;

  // `error`: the errno the failing writes answer.
  void fill(Mode mode, int error = ENOSPC) {
    mode_ = mode;
    error_ = error;
    full_ = true;
  }
  void free_space() { full_ = false; }

 private:
  class File : public leveldb::WritableFile {
   public:
    File(const FullDiskEnv& disk, std::string name, leveldb::WritableFile* inner)
        : disk_(disk), name_(std::move(name)), inner_(inner) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (!disk_.full_ || disk_.mode_ == Mode::Syncs) return inner_->Append(data);
      if (disk_.mode_ == Mode::TornAppends && data.size() > 1) {
        (void)inner_->Append(leveldb::Slice(data.data(), data.size() / 2));
        (void)inner_->Flush();
      }
      return no_space();
    }
    leveldb::Status Close() override { return inner_->Close(); }
    leveldb::Status Flush() override {
      if (disk_.full_ && disk_.mode_ != Mode::Syncs) return no_space();
      return inner_->Flush();
    }
    leveldb::Status Sync() override {
      if (disk_.full_) return no_space();
      return inner_->Sync();
    }

   private:
    // As the row store's file layer words it, noting the errno as that
    // layer does where the call fails.
    leveldb::Status no_space() const { return vectordb::os_error(name_, disk_.error_); }

    const FullDiskEnv& disk_;
    std::string name_;
    std::unique_ptr<leveldb::WritableFile> inner_;
  };

  // One store's: everything goes to its file layer, and the files written
  // come back wrapped.
  class Layer : public leveldb::EnvWrapper {
   public:
    Layer(const FullDiskEnv& disk, leveldb::Env* files) : EnvWrapper(files), disk_(disk) {}
    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override {
      return wrap(name, target()->NewWritableFile(name, out), out);
    }
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override {
      return wrap(name, target()->NewAppendableFile(name, out), out);
    }

   private:
    leveldb::Status wrap(const std::string& name, leveldb::Status opened, leveldb::WritableFile** out) {
      if (opened.ok()) *out = new File(disk_, name, *out);
      return opened;
    }

    const FullDiskEnv& disk_;
  };

  std::atomic<bool> full_{false};
  std::atomic<Mode> mode_{Mode::Appends};
  std::atomic<int> error_{ENOSPC};
};

}  // namespace halvex::testing
