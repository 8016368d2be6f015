/*
 * Supplies the file objects the confined layer hands leveldb, each built over a descriptor it is
 * given: a sequential reader, a table reader that maps the file or reads it with pread, a buffered
 * writer, a logger and a whole-file lock. open_regular opens and checks the descriptors. Two
 * process-wide counters bound how many tables are mapped and how many keep a descriptor. os_error
 * turns failures into statuses and notes each errno but ENOENT for take_os_error.
 */
#include "store/confined_files.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>
#include <utility>

namespace vectordb {
namespace {

// Appends gather up to this many bytes before a write.
constexpr size_t kWriteBuffer = 64 * 1024;

ssize_t retried_read(int fd, char* to, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, to, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t retried_pread(int fd, char* to, size_t n, uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, to, n, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Writes all of `data`; false with errno set when a write fails.
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

class SequentialFd final : public leveldb::SequentialFile {
 public:
  SequentialFd(std::string name, Fd fd) : name_(std::move(name)), fd_(std::move(fd)) {}

  // A short result, or an empty one with OK at the end of the file, is returned as the read gave
  // it.
  leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override {
    const ssize_t got = retried_read(fd_.get(), scratch, n);
    if (got < 0) {
      *result = leveldb::Slice();
      return os_error(name_, errno);
    }
    *result = leveldb::Slice(scratch, static_cast<size_t>(got));
    return leveldb::Status::OK();
  }

  leveldb::Status Skip(uint64_t n) override {
    if (::lseek(fd_.get(), static_cast<off_t>(n), SEEK_CUR) == static_cast<off_t>(-1)) return os_error(name_, errno);
    return leveldb::Status::OK();
  }

 private:
  const std::string name_;
  Fd fd_;
};

class MappedFile final : public leveldb::RandomAccessFile {
 public:
  MappedFile(std::string name, const char* base, size_t size, FileLimiter& maps)
      : name_(std::move(name)), base_(base), size_(size), maps_(maps) {}
  // Unmaps and gives back the slot random_access_file took, so each mapped table holds one for its
  // lifetime.
  ~MappedFile() override {
    ::munmap(const_cast<char*>(base_), size_);
    maps_.release();
  }

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* /*scratch*/) const override {
    // Comparing offset with size first keeps size_ - offset from wrapping: with size 100 and
    // offset 90, n 20 is refused as 20 > 10.
    if (offset > size_ || n > size_ - offset) {
      *result = leveldb::Slice();
      return os_error(name_, EINVAL);
    }
    *result = leveldb::Slice(base_ + offset, n);
    return leveldb::Status::OK();
  }

 private:
  const std::string name_;
  const char* const base_;
  const size_t size_;
  FileLimiter& maps_;
};

// Reads a table with pread, over the descriptor kept from its open or, without a read_fds slot,
// over one opened per read; dev_ and ino_ let a different file later put at the name be refused.
class PreadFile final : public leveldb::RandomAccessFile {
 public:
  // `fd` is empty when no descriptor may be kept: each read opens one.
  PreadFile(std::string name, int dir_fd, std::string base, Fd fd, const struct stat& st, FileLimiter& read_fds)
      : name_(std::move(name)),
        dir_fd_(dir_fd),
        base_(std::move(base)),
        fd_(std::move(fd)),
        dev_(st.st_dev),
        ino_(st.st_ino),
        read_fds_(read_fds) {}
  ~PreadFile() override {
    if (fd_.get() >= 0) read_fds_.release();
  }

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
    *result = leveldb::Slice();
    int fd = fd_.get();
    // Outside the branch so a descriptor opened for this read stays open through the pread and
    // closes when Read returns.
    OpenedFile again;
    if (fd < 0) {
      again = open_regular(dir_fd_, base_, O_RDONLY);
      if (again.refused != nullptr) return leveldb::Status::IOError(name_, again.refused);
      if (again.error != 0) return os_error(name_, again.error);
      if (again.st.st_dev != dev_ || again.st.st_ino != ino_) return leveldb::Status::IOError(name_, kReplacedText);
      fd = again.fd.get();
    }
    const ssize_t got = retried_pread(fd, scratch, n, offset);
    if (got < 0) return os_error(name_, errno);
    *result = leveldb::Slice(scratch, static_cast<size_t>(got));
    return leveldb::Status::OK();
  }

 private:
  const std::string name_;
  const int dir_fd_;
  const std::string base_;
  const Fd fd_;
  const dev_t dev_;
  const ino_t ino_;
  FileLimiter& read_fds_;
};

// Gathers appends in a buffer and writes them through its descriptor; Sync first syncs the given
// directory, if any, then writes the buffer and syncs the file's data.
class WritableFd final : public leveldb::WritableFile {
 public:
  WritableFd(std::string name, Fd fd, int sync_dir_fd, std::string sync_dir)
      : name_(std::move(name)), fd_(std::move(fd)), sync_dir_fd_(sync_dir_fd), sync_dir_(std::move(sync_dir)) {}
  ~WritableFd() override {
    if (fd_.get() >= 0) (void)Close();
  }

  // With 60 KiB buffered and 10 KiB appended, 4 KiB fill the buffer, 64 KiB are written and the
  // last 6 KiB start a new buffer; a larger remainder is written directly.
  leveldb::Status Append(const leveldb::Slice& data) override {
    const char* from = data.data();
    size_t left = data.size();
    const size_t fits = std::min(left, kWriteBuffer - used_);
    std::memcpy(buffer_ + used_, from, fits);
    from += fits;
    left -= fits;
    used_ += fits;
    if (left == 0) return leveldb::Status::OK();
    if (leveldb::Status s = flush_buffer(); !s.ok()) return s;
    if (left < kWriteBuffer) {
      std::memcpy(buffer_, from, left);
      used_ = left;
      return leveldb::Status::OK();
    }
    return write(from, left);
  }

  leveldb::Status Close() override {
    if (fd_.get() < 0) return leveldb::Status::OK();
    leveldb::Status s = flush_buffer();
    // release() clears the field before close, so a later Close, or the destructor, returns OK
    // without closing a number since reused.
    if (::close(fd_.release()) != 0 && s.ok()) s = os_error(name_, errno);
    return s;
  }

  leveldb::Status Flush() override { return flush_buffer(); }

  leveldb::Status Sync() override {
    if (sync_dir_fd_ >= 0 && ::fsync(sync_dir_fd_) != 0) return os_error(sync_dir_, errno);
    if (leveldb::Status s = flush_buffer(); !s.ok()) return s;
    if (::fdatasync(fd_.get()) != 0) return os_error(name_, errno);
    return leveldb::Status::OK();
  }

 private:
  // The buffer is emptied even when its write fails, as leveldb expects:
  // its bytes are not written again.
  leveldb::Status flush_buffer() {
    const size_t n = used_;
    used_ = 0;
    return write(buffer_, n);
  }

  leveldb::Status write(const char* data, size_t n) {
    if (!write_all(fd_.get(), data, n)) return os_error(name_, errno);
    return leveldb::Status::OK();
  }

  const std::string name_;
  Fd fd_;
  const int sync_dir_fd_;
  const std::string sync_dir_;
  size_t used_ = 0;
  char buffer_[kWriteBuffer];
};

// Each entry is one line: local date and time to the microsecond, the calling thread's id, then
// the message, with a newline added unless it ends with one.
class FdLogger final : public leveldb::Logger {
 public:
  explicit FdLogger(Fd fd) : fd_(std::move(fd)) {}

  void Logv(const char* format, std::va_list ap) override {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    struct tm local {};
    ::localtime_r(&now.tv_sec, &local);
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    char head[96];
    const int head_size = std::snprintf(head, sizeof head, "%04d/%02d/%02d-%02d:%02d:%02d.%06d %s ", local.tm_year + 1900,
                                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                        static_cast<int>(now.tv_usec), thread.str().c_str());
    std::va_list measure;
    va_copy(measure, ap);
    // The copy measures the message first, since ap can be walked only once; ap itself is then
    // formatted into the line.
    const int body_size = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (head_size < 0 || body_size < 0) return;
    std::string line(head, std::min(static_cast<size_t>(head_size), sizeof head - 1));
    const size_t at = line.size();
    line.resize(at + static_cast<size_t>(body_size) + 1);
    std::vsnprintf(line.data() + at, static_cast<size_t>(body_size) + 1, format, ap);
    line.pop_back();
    if (line.back() != '\n') line.push_back('\n');
    // One write per entry keeps entries from threads whole; a failed one
    // loses only the entry.
    (void)write_all(fd_.get(), line.data(), line.size());
  }

 private:
  Fd fd_;
};

class FdLock final : public leveldb::FileLock {
 public:
  FdLock(std::string name, Fd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }

 private:
  const std::string name_;
  Fd fd_;
};

// A write lock on the whole file, or its release.
bool set_lock(int fd, short type) {
  // F_OFD_SETLK with l_start and l_len 0 covers the whole file, belongs to the open file
  // description, and fails at once rather than waiting when another holds a conflicting lock.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

int max_read_fds() {
  struct rlimit limit {};
  // A fifth of the soft limit on open descriptors, 204 of 1024; 50 when the limit cannot be read,
  // INT_MAX when there is none.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 50;
  if (limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 5, INT_MAX));
}

}  // namespace

namespace {
thread_local int t_failed_errno = 0;
}  // namespace

leveldb::Status os_error(const std::string& name, int error) {
  // ENOENT becomes NotFound and is not noted; any other errno becomes IOError and replaces the one
  // noted before.
  if (error == ENOENT) return leveldb::Status::NotFound(name, std::strerror(error));
  t_failed_errno = error;
  return leveldb::Status::IOError(name, std::strerror(error));
}

int take_os_error() { return std::exchange(t_failed_errno, 0); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

OpenedFile open_regular(int dir_fd, const std::string& name, int flags) {
  OpenedFile out;
  int fd;
  do {
    // O_NOFOLLOW refuses a link at the name, O_NONBLOCK keeps a FIFO from blocking the open; 0644
    // applies only when flags create the file.
    fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.error = errno;
    // A link fails with ELOOP, and a FIFO without a reader opened to write
    // with ENXIO: say what stands there rather than the system's word.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) out.refused = kLinkText;
      else if (!S_ISREG(st.st_mode)) out.refused = kNotRegularText;
    }
    return out;
  }
  out.fd = Fd(fd);
  if (::fstat(fd, &out.st) != 0) {
    out.error = errno;
  } else if (!S_ISREG(out.st.st_mode)) {
    out.refused = kNotRegularText;
  } else {
    const int status = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK is cleared once the file is known to be regular, so reads and writes through it
    // block as usual.
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) out.error = errno;
  }
  // On an error or refusal the descriptor is closed, so a caller gets one only with error 0 and
  // refused null.
  if (out.error != 0 || out.refused != nullptr) out.fd = Fd();
  return out;
}

// A failed exchange reloads left and tries again, so concurrent callers never take the count below
// zero.
bool FileLimiter::acquire() {
  int left = left_.load(std::memory_order_relaxed);
  while (left > 0) {
    if (left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void FileLimiter::release() { left_.fetch_add(1, std::memory_order_relaxed); }

FileLimiter& process_maps() {
  // Tables are mapped only in 64-bit builds, up to 1000 at a time; elsewhere 0 slots send every
  // table to pread.
  static FileLimiter maps(sizeof(void*) >= 8 ? 1000 : 0);
  return maps;
}

FileLimiter& process_read_fds() {
  static FileLimiter fds(max_read_fds());
  return fds;
}

std::unique_ptr<leveldb::SequentialFile> sequential_file(std::string name, Fd fd) {
  return std::make_unique<SequentialFd>(std::move(name), std::move(fd));
}

std::unique_ptr<leveldb::RandomAccessFile> random_access_file(std::string name, int dir_fd, std::string base,
                                                              OpenedFile opened, FileLimiter& maps,
                                                              FileLimiter& read_fds) {
  const auto size = static_cast<size_t>(opened.st.st_size);
  if (size > 0 && maps.acquire()) {
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, opened.fd.get(), 0);
    if (base != MAP_FAILED) return std::make_unique<MappedFile>(std::move(name), static_cast<const char*>(base), size, maps);
    maps.release();
  }
  // Without a slot the opened descriptor is left in opened and closed when it goes out of scope,
  // so each read reopens the file.
  Fd fd = read_fds.acquire() ? std::move(opened.fd) : Fd();
  return std::make_unique<PreadFile>(std::move(name), dir_fd, std::move(base), std::move(fd), opened.st, read_fds);
}

std::unique_ptr<leveldb::WritableFile> writable_file(std::string name, Fd fd, int sync_dir_fd, std::string sync_dir) {
  return std::make_unique<WritableFd>(std::move(name), std::move(fd), sync_dir_fd, std::move(sync_dir));
}

std::unique_ptr<leveldb::Logger> logger(Fd fd) { return std::make_unique<FdLogger>(std::move(fd)); }

leveldb::Status lock_file(const std::string& name, Fd fd, leveldb::FileLock** out) {
  *out = nullptr;
  // The lock is taken before FdLock owns the descriptor; on failure fd closes on return, and the
  // error names the file as "lock " plus its name.
  if (!set_lock(fd.get(), F_WRLCK)) {
    const int error = errno;
    return os_error("lock " + name, error);
  }
  *out = new FdLock(name, std::move(fd));
  return leveldb::Status::OK();
}

leveldb::Status unlock_file(leveldb::FileLock* lock) {
  // Each lock handed out here is an FdLock from lock_file, so the cast holds; deleting it closes
  // the descriptor, which drops the lock even when the unlock failed.
  auto* held = static_cast<FdLock*>(lock);
  leveldb::Status s;
  if (!set_lock(held->fd(), F_UNLCK)) {
    const int error = errno;
    s = os_error("unlock " + held->name(), error);
  }
  delete held;
  return s;
}

}  // namespace vectordb
