// What the lexical index costs as a user meets it, driving a built `halvex`
// binary as an agent host does. Run through bench/index_cost.sh.
//
//   bench_index_cost_driver --halvex BIN [--base BIN] [--files N] [--large N] [--real DIR|none] [--runs N]
//     [--searches N] [--keep DIR]
//     (--files 0 leaves the generated tree's first sync out, --large N adds serve at N notes, --searches
//     sets how many searches the server answers before its RSS is read: 1,000 unless told, --keep DIR
//     keeps --large's synced data directory in DIR and serves the one found there on the next run)
//   bench_index_cost_driver --peer SRC OUT   (the sync peer as a process of its own)
//   bench_index_cost_driver --tree DIR N     (writes the generated tree of N notes)
//
// - First sync: `halvex mcp` started, one add_resource of the tree, standard
//   input closed, the process waited for (wall clock of the whole process;
//   the add_resource round trip alone beside it) vs the peer of bench_sync
//   (read, SHA-256, atomic copy, FTS5 unicode61 insert, one commit with
//   synchronous=FULL, WAL) as a whole process on the same tree. With --base,
//   a second binary (an older build) synced the same way, beside ours.
// - Bytes: the data directory after the first sync (allocated, as du counts)
//   and its indexes/lexical* files vs the peer's FTS5 database of the same
//   texts (its log folded in).
// - `halvex serve` on the synced data directory: the first search after a
//   start, counted from launching the process (start and partition open
//   included) and from the ready line, vs a warm search, each on a fresh
//   loopback connection; then, after 1,000 searches in all, the server's
//   VmRSS (mapped file pages included) vs 2 x the FTS5 database + 100 MiB.
// Every comparison runs --runs times (3) and prints min/median/max of the
// ratio, ours/peer time (lower is better), with the machine's load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync_peer.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;
namespace hb = halvex::bench;
using hb::mib;
using hb::Spread;
using hb::spread;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "index_cost: %s\n", message.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string loadavg() {
  std::string text;
  hb::read_file("/proc/loadavg", text);
  const size_t cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return text.substr(0, cut);
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A child process with its standard input and output on pipes (standard
// error to a file), never outliving the driver's scope.
class Child {
 public:
  Child(std::vector<std::string> args, const std::string& err_path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool send(const std::string& s) { return write_all(in_, s); }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line of standard output, or nothing at its end or after
  // `timeout_ms`.
  std::optional<std::string> line(int timeout_ms = 3'600'000) {
    const auto t0 = Clock::now();
    while (true) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      const int left = timeout_ms - static_cast<int>(ms_since(t0));
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Waits for the process to end; its exit status.
  int wait() {
    int st = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return st;
  }
  // SIGINT, the graceful stop, then SIGKILL after 10 s.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(100'000);
    }
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

std::string json_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Settings {
  std::string halvex, base, real, work, self, err_log, keep;
  size_t files = 10000, large = 0, searches = 1000;
  int runs = 3;
};

std::vector<std::string> identity(const std::string& data) {
  return {"--data-dir", data, "--app-id", "bench", "--principal-id", "bench"};
}

// One first sync through `halvex mcp`: the whole process's wall clock and the
// add_resource round trip.
struct McpSync {
  double process_ms = 0, call_ms = 0;
  std::string answer;
};
McpSync mcp_sync(const Settings& s, const std::string& bin, const std::string& tree, const std::string& data) {
  McpSync out;
  std::vector<std::string> args = {bin, "mcp"};
  for (auto& a : identity(data)) args.push_back(a);
  const auto t0 = Clock::now();
  Child child(args, s.err_log);
  const auto t1 = Clock::now();
  if (!child.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"add_resource\","
                  "\"arguments\":{\"path\":" +
                  json_quoted(tree) + "}}}\n")) {
    die("write to halvex mcp failed");
  }
  auto reply = child.line();
  out.call_ms = ms_since(t1);
  child.close_input();
  const int st = child.wait();
  out.process_ms = ms_since(t0);
  if (!reply || reply->find("\"isError\":true") != std::string::npos || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    die("add_resource failed: " + reply.value_or("(no answer)").substr(0, 400));
  }
  out.answer = *reply;
  return out;
}

double peer_process(const Settings& s, const std::string& tree, const std::string& out) {
  const auto t0 = Clock::now();
  Child child({s.self, "--peer", tree, out}, s.err_log);
  child.close_input();
  const int st = child.wait();
  const double ms = ms_since(t0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("the peer failed; see " + s.err_log);
  return ms;
}

std::vector<std::string> g_summary;

void summary(const std::string& what, const std::string& ours, const std::string& peer, double ratio) {
  char row[256];
  std::snprintf(row, sizeof row, "SUMMARY|%s|%s|%s|%.3f\n", what.c_str(), ours.c_str(), peer.c_str(), ratio);
  g_summary.push_back(row);
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// First sync of one tree, ours and the peer (and --base), --runs times.
// Leaves the last run's data directory at `keep` when given.
void first_sync(const Settings& s, const std::string& label, const std::string& tree, const std::string& keep) {
  const auto files = hb::sync_files(tree);
  const hb::TreeStats stats = hb::read_and_hash(tree, files);  // warms the page cache
  std::printf("\nfirst sync, %s: %s, %zu files, %.1f MiB\n", label.c_str(), tree.c_str(), stats.files, mib(stats.bytes));
  std::printf("  %3s %11s %10s %10s %7s %11s %7s %11s %9s %9s %7s %16s\n", "run", "ours ms", "(call ms)", "fts5 ms",
              "ratio", "base ms", "o/base", "data MiB", "lex MiB", "fts5 MiB", "lex/f", "load");
  std::vector<double> ratio, base_ratio, ours_ms, peer_ms, base_ms, data, lex, fts5, lex_ratio, base_data;
  for (int r = 0; r < s.runs; ++r) {
    const std::string data_dir = s.work + "/data", peer_dir = s.work + "/peer", base_dir = s.work + "/base";
    std::error_code ec;
    McpSync ours, base;
    double peer = 0;
    auto run_ours = [&] { ours = mcp_sync(s, s.halvex, tree, data_dir); };
    auto run_peer = [&] { peer = peer_process(s, tree, peer_dir); };
    auto run_base = [&] {
      if (!s.base.empty()) base = mcp_sync(s, s.base, tree, base_dir);
    };
    if (r % 2 == 0) {
      run_ours();
      run_peer();
      run_base();
    } else {
      run_base();
      run_peer();
      run_ours();
    }
    const hb::DirBytes bytes = hb::dir_bytes(data_dir);
    const uint64_t db = hb::fts5_database_bytes(peer_dir);
    ratio.push_back(ours.process_ms / peer);
    ours_ms.push_back(ours.process_ms);
    peer_ms.push_back(peer);
    data.push_back(mib(bytes.total));
    lex.push_back(mib(bytes.index));
    fts5.push_back(mib(db));
    lex_ratio.push_back(static_cast<double>(bytes.index) / static_cast<double>(db));
    std::string base_text = "-", base_ratio_text = "-";
    if (!s.base.empty()) {
      base_ratio.push_back(ours.process_ms / base.process_ms);
      base_ms.push_back(base.process_ms);
      base_data.push_back(mib(hb::dir_bytes(base_dir).total));
      base_text = fmt("%.1f", base.process_ms);
      base_ratio_text = fmt("%.2fx", base_ratio.back());
    }
    std::printf("  %3d %11.1f %10.1f %10.1f %6.2fx %11s %7s %11.1f %9.1f %9.1f %6.2fx %16s\n", r + 1, ours.process_ms,
                ours.call_ms, peer, ratio.back(), base_text.c_str(), base_ratio_text.c_str(), data.back(), lex.back(),
                fts5.back(), lex_ratio.back(), loadavg().c_str());
    std::fflush(stdout);
    fsys::remove_all(peer_dir, ec);
    fsys::remove_all(base_dir, ec);
    if (r + 1 < s.runs || keep.empty()) {
      fsys::remove_all(data_dir, ec);
    } else {
      fsys::rename(data_dir, keep, ec);
    }
  }
  const Spread f = spread(ratio), l = spread(lex_ratio);
  std::printf("  first sync ours/fts5 sync: min %.2fx median %.2fx max %.2fx (goal <= 1.5x: %s)\n", f.min, f.median,
              f.max, f.median <= 1.5 ? "met" : "MISSED");
  std::printf("  data directory %.1f MiB (lexical index %.1f MiB, the rest %.1f MiB); lexical/fts5: min %.2fx median "
              "%.2fx max %.2fx (goal <= 1.5x: %s)\n",
              spread(data).median, spread(lex).median, spread(data).median - spread(lex).median, l.min, l.median, l.max,
              l.median <= 1.5 ? "met" : "MISSED");
  summary("index_cost " + label + " first sync (mcp) vs fts5 sync", fmt("%.0f ms", spread(ours_ms).median),
          fmt("%.0f ms", spread(peer_ms).median), f.median);
  summary("index_cost " + label + " lexical bytes vs fts5", fmt("%.1f MiB", spread(lex).median),
          fmt("%.1f MiB", spread(fts5).median), l.median);
  if (!s.base.empty()) {
    const Spread b = spread(base_ratio);
    const double ours_med = spread(ours_ms).median, base_med = spread(base_ms).median, peer_med = spread(peer_ms).median;
    std::printf("  ours/base: min %.2fx median %.2fx max %.2fx; base data directory %.1f MiB (ours/base %.2fx)\n",
                b.min, b.median, b.max, spread(base_data).median, spread(data).median / spread(base_data).median);
    std::printf("  the index adds %.0f ms to the %.0f ms the sync costs without it (%.0f%%)\n", ours_med - base_med,
                base_med, 100 * (ours_med - base_med) / base_med);
    summary("index_cost " + label + " first sync vs base build", fmt("%.0f ms", ours_med), fmt("%.0f ms", base_med),
            b.median);
    summary("index_cost " + label + " data dir vs base build", fmt("%.1f MiB", spread(data).median),
            fmt("%.1f MiB", spread(base_data).median), spread(data).median / spread(base_data).median);
    (void)peer_med;
  }
}

// A minimal HTTP/1.1 client: one request on a fresh loopback connection.
std::string http_post(int port, const std::string& path, const std::string& token, const std::string& body,
                      int* status) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  if (!write_all(fd, request)) die("send failed");
  std::string in;
  char chunk[65536];
  size_t head_end = std::string::npos, want = std::string::npos;
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t cl = head.find("content-length:");
      if (cl != std::string::npos) want = head_end + 4 + std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    }
    if (want != std::string::npos && in.size() >= want) break;
  }
  ::close(fd);
  *status = in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
  return head_end == std::string::npos ? std::string() : in.substr(head_end + 4);
}

constexpr const char* kQueries[] = {
    "system config", "tombstone", "retry_budget_ms", "how does `Store::open` work",
    "how does the server recover after a crash", "where is the cache size configured", "zebra quokka",
};

std::string search_body(const char* query) {
  return "{\"meta\":{\"request_id\":\"bench\",\"partition\":{\"app_id\":\"bench\",\"principal_id\":\"bench\"}},"
         "\"query\":" +
         json_quoted(query) + ",\"limit\":10}";
}

struct Rss {
  double rss = 0, anon = 0, file = 0;
};
Rss rss_of(pid_t pid) {
  std::string text;
  hb::read_file("/proc/" + std::to_string(pid) + "/status", text);
  Rss r;
  auto field = [&](const char* name) {
    const size_t at = text.find(name);
    return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + std::strlen(name), nullptr) / 1024;
  };
  r.rss = field("VmRSS:");
  r.anon = field("RssAnon:");
  r.file = field("RssFile:");
  return r;
}

// `halvex serve` on a synced data directory: the first search after a start
// vs a warm one, --runs starts; after the last, 1,000 searches and the RSS.
void serve(const Settings& s, const std::string& label, const std::string& data, uint64_t fts5_bytes) {
  std::printf("\nserve, %s: first search after a start vs a warm one (ms, each on a fresh connection)\n",
              label.c_str());
  std::printf("  %3s %12s %12s %10s %10s %10s %10s %16s\n", "run", "launch->ans", "ready->ans", "ready ms", "warm p50",
              "l/warm", "r/warm", "load");
  std::vector<double> from_launch, from_ready, warm_ms, launch_ratio, ready_ratio;
  Rss rss;
  size_t searches = 0;
  for (int r = 0; r < s.runs; ++r) {
    std::vector<std::string> args = {s.halvex, "serve"};
    for (auto& a : identity(data)) args.push_back(a);
    const auto t0 = Clock::now();
    Child child(args, s.err_log);
    auto ready = child.line(600'000);
    const double ready_ms = ms_since(t0);
    const auto t1 = Clock::now();
    if (!ready || ready->find("\"event\":\"ready\"") == std::string::npos) die("serve did not start; see " + s.err_log);
    const size_t colon = ready->find(':', ready->find("\"address\":\"") + 11);
    const int port = std::atoi(ready->c_str() + colon + 1);
    std::string token;
    hb::read_file(data + "/local-auth-token", token);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    const std::string body = search_body(kQueries[0]);
    int status = 0;
    const std::string first = http_post(port, "/api/v1/search", token, body, &status);
    const double launch = ms_since(t0), after_ready = ms_since(t1);
    if (status != 200) die("search answered " + std::to_string(status) + ": " + first.substr(0, 300));
    std::vector<double> warm;
    for (int k = 0; k < 21; ++k) {
      const auto t = Clock::now();
      const std::string again = http_post(port, "/api/v1/search", token, body, &status);
      if (k > 0) warm.push_back(ms_since(t));  // the second search still settles
      if (status != 200 || again.size() != first.size()) die("a warm search answered differently");
    }
    const double w = spread(warm).median;
    from_launch.push_back(launch);
    from_ready.push_back(after_ready);
    warm_ms.push_back(w);
    launch_ratio.push_back(launch / w);
    ready_ratio.push_back(after_ready / w);
    std::printf("  %3d %12.1f %12.1f %10.1f %10.2f %9.1fx %9.2fx %16s\n", r + 1, launch, after_ready, ready_ms, w,
                launch_ratio.back(), ready_ratio.back(), loadavg().c_str());
    std::fflush(stdout);
    if (r + 1 == s.runs) {
      searches = 22;
      for (size_t k = 0; searches < s.searches; ++k, ++searches) {
        http_post(port, "/api/v1/search", token, search_body(kQueries[k % std::size(kQueries)]), &status);
        if (status != 200) die("search answered " + std::to_string(status));
      }
      rss = rss_of(child.pid());
    }
    child.stop();
  }
  const Spread lr = spread(launch_ratio), rr = spread(ready_ratio);
  std::printf("  launch->answer / warm: min %.1fx median %.1fx max %.1fx; ready->answer / warm: min %.2fx median "
              "%.2fx max %.2fx\n",
              lr.min, lr.median, lr.max, rr.min, rr.median, rr.max);
  const double goal = 2 * mib(fts5_bytes) + 100;
  std::printf("  RSS after %zu searches %.1f MiB (anonymous %.1f, file pages %.1f) vs 2 x fts5 database (%.1f MiB) + "
              "100 = %.1f MiB: %s\n",
              searches, rss.rss, rss.anon, rss.file, mib(fts5_bytes), goal, rss.rss <= goal ? "met" : "MISSED");
  summary("index_cost " + label + " first search (launch) vs warm", fmt("%.1f ms", spread(from_launch).median),
          fmt("%.2f ms", spread(warm_ms).median), lr.median);
  summary("index_cost " + label + " first search (ready) vs warm", fmt("%.1f ms", spread(from_ready).median),
          fmt("%.2f ms", spread(warm_ms).median), rr.median);
  summary("index_cost " + label + " serve RSS vs 2xfts5+100", fmt("%.0f MiB", rss.rss), fmt("%.0f MiB", goal),
          rss.rss / goal);
}

void at_size(const Settings& s, size_t n, bool with_first_sync) {
  const std::string tree = s.work + "/tree-" + std::to_string(n);
  const bool keeping = !with_first_sync && !s.keep.empty();
  const std::string kept = (keeping ? s.keep : s.work) + "/synced-" + std::to_string(n);
  const std::string kept_db = kept + ".fts5-bytes";
  const std::string label = std::to_string(n) + " notes";
  std::error_code ec;
  std::string db_text;
  if (keeping && fsys::is_directory(kept) && hb::read_file(kept_db, db_text)) {
    std::printf("\n%s: served from %s (synced before)\n", label.c_str(), kept.c_str());
    serve(s, label, kept, std::strtoull(db_text.c_str(), nullptr, 10));
    return;
  }
  if (keeping) fsys::create_directories(s.keep, ec);
  if (!hb::write_tree(tree, n)) die("cannot write the generated tree");
  if (with_first_sync) {
    first_sync(s, label, tree, kept);
  } else {
    std::printf("\n%s: synced once through halvex mcp (not timed)\n", label.c_str());
    Settings once = s;
    once.base.clear();
    mcp_sync(once, s.halvex, tree, kept);
  }
  // The peer's database of the same texts, for the memory goal.
  const std::string peer = s.work + "/peer-db";
  peer_process(s, tree, peer);
  const uint64_t db = hb::fts5_database_bytes(peer);
  fsys::remove_all(peer, ec);
  if (keeping && !hb::write_file(kept_db, std::to_string(db))) die("cannot write " + kept_db);
  serve(s, label, kept, db);
  if (!keeping) fsys::remove_all(kept, ec);
  fsys::remove_all(tree, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // Each line as it is printed: bench/run shows the output through a pipe,
  // and a run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::strcmp(argv[1], "--tree") == 0) {
    if (!hb::write_tree(argv[2], std::strtoul(argv[3], nullptr, 10))) die("cannot write the tree");
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--peer") == 0) {
    const std::string failed = hb::peer_sync(argv[2], hb::sync_files(argv[2]), argv[3]);
    if (!failed.empty()) die("peer: " + failed);
    return 0;
  }
  Settings s;
  bool real_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--halvex") s.halvex = v;
    else if (a == "--base") s.base = v;
    else if (a == "--files") s.files = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--large") s.large = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--real") {
      s.real = v == "none" ? std::string() : v;
      real_given = true;
    } else if (a == "--runs") s.runs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--searches") s.searches = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--keep") s.keep = fsys::absolute(v).string();
    else die("unknown option " + a);
  }
  if (s.halvex.empty()) {
    std::printf("index_cost_driver: runs through bench/index_cost.sh BUILD_DIR\n");
    return 0;
  }
  if (!real_given) s.real = hb::default_real_tree();
  for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"}) ::unsetenv(v);
  std::string tmpl = (fsys::temp_directory_path() / "halvex-index-cost-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  s.work = tmpl;
  s.self = fsys::read_symlink("/proc/self/exe").string();
  s.err_log = s.work + "/stderr.log";
  std::printf("index_cost: %s%s%s; %d runs; ratio = ours/peer time (lower is better); load = 1/5/15-minute load "
              "average of %ld cores;\n  fts5 ms = the peer, the least a sync with a lexical index must do, as a "
              "process of its own: read, SHA-256,\n  atomic copy and SQLite FTS5 unicode61 insert of every file, one "
              "commit\n",
              s.halvex.c_str(), s.base.empty() ? "" : " beside the base build ", s.base.c_str(), s.runs,
              ::sysconf(_SC_NPROCESSORS_ONLN));

  if (s.files > 0) at_size(s, s.files, true);
  if (!s.real.empty()) {
    first_sync(s, "real tree", s.real, "");
  }
  if (s.large > 0) at_size(s, s.large, false);

  std::error_code ec;
  fsys::remove_all(s.work, ec);
  std::printf("\n");
  for (const auto& row : g_summary) std::fputs(row.c_str(), stdout);
  return 0;
}
