#include "ghcore/plugins/localfs/localfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "ghcore/plugins/localfs/process.h"

namespace ghcore {

namespace {

using halvex::base::from_utf8_lossy;
using halvex::base::os_error_text;

// Texts of the local implementation.
constexpr const char* kReplaceDirectory = "replace only supports files in localfs";
// Reads and writes refuse FIFOs, sockets and devices: opening a FIFO would
// block, and a device may never reach its end.
constexpr const char* kNotRegular = localfs::kNotRegularFileText;

std::string str(std::string_view s) { return std::string(s); }

// An owned file descriptor.

// An owned directory stream.
class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Opens a directory stream; on failure returns nullptr with errno set.
DIR* open_dir(const std::string& path) {
  int fd = halvex::base::open_file(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return d;
}

FileInfo info_of(std::string name, const struct ::stat& st) {
  FileInfo f;
  f.name = std::move(name);
  f.size = static_cast<uint64_t>(st.st_size);
  f.is_dir = S_ISDIR(st.st_mode);
  f.mode = f.is_dir ? kDirMode : kFileMode;
  f.mod_time = localfs::mod_time_of(st);
  return f;
}

bool stat_follow(const std::string& p, struct ::stat& st) { return ::stat(p.c_str(), &st) == 0; }

// Removes the contents of the open directory `dfd`, then nothing else; links
// are removed, never followed. Entries that vanish meanwhile are fine.
int remove_contents(int dfd) {
  int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* raw = ::fdopendir(dup);
  if (!raw) {
    int e = errno;
    ::close(dup);
    return e;
  }
  Dir d(raw);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (!ent) {
      if (errno != 0) return errno;
      break;
    }
    if (is_dot_or_dotdot(ent->d_name)) continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct ::stat st;
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      halvex::base::UniqueFd child(::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) {
        if (errno == ENOENT) continue;
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        // Replaced by a non-directory meanwhile: unlink it below.
        if (::unlinkat(dfd, ent->d_name, 0) != 0 && errno != ENOENT) return errno;
        continue;
      }
      if (int e = remove_contents(child.get()); e != 0) return e;
      if (::unlinkat(dfd, ent->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    } else if (::unlinkat(dfd, ent->d_name, 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

int remove_dir_all(const std::string& path) {
  struct ::stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  halvex::base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (int e = remove_contents(dir.get()); e != 0) return e;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

namespace localfs {

namespace {
struct Component {
  enum Kind { Root, CurDir, Normal } kind;
  size_t begin, end;
};

std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({Component::Root, 0, 1});
    i = 1;
  } else if (p == "." || p.substr(0, 2) == "./") {
    out.push_back({Component::CurDir, 0, 1});
    i = 1;
  }
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view piece = p.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back({Component::Normal, i, j});
    i = j + 1;
  }
  return out;
}
}  // namespace

std::optional<std::string> path_parent(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind == Component::Root) return std::nullopt;
  if (comps.size() == 1) return std::string();
  return std::string(path.substr(0, comps[comps.size() - 2].end));
}

std::optional<std::string> path_file_name(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind != Component::Normal) return std::nullopt;
  return std::string(path.substr(comps.back().begin, comps.back().end - comps.back().begin));
}

SystemTime mod_time_of(const struct ::stat& st) {
  return SystemTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

int create_dir_all(const std::string& path) {
  if (path.empty()) return 0;
  struct ::stat st;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int e = errno;
  if (e != ENOENT) {
    if (stat_follow(path, st) && S_ISDIR(st.st_mode)) return 0;
    return e;
  }
  auto parent = path_parent(path);
  if (!parent) return e;
  if (int pe = create_dir_all(*parent); pe != 0) return pe;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  e = errno;
  if (stat_follow(path, st) && S_ISDIR(st.st_mode)) return 0;
  return e;
}

int read_regular_file(const std::string& path, std::string& out) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  halvex::base::UniqueFd fd(halvex::base::open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errno;
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  return halvex::base::read_all(fd.get(), static_cast<size_t>(st.st_size), out);
}

bool probe_program(const char* program) {
  // Started as every child is (standard input on /dev/null, the signals this
  // process ignores back at their defaults), its output drained and dropped.
  auto spawned = ChildProcess::spawn({program, {"--version"}, "", ""});
  if (!spawned.ok()) return false;
  ChildProcess child = std::move(spawned).value();
  child.read_lines([](std::string_view) { return true; });
  auto status = child.wait();
  return status.ok() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace localfs

Result<LocalFileSystem> LocalFileSystem::create(LocalFileSystemOwner, std::string_view base, std::string rg_program) {
  std::string b(base);
  struct ::stat st;
  if (b.find('\0') != std::string::npos || !stat_follow(b, st)) {
    return fail(Error::plugin("base path does not exist: " + b));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Error::plugin("base path is not a directory: " + b));
  char* real = ::realpath(b.c_str(), nullptr);
  if (!real) return fail(Error::plugin("failed to canonicalize base path: " + os_error_text(errno)));
  std::string canonical(real);
  ::free(real);
  const bool rg_available = localfs::probe_program(rg_program.c_str());
  return LocalFileSystem(std::move(canonical), rg_available, std::move(rg_program));
}

Result<std::string> LocalFileSystem::resolve_path(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return fail(Error::invalid_path(str(path)));
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return fail(Error::invalid_path(str(path)));
    i = j + 1;
  }
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '/') return fail(Error::invalid_path(str(path)));
  if (rest.empty()) return base_;
  if (base_ == "/") return "/" + str(rest);
  return base_ + "/" + str(rest);
}

Result<FileInfo> LocalFileSystem::stat(std::string_view path) const {
  HALVEX_TRY(std::string local, resolve_path(path));
  struct ::stat st;
  if (!stat_follow(local, st)) return fail(Error::not_found(str(path)));
  auto name = localfs::path_file_name(path);
  return info_of(from_utf8_lossy(name ? *name : path), st);
}

Result<std::vector<FileInfo>> LocalFileSystem::read_dir(std::string_view path, std::optional<size_t> offset,
                                                        std::optional<size_t> limit,
                                                        std::optional<SortKey> sort_key,
                                                        std::optional<bool> descending) const {
  HALVEX_TRY(std::string local, resolve_path(path));
  struct ::stat st;
  if (!stat_follow(local, st)) return fail(Error::not_found(str(path)));
  if (!S_ISDIR(st.st_mode)) return fail(Error::plugin("not a directory: " + str(path)));
  Dir dir(open_dir(local));
  if (!dir.get()) return fail(Error::plugin_os("failed to read directory: ", errno));
  int dfd = ::dirfd(dir.get());
  std::vector<FileInfo> entries;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) return fail(Error::plugin_os("failed to read entry: ", errno));
      break;
    }
    if (is_dot_or_dotdot(ent->d_name)) continue;
    struct ::stat est;
    if (::fstatat(dfd, ent->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(Error::plugin_os("failed to get metadata: ", errno));
    }
    entries.push_back(info_of(from_utf8_lossy(ent->d_name), est));
  }
  return filesystem::apply_read_dir_options(std::move(entries), offset, limit, sort_key, descending);
}

Result<std::string> LocalFileSystem::read(std::string_view path, uint64_t offset, uint64_t size) const {
  HALVEX_TRY(std::string local, resolve_path(path));
  struct ::stat st;
  if (!stat_follow(local, st)) return fail(Error::not_found(str(path)));
  if (S_ISDIR(st.st_mode)) return fail(Error::plugin("is a directory: " + str(path)));
  std::string all;
  if (int e = localfs::read_regular_file(local, all); e != 0) {
    if (e == ENOENT) return fail(Error::not_found(str(path)));
    if (e == localfs::kNotRegularFile) return fail(Error::plugin(std::string("failed to read file: ") + kNotRegular));
    return fail(Error::plugin_os("failed to read file: ", e));
  }
  const uint64_t n = all.size();
  if (offset >= n) return std::string();
  uint64_t end = n;
  if (size != 0) {
    uint64_t want = offset > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max()
                                                                          : offset + size;
    end = std::min(want, n);
  }
  if (offset == 0 && end == n) return all;
  return all.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
}

Result<uint64_t> LocalFileSystem::write(std::string_view path, std::string_view data, uint64_t offset,
                                        WriteMode mode) {
  HALVEX_TRY(std::string local, resolve_path(path));
  struct ::stat st;
  if (stat_follow(local, st) && S_ISDIR(st.st_mode)) return fail(Error::plugin("is a directory: " + str(path)));
  if (auto parent = localfs::path_parent(local); parent && !stat_follow(*parent, st)) {
    return fail(Error::not_found(from_utf8_lossy(*parent)));
  }
  int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (mode) {
    case WriteMode::CreateOrTruncate: flags |= O_CREAT | O_TRUNC; break;
    case WriteMode::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case WriteMode::Append: flags |= O_APPEND; break;
    case WriteMode::Truncate: flags |= O_TRUNC; break;
    case WriteMode::WriteAt: break;
  }
  halvex::base::UniqueFd fd(::open(local.c_str(), flags, 0666));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fail(Error::not_found(str(path)));
    return fail(Error::plugin_os("failed to open file: ", errno));
  }
  struct ::stat fst;
  if (::fstat(fd.get(), &fst) != 0) return fail(Error::plugin_os("failed to open file: ", errno));
  if (!S_ISREG(fst.st_mode)) return fail(Error::plugin(std::string("failed to open file: ") + kNotRegular));
  if (mode == WriteMode::WriteAt && offset != 0) {
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return fail(Error::plugin_os("failed to seek: ", errno));
    }
  }
  if (int e = halvex::base::write_all(fd.get(), data); e != 0) return fail(Error::plugin_os("failed to write: ", e));
  return static_cast<uint64_t>(data.size());
}

Status LocalFileSystem::remove(std::string_view path) {
  HALVEX_TRY(std::string local, resolve_path(path));
  struct ::stat st;
  if (!stat_follow(local, st)) return fail(Error::not_found(str(path)));
  if (S_ISDIR(st.st_mode)) {
    Dir dir(open_dir(local));
    if (!dir.get()) return fail(Error::plugin_os("failed to read directory: ", errno));
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(dir.get());
      if (!ent) {
        // An unreadable entry counts as an entry.
        if (errno != 0) return fail(Error::plugin("directory not empty: " + str(path)));
        break;
      }
      if (!is_dot_or_dotdot(ent->d_name)) return fail(Error::plugin("directory not empty: " + str(path)));
    }
  }
  if (::unlink(local.c_str()) == 0) return {};
  // Only a directory is for rmdir: any other refusal is unlink's own, whose
  // reason (an I/O error, a permission) rmdir's ENOTDIR would hide.
  if (errno != EISDIR) return fail(Error::plugin_os("failed to remove: ", errno));
  if (::rmdir(local.c_str()) == 0) return {};
  return fail(Error::plugin_os("failed to remove: ", errno));
}

Status LocalFileSystem::remove_all(std::string_view path) {
  HALVEX_TRY(std::string local, resolve_path(path));
  struct ::stat st;
  if (!stat_follow(local, st)) return fail(Error::not_found(str(path)));
  if (int e = remove_dir_all(local); e != 0) return fail(Error::plugin_os("failed to remove: ", e));
  return {};
}

Status LocalFileSystem::replace(std::string_view from, std::string_view to) {
  HALVEX_TRY(std::string local_from, resolve_path(from));
  HALVEX_TRY(std::string local_to, resolve_path(to));
  struct ::stat st;
  if (!stat_follow(local_from, st)) return fail(Error::not_found(str(from)));
  if (S_ISDIR(st.st_mode)) return fail(Error::invalid_operation(kReplaceDirectory));
  if (stat_follow(local_to, st) && S_ISDIR(st.st_mode)) return fail(Error::is_a_directory(str(to)));
  if (auto parent = localfs::path_parent(local_to); parent && !stat_follow(*parent, st)) {
    return fail(Error::not_found(from_utf8_lossy(*parent)));
  }
  if (::rename(local_from.c_str(), local_to.c_str()) != 0) {
    return fail(Error::plugin_os("failed to replace: ", errno));
  }
  return {};
}

Status LocalFileSystem::ensure_parent_dirs(std::string_view path, uint32_t /*mode*/) {
  HALVEX_TRY(std::string local, resolve_path(path));
  auto parent = localfs::path_parent(local);
  if (!parent) return {};
  if (int e = localfs::create_dir_all(*parent); e != 0) {
    return fail(Error::plugin_os("failed to create parent directories: ", e));
  }
  return {};
}

}  // namespace ghcore
