// The file layer under one row store. leveldb's own layer opens files by name
// with plain open(), which follows a symbolic link, writes through a hard
// link and waits for good on a FIFO. This layer opens each file itself, by a
// name directly inside the store's directory, with O_NOFOLLOW and
// O_NONBLOCK, and hands leveldb file objects over the very descriptor it
// checked (store/confined_files.h): a regular file, and, to be written, one
// that no other link shares. Anything else stops the call with an error that
// names the file, as does a file leveldb reads whole at its open (CURRENT,
// a manifest, a log) that is larger than it ever writes one, refused before
// it is read. A manifest that another link shares is read only when the
// files it names share theirs too (a copy of the whole store by links), and
// a lock file another link shares is replaced by one of its own once its
// lock is taken. What leveldb schedules runs on a thread of the store's own,
// started with the layer (store/background_work.h). The
// directory is opened once, without following a link at its path, and every
// file is opened, listed, renamed and removed through that descriptor: a
// link or another directory put at the path later is never followed.
#pragma once

#include <leveldb/env.h>

#include <mutex>
#include <string>
#include <vector>

#include "store/background_work.h"
#include "store/confined_files.h"

namespace vectordb {

class ConfinedEnv : public leveldb::EnvWrapper {
 public:
  // `dir` is the database's name as leveldb is given it; the directory is
  // opened here, and when that fails (a link there, no directory) the
  // failure is the refusal. Tables are read from maps while `maps` has
  // room, else through descriptors while `read_fds` has room (null: the
  // counts the process shares).
  explicit ConfinedEnv(const std::string& dir, FileLimiter* maps = nullptr, FileLimiter* read_fds = nullptr);

  // The first file refused, or the first failure to read one at the
  // database's open, other than a missing file (leveldb passes over a log it
  // cannot read, and then removes it), or the background thread that could
  // not start; OK while there was none. After it,
  // nothing in the directory is created, locked, renamed or removed any
  // more: each such call answers this, and the open stops with it.
  leveldb::Status refusal() const;
  // The path of the last file describing the store (CURRENT or a manifest)
  // opened to be read, empty before one: what the database's open reads
  // before anything else, and whose damage fails it in words that name no
  // file.
  std::string description_read() const;
  // The errno of the first failure of this layer that the store's own
  // thread met (store/background_work.h), or 0.
  int background_os_error() const { return work_.first_os_error(); }

  leveldb::Status NewSequentialFile(const std::string& name, leveldb::SequentialFile** out) override;
  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) override;
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override;
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override;
  leveldb::Status NewLogger(const std::string& name, leveldb::Logger** out) override;
  leveldb::Status LockFile(const std::string& name, leveldb::FileLock** out) override;
  leveldb::Status UnlockFile(leveldb::FileLock* lock) override;
  // Whether anything stands at `name`, a link that leads nowhere included.
  bool FileExists(const std::string& name) override;
  leveldb::Status GetFileSize(const std::string& name, uint64_t* size) override;
  leveldb::Status GetChildren(const std::string& dir, std::vector<std::string>* out) override;
  leveldb::Status RemoveFile(const std::string& name) override;
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;
  // leveldb makes its own directory at its open: it is there, held.
  leveldb::Status CreateDir(const std::string& name) override;
  // Queues the work for the store's own thread; never starts one.
  void Schedule(void (*work)(void*), void* arg) override;

 private:
  bool inside(const std::string& name) const;
  // For a call that changes the directory: the refusal, or whether `name`
  // lies inside it.
  leveldb::Status may_change(const std::string& name);
  // Opens `name` inside the directory with `flags` (see open_regular);
  // `sole`: refused when another link shares the file.
  leveldb::Status open(const std::string& name, int flags, bool sole, OpenedFile& opened);
  leveldb::Status refuse(const std::string& name, const std::string& why);
  // Refuses a manifest open at `fd` that another link shares unless the
  // directory's files are those of a copy of its whole store.
  leveldb::Status check_shared_manifest(const std::string& name, int fd);
  // Puts a file of its own at the lock file `name` and locks it.
  leveldb::Status replace_lock_file(const std::string& name, leveldb::FileLock** out);
  // Keeps `status` as the refusal unless there is one already.
  leveldb::Status keep(leveldb::Status status);
  // The directory a written file's Sync makes durable first: ours for a
  // manifest, which names files; none (-1) for any other file.
  int sync_dir_of(const std::string& name) const;

  std::string dir_;  // without a trailing slash
  Fd dir_fd_;        // the directory, -1 when it could not be opened
  FileLimiter& maps_;
  FileLimiter& read_fds_;
  mutable std::mutex mutex_;
  leveldb::Status refusal_;
  std::string description_read_;
  // Last: its thread ends before anything else goes.
  BackgroundWork work_;
};

}  // namespace vectordb
