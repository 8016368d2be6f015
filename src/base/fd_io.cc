#include "base/fd_io.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace halvex::base {

namespace {
std::atomic<WriteCall> g_write_call{nullptr};
std::atomic<SyncCall> g_sync_call{nullptr};
}  // namespace

void set_write_call(WriteCall call) { g_write_call.store(call); }

void set_sync_call(SyncCall call) { g_sync_call.store(call); }

int sync_to_disk(int fd) {
  const SyncCall call = g_sync_call.load(std::memory_order_relaxed);
  for (;;) {
    if ((call != nullptr ? call(fd) : ::fsync(fd)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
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
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out.clear();
      return e;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return 0;
}

int copy_all(int from, int to) {
  constexpr size_t kPiece = size_t{1} << 20;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kPiece, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Not between these files (another file system before Linux 5.3, one
    // that cannot): copied through a buffer, from where it stopped.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  const auto buffer = std::make_unique<char[]>(kPiece);
  for (;;) {
    const ssize_t n = ::read(from, buffer.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int e = write_all(to, std::string_view(buffer.get(), static_cast<size_t>(n))); e != 0) return e;
  }
}

}  // namespace halvex::base
