// File descriptors: ownership, whole reads and whole writes.
//
// Locks: none. Every function touches only the descriptors it is given, so
// any thread may call at once. The set_*_call hooks are process-wide: each
// is one atomic pointer, read at every call, so laying one reaches every
// thread from its next call on; only tests lay them, around the calls they
// fail, and one at a time (tests/support/failing_writes.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvex::base {

// Owns one descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, retrying after interruptions and short writes; answers
// 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// The call write_all writes through: write(2) unless a test lays another in
// its place, to fail the writes of chosen files as a failing disk would
// (as SQLite's unix file layer lets a test replace its system calls).
// Null restores write(2).
using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);
void set_write_call(WriteCall call);

// Flushes what `fd` (a file, or a directory opened for reading) holds to
// stable storage, retrying after interruptions; answers 0, or the errno of
// the failure.
int sync_to_disk(int fd);

// The call sync_to_disk flushes through: fsync(2) unless a test lays another
// in its place, as set_write_call. Null restores fsync(2).
using SyncCall = int (*)(int fd);
void set_sync_call(SyncCall call);

// Flushes everything written to the file system that holds `fd` (syncfs(2)):
// one call where a batch of unflushed files must reach the disk before
// anything that names them, rather than one flush per file. Answers 0, or
// the errno of the failure.
int sync_file_system(int fd);
// The call sync_file_system flushes through: syncfs(2) unless a test lays
// another in its place. Null restores syncfs(2).
void set_sync_file_system_call(SyncCall call);

// Swaps the entries `from` and `to` of the directory open as `dir`
// (renameat2(2) with RENAME_EXCHANGE); answers 0, or the errno of the
// failure (EINVAL where the file system cannot swap).
int exchange_names(int dir, const char* from, const char* to);

// The call exchange_names swaps through: renameat2(2) unless a test lays
// another in its place, to stand for a file system that cannot swap, as
// set_write_call. Null restores renameat2(2).
using ExchangeCall = int (*)(int dir, const char* from, const char* to);
void set_exchange_call(ExchangeCall call);

// The calls the reads of the partition's own files open and read them
// through: open(2), read(2) and pread(2) unless a test lays others in their
// place, to fail the opens and reads of chosen files as a failing disk
// would. Null restores the system's call.
struct ReadCalls {
  int (*open)(const char* path, int flags, mode_t mode) = nullptr;
  ssize_t (*read)(int fd, void* data, size_t size) = nullptr;
  ssize_t (*pread)(int fd, void* data, size_t size, off_t at) = nullptr;
  int (*openat)(int dir, const char* path, int flags, mode_t mode) = nullptr;
};
void set_read_calls(const ReadCalls& calls);
// Whether a test laid an open call: a short cut that opens by other means
// (openat2) then gives way to the path that opens through it.
bool open_call_laid();
// open(2), openat(2), read(2) and pread(2) through those calls.
int open_file(const char* path, int flags, mode_t mode = 0);
int open_file_at(int dir, const char* path, int flags, mode_t mode = 0);

// Opens `below` (names joined by "/"; a ".." among them fails with EXDEV)
// under the directory open as `dir`, following no symbolic link on the way,
// the last name included (ELOOP or ENOTDIR where one stands), and never
// leaving `dir`:
// what a link swapped in meanwhile leads to is never reached. An empty
// `below` opens `dir` itself again. Answers the descriptor (close-on-exec),
// or -1 with errno set.
int open_below(int dir, std::string_view below, int flags);
// Whether openat2 failed with `errnum` where the names opened one by one
// may still open: the kernel does not know it (ENOSYS), or a filter of
// system calls older than it refuses it (a container's seccomp profile
// answers EPERM, some EACCES or EOPNOTSUPP). A real refusal of the path
// (a folder that may not be searched) is met again name by name.
bool openat2_refused(int errnum);
// The absolute `path` opened as open_below opens a name below "/".
int open_without_links(std::string_view path, int flags);
ssize_t read_some(int fd, void* data, size_t size);
ssize_t read_some_at(int fd, void* data, size_t size, off_t at);

// Reads to the end of `fd` into `out` (sized from `hint`, the reported size,
// and grown as needed) through read_some; answers 0, or the errno of the
// failure with `out` emptied.
int read_all(int fd, size_t hint, std::string& out);

// How a copy ended: the errno of the failure (0 for none) and how many
// bytes were copied.
struct CopyOutcome {
  int errnum = 0;
  uint64_t copied = 0;
};
// Copies `size` bytes of `from`, from its offset, onto `to` at its offset
// (in the kernel where it can). A source that ends first is not taken for
// the whole: the outcome then has no error and fewer bytes than `size`.
CopyOutcome copy_exactly(int from, int to, uint64_t size);

// The call copy_exactly copies in the kernel through:
// copy_file_range(2) between the two files' offsets unless a test lays
// another in its place, to fail or cut short the copies of chosen files.
// Null restores copy_file_range(2).
using CopyCall = ssize_t (*)(int from, int to, size_t size);
void set_copy_call(CopyCall call);

}  // namespace halvex::base
