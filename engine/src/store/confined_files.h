// The files the row store's file layer (store/confined_env.h) hands leveldb:
// each owns the descriptor the layer opened and checked, and never opens its
// file by name again, but for a table read through a descriptor opened for
// each read, which must find the file it was opened as. Every name is opened
// in the store's directory through the descriptor the layer holds for it,
// so that a link put in place of that directory later is never followed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include <leveldb/env.h>

namespace vectordb {

// Why the layer did not open a file; its path comes first.
inline constexpr const char* kLinkText = "a symbolic link, not followed";
inline constexpr const char* kNotRegularText = "not a regular file";
inline constexpr const char* kOtherLinksText = "has another hard link, not written";
inline constexpr const char* kOutsideText = "outside the row store's directory, not opened";
inline constexpr const char* kReplacedText = "replaced since it was opened, not read";
inline constexpr const char* kLoneManifestText =
    "has another hard link that this directory's files do not share, not read";
inline constexpr const char* kDamagedManifestText = "has another hard link and is damaged, not read";
// Why the store was not opened when its background thread could not start;
// the system's word follows.
inline constexpr const char* kNoThreadText = "background thread not started: ";
// Why a file leveldb reads whole at its open (CURRENT, a manifest, a log)
// was not read: its size, then this, then the most such a file may hold.
inline constexpr const char* kTooLargeText = " bytes, larger than such a file may be (";
inline constexpr const char* kNotReadText = " bytes), not read";
// Told after a lock file's path when another link shared it.
inline constexpr const char* kLockReplacedText =
    "shared with another hard link; replaced by a file of its own, the other link is left as it is";

// As leveldb's own file layer words a failed call on `name`. The errno is
// noted as the calling thread's latest failure of the layer (take_os_error)
// unless it is ENOENT, which leveldb passes over where it expects it.
leveldb::Status os_error(const std::string& name, int error);
// The errno of the latest failure os_error noted on this thread since the
// last call, or 0; clears it. leveldb's statuses tell it in words alone: a
// caller that must tell a full disk from another failure takes it here, on
// the thread that made the failing call.
int take_os_error();

// One open file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// How an open by name ended: a descriptor of a regular file, the system's
// error, or the reason it was refused (a link or another kind of file).
struct OpenedFile {
  Fd fd;
  struct stat st {};
  int error = 0;
  const char* refused = nullptr;
};

// Opens `name` in the directory `dir_fd` with `flags` (plus O_NOFOLLOW,
// O_NONBLOCK, O_NOCTTY and O_CLOEXEC; a file made is 0644) without following
// a link at it or waiting at a FIFO or device; anything but a regular file
// is closed again unread and refused. O_NONBLOCK is cleared on the
// descriptor answered.
OpenedFile open_regular(int dir_fd, const std::string& name, int flags);

// How many of something the process may hold at once (mapped tables, table
// descriptors kept open), shared by every store.
class FileLimiter {
 public:
  explicit FileLimiter(int most) : left_(most) {}
  FileLimiter(const FileLimiter&) = delete;
  FileLimiter& operator=(const FileLimiter&) = delete;

  // Takes one if any is left.
  bool acquire();
  void release();

 private:
  std::atomic<int> left_;
};

// As many as leveldb's own layer maps: 1000 tables on a 64-bit host.
FileLimiter& process_maps();
// As many table descriptors as leveldb's own layer keeps open: a fifth of
// the process's descriptor limit.
FileLimiter& process_read_fds();

std::unique_ptr<leveldb::SequentialFile> sequential_file(std::string name, Fd fd);
// Reads the file `opened` holds from a map while `maps` has room, else
// through the descriptor while `read_fds` has room, else through a
// descriptor opened for each read as `base` in `dir_fd` (which must be the
// same file); `name` is its path, for errors. The directory's descriptor and
// both limiters outlive the file.
std::unique_ptr<leveldb::RandomAccessFile> random_access_file(std::string name, int dir_fd, std::string base,
                                                              OpenedFile opened, FileLimiter& maps,
                                                              FileLimiter& read_fds);
// Buffers up to 64 KiB. `sync_dir_fd`, when not -1, is the directory synced
// before the file at each Sync, so that the files a manifest names are in
// the directory before the manifest is on disk; it outlives the file.
// `sync_dir` names it in errors.
std::unique_ptr<leveldb::WritableFile> writable_file(std::string name, Fd fd, int sync_dir_fd, std::string sync_dir);
// Appends one line per entry: local time, thread, message.
std::unique_ptr<leveldb::Logger> logger(Fd fd);
// Holds an open file description lock on the file: it conflicts with any
// other lock on the file, in this process or another.
leveldb::Status lock_file(const std::string& name, Fd fd, leveldb::FileLock** out);
// Releases a lock lock_file answered and deletes it.
leveldb::Status unlock_file(leveldb::FileLock* lock);

}  // namespace vectordb
