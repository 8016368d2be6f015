#include "storage/pellor_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "base/fd_io.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/text.h"

namespace halvex::pellor {

namespace {

constexpr std::array<std::pair<std::string_view, PellorScope>, 7> kScopes{{
    {"agent", PellorScope::Agent},
    {"queue", PellorScope::Queue},
    {"resources", PellorScope::Resources},
    {"session", PellorScope::Session},
    {"temp", PellorScope::Temp},
    {"upload", PellorScope::Upload},
    {"user", PellorScope::User},
}};

std::string s(std::string_view v) { return std::string(v); }

// Whether a URI's text after the scheme holds a byte no URI may: '#', '?',
// a backslash or NUL. Eight bytes at a time: an open checks every URI of
// the id map.
bool has_refused_byte(std::string_view rest) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const auto holds = [](uint64_t v, char c) {
    const uint64_t x = v ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x;
  };
  size_t at = 0;
  for (; at + 8 <= rest.size(); at += 8) {
    uint64_t v;
    std::memcpy(&v, rest.data() + at, 8);
    if (((holds(v, '#') | holds(v, '?') | holds(v, '\\') | holds(v, '\0')) & (kOnes * 0x80)) != 0) return true;
  }
  return std::any_of(rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end(),
                     [](char c) { return c == '#' || c == '?' || c == '\\' || c == '\0'; });
}

// Splits on "/" keeping empty pieces.
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
}

// The names on a path, "." and empty ones left out.
std::vector<std::string_view> plain_names(std::string_view path) {
  std::vector<std::string_view> names = split_slash(path);
  std::erase_if(names, [](std::string_view name) { return name.empty() || name == "."; });
  return names;
}

// Canonical path (links and dots resolved) or the platform's error text.
Result<std::string> canonicalize(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return err(base::os_error_text(errno));
  std::string out(real);
  ::free(real);
  return out;
}

std::string display(const ghcore::Error& e) { return e.to_string(); }

// The text of a failure on the file at `uri`, naming it where the file
// layer's text does not (by the URI, or the path below the root): its
// reason alone names nothing.
std::string naming(std::string error, const PellorUri& uri) {
  const std::string named = base::cut_input(uri.raw);
  if (error.find(named) != std::string::npos || error.find(uri.path) != std::string::npos) return error;
  return error + ": " + named;
}

// The URI's path below the root when every piece is a plain name; "." pieces
// are left to the full check, which canonicalises them away.
std::optional<std::string_view> plain_relative(const PellorUri& uri) {
  std::string_view rel = uri.path;
  if (rel.size() < 2 || rel.front() != '/') return std::nullopt;
  rel.remove_prefix(1);
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view piece = rel.substr(i, j - i);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    i = j + 1;
  }
  return rel;
}

std::string joined(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  return (root == "/" ? "/" : root + "/") + s(rel);
}

// The process id, asked of the kernel once per process: a fork clears the
// remembered one in the child (and without that hook nothing is remembered).
std::atomic<pid_t> g_pid{0};

pid_t process_id() {
  static const bool forks_clear = ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); }) == 0;
  pid_t pid = g_pid.load();
  if (pid != 0) return pid;
  pid = ::getpid();
  if (forks_clear) g_pid.store(pid);
  return pid;
}

// Reads the open file to its end in pieces, feeding `hasher` when given and
// telling whether the content equals `bytes`; errno on failure, else 0.
int scan(int fd, std::string_view bytes, base::Sha256* hasher, bool& same) {
  constexpr size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  size_t at = 0;
  same = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    const auto got = static_cast<size_t>(n);
    if (hasher) hasher->update(std::string_view(buf.get(), got));
    same = same && at + got <= bytes.size() && std::memcmp(bytes.data() + at, buf.get(), got) == 0;
    at += got;
  }
  same = same && at == bytes.size();
  return 0;
}

// Reads the regular file open as `fd` (measured as `st`) into `buffer`,
// stopping after `at_most` + 1 bytes: the length read, or none when a read
// fails (errno tells why).
std::optional<size_t> read_open_into(int fd, const struct ::stat& st, std::string& buffer, size_t at_most) {
  // One byte beyond the size lets a file of exactly that size end in one
  // read; the buffer only grows, so a reused one is not filled again.
  const size_t wanted = std::min(static_cast<size_t>(st.st_size), at_most) + 1;
  if (buffer.size() < wanted) buffer.resize(wanted);
  size_t len = 0;
  for (;;) {
    if (len > at_most) return len;
    if (len == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = base::read_some(fd, buffer.data() + len, std::min(buffer.size(), at_most + 1) - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return len;
    len += static_cast<size_t>(n);
  }
}

// The longest name sibling_temp_path gives: ".halvex-", a pid, "-", the
// nanoseconds as a 128-bit number, ".tmp".
constexpr size_t kTempNameMax = 8 + 10 + 1 + 39 + 4;

// Whether a write reaches the disk before it answers, unless its caller
// asks for it: everything but the mirror, which a sync writes and flushes
// as a batch, and an assembly's decisions (a memory, a receipt, a
// resource's record cannot be made again).
bool flushed(const PellorUri& uri) {
  if (uri.scope == PellorScope::Resources) return false;
  const std::string_view dir = kDecisionRecordsDir.substr(kScheme.size() - 1);
  return !(uri.path.starts_with(dir) && uri.path.size() > dir.size() && uri.path[dir.size()] == '/');
}

constexpr std::string_view kFlushFailed = "failed to flush: ";
constexpr std::string_view kReplaceFailed = "failed to replace: ";

// A step of putting a file in place that failed: the words the file layer's
// text begins with, and the errno.
struct PlaceFailure {
  std::string_view what;
  int errnum;
};

// Renames the written temporary file `temp` over `name`, both in `dir`.
// With `flush` (`dir` then open for reading), the temporary file reaches the
// disk before the rename and the directory's entry after it. A flush that
// fails leaves `name` as it was: a file it held (`replacing`) is swapped
// back, a new one removed, so that nothing answers as written what a power
// loss would take. The temporary name is gone whatever the outcome.
std::optional<PlaceFailure> put_in_place(int dir, const std::string& temp, const std::string& name, bool replacing,
                                         bool flush) {
  auto failed = [&](std::string_view what, int e) {
    ::unlinkat(dir, temp.c_str(), 0);
    return PlaceFailure{what, e};
  };
  if (flush) {
    base::UniqueFd written(::openat(dir, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (written.get() < 0) return failed(kFlushFailed, errno);
    if (int e = base::sync_to_disk(written.get()); e != 0) return failed(kFlushFailed, e);
  }
  // Swapped rather than renamed over, so that the previous file stays at the
  // temporary name until the directory is flushed; a file system that cannot
  // swap renames over it.
  bool swapped = false;
  if (flush && replacing) {
    const int e = base::exchange_names(dir, temp.c_str(), name.c_str());
    swapped = e == 0;
    if (!swapped && e != EINVAL && e != ENOSYS && e != EOPNOTSUPP && e != ENOENT) return failed(kReplaceFailed, e);
  }
  if (!swapped && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return failed(kReplaceFailed, errno);
  if (!flush) return std::nullopt;
  if (int e = base::sync_to_disk(dir); e != 0) {
    if (swapped) {
      (void)base::exchange_names(dir, temp.c_str(), name.c_str());
      ::unlinkat(dir, temp.c_str(), 0);
    } else if (!replacing) {
      ::unlinkat(dir, name.c_str(), 0);
    }
    return PlaceFailure{kFlushFailed, e};
  }
  if (swapped) ::unlinkat(dir, temp.c_str(), 0);
  return std::nullopt;
}

// The folder of `rel` (names below the root joined by "/") and its last name;
// "" for a name right in the root.
std::pair<std::string, std::string> split_rel(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// `name` below `rel`.
std::string below(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  return s(rel) + "/" + s(name);
}

// Measures what stands at `rel` below the root open as `root`, no link
// followed on the way or at it: 0, or the errno of the failure.
int stat_below(int root, std::string_view rel, struct ::stat& st) {
  const auto [parent, name] = split_rel(rel);
  if (name.empty()) return ::fstat(root, &st) == 0 ? 0 : errno;
  base::UniqueFd dir;
  if (!parent.empty()) {
    dir.reset(base::open_below(root, parent, O_PATH | O_DIRECTORY));
    if (dir.get() < 0) return errno;
  }
  return ::fstatat(parent.empty() ? root : dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// put_in_place, flushed, for the full path: on `name` in the folder `parent`
// below the root open as `root` (links inside the partition followed
// already), the temporary file `temp` beside it. When the write made the
// target's folder (`made_parent`), each folder above it up to the root is
// flushed too, so that a power loss cannot take the way to the file.
std::optional<PlaceFailure> flush_in_place(int root, const std::string& parent, const std::string& name,
                                           const std::string& temp, bool replacing, bool made_parent) {
  base::UniqueFd dir(base::open_below(root, parent, O_RDONLY | O_DIRECTORY | O_NOCTTY));
  if (dir.get() < 0) return PlaceFailure{kFlushFailed, errno};
  if (auto failed = put_in_place(dir.get(), temp, name, replacing, true)) return failed;
  for (std::string up = parent; made_parent && !up.empty();) {
    up = split_rel(up).first;
    base::UniqueFd above(base::open_below(root, up, O_RDONLY | O_DIRECTORY | O_NOCTTY));
    if (int e = above.get() < 0 ? errno : base::sync_to_disk(above.get()); e != 0) {
      ::unlinkat(dir.get(), name.c_str(), 0);
      return PlaceFailure{kFlushFailed, e};
    }
  }
  return std::nullopt;
}

// Flushes the folder `rel` below the root open as `root`: 0, or the errno of
// the open or flush.
int flush_directory(int root, const std::string& rel) {
  base::UniqueFd dir(base::open_below(root, rel, O_RDONLY | O_DIRECTORY | O_NOCTTY));
  if (dir.get() < 0) return errno;
  return base::sync_to_disk(dir.get());
}

// Takes away the folders a failed write made, from `parent` up to
// `outermost` (both below the root open as `root`): left in place, they
// would hold the next write's file without its flushing the folders above
// them, as it finds its parent made. One that holds anything by now stays,
// and so do those above it.
void remove_made_directories(int root, const std::string& parent, const std::string& outermost) {
  if (outermost.empty()) return;
  for (std::string at = parent;;) {
    const auto [up, name] = split_rel(at);
    base::UniqueFd dir(up.empty() ? ::fcntl(root, F_DUPFD_CLOEXEC, 0) : base::open_below(root, up, O_PATH | O_DIRECTORY));
    if (dir.get() < 0 || ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 || at == outermost) return;
    at = up;
  }
}

constexpr std::string_view kReadFailed = "failed to read file: ";

std::string not_regular_text() {
  return display(ghcore::Error::plugin(std::string(kReadFailed) + ghcore::localfs::kNotRegularFileText));
}

ReadFailure failure(ReadFault fault, std::string text, int errnum = 0) {
  return ReadFailure{fault, errnum, std::move(text)};
}

std::string missing_text(const PellorUri& uri) { return "not found: " + base::cut_input(uri.raw); }

// After the name of a file too large to read: ": <N> bytes, more than <bound>".
std::string size_text(uint64_t size, uint64_t bound) {
  return ": " + std::to_string(size) + " bytes, more than " + std::to_string(bound);
}

// A stat or open that found nothing at the path, or no way to it.
bool names_nothing(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

}  // namespace

std::string_view scope_word(PellorScope scope) {
  for (const auto& [word, sc] : kScopes) {
    if (sc == scope) return word;
  }
  return "";
}

Result<PellorUri> PellorUri::parse(std::string_view uri) {
  if (uri.size() < kScheme.size() || uri.substr(0, kScheme.size()) != kScheme) {
    return err("not a pellor URI: " + base::cut_input(uri));
  }
  std::string_view rest = uri.substr(kScheme.size());
  // NUL is refused too: a C string would cut the path there, so two URIs
  // would reach one file.
  if (has_refused_byte(rest) || (!rest.empty() && rest.front() == '/')) {
    return err("invalid pellor URI: " + base::cut_input(uri));
  }
  size_t slash = rest.find('/');
  std::string_view scope_text = rest.substr(0, slash);
  std::string_view remainder = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const std::pair<std::string_view, PellorScope>* found = nullptr;
  for (const auto& entry : kScopes) {
    if (entry.first == scope_text) found = &entry;
  }
  if (!found) return err(std::string(kInvalidScope) + base::cut_input(scope_text));
  // The checks below, in this order, refuse exactly what is not a plain name
  // under POSIX path components: "a/./b" passes, "a//../b" is a traversal.
  if (!remainder.empty()) {
    auto pieces = split_slash(remainder);
    bool traversal = remainder.front() == '/' || pieces.front() == ".";
    for (auto p : pieces) traversal = traversal || p == "..";
    if (traversal) return err("pellor URI may not traverse directories: " + base::cut_input(uri));
    for (auto p : pieces) {
      if (p.empty()) return err("pellor URI contains an empty path segment: " + base::cut_input(uri));
    }
  }
  PellorUri out;
  out.raw = s(uri);
  out.scope = found->second;
  out.path = "/" + s(found->first);
  if (!remainder.empty()) out.path += "/" + s(remainder);
  return out;
}

bool PellorUri::parses(std::string_view uri) {
  if (!uri.starts_with(kScheme)) return false;
  const std::string_view rest = uri.substr(kScheme.size());
  if (has_refused_byte(rest) || (!rest.empty() && rest.front() == '/')) return false;
  const size_t slash = rest.find('/');
  const std::string_view scope_text = rest.substr(0, slash);
  if (std::none_of(kScopes.begin(), kScopes.end(), [&](const auto& entry) { return entry.first == scope_text; })) {
    return false;
  }
  const std::string_view remainder = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  for (size_t i = 0, piece = 0; !remainder.empty(); ++piece) {
    const size_t j = remainder.find('/', i);
    const std::string_view name = remainder.substr(i, j == std::string_view::npos ? j : j - i);
    if (name.empty() || name == ".." || (piece == 0 && name == ".")) return false;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return true;
}

Result<PellorUri> PellorUri::parse_for_write(std::string_view uri) {
  HALVEX_TRY(PellorUri parsed, parse(uri));
  if (is_sibling_temp_name(parsed.path.substr(parsed.path.rfind('/') + 1))) {
    return err(std::string(kTempNamePrefix) + base::cut_input(uri));
  }
  return parsed;
}

std::string debug_text(const MutationReceipt& r) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? "Some(" + ghcore::debug_string(*v) + ")" : std::string("None");
  };
  return "MutationReceipt { operation: " + ghcore::debug_string(r.operation) +
         ", uri: " + ghcore::debug_string(r.uri) + ", previous_revision: " + opt(r.previous_revision) +
         ", revision: " + opt(r.revision) + ", committed_at_unix_ms: " + std::to_string(r.committed_at_unix_ms) +
         " }";
}

std::string content_revision(std::string_view bytes) { return "sha256:" + base::sha256_hex(bytes); }

std::string sibling_temp_path(std::string_view target, const base::Clock& clock) {
  std::string parent = ghcore::localfs::path_parent(target).value_or("/");
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  return parent + "/.halvex-" + std::to_string(process_id()) + "-" + base::u128_to_string(clock.now_unix_ns()) +
         ".tmp";
}

bool is_sibling_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".halvex-";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const size_t dash = middle.find('-');
  return dash != std::string_view::npos && base::is_decimal_digits(middle.substr(0, dash)) &&
         base::is_decimal_digits(middle.substr(dash + 1));
}

MutationReceipt receipt(std::string operation, std::string uri, std::optional<std::string> previous_revision,
                        std::optional<std::string> revision, const base::Clock& clock) {
  return MutationReceipt{std::move(operation), std::move(uri), std::move(previous_revision), std::move(revision),
                         clock.now_unix_ms()};
}

Result<PellorFs> PellorFs::open(PellorFsOwner owner, const std::string& dir, const base::Clock& clock) {
  if (int e = ghcore::localfs::create_dir_all(dir); e != 0) return err(base::os_error_text(e));
  HALVEX_TRY(std::string root, canonicalize(dir));
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return err(base::os_error_text(errno));
  return held(owner, std::move(root), std::move(fd), clock);
}

Result<PellorFs> PellorFs::open_in(PellorFsOwner owner, base::UniqueFd folder, std::string_view name,
                                   const std::string& dir, const base::Clock& clock) {
  const std::string made(name);
  if (::mkdirat(folder.get(), made.c_str(), 0777) != 0 && errno != EEXIST) {
    return err(dir + ": " + base::os_error_text(errno));
  }
  base::UniqueFd fd(base::open_below(folder.get(), made, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return err(dir + ": " + base::os_error_text(errno));
  // Named by the real path the folder has now, as a path given here would
  // have been canonicalised.
  std::string root = dir;
  char real[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), real, sizeof real);
  if (n > 0 && static_cast<size_t>(n) < sizeof real && real[0] == '/') root.assign(real, static_cast<size_t>(n));
  return held(owner, std::move(root), std::move(fd), clock);
}

Result<PellorFs> PellorFs::held(PellorFsOwner, std::string root, base::UniqueFd fd, const base::Clock& clock) {
  base::UniqueFd for_local(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (for_local.get() < 0) return err(base::os_error_text(errno));
  auto local = ghcore::LocalFileSystem::create_at(ghcore::LocalFileSystemOwner(), std::move(for_local), root, "rg",
                                                  ghcore::LocalFileSystem::Links::Confined);
  if (!local.ok()) return err(display(local.error()));
  PellorFs fs(std::move(root), std::move(fd), std::move(local).value(), clock);
  // Asked of the folder itself: a file system may take fewer than 255.
  if (const long most = ::fpathconf(fs.root_fd_.get(), _PC_NAME_MAX); most > 0) {
    fs.name_max_ = static_cast<size_t>(most);
  }
  return fs;
}

ReadResult<ghcore::LocalFileSystem::Beneath> PellorFs::way_below(const PellorUri& uri, bool allow_missing) const {
  auto way = local_fs_.beneath(uri.path, allow_missing);
  if (way.ok()) return std::move(way).value();
  switch (way.error().why) {
    case ghcore::LocalFileSystem::Astray::Escapes:
      note_kept(uri);
      return Err{failure(ReadFault::Escapes, s(kEscapesThroughLink) + base::cut_input(uri.raw))};
    case ghcore::LocalFileSystem::Astray::Missing:
      return Err{failure(ReadFault::Missing, missing_text(uri))};
    case ghcore::LocalFileSystem::Astray::System:
      break;
  }
  return Err{refused_read("failed to get metadata: ", way.error().errnum, uri)};
}

ReadResult<std::string> PellorFs::checked_existing(const PellorUri& uri) const {
  HALVEX_TRY(ghcore::LocalFileSystem::Beneath way, way_below(uri, false));
  return std::move(way.rel);
}

ReadResult<std::string> PellorFs::checked_parent(const PellorUri& uri) const {
  const size_t slash = uri.path.rfind('/');
  // A scope's own place: its parent is the root, which needs no check.
  if (slash == 0) return uri.path.substr(1);
  if (slash == std::string::npos) return checked_existing(uri);
  PellorUri parent = uri;
  parent.path.resize(slash);
  HALVEX_TRY(const std::string folder, checked_existing(parent));
  return below(folder, std::string_view(uri.path).substr(slash + 1));
}

Result<std::string> PellorFs::leads_to(std::string_view uri) const {
  HALVEX_TRY(PellorUri parsed, PellorUri::parse(uri));
  // Reached without a link, the names are the place.
  if (reached_without_links(parsed, true)) return parsed.path;
  auto way = local_fs_.beneath(parsed.path, true);
  if (!way.ok()) return err(stray_text(way.error(), parsed));
  return (way->rel.empty() ? std::string() : "/" + way->rel) + way->missing;
}

std::string PellorFs::stray_text(const ghcore::LocalFileSystem::Stray& stray, const PellorUri& uri) const {
  switch (stray.why) {
    case ghcore::LocalFileSystem::Astray::Escapes:
      return s(kEscapesThroughLink) + base::cut_input(uri.raw);
    case ghcore::LocalFileSystem::Astray::Missing:
      return missing_text(uri);
    case ghcore::LocalFileSystem::Astray::System:
      break;
  }
  return base::os_error_text(stray.errnum);
}

// A path that the kernel walks from the root's descriptor without meeting a
// link (openat2, or one name at a time) stays under it, which is all the
// full check establishes.
bool PellorFs::reached_without_links(const PellorUri& uri, bool allow_missing) const {
  auto rel = plain_relative(uri);
  if (!rel) return false;
  // O_PATH opens a link at the last name itself: it is no way through.
  const auto reached = [&](std::string_view at) {
    base::UniqueFd fd(base::open_below(root_fd_.get(), at, O_PATH));
    struct ::stat st;
    if (fd.get() < 0) return false;
    if (::fstat(fd.get(), &st) == 0 && !S_ISLNK(st.st_mode)) return true;
    errno = ELOOP;
    return false;
  };
  if (reached(*rel)) return true;
  if (errno != ENOENT || !allow_missing) return false;
  // Missing: its nearest existing ancestor must be reached without a link
  // too, and be the root or lie below it.
  std::string_view up = *rel;
  for (;;) {
    size_t slash = up.rfind('/');
    up = slash == std::string_view::npos ? std::string_view() : up.substr(0, slash);
    if (reached(up)) return true;
    if (errno != ENOENT || up.empty()) return false;
  }
}

ReadResult<base::UniqueFd> PellorFs::open_regular(const PellorUri& uri, bool follow_link) const {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  // Reached without a link, as most are: no path to check. O_NONBLOCK:
  // opening a FIFO must not wait for a writer.
  if (auto rel = plain_relative(uri)) {
    base::UniqueFd fd(base::open_below(root_fd_.get(), *rel, kFlags));
    struct ::stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
  }
  // A link on the way, or a failure the short cut does not tell: where the
  // path leads inside the root, opened with no link followed, so that a link
  // swapped in since is refused. A file opened without following a link at
  // it has only the way to it checked: a link there is no file, wherever it
  // leads.
  HALVEX_TRY(const std::string rel, follow_link ? checked_existing(uri) : checked_parent(uri));
  base::UniqueFd fd(base::open_below(root_fd_.get(), rel, kFlags));
  if (fd.get() < 0) {
    const int e = errno;
    if (names_nothing(e)) return Err{failure(ReadFault::Missing, missing_text(uri))};
    if (e == ELOOP) {
      if (!follow_link) return Err{failure(ReadFault::NotRegular, naming(not_regular_text(), uri))};
      note_kept(uri);
      return Err{failure(ReadFault::Escapes, s(kEscapesThroughLink) + base::cut_input(uri.raw))};
    }
    // A socket or device that refuses to be opened (ENXIO): no regular file
    // is there.
    struct ::stat st;
    if (stat_below(root_fd_.get(), rel, st) == 0 && !S_ISREG(st.st_mode)) {
      return Err{failure(ReadFault::NotRegular, naming(not_regular_text(), uri))};
    }
    return Err{refused_read(kReadFailed, e, uri)};
  }
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return Err{refused_read(kReadFailed, errno, uri)};
  if (S_ISDIR(st.st_mode)) {
    return Err{failure(ReadFault::Directory, display(ghcore::Error::plugin("is a directory: " + uri.path)))};
  }
  if (!S_ISREG(st.st_mode)) return Err{failure(ReadFault::NotRegular, naming(not_regular_text(), uri))};
  return fd;
}

ReadResult<size_t> PellorFs::read_into(const PellorUri& uri, std::string& buffer, size_t at_most, bool follow_link,
                                       uint64_t refuse_above) const {
  HALVEX_TRY(const base::UniqueFd fd, open_regular(uri, follow_link));
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return Err{refused_read(kReadFailed, errno, uri)};
  const auto too_large = [&](uint64_t size) {
    ReadFailure out = failure(ReadFault::TooLarge, s(kDocumentTooLarge) + base::cut_input(uri.raw) +
                                                       size_text(size, refuse_above));
    out.size = size;
    return out;
  };
  if (static_cast<uint64_t>(st.st_size) > refuse_above) return Err{too_large(static_cast<uint64_t>(st.st_size))};
  // Never past the bound, though the file grow while it is read.
  const std::optional<size_t> n = read_open_into(fd.get(), st, buffer, std::min<uint64_t>(at_most, refuse_above));
  if (!n) return Err{refused_read(kReadFailed, errno, uri)};
  if (*n > refuse_above) {
    const bool measured = ::fstat(fd.get(), &st) == 0;
    return Err{too_large(measured ? std::max<uint64_t>(static_cast<uint64_t>(st.st_size), *n) : *n)};
  }
  return *n;
}

ReadResult<base::UniqueFd> PellorFs::open_document(std::string_view uri) const {
  auto parsed = PellorUri::parse(uri);
  if (!parsed.ok()) return Err{failure(ReadFault::Refused, std::move(parsed).error())};
  return open_regular(*parsed, false);
}

// The whole write on descriptors of the target's parent directory: it
// exists and was reached without a link, so nothing needs creating and the
// target lies under the root. A target that is anything but a missing or
// regular file, and any failure before a flushed write is put in place,
// leave the work to the full path (with the temporary file taken away
// again).
std::optional<Result<MutationReceipt>> PellorFs::write_without_links(const PellorUri& uri, std::string_view bytes,
                                                                    bool digests, bool flush) {
  auto rel = plain_relative(uri);
  if (!rel) return std::nullopt;
  size_t slash = rel->rfind('/');
  const std::string name = s(slash == std::string_view::npos ? *rel : rel->substr(slash + 1));
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel->substr(0, slash);
  // Open for reading when it is to be flushed.
  base::UniqueFd dir(base::open_below(root_fd_.get(), parent, (flush ? O_RDONLY : O_PATH) | O_DIRECTORY));
  struct ::stat at;
  if (dir.get() < 0 || ::fstat(dir.get(), &at) != 0 || !S_ISDIR(at.st_mode)) return std::nullopt;
  // The previous content; a link, a directory or a special file there is
  // the full path's to report.
  std::optional<std::string> previous;
  bool replacing = false;
  {
    base::UniqueFd old(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (old.get() >= 0) {
      replacing = true;
      struct ::stat st;
      if (::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
      std::optional<base::Sha256> hasher;
      if (digests) hasher.emplace();
      bool same = false;
      if (scan(old.get(), bytes, hasher ? &*hasher : nullptr, same) != 0) return std::nullopt;
      // Without a receipt to tell of the write, a file that already holds
      // the bytes is left as it is.
      if (!digests && same) return holding_already(uri, flush ? base::sync_to_disk(dir.get()) : 0);
      if (hasher) previous = "sha256:" + hasher->finish_hex();
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
  }

  const std::string temp_path = sibling_temp_path(uri.path);
  const std::string temp = temp_path.substr(temp_path.rfind('/') + 1);
  int raw = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (raw < 0) return std::nullopt;
  bool written = true;
  {
    base::UniqueFd out(raw);
    written = base::write_all(out.get(), bytes) == 0;
  }
  if (!written) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::nullopt;
  }
  if (auto failed = put_in_place(dir.get(), temp, name, replacing, flush)) {
    // A flushed write answers here: a replace on a file system that cannot
    // swap may have left the new bytes in place, which the full path would
    // take for a write already done. Unflushed, the rename alone failed.
    if (!flush) return std::nullopt;
    return Result<MutationReceipt>(err(refused(ghcore::Error::plugin_os(failed->what, failed->errnum), uri)));
  }
  std::optional<std::string> revision;
  if (digests) revision = content_revision(bytes);
  return receipt("write", uri.raw, std::move(previous), std::move(revision), *clock_);
}

Result<PellorUri> PellorFs::resolve(std::string_view uri, bool allow_missing) const {
  HALVEX_TRY(PellorUri parsed, allow_missing ? PellorUri::parse_for_write(uri) : PellorUri::parse(uri));
  if (reached_without_links(parsed, allow_missing)) return parsed;
  if (auto way = local_fs_.beneath(parsed.path, allow_missing); !way.ok()) return err(stray_text(way.error(), parsed));
  return parsed;
}

Result<std::string> PellorFs::local_path(std::string_view uri) const {
  HALVEX_TRY(PellorUri parsed, PellorUri::parse(uri));
  if (reached_without_links(parsed, true)) return joined(root_, *plain_relative(parsed));
  auto way = local_fs_.beneath(parsed.path, true);
  if (!way.ok()) {
    if (way.error().why == ghcore::LocalFileSystem::Astray::Escapes) note_kept(parsed);
    return err(stray_text(way.error(), parsed));
  }
  return joined(root_, way->rel) + way->missing;
}

Result<PellorUri> PellorFs::resolve_for_write(std::string_view uri) const { return resolve(uri, true); }

Result<MutationReceipt> PellorFs::write_with_receipt(std::string_view uri, std::string_view bytes, Flush flush) {
  return replace_file(uri, bytes, true, flush);
}

Status PellorFs::write(std::string_view uri, std::string_view bytes, Flush flush) {
  HALVEX_TRY_VOID(replace_file(uri, bytes, false, flush));
  return {};
}

// A batch's owed bytes that set a flush going ahead of its end: smaller,
// the flushes hold up the writes more than they spare the end's wait.
constexpr size_t kFlushAheadBytes = size_t{8} << 20;

Status PellorFs::flush_owed() {
  if (!notes_->owed) return {};
  if (const int e = base::sync_file_system(root_fd_.get()); e != 0) {
    notes_->failures.note(base::storage_failure_of(e));
    return err(display(ghcore::Error::plugin_os(kFlushFailed, e)) + ": " + root_);
  }
  notes_->owed = false;
  // Nothing is owed now: the next batch's early flush counts from here.
  notes_->owed_bytes = 0;
  return {};
}

void PellorFs::flush_ahead(size_t written) {
  Notes& n = *notes_;
  n.owed_bytes += written;
  if (n.owed_bytes < kFlushAheadBytes || n.ahead_running.load()) return;
  n.owed_bytes = 0;
  if (n.ahead.joinable()) n.ahead.join();
  // An open of its own, not a copy of the root's descriptor: syncfs tells a
  // write error once per open file, and this flush must not take the report
  // flush_owed's own waits for.
  base::UniqueFd fd(::openat(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  n.ahead_running.store(true);
  try {
    // The thread is joined before Notes goes, so the flag outlives it.
    n.ahead = std::thread([fd = std::make_shared<base::UniqueFd>(std::move(fd)), running = &n.ahead_running] {
      // Only a head start: flush_owed's own flush tells what failed.
      (void)::syncfs(fd->get());
      running->store(false);
    });
  } catch (...) {
    // No thread (none left, no memory): the batch's own flush does it all.
    n.ahead_running.store(false);
  }
}

Status PellorFs::fits(std::string_view raw, std::string_view path) const {
  const auto refused = [&](std::string_view what, size_t length, size_t limit) {
    return err(s(what) + base::cut_input(raw) + ": " + std::to_string(length) + " bytes, more than " +
               std::to_string(limit));
  };
  size_t last = 0;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    last = end - at;
    if (last > name_max_) return refused(kNameTooLong, last, name_max_);
    at = end + 1;
  }
  // The temporary sibling a write makes may have a longer name than the file.
  const size_t room = last < kTempNameMax ? kTempNameMax - last : 0;
  const size_t limit = kLongestPath - room;
  if (root_.size() + path.size() > limit) return refused(kPathTooLong, root_.size() + path.size(), limit);
  return {};
}

std::string PellorFs::refused(const ghcore::Error& error, const PellorUri& uri) {
  notes_->failures.note(base::storage_failure_of(error.os_error()));
  note_kept(uri, error.os_error());
  return naming(display(error), uri);
}

ReadFailure PellorFs::removal_refused(const ghcore::Error& error, const PellorUri& uri) {
  // Gone since it was found: as if it had never been.
  if (error.kind() == ghcore::ErrorKind::NotFound) return failure(ReadFault::Missing, missing_text(uri));
  const int errnum = error.os_error();
  return failure(ReadFault::System, refused(error, uri), errnum);
}

std::string PellorFs::parents_refused(const ghcore::Error& error, const PellorUri& uri) {
  std::string text = refused(error, uri);
  if (!kept(uri)) return text;
  // What stands in the way is named, not the file that could not be made.
  const std::vector<std::string_view> names = plain_names(uri.path);
  std::string rel;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    rel += (i == 0 ? "" : "/") + s(names[i]);
    struct ::stat st;
    if (::fstatat(root_fd_.get(), rel.c_str(), &st, 0) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return no_directory_text(s(kScheme) + rel);
    }
    // A link that leads nowhere stands in the way as a file does; past a
    // missing name nothing does.
    if (::fstatat(root_fd_.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return no_directory_text(s(kScheme) + rel);
    break;
  }
  return text;
}

bool PellorFs::kept(const PellorUri& uri, bool itself) const {
  const std::vector<std::string_view> names = plain_names(uri.path);
  for (const std::string& area : kept_) {
    const std::vector<std::string_view> held = plain_names(area);
    if ((itself ? names.size() == held.size() : names.size() >= held.size()) &&
        std::equal(held.begin(), held.end(), names.begin())) {
      return true;
    }
  }
  return false;
}

void PellorFs::note_kept(const PellorUri& uri, int errnum) const {
  if (base::storage_failure_of(errnum) == base::FailureKind::Unknown && kept(uri)) {
    notes_->failures.note(base::FailureKind::StorageFault);
  }
}

void PellorFs::keep_for_server(const std::vector<std::string_view>& uris) {
  kept_.clear();
  for (std::string_view uri : uris) {
    if (auto parsed = PellorUri::parse(uri); parsed.ok()) kept_.push_back(std::move(parsed->path));
  }
}

std::string PellorFs::named_at(std::string_view uri) const {
  const std::string_view rel = uri.substr(std::min(uri.size(), kScheme.size()));
  return base::cut_input(uri) + " (" + joined(root_, rel) + ")";
}

std::string PellorFs::no_directory_text(std::string_view uri) const {
  return s(kNotADirectoryAt) + named_at(uri) + s(kForgetRemovesIt);
}

Result<MutationReceipt> PellorFs::replace_file(std::string_view uri, std::string_view bytes, bool digests,
                                               Flush flush) {
  HALVEX_TRY(PellorUri parsed, PellorUri::parse_for_write(uri));
  HALVEX_TRY_VOID(fits(parsed));
  const bool flushing = flush == Flush::Now || flushed(parsed);
  // Nothing flushed lands on the disk ahead of the mirror's documents
  // written before it.
  if (flushing) HALVEX_TRY_VOID(flush_owed());
  Result<MutationReceipt> done = [&] {
    if (auto answered = write_without_links(parsed, bytes, digests, flushing)) return std::move(*answered);
    return replace_checked(parsed, bytes, digests, flushing);
  }();
  if (done.ok() && !flushing && parsed.scope == PellorScope::Resources) {
    notes_->owed = true;
    flush_ahead(bytes.size());
  }
  return done;
}

Result<MutationReceipt> PellorFs::replace_checked(const PellorUri& uri, std::string_view bytes, bool digests,
                                                  bool flush) {
  // Where the file lies inside the root, links on the way followed; the
  // names past what exists are made.
  auto way = local_fs_.beneath(uri.path, true);
  if (!way.ok()) {
    if (way.error().why == ghcore::LocalFileSystem::Astray::Escapes) note_kept(uri);
    if (way.error().why != ghcore::LocalFileSystem::Astray::System) return err(naming(stray_text(way.error(), uri), uri));
    return err(refused(ghcore::Error::plugin_os("failed to get metadata: ", way.error().errnum), uri));
  }
  const std::vector<std::string_view> made = plain_names(way->missing);
  std::string target = way->rel;
  for (const std::string_view name : made) target = below(target, name);
  const auto [parent, name] = split_rel(target);
  // The outermost folder the write makes, if any.
  const std::string outermost = made.size() >= 2 ? below(way->rel, made.front()) : std::string();
  // The text is made before the directories go: it names what stands in
  // the way of them.
  const auto failed = [&](std::string text) {
    remove_made_directories(root_fd_.get(), parent, outermost);
    return err(std::move(text));
  };
  if (auto made_dirs = local_fs_.ensure_parent_dirs(uri.path, 0755); !made_dirs.ok()) {
    return failed(parents_refused(made_dirs.error(), uri));
  }
  std::optional<std::string> previous;
  const bool replacing = local_fs_.exists(uri.path);
  if (replacing) {
    auto old = local_fs_.read(uri.path, 0, 0);
    if (!old.ok()) return err(refused(old.error(), uri));
    if (!digests && *old == bytes) {
      return holding_already(uri, flush ? flush_directory(root_fd_.get(), parent) : 0);
    }
    if (digests) previous = content_revision(*old);
  }
  std::string temp = sibling_temp_path(uri.path);
  auto written = local_fs_.write(temp, bytes, 0, ghcore::WriteMode::CreateNew);
  if (!written.ok()) {
    // A refusal of the system left a temporary file only when it came after
    // the exclusive open made it, and then it is ours: taken away, partial
    // as it is. A file already at that name (EEXIST), or what the local file
    // system refuses before opening (no errno), is not ours.
    const ghcore::Error& e = written.error();
    if (e.os_error() != 0 && e.os_error() != EEXIST) (void)local_fs_.remove(temp);
    return failed(refused(e, uri));
  }
  if (!flush) {
    if (auto replaced = local_fs_.replace(temp, uri.path); !replaced.ok()) {
      (void)local_fs_.remove(temp);
      return failed(refused(replaced.error(), uri));
    }
  } else if (auto put = flush_in_place(root_fd_.get(), parent, name, s(temp.substr(temp.rfind('/') + 1)), replacing,
                                       !outermost.empty())) {
    (void)local_fs_.remove(temp);
    return failed(refused(ghcore::Error::plugin_os(put->what, put->errnum), uri));
  }
  std::optional<std::string> revision;
  if (digests) revision = content_revision(bytes);
  return receipt("write", uri.raw, std::move(previous), std::move(revision), *clock_);
}

Result<MutationReceipt> PellorFs::holding_already(const PellorUri& uri, int flush_error) {
  if (flush_error != 0) return err(refused(ghcore::Error::plugin_os(kFlushFailed, flush_error), uri));
  return receipt("write", uri.raw, std::nullopt, std::nullopt, *clock_);
}

ReadFailure PellorFs::refused_read(std::string_view what, int errnum, const PellorUri& uri) const {
  notes_->failures.note(base::storage_failure_of(errnum));
  return failure(ReadFault::System, naming(display(ghcore::Error::plugin_os(what, errnum)), uri), errnum);
}

ReadFailure PellorFs::failed_read(const ghcore::Error& error, const PellorUri& uri) const {
  // The local file system's reads and listings carry the errno of every
  // refusal of the system; what else fails is a path it does not take.
  if (error.kind() == ghcore::ErrorKind::NotFound) return failure(ReadFault::Missing, missing_text(uri));
  if (error.kind() == ghcore::ErrorKind::InvalidPath) return failure(ReadFault::Refused, display(error));
  if (error.os_error() != 0) {
    notes_->failures.note(base::storage_failure_of(error.os_error()));
    return failure(ReadFault::System, naming(display(error), uri), error.os_error());
  }
  // A listing of a directory the runtime keeps, where something else stands.
  if (kept(uri, true)) {
    auto way = local_fs_.beneath(uri.path, false);
    struct ::stat st;
    if (way.ok() && stat_below(root_fd_.get(), way->rel, st) == 0 && !S_ISDIR(st.st_mode)) {
      note_kept(uri);
      return failure(ReadFault::NotRegular, no_directory_text(uri.raw));
    }
  }
  return failure(ReadFault::NotRegular, naming(display(error), uri));
}

ReadResult<PellorUri> PellorFs::resolve_existing(std::string_view uri) const {
  auto parsed = PellorUri::parse(uri);
  if (!parsed.ok()) return Err{failure(ReadFault::Refused, std::move(parsed).error())};
  if (reached_without_links(*parsed, false)) return std::move(parsed).value();
  HALVEX_TRY_VOID(checked_existing(*parsed));
  return std::move(parsed).value();
}

ReadResult<std::string> PellorFs::read(std::string_view uri) const {
  auto parsed = PellorUri::parse(uri);
  if (!parsed.ok()) return Err{failure(ReadFault::Refused, std::move(parsed).error())};
  std::string bytes;
  HALVEX_TRY(const size_t n, read_into(*parsed, bytes, SIZE_MAX - 1, true, kMaxDocumentBytes));
  bytes.resize(n);
  return bytes;
}

ReadResult<std::string_view> PellorFs::read_document_into(std::string_view uri, std::string& buffer,
                                                          size_t at_most) const {
  // One byte past `at_most` is read: it must not wrap.
  at_most = std::min(at_most, SIZE_MAX - 1);
  auto parsed = PellorUri::parse(uri);
  if (!parsed.ok()) return Err{failure(ReadFault::Refused, std::move(parsed).error())};
  HALVEX_TRY(const size_t n, read_into(*parsed, buffer, at_most, false, kMaxDocumentBytes));
  return std::string_view(buffer.data(), n);
}

ReadResult<std::string> PellorFs::read_record(std::string_view uri) const {
  auto parsed = PellorUri::parse(uri);
  if (!parsed.ok()) return Err{failure(ReadFault::Refused, std::move(parsed).error())};
  std::string bytes;
  // As a document: a link at its own path is not followed.
  const uint64_t bound = parsed->scope == PellorScope::Queue ? kMaxSyncRecordBytes : kMaxRecordBytes;
  auto read = read_into(*parsed, bytes, SIZE_MAX - 1, false, bound);
  if (read.ok()) {
    bytes.resize(*read);
    return bytes;
  }
  ReadFailure failed = std::move(read).error();
  if (failed.fault == ReadFault::Missing || failed.fault == ReadFault::Refused) return Err{std::move(failed)};
  if (failed.fault == ReadFault::TooLarge) {
    // Whatever stands there, nothing the server wrote: its storage's fault.
    notes_->failures.note(base::FailureKind::StorageFault);
    failed = failure(ReadFault::System, s(kRecordTooLarge) + named_at(uri) + size_text(failed.size, bound));
  } else if (failed.fault != ReadFault::System) {
    // A refusal of the system is counted already.
    notes_->failures.note(base::FailureKind::StorageFault);
  }
  // No record stands there, and forget may take it away.
  if (failed.fault == ReadFault::NotRegular) failed.text += kForgetRemovesIt;
  note_unfit(uri);
  return Err{std::move(failed)};
}

ReadResult<struct ::stat> PellorFs::metadata(std::string_view uri) const {
  auto parsed = PellorUri::parse(uri);
  if (!parsed.ok()) return Err{failure(ReadFault::Refused, std::move(parsed).error())};
  struct ::stat st;
  // Reached without a link, as most are: one open instead of a name by name
  // check (a sync asks this of every file it writes).
  if (auto plain = plain_relative(*parsed)) {
    const size_t slash = plain->rfind('/');
    const std::string name = s(slash == std::string_view::npos ? *plain : plain->substr(slash + 1));
    // A scope's own place lies in the root itself.
    base::UniqueFd below;
    if (slash != std::string_view::npos) below.reset(base::open_below(root_fd_.get(), plain->substr(0, slash), O_PATH | O_DIRECTORY));
    const int dir = slash == std::string_view::npos ? root_fd_.get() : below.get();
    if (dir >= 0) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
      if (errno == ENOENT) return Err{failure(ReadFault::Missing, missing_text(*parsed))};
    }
  }
  HALVEX_TRY(const std::string rel, checked_parent(*parsed));
  if (const int e = stat_below(root_fd_.get(), rel, st); e != 0) {
    if (names_nothing(e)) return Err{failure(ReadFault::Missing, missing_text(*parsed))};
    return Err{refused_read("failed to get metadata: ", e, *parsed)};
  }
  return st;
}

ReadResult<PellorFs::EntryKind> PellorFs::entry_kind(std::string_view uri) const {
  HALVEX_TRY(const struct ::stat st, metadata(uri));
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return S_ISLNK(st.st_mode) ? EntryKind::Link : EntryKind::Other;
}

ReadResult<ghcore::FileInfo> PellorFs::stat(std::string_view uri) const {
  HALVEX_TRY(PellorUri parsed, resolve_existing(uri));
  auto info = local_fs_.stat(parsed.path);
  if (!info.ok()) return Err{failed_read(info.error(), parsed)};
  return std::move(info).value();
}

ReadResult<std::vector<ghcore::FileInfo>> PellorFs::list(std::string_view uri) const {
  HALVEX_TRY(PellorUri parsed, resolve_existing(uri));
  auto listed = local_fs_.read_dir(parsed.path, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!listed.ok()) return Err{failed_read(listed.error(), parsed)};
  return std::move(listed).value();
}

ReadResult<std::vector<ghcore::TreeEntry>> PellorFs::tree(std::string_view uri, std::optional<size_t> node_limit,
                                                          std::optional<size_t> level_limit,
                                                          bool show_hidden) const {
  HALVEX_TRY(PellorUri parsed, resolve_existing(uri));
  auto walked = local_fs_.tree_directory(parsed.path, std::nullopt, node_limit, level_limit, std::nullopt,
                                         std::nullopt, show_hidden);
  if (!walked.ok()) return Err{failed_read(walked.error(), parsed)};
  return std::move(walked).value();
}

bool settled_at(int64_t modified_ns, int64_t changed_ns, int64_t now_ns) {
  // A file system that keeps whole seconds (ext3, ext4 with small inodes,
  // FAT's two seconds, many network file systems) shows times without a
  // fraction, and a change within the same tick keeps them: its times say
  // nothing until a whole tick has passed. Finer ones need only outlast the
  // kernel's coarse clock, which lags the real one by a few milliseconds.
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kFineNs = 100'000'000;
  constexpr int64_t kCoarseNs = 2 * kSecond + kFineNs;
  const bool coarse = modified_ns % kSecond == 0 || changed_ns % kSecond == 0;
  const int64_t wait = coarse ? kCoarseNs : kFineNs;
  return now_ns - modified_ns > wait && now_ns - changed_ns > wait;
}

PellorFs::DirStamp PellorFs::stamp_of(const struct ::stat& st) const {
  const auto ns = [](const struct ::timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  DirStamp stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), ns(st.st_mtim),
                 ns(st.st_ctim), false};
  stamp.settled = settled_at(stamp.modified_ns, stamp.changed_ns, static_cast<int64_t>(clock_->now_unix_ns()));
  return stamp;
}

ReadResult<std::optional<std::vector<PellorFs::Entry>>> PellorFs::entries(std::string_view uri,
                                                                          DirStamp* seen) const {
  auto parsed = PellorUri::parse(uri);
  if (!parsed.ok()) return Err{failure(ReadFault::Refused, std::move(parsed).error())};
  const auto rel = plain_relative(*parsed);
  // A directory still standing as it was listed (reached without a link)
  // is not read: its stamp alone is taken.
  if (seen != nullptr && seen->settled && rel) {
    struct ::stat st;
    if (stat_below(root_fd_.get(), *rel, st) == 0 && S_ISDIR(st.st_mode) && seen->same_directory(stamp_of(st))) {
      return std::optional<std::vector<Entry>>();
    }
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK;
  base::UniqueFd fd;
  // Reached without a link, as most are: no path to check.
  if (rel) {
    fd.reset(base::open_below(root_fd_.get(), *rel, kFlags));
    if (fd.get() < 0 && errno == ENOENT) return Err{failure(ReadFault::Missing, missing_text(*parsed))};
  }
  if (fd.get() < 0) {
    HALVEX_TRY(std::string local, checked_existing(*parsed));
    fd.reset(base::open_below(root_fd_.get(), local, kFlags));
  }
  if (fd.get() < 0) {
    if (errno == ENOTDIR) {
      if (!kept(*parsed, true)) return Err{failure(ReadFault::NotRegular, naming("not a directory", *parsed))};
      note_kept(*parsed);
      return Err{failure(ReadFault::NotRegular, no_directory_text(parsed->raw))};
    }
    if (names_nothing(errno)) return Err{failure(ReadFault::Missing, missing_text(*parsed))};
    return Err{refused_read("failed to read directory: ", errno, *parsed)};
  }
  if (seen != nullptr) {
    struct ::stat st;
    if (::fstat(fd.get(), &st) != 0) return Err{refused_read("failed to get metadata: ", errno, *parsed)};
    const DirStamp stamp = stamp_of(st);
    const bool unchanged = seen->settled && seen->same_directory(stamp);
    *seen = stamp;
    if (unchanged) return std::optional<std::vector<Entry>>();
  }
  const int dfd = fd.get();
  DIR* raw = ::fdopendir(dfd);
  if (raw == nullptr) return Err{refused_read("failed to read directory: ", errno, *parsed)};
  (void)fd.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, &::closedir);
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Err{refused_read("failed to read entry: ", errno, *parsed)};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct ::stat st;
      if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (names_nothing(errno)) continue;  // gone meanwhile
        return Err{refused_read("failed to get metadata: ", errno, *parsed)};
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    const EntryKind kind = type == DT_REG   ? EntryKind::File
                           : type == DT_DIR ? EntryKind::Directory
                           : type == DT_LNK ? EntryKind::Link
                                            : EntryKind::Other;
    out.push_back(Entry{s(name), kind});
  }
  return std::optional<std::vector<Entry>>(std::move(out));
}

void PellorFs::note_unfit(std::string_view uri) const {
  const std::lock_guard<std::mutex> hold(notes_->unfit_lock);
  notes_->unfit.emplace(uri);
}

void PellorFs::clear_unfit(std::string_view uri) const {
  const std::lock_guard<std::mutex> hold(notes_->unfit_lock);
  if (auto at = notes_->unfit.find(s(uri)); at != notes_->unfit.end()) notes_->unfit.erase(at);
}

std::set<std::string> PellorFs::unfit() const {
  const std::lock_guard<std::mutex> hold(notes_->unfit_lock);
  return notes_->unfit;
}

bool PellorFs::first_too_large(std::string_view uri, uint64_t size) const {
  const std::lock_guard<std::mutex> hold(notes_->unfit_lock);
  auto [at, added] = notes_->too_large.try_emplace(s(uri), size);
  if (!added && at->second == size) return false;
  at->second = size;
  return true;
}

ReadResult<MutationReceipt> PellorFs::remove(std::string_view uri, bool recursive) {
  // A link at the path goes itself, wherever it leads (out of the
  // partition too): nothing is followed, only the way to it checked.
  if (auto link_uri = PellorUri::parse(uri); link_uri.ok()) {
    if (auto rel = checked_parent(*link_uri); rel.ok()) {
      struct ::stat st;
      if (stat_below(root_fd_.get(), *rel, st) == 0 && S_ISLNK(st.st_mode)) {
        const auto [parent, name] = split_rel(*rel);
        base::UniqueFd dir(base::open_below(root_fd_.get(), parent, O_PATH | O_DIRECTORY));
        if (dir.get() < 0 || ::unlinkat(dir.get(), name.c_str(), 0) != 0) {
          return Err{removal_refused(ghcore::Error::plugin_os("failed to remove: ", errno), *link_uri)};
        }
        return receipt("delete", link_uri->raw, std::nullopt, std::nullopt, *clock_);
      }
    }
  }
  // A way out of the partition is refused (and counted where it is met).
  HALVEX_TRY(const PellorUri parsed, resolve_existing(uri));
  auto info = local_fs_.stat(parsed.path);
  if (!info.ok()) return Err{removal_refused(info.error(), parsed)};
  ghcore::Status removed =
      info->is_dir && recursive ? local_fs_.remove_all(parsed.path) : local_fs_.remove(parsed.path);
  if (!removed.ok()) return Err{removal_refused(removed.error(), parsed)};
  return receipt("delete", parsed.raw, std::nullopt, std::nullopt, *clock_);
}

Result<AppendFile> PellorFs::open_append(std::string_view uri) {
  HALVEX_TRY(PellorUri parsed, PellorUri::parse_for_write(uri));
  // An existing file inside the root, by where its path leads, then opened
  // without following a link at its own name.
  if (auto way = local_fs_.beneath(parsed.path, false); !way.ok()) {
    if (way.error().why == ghcore::LocalFileSystem::Astray::Escapes) note_kept(parsed);
    return err(stray_text(way.error(), parsed));
  }
  auto rel = checked_parent(parsed);
  if (!rel.ok()) return err(std::move(rel).error().text);
  // O_NONBLOCK: opening a FIFO must not wait for a reader.
  base::UniqueFd fd(base::open_below(root_fd_.get(), *rel, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY));
  constexpr std::string_view kOpenFailed = "failed to open file: ";
  if (fd.get() < 0) return err(refused(ghcore::Error::plugin_os(kOpenFailed, errno), parsed));
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return err(refused(ghcore::Error::plugin_os(kOpenFailed, errno), parsed));
  if (!S_ISREG(st.st_mode)) {
    return err(refused(ghcore::Error::plugin(std::string(kOpenFailed) + "not a regular file"), parsed));
  }
  return AppendFile(std::move(fd), parsed, &notes_->failures);
}

base::UniqueFd PellorFs::hold_directory(std::string_view uri) {
  auto parsed = PellorUri::parse(uri);
  if (!parsed.ok()) return base::UniqueFd();
  auto rel = checked_parent(*parsed);
  if (!rel.ok()) return base::UniqueFd();
  return base::UniqueFd(base::open_below(root_fd_.get(), *rel, O_PATH | O_DIRECTORY));
}

Result<void, int> PellorFs::make_directories(std::string_view uri) {
  auto parsed = PellorUri::parse(uri);
  if (!parsed.ok()) return Err{EINVAL};
  if (!fits(*parsed).ok()) return Err{ENAMETOOLONG};
  auto way = local_fs_.beneath(parsed->path, true);
  if (!way.ok()) {
    if (way.error().why == ghcore::LocalFileSystem::Astray::Escapes) note_kept(*parsed);
    return Err{way.error().why == ghcore::LocalFileSystem::Astray::Escapes ? EXDEV : way.error().errnum};
  }
  base::UniqueFd at(base::open_below(root_fd_.get(), way->rel, O_PATH | O_DIRECTORY));
  if (at.get() < 0) return Err{errno};
  for (const std::string_view name : plain_names(way->missing)) {
    const std::string made(name);
    if (::mkdirat(at.get(), made.c_str(), 0777) != 0 && errno != EEXIST) return Err{errno};
    at.reset(::openat(at.get(), made.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0) return Err{errno};
  }
  return {};
}

Status AppendFile::append(std::string_view bytes) {
  if (int e = base::write_all(fd_.get(), bytes); e != 0) {
    failures_->note(base::storage_failure_of(e));
    return err(naming(display(ghcore::Error::plugin_os("failed to write: ", e)), uri_));
  }
  return {};
}

bool is_not_found(const ReadFailure& failure) { return failure.fault == ReadFault::Missing; }

base::Failure as_failure(ReadFailure failure) {
  const base::FailureKind kind = is_not_found(failure) ? base::FailureKind::Missing : base::FailureKind::Unknown;
  return {kind, std::move(failure.text)};
}

}  // namespace halvex::pellor
