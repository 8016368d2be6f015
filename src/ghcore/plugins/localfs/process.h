// A child process started without a shell, its standard input on /dev/null
// (or on bytes given to it) and its standard output and standard error piped
// back and drained together, so that a child that writes much to either
// cannot block us. A child is killed when the thread that started it ends,
// and so when this process dies, however it dies: its owner reaps it before
// that thread returns, and none outlives us.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ghcore::localfs {

// The number a descriptor handed to the child has there.
inline constexpr int kPassedFd = 3;

struct ProcessSpec {
  // Looked up on PATH when it holds no "/". A relative name, or a relative
  // or empty entry of PATH, is taken from our working directory, never from
  // `cwd`.
  std::string program;
  std::vector<std::string> args;
  // Where the child starts: the path `cwd`, else ours; see cwd_fd.
  std::string cwd;
  // Standard input: these bytes, written before the child starts (into a
  // pipe where they fit, else a file in memory), so that no pipe is kept
  // fed while the output is read; /dev/null when empty.
  std::string input;
  // A descriptor of ours that the child gets as kPassedFd; -1 for none. It
  // stays ours.
  int passed_fd = -1;
  // The directory open as this descriptor, when one is given, in place of
  // the path `cwd` (which then only names it). It stays ours.
  int cwd_fd = -1;
};

class ChildProcess {
 public:
  // Starts the process. The error is the errno of the failed start: ENOENT
  // when the program is not found.
  static halvex::Result<ChildProcess, int> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  enum class ReadEnd { Eof, Stopped, ReadError };
  // Hands each line of standard output to `on_line` without its "\n" or
  // "\r\n" end (the last line also when it has no end) until `on_line`
  // answers false or the output ends. Standard error is collected meanwhile.
  ReadEnd read_lines(const std::function<bool(std::string_view)>& on_line);
  // SIGKILL; a failure (the child is gone already) is ignored.
  void kill();
  bool killed() const { return killed_; }
  // Closes standard output, reads standard error to its end and reaps the
  // child. Answers the wait status, or the errno of a failed wait.
  halvex::Result<int, int> wait();
  // What the child wrote to standard error so far.
  const std::string& stderr_bytes() const { return stderr_; }

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  // Reads what is available on `fd` into `into`; false at its end or on an
  // error (errno kept).
  bool read_some(int& fd, std::string& into, bool& failed);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool killed_ = false;
  bool reaped_ = false;
  std::string stdout_buf_;
  std::unique_ptr<char[]> read_buf_;
  std::string stderr_;
};

}  // namespace ghcore::localfs
