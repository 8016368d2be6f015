#include "store/confined_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "store/manifest_files.h"

namespace vectordb {
namespace {

// Why the store's directory was not opened, when something else stands there.
constexpr const char* kNotADirectoryText = "not a directory";

// The most bytes leveldb's open reads from each file it reads whole, far
// above what it writes there: a file larger is refused before a byte is
// read, since reading it would hold the open for minutes and its memory.
// CURRENT holds one line naming the manifest.
constexpr uint64_t kMaxCurrentBytes = 64 * 1024;
// A manifest is written anew at each open and grows by one edit (a few
// hundred bytes) per flush or compaction while the store stays open: a
// gigabyte is millions of them.
constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 30;
// A log is closed once the rows in memory pass the write buffer (leveldb's
// default, 4 MiB), so it holds those and the one batch that passed it: the
// largest the Store writes is one group of vectors restored (256 rows of a
// few KiB each at the usual dimensions). A dimension a thousand times the
// usual would still fit in a gigabyte.
constexpr uint64_t kMaxLogBytes = uint64_t{1} << 30;

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string base_name(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// The tables and logs of a directory by number, each with whether another
// link shares its file.
struct StoreFiles {
  std::map<uint64_t, bool> tables, logs;
};

// The number of a table's or a log's name ("000005.ldb"), as leveldb reads
// its names; false for any other name.
bool numbered(std::string_view name, uint64_t& number, bool& table) {
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  const std::string_view suffix = name.substr(dot);
  table = suffix == ".ldb" || suffix == ".sst";
  if (!table && suffix != ".log") return false;
  number = 0;
  for (const char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  return true;
}

// Lists the tables and logs of the directory `dir_fd`; the errno of a
// listing that failed.
int list_store_files(int dir_fd, StoreFiles& out) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    uint64_t number = 0;
    bool table = false;
    struct stat st {};
    if (numbered(entry->d_name, number, table) &&
        ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      (table ? out.tables : out.logs)[number] = st.st_nlink > 1;
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  return error;
}

// Whether a manifest that another link shares may be read with the files
// here: as in a copy of a whole store made by links, every file it names
// (its tables and its log) is here and shares its file too, and every table
// or log of this directory alone is newer than the manifest, made by an
// open of this copy stopped before it wrote a manifest of its own, which
// leveldb passes over and removes.
bool fits_shared_manifest(const ManifestFiles& manifest, const StoreFiles& here) {
  const auto linked = [](const std::map<uint64_t, bool>& files, uint64_t number) {
    const auto found = files.find(number);
    return found != files.end() && found->second;
  };
  for (const uint64_t table : manifest.tables) {
    if (!linked(here.tables, table)) return false;
  }
  if (manifest.log_number != 0 && !linked(here.logs, manifest.log_number)) return false;
  for (const auto* files : {&here.tables, &here.logs}) {
    for (const auto& [number, shared] : *files) {
      if (!shared && number < manifest.next_file) return false;
    }
  }
  return true;
}

// The most bytes the open may read of the file `base` names, which it reads
// whole; none (UINT64_MAX) for a file read otherwise.
uint64_t read_whole_limit(const std::string& base) {
  if (base == "CURRENT") return kMaxCurrentBytes;
  if (base.starts_with("MANIFEST-")) return kMaxManifestBytes;
  uint64_t number = 0;
  bool table = false;
  if (numbered(base, number, table) && !table) return kMaxLogBytes;
  return UINT64_MAX;
}

// Told, with the lock file's path before it, when the lock file was shared
// with another link and replaced by a file of its own.
void tell_lock_replaced(const std::string& name) {
  const std::string line = "[halvex] vector index lock " + name + ": " + std::string(kLockReplacedText) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

ConfinedEnv::ConfinedEnv(const std::string& dir, FileLimiter* maps, FileLimiter* read_fds)
    : EnvWrapper(leveldb::Env::Default()),
      dir_(without_trailing_slashes(dir)),
      maps_(maps != nullptr ? *maps : process_maps()),
      read_fds_(read_fds != nullptr ? *read_fds : process_read_fds()) {
  int fd;
  do {
    fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    dir_fd_ = Fd(fd);
    if (const int error = work_.failure(); error != 0) {
      refusal_ = leveldb::Status::IOError(dir_, std::string(kNoThreadText) + std::strerror(error));
    }
    return;
  }
  const int error = errno;
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    refusal_ = leveldb::Status::IOError(dir_, kLinkText);
  } else if (error == ENOTDIR) {
    refusal_ = leveldb::Status::IOError(dir_, kNotADirectoryText);
  } else {
    refusal_ = os_error(dir_, error);
  }
}

leveldb::Status ConfinedEnv::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

std::string ConfinedEnv::description_read() const {
  std::lock_guard lock(mutex_);
  return description_read_;
}

leveldb::Status ConfinedEnv::keep(leveldb::Status status) {
  std::lock_guard lock(mutex_);
  if (refusal_.ok()) refusal_ = status;
  return status;
}

leveldb::Status ConfinedEnv::refuse(const std::string& name, const std::string& why) {
  return keep(leveldb::Status::IOError(name, why));
}

bool ConfinedEnv::inside(const std::string& name) const {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string_view base = std::string_view(name).substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return false;
  // The root's files: "/" keeps its slash, their parent has none left.
  const std::string_view parent = without_trailing_slashes(std::string_view(name).substr(0, slash));
  return parent == dir_ || (parent.empty() && dir_ == "/");
}

int ConfinedEnv::sync_dir_of(const std::string& name) const {
  return base_name(name).starts_with("MANIFEST") ? dir_fd_.get() : -1;
}

leveldb::Status ConfinedEnv::may_change(const std::string& name) {
  if (leveldb::Status refused = refusal(); !refused.ok()) return refused;
  if (!inside(name)) return refuse(name, kOutsideText);
  return leveldb::Status::OK();
}

leveldb::Status ConfinedEnv::open(const std::string& name, int flags, bool sole, OpenedFile& opened) {
  if (!inside(name)) return refuse(name, kOutsideText);
  if (dir_fd_.get() < 0) return refusal();
  opened = open_regular(dir_fd_.get(), base_name(name), flags);
  if (opened.refused != nullptr) return refuse(name, opened.refused);
  if (opened.error != 0) return os_error(name, opened.error);
  // Writing a file that another link shares would change that one too.
  if (sole && opened.st.st_nlink > 1) {
    opened.fd = Fd();
    return refuse(name, kOtherLinksText);
  }
  return leveldb::Status::OK();
}

leveldb::Status ConfinedEnv::NewSequentialFile(const std::string& name, leveldb::SequentialFile** out) {
  *out = nullptr;
  OpenedFile opened;
  if (leveldb::Status s = open(name, O_RDONLY, false, opened); !s.ok()) {
    // leveldb reads sequentially only at its open (CURRENT, the manifest,
    // the logs); a log it cannot read it passes over, then removes.
    return s.IsNotFound() ? s : keep(s);
  }
  const std::string base = base_name(name);
  if (base == "CURRENT" || base.starts_with("MANIFEST-")) {
    std::lock_guard lock(mutex_);
    description_read_ = name;
  }
  if (const uint64_t limit = read_whole_limit(base); static_cast<uint64_t>(opened.st.st_size) > limit) {
    return refuse(name, std::to_string(opened.st.st_size) + kTooLargeText + std::to_string(limit) + kNotReadText);
  }
  if (base.starts_with("MANIFEST-") && opened.st.st_nlink > 1) {
    if (leveldb::Status s = check_shared_manifest(name, opened.fd.get()); !s.ok()) return s;
  }
  *out = sequential_file(name, std::move(opened.fd)).release();
  return leveldb::Status::OK();
}

// leveldb writes a new manifest from the one it reads, and then removes
// every file of the directory that one does not name: a manifest another
// link shares that is not this directory's (another store's, linked in
// place of ours) would have it take another store's files for ours, and
// remove ours, the log of rows not yet in a table included.
leveldb::Status ConfinedEnv::check_shared_manifest(const std::string& name, int fd) {
  const ManifestReading read = read_manifest_files(fd);
  if (read.error != 0) return keep(os_error(name, read.error));
  if (read.damaged) return refuse(name, kDamagedManifestText);
  StoreFiles here;
  if (const int error = list_store_files(dir_fd_.get(), here); error != 0) return keep(os_error(dir_, error));
  if (!fits_shared_manifest(read.files, here)) return refuse(name, kLoneManifestText);
  return leveldb::Status::OK();
}

leveldb::Status ConfinedEnv::NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) {
  *out = nullptr;
  OpenedFile opened;
  if (leveldb::Status s = open(name, O_RDONLY, false, opened); !s.ok()) return s;
  *out = random_access_file(name, dir_fd_.get(), base_name(name), std::move(opened), maps_, read_fds_).release();
  return leveldb::Status::OK();
}

leveldb::Status ConfinedEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** out) {
  *out = nullptr;
  OpenedFile opened;
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  // Emptied only once it is known to be a file of this directory alone.
  if (leveldb::Status s = open(name, O_WRONLY | O_CREAT, true, opened); !s.ok()) return s;
  if (opened.st.st_size != 0 && ::ftruncate(opened.fd.get(), 0) != 0) return os_error(name, errno);
  *out = writable_file(name, std::move(opened.fd), sync_dir_of(name), dir_).release();
  return leveldb::Status::OK();
}

leveldb::Status ConfinedEnv::NewAppendableFile(const std::string& name, leveldb::WritableFile** out) {
  *out = nullptr;
  OpenedFile opened;
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  if (leveldb::Status s = open(name, O_WRONLY | O_CREAT | O_APPEND, true, opened); !s.ok()) return s;
  *out = writable_file(name, std::move(opened.fd), sync_dir_of(name), dir_).release();
  return leveldb::Status::OK();
}

// leveldb renames the previous LOG aside first; what is opened here is
// checked as any file written.
leveldb::Status ConfinedEnv::NewLogger(const std::string& name, leveldb::Logger** out) {
  *out = nullptr;
  OpenedFile opened;
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  if (leveldb::Status s = open(name, O_WRONLY | O_CREAT | O_APPEND, true, opened); !s.ok()) return s;
  *out = logger(std::move(opened.fd)).release();
  return leveldb::Status::OK();
}

// Nothing is written to the lock file, so another link may share it; but
// the lock is the file's, so one that another link shares (a store copied by
// links, served beside its original) would be refused while the other
// holds it. Such a file is replaced by one of its own before it is locked:
// the store's owner opens it under a lock of its own over the store (the
// partition's writer lock), so no other opener of this directory races the
// replacement, and the other name keeps the file. But a writer of a build
// that locked the file as it found it (with POSIX record locks, which the
// lock taken here conflicts with) may hold it still, in either directory:
// the shared file is locked first, a held one refused as any held lock, and
// kept locked until its replacement is.
leveldb::Status ConfinedEnv::LockFile(const std::string& name, leveldb::FileLock** out) {
  *out = nullptr;
  OpenedFile opened;
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  if (leveldb::Status s = open(name, O_RDWR | O_CREAT, false, opened); !s.ok()) return s;
  if (opened.st.st_nlink <= 1) return lock_file(name, std::move(opened.fd), out);
  leveldb::FileLock* shared = nullptr;
  if (leveldb::Status s = lock_file(name, std::move(opened.fd), &shared); !s.ok()) return s;
  leveldb::Status replaced = replace_lock_file(name, out);
  // Its descriptor is closed with it, which releases the lock whatever the
  // unlock answers.
  (void)unlock_file(shared);
  return replaced;
}

leveldb::Status ConfinedEnv::replace_lock_file(const std::string& name, leveldb::FileLock** out) {
  OpenedFile opened;
  if (::unlinkat(dir_fd_.get(), base_name(name).c_str(), 0) != 0 && errno != ENOENT) return os_error(name, errno);
  if (leveldb::Status s = open(name, O_RDWR | O_CREAT | O_EXCL, true, opened); !s.ok()) return s;
  tell_lock_replaced(name);
  return lock_file(name, std::move(opened.fd), out);
}

leveldb::Status ConfinedEnv::UnlockFile(leveldb::FileLock* lock) { return unlock_file(lock); }

bool ConfinedEnv::FileExists(const std::string& name) {
  struct stat st {};
  if (!inside(name)) return ::lstat(name.c_str(), &st) == 0;
  return dir_fd_.get() >= 0 && ::fstatat(dir_fd_.get(), base_name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

leveldb::Status ConfinedEnv::GetFileSize(const std::string& name, uint64_t* size) {
  *size = 0;
  if (!inside(name)) return refuse(name, kOutsideText);
  if (dir_fd_.get() < 0) return refusal();
  struct stat st {};
  if (::fstatat(dir_fd_.get(), base_name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(name, errno);
  if (S_ISLNK(st.st_mode)) return refuse(name, kLinkText);
  if (!S_ISREG(st.st_mode)) return refuse(name, kNotRegularText);
  *size = static_cast<uint64_t>(st.st_size);
  return leveldb::Status::OK();
}

leveldb::Status ConfinedEnv::GetChildren(const std::string& dir, std::vector<std::string>* out) {
  out->clear();
  if (without_trailing_slashes(dir) != dir_) return refuse(dir, kOutsideText);
  if (dir_fd_.get() < 0) return refusal();
  // A description of its own: a listing moves its position.
  const int fd = ::openat(dir_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(dir, errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(fd);
    return os_error(dir, error);
  }
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) out->emplace_back(entry->d_name);
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return os_error(dir, error);
  return leveldb::Status::OK();
}

// Neither unlink nor rename follows a link at the name it is given. A
// removal that fails is not noted (take_os_error): leveldb passes over a
// file it could not remove, and its failure is not what a later one met.
leveldb::Status ConfinedEnv::RemoveFile(const std::string& name) {
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  if (::unlinkat(dir_fd_.get(), base_name(name).c_str(), 0) != 0) {
    const int error = errno;
    return error == ENOENT ? leveldb::Status::NotFound(name, std::strerror(error))
                           : leveldb::Status::IOError(name, std::strerror(error));
  }
  return leveldb::Status::OK();
}

leveldb::Status ConfinedEnv::RenameFile(const std::string& from, const std::string& to) {
  if (leveldb::Status s = may_change(from); !s.ok()) return s;
  if (leveldb::Status s = may_change(to); !s.ok()) return s;
  if (::renameat(dir_fd_.get(), base_name(from).c_str(), dir_fd_.get(), base_name(to).c_str()) != 0) {
    return os_error(from, errno);
  }
  return leveldb::Status::OK();
}

void ConfinedEnv::Schedule(void (*work)(void*), void* arg) { work_.schedule(work, arg); }

leveldb::Status ConfinedEnv::CreateDir(const std::string& name) {
  if (without_trailing_slashes(name) != dir_) return refuse(name, kOutsideText);
  return refusal();
}

}  // namespace vectordb
