#include "storage/data_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Checks each of kPartitionDirs without following a link at it, and with
// `make` makes one that is missing (mkdir, which follows no link either).
// Parents come first, so no path below a link is ever reached.
Result<void, PartitionError> examine_partition_dirs(const std::string& partition_dir, bool make) {
  for (const char* sub : kPartitionDirs) {
    const std::string path = partition_dir + "/" + sub;
    struct stat st {};
    int rc = ::lstat(path.c_str(), &st);
    if (rc != 0 && errno == ENOENT) {
      if (!make) continue;
      // Made meanwhile by another hand: what stands there now is checked.
      if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        return Err{io("create partition directory", path, errno)};
      }
      rc = ::lstat(path.c_str(), &st);
    }
    if (rc != 0) return Err{io("read partition directory", path, errno)};
    if (!S_ISDIR(st.st_mode)) {
      const std::string_view what = S_ISLNK(st.st_mode) ? kIsALink : kNotADirectory;
      return Err{PartitionError{Kind::Io, std::string(kPartitionDirectory) + shown(path) + std::string(what)}};
    }
  }
  return {};
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Publishes `text` at `path` unless something is already there. The content
// goes to a temporary file that is flushed and then linked to the final name,
// so no reader ever sees a half-written manifest and a racing creator's
// complete file is never replaced.
Result<void, PartitionError> publish_once(const std::string& path, const std::string& text) {
  const std::string dir = fsys::path(path).parent_path().string();
  const std::string temp = manifest_temp_path(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err{io("create manifest", path, errno)};
  int failed = base::write_all(fd, text + "\n");
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  ::close(fd);
  if (failed != 0) {
    ::unlink(temp.c_str());
    return Err{io("persist manifest", path, failed)};
  }
  int rc = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (rc != 0 && link_errno != EEXIST) return Err{io("create manifest", path, link_errno)};
  sync_dir(dir);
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
    return Err{PartitionError{Kind::Json, "invalid " + std::string(context) + ": " + parsed.error().text()}};
  }
  return std::move(parsed).value();
}

}  // namespace

WriterLock& WriterLock::operator=(WriterLock&& o) noexcept {
  if (this != &o) {
    this->~WriterLock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

WriterLock::~WriterLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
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

Result<void, PartitionError> ensure_partition_dirs(const std::string& partition_dir) {
  return examine_partition_dirs(partition_dir, true);
}

Status check_partition_dirs(const std::string& partition_dir) {
  if (auto r = examine_partition_dirs(partition_dir, false); !r.ok()) return err(std::move(r).error().text);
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
  if (auto r = create_dirs(data_root, "create data root"); !r.ok()) return Err{std::move(r).error()};

  const fsys::path root(data_root);
  const std::string service_path = (root / std::string(kServiceManifestName)).string();
  auto service = ensure_manifest(service_path, ServiceManifest{}, "service manifest");
  if (!service.ok()) return Err{std::move(service).error()};
  if (!(service.value() == ServiceManifest{})) {
    return Err{PartitionError{Kind::Incompatible, "unsupported service manifest at " + service_path}};
  }

  std::string digest = partition_digest(key);
  if (auto r = create_dirs((root / "locks").string(), "create locks directory"); !r.ok()) {
    return Err{std::move(r).error()};
  }
  const std::string lock_path = (root / "locks" / (digest + ".writer.lock")).string();
  // O_CLOEXEC keeps the lock out of child processes; flock (not fcntl) locks
  // belong to the open file, so a second open in this process is refused too.
  // A link there is refused, not followed to make a file where it leads.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return Err{io("open partition writer lock", lock_path, errno)};
  WriterLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    // Only another holder refuses it; a lock the system cannot give is no writer.
    if (e != EWOULDBLOCK) return Err{io("lock partition writer lock", lock_path, e)};
    return Err{PartitionError{Kind::Locked, "partition " + digest + " in data directory " + shown(root) +
                                                " already has a writer: " + base::os_error_text(e)}};
  }

  // The partition's own directory may be reached through a link; those
  // within it may not, and are checked before anything in them is touched.
  const fsys::path dir = root / "partitions" / digest;
  if (auto r = create_dirs(dir.string(), "create partition directory"); !r.ok()) return Err{std::move(r).error()};
  if (auto r = ensure_partition_dirs(dir.string()); !r.ok()) return Err{std::move(r).error()};
  // The lock proves that no other writer is alive, so every temporary file
  // here is what a stopped process left.
  if (size_t removed = temp_sweep::remove_leftovers(dir.string()); removed > 0) {
    const std::string line = "[halvex] removed " + std::to_string(removed) +
                             " leftover temporary file(s) from partition " + digest + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (auto r = ensure_partition_manifest(dir.string(), key, digest); !r.ok()) return Err{std::move(r).error()};
  return PartitionContext{std::move(key), std::move(digest), dir.string(), std::move(lock)};
}

}  // namespace halvex::partition
