#include "storage/lexical/database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/failure.h"
#include "base/os_error.h"

namespace halvex::lexical_store {

namespace {

// Texts of 1 to 3 KB share pages of this size with little room left over.
constexpr int kPageSize = 8192;
// SQLite's page cache, in KiB: room for the texts a substring test reads
// again and again, so that they are not copied in from the file each time.
constexpr int kCacheKiB = 256 * 1024;

// The error number of the last failed call on the file `fcntl` points at
// (SQLITE_FCNTL_FILE_POINTER, the database's; SQLITE_FCNTL_JOURNAL_POINTER,
// its log's), 0 when none is known.
int file_errno(sqlite3* db, int fcntl) {
  sqlite3_file* file = nullptr;
  int n = 0;
  if (sqlite3_file_control(db, "main", fcntl, &file) != SQLITE_OK || file == nullptr || file->pMethods == nullptr ||
      file->pMethods->xFileControl == nullptr ||
      file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &n) != SQLITE_OK) {
    return 0;
  }
  return n;
}

// The error number of the last failed call on the log's file, else on the
// database's: SQLite keeps none for a write that fails when a transaction
// commits (past the file size limit, EFBIG), though each file keeps its own.
int last_file_errno(sqlite3* db) {
  const int log = file_errno(db, SQLITE_FCNTL_JOURNAL_POINTER);
  return log != 0 ? log : file_errno(db, SQLITE_FCNTL_FILE_POINTER);
}

// Whether the last error is a read the disk refused (EIO), which SQLite
// answers as it does a file that does not hold what it wrote. It keeps no
// system error for the connection then (sqlite3_system_errno is 0): the
// file that failed keeps its own.
bool read_refused(sqlite3* db) {
  return sqlite3_extended_errcode(db) == SQLITE_CORRUPT &&
         (file_errno(db, SQLITE_FCNTL_FILE_POINTER) == EIO || file_errno(db, SQLITE_FCNTL_JOURNAL_POINTER) == EIO);
}

// What SQLite answers when the file does not hold what it wrote: damage to
// heal, whoever caused it. A read the disk refused is none: the file stays.
bool is_damage(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  const int primary = code & 0xff;
  if (primary == SQLITE_CORRUPT) return !read_refused(db);
  return primary == SQLITE_NOTADB || code == SQLITE_IOERR_SHORT_READ;
}

// Another program holds a lock on the file (or, for LOCKED, a connection
// that shares its cache): no damage, and no answer from the file either.
bool is_busy(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// SQLite's own file layer for Unix, named: the default may be another
// (a program can register its own), whose file object we cannot read. Only
// when "unix" is gone does the default serve.
const char* unix_vfs() { return sqlite3_vfs_find("unix") != nullptr ? "unix" : nullptr; }

// The name SQLite opens the database in `folder` by: its directory
// resolved, so that a link above the partition (a data root reached through
// one) is not taken for a link at the file itself, which the open refuses.
std::string open_name(const Folder& folder) {
  char* real = ::realpath(folder.dir().c_str(), nullptr);
  if (real == nullptr) return folder.path();
  std::string name = real;
  std::free(real);
  if (!name.ends_with('/')) name += '/';
  return name + folder.file();
}

// The head of the unix VFS's file object, the same since SQLite 3.7: its
// methods, the VFS that opened it, its lock record, then its descriptor.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int fd;
};

// The descriptor through which the connection reads and writes its main
// file, or -1 when it cannot be told: the file is not one of the unix
// VFS's, or what the layout says is the descriptor is no regular file.
int descriptor_of(sqlite3* db) {
  sqlite3_vfs* vfs = nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr ||
      std::strncmp(vfs->zName, "unix", 4) != 0 || vfs->szOsFile < static_cast<int>(sizeof(UnixFileHead))) {
    return -1;
  }
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return -1;
  }
  UnixFileHead head{};
  std::memcpy(&head, file, sizeof head);
  struct stat held {};
  if (head.vfs != vfs || head.fd < 0 || ::fstat(head.fd, &held) != 0 || !S_ISREG(held.st_mode)) return -1;
  return head.fd;
}

// Whether the connection opened the database in `folder` (SQLite opened
// `name`, a path that may have been led elsewhere since it was checked),
// and through which descriptor: the one SQLite reads it through, or -1 when
// that cannot be had (or is not what the layout was read to say), and the
// file at `name` is the folder's.
std::optional<int> opened_in(sqlite3* db, const Folder& folder, const std::string& name) {
  struct stat st {};
  if (const int fd = descriptor_of(db); fd >= 0 && ::fstat(fd, &st) == 0 && folder.holds(st)) return fd;
  if (::lstat(name.c_str(), &st) == 0 && folder.holds(st)) return -1;
  return std::nullopt;
}

// The system's error number behind the last error, 0 when none is known.
int system_errno(sqlite3* db) {
  const int system = sqlite3_system_errno(db);
  if (system == 0 && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR) return last_file_errno(db);
  return system;
}

// Whether the system refused the last call: an I/O error (a short read is
// damage), a read refused that SQLite answers as corruption, or an open
// refused for the disk's or the process's sake (EIO, a permission, no
// descriptors). A path where no database file can be (a directory there)
// is none.
bool is_io_error(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  if (read_refused(db)) return true;
  if ((code & 0xff) == SQLITE_IOERR) return code != SQLITE_IOERR_SHORT_READ;
  return (code & 0xff) == SQLITE_CANTOPEN &&
         base::storage_failure_of(system_errno(db)) == base::FailureKind::StorageFault;
}

// SQLite's text for the last error, with the system's when it has one (an
// I/O error or a file it could not open says no more than that).
std::string error_text(sqlite3* db, const char* message) {
  if (read_refused(db)) return std::string(sqlite3_errstr(SQLITE_IOERR)) + " (" + base::os_error_description(EIO) + ")";
  std::string text = message != nullptr ? message : sqlite3_errmsg(db);
  const int primary = sqlite3_extended_errcode(db) & 0xff;
  const int system = system_errno(db);
  if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && system != 0) {
    text += " (" + base::os_error_description(system) + ")";
  }
  return text;
}

// What the last error says of the index's files, by SQLite's result code:
// no room (a full disk, or past the file size limit, which SQLite tells as
// an I/O error with the system's EFBIG), or another failure of the disk or
// the files. Damage and another program's lock are told by the Health;
// anything else is no failure of the storage.
base::FailureKind storage_failure(sqlite3* db) {
  if (is_damage(db)) return base::FailureKind::Unknown;
  switch (sqlite3_extended_errcode(db) & 0xff) {
    case SQLITE_FULL:
      return base::FailureKind::StorageFull;
    case SQLITE_IOERR:
      return base::storage_failure_of(system_errno(db)) == base::FailureKind::StorageFull
                 ? base::FailureKind::StorageFull
                 : base::FailureKind::StorageFault;
    case SQLITE_CORRUPT:  // a read the disk refused
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
      return base::FailureKind::StorageFault;
    default:
      return base::FailureKind::Unknown;
  }
}

}  // namespace

Status Database::open(bool create) {
  close();
  Folder& folder = health_.folder();
  // SQLite opens by path: only while the path leads into the folder held
  // since the first open.
  HALVEX_TRY_VOID(folder.hold());
  // A symbolic link at the path is never followed (SQLite opens its -wal
  // and -journal files without following one either).
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  const std::string what = (create ? "create " : std::string(kOpenFailed)) + path();
  const std::string name = open_name(folder);
  if (sqlite3_open_v2(name.c_str(), &db_, flags, unix_vfs()) != SQLITE_OK) {
    // No connection is left open: the caller tells this failure by it.
    Status failed = fail(what);
    close();
    return failed;
  }
  // Led elsewhere between the check and the open: closed before SQLite
  // reads or writes anything there.
  const std::optional<int> fd = opened_in(db_, folder, name);
  if (!fd) {
    close();
    return err(folder.refusal());
  }
  // Another program's lock is waited for, a bounded time, by every call;
  // without one nothing waits.
  sqlite3_busy_timeout(db_, static_cast<int>(health_.lock_wait().count()));
  // Without the descriptor, the file is told by its path.
  health_.open_file(*fd);
  return configure();
}

void Database::close() {
  health_.close_file();
  if (db_ != nullptr) {
    // SQLite removes the log by its path as it closes: not while the path
    // leads into another folder, where the log is another's.
    if (!health_.folder().elsewhere().empty()) {
      int keep = 1;
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    }
    // Statements not finalized yet keep the connection until they are.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
}

Status Database::configure() {
  sqlite3_extended_result_codes(db_, 1);
  // Files another link shares, read as they stand: no statement may write
  // them, nor the close checkpoint the log into the database (which would
  // also remove the log).
  if (health_.read_only()) {
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) return fail("configure");
    HALVEX_TRY_VOID(exec("PRAGMA query_only=1"));
  }
  // One process owns the partition: with the lock held for good, the WAL
  // needs no shared-memory file (which SQLite would map). Nothing is mapped.
  // The page size applies to a new database only.
  const std::string pragmas = "PRAGMA page_size=" + std::to_string(kPageSize) +
                              "; PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                              " PRAGMA mmap_size=0; PRAGMA cache_size=-" +
                              std::to_string(kCacheKiB);
  return exec(pragmas.c_str());
}

Status Database::prepare(Statement& s, const char* sql) {
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, s.out(), nullptr) != SQLITE_OK) {
    return fail("prepare");
  }
  return {};
}

Status Database::prepare(Query& q, const char* sql) const {
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, q.out(), nullptr) != SQLITE_OK) {
    return fail("prepare");
  }
  return read_only(q, sql);
}

Status Database::prepare_once(Statement& s, const char* sql) {
  if (sqlite3_prepare_v2(db_, sql, -1, s.out(), nullptr) != SQLITE_OK) return fail("prepare");
  return {};
}

Status Database::prepare_once(Query& q, const char* sql) const {
  if (sqlite3_prepare_v2(db_, sql, -1, q.out(), nullptr) != SQLITE_OK) return fail("prepare");
  return read_only(q, sql);
}

Status Database::read_only(Query& q, const char* sql) const {
  if (std::string_view(sql).starts_with("SELECT ") && sqlite3_stmt_readonly(q.get()) != 0) return {};
  sqlite3_finalize(q.get());
  *q.out() = nullptr;
  return err(std::string(kErrorPrefix) + std::string(kNotAQuery) + sql);
}

Status Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = error_text(db_, message);
    sqlite3_free(message);
    if (is_damage(db_)) health_.note_damage(text);
    if (is_busy(sqlite3_extended_errcode(db_))) health_.note_locked(text);
    if (is_io_error(db_)) health_.note_io_error();
    health_.note_failure(storage_failure(db_));
    if (health_.damaged()) return err(health_.damage_error());
    if (health_.must_reopen()) return err(health_.reopen_error());
    return err(error_prefix(path()) + text);
  }
  return {};
}

Status Database::fail(std::string_view what) const {
  std::string text =
      error_prefix(path()) + std::string(what) + ": " + (db_ ? error_text(db_, nullptr) : "out of memory");
  if (db_ != nullptr && is_damage(db_)) health_.note_damage(sqlite3_errmsg(db_));
  if (db_ != nullptr && is_busy(sqlite3_extended_errcode(db_))) health_.note_locked(sqlite3_errmsg(db_));
  if (db_ != nullptr && is_io_error(db_)) health_.note_io_error();
  health_.note_failure(db_ != nullptr ? storage_failure(db_) : base::FailureKind::StorageFault);
  if (health_.damaged()) return err(health_.damage_error());
  if (health_.must_reopen()) return err(health_.reopen_error());
  return err(std::move(text));
}

std::string error_prefix(std::string_view path) { return "lexical index " + std::string(path) + ": "; }

std::string_view without_prefix(std::string_view error, std::string_view path) {
  const std::string own = error_prefix(path);
  if (error.starts_with(own)) return error.substr(own.size());
  if (error.starts_with(kErrorPrefix)) return error.substr(kErrorPrefix.size());
  return error;
}

}  // namespace halvex::lexical_store
