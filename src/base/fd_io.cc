/*
 * Wraps the system calls behind the server's file work, each behind an atomic hook pointer that a
 * test may lay in place of the real call; a null hook means the system call itself. The retrying
 * wrappers (write_all, sync_to_disk, sync_file_system, read_all, copy_exactly) loop past EINTR and
 * answer an errno rather than -1. open_below first tries one openat2 call confined beneath the
 * directory. When that answers ENOSYS, it walks the names one at a time with O_NOFOLLOW, so both
 * paths refuse symbolic links. open_without_links anchors an absolute path at "/" and hands the
 * rest to open_below.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace halvex::base {

namespace {
// The setters store these hooks and each wrapper loads its hook once per call, so a hook laid or
// cleared affects calls from then on.
std::atomic<WriteCall> g_write_call{nullptr};
std::atomic<CopyCall> g_copy_call{nullptr};
std::atomic<SyncCall> g_sync_call{nullptr};
std::atomic<SyncCall> g_sync_fs_call{nullptr};
std::atomic<ExchangeCall> g_exchange_call{nullptr};
std::atomic<decltype(ReadCalls::open)> g_open_call{nullptr};
std::atomic<decltype(ReadCalls::read)> g_read_call{nullptr};
std::atomic<decltype(ReadCalls::pread)> g_pread_call{nullptr};
std::atomic<decltype(ReadCalls::openat)> g_openat_call{nullptr};
// Set once the kernel turns out not to know openat2: the names are then
// opened one by one.
std::atomic<bool> g_no_openat2{false};

// open_below in one call, where the kernel can; ENOSYS where it cannot or
// may not (openat2_refused), or where a test laid its own open calls, which
// the names one by one go through.
int open_below_at_once(int dir, const std::string& below, int flags) {
  // A laid open or openat hook must see every name opened, and openat2 would bypass it; answering
  // ENOSYS sends open_below down the name-by-name path, which goes through the hooks.
  if (g_no_openat2.load(std::memory_order_relaxed) || g_openat_call.load(std::memory_order_relaxed) != nullptr ||
      g_open_call.load(std::memory_order_relaxed) != nullptr) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  // O_NOFOLLOW refuses a link as the last name, RESOLVE_NO_SYMLINKS refuses one on the way, and
  // RESOLVE_BENEATH keeps resolution under `dir`, so this one call gives open_below's whole
  // promise.
  how.flags = static_cast<uint64_t>(flags) | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir, below.c_str(), &how, sizeof how);
  // Only ENOSYS is remembered, so later calls skip openat2 entirely; the other refusals become
  // ENOSYS for this call alone, and openat2 is tried again next time.
  if (fd < 0 && errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
  if (fd < 0 && openat2_refused(errno)) errno = ENOSYS;
  return static_cast<int>(fd);
}
}  // namespace

bool openat2_refused(int errnum) {
  return errnum == ENOSYS || errnum == EPERM || errnum == EACCES || errnum == EOPNOTSUPP;
}

void set_write_call(WriteCall call) { g_write_call.store(call); }

void set_copy_call(CopyCall call) { g_copy_call.store(call); }

void set_sync_call(SyncCall call) { g_sync_call.store(call); }

int sync_to_disk(int fd) {
  const SyncCall call = g_sync_call.load(std::memory_order_relaxed);
  for (;;) {
    // A flush interrupted by a signal is tried again; any other failure answers its errno, so
    // callers test for 0 rather than -1.
    if ((call != nullptr ? call(fd) : ::fsync(fd)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void set_sync_file_system_call(SyncCall call) { g_sync_fs_call.store(call); }

int sync_file_system(int fd) {
  const SyncCall call = g_sync_fs_call.load(std::memory_order_relaxed);
  for (;;) {
    if ((call != nullptr ? call(fd) : ::syncfs(fd)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void set_exchange_call(ExchangeCall call) { g_exchange_call.store(call); }

int exchange_names(int dir, const char* from, const char* to) {
  const ExchangeCall call = g_exchange_call.load(std::memory_order_relaxed);
  const int done = call != nullptr ? call(dir, from, to) : ::renameat2(dir, from, dir, to, RENAME_EXCHANGE);
  return done == 0 ? 0 : errno;
}

void set_read_calls(const ReadCalls& calls) {
  g_open_call.store(calls.open);
  g_read_call.store(calls.read);
  g_pread_call.store(calls.pread);
  g_openat_call.store(calls.openat);
}

bool open_call_laid() { return g_open_call.load(std::memory_order_relaxed) != nullptr; }

int open_file(const char* path, int flags, mode_t mode) {
  const auto call = g_open_call.load(std::memory_order_relaxed);
  return call != nullptr ? call(path, flags, mode) : ::open(path, flags, mode);
}

int open_file_at(int dir, const char* path, int flags, mode_t mode) {
  const auto call = g_openat_call.load(std::memory_order_relaxed);
  return call != nullptr ? call(dir, path, flags, mode) : ::openat(dir, path, flags, mode);
}

namespace {

// Whether `names` climbs out through a ".." name.
bool climbs(std::string_view names) {
  // `begin` may reach the size, so an empty name after a trailing slash is still examined; for
  // "a/../b" the names a, .. and b are compared and the second returns true, while a name such as
  // "..x" does not match.
  for (size_t begin = 0; begin <= names.size();) {
    const size_t end = std::min(names.find('/', begin), names.size());
    if (names.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

int open_below(int dir, std::string_view below, int flags) {
  if (climbs(below)) {
    errno = EXDEV;
    return -1;
  }
  // An empty path becomes ".", which reopens `dir` itself by either path below.
  const std::string names(below.empty() ? "." : below);
  const int fd = open_below_at_once(dir, names, flags);
  // Any openat2 answer but ENOSYS stands, a real refusal of the path included; only ENOSYS falls
  // through to the walk.
  if (fd >= 0 || errno != ENOSYS) return fd;
  // One name at a time, each from the directory before it.
  UniqueFd held;
  // `held` owns each intermediate directory until the next replaces and closes it, and closes the
  // last on return; `at` starts as the caller's `dir`, which is never closed here.
  int at = dir;
  size_t begin = 0;
  for (size_t slash; (slash = names.find('/', begin)) != std::string::npos; begin = slash + 1) {
    const std::string name = names.substr(begin, slash - begin);
    // Each directory name is opened O_PATH with O_NOFOLLOW, so a link among them fails rather than
    // being followed: for "a/b/c", a opens from dir, b from a, then c from b.
    const int next = open_file_at(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    held.reset(next);
    at = next;
  }
  // The last name, after the final slash or the whole path when there is none, gets the caller's
  // flags plus O_NOFOLLOW and O_CLOEXEC.
  return open_file_at(at, names.c_str() + begin, flags | O_NOFOLLOW | O_CLOEXEC);
}

int open_without_links(std::string_view path, int flags) {
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return -1;
  }
  // The root is opened O_PATH only to anchor the walk and is closed on return; dropping the
  // leading slash turns "/etc/x" into "etc/x" below it.
  const UniqueFd root(open_file("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return -1;
  path.remove_prefix(1);
  return open_below(root.get(), path, flags);
}

ssize_t read_some(int fd, void* data, size_t size) {
  const auto call = g_read_call.load(std::memory_order_relaxed);
  return call != nullptr ? call(fd, data, size) : ::read(fd, data, size);
}

ssize_t read_some_at(int fd, void* data, size_t size, off_t at) {
  const auto call = g_pread_call.load(std::memory_order_relaxed);
  return call != nullptr ? call(fd, data, size, at) : ::pread(fd, data, size, at);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, std::string_view bytes) {
  const WriteCall call = g_write_call.load(std::memory_order_relaxed);
  while (!bytes.empty()) {
    ssize_t n = call != nullptr ? call(fd, bytes.data(), bytes.size()) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of zero bytes would otherwise loop forever with no progress, so it is answered as
    // EIO.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int read_all(int fd, size_t hint, std::string& out) {
  // One byte beyond the hint lets a file of exactly that size end in one read.
  out.resize(hint + 1);
  size_t len = 0;
  for (;;) {
    // A full buffer doubles: with hint 4 the buffer holds 5, a 5-byte read fills it, it grows to
    // 10, and the next read finds the end.
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = read_some(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out.clear();
      return e;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  // Trimmed to what was read, so the spare byte and any doubled space never show.
  out.resize(len);
  return 0;
}

CopyOutcome copy_exactly(int from, int to, uint64_t size) {
  // Pieces of at most 1 MiB, the last capped by what remains: 2.5 MiB goes as 1, 1 and 0.5 MiB.
  constexpr size_t kPiece = size_t{1} << 20;
  const CopyCall call = g_copy_call.load(std::memory_order_relaxed);
  CopyOutcome out;
  bool in_kernel = true;
  while (in_kernel && out.copied < size) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, size - out.copied));
    const ssize_t n = call != nullptr ? call(from, to, piece) : ::copy_file_range(from, nullptr, to, nullptr, piece, 0);
    if (n > 0) {
      out.copied += static_cast<uint64_t>(n);
      continue;
    }
    // The source ended before its size: a short copy, told by the count.
    if (n == 0) return out;
    if (errno == EINTR) continue;
    // Not between these files (another file system before Linux 5.3, one
    // that cannot): copied through a buffer, from where it stopped.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      out.errnum = errno;
      return out;
    }
    // The buffer loop below resumes from `out.copied`, since copy_file_range with null offsets
    // advanced both files' offsets by what it copied.
    in_kernel = false;
  }
  // Reached both when the kernel copy finished and when it gave way; only the second leaves bytes
  // to copy.
  if (out.copied == size) return out;
  const auto buffer = std::make_unique<char[]>(kPiece);
  while (out.copied < size) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, size - out.copied));
    const ssize_t n = ::read(from, buffer.get(), piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.errnum = errno;
      return out;
    }
    // The source ended early: a short copy with no error, as in the kernel path.
    if (n == 0) return out;
    // A failed write answers its errno with the count written before it.
    if (int e = write_all(to, std::string_view(buffer.get(), static_cast<size_t>(n))); e != 0) {
      out.errnum = e;
      return out;
    }
    out.copied += static_cast<uint64_t>(n);
  }
  return out;
}

}  // namespace halvex::base
