// What a context bundle costs beside the least work it must do, as an agent
// host meets it: `halvex serve` on generated notes of about 2 KB, each
// request on a fresh loopback connection. Run through bench/assemble.sh.
//
//   bench_assemble_driver --halvex BIN [--base BIN] [--sizes N,N] [--budgets N,N,N] [--runs N]
//     (--base: a second binary, an older build, served beside ours on its own copy of the notes;
//      sizes 1,000 and 10,000 notes, budgets 1,000, 2,000 and 8,000 tokens, 31 runs unless told: fewer leave the p50 to a noisy machine)
//   bench_assemble_driver --notes DIR N   (writes the N generated notes under DIR, for a profile)
//
// For each size, the notes are written once and synced into one data
// directory per binary (register and sync over HTTP, untimed; the resource
// has the same id in both, so both answer the same bundles). Then, for the
// intents "river" (every note holds it) and "beta" (one note in four) and
// each budget: POST /api/v1/assemble and POST /api/v1/search with the same
// text and limit 10, --runs times each, alternating ours and the base; p50
// of each. With --base, each bundle of ours is compared byte for byte with
// the base's answer to the same request.
//
// The floor, in the same run: the least work of an assembly for "river",
// done by this program with halvex's own lowercase, excerpt and tokenizer
// on 4 threads: read each stored document (into one buffer per thread), take its matching excerpt (1,200 characters), count it
// in cl100k tokens, and cut it to 384 tokens and count again when above. Its token total must equal
// the sum of content_tokens in the decision record of an assembly (checked
// on every run); the ratio assemble/floor is the row's figure.
//
// Then the wait an assembly imposes: while one client assembles "river"
// (budget 8,000) in a loop, another searches; p50 and p99 of its searches.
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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "file_io.h"
#include "realistic_corpus.h"
#include "search/context_assembly.h"
#include "search/decision_records.h"
#include "search/scoring.h"
#include "tokens/token_budget.h"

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

// ---- The floor ----

constexpr std::string_view kFloorIntent = "river";
constexpr unsigned kFloorBudget = 8000;
constexpr int kFloorThreads = 4;

// The partition's stored documents (for "river", every one is a scored hit:
// the notes, and the overview and abstract files of their directories), and
// where its decision records are.
struct Stored {
  std::vector<std::string> documents;
  std::string decisions;
};

Stored stored_documents(const std::string& data) {
  Stored out;
  for (const auto& entry : fsys::recursive_directory_iterator(data)) {
    const std::string path = entry.path().string();
    if (entry.is_directory() && entry.path().filename() == "resources" &&
        entry.path().parent_path().filename() == "pellor") {
      out.decisions = (entry.path().parent_path() / "session" / "retrieval-decisions").string();
    }
    if (entry.is_regular_file() && path.find("/pellor/resources/") != std::string::npos) {
      out.documents.push_back(path);
    }
  }
  if (out.decisions.empty() || out.documents.empty()) die("no stored documents under " + data);
  return out;
}

// The content_tokens of a decision record, summed; the record is removed.
uint64_t recorded_tokens(const Stored& stored, const std::string& request_id, size_t* items) {
  const std::string path = stored.decisions + "/" + halvex::base::sha256_hex(request_id) + ".json";
  std::string text;
  if (!read_file(path, text)) die("no decision record " + path);
  ::unlink(path.c_str());
  constexpr std::string_view kKey = "\"content_tokens\": ";
  uint64_t sum = 0;
  *items = 0;
  for (size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    sum += std::strtoull(text.c_str() + at + kKey.size(), nullptr, 10);
    ++*items;
  }
  return sum;
}

struct FloorRun {
  double ms = 0;
  uint64_t tokens = 0;
};

// The least work of an assembly over `documents` (see the header).
FloorRun floor_once(const std::vector<std::string>& documents, const halvex::scoring::QueryAnalysis& analysis) {
  namespace token_budget = halvex::token_budget;
  const uint32_t limit = halvex::context_assembly::kExcerptTokenLimit;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  const auto work = [&] {
    std::string buffer;
    uint64_t sum = 0;
    for (size_t i; (i = next.fetch_add(1)) < documents.size();) {
      const int fd = ::open(documents[i].c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        failed = true;
        if (fd >= 0) ::close(fd);
        continue;
      }
      // The buffer only grows: no memory is filled or faulted in twice.
      if (buffer.size() < static_cast<size_t>(st.st_size) + 1) buffer.resize(static_cast<size_t>(st.st_size) + 1);
      size_t len = 0;
      for (ssize_t n; (n = ::read(fd, buffer.data() + len, buffer.size() - len)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = true;
          break;
        }
        len += static_cast<size_t>(n);
        if (len == buffer.size()) buffer.resize(buffer.size() * 2);
      }
      ::close(fd);
      std::string_view text(buffer.data(), len);
      std::string lossy;
      if (!halvex::base::is_valid_utf8(text)) {
        lossy = halvex::base::from_utf8_lossy(text);
        text = lossy;
      }
      const std::string excerpt = halvex::scoring::matching_excerpt(text, analysis);
      // Counting, and cutting and counting again when above, in one
      // encoding that stops after token 385.
      sum += token_budget::count_within(token_budget::kCl100kBase, excerpt, limit)->tokens;
    }
    total += sum;
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < kFloorThreads; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failed) die("the floor could not read a document");
  return FloorRun{ms_since(t0), total.load()};
}

// p50 and p99 of the searches one client makes while another assembles in
// a loop: what the assembly's hold of the partition costs everyone else.
struct Waits {
  double p50 = 0, p99 = 0;
  size_t assemblies = 0;
};

Waits searches_behind_assemblies(const Server& server, const Stored& stored, const std::string& tag, int searches) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> assembled{0};
  std::thread loop([&] {
    for (size_t k = 0; !stop; ++k) {
      const std::string id = "loop-" + tag + "-" + std::to_string(k);
      must(server, "/api/v1/assemble", assemble_body(id, std::string(kFloorIntent), kFloorBudget));
      ++assembled;
      // Each record is megabytes: the loop keeps none.
      ::unlink((stored.decisions + "/" + halvex::base::sha256_hex(id) + ".json").c_str());
    }
  });
  while (assembled == 0) ::usleep(1000);
  std::vector<double> waits;
  for (int i = 0; i < searches; ++i) {
    // Arrivals at unrelated moments of the loop's assemblies.
    ::usleep(static_cast<useconds_t>((i * 7919) % 23) * 1000);
    const auto t0 = Clock::now();
    must(server, "/api/v1/search", search_body("behind-" + tag + "-" + std::to_string(i), "river"));
    waits.push_back(ms_since(t0));
  }
  stop = true;
  loop.join();
  std::sort(waits.begin(), waits.end());
  Waits out;
  out.p50 = waits[waits.size() / 2];
  out.p99 = waits[std::min(waits.size() - 1, (waits.size() * 99 + 99) / 100 - 1)];
  out.assemblies = assembled.load();
  return out;
}

struct Settings {
  std::string halvex, base, work, err_log;
  std::vector<size_t> sizes = {1000, 10000};
  std::vector<unsigned> budgets = {1000, 2000, 8000};
  int runs = 31;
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
  const std::string ours_data = s.work + "/ours-" + std::to_string(n);
  Server ours(s.halvex, ours_data, s.err_log);
  std::optional<Server> base;
  if (with_base) base.emplace(s.base, s.work + "/base-" + std::to_string(n), s.err_log);
  const double ours_sync = sync_notes(ours, tree);
  const double base_sync = with_base ? sync_notes(*base, tree) : 0;
  std::printf("\n%zu notes: synced in %.0f ms%s (untimed for the ratios)\n", n, ours_sync,
              with_base ? fmt(", base %.0f ms", base_sync).c_str() : "");
  // What the sync wrote goes to disk now, not under the timed runs.
  ::sync();
  const Stored stored = stored_documents(ours_data);
  halvex::scoring::QueryAnalysis analysis = halvex::scoring::analyze_query(kFloorIntent);
  analysis.term_finder = halvex::scoring::NeedleFinder::for_many(analysis.terms);
  // The first searches and assemblies of a server open what later ones
  // reuse, and the floor's first runs fault in its pages.
  for (int k = 0; k < 3; ++k) {
    for (const Server* server : {&ours, with_base ? &*base : nullptr}) {
      if (server == nullptr) continue;
      must(*server, "/api/v1/search", search_body("warm-search", "river"));
      must(*server, "/api/v1/assemble", assemble_body("warm-assemble-" + std::to_string(k), "river", 2000));
    }
    (void)floor_once(stored.documents, analysis);
  }
  std::printf("  floor: %zu stored documents\n", stored.documents.size());

  std::printf("  %-6s %6s %12s %10s %10s %8s %8s", "intent", "budget", "assemble ms", "floor ms", "search ms", "/floor",
              "paired");
  if (with_base) std::printf(" %12s %10s %9s %7s", "base asm ms", "search ms", "ours/base", "same");
  std::printf(" %16s\n", "load");
  std::vector<double> floors;
  for (unsigned budget : s.budgets) {
    for (const std::string intent : {"river", "beta"}) {
      const bool floored = intent == kFloorIntent;
      Timing o, b;
      std::vector<double> floor_ms, paired;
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
        const auto floor = [&] {
          if (!floored) return;
          const FloorRun f = floor_once(stored.documents, analysis);
          size_t items = 0;
          const uint64_t recorded = recorded_tokens(stored, id, &items);
          if (f.tokens != recorded || items != stored.documents.size()) {
            die("the floor counted " + std::to_string(f.tokens) + " tokens in " +
                std::to_string(stored.documents.size()) + " documents, the decision record " +
                std::to_string(recorded) + " in " + std::to_string(items) + " items");
          }
          floor_ms.push_back(f.ms);
          // Each assembly over the floor run right after it: steadier than
          // the ratio of p50s when the machine drifts.
          paired.push_back(o.assemble.back() / f.ms);
        };
        if (r % 2 == 0 || !with_base) {
          run(ours, o, ours_answer);
          floor();
          if (with_base) run(*base, b, base_answer);
        } else {
          if (with_base) run(*base, b, base_answer);
          run(ours, o, ours_answer);
          floor();
        }
        differing += with_base && ours_answer != base_answer;
      }
      const double oa = median(o.assemble), os = median(o.search), of = median(floor_ms);
      std::printf("  %-6s %6u %12.1f %10s %10.2f %8s %8s", intent.c_str(), budget, oa,
                  floored ? fmt("%.1f", of).c_str() : "-", os, floored ? fmt("%.2fx", oa / of).c_str() : "-",
                  floored ? fmt("%.2fx", median(paired)).c_str() : "-");
      if (with_base) {
        const double ba = median(b.assemble), bs = median(b.search);
        std::printf(" %12.1f %10.2f %8.3fx %7s", ba, bs, oa / ba,
                    differing == 0 ? "yes" : fmt("%.0f DIFF", static_cast<double>(differing)).c_str());
        if (floored) {
          summary("assemble " + std::to_string(n) + " notes budget " + std::to_string(budget) + " (" + intent +
                      ") vs base build",
                  oa, ba);
        }
      }
      std::printf(" %16s\n", loadavg().c_str());
      std::fflush(stdout);
      if (floored) {
        summary("assemble " + std::to_string(n) + " notes budget " + std::to_string(budget) + " (" + intent +
                    ") vs floor",
                oa, of);
      }
    }
  }

  // The searches behind a looping assembly, ours then the base's.
  constexpr int kSearches = 60;
  const Waits w = searches_behind_assemblies(ours, stored, std::to_string(n), kSearches);
  std::printf("  searches behind a looping assembly (%s, budget %u): p50 %.1f ms, p99 %.1f ms (%zu assemblies)",
              std::string(kFloorIntent).c_str(), kFloorBudget, w.p50, w.p99, w.assemblies);
  if (with_base) {
    const Stored base_stored = stored_documents(s.work + "/base-" + std::to_string(n));
    const Waits bw = searches_behind_assemblies(*base, base_stored, std::to_string(n), kSearches);
    std::printf("; base p50 %.1f ms, p99 %.1f ms (%zu assemblies)", bw.p50, bw.p99, bw.assemblies);
  }
  std::printf("\n");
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
  std::printf("assemble: %s%s%s; p50 of %d runs, each request on a fresh connection; /floor = assemble time over "
              "the floor's, the least work of the same assembly in this process (goal <= 1.3x); load = 1/5/15-minute "
              "load average of %ld cores\n",
              s.halvex.c_str(), s.base.empty() ? "" : " beside the base build ", s.base.c_str(), s.runs,
              ::sysconf(_SC_NPROCESSORS_ONLN));
  for (size_t n : s.sizes) at_size(s, n);
  std::error_code ec;
  fsys::remove_all(s.work, ec);
  std::printf("\n");
  for (const auto& row : g_summary) std::fputs(row.c_str(), stdout);
  return 0;
}
