// What a context bundle costs beside a search of the same text, as an agent
// host meets it: `halvex serve` on generated notes of about 2 KB, each
// request on a fresh loopback connection. Run through bench/assemble.sh.
//
//   bench_assemble_driver --halvex BIN [--base BIN] [--sizes N,N] [--budgets N,N,N] [--runs N]
//     (--base: a second binary, an older build, served beside ours on its own copy of the notes;
//      sizes 1,000 and 10,000 notes, budgets 1,000, 2,000 and 8,000 tokens, 5 runs unless told)
//   bench_assemble_driver --notes DIR N   (writes the N generated notes under DIR, for a profile)
//
// For each size, the notes are written once and synced into one data
// directory per binary (register and sync over HTTP, untimed; the resource
// has the same id in both, so both answer the same bundles). Then, for the
// intents "river" (every note holds it) and "beta" (one note in four) and
// each budget: POST /api/v1/assemble and POST /api/v1/search with the same
// text and limit 10, --runs times each, alternating ours and the base; p50
// of each and the ratio assemble/search (goal: at most 10x). With --base,
// each bundle of ours is compared byte for byte with the base's answer to
// the same request.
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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_io.h"
#include "realistic_corpus.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

// The servers running, stopped by die() too.
std::vector<pid_t> g_servers;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "assemble: %s\n", message.c_str());
  for (pid_t pid : g_servers) ::kill(pid, SIGKILL);
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using halvex::bench::read_file;
using halvex::bench::write_all;
using halvex::bench::write_file;

std::string loadavg() {
  std::string text;
  read_file("/proc/loadavg", text);
  const size_t cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return text.substr(0, cut);
}

double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

std::string json_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// `halvex serve` on a data directory, standard output on a pipe (its ready
// line), standard error to a file; stopped (SIGINT, then SIGKILL after 10 s)
// when it goes out of scope.
class Server {
 public:
  Server(const std::string& bin, const std::string& data, const std::string& err_path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> args = {bin,      "serve",   "--data-dir",     data, "--app-id",
                                     "bench",  "--principal-id", "bench"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + bin);
    posix_spawn_file_actions_destroy(&fa);
    g_servers.push_back(pid_);
    ::close(out[1]);
    out_ = out[0];
    const std::optional<std::string> ready = line(600'000);
    if (!ready || ready->find("\"event\":\"ready\"") == std::string::npos) die("serve did not start; see " + err_path);
    const size_t colon = ready->find(':', ready->find("\"address\":\"") + 11);
    port_ = std::atoi(ready->c_str() + colon + 1);
    read_file(data + "/local-auth-token", token_);
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }
  ~Server() {
    g_servers.erase(std::remove(g_servers.begin(), g_servers.end(), pid_), g_servers.end());
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      for (int i = 0; i < 100 && pid_ > 0; ++i) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
        else ::usleep(100'000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
      }
    }
    ::close(out_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One POST on a fresh loopback connection: the answer's body, its status
  // in `status`.
  std::string post(const std::string& path, const std::string& body, int* status) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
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

 private:
  std::optional<std::string> line(int timeout_ms) {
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
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string token_;
  std::string buffer_;
};

std::string meta(const std::string& request_id) {
  return "{\"request_id\":" + json_quoted(request_id) +
         ",\"partition\":{\"app_id\":\"bench\",\"principal_id\":\"bench\"}}";
}

std::string search_body(const std::string& id, const std::string& query) {
  return "{\"meta\":" + meta(id) + ",\"query\":" + json_quoted(query) + ",\"limit\":10}";
}

std::string assemble_body(const std::string& id, const std::string& intent, unsigned budget) {
  return "{\"meta\":" + meta(id) + ",\"intent\":" + json_quoted(intent) +
         ",\"phase\":\"discover\",\"risk\":\"low\",\"budget\":{\"max_tokens\":" + std::to_string(budget) + "}}";
}

std::string must(const Server& server, const std::string& path, const std::string& body) {
  int status = 0;
  std::string answer = server.post(path, body, &status);
  if (status != 200) die(path + " answered " + std::to_string(status) + ": " + answer.substr(0, 300));
  return answer;
}

// Note `i`: a generated note of about 2 KB holding "river", and "beta" in
// one note in four.
std::string note(const halvex::bench::RealisticCorpus& corpus, size_t i) {
  std::string text = corpus.note(i, 1800, 2200);
  const size_t cut = text.find("\n\n", text.size() / 3);
  std::string planted = "The river gauge of station " + std::to_string(i) + " is read at dawn.";
  if (i % 4 == 1) planted += " The beta channel gets the reading first.";
  text.insert(cut == std::string::npos ? text.size() : cut + 2, planted + "\n\n");
  return text;
}

void write_notes(const std::string& root, size_t count) {
  const halvex::bench::RealisticCorpus corpus;
  for (size_t i = 0; i < count; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) fsys::create_directories(dir);
    if (!write_file(dir + "/note-" + std::to_string(i) + ".md", note(corpus, i))) die("cannot write the notes");
  }
}

// Registers the notes as resource "notes" and syncs them; answers the
// sync's wall time.
double sync_notes(const Server& server, const std::string& root) {
  const std::string source = "{\"kind\":\"directory\",\"external_path\":" + json_quoted(root) +
                             ",\"content_digest\":\"sha256:bench\",\"revision\":\"r1\"}";
  must(server, "/api/v1/resources/register",
       "{\"meta\":" + meta("register") +
           ",\"resource\":{\"resource_id\":\"notes\",\"kind\":\"directory\",\"source\":" + source + "}}");
  const auto t0 = Clock::now();
  must(server, "/api/v1/resources/notes/sync",
       "{\"meta\":" + meta("sync") + ",\"content_digest\":\"sha256:bench\",\"revision\":\"r1\"}");
  return ms_since(t0);
}

struct Settings {
  std::string halvex, base, work, err_log;
  std::vector<size_t> sizes = {1000, 10000};
  std::vector<unsigned> budgets = {1000, 2000, 8000};
  int runs = 5;
};

std::vector<size_t> numbers(const std::string& list) {
  std::vector<size_t> out;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    out.push_back(std::strtoul(list.substr(at, comma - at).c_str(), nullptr, 10));
    at = comma + 1;
  }
  return out;
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::vector<std::string> g_summary;

void summary(const std::string& what, double ours_ms, double peer_ms) {
  g_summary.push_back("SUMMARY|" + what + "|" + fmt("%.1f ms", ours_ms) + "|" + fmt("%.2f ms", peer_ms) + "|" +
                      fmt("%.3f", ours_ms / peer_ms) + "\n");
}

// One binary's p50s for one intent and budget.
struct Timing {
  std::vector<double> assemble, search;
};

void at_size(const Settings& s, size_t n) {
  const std::string tree = s.work + "/notes-" + std::to_string(n);
  write_notes(tree, n);
  const bool with_base = !s.base.empty();
  Server ours(s.halvex, s.work + "/ours-" + std::to_string(n), s.err_log);
  std::optional<Server> base;
  if (with_base) base.emplace(s.base, s.work + "/base-" + std::to_string(n), s.err_log);
  const double ours_sync = sync_notes(ours, tree);
  const double base_sync = with_base ? sync_notes(*base, tree) : 0;
  std::printf("\n%zu notes: synced in %.0f ms%s (untimed for the ratios)\n", n, ours_sync,
              with_base ? fmt(", base %.0f ms", base_sync).c_str() : "");
  // The first search and assembly of a server open what later ones reuse.
  for (const Server* server : {&ours, with_base ? &*base : nullptr}) {
    if (server == nullptr) continue;
    must(*server, "/api/v1/search", search_body("warm-search", "river"));
    must(*server, "/api/v1/assemble", assemble_body("warm-assemble", "river", 2000));
  }

  std::printf("  %-6s %6s %12s %10s %8s", "intent", "budget", "assemble ms", "search ms", "ratio");
  if (with_base) std::printf(" %12s %10s %8s %9s %7s", "base asm ms", "search ms", "ratio", "ours/base", "same");
  std::printf(" %16s\n", "load");
  for (unsigned budget : s.budgets) {
    double worst_ratio = -1, worst_asm = 0, worst_search = 0, worst_base_asm = 0;
    std::string worst_intent;
    for (const std::string intent : {"river", "beta"}) {
      Timing o, b;
      size_t differing = 0;
      for (int r = 0; r < s.runs; ++r) {
        const std::string id = "asm-" + std::to_string(n) + "-" + intent + "-" + std::to_string(budget) + "-" +
                               std::to_string(r);
        std::string ours_answer, base_answer;
        const auto run = [&](const Server& server, Timing& t, std::string& answer) {
          auto t0 = Clock::now();
          answer = must(server, "/api/v1/assemble", assemble_body(id, intent, budget));
          t.assemble.push_back(ms_since(t0));
          t0 = Clock::now();
          must(server, "/api/v1/search", search_body(id + "-search", intent));
          t.search.push_back(ms_since(t0));
        };
        if (r % 2 == 0 || !with_base) {
          run(ours, o, ours_answer);
          if (with_base) run(*base, b, base_answer);
        } else {
          run(*base, b, base_answer);
          run(ours, o, ours_answer);
        }
        differing += with_base && ours_answer != base_answer;
      }
      const double oa = median(o.assemble), os = median(o.search), ratio = oa / os;
      std::printf("  %-6s %6u %12.1f %10.2f %7.1fx", intent.c_str(), budget, oa, os, ratio);
      if (with_base) {
        const double ba = median(b.assemble), bs = median(b.search);
        std::printf(" %12.1f %10.2f %7.1fx %8.3fx %7s", ba, bs, ba / bs, oa / ba,
                    differing == 0 ? "yes" : fmt("%.0f DIFF", static_cast<double>(differing)).c_str());
        if (ratio > worst_ratio) worst_base_asm = ba;
      }
      std::printf(" %16s\n", loadavg().c_str());
      std::fflush(stdout);
      if (ratio > worst_ratio) {
        worst_ratio = ratio;
        worst_asm = oa;
        worst_search = os;
        worst_intent = intent;
      }
    }
    const std::string label =
        "assemble " + std::to_string(n) + " notes budget " + std::to_string(budget) + " (" + worst_intent + ")";
    summary(label + " vs search", worst_asm, worst_search);
    if (with_base) summary(label + " vs base build", worst_asm, worst_base_asm);
  }
  std::error_code ec;
  fsys::remove_all(tree, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--notes") == 0) {
    write_notes(argv[2], std::strtoul(argv[3], nullptr, 10));
    return 0;
  }
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--halvex") s.halvex = v;
    else if (a == "--base") s.base = v;
    else if (a == "--sizes") s.sizes = numbers(v);
    else if (a == "--budgets") {
      s.budgets.clear();
      for (size_t b : numbers(v)) s.budgets.push_back(static_cast<unsigned>(b));
    } else if (a == "--runs") s.runs = std::max(1, std::atoi(v.c_str()));
    else die("unknown option " + a);
  }
  if (s.halvex.empty()) {
    std::printf("assemble_driver: runs through bench/assemble.sh BUILD_DIR\n");
    return 0;
  }
  for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"}) ::unsetenv(v);
  std::string tmpl = (fsys::temp_directory_path() / "halvex-assemble-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  s.work = tmpl;
  s.err_log = s.work + "/stderr.log";
  std::printf("assemble: %s%s%s; p50 of %d runs, each request on a fresh connection; ratio = assemble/search time "
              "(goal <= 10x); load = 1/5/15-minute load average of %ld cores\n",
              s.halvex.c_str(), s.base.empty() ? "" : " beside the base build ", s.base.c_str(), s.runs,
              ::sysconf(_SC_NPROCESSORS_ONLN));
  for (size_t n : s.sizes) at_size(s, n);
  std::error_code ec;
  fsys::remove_all(s.work, ec);
  std::printf("\n");
  for (const auto& row : g_summary) std::fputs(row.c_str(), stdout);
  return 0;
}
