#include "ghcore/plugins/localfs/localfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <limits>

#include "base/failure.h"
#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "ghcore/plugins/localfs/process.h"
#include "ghcore/plugins/localfs/walk.h"

namespace ghcore {

namespace {

using halvex::base::from_utf8_lossy;
using halvex::base::os_error_text;
using halvex::base::UniqueFd;

// Texts of the local implementation.
constexpr const char* kReplaceDirectory = "replace only supports files in localfs";
// Reads and writes refuse FIFOs, sockets and devices: opening a FIFO would
// block, and a device may never reach its end.
constexpr const char* kNotRegular = localfs::kNotRegularFileText;
// How many links one resolution follows, as the system's own walk does.
constexpr int kMostLinks = 40;

std::string str(std::string_view s) { return std::string(s); }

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

// A listing of the directory open as `dfd` (for its path alone, too), from
// its start; nullptr with errno set.
DIR* open_listing(int dfd) {
  // The folder itself anew, not a file of it: the system's own call.
  const int fd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// An entry of a listing: what the listing answers, and its own name.
struct Listed {
  FileInfo info;
  std::string raw;
};

// The entries of the directory open as `dfd`, each measured without
// following a link.
Result<std::vector<Listed>> list_open(int dfd) {
  Dir dir(open_listing(dfd));
  if (!dir.get()) return fail(Error::plugin_os("failed to read directory: ", errno));
  const int listed = ::dirfd(dir.get());
  std::vector<Listed> entries;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) return fail(Error::plugin_os("failed to read entry: ", errno));
      break;
    }
    if (is_dot_or_dotdot(ent->d_name)) continue;
    struct ::stat est;
    if (::fstatat(listed, ent->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(Error::plugin_os("failed to get metadata: ", errno));
    }
    entries.push_back(Listed{info_of(from_utf8_lossy(ent->d_name), est), ent->d_name});
  }
  return entries;
}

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
      UniqueFd child(::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// The names of a "/"-separated path, empty and "." ones left out.
std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> out;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

// `path` as names below `root` (both absolute, without "." or empty
// pieces to speak of), when it lies there.
std::optional<std::string> below_root(std::string_view path, std::string_view root) {
  if (root.empty()) return std::nullopt;
  if (root == "/") return std::string(path.substr(1));
  if (!path.starts_with(root)) return std::nullopt;
  if (path.size() == root.size()) return std::string();
  if (path[root.size()] != '/') return std::nullopt;
  return std::string(path.substr(root.size() + 1));
}

// The target of the link `name` in the directory open as `dir`.
bool read_link(int dir, const std::string& name, std::string& target) {
  target.resize(256);
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return true;
    }
    target.resize(target.size() * 2);
  }
}

// The refusal of an open that found no way beneath the base, as errno.
int errno_of(const LocalFileSystem::Stray& stray) {
  switch (stray.why) {
    case LocalFileSystem::Astray::Escapes: return EXDEV;
    case LocalFileSystem::Astray::Missing: return stray.errnum != 0 ? stray.errnum : ENOENT;
    case LocalFileSystem::Astray::System: return stray.errnum;
  }
  return ENOENT;
}

// The open file's own name in a message: what open_path's failure means for
// an interface path.
bool names_nothing(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP || e == EXDEV || e == EINVAL; }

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
  UniqueFd fd(halvex::base::open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errno;
  return read_regular_fd(fd.get(), out);
}

int read_regular_fd(int fd, std::string& out) {
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  return halvex::base::read_all(fd, static_cast<size_t>(st.st_size), out);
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

Result<LocalFileSystem> LocalFileSystem::create(LocalFileSystemOwner owner, std::string_view base,
                                                std::string rg_program, Links links) {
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
  UniqueFd fd(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::plugin("failed to open base path: " + os_error_text(errno)));
  return create_at(owner, std::move(fd), std::move(canonical), std::move(rg_program), links);
}

Result<LocalFileSystem> LocalFileSystem::create_at(LocalFileSystemOwner, UniqueFd base_fd, std::string base,
                                                   std::string rg_program, Links links) {
  struct ::stat st;
  if (base_fd.get() < 0 || ::fstat(base_fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(Error::plugin("base path is not a directory: " + base));
  }
  const bool rg_available = localfs::probe_program(rg_program.c_str());
  return LocalFileSystem(std::move(base), std::move(base_fd), rg_available, std::move(rg_program), links);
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

Result<std::string> LocalFileSystem::relative(std::string_view path) const {
  HALVEX_TRY_VOID(resolve_path(path));
  const std::vector<std::string> names = names_of(path);
  return joined(names, names.size());
}

std::string LocalFileSystem::base_now() const {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(base_fd_.get());
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  std::string now(buf, static_cast<size_t>(n));
  // The folder is gone: no path leads to it.
  if (now.ends_with(" (deleted)")) return {};
  return now;
}

std::optional<std::string> LocalFileSystem::inside(const std::string& target) const {
  if (auto rest = below_root(target, base_)) return rest;
  // Through a link outside, or the base's path from before it moved: where
  // it leads now, a stat of each folder on the way and nothing more.
  char* real = ::realpath(target.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  const std::string resolved(real);
  ::free(real);
  if (auto rest = below_root(resolved, base_)) return rest;
  return below_root(resolved, base_now());
}

// beneath()'s walk, name by name from the base's descriptor: a link is read
// and its target walked in its place, never opened through.
class LocalFileSystem::BeneathWalk {
 public:
  using Out = halvex::Result<Beneath, Stray>;

  BeneathWalk(const LocalFileSystem& fs, std::string_view path, bool allow_missing)
      : fs_(fs), allow_missing_(allow_missing), at_(fs.base_fd_.get()) {
    for (std::string& name : names_of(path)) pending_.push_back(std::move(name));
  }

  Out run() {
    while (!pending_.empty()) {
      // The targets whose names are all walked are followed.
      while (!following_.empty() && pending_.size() <= following_.back().after.size()) following_.pop_back();
      std::string name = std::move(pending_.front());
      pending_.pop_front();
      if (name.empty() || name == ".") continue;
      std::optional<Out> stop = name == ".." ? climb() : step(std::move(name));
      if (stop) return std::move(*stop);
    }
    Beneath out;
    out.rel = joined(walked_, walked_.size());
    return out;
  }

 private:
  // A link being followed: where the walk stood before it, its name, and
  // the names after it. A target that leads nowhere makes its link a
  // missing name, as a link that dangles is.
  struct Following {
    std::vector<std::string> walked;
    std::string name;
    std::deque<std::string> after;
  };

  static Out stray(Astray why, int errnum) { return halvex::Err{Stray{why, errnum}}; }

  // A refusal of the system's own (a failing disk, no descriptors) is one;
  // anything else leads nowhere, as a missing file does.
  static Out failed(int errnum) {
    const bool fault = halvex::base::storage_failure_of(errnum) != halvex::base::FailureKind::Unknown;
    return stray(fault ? Astray::System : Astray::Missing, errnum);
  }

  // What exists ends before `name`, whose names (and `rest`) are missing.
  Out missing_from(const std::vector<std::string>& at, const std::string& name, const std::deque<std::string>& rest,
                   int errnum) const {
    if (!allow_missing_) return stray(Astray::Missing, errnum);
    Beneath out;
    out.rel = joined(at, at.size());
    out.missing = "/" + name;
    for (const std::string& more : rest) {
      if (!more.empty() && more != ".") out.missing += "/" + more;
    }
    return out;
  }

  // The missing name `name`: the outermost link being followed dangles.
  Out missing(const std::string& name, int errnum) const {
    if (!following_.empty()) {
      const Following& outermost = following_.front();
      return missing_from(outermost.walked, outermost.name, outermost.after, errnum);
    }
    return missing_from(walked_, name, pending_, errnum);
  }

  // Stands in the folder the walked names lead to, opened again from the
  // base.
  bool reopen() {
    if (walked_.empty()) {
      held_.reset();
      at_ = fs_.base_fd_.get();
      return true;
    }
    held_.reset(halvex::base::open_below(fs_.base_fd_.get(), joined(walked_, walked_.size()), O_PATH | O_DIRECTORY));
    at_ = held_.get();
    return at_ >= 0;
  }

  std::optional<Out> climb() {
    if (walked_.empty()) return stray(Astray::Escapes, 0);
    walked_.pop_back();
    if (!reopen()) return failed(errno);
    return std::nullopt;
  }

  // The entry `name` of the folder the walk stands in.
  std::optional<Out> step(std::string name) {
    struct ::stat st;
    if (::fstatat(at_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      if (e == ENOENT) return missing(name, e);
      return failed(e);
    }
    if (S_ISLNK(st.st_mode)) return follow(std::move(name));
    return enter(std::move(name));
  }

  // The link `name`: its target's names go before the names after it.
  std::optional<Out> follow(std::string name) {
    if (++links_ > kMostLinks) return missing(name, ELOOP);
    std::string target;
    if (!read_link(at_, name, target)) return failed(errno);
    std::vector<std::string> walked_before = walked_;
    if (target.starts_with('/')) {
      std::optional<std::string> rest = fs_.inside(target);
      if (!rest) {
        // Out of the base, where nothing is there: a link that dangles.
        struct ::stat there;
        if (::stat(target.c_str(), &there) != 0) return missing(name, errno);
        return stray(Astray::Escapes, 0);
      }
      target = std::move(*rest);
      walked_.clear();
      if (!reopen()) return failed(errno);
    }
    following_.push_back(Following{std::move(walked_before), name, pending_});
    // Its ".." names count: a target climbs from the link's folder.
    std::vector<std::string> steps;
    for (size_t i = 0; i <= target.size();) {
      size_t j = target.find('/', i);
      if (j == std::string::npos) j = target.size();
      if (j > i) steps.emplace_back(target.substr(i, j - i));
      i = j + 1;
    }
    pending_.insert(pending_.begin(), steps.begin(), steps.end());
    return std::nullopt;
  }

  // The entry `name`, no link: walked, and opened only when names follow.
  std::optional<Out> enter(std::string name) {
    walked_.push_back(std::move(name));
    bool more = false;
    for (const std::string& next : pending_) more = more || (!next.empty() && next != ".");
    if (!more) return std::nullopt;
    held_.reset(halvex::base::open_file_at(at_, walked_.back().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    at_ = held_.get();
    if (at_ >= 0) return std::nullopt;
    const int e = errno;
    if (e != ENOTDIR) return failed(e);
    // No folder to go on in: what follows is missing below it.
    std::string next = std::move(pending_.front());
    pending_.pop_front();
    while (next.empty() || next == ".") {
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    return missing(next, e);
  }

  const LocalFileSystem& fs_;
  const bool allow_missing_;
  std::deque<std::string> pending_;
  std::vector<std::string> walked_;
  // The links being followed, outermost first.
  std::vector<Following> following_;
  UniqueFd held_;
  int at_;  // the folder the walk stands in: held_'s, or the base's
  int links_ = 0;
};

halvex::Result<LocalFileSystem::Beneath, LocalFileSystem::Stray> LocalFileSystem::beneath(std::string_view path,
                                                                                        bool allow_missing) const {
  return BeneathWalk(*this, path, allow_missing).run();
}

int LocalFileSystem::open_path(std::string_view path, int flags) const {
  auto rel = relative(path);
  if (!rel.ok()) {
    errno = EINVAL;
    return -1;
  }
  if (links_ == Links::Followed) {
    return halvex::base::open_file_at(base_fd_.get(), rel->empty() ? "." : rel->c_str(), flags | O_CLOEXEC);
  }
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  int fd = halvex::base::open_below(base_fd_.get(), *rel, flags);
  if (fd >= 0) {
    // O_PATH opens a link at the last name itself: one to follow is
    // followed below.
    struct ::stat st;
    if (!follow_last || (flags & O_PATH) == 0 || ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
    ::close(fd);
  } else if (errno != ELOOP && errno != ENOTDIR) {
    return -1;
  }
  // A link on the way (or a name that is no folder): the way below the
  // base, links inside followed, then opened without following any.
  std::string target;
  if (follow_last) {
    auto way = beneath(*rel, false);
    if (!way.ok()) {
      errno = errno_of(way.error());
      return -1;
    }
    target = std::move(way->rel);
  } else {
    const size_t slash = rel->rfind('/');
    if (slash != std::string::npos) {
      auto way = beneath(rel->substr(0, slash), false);
      if (!way.ok()) {
        errno = errno_of(way.error());
        return -1;
      }
      target = way->rel.empty() ? rel->substr(slash + 1) : way->rel + rel->substr(slash);
    } else {
      target = *rel;
    }
  }
  return halvex::base::open_below(base_fd_.get(), target, flags);
}

std::optional<LocalFileSystem::Parent> LocalFileSystem::open_parent(std::string_view path) const {
  auto rel = relative(path);
  if (!rel.ok() || rel->empty()) {
    errno = EINVAL;
    return std::nullopt;
  }
  const size_t slash = rel->rfind('/');
  Parent parent;
  parent.name = slash == std::string::npos ? *rel : rel->substr(slash + 1);
  parent.fd.reset(open_path(slash == std::string::npos ? std::string() : rel->substr(0, slash),
                            O_PATH | O_DIRECTORY));
  if (parent.fd.get() < 0) return std::nullopt;
  return parent;
}

Result<FileInfo> LocalFileSystem::stat(std::string_view path) const {
  HALVEX_TRY_VOID(resolve_path(path));
  UniqueFd fd(open_path(path, O_PATH));
  struct ::stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return fail(Error::not_found(str(path)));
  auto name = localfs::path_file_name(path);
  return info_of(from_utf8_lossy(name ? *name : path), st);
}

Result<std::vector<FileInfo>> LocalFileSystem::read_dir(std::string_view path, std::optional<size_t> offset,
                                                        std::optional<size_t> limit,
                                                        std::optional<SortKey> sort_key,
                                                        std::optional<bool> descending) const {
  HALVEX_TRY_VOID(resolve_path(path));
  UniqueFd fd(open_path(path, O_PATH));
  struct ::stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return fail(Error::not_found(str(path)));
  if (!S_ISDIR(st.st_mode)) return fail(Error::plugin("not a directory: " + str(path)));
  HALVEX_TRY(std::vector<Listed> listed, list_open(fd.get()));
  std::vector<FileInfo> entries;
  entries.reserve(listed.size());
  for (Listed& e : listed) entries.push_back(std::move(e.info));
  return filesystem::apply_read_dir_options(std::move(entries), offset, limit, sort_key, descending);
}

namespace {

// The tree below one folder, walked from the descriptors of its folders.
struct DescriptorTree {
  std::string root;
  std::optional<size_t> cap;
  std::optional<size_t> max_depth;
  std::optional<SortKey> sort_key;
  std::optional<bool> descending;
  bool include_hidden;
  std::vector<TreeEntry> out;

  bool full() const { return cap && out.size() >= *cap; }

  Status visit(int dfd, const std::string& dir) {
    if (full()) return {};
    if (max_depth && filesystem::relative_depth(filesystem::relative_match_file(root, dir)) >= *max_depth) return {};
    HALVEX_TRY(std::vector<Listed> listed, list_open(dfd));
    std::vector<FileInfo> infos;
    infos.reserve(listed.size());
    for (const Listed& e : listed) infos.push_back(e.info);
    for (const size_t at : filesystem::listing_order(infos, sort_key, descending)) {
      if (full()) break;
      FileInfo& info = listed[at].info;
      if (!info.is_dir && !include_hidden && !info.name.empty() && info.name.front() == '.') continue;
      std::string path = dir == "/" ? "/" + info.name : dir + "/" + info.name;
      const bool is_dir = info.is_dir;
      std::string rel = filesystem::relative_match_file(root, path);
      out.push_back(TreeEntry{path, std::move(rel), std::move(info), {}});
      if (!is_dir) continue;
      // A folder that is no folder any more (a link put in its place) is
      // not entered, wherever it leads.
      UniqueFd child(localfs::open_subdirectory(dfd, listed[at].raw));
      if (child.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
        return fail(Error::plugin_os("failed to read directory: ", errno));
      }
      HALVEX_TRY_VOID(visit(child.get(), path));
    }
    return {};
  }
};

}  // namespace

Result<std::vector<TreeEntry>> LocalFileSystem::tree_directory(std::string_view path, std::optional<size_t> offset,
                                                               std::optional<size_t> limit,
                                                               std::optional<size_t> max_depth,
                                                               std::optional<SortKey> sort_key,
                                                               std::optional<bool> descending,
                                                               bool include_hidden) const {
  const std::optional<size_t> cap = filesystem::tree_cap(offset, limit);
  const std::string root = filesystem::normalize_prefix_path(path);
  DescriptorTree walk{root, cap, max_depth, sort_key, descending, include_hidden, {}};
  // The root is looked at as read_dir looks at it, unless nothing is listed.
  if (!walk.full() && !(max_depth && *max_depth == 0)) {
    HALVEX_TRY_VOID(resolve_path(root));
    UniqueFd fd(open_path(root, O_PATH));
    struct ::stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return fail(Error::not_found(root));
    if (!S_ISDIR(st.st_mode)) return fail(Error::plugin("not a directory: " + root));
    HALVEX_TRY_VOID(walk.visit(fd.get(), root));
  }
  std::vector<TreeEntry> out = std::move(walk.out);
  filesystem::take_tree_page(out, offset, limit);
  return out;
}

Result<std::string> LocalFileSystem::read(std::string_view path, uint64_t offset, uint64_t size) const {
  HALVEX_TRY_VOID(resolve_path(path));
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int e = errno;
    if (names_nothing(e)) return fail(Error::not_found(str(path)));
    return fail(Error::plugin_os("failed to read file: ", e));
  }
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::plugin_os("failed to read file: ", errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::plugin("is a directory: " + str(path)));
  std::string all;
  if (int e = localfs::read_regular_fd(fd.get(), all); e != 0) {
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
  // A confined file system writes through no link, not even one at the
  // file's own name.
  const int nofollow = links_ == Links::Confined ? O_NOFOLLOW : 0;
  auto parent = open_parent(path);
  struct ::stat st;
  if (!parent) {
    // A file where its folder should be: as opening through it fails.
    const std::optional<std::string> up = localfs::path_parent(path);
    const UniqueFd there(up ? open_path(*up, O_PATH) : -1);
    if (there.get() >= 0 && ::fstat(there.get(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return fail(Error::plugin_os("failed to open file: ", ENOTDIR));
    }
    return fail(Error::not_found(from_utf8_lossy(localfs::path_parent(local).value_or(local))));
  }
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, nofollow != 0 ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
      S_ISDIR(st.st_mode)) {
    return fail(Error::plugin("is a directory: " + str(path)));
  }
  int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow;
  switch (mode) {
    case WriteMode::CreateOrTruncate: flags |= O_CREAT | O_TRUNC; break;
    case WriteMode::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case WriteMode::Append: flags |= O_APPEND; break;
    case WriteMode::Truncate: flags |= O_TRUNC; break;
    case WriteMode::WriteAt: break;
  }
  UniqueFd fd(::openat(parent->fd.get(), parent->name.c_str(), flags, 0666));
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
  HALVEX_TRY_VOID(resolve_path(path));
  auto parent = open_parent(path);
  struct ::stat st;
  const int follow = links_ == Links::Confined ? AT_SYMLINK_NOFOLLOW : 0;
  if (!parent || ::fstatat(parent->fd.get(), parent->name.c_str(), &st, follow) != 0) {
    return fail(Error::not_found(str(path)));
  }
  const int at = parent->fd.get();
  const char* name = parent->name.c_str();
  if (S_ISDIR(st.st_mode)) {
    const UniqueFd folder(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow != 0 ? O_NOFOLLOW : 0)));
    Dir dir(folder.get() >= 0 ? open_listing(folder.get()) : nullptr);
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
  if (::unlinkat(at, name, 0) == 0) return {};
  // Only a directory is for rmdir: any other refusal is unlink's own, whose
  // reason (an I/O error, a permission) rmdir's ENOTDIR would hide.
  if (errno != EISDIR) return fail(Error::plugin_os("failed to remove: ", errno));
  if (::unlinkat(at, name, AT_REMOVEDIR) == 0) return {};
  return fail(Error::plugin_os("failed to remove: ", errno));
}

Status LocalFileSystem::remove_all(std::string_view path) {
  HALVEX_TRY_VOID(resolve_path(path));
  auto parent = open_parent(path);
  struct ::stat st;
  if (!parent || ::fstatat(parent->fd.get(), parent->name.c_str(), &st, 0) != 0) {
    return fail(Error::not_found(str(path)));
  }
  const int at = parent->fd.get();
  const char* name = parent->name.c_str();
  // A link at the path goes itself, never followed.
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::plugin_os("failed to remove: ", errno));
  if (S_ISLNK(st.st_mode)) {
    if (::unlinkat(at, name, 0) != 0) return fail(Error::plugin_os("failed to remove: ", errno));
    return {};
  }
  UniqueFd dir(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(Error::plugin_os("failed to remove: ", errno));
  if (int e = remove_contents(dir.get()); e != 0) return fail(Error::plugin_os("failed to remove: ", e));
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0) return fail(Error::plugin_os("failed to remove: ", errno));
  return {};
}

Status LocalFileSystem::replace(std::string_view from, std::string_view to) {
  HALVEX_TRY_VOID(resolve_path(from));
  HALVEX_TRY(std::string local_to, resolve_path(to));
  const int follow = links_ == Links::Confined ? AT_SYMLINK_NOFOLLOW : 0;
  auto source = open_parent(from);
  struct ::stat st;
  if (!source || ::fstatat(source->fd.get(), source->name.c_str(), &st, follow) != 0) {
    return fail(Error::not_found(str(from)));
  }
  if (S_ISDIR(st.st_mode)) return fail(Error::invalid_operation(kReplaceDirectory));
  auto target = open_parent(to);
  if (target && ::fstatat(target->fd.get(), target->name.c_str(), &st, follow) == 0 && S_ISDIR(st.st_mode)) {
    return fail(Error::is_a_directory(str(to)));
  }
  if (!target) return fail(Error::not_found(from_utf8_lossy(localfs::path_parent(local_to).value_or(local_to))));
  if (::renameat(source->fd.get(), source->name.c_str(), target->fd.get(), target->name.c_str()) != 0) {
    return fail(Error::plugin_os("failed to replace: ", errno));
  }
  return {};
}

Status LocalFileSystem::ensure_parent_dirs(std::string_view path, uint32_t /*mode*/) {
  HALVEX_TRY(std::string rel, relative(path));
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string parent = rel.substr(0, slash);
  const auto refused = [](int e) { return fail(Error::plugin_os("failed to create parent directories: ", e)); };
  // What exists of the parent, and the names to make below it.
  std::string existing;
  std::vector<std::string> missing;
  if (links_ == Links::Confined) {
    auto way = beneath(parent, true);
    if (!way.ok()) return refused(errno_of(way.error()));
    existing = std::move(way->rel);
    missing = names_of(way->missing);
  } else {
    missing = names_of(parent);
  }
  UniqueFd held(existing.empty() ? ::fcntl(base_fd_.get(), F_DUPFD_CLOEXEC, 0)
                                 : halvex::base::open_below(base_fd_.get(), existing, O_PATH | O_DIRECTORY));
  if (held.get() < 0) return refused(errno);
  // Made by another hand meanwhile is as good as made; what stands there is
  // then opened as a folder, a link followed only where links are.
  const int nofollow = links_ == Links::Confined ? O_NOFOLLOW : 0;
  for (const std::string& name : missing) {
    if (::mkdirat(held.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return refused(errno);
    held.reset(::openat(held.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | nofollow));
    if (held.get() < 0) return refused(errno);
  }
  return {};
}

}  // namespace ghcore
