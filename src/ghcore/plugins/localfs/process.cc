#include "ghcore/plugins/localfs/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.h"

extern char** environ;

namespace ghcore::localfs {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A file in memory holding `bytes`, read from its start; the errno of a
// failure.
halvex::Result<halvex::base::UniqueFd, int> memory_file(const std::string& bytes) {
  halvex::base::UniqueFd fd(::memfd_create("halvex-input", MFD_CLOEXEC));
  if (fd.get() < 0) return halvex::Err{errno};
  if (const int e = halvex::base::write_all(fd.get(), bytes); e != 0) return halvex::Err{e};
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return halvex::Err{errno};
  return fd;
}

// The read end of a pipe already holding `bytes` and closed behind them,
// when a pipe can hold that much; else a file in memory. A pipe comes first:
// no file size limit applies to it.
halvex::Result<halvex::base::UniqueFd, int> input_holding(const std::string& bytes) {
  // The largest pipe asked for; most systems let anyone have it.
  constexpr size_t kLargestPipe = 1 << 20;
  int p[2];
  if (bytes.size() <= kLargestPipe && ::pipe2(p, O_CLOEXEC) == 0) {
    halvex::base::UniqueFd read_end(p[0]), write_end(p[1]);
    const int size = ::fcntl(p[1], F_GETPIPE_SZ);
    if (size >= 0 && static_cast<size_t>(size) < bytes.size()) {
      ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(bytes.size()));
    }
    // Never waits for a reader: what does not fit goes to a file instead.
    if (::fcntl(p[1], F_SETFL, O_NONBLOCK) == 0 && halvex::base::write_all(p[1], bytes) == 0) return read_end;
  }
  return memory_file(bytes);
}

}  // namespace

halvex::Result<ChildProcess, int> ChildProcess::spawn(const ProcessSpec& spec) {
  halvex::base::UniqueFd input;
  if (!spec.input.empty()) {
    auto made = input_holding(spec.input);
    if (!made.ok()) return halvex::Err{made.error()};
    input = std::move(made).value();
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return halvex::Err{errno};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return halvex::Err{e};
  }
  // A larger pipe lets a fast writer run ahead with fewer wake-ups; the
  // default size is kept when the system refuses.
  ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  SpawnSetup s;
  int rc = input.get() >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, input.get(), 0)
                            : posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err[1], 2);
  if (rc == 0 && !spec.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd.c_str());
  // The child starts with default signal handling and an empty mask, even
  // when this process ignores SIGPIPE and SIGXFSZ.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return halvex::Err{rc};
  }
  return ChildProcess(pid, out[0], err[0]);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      out_fd_(o.out_fd_),
      err_fd_(o.err_fd_),
      killed_(o.killed_),
      reaped_(o.reaped_),
      stdout_buf_(std::move(o.stdout_buf_)),
      read_buf_(std::move(o.read_buf_)),
      stderr_(std::move(o.stderr_)) {
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
  o.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ChildProcess::read_some(int& fd, std::string& into, bool& failed) {
  // One read takes all a full pipe holds, so the child is held up less.
  constexpr size_t kReadSize = 1 << 20;
  if (!read_buf_) read_buf_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  while (true) {
    const ssize_t n = ::read(fd, read_buf_.get(), kReadSize);
    if (n > 0) {
      into.append(read_buf_.get(), static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    close_fd(fd);
    return false;
  }
}

ChildProcess::ReadEnd ChildProcess::read_lines(const std::function<bool(std::string_view)>& on_line) {
  size_t scanned = 0;  // bytes of stdout_buf_ already searched for a line end
  while (out_fd_ >= 0) {
    pollfd fds[2];
    nfds_t nfds = 0;
    fds[nfds++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[nfds++] = {err_fd_, POLLIN, 0};
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::ReadError;
    }
    if (nfds == 2 && fds[1].revents) {
      bool failed = false;
      read_some(err_fd_, stderr_, failed);
    }
    if (!fds[0].revents) continue;
    bool failed = false;
    const bool more = read_some(out_fd_, stdout_buf_, failed);
    if (failed) return ReadEnd::ReadError;
    size_t start = 0;
    while (true) {
      const size_t nl = stdout_buf_.find('\n', scanned);
      if (nl == std::string::npos) break;
      std::string_view line(stdout_buf_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = scanned = nl + 1;
      if (!on_line(line)) return ReadEnd::Stopped;
    }
    stdout_buf_.erase(0, start);
    scanned = stdout_buf_.size();
    if (!more) {
      if (!stdout_buf_.empty()) {
        const bool go_on = on_line(stdout_buf_);
        stdout_buf_.clear();
        if (!go_on) return ReadEnd::Stopped;
      }
      return ReadEnd::Eof;
    }
  }
  return ReadEnd::Eof;
}

void ChildProcess::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  killed_ = true;
}

halvex::Result<int, int> ChildProcess::wait() {
  close_fd(out_fd_);
  while (err_fd_ >= 0) {
    bool failed = false;
    read_some(err_fd_, stderr_, failed);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return halvex::Err{errno};
  }
  reaped_ = true;
  return status;
}

}  // namespace ghcore::localfs
