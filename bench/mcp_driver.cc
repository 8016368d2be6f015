// Round trips to `halvex mcp` over a pipe, one request at a time as an agent
// host sends them, beside a line-echo process (the floor: two pipe transfers
// and two wake-ups). Run through bench/mcp.sh.
//
//   bench_mcp_driver --halvex PATH [--docs N] [--rounds N]
//   bench_mcp_driver --echo          (the line-echo process itself)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "mcp_driver: %s\n", message.c_str());
  std::exit(1);
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads lines the way the server does (64 KiB reads, split at line feeds)
// and writes each back at once.
int echo_loop() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      if (!write_all(1, buffer.substr(0, nl + 1))) return 1;
      buffer.erase(0, nl + 1);
    }
  }
}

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

std::string tool_call(int id, const std::string& name, const std::string& arguments) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
         name + "\",\"arguments\":" + arguments + "}}\n";
}

bool is_tool_error(const std::string& reply) { return reply.find("\"isError\":true") != std::string::npos; }

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double q) {
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::max<size_t>(rank, 1) - 1];
}

struct Series {
  std::string name;
  std::string request;
  Peer* peer;
  std::vector<double> us;
  size_t reply_bytes = 0;
};

double time_call(Peer& peer, const std::string& request, std::string* reply) {
  auto t0 = Clock::now();
  *reply = peer.call(request);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void print_row(const std::string& name, std::vector<double> us, size_t bytes) {
  std::sort(us.begin(), us.end());
  std::string b = bytes == 0 ? "-" : std::to_string(bytes);
  std::printf("  %-22s %9.1f %9.1f %11s\n", name.c_str(), percentile(us, 0.50), percentile(us, 0.99), b.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string halvex;
  int docs = 1000, rounds = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--echo") return echo_loop();
    if (i + 1 >= argc) die("missing value after " + a);
    if (a == "--halvex") halvex = argv[++i];
    else if (a == "--docs") docs = std::atoi(argv[++i]);
    else if (a == "--rounds") rounds = std::atoi(argv[++i]);
    else die("unknown option " + a);
  }
  if (halvex.empty()) {
    std::printf("mcp_driver: runs through bench/mcp.sh BUILD_DIR\n");
    return 0;
  }
  if (docs < 1 || rounds < 1) die("--docs and --rounds must be positive");

  char tmpl[] = "/tmp/halvex-mcp-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fsys::path tmp = tmpl;
  std::string self = fsys::read_symlink("/proc/self/exe").string();

  {
    Peer echo({self, "--echo"});
    Peer server({halvex, "mcp", "--data-dir", (tmp / "data").string(), "--app-id", "bench", "--principal-id", "bench",
                 "--test-provider", "deterministic"});
    int id = 0;
    std::string reply;

    // The partition: one directory of documents of 60 to 200 words drawn
    // from a small vocabulary (so a three-word query matches many of them),
    // added as one resource.
    static const char* kWords[] = {
        "index",  "buffer", "parser", "token",  "cache",  "thread", "socket", "record", "stream", "schema",
        "commit", "branch", "merge",  "deploy", "config", "query",  "vector", "filter", "router", "handler",
        "lock",   "queue",  "batch",  "retry",  "timeout", "budget", "memory", "skill", "policy", "review"};
    std::mt19937 rng(20260101);
    const fsys::path corpus = tmp / "corpus";
    for (int d = 0; d < docs; ++d) {
      std::string content = "# Note " + std::to_string(d) + "\n";
      int n = 60 + static_cast<int>(rng() % 141);
      for (int w = 0; w < n; ++w) {
        content += kWords[rng() % (sizeof kWords / sizeof *kWords)];
        content += (w % 12 == 11) ? "\n" : " ";
      }
      char rel[64];
      std::snprintf(rel, sizeof rel, "d%02d/doc-%04d.md", d % 20, d);
      fsys::create_directories((corpus / rel).parent_path());
      FILE* f = std::fopen((corpus / rel).c_str(), "w");
      if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0) {
        die("write " + (corpus / rel).string() + " failed");
      }
    }
    const double add_ms =
        time_call(server, tool_call(++id, "add_resource", "{\"path\":\"" + corpus.string() + "\"}"), &reply) / 1000;
    if (is_tool_error(reply) || reply.find("\\\"processed\\\":" + std::to_string(docs) + ",") == std::string::npos) {
      die("add_resource did not index every document: " + reply.substr(0, 400));
    }

    std::vector<Series> series = {
        {"line echo (floor)", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", &echo, {}, 0},
        {"ping", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", &server, {}, 0},
        {"tools/list", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n", &server, {}, 0},
        {"health", tool_call(3, "health", "{}"), &server, {}, 0},
        {"find", tool_call(4, "find", "{\"query\":\"retry timeout handler\",\"limit\":10}"), &server, {}, 0},
    };
    // Each series answers as it should before it is timed.
    std::string skipped;
    for (auto it = series.begin(); it != series.end();) {
      it->peer->call(it->request);
      reply = it->peer->call(it->request);
      it->reply_bytes = reply.size() + 1;
      if (is_tool_error(reply) || reply.find("\"error\":") != std::string::npos) {
        skipped = "  " + it->name + ": not measured, it answers " + reply.substr(0, 200) + "\n";
        it = series.erase(it);
        continue;
      }
      ++it;
    }
    // Warm-up, then the rounds, interleaved so that every series sees the
    // same machine.
    for (int r = 0; r < 20; ++r) {
      for (auto& s : series) s.peer->call(s.request);
    }
    for (int r = 0; r < rounds; ++r) {
      for (auto& s : series) s.us.push_back(time_call(*s.peer, s.request, &reply));
    }

    std::printf("mcp: sequential round trips over a pipe, %d rounds each (interleaved, after 20 warm-up rounds);\n",
                rounds);
    std::printf("  partition of %d documents added as one directory resource by add_resource (%.0f ms)\n", docs, add_ms);
    std::printf("  %-22s %9s %9s %11s\n", "request", "p50 us", "p99 us", "reply bytes");
    for (const auto& s : series) print_row(s.name, s.us, s.reply_bytes);
    std::fputs(skipped.c_str(), stdout);
  }
  std::error_code ec;
  fsys::remove_all(tmp, ec);
  return 0;
}
