#include "storage/lexical/health.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/failure.h"
#include "base/fd_io.h"
#include "base/os_error.h"
#include "storage/index_files.h"

namespace halvex::lexical_store {

namespace {
constexpr std::string_view kChangedElsewhere = "changed by another program";
// After the reason of a read's failure: damage met is healed before the next
// operation; a rebuild that failed is tried again by it, and succeeds once
// its cause is gone (space freed, the path cleared).
constexpr std::string_view kRebuiltNext = "; it is rebuilt before its next use";
constexpr std::string_view kTriedAgain = "; the operation can be retried: the next one tries the rebuild again";
constexpr const char* kSuffixes[] = {"", "-wal", "-shm", "-journal"};
// Why a copy is not taken for the file: it ended before the file's size.
constexpr std::string_view kShortCopy = "short copy, ";
}  // namespace

void remove_database_files(const Folder& folder) {
  for (const char* suffix : kSuffixes) ::unlinkat(folder.fd(), (folder.file() + suffix).c_str(), 0);
}

std::optional<StandIn> stand_in_database_file(const Folder& folder) {
  for (const char* suffix : kSuffixes) {
    struct stat st {};
    if (::fstatat(folder.fd(), (folder.file() + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return StandIn{folder.path() + suffix, S_ISLNK(st.st_mode)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> directory_at_journal(const Folder& folder) {
  for (const char* suffix : {"-wal", "-journal"}) {
    struct stat st {};
    if (::fstatat(folder.fd(), (folder.file() + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return folder.path() + suffix;
    }
  }
  return std::nullopt;
}

namespace {

// SQLite's locks on a database file, as its unix file layer takes them: a
// read lock on this range is a connection's SHARED lock, held through any
// transaction or checkpoint; a write lock on it, an EXCLUSIVE one.
constexpr off_t kSqliteSharedFirst = 0x40000000 + 2;
constexpr off_t kSqliteSharedSize = 510;

// Takes an EXCLUSIVE lock on the database open at `fd` as SQLite would,
// waiting up to `wait` for another program's to go: true once held. The
// lock is the open file description's, so it lasts until `fd` is closed.
bool lock_exclusively(int fd, std::chrono::milliseconds wait) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSqliteSharedFirst;
  lock.l_len = kSqliteSharedSize;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether the regular file `name` in `dir_fd` has another link; a link or
// anything but a regular file is none of ours to copy.
bool shared(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

// Notes in `out` why the unsharing failed: `what` and the errno `e`.
void note_failure(Unsharing& out, const std::string& what, int e) {
  out.failed = what + ": " + base::os_error_text(e);
  out.kind = base::storage_failure_of(e) == base::FailureKind::StorageFull ? base::FailureKind::StorageFull
                                                                          : base::FailureKind::StorageFault;
}

// The copies of the database's files that another link shares, each made
// beside its file under a temporary name; those not renamed over their
// names go with it.
class Copies {
 public:
  // `path` is the database's, `file` its name in `dir_fd`; a failure is
  // noted in `out`.
  Copies(int dir_fd, const std::string& path, const std::string& file, Unsharing& out)
      : dir_fd_(dir_fd), path_(path), file_(file), out_(out) {}
  ~Copies() {
    for (const Copy& c : copies_) ::unlinkat(dir_fd_, c.temp.c_str(), 0);
  }
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  // Copies the file `suffix` names when another link shares it; false once
  // a copy failed.
  bool make(const char* suffix) {
    const std::string name = file_ + suffix;
    // Missing, a stand-in (removed by the open, never copied) or a file
    // the open itself cannot use: nothing to copy.
    auto from = index_files::open_regular_file(dir_fd_, name);
    if (!from.ok()) return true;
    struct stat st {};
    if (::fstat(from->get(), &st) != 0) return failed(path_ + suffix, errno);
    if (st.st_nlink <= 1) return true;
    const std::string temp_path = index_files::temporary_path(path_ + suffix);
    const std::string temp = temp_path.substr(temp_path.rfind('/') + 1);
    base::UniqueFd to(
        ::openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (to.get() < 0) return failed(temp_path, errno);
    copies_.push_back(Copy{name, temp});
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const base::CopyOutcome copied = base::copy_exactly(from->get(), to.get(), size);
    int e = copied.errnum;
    if (e == 0 && copied.copied != size) {
      out_.failed = path_ + suffix + ": " + std::string(kShortCopy) + std::to_string(copied.copied) + " of " +
                    std::to_string(size) + " bytes";
      out_.kind = base::FailureKind::StorageFault;
      return false;
    }
    if (e == 0) e = base::sync_to_disk(to.get());
    if (e != 0) return failed(path_ + suffix, e);
    return true;
  }

  // Renames each copy over its name, in the order made, up to one that
  // fails; whether any was renamed.
  bool put_in_place() {
    size_t k = 0;
    for (; k < copies_.size(); ++k) {
      if (::renameat(dir_fd_, copies_[k].temp.c_str(), dir_fd_, copies_[k].name.c_str()) != 0) {
        note_failure(out_, path_ + copies_[k].name.substr(file_.size()), errno);
        break;
      }
      out_.copied.push_back(copies_[k].name);
    }
    copies_.erase(copies_.begin(), copies_.begin() + static_cast<ptrdiff_t>(k));
    return k > 0;
  }

 private:
  bool failed(const std::string& what, int e) {
    note_failure(out_, what, e);
    return false;
  }

  // A copy of one file, made beside it under a temporary name.
  struct Copy {
    std::string name;
    std::string temp;
  };

  const int dir_fd_;
  const std::string& path_;
  const std::string& file_;
  Unsharing& out_;
  std::vector<Copy> copies_;
};

}  // namespace

Unsharing unshare_database_files(const Folder& folder, std::chrono::milliseconds lock_wait) {
  const std::string& path = folder.path();
  const std::string& file = folder.file();
  const int dir_fd = folder.fd();
  Unsharing out;
  bool any = false;
  for (const char* suffix : kSuffixes) any = any || shared(dir_fd, file + suffix);
  if (!any) return out;
  // The database itself, opened to be locked (a write lock needs a
  // descriptor open for writing; nothing is written through it).
  base::UniqueFd held(::openat(dir_fd, file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (held.get() < 0) {
    note_failure(out, path, errno);
    return out;
  }
  if (!lock_exclusively(held.get(), lock_wait)) {
    if (errno == EAGAIN || errno == EACCES) {
      out.locked = true;
    } else {
      note_failure(out, path, errno);
    }
    return out;
  }
  Copies copies(dir_fd, path, file, out);
  for (const char* suffix : kSuffixes) {
    if (!copies.make(suffix)) return out;
  }
  // Every copy is whole: the names are given them together, under the lock.
  if (copies.put_in_place() && out.failed.empty()) {
    if (const int e = base::sync_to_disk(dir_fd); e != 0) note_failure(out, folder.dir(), e);
  }
  return out;
}

bool room_to_unshare(const Folder& folder) {
  uint64_t total = 0, largest = 0;
  for (const char* suffix : kSuffixes) {
    struct stat st {};
    if (::fstatat(folder.fd(), (folder.file() + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_nlink <= 1) {
      continue;
    }
    total += static_cast<uint64_t>(st.st_size);
    largest = std::max(largest, static_cast<uint64_t>(st.st_size));
  }
  if (total == 0) return true;
  struct statvfs fs {};
  if (::fstatvfs(folder.fd(), &fs) == 0 && static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < total) return false;
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= largest;
}

void Health::note_damage(std::string_view message) {
  if (!damage_.empty()) return;
  damage_ = "damaged (" + std::string(message) + ")";
  // The connection goes on with the unlinked files until the rebuild closes it.
  remove_database_files(folder_);
}

std::string Health::damage_error() const {
  return "lexical index " + path() + ": " + damage_ + std::string(rebuild_failed() ? kTriedAgain : kRebuiltNext);
}

void Health::note_locked(std::string_view message) {
  lock_waited_ = true;
  if (!reopen_.empty()) return;
  set_reopen(std::string(kLockedElsewhere) + " (" + std::string(message) + ")");
}

std::string Health::reopen_error() const {
  failures_.note(reopen_kind_);
  const std::string_view next = reopen_kind_ == base::FailureKind::StorageFault ? kOpenedNext : kOpenedAgain;
  return "lexical index " + path() + ": " + reopen_ + std::string(next);
}

Health::FileIdentity Health::identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<Health::FileIdentity> Health::open_identity() const {
  if (!open_) return std::nullopt;
  if (fd_ < 0) return path_identity();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<Health::FileIdentity> Health::path_identity() const {
  struct stat st {};
  // From the partition's folder, wherever the path above it leads now.
  if (!folder_.measure(st)) return std::nullopt;
  return identity_of(st);
}

std::string Health::doubt() const {
  if (!damage_.empty()) return damage_;
  if (!reopen_.empty()) return reopen_;
  // The open file, unlinked or renamed away, stays ours: what stands at the
  // path now must be that same file, as our last write left it.
  const std::optional<FileIdentity> open = open_identity();
  const std::optional<FileIdentity> at_path = path_identity();
  if (!file_ || !open || !(*open == *file_) || !at_path || at_path->device != open->device ||
      at_path->inode != open->inode) {
    // Not another program's change of our file, but the path led into
    // another folder (another partition's files).
    if (std::string moved = folder_.elsewhere(); !moved.empty()) return moved;
    return std::string(kChangedElsewhere);
  }
  return {};
}

}  // namespace halvex::lexical_store
