// Runs the built halvex binary as a child process with pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/refuse_openat2.h"

extern char** environ;

namespace halvex::e2e {

struct Output {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// How a child starts, beyond its arguments.
struct Spawn {
  std::vector<std::string> env;  // added to this process's environment, replacing a variable of the same name
  std::vector<int> closed;       // standard descriptors (0, 1, 2) the child starts without
  rlim_t max_files = 0;          // the child's descriptor limit, soft and hard; 0 keeps ours
  // The errno openat2 answers in the child, as a container's filter of
  // system calls older than it answers; 0 leaves it be.
  int openat2_errno = 0;
};

class Child {
 public:
  Child(const std::vector<std::string>& args, const Spawn& spawn = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> full = {HALVEX_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    for (const std::string& added : spawn.env) {
      const std::string name = added.substr(0, added.find('=') + 1);
      std::erase_if(envs, [&](const std::string& e) { return e.starts_with(name); });
      envs.push_back(added);
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const testing::Openat2Refusal refusal(spawn.openat2_errno);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : spawn.closed) ::close(fd);
      // SIGXFSZ at its default, whatever this process inherited: a child
      // that outlives a write past its file size limit (which a test lowers
      // while it runs) does so because it ignores the signal itself.
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      ::sigaction(SIGXFSZ, &default_action, nullptr);
      if (spawn.max_files != 0) {
        rlimit rl{spawn.max_files, spawn.max_files};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(127);
      }
      if (spawn.openat2_errno != 0 && !refusal.install()) ::_exit(126);
      ::execve(full[0].c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void write_stdin(const std::string& s) { [[maybe_unused]] auto n = ::write(in_, s.data(), s.size()); }
  void close_stdin() {
    ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Reads standard output until a full line arrives (or the timeout).
  std::string read_line(int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      size_t nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      out_buf_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads what standard error holds now, kept for wait(): a child that
  // writes much there while the caller is busy elsewhere never blocks on a
  // full pipe.
  void collect_err() {
    pollfd p{err_, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      err_buf_.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether the child ends within `timeout_ms`; one that does not is
  // killed, so that a test fails rather than hangs. Either way it is
  // waited for.
  bool ended_within(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ended = true;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ended = false;
        ::kill(pid_, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    wait();
    return ended;
  }

  // Waits for the child and collects what is left of its output.
  Output wait() {
    Output o;
    o.out = out_buf_;
    out_buf_.clear();
    o.err = err_buf_;
    err_buf_.clear();
    drain(o);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
  }

 private:
  void drain(Output& o) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
          continue;
        }
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string out_buf_;
  std::string err_buf_;
};

inline Output run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::string>& env_extra = {}) {
  Child c(args, Spawn{env_extra, {}, 0});
  if (!input.empty()) c.write_stdin(input);
  c.close_stdin();
  return c.wait();
}

}  // namespace halvex::e2e
