#include "ghcore/plugins/localfs/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fd_io.h"

extern char** environ;

namespace ghcore::localfs {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

// Where `program` is looked for, in order, as execvp looks: the name itself
// when it holds a "/", else in each directory of PATH (an empty entry is
// the working directory). The child starts in a folder being searched: a
// relative name is taken from our working directory, as a shell started in
// it would take it, lest a program of that folder run. With our working
// directory unknown, such a name is passed over.
std::vector<std::string> exec_candidates(const std::string& program) {
  std::string here;
  if (char* cwd = ::getcwd(nullptr, 0)) {
    if (cwd[0] == '/') here = cwd;
    ::free(cwd);
  }
  std::vector<std::string> out;
  auto add = [&](std::string path) {
    if (!path.starts_with('/')) {
      if (here.empty()) return;
      path.insert(0, here.ends_with('/') ? here : here + "/");
    }
    out.push_back(std::move(path));
  };
  if (program.find('/') != std::string::npos) {
    add(program);
    return out;
  }
  const char* path = ::getenv("PATH");
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  size_t start = 0;
  while (true) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = dirs.substr(start, colon - start);
    add(dir.empty() ? program : std::string(dir) + (dir.ends_with('/') ? "" : "/") + program);
    if (colon == dirs.size()) return out;
    start = colon + 1;
  }
}

// All that the child needs between its start and its exec, made ready
// beforehand: the child shares our memory until then, so it only reads this
// and makes system calls.
struct ChildPlan {
  pid_t parent = 0;
  // Its standard input, output and error, and what it gets as kPassedFd
  // (none when -1).
  int fds[4] = {-1, -1, -1, -1};
  const char* cwd = nullptr;  // nullptr: ours
  int cwd_fd = -1;            // taken before `cwd` when it is one
  std::vector<const char*> candidates;
  char* const* argv = nullptr;
  // The errno of a failed start, written by the child before it exits.
  volatile int error = 0;
};

[[noreturn]] void fail_child(ChildPlan& plan, int error) {
  plan.error = error;
  ::_exit(127);
}

// The child's part, up to its exec.
[[noreturn]] void run_child(ChildPlan& plan) {
  // Killed when the thread that started it ends, this process's death
  // included (a kill -9 too), so that no search outlives us. A parent gone
  // before the request took effect is not there to see: the child is then
  // a child of another process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  // Before the descriptors are moved, which may take the folder's number.
  if (plan.cwd_fd >= 0) {
    if (::fchdir(plan.cwd_fd) != 0) fail_child(plan, errno);
  } else if (plan.cwd && ::chdir(plan.cwd) != 0) {
    fail_child(plan, errno);
  }
  // Each descriptor out of the numbers they take first, so that putting one
  // in place never closes another.
  const int count = plan.fds[kPassedFd] >= 0 ? kPassedFd + 1 : 3;
  int fds[kPassedFd + 1];
  for (int i = 0; i < count; ++i) {
    fds[i] = plan.fds[i] < count ? ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, count) : plan.fds[i];
    if (fds[i] < 0) fail_child(plan, errno);
  }
  for (int i = 0; i < count; ++i) {
    if (::dup2(fds[i], i) < 0) fail_child(plan, errno);
  }
  // Every signal we catch back at its default, lest our handlers run here,
  // and SIGPIPE and SIGXFSZ too, which this process ignores: the program
  // starts as a shell would start it.
  struct sigaction at_default {};
  at_default.sa_handler = SIG_DFL;
  sigemptyset(&at_default.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    const bool ignored = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
    const bool at_default_now = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
    if (!at_default_now && (!ignored || sig == SIGPIPE || sig == SIGXFSZ)) ::sigaction(sig, &at_default, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a candidate that is missing or not allowed gives way to the
  // next, and "not allowed" is the answer when none is found.
  int error = ENOENT;
  bool denied = false;
  for (const char* candidate : plan.candidates) {
    ::execve(candidate, plan.argv, environ);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
      error = errno;
      break;
    }
  }
  fail_child(plan, denied && error == ENOENT ? EACCES : error);
}

// Starts the child, sharing our memory, this thread held until the child's
// exec or exit (no copy of this process's memory is made, however large it
// is). -1 with errno when no process could be made.
pid_t start_child(ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(plan);
  return pid;
}

}  // namespace

halvex::Result<ChildProcess, int> ChildProcess::spawn(const ProcessSpec& spec) {
  halvex::base::UniqueFd input;
  if (!spec.input.empty()) {
    auto made = input_holding(spec.input);
    if (!made.ok()) return halvex::Err{made.error()};
    input = std::move(made).value();
  } else {
    input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) return halvex::Err{errno};
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return halvex::Err{errno};
  halvex::base::UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return halvex::Err{errno};
  halvex::base::UniqueFd err_read(err[0]), err_write(err[1]);
  // A larger pipe lets a fast writer run ahead with fewer wake-ups; the
  // default size is kept when the system refuses.
  ::fcntl(out_read.get(), F_SETPIPE_SZ, 1 << 20);

  const std::vector<std::string> candidates = exec_candidates(spec.program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildPlan plan;
  plan.parent = ::getpid();
  plan.fds[0] = input.get();
  plan.fds[1] = out_write.get();
  plan.fds[2] = err_write.get();
  plan.fds[kPassedFd] = spec.passed_fd;
  if (!spec.cwd.empty()) plan.cwd = spec.cwd.c_str();
  plan.cwd_fd = spec.cwd_fd;
  for (const std::string& c : candidates) plan.candidates.push_back(c.c_str());
  plan.argv = argv.data();

  // No signal reaches a handler of ours in the child while it shares our
  // memory: they wait, blocked, until it has put every handler back to its
  // default.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = start_child(plan);
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return halvex::Err{start_error};
  if (plan.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return halvex::Err{static_cast<int>(plan.error)};
  }
  return ChildProcess(pid, out_read.release(), err_read.release());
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
