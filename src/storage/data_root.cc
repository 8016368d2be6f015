#include "storage/data_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "base/clock.h"
#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"
#include "storage/index_files.h"
#include "storage/temp_sweep.h"

namespace halvex::partition {

namespace {

using Kind = PartitionError::Kind;
namespace fsys = std::filesystem;

// A path as a message names it: absolute, since a relative data directory
// is relative to whatever directory the process was started in.
std::string shown(const fsys::path& path) {
  std::error_code ec;
  fsys::path absolute = fsys::absolute(path, ec);
  return ec ? path.string() : absolute.string();
}

// "{context} {path}: {os error}".
PartitionError io(std::string_view context, const fsys::path& path, int errnum) {
  return {Kind::Io, std::string(context) + " " + shown(path) + ": " + base::os_error_text(errnum)};
}

Result<void, PartitionError> create_dirs(const std::string& path, std::string_view context) {
  std::error_code ec;
  fsys::create_directories(path, ec);
  if (ec) return Err{io(context, path, ec.value())};
  return {};
}

// The directories halvex keeps inside a partition, each after its parent.
constexpr const char* kPartitionDirs[] = {"pellor", "indexes", "indexes/vector", "journal", "repositories",
                                          "snapshots"};

// Checks each of kPartitionDirs in the partition folder open as `folder`
// without following a link at it, and with `make` makes one that is
// missing (mkdirat, which follows no link either). Each is looked at in its
// parent opened from the folder without following a link, parents first.
Result<void, PartitionError> examine_partition_dirs(int folder, const std::string& partition_dir, bool make) {
  for (const char* sub : kPartitionDirs) {
    const std::string path = partition_dir + "/" + sub;
    const std::string_view below(sub);
    const size_t slash = below.rfind('/');
    const std::string name(slash == std::string_view::npos ? below : below.substr(slash + 1));
    base::UniqueFd parent;
    int at = folder;
    if (slash != std::string_view::npos) {
      parent.reset(base::open_below(folder, below.substr(0, slash), O_PATH | O_DIRECTORY));
      // Its parent missing (and not made): neither is it.
      if (parent.get() < 0 && errno == ENOENT && !make) continue;
      if (parent.get() < 0) return Err{io("read partition directory", path, errno)};
      at = parent.get();
    }
    struct stat st {};
    int rc = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0 && errno == ENOENT) {
      if (!make) continue;
      // Made meanwhile by another hand: what stands there now is checked.
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return Err{io("create partition directory", path, errno)};
      }
      rc = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }
    if (rc != 0) return Err{io("read partition directory", path, errno)};
    if (!S_ISDIR(st.st_mode)) {
      const std::string_view what = S_ISLNK(st.st_mode) ? kIsALink : kNotADirectory;
      return Err{PartitionError{Kind::Io, std::string(kPartitionDirectory) + shown(path) + std::string(what)}};
    }
  }
  return {};
}

// Flushes the directory `dir` holds; 0, or the errno of the failure.
int sync_dir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return base::sync_to_disk(fd.get());
}

// Publishes `text` at `path` unless something is already there. The content
// goes to a temporary file that is flushed and then linked to the final name,
// so no reader ever sees a half-written manifest and a racing creator's
// complete file is never replaced. A flush that fails (the file's, or the
// directory's after the link) is answered and leaves no manifest of ours.
Result<void, PartitionError> publish_once(const std::string& path, const std::string& text) {
  const std::string dir = fsys::path(path).parent_path().string();
  const std::string temp = manifest_temp_path(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err{io("create manifest", path, errno)};
  int failed = base::write_all(fd, text + "\n");
  if (failed == 0) failed = base::sync_to_disk(fd);
  ::close(fd);
  if (failed != 0) {
    ::unlink(temp.c_str());
    return Err{io("persist manifest", path, failed)};
  }
  int rc = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (rc != 0 && link_errno != EEXIST) return Err{io("create manifest", path, link_errno)};
  if (const int e = sync_dir(dir); e != 0) {
    // Ours and never flushed into its directory: the next open would take
    // it as written, so it goes and that open writes it again.
    if (rc == 0) ::unlink(path.c_str());
    return Err{io("persist manifest", path, e)};
  }
  return {};
}

// A manifest is a few lines of JSON: anything near this is not one.
constexpr size_t kManifestLimit = size_t{1} << 20;

// Reads a manifest without following a link at it or waiting on a FIFO: the
// directory holding it may be reached through links, the file may not.
Result<std::string, PartitionError> read_manifest(const std::string& path) {
  auto fd = index_files::open_regular_file(AT_FDCWD, path);
  if (!fd.ok()) return Err{PartitionError{Kind::Io, "open manifest " + shown(path) + ": " + fd.error().why}};
  auto bytes = index_files::read_bounded(fd->get(), kManifestLimit);
  if (!bytes.ok()) return Err{PartitionError{Kind::Io, "read manifest " + shown(path) + ": " + bytes.error().why}};
  return std::move(bytes).value();
}

// Creates the manifest when nothing stands at its path, then reads back
// whatever is there.
template <class M>
Result<M, PartitionError> ensure_manifest(const std::string& path, const M& fresh, std::string_view context) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (auto r = publish_once(path, contract::to_json_pretty(fresh)); !r.ok()) return Err{std::move(r).error()};
  }
  auto text = read_manifest(path);
  if (!text.ok()) return Err{std::move(text).error()};
  auto parsed = contract::from_json_text<M>(text.value());
  if (!parsed.ok()) {
    return Err{PartitionError{Kind::Json, "invalid " + std::string(context) + ": " + shown(path) + ": " +
                                              parsed.error().text()}};
  }
  return std::move(parsed).value();
}

// Marks the data root at `data_root`, made when missing, with the service
// manifest, or checks the one there.
Result<void, PartitionError> open_data_root(const std::string& data_root) {
  if (auto r = create_dirs(data_root, "create data root"); !r.ok()) return Err{std::move(r).error()};
  const std::string service_path = (fsys::path(data_root) / std::string(kServiceManifestName)).string();
  // What a process stopped while creating the data root left beside the
  // manifest; another creating it now keeps its own.
  if (base::UniqueFd root_fd(::open(data_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root_fd.get() >= 0) {
    (void)remove_abandoned_temps(root_fd.get(), kServiceManifestName, base::system_clock());
  }
  auto service = ensure_manifest(service_path, ServiceManifest{}, "service manifest");
  if (!service.ok()) return Err{std::move(service).error()};
  if (!(service.value() == ServiceManifest{})) {
    return Err{PartitionError{Kind::Incompatible, "unsupported service manifest at " + service_path}};
  }
  return {};
}

// Whose lock a refusal names: the partition, by its digest and by the
// identity it is hashed from, and its data directory.
struct Holder {
  const std::string& digest;
  const contract::PartitionKey& key;
  const fsys::path& root;

  PartitionError has_a_writer(int e) const {
    std::string who = "app " + key.app_id + ", principal " + key.principal_id;
    if (key.workspace_id) who += ", workspace " + *key.workspace_id;
    return {Kind::Locked, "partition " + digest + " (" + who + ") in data directory " + shown(root) +
                              " already has a writer: " + base::os_error_text(e)};
  }
};

// Takes an exclusive flock on `fd` without waiting: another holder's lock is
// the holder's refusal, any other failure an error about `path`.
Result<void, PartitionError> lock_now(int fd, std::string_view context, const fsys::path& path, const Holder& holder) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  const int e = errno;
  // Only another holder refuses it; a lock the system cannot give is no writer.
  if (e != EWOULDBLOCK) return Err{io(context, path, e)};
  return Err{holder.has_a_writer(e)};
}

// A link at the lock file is refused, not followed to make a file where it
// leads.
constexpr int kLockFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opens and locks the writer lock file at `lock_path`, the partition's
// directory being held. One that another link shares (a data directory
// copied by links) is replaced by a file of its own, as the other data
// directory's writer would refuse this one; but first its own lock is taken
// too, as a writer of a build that held only this file may hold it still,
// in this data directory or the other. That lock is kept until the new file
// is locked, so no such writer takes the file meanwhile. The other name
// keeps the file; a stop between the unlink and the open leaves no file,
// made again by the next open.
Result<base::UniqueFd, PartitionError> lock_writer_file(const std::string& lock_path, const Holder& holder) {
  base::UniqueFd fd(::open(lock_path.c_str(), kLockFlags, 0666));
  if (fd.get() < 0) return Err{io("open partition writer lock", lock_path, errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{io("open partition writer lock", lock_path, errno)};
  base::UniqueFd shared;
  if (st.st_nlink > 1) {
    if (auto r = lock_now(fd.get(), "lock partition writer lock", lock_path, holder); !r.ok()) return Err{r.error()};
    shared = std::move(fd);
    if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
      return Err{io("replace partition writer lock", lock_path, errno)};
    }
    fd.reset(::open(lock_path.c_str(), kLockFlags | O_EXCL, 0666));
    if (fd.get() < 0) return Err{io("replace partition writer lock", lock_path, errno)};
    const std::string line =
        "[halvex] partition writer lock " + shown(lock_path) + ": " + std::string(kLockUnshared) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (auto r = lock_now(fd.get(), "lock partition writer lock", lock_path, holder); !r.ok()) return Err{r.error()};
  return fd;
}

// The partition's directory is held first. A directory has no second link,
// so its holder is a writer of this data directory and no other: the lock
// file may be shared with another data directory made by linking this one's
// files (cp -al), whose own writer holds it there. Then the lock file, which
// every writer of the partition before this directory was held took alone.
// flock (not fcntl) locks belong to the open file, so a second open in this
// process is refused too; O_CLOEXEC keeps both out of child processes.
Result<std::pair<base::UniqueFd, base::UniqueFd>, PartitionError> take_writer_lock(const fsys::path& dir,
                                                                                   const std::string& lock_path,
                                                                                   const Holder& holder) {
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return Err{io("open partition directory", dir, errno)};
  if (auto r = lock_now(dir_fd.get(), "lock partition directory", dir, holder); !r.ok()) return Err{r.error()};
  auto file_fd = lock_writer_file(lock_path, holder);
  if (!file_fd.ok()) return Err{std::move(file_fd).error()};
  return std::pair{std::move(dir_fd), std::move(file_fd).value()};
}

// When this process started, by the wall clock: every file it writes is
// changed after it.
const unsigned __int128 kStartedNs = base::system_clock().now_unix_ns();

// Whether the writer that `pid` names in a temporary file's name may still
// be at work on it: a process alive here, but for two. This process writes
// only after it started, so a file of its pid changed before is an earlier
// process's (a container's first process, started again). pid 1 is alive in
// every namespace and tells nothing: a container's first process, sharing
// the data directory, may have written it; only the file's age counts, as
// for a pid not seen here.
bool may_be_writing(pid_t pid, unsigned __int128 changed_ns) {
  if (pid == ::getpid()) return changed_ns >= kStartedNs;
  if (pid == 1) return false;
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

WriterLock& WriterLock::operator=(WriterLock&& o) noexcept {
  if (this != &o) {
    release();
    dir_fd_ = o.dir_fd_;
    file_fd_ = o.file_fd_;
    data_fd_ = std::move(o.data_fd_);
    partitions_fd_ = std::move(o.partitions_fd_);
    o.dir_fd_ = o.file_fd_ = -1;
  }
  return *this;
}

WriterLock::~WriterLock() { release(); }

void WriterLock::release() {
  // The file first: while the directory is held, no opener of this data
  // directory replaces the file.
  for (int* fd : {&file_fd_, &dir_fd_}) {
    if (*fd >= 0) {
      ::flock(*fd, LOCK_UN);
      ::close(*fd);
      *fd = -1;
    }
  }
}

std::string manifest_temp_path(const std::string& path) {
  const fsys::path target(path);
  return (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                  base::u128_to_string(base::system_clock().now_unix_ns()) + ".tmp"))
      .string();
}

bool is_manifest_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= 1 + kSuffix.size() || !name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
  for (int part = 0; part < 2; ++part) {  // the nanoseconds, then the pid
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || !base::is_decimal_digits(rest.substr(dot + 1))) return false;
    rest = rest.substr(0, dot);
  }
  return true;
}

size_t remove_abandoned_temps(int dir_fd, std::string_view name, const base::Clock& clock) {
  const int listed = ::dup(dir_fd);
  if (listed < 0) return 0;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return 0;
  }
  const unsigned __int128 now_ns = clock.now_unix_ns();
  const auto age_ns = static_cast<unsigned __int128>(std::chrono::nanoseconds(kAbandonedTempAge).count());
  // ".NAME.PID.NANOSECONDS.tmp"
  const std::string head = "." + std::string(name) + ".";
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view found = entry->d_name;
    if (!found.starts_with(head) || !is_manifest_temp_name(found)) continue;
    const std::string_view rest = found.substr(head.size());
    const std::string_view pid = rest.substr(0, rest.find('.'));
    if (pid.empty() || pid.size() > 9 || !base::is_decimal_digits(pid)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    const unsigned __int128 changed_ns =
        static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
    if (may_be_writing(static_cast<pid_t>(std::stol(std::string(pid))), changed_ns)) continue;
    if (changed_ns > now_ns || now_ns - changed_ns < age_ns) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void push_identity(base::Sha256& hasher, std::string_view field) {
  hasher.update_u64_be(field.size());
  hasher.update(field);
}

std::string partition_digest(const contract::PartitionKey& key) {
  base::Sha256 h;
  push_identity(h, key.app_id);
  push_identity(h, key.principal_id);
  if (key.workspace_id) {
    h.update(std::string_view("\x01", 1));
    push_identity(h, *key.workspace_id);
  } else {
    h.update(std::string_view("\x00", 1));
  }
  return "p-" + h.finish_hex();
}

Result<void, PartitionError> ensure_partition_dirs(int folder, const std::string& partition_dir) {
  return examine_partition_dirs(folder, partition_dir, true);
}

Status check_partition_dirs(int folder, const std::string& partition_dir) {
  if (auto r = examine_partition_dirs(folder, partition_dir, false); !r.ok()) return err(std::move(r).error().text);
  return {};
}

Result<void, PartitionError> ensure_partition_manifest(const std::string& partition_dir,
                                                       const contract::PartitionKey& key,
                                                       const std::string& digest) {
  const std::string path = (fsys::path(partition_dir) / "manifest.json").string();
  PartitionManifest fresh;
  fresh.partition_digest = digest;
  fresh.partition = key;
  auto stored = ensure_manifest(path, fresh, "partition manifest");
  if (!stored.ok()) return Err{std::move(stored).error()};
  const PartitionManifest& m = stored.value();
  if (m.schema_version != 1 || m.data_format_version != 1 || m.partition_digest != digest || !(m.partition == key)) {
    return Err{PartitionError{Kind::Incompatible, "partition manifest identity or version mismatch at " + path}};
  }
  if (m.migration != MigrationState::Ready) {
    return Err{PartitionError{Kind::Incompatible, "partition migration is not ready at " + path}};
  }
  return {};
}

Result<PartitionContext, PartitionError> PartitionContext::open(const std::string& data_root,
                                                                contract::PartitionKey key) {
  if (auto v = key.validate(); !v.ok()) return Err{PartitionError{Kind::InvalidKey, v.error().message}};
  if (auto r = open_data_root(data_root); !r.ok()) return Err{std::move(r).error()};

  const fsys::path root(data_root);
  std::string digest = partition_digest(key);
  if (auto r = create_dirs((root / "locks").string(), "create locks directory"); !r.ok()) {
    return Err{std::move(r).error()};
  }
  // The partition's own directory may be reached through a link; those
  // within it may not, and are checked before anything in them is touched.
  const fsys::path dir = root / "partitions" / digest;
  if (auto r = create_dirs(dir.string(), "create partition directory"); !r.ok()) return Err{std::move(r).error()};
  const Holder holder{digest, key, root};
  auto fds = take_writer_lock(dir, (root / "locks" / (digest + ".writer.lock")).string(), holder);
  if (!fds.ok()) return Err{std::move(fds).error()};
  WriterLock lock;
  lock.dir_fd_ = fds.value().first.release();
  lock.file_fd_ = fds.value().second.release();
  lock.data_fd_.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  lock.partitions_fd_.reset(::openat(lock.dir_fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat held {};
  if (::fstat(lock.dir_fd_, &held) != 0) return Err{io("open partition directory", dir, errno)};

  if (auto r = ensure_partition_dirs(lock.dir_fd_, dir.string()); !r.ok()) return Err{std::move(r).error()};
  // The lock proves that no other writer is alive, so every temporary file
  // here is what a stopped process left.
  if (size_t removed = temp_sweep::remove_leftovers(lock.dir_fd_); removed > 0) {
    const std::string line = "[halvex] removed " + std::to_string(removed) +
                             " leftover temporary file(s) from partition " + digest + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (auto r = ensure_partition_manifest(dir.string(), key, digest); !r.ok()) return Err{std::move(r).error()};
  return PartitionContext{std::move(key), std::move(digest), dir.string(), std::move(lock),
                          base::FolderIdentity::of(held)};
}

base::UniqueFd PartitionContext::folder_fd() {
  return base::UniqueFd(::fcntl(writer_lock.dir_fd_, F_DUPFD_CLOEXEC, 0));
}

std::optional<std::string> PartitionContext::data_directory() const {
  if (writer_lock.data_fd_.get() < 0) return std::nullopt;
  char real[PATH_MAX];
  const std::string held = "/proc/self/fd/" + std::to_string(writer_lock.data_fd_.get());
  const ssize_t n = ::readlink(held.c_str(), real, sizeof real);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof real || real[0] != '/') return std::nullopt;
  std::string path(real, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return path;
}

std::vector<base::FolderIdentity> PartitionContext::data_folders() const {
  std::vector<base::FolderIdentity> out;
  const auto add = [&](int at, const char* name) {
    struct stat st {};
    if (::fstatat(at, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) out.push_back(base::FolderIdentity::of(st));
  };
  // The data directory and partitions/ as they were when the partition was
  // opened, wherever they are now; then every partition in it.
  const int partitions = writer_lock.partitions_fd_.get();
  if (writer_lock.data_fd_.get() >= 0) add(writer_lock.data_fd_.get(), ".");
  if (partitions >= 0) add(partitions, ".");
  add(writer_lock.dir_fd_, ".");
  add(writer_lock.dir_fd_, "pellor");
  if (partitions < 0) return out;
  const int listed = ::openat(partitions, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return out;
  }
  while (const struct dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    add(partitions, e->d_name);
    add(partitions, (std::string(name) + "/pellor").c_str());
  }
  ::closedir(listing);
  return out;
}

}  // namespace halvex::partition
