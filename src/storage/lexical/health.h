// Whether the lexical index's database can be trusted: damage met by a read
// or write, or a change of the file by another program. Either ends in a
// rebuild, which the index runs only between operations (LexicalIndex::heal).
// Another program's lock on the file is neither: the file is left as it is
// and opened again by the next operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/result.h"
#include "storage/lexical/folder.h"

struct stat;

namespace halvex::lexical_store {

// Between a rebuild's first cause and the failure of that rebuild, in a
// damage reason.
inline constexpr std::string_view kRebuildFailed = "; rebuild failed: ";
// Why the index is not open while another program (the sqlite3 shell, a
// backup tool) holds a lock on its file; SQLite's own text follows.
inline constexpr std::string_view kLockedElsewhere = "another program holds its lock";
// Ends what a read or write answers while the index waits to be opened
// again: the index is unavailable for now, not damaged.
inline constexpr std::string_view kOpenedAgain = "; the operation can be retried: the next one opens it again";
// Ends it instead while the disk refused to read the file (an I/O error):
// the file is kept, and opened again by the next operation.
inline constexpr std::string_view kOpenedNext = "; the next operation opens it again";
// How long an open waits for another program's lock on the file before it
// gives up (and later operations try again without waiting): a short
// transaction of the sqlite3 shell or a backup's copy ends well within it.
inline constexpr std::chrono::milliseconds kLockWait{5000};

class Health {
 public:
  explicit Health(const std::string& path, std::chrono::milliseconds lock_wait = kLockWait)
      : folder_(path), lock_wait_(lock_wait) {}

  const std::string& path() const { return folder_.path(); }
  // The folder every file of the database is reached through.
  Folder& folder() { return folder_; }
  const Folder& folder() const { return folder_; }
  // How long an open waits for another program's lock: the whole wait
  // until one has been spent on it, then nothing until the file is open
  // again, so that no operation is held up by a lock already waited out.
  std::chrono::milliseconds lock_wait() const { return lock_waited_ ? std::chrono::milliseconds(0) : lock_wait_; }
  bool damaged() const { return !damage_.empty(); }
  // Why the database is damaged, empty while it is not.
  const std::string& damage() const { return damage_; }
  // Marks the database damaged, saying why, and removes its files at once:
  // a process that stops before healing rebuilds at its next open instead
  // of trusting what is left. The first reason stays.
  void note_damage(std::string_view message);
  // Sets the reason outright (a failed rebuild, or none after one).
  void set_damage(std::string reason) { damage_ = std::move(reason); }
  // Whether the last rebuild failed (and the next heal tries again).
  bool rebuild_failed() const { return damage_.find(kRebuildFailed) != std::string::npos; }
  // What a read answers while damaged, saying that the operation can be run
  // again.
  std::string damage_error() const;

  // A failure of the disk or the files under the database met by a read or
  // write (its kind, by SQLite's result code): the partition's, never the
  // request's.
  void note_failure(base::FailureKind kind) { failures_.note(kind); }
  const base::StorageFailures& failures() const { return failures_; }
  // A call the system refused (an I/O error of SQLite's, a read refused or
  // an open refused for the disk's or the process's sake among them),
  // counted apart from a path where no database file can be (a directory
  // in its place), which shares its kind.
  void note_io_error() { ++io_errors_; }
  uint64_t io_errors() const { return io_errors_; }

  // Another program's lock met (SQLite's `message`), once lock_wait() is
  // spent: the database is not damaged and its files stay; it must be
  // opened again before its next use. The first reason stays.
  void note_locked(std::string_view message);
  // Sets the reason to open the database again outright (none once open),
  // and the kind each answer counts meanwhile: the index unavailable for
  // now, or (StorageFault) a disk that refused to read the file, which the
  // same request meets again.
  void set_reopen(std::string reason, base::FailureKind kind = base::FailureKind::IndexUnavailable) {
    reopen_ = std::move(reason);
    reopen_kind_ = kind;
  }
  bool must_reopen() const { return !reopen_.empty(); }
  const std::string& reopen_reason() const { return reopen_; }
  // Whether the database waits to be opened again because the disk refused
  // to read its file (set_reopen's kind StorageFault).
  bool unreadable() const { return must_reopen() && reopen_kind_ == base::FailureKind::StorageFault; }
  // What reads and writes answer until the database is open again, each
  // answer counted as set_reopen's kind (a read counts it too).
  std::string reopen_error() const;

  // The database is open as it stands, its files shared with another hard
  // link that could not be copied to files of their own (`reason` says
  // why, naming the file): reads answer from it, writes are refused (they
  // would change the other name's bytes). Empty: written as usual. `kind`:
  // what the failed copy met, which each refused write counts.
  void set_read_only(std::string reason, base::FailureKind kind = base::FailureKind::Unknown) {
    read_only_ = std::move(reason);
    read_only_kind_ = kind;
    copy_due_ = false;
  }
  bool read_only() const { return !read_only_.empty(); }
  const std::string& read_only_reason() const { return read_only_; }
  // Refuses a write while read_only(): answers what the write answers,
  // counted as the index unavailable, and makes the copy due, so the next
  // operation tries it again.
  std::string refuse_write() {
    copy_due_ = true;
    failures_.note(read_only_kind_);
    failures_.note(base::FailureKind::IndexUnavailable);
    return "lexical index " + path() + ": " + read_only_ + std::string(kOpenedAgain);
  }
  // Whether a write was refused since the copy was last tried.
  bool copy_due() const { return copy_due_; }

  // The database file is open, read through the connection's own
  // descriptor `fd` (borrowed: it is the connection's), or -1 when it cannot
  // be had. The file's identity is taken from the descriptor when there is
  // one, since another program may give the path to another file or a
  // directory; otherwise from what the path leads to.
  void open_file(int fd) {
    open_ = true;
    fd_ = fd;
    file_.reset();
  }
  // Whether the open file's identity is taken from its descriptor: false
  // when SQLite's unix file object is laid out otherwise than we read it
  // (a SQLite upgrade), and the path stands in.
  bool identity_from_descriptor() const { return fd_ >= 0; }
  void close_file() {
    open_ = false;
    fd_ = -1;
    file_.reset();
  }
  // Takes the open file's identity after our own writes, to tell a change
  // by another program. The file is ours again: another program's lock met
  // later is waited for once more.
  void note_file() {
    file_ = open_identity();
    lock_waited_ = false;
  }
  // Why the index must be rebuilt or opened again: its damage, another
  // program's lock, the path no longer leading to the open file (or into
  // the folder held, which is refused rather than healed: Folder), or the
  // open file no longer standing as our last write left it; empty when
  // sound.
  std::string doubt() const;

 private:
  struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static FileIdentity identity_of(const struct stat& st);
  // The open file's identity now; nullopt without one.
  std::optional<FileIdentity> open_identity() const;
  // The identity of what stands at the path now, a link not followed;
  // nullopt when nothing.
  std::optional<FileIdentity> path_identity() const;

  Folder folder_;
  std::chrono::milliseconds lock_wait_;
  std::string damage_;
  std::string reopen_;
  base::FailureKind reopen_kind_ = base::FailureKind::IndexUnavailable;
  std::string read_only_;
  base::FailureKind read_only_kind_ = base::FailureKind::Unknown;
  bool copy_due_ = false;
  bool lock_waited_ = false;
  bool open_ = false;
  int fd_ = -1;
  std::optional<FileIdentity> file_;
  // Mutable: a read that answers the index unavailable counts it.
  mutable base::StorageFailures failures_;
  uint64_t io_errors_ = 0;
};

// Removes the database and its journals from the held `folder` (a symbolic
// link among them is removed, never followed).
void remove_database_files(const Folder& folder);
// What stands at one of the database's paths in place of a regular file,
// to be removed rather than opened: a symbolic link (never followed), or a
// FIFO, socket or device (opening a FIFO waits for a writer, for good). A
// directory is none: it cannot be removed so, and its open fails at once.
struct StandIn {
  std::string path;
  bool link = false;
};
// The first stand-in among the database and its journals in `folder`, if
// any.
std::optional<StandIn> stand_in_database_file(const Folder& folder);
// Why the index cannot be opened or rebuilt while a directory stands at
// the path of its write-ahead log or rollback journal: SQLite cannot make
// the file there, and the directory, which may hold another's files, is
// not removed. Its path follows.
inline constexpr std::string_view kDirectoryAt = "a directory, not removed, at ";
// The path of the first journal (-wal, -journal) of the database in
// `folder` where a directory stands, if any.
std::optional<std::string> directory_at_journal(const Folder& folder);
// Why the database's files that another hard link shares were not copied
// to files of their own: the copy of one failed (`read_only` set, its
// reason naming the file), or another program holds the database's lock.
inline constexpr std::string_view kSharedNotCopied = "shared with another hard link, not copied (";
// SQLite's words for another program's lock.
inline constexpr std::string_view kBusyText = "database is locked";
// What became of the database's files that another hard link shares.
struct Unsharing {
  // The names copied to files of their own, in the order written.
  std::vector<std::string> copied;
  // Another program held the database's lock past `lock_wait`: nothing
  // was copied.
  bool locked = false;
  // Why a copy failed, naming the file, and whether for want of room. A
  // rename that failed after others leaves those in `copied`.
  std::string failed;
  base::FailureKind kind = base::FailureKind::Unknown;
};
// Copies each of the database and its journals that another hard link
// shares (a backup that linked every file) to a file of its own, flushed
// and renamed over its name, so that SQLite's writes in place never reach
// the other name. The copies are made under the lock SQLite's connection
// takes on the database (waited for up to `lock_wait`), so that no other
// program is halfway through a transaction or a checkpoint; all are made
// before any is renamed, so the names keep matching files. A copy must
// hold the whole file: a short one is a failure. All in the held `folder`.
Unsharing unshare_database_files(const Folder& folder, std::chrono::milliseconds lock_wait);
// Whether the copies unshare_database_files would make could fit: the file
// system has room for them all and the process's file size limit for the
// largest. Trying while they cannot would only write until the disk is
// full again.
bool room_to_unshare(const Folder& folder);

}  // namespace halvex::lexical_store
