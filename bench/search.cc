// Lexical search over generated notes of 1 to 3 KB (bench/realistic_corpus.h),
// 1,000 and 10,000 of them (50,000 with --full), synced as a directory
// resource into a partition without model providers, so that it holds what
// a user's does: the notes and each directory's overview and abstract files.
// Beside it SQLite FTS5 ranked with bm25() over every text the sync stored,
// in a database on disk in WAL mode. Each side answers as a server would:
// ours through ContextRuntime::search and the answer's compact JSON (the
// body HTTP sends), the peer through its prepared statement and a JSON array
// of its top 10.
//
// Per query: p50 and p99 on each side and the ratio of the p50s (ours/peer
// time: lower is better); the JSON answer's size; the first search after the
// partition opens again, the open included (and the peer's first query after
// opening its database); the index's rebuild time; the process's RSS after
// 1,000 searches. Then the search goals, each marked met or MISSED.
//
// Each round runs every query once on each side, one right after the other,
// so both see the same machine while other work comes and goes.
//
//   bench_search [--full] [--sizes=1000,10000,50000] [--rounds=N] [--searches=N] [--rebuild]
//                [--queries=common,mid,identifier,anchor,real_1,real_2,no_match]
#include <spawn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/json.h"
#include "realistic_corpus.h"
#include "runtime/runtime.h"
#include "storage/store.h"
#include "sync_peer.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using halvex::ContextRuntime;
using halvex::Store;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_search: %s\n", what.c_str());
  std::exit(1);
}

struct Query {
  const char* name;
  const char* ours;
  // The same intent for FTS5: the words ours ranks with (stop words left
  // out) OR-ed, an anchor or identifier as a phrase of its words.
  const char* fts5;
};
constexpr Query kQueries[] = {
    {"common", "system config", "system OR config"},
    {"mid", "tombstone", "tombstone"},
    {"identifier", "retry_budget_ms", "\"retry budget ms\""},
    {"anchor", "how does `Store::open` work", "how OR does OR \"store open\" OR work"},
    {"real_1", "how does the server recover after a crash", "how OR does OR server OR recover OR after OR crash"},
    {"real_2", "where is the cache size configured", "where OR cache OR size OR configured"},
    {"no_match", "zebra quokka", "zebra OR quokka"},
};

void append_json_string(std::string& out, const unsigned char* s) {
  out += '"';
  for (; s && *s; ++s) {
    const unsigned char c = *s;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The FTS5 side: a table of the same notes in a database file in WAL mode,
// and one prepared statement whose top 10 (uri, text and score) are written
// as a JSON array on every call.
class Fts5 {
 public:
  explicit Fts5(const std::string& path) : path_(path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("sqlite3_open failed");
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts5(uri UNINDEXED, body)");
    prepare("SELECT uri, body, bm25(docs) FROM docs WHERE docs MATCH ?1 ORDER BY bm25(docs) LIMIT 10", &select_);
  }
  ~Fts5() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }

  void begin() {
    exec("BEGIN");
    prepare("INSERT INTO docs(uri, body) VALUES (?1, ?2)", &insert_);
  }
  void add(const std::string& uri, const std::string& text) {
    sqlite3_bind_text(insert_, 1, uri.data(), static_cast<int>(uri.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) fail(std::string("insert: ") + sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
  }
  void commit() { exec("COMMIT"); }

  // Answers the JSON body; `rows` gets the number of hits.
  std::string search(const char* match, size_t& rows) {
    sqlite3_bind_text(select_, 1, match, -1, SQLITE_STATIC);
    std::string out = "[";
    rows = 0;
    int rc;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
      out += rows ? ",{\"uri\":" : "{\"uri\":";
      append_json_string(out, sqlite3_column_text(select_, 0));
      out += ",\"content\":";
      append_json_string(out, sqlite3_column_text(select_, 1));
      char score[40];
      std::snprintf(score, sizeof score, ",\"score\":%.17g}", sqlite3_column_double(select_, 2));
      out += score;
      ++rows;
    }
    out += "]";
    if (rc != SQLITE_DONE) fail(std::string("search: ") + sqlite3_errmsg(db_));
    sqlite3_reset(select_);
    return out;
  }

 private:
  void exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "?";
      sqlite3_free(msg);
      fail(text);
    }
  }
  void prepare(const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db_));
  }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

struct Took {
  double wall_ms, cpu_ms;
};

// CPU time of the whole process: our search shares its work out to threads.
double cpu_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Took time_of(const std::function<void()>& run) {
  const double c0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  run();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return Took{wall, cpu_ms() - c0};
}

// One thread kept for the peer's whole life, so that it allocates from a
// malloc arena of its own: memory our search (and its threads) has just
// freed would otherwise make the peer's allocations pay for its tidying.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void run(const std::function<void()>& job) {
    std::unique_lock<std::mutex> lock(mu_);
    job_ = &job;
    cv_.notify_all();
    cv_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_ != nullptr; });
      if (stop_) return;
      (*job_)();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(xs.size())));
  return xs[std::min(xs.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::vector<size_t> parse_sizes(const char* text) {
  std::vector<size_t> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(std::strtoul(p, &end, 10));
    if (end == p || out.back() == 0) fail(std::string("bad --sizes: ") + text);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// VmRSS and VmHWM of the process, in MiB.
std::pair<double, double> rss_mib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  double rss = 0, hwm = 0;
  if (f == nullptr) return {0, 0};
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long kb = 0;
    if (std::sscanf(line, "VmRSS: %lu kB", &kb) == 1) rss = static_cast<double>(kb) / 1024;
    if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) hwm = static_cast<double>(kb) / 1024;
  }
  std::fclose(f);
  return {rss, hwm};
}

// Bytes of the files whose names start with `prefix` in `dir` (a database
// and its -wal and -shm files).
double files_mib(const fsys::path& dir, const std::string& prefix) {
  std::error_code ec;
  uintmax_t bytes = 0;
  for (const auto& e : fsys::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0 && e.is_regular_file(ec)) bytes += e.file_size(ec);
  }
  return static_cast<double>(bytes) / (1 << 20);
}

struct Series {
  std::vector<double> ours, peer, ours_cpu, peer_cpu, first, peer_first;
  size_t hits = 0, peer_hits = 0, json = 0, peer_json = 0;
};

struct Goal {
  std::string text;
  bool met;
};

// Writes the tree of `n` notes under `root`, syncs it into root/data and
// gives the peer every stored text; then, with `rebuild`, times the lexical
// index's rebuild from the stored texts at the next open.
void build(const fsys::path& root, size_t n, bool rebuild, const halvex::contract::PartitionKey& key) {
  const fsys::path peer_path = root / "fts5.sqlite";
  // The notes are written as a tree and synced as a resource, so that the
  // partition holds what a user's does (the notes and each directory's
  // overview and abstract files); the peer gets every text stored under
  // pellor://resources, the same texts the index holds.
  const std::string tree = (root / "tree").string();
  if (!halvex::bench::write_tree(tree, n)) fail("cannot write the tree");
  std::string partition_root;
  double sync_ms = 0;
  size_t peer_docs = 0;
  {
    auto store = Store::open_partition_with_bundle((root / "data").string(), key, std::nullopt, false);
    if (!store.ok()) fail(store.error());
    partition_root = store->root();
    auto rt = ContextRuntime::initialize(std::move(store).value());
    if (!rt.ok()) fail(rt.error().message);
    halvex::contract::RequestMeta meta;
    meta.request_id = "bench";
    meta.partition = key;
    halvex::contract::ResourceSpec spec;
    spec.resource_id = "bench";
    spec.kind = halvex::contract::ResourceKind::Directory;
    spec.source = {halvex::contract::ResourceSourceKind::Directory, tree, "d1", "d1"};
    spec.scopes = {"workspace"};
    sync_ms = time_of([&] {
                if (auto r = (*rt)->register_resource(meta, spec); !r.ok()) fail(r.error().message);
                if (auto r = (*rt)->sync_resource(meta, "bench", "d1", "d1"); !r.ok()) fail(r.error().message);
              }).wall_ms;
  }
  {
    Fts5 peer(peer_path.string());
    peer.begin();
    const fsys::path stored = fsys::path(partition_root) / "pellor" / "resources";
    std::string text;
    for (const auto& e : fsys::recursive_directory_iterator(stored)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name.ends_with(".tmp")) continue;
      if (!halvex::bench::read_file(e.path().string(), text)) fail("cannot read " + e.path().string());
      peer.add("pellor://resources/" + fsys::relative(e.path(), stored).string(), text);
      ++peer_docs;
    }
    peer.commit();
  }
  const fsys::path indexes = fsys::path(partition_root) / "indexes";
  std::printf("%-6zu notes synced as a resource in %.0f ms: %zu texts stored (notes, overview and abstract files), all "
              "in both indexes; lexical index %.1f MiB on disk\n",
              n, sync_ms, peer_docs, files_mib(indexes, "lexical"));
  if (!rebuild) return;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(indexes, ec)) {
    if (e.path().filename().string().rfind("lexical", 0) == 0) fsys::remove(e.path(), ec);
  }
  const double ms = time_of([&] {
                      auto store = Store::open_partition_with_bundle((root / "data").string(), key, std::nullopt, false);
                      if (!store.ok()) fail(store.error());
                      auto rt = ContextRuntime::initialize(std::move(store).value());
                      if (!rt.ok()) fail(rt.error().message);
                    }).wall_ms;
  std::printf("%-6zu index rebuilt from the stored texts in %.0f ms\n", n, ms);
}

}  // namespace

int main(int argc, char** argv) {
  // Each line as it is printed: bench/run shows the output through a pipe,
  // and a run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<size_t> sizes = {1000, 10000};
  int rounds_override = 0;
  size_t searches_wanted = 1000;
  bool rebuild_always = false;
  std::string only;  // ",name,name,": the queries to run, all when empty
  std::string build_root;  // the child's part: build one partition and end
  size_t build_n = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--build-root=", 13) == 0) {
      build_root = argv[i] + 13;
    } else if (std::strncmp(argv[i], "--build=", 8) == 0) {
      build_n = std::strtoul(argv[i] + 8, nullptr, 10);
    } else if (std::strcmp(argv[i], "--no-rebuild") == 0) {
      rebuild_always = false;
    } else if (std::strcmp(argv[i], "--full") == 0) {
      sizes = {1000, 10000, 50000};
    } else if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes = parse_sizes(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--queries=", 10) == 0) {
      only = std::string(",") + (argv[i] + 10) + ",";
    } else if (std::strncmp(argv[i], "--searches=", 11) == 0) {
      searches_wanted = std::strtoul(argv[i] + 11, nullptr, 10);
    } else if (std::strcmp(argv[i], "--rebuild") == 0) {
      rebuild_always = true;
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds_override = std::atoi(argv[i] + 9);
    } else {
      fail(std::string("unknown argument ") + argv[i]);
    }
  }
  for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"}) ::unsetenv(v);
  const fsys::path root = fsys::temp_directory_path() / ("halvex-bench-search-" + std::to_string(::getpid()));
  const halvex::contract::PartitionKey key{"bench", "user", std::nullopt};
  if (!build_root.empty()) {
    build(build_root, build_n, rebuild_always, key);
    return 0;
  }
  const auto wanted = [&](size_t q) {
    return only.empty() || only.find(std::string(",") + kQueries[q].name + ",") != std::string::npos;
  };

  std::printf(
      "search: ms per query over notes of 1-3 KB; rounds interleave both sides; ratio = ours/peer time (lower is "
      "better)\n"
      "  ours = ContextRuntime::search + its compact JSON; peer = SQLite FTS5 bm25 top 10 on disk (WAL) + a JSON "
      "array\n"
      "  cpu = p50 of the process's CPU time; first = the first search after the partition opens again, the open\n"
      "  included (peer: opening its database + the first query); json = answer bytes\n");
  std::printf("%-6s %-10s %8s %8s %8s %8s %7s %8s %8s %7s %8s %8s %7s %5s %5s %8s %6s\n", "docs", "query", "ours p50",
              "ours p99", "peer p50", "peer p99", "ratio", "ours cpu", "peer cpu", "ratio", "first", "pfirst", "ratio",
              "hits", "peer", "json", "pjson");
  std::map<size_t, std::vector<Series>> all;
  // Rows for bench/run's closing table: every query at the largest size,
  // the common query at the others.
  std::map<size_t, std::vector<std::string>> summary;
  std::vector<Goal> goals;
  for (size_t n : sizes) {
    fsys::remove_all(root);
    fsys::create_directories(root);
    const bool large = n > 10000;
    const bool rebuild = rebuild_always || !large;
    const fsys::path peer_path = root / "fts5.sqlite";
    // Built by a process of its own, so that this one searches as a server
    // does after a start: its heap has not grown through the sync.
    {
      const std::string self = fsys::read_symlink("/proc/self/exe").string();
      std::string root_arg = "--build-root=" + root.string(), n_arg = "--build=" + std::to_string(n);
      std::string rebuild_arg = rebuild ? "--rebuild" : "--no-rebuild";
      char* child_argv[] = {const_cast<char*>(self.c_str()), root_arg.data(), n_arg.data(), rebuild_arg.data(),
                            nullptr};
      std::fflush(stdout);
      pid_t pid = 0;
      int st = 0;
      if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, child_argv, environ) != 0 ||
          ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fail("building the partition failed");
      }
    }
    std::shared_ptr<ContextRuntime> runtime;
    const auto open = [&] {
      runtime.reset();
      auto store = Store::open_partition_with_bundle((root / "data").string(), key, std::nullopt, false);
      if (!store.ok()) fail(store.error());
      auto rt = ContextRuntime::initialize(std::move(store).value());
      if (!rt.ok()) fail(rt.error().message);
      runtime = std::move(rt).value();
    };
    open();
    auto peer = std::make_unique<Fts5>(peer_path.string());

    const auto ours = [&](const Query& q, Series& s) {
      halvex::contract::SearchRequest req;
      req.meta.request_id = "bench";
      req.meta.partition = key;
      req.query = q.ours;
      req.limit = 10;
      auto r = runtime->search(req);
      if (!r.ok()) fail(r.error().message);
      s.json = halvex::contract::to_json_compact(r.value()).size();
      s.hits = r->hits.size();
    };
    const auto theirs = [&](const Query& q, Series& s) { s.peer_json = peer->search(q.fts5, s.peer_hits).size(); };

    Worker peer_thread;
    const int rounds = rounds_override > 0 ? rounds_override : 100;
    std::vector<Series>& series = all[n];
    series.assign(std::size(kQueries), {});
    size_t searches = 0;
    for (int round = -1; round < rounds; ++round) {  // round -1 warms both sides up
      for (size_t q = 0; q < std::size(kQueries); ++q) {
        if (!wanted(q)) continue;
        Series& s = series[q];
        const Took mine = time_of([&] { ours(kQueries[q], s); });
        ++searches;
        Took peers;
        peer_thread.run([&] { peers = time_of([&] { theirs(kQueries[q], s); }); });
        if (round < 0) continue;
        s.ours.push_back(mine.wall_ms);
        s.peer.push_back(peers.wall_ms);
        s.ours_cpu.push_back(mine.cpu_ms);
        s.peer_cpu.push_back(peers.cpu_ms);
      }
    }
    // The first search after the partition opens again, a few times; the
    // peer's first query after its database opens again likewise.
    for (int k = 0; k < 3; ++k) {
      for (size_t q = 0; q < std::size(kQueries); ++q) {
        if (!wanted(q)) continue;
        Series& s = series[q];
        const size_t hits = s.hits, peer_hits = s.peer_hits;
        runtime.reset();
        s.first.push_back(time_of([&] {
                            open();
                            ours(kQueries[q], s);
                          }).wall_ms);
        ++searches;
        Took peers;
        peer_thread.run([&] {
          peer.reset();
          peers = time_of([&] {
            peer = std::make_unique<Fts5>(peer_path.string());
            theirs(kQueries[q], s);
          });
        });
        s.peer_first.push_back(peers.wall_ms);
        if (hits != s.hits || peer_hits != s.peer_hits) fail("answers after reopening differ in size");
      }
    }
    // 1,000 searches in all before the memory is read.
    for (size_t q = 0; searches < searches_wanted; q = (q + 1) % std::size(kQueries)) {
      if (!wanted(q)) continue;
      Series scratch;
      ours(kQueries[q], scratch);
      ++searches;
    }
    for (size_t q = 0; q < std::size(kQueries); ++q) {
      if (!wanted(q)) continue;
      const Series& s = series[q];
      const double p50 = percentile(s.ours, 0.5), peer50 = percentile(s.peer, 0.5);
      const double cpu50 = percentile(s.ours_cpu, 0.5), peer_cpu50 = percentile(s.peer_cpu, 0.5);
      const double first = percentile(s.first, 0.5), peer_first = percentile(s.peer_first, 0.5);
      std::printf("%-6zu %-10s %8.3f %8.3f %8.3f %8.3f %6.2fx %8.3f %8.3f %6.2fx %8.2f %8.2f %6.2fx %5zu %5zu %8zu %6zu\n",
                  n, kQueries[q].name, p50, percentile(s.ours, 0.99), peer50, percentile(s.peer, 0.99), p50 / peer50,
                  cpu50, peer_cpu50, cpu50 / peer_cpu50, first, peer_first, first / peer_first, s.hits, s.peer_hits,
                  s.json, s.peer_json);
      char row[160];
      std::snprintf(row, sizeof row, "SUMMARY|search %zu %s p50|%.3f ms|%.3f ms|%.3f\n", n, kQueries[q].name, p50,
                    peer50, p50 / peer50);
      summary[n].push_back(row);
      if (q == 0) {
        std::snprintf(row, sizeof row, "SUMMARY|search %zu %s first after open|%.2f ms|%.2f ms|%.3f\n", n,
                      kQueries[q].name, first, peer_first, first / peer_first);
        summary[n].push_back(row);
      }
    }
    const auto [rss, hwm] = rss_mib();
    const double fts5_mib = files_mib(root, "fts5.sqlite");
    // The process also built the corpus, and the peer's connection keeps
    // SQLite's default page cache (2 MB) here; bench/index_cost.sh reads a
    // server's own.
    std::printf("%-6zu fts5 database %.1f MiB on disk; this process's RSS %.1f MiB, peak %.1f MiB after %zu searches "
                "(goal <= 2 x fts5 + 100 = %.1f)\n",
                n, fts5_mib, rss, hwm, searches, 2 * fts5_mib + 100);
    std::fflush(stdout);
    runtime.reset();
    peer.reset();

    // The goals at 10,000 notes and more.
    if (n < 10000) continue;
    const auto p50 = [&](size_t q, bool mine) { return percentile(mine ? series[q].ours : series[q].peer, 0.5); };
    char line[256];
    for (size_t q = 0; q < std::size(kQueries); ++q) {
      if (!wanted(q)) continue;
      const std::string name = kQueries[q].name;
      const double ratio = p50(q, true) / p50(q, false);
      if (name == "common") {
        std::snprintf(line, sizeof line, "%zu %s: ours/peer p50 %.2fx <= 1.5x", n, name.c_str(), ratio);
        goals.push_back({line, ratio <= 1.5});
      } else if (name == "anchor" || name == "no_match") {
        const double bound = std::max(3 * p50(q, false), wanted(0) ? p50(0, false) : 0.0);
        std::snprintf(line, sizeof line, "%zu %s: ours p50 %.3f ms <= max(3 x peer, peer's common p50) = %.3f ms", n,
                      name.c_str(), p50(q, true), bound);
        goals.push_back({line, p50(q, true) <= bound});
      }
      if (n >= 50000) {
        const double p99 = percentile(series[q].ours, 0.99);
        std::snprintf(line, sizeof line, "%zu %s: ours p99 %.3f ms <= 2 x p50 = %.3f ms (%zu samples)", n,
                      name.c_str(), p99, 2 * p50(q, true), series[q].ours.size());
        goals.push_back({line, p99 <= 2 * p50(q, true) && series[q].ours.size() >= 100});
        if (all.count(10000)) {
          const double growth = p50(q, true) / percentile(all[10000][q].ours, 0.5);
          std::snprintf(line, sizeof line, "10000->%zu %s: ours p50 growth %.2fx <= 5x", n, name.c_str(), growth);
          goals.push_back({line, growth <= 5});
        }
      }
    }
    std::snprintf(line, sizeof line, "%zu RSS %.1f MiB <= 2 x fts5 + 100 = %.1f MiB", n, rss, 2 * fts5_mib + 100);
    goals.push_back({line, rss <= 2 * fts5_mib + 100});
  }
  fsys::remove_all(root);
  for (const auto& [n, rows] : summary) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (n == summary.rbegin()->first || i < 2) std::fputs(rows[i].c_str(), stdout);
    }
  }
  if (!goals.empty()) {
    std::printf("goals:\n");
    for (const Goal& g : goals) std::printf("  %-6s %s\n", g.met ? "met" : "MISSED", g.text.c_str());
  }
  return 0;
}
