#include "storage/lexical/database.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "base/os_error.h"

namespace halvex::lexical_store {

namespace {

// Texts of 1 to 3 KB share pages of this size with little room left over.
constexpr int kPageSize = 8192;
// SQLite's page cache, in KiB: room for the texts a substring test reads
// again and again, so that they are not copied in from the file each time.
constexpr int kCacheKiB = 256 * 1024;

// What SQLite answers when the file does not hold what it wrote: damage to
// heal, whoever caused it.
bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || code == SQLITE_IOERR_SHORT_READ;
}

// The error number of the last failed call on the log's file, else on the
// database's: SQLite keeps none for a write that fails when a transaction
// commits (past the file size limit, EFBIG), though each file keeps its own.
int last_file_errno(sqlite3* db) {
  sqlite3_file* log = nullptr;
  int n = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log != nullptr &&
      log->pMethods != nullptr && log->pMethods->xFileControl != nullptr &&
      log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &n) == SQLITE_OK && n != 0) {
    return n;
  }
  n = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &n) == SQLITE_OK ? n : 0;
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

// The name SQLite opens `path` by: its directory resolved, so that a link
// above the partition (a data root reached through one) is not taken for a
// link at the file itself, which the open refuses.
std::string open_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  char* real = ::realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), nullptr);
  if (real == nullptr) return path;
  std::string name = real;
  std::free(real);
  if (!name.ends_with('/')) name += '/';
  return name + path.substr(slash + 1);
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
// file `name`, or -1 when it cannot be told: the file is not one of the
// unix VFS's, or what the layout says is the descriptor does not lead to
// the regular file at `name` (device and inode).
int descriptor_of(sqlite3* db, const std::string& name) {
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
  struct stat at_path {};
  if (head.vfs != vfs || head.fd < 0 || ::fstat(head.fd, &held) != 0 || !S_ISREG(held.st_mode) ||
      ::lstat(name.c_str(), &at_path) != 0 || at_path.st_dev != held.st_dev || at_path.st_ino != held.st_ino) {
    return -1;
  }
  return head.fd;
}

// The system's error number behind the last error, 0 when none is known.
int system_errno(sqlite3* db) {
  const int system = sqlite3_system_errno(db);
  if (system == 0 && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR) return last_file_errno(db);
  return system;
}

// SQLite's text for the last error, with the system's when it has one (an
// I/O error or a file it could not open says no more than that).
std::string error_text(sqlite3* db, const char* message) {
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
  const int code = sqlite3_extended_errcode(db);
  if (is_damage(code)) return base::FailureKind::Unknown;
  switch (code & 0xff) {
    case SQLITE_FULL:
      return base::FailureKind::StorageFull;
    case SQLITE_IOERR:
      return base::storage_failure_of(system_errno(db)) == base::FailureKind::StorageFull
                 ? base::FailureKind::StorageFull
                 : base::FailureKind::StorageFault;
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
  // A symbolic link at the path is never followed (SQLite opens its -wal
  // and -journal files without following one either).
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  const std::string what = (create ? "create " : std::string(kOpenFailed)) + path();
  const std::string name = open_name(path());
  if (sqlite3_open_v2(name.c_str(), &db_, flags, unix_vfs()) != SQLITE_OK) {
    // No connection is left open: the caller tells this failure by it.
    Status failed = fail(what);
    close();
    return failed;
  }
  // Another program's lock is waited for, a bounded time, by every call;
  // without one nothing waits.
  sqlite3_busy_timeout(db_, static_cast<int>(health_.lock_wait().count()));
  // Without the descriptor, the file is told by its path.
  health_.open_file(descriptor_of(db_, name));
  return configure();
}

void Database::close() {
  health_.close_file();
  // Statements not finalized yet keep the connection until they are.
  if (db_ != nullptr) sqlite3_close_v2(db_);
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
    const int code = sqlite3_extended_errcode(db_);
    if (is_damage(code)) health_.note_damage(text);
    if (is_busy(code)) health_.note_locked(text);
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
  if (db_ != nullptr && is_damage(sqlite3_extended_errcode(db_))) health_.note_damage(sqlite3_errmsg(db_));
  if (db_ != nullptr && is_busy(sqlite3_extended_errcode(db_))) health_.note_locked(sqlite3_errmsg(db_));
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
