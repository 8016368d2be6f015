// Opening an engine directory and replaying its rows: N = 100,000 rows of
// D = 1024, beside a raw leveldb iteration over the same table in the same
// run, with the peak resident memory of each. Also one single-record upsert
// beside leveldb's own synchronous put of a row of the same size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "gh_engine.h"

namespace {

// The fixture writes kRows rows in upserts of kBatch, so 100,000 / 1,000 = 100 calls.
constexpr int kRows = 100000;
constexpr int kDim = 1024;
constexpr int kBatch = 1000;
// The engine's dimension, which has to match kDim, the length of every vector that vector_text
// writes.
constexpr const char* kConfig = R"({"dimension":1024})";

// Builds a JSON array of kDim normal draws at six significant digits, with a comma before every
// value but the first.
std::string vector_text(std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::string v = "[";
  char buf[32];
  for (int d = 0; d < kDim; ++d) {
    std::snprintf(buf, sizeof buf, d ? ",%.6g" : "%.6g", dist(rng));
    v += buf;
  }
  return v + "]";
}

// The same `i` always gives the id "doc-i", in both the record and its fields, so writing it again
// overwrites that row.
std::string record(int i, std::mt19937& rng) {
  const std::string id = "doc-" + std::to_string(i);
  return R"({"id":")" + id + R"(","vector":)" + vector_text(rng) + R"(,"fields":{"id":")" + id +
         R"(","uri":"pellor://r/)" + id + R"(","type":"file","level":2}})";
}

// Only negative codes fail, so gh_engine_recover's row count passes through. A failure throws with
// the engine's own last error.
void check(int32_t rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gh_engine_last_error());
}

// The table, written once per run. ENGINE_RECOVER_DIR=<dir> keeps it there
// (written when <dir>/vector is missing) so that runs can share it.
struct Fixture {
  std::filesystem::path root;
  std::filesystem::path rows;
  bool keep = false;
  Fixture() {
    if (const char* dir = std::getenv("ENGINE_RECOVER_DIR")) {
      root = dir;
      keep = true;
    } else {
      char tmpl[] = "/tmp/engine-recover-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
      root = tmpl;
    }
    rows = root / "vector";
    // An existing table is reused as it stands, whatever its contents, so runs sharing
    // ENGINE_RECOVER_DIR skip the write.
    if (std::filesystem::exists(rows)) return;
    void* h = nullptr;
    check(gh_engine_open(rows.c_str(), kConfig, &h), "open");
    // A fixed seed gives the same vectors on every machine.
    std::mt19937 rng(42);
    for (int start = 0; start < kRows; start += kBatch) {
      std::string batch = "[";
      for (int i = start; i < start + kBatch; ++i) batch += (i > start ? "," : "") + record(i, rng);
      check(gh_engine_upsert(h, (batch + "]").c_str(), nullptr), "upsert");
    }
    gh_engine_close(h);
  }
  // "plain" is always removed, even from a kept directory, since only leveldb_sync_put writes it.
  ~Fixture() {
    std::error_code ec;
    if (!keep) std::filesystem::remove_all(root, ec);
    std::filesystem::remove_all(root / "plain", ec);
  }
};

// Built on the first benchmark's call before its loop, so writing the table is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Peak resident memory since the last reset, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Reads a line such as "VmHWM:  204800 kB". stod skips the spaces and stops at " kB", and 204800 /
// 1024 gives 200 MiB. An absent field gives 0.
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  return 0;
}
double peak_mib() { return status_mib("VmHWM"); }
double peak_mib_now() { return status_mib("VmRSS"); }

// Each of the 3 iterations clears the peak first, so peak_rss_mib is the largest peak of any
// single open and replay, not an accumulation across them.
void open_and_recover(benchmark::State& state) {
  const auto& f = fixture();
  double peak = 0;
  const double before = peak_mib_now();
  for (auto _ : state) {
    reset_peak();
    void* h = nullptr;
    check(gh_engine_open(f.rows.c_str(), kConfig, &h), "open");
    const int32_t n = gh_engine_recover(h);
    check(n, "recover");
    if (n != kRows) throw std::runtime_error("recover count");
    peak = std::max(peak, peak_mib());
    state.PauseTiming();  // closing is not part of opening
    gh_engine_close(h);
    state.ResumeTiming();
  }
  state.counters["rows"] = kRows;
  state.counters["rss_before_mib"] = before;
  state.counters["peak_rss_mib"] = peak;
}

// Counts every entry with a key from "C" up to, but not including, "D". That count must equal
// kRows.
void raw_leveldb_iteration(benchmark::State& state) {
  const auto& f = fixture();
  double peak = 0;
  const double before = peak_mib_now();
  for (auto _ : state) {
    reset_peak();
    leveldb::DB* db = nullptr;
    leveldb::Options options;
    if (!leveldb::DB::Open(options, f.rows.string(), &db).ok()) throw std::runtime_error("leveldb open");
    uint64_t bytes = 0, n = 0;
    {
      // The iterator is scoped so that it is destroyed before `delete db`, as leveldb requires.
      std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
      for (it->Seek("C"); it->Valid() && it->key().compare("D") < 0; it->Next()) {
        bytes += it->key().size() + it->value().size();
        ++n;
      }
    }
    benchmark::DoNotOptimize(bytes);
    if (n != kRows) throw std::runtime_error("iteration count");
    peak = std::max(peak, peak_mib());
    state.PauseTiming();
    delete db;
    state.ResumeTiming();
  }
  state.counters["rows"] = kRows;
  state.counters["rss_before_mib"] = before;
  state.counters["peak_rss_mib"] = peak;
}

// Opening and replaying happen before the loop, so only the upserts are timed.
void single_upsert(benchmark::State& state) {
  const auto& f = fixture();
  void* h = nullptr;
  check(gh_engine_open(f.rows.c_str(), kConfig, &h), "open");
  check(gh_engine_recover(h), "recover");
  // Seed 7 gives doc-0 a vector that differs from the fixture's, and every iteration sends the
  // same text.
  std::mt19937 rng(7);
  // Overwrites a record of the table, which keeps its row count.
  const std::string text = "[" + record(0, rng) + "]";
  for (auto _ : state) check(gh_engine_upsert(h, text.c_str(), nullptr), "upsert");
  gh_engine_close(h);
}

void leveldb_sync_put(benchmark::State& state) {
  const auto& f = fixture();
  leveldb::DB* db = nullptr;
  leveldb::Options options;
  options.create_if_missing = true;
  // A separate database under root/plain, so these puts never touch the engine's table.
  if (!leveldb::DB::Open(options, (f.root / "plain").string(), &db).ok()) throw std::runtime_error("leveldb open");
  // 1024 × 4 + 200 = 4,296 bytes, the float32 vector plus some room for the other fields.
  const std::string value(kDim * 4 + 200, 'v');
  leveldb::WriteOptions sync;
  sync.sync = true;
  for (auto _ : state) {
    leveldb::WriteBatch batch;
    batch.Put("C1", value);
    db->Write(sync, &batch);
  }
  delete db;
}

// A fixed 3 iterations, because each one replays all 100,000 rows.
BENCHMARK(open_and_recover)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(raw_leveldb_iteration)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(single_upsert)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(leveldb_sync_put)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
