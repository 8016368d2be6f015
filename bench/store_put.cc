// put_document throughput without model providers: the baseline that a
// batched ingest improves on. Each put rewrites the whole id map, so the
// cost per document grows with the map.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "storage/store.h"

namespace {

namespace fsys = std::filesystem;

uint64_t dir_bytes(const fsys::path& root) {
  uint64_t total = 0;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Each iteration opens a fresh partition and times only the n puts of 1024-byte texts; opening the
// store, measuring the directory and removing it run with the timer paused.
void BM_PutDocument(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string text(1024, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    fsys::path root = fsys::temp_directory_path() / ("halvex-bench-store-" + std::to_string(::getpid()));
    // Removed first so each iteration starts from an empty partition, even if a run with the same
    // process id left the directory behind.
    fsys::remove_all(root);
    std::fflush(stderr);
    auto store = halvex::Store::open_partition_with_bundle(
        root.string(), halvex::contract::PartitionKey{"bench", "user", std::nullopt}, std::nullopt, false);
    if (!store.ok()) {
      state.SkipWithError(store.error().c_str());
      return;
    }
    state.ResumeTiming();
    for (int64_t i = 0; i < n; ++i) {
      auto id = store->put_document("pellor://resources/bench/doc-" + std::to_string(i) + ".md", text, "resource", 2);
      if (!id.ok()) {
        state.SkipWithError(id.error().c_str());
        return;
      }
    }
    state.PauseTiming();
    // Set anew in each iteration, so only the last iteration's size remains.
    state.counters["bytes_on_disk"] = static_cast<double>(dir_bytes(root));
    fsys::remove_all(root);
    state.ResumeTiming();
  }
  // A rate counter divides n times the iteration count by elapsed time: 1000 documents in 2 s
  // gives 500 docs_per_s.
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
// One wall-clock iteration per size; comparing 1000 and 4000 documents shows how the cost per
// document grows.
BENCHMARK(BM_PutDocument)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
