// Lexical search over generated corpora of 1,000, 10,000 and 50,000
// documents of about 3 KB each, in a partition without model providers,
// beside SQLite FTS5 ranked with bm25() over the very same documents: p50 and
// p99 of a common-term query, an anchor query and a query that matches
// nothing, with the ratio of the p50s; the first search after the partition
// opens again; the lexical index's rebuild time; the process's RSS after a
// number of searches.
//
// Each round runs every query once on each side, one right after the other,
// so both see the same machine while other work comes and goes.
//
// By default 50,000 documents run in a shorter mode (fewer rounds, no
// rebuild, memory read after 300 searches) so that the whole bench stays
// short; --rounds, --rebuild and --searches=1000 give the full measure.
//
//   bench_search [--sizes=1000,10000,50000] [--rounds=N] [--searches=N] [--rebuild]
//                [--queries=common,anchor,no_match]
#include <sqlite3.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "search/retrieval.h"
#include "storage/ids.h"
#include "storage/store.h"

namespace {

namespace fsys = std::filesystem;
using halvex::Store;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_search: %s\n", what.c_str());
  std::exit(1);
}

// xorshift64*: the corpus is the same on every run and machine.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Words drawn from a Zipf-like distribution over a vocabulary of common
// English words followed by made-up ones (built without "z" or "q", so the
// no-match query cannot occur).
class Corpus {
 public:
  Corpus() {
    const char* common[] = {"system", "the",    "data",      "config", "and",    "value",  "request", "file",
                            "server", "client", "error",     "index",  "partition", "record", "memory", "search",
                            "token",  "update", "return",    "option", "module", "thread", "buffer", "query"};
    for (const char* w : common) vocab_.emplace_back(w);
    const char* onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w"};
    const char* nuclei[] = {"a", "e", "i", "o", "u", "ai", "ou"};
    Rng rng{0x5eed};
    while (vocab_.size() < 6000) {
      std::string w;
      const int syllables = 2 + static_cast<int>(rng.next() % 3);
      for (int i = 0; i < syllables; ++i) {
        w += onsets[rng.next() % 16];
        w += nuclei[rng.next() % 7];
      }
      vocab_.push_back(w);
    }
    double total = 0;
    for (size_t r = 0; r < vocab_.size(); ++r) {
      total += 1.0 / std::pow(static_cast<double>(r + 1), 1.05);
      cumulative_.push_back(total);
    }
    for (auto& c : cumulative_) c /= total;
  }

  // About 3 KB of sentences; one document in a hundred names Store::open.
  std::string document(size_t i) const {
    Rng rng{0x9e3779b97f4a7c15ULL ^ (i * 0x100000001b3ULL) ^ 1};
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    size_t words = 0;
    const size_t anchor_at = i % 100 == 7 ? 40 + rng.next() % 300 : SIZE_MAX;
    while (text.size() < 3000) {
      if (words == anchor_at) text += "calls Store::open ";
      const std::string& w = vocab_[pick(rng.unit())];
      if (words % 12 == 0) {
        std::string cap = w;
        cap[0] = static_cast<char>(cap[0] - 32);
        text += cap;
      } else {
        text += w;
      }
      ++words;
      text += words % 12 == 0 ? (words % 60 == 0 ? ".\n" : ". ") : " ";
    }
    text += "\n";
    return text;
  }

 private:
  size_t pick(double u) const {
    return static_cast<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
  }
  std::vector<std::string> vocab_;
  std::vector<double> cumulative_;
};

struct Query {
  const char* name;
  const char* ours;
  // The same intent for FTS5: every query word OR-ed, the anchor as a phrase.
  const char* fts5;
};
constexpr Query kQueries[] = {
    {"common", "system config", "system OR config"},
    {"anchor", "how does `Store::open` work", "how OR does OR \"store open\" OR work"},
    {"no_match", "zebra quokka", "zebra OR quokka"},
};

// The FTS5 side: an in-memory table of the same documents and one prepared
// statement, its top 10 (uri and text) fetched on every call.
class Fts5 {
 public:
  Fts5() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) fail("sqlite3_open failed");
    exec("CREATE VIRTUAL TABLE docs USING fts5(uri UNINDEXED, body)");
    exec("BEGIN");
    prepare("INSERT INTO docs(uri, body) VALUES (?1, ?2)", &insert_);
    prepare("SELECT uri, body, bm25(docs) FROM docs WHERE docs MATCH ?1 ORDER BY bm25(docs) LIMIT 10", &select_);
  }
  ~Fts5() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }

  void add(const std::string& uri, const std::string& text) {
    sqlite3_bind_text(insert_, 1, uri.data(), static_cast<int>(uri.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) fail(std::string("insert: ") + sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
  }
  void commit() { exec("COMMIT"); }
  double database_mib() {
    sqlite3_stmt* s = nullptr;
    double bytes = 0;
    if (sqlite3_prepare_v2(db_, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", -1, &s,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      bytes = sqlite3_column_double(s, 0);
    }
    sqlite3_finalize(s);
    return bytes / (1 << 20);
  }

  size_t search(const char* match) {
    sqlite3_bind_text(select_, 1, match, -1, SQLITE_STATIC);
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
      // Read the columns as a caller would.
      (void)sqlite3_column_text(select_, 0);
      (void)sqlite3_column_text(select_, 1);
      (void)sqlite3_column_double(select_, 2);
      ++rows;
    }
    if (rc != SQLITE_DONE) fail(std::string("search: ") + sqlite3_errmsg(db_));
    sqlite3_reset(select_);
    return rows;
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

Took time_of(const std::function<size_t()>& run, size_t& hits) {
  const double c0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  hits = run();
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

}  // namespace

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

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1000, 10000, 50000};
  int rounds_override = 0;
  size_t searches_override = 0;
  bool rebuild_always = false;
  std::string only;  // ",name,name,": the queries to run, all when empty
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes = parse_sizes(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--queries=", 10) == 0) {
      only = std::string(",") + (argv[i] + 10) + ",";
    } else if (std::strncmp(argv[i], "--searches=", 11) == 0) {
      searches_override = std::strtoul(argv[i] + 11, nullptr, 10);
    } else if (std::strcmp(argv[i], "--rebuild") == 0) {
      rebuild_always = true;
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds_override = std::atoi(argv[i] + 9);
    } else {
      fail(std::string("unknown argument ") + argv[i]);
    }
  }
  const fsys::path root = fsys::temp_directory_path() / ("halvex-bench-search-" + std::to_string(::getpid()));
  const Corpus corpus;
  const halvex::contract::PartitionKey key{"bench", "user", std::nullopt};

  std::printf(
      "search: ms per query, rounds interleave both sides; ratio = ours p50 / fts5 p50;\n"
      "  cpu = p50 of the process's CPU time; first = our first search after the partition opens again\n");
  std::printf("%-6s %-9s %9s %9s %9s %9s %7s %9s %9s %7s %9s %5s %5s\n", "docs", "query", "ours p50", "ours p99",
              "fts5 p50", "fts5 p99", "ratio", "ours cpu", "fts5 cpu", "ratio", "first", "hits", "fts5");
  for (size_t n : sizes) {
    fsys::remove_all(root);
    const bool large = n > 10000;
    const bool rebuild = rebuild_always || !large;
    const size_t searches_wanted = searches_override > 0 ? searches_override : large ? 300 : 1000;
    auto peer = std::make_unique<Fts5>();
    // The documents are written once through the store, in one batch as a
    // sync writes them (files, index and id map).
    {
      auto store = Store::open_partition_with_bundle(root.string(), key, std::nullopt, false);
      if (!store.ok()) fail(store.error());
      store->begin_batch();
      for (size_t i = 0; i < n; ++i) {
        const std::string uri = "pellor://resources/bench/doc-" + std::to_string(i) + ".md";
        const std::string text = corpus.document(i);
        if (auto w = store->put_document(uri, text, "resource", halvex::ids::kDocumentLevel); !w.ok()) {
          fail(w.error());
        }
        peer->add(uri, text);
      }
      if (auto w = store->end_batch(); !w.ok()) fail(w.error());
      peer->commit();
      // Rebuilt from the documents at the next open.
      if (rebuild) fsys::remove(store->root() + "/indexes/lexical.sqlite");
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<Store> store;
    {
      auto opened = Store::open_partition_with_bundle(root.string(), key, std::nullopt, false);
      if (!opened.ok()) fail(opened.error());
      store.emplace(std::move(opened).value());
    }
    const double rebuild_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const auto reopen = [&] {
      store.reset();
      auto opened = Store::open_partition_with_bundle(root.string(), key, std::nullopt, false);
      if (!opened.ok()) fail(opened.error());
      store.emplace(std::move(opened).value());
    };

    Worker peer_thread;
    const auto ours = [&](const Query& q) {
      halvex::contract::SearchRequest req;
      req.meta.request_id = "bench";
      req.meta.partition = store->partition().key;
      req.query = q.ours;
      req.limit = 10;
      auto r = halvex::retrieval::execute_search(*store, req, {});
      if (!r.ok()) fail(r.error());
      return r->response.hits.size();
    };

    const int rounds = rounds_override > 0 ? rounds_override : n <= 1000 ? 100 : n <= 10000 ? 40 : 12;
    struct Series {
      std::vector<double> ours, peer, ours_cpu, peer_cpu, first;
      size_t hits = 0, peer_hits = 0;
    };
    std::vector<Series> series(std::size(kQueries));
    const auto wanted = [&](size_t q) { return only.empty() || only.find(std::string(",") + kQueries[q].name + ",") != std::string::npos; };
    size_t searches = 0;
    for (int round = -1; round < rounds; ++round) {  // round -1 warms both sides up
      for (size_t q = 0; q < std::size(kQueries); ++q) {
        if (!wanted(q)) continue;
        Series& s = series[q];
        const Took mine = time_of([&] { return ours(kQueries[q]); }, s.hits);
        ++searches;
        Took theirs;
        peer_thread.run([&] { theirs = time_of([&] { return peer->search(kQueries[q].fts5); }, s.peer_hits); });
        if (round < 0) continue;
        s.ours.push_back(mine.wall_ms);
        s.peer.push_back(theirs.wall_ms);
        s.ours_cpu.push_back(mine.cpu_ms);
        s.peer_cpu.push_back(theirs.cpu_ms);
      }
    }
    // The first search after the partition opens again, a few times.
    for (int k = 0; k < 3; ++k) {
      for (size_t q = 0; q < std::size(kQueries); ++q) {
        if (!wanted(q)) continue;
        reopen();
        size_t hits = 0;
        series[q].first.push_back(time_of([&] { return ours(kQueries[q]); }, hits).wall_ms);
        if (hits != series[q].hits) fail("answers after reopening differ in size");
      }
    }
    // Up to 1,000 searches in all before the memory is read.
    for (size_t q = 0; searches < searches_wanted; q = (q + 1) % std::size(kQueries)) {
      if (!wanted(q)) continue;
      size_t hits = 0;
      (void)time_of([&] { return ours(kQueries[q]); }, hits);
      ++searches;
    }
    for (size_t q = 0; q < std::size(kQueries); ++q) {
      if (!wanted(q)) continue;
      const Series& s = series[q];
      const double p50 = percentile(s.ours, 0.5), peer50 = percentile(s.peer, 0.5);
      const double cpu50 = percentile(s.ours_cpu, 0.5), peer_cpu50 = percentile(s.peer_cpu, 0.5);
      std::printf("%-6zu %-9s %9.3f %9.3f %9.3f %9.3f %6.2fx %9.3f %9.3f %6.2fx %9.3f %5zu %5zu\n", n,
                  kQueries[q].name, p50, percentile(s.ours, 0.99), peer50, percentile(s.peer, 0.99), p50 / peer50,
                  cpu50, peer_cpu50, cpu50 / peer_cpu50, percentile(s.first, 0.5), s.hits, s.peer_hits);
    }
    const auto [rss, hwm] = rss_mib();
    const double fts5_mib = peer->database_mib();
    std::error_code ec;
    const double index_mib =
        static_cast<double>(fsys::file_size(store->root() + "/indexes/lexical.sqlite", ec)) / (1 << 20);
    if (rebuild) {
      std::printf("%-6zu index rebuilt in %.0f ms\n", n, rebuild_ms);
    }
    // The peer's database lives in this process too: what is ours is the
    // RSS less its size.
    std::printf("%-6zu index %.1f MiB on disk; fts5 database %.1f MiB (in memory, in this process); RSS %.1f MiB, "
                "peak %.1f MiB after %zu searches; less the fts5 database %.1f MiB (goal < 2 x fts5 + 100 = %.1f)\n",
                n, index_mib, fts5_mib, rss, hwm, searches, rss - fts5_mib, 2 * fts5_mib + 100);
    std::fflush(stdout);
    store.reset();
    peer.reset();
  }
  fsys::remove_all(root);
  return 0;
}
