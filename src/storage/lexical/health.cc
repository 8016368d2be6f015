#include "storage/lexical/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
}  // namespace

void remove_database_files(const std::string& path) {
  for (const char* suffix : kSuffixes) ::unlink((path + suffix).c_str());
}

std::optional<StandIn> stand_in_database_file(const std::string& path) {
  for (const char* suffix : kSuffixes) {
    struct stat st {};
    if (::lstat((path + suffix).c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return StandIn{path + suffix, S_ISLNK(st.st_mode)};
    }
  }
  return std::nullopt;
}

Result<std::vector<std::string>> unshare_database_files(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> copied;
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return err(dir + ": " + base::os_error_text(errno));
  for (const char* suffix : kSuffixes) {
    const std::string name = file + suffix;
    // Missing, a stand-in (removed by the open, never copied) or a file
    // the open itself cannot use: nothing to copy.
    auto from = index_files::open_regular_file(dir_fd.get(), name);
    if (!from.ok()) continue;
    struct stat st {};
    if (::fstat(from->get(), &st) != 0) return err(path + suffix + ": " + base::os_error_text(errno));
    if (st.st_nlink <= 1) continue;
    const std::string temp_path = index_files::temporary_path(path + suffix);
    const std::string temp = temp_path.substr(temp_path.rfind('/') + 1);
    base::UniqueFd to(
        ::openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (to.get() < 0) return err(temp_path + ": " + base::os_error_text(errno));
    int e = base::copy_all(from->get(), to.get());
    if (e == 0 && ::fsync(to.get()) != 0) e = errno;
    if (e == 0 && ::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str()) != 0) e = errno;
    if (e != 0) {
      ::unlinkat(dir_fd.get(), temp.c_str(), 0);
      return err(path + suffix + ": " + base::os_error_text(e));
    }
    copied.push_back(name);
  }
  if (!copied.empty() && ::fsync(dir_fd.get()) != 0) return err(dir + ": " + base::os_error_text(errno));
  return copied;
}

void Health::note_damage(std::string_view message) {
  if (!damage_.empty()) return;
  damage_ = "damaged (" + std::string(message) + ")";
  // The connection goes on with the unlinked files until the rebuild closes it.
  remove_database_files(path_);
}

std::string Health::damage_error() const {
  return "lexical index " + path_ + ": " + damage_ + std::string(rebuild_failed() ? kTriedAgain : kRebuiltNext);
}

void Health::note_locked(std::string_view message) {
  lock_waited_ = true;
  if (!reopen_.empty()) return;
  reopen_ = std::string(kLockedElsewhere) + " (" + std::string(message) + ")";
}

std::string Health::reopen_error() const {
  return "lexical index " + path_ + ": " + reopen_ + std::string(kOpenedAgain);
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
  if (::lstat(path_.c_str(), &st) != 0) return std::nullopt;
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
    return std::string(kChangedElsewhere);
  }
  return {};
}

}  // namespace halvex::lexical_store
