// A child process spoken to one line at a time over two pipes, as an agent
// host speaks to `halvex mcp`, and the small pieces of a tools/call.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract/json.h"
#include "file_io.h"

extern char** environ;

namespace bench_mcp {

using halvex::contract::Value;

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

using halvex::bench::write_all;

// A child on two pipes: requests in, one reply line out per request.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn " + args[0] + " failed");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Peer() {
    ::close(in_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends one line and waits for the reply line.
  std::string call(const std::string& line) {
    if (!write_all(in_, line)) die("write to the peer failed");
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return reply;
      }
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("the peer closed its output");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

inline std::string tool_call(int id, const std::string& name, const std::string& arguments) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
         name + "\",\"arguments\":" + arguments + "}}\n";
}

inline bool is_tool_error(const std::string& reply) { return reply.find("\"isError\":true") != std::string::npos; }

// The tool's answer inside a reply line, parsed; null when it is not JSON.
inline Value tool_answer(const std::string& reply) {
  auto line = halvex::contract::from_json_text<Value>(reply);
  if (!line.ok() || line->find("result") == nullptr) return Value();
  const Value* content = line->find("result")->find("content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return Value();
  auto answer = halvex::contract::from_json_text<Value>(content->as_array()[0].find("text")->as_string());
  return answer.ok() ? std::move(answer).value() : Value();
}

}  // namespace bench_mcp
