// Grep over a generated source tree through both engines of the local file
// system. bench/grep.sh makes the tree, runs `rg` alone on it in the same
// run and prints the ratios; this binary reads the tree's path from
// HALVEX_GREP_TREE (it skips without one).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ghcore/plugins/localfs/localfs.h"

namespace {

using ghcore::LocalFileSystem;

// The patterns the script also gives to `rg` alone, by index.
const char* const kPatterns[] = {
    "needle_[0-9a-f]{4}_marker",      // a few matches
    "fn handle_[a-z]+_[0-9]+\\(",     // many matches
};

void run(benchmark::State& state, const char* program) {
  const char* tree = std::getenv("HALVEX_GREP_TREE");
  if (!tree) {
    state.SkipWithError("HALVEX_GREP_TREE is not set (bench/grep.sh sets it)");
    return;
  }
  auto fs = LocalFileSystem::create(tree, program);
  if (!fs.ok()) {
    state.SkipWithError(fs.error().to_string().c_str());
    return;
  }
  if (std::string(program) == "rg" && !fs->rg_available()) {
    state.SkipWithError("rg is not on PATH");
    return;
  }
  const char* pattern = kPatterns[state.range(0)];
  uint64_t found = 0;
  for (auto _ : state) {
    auto r = fs->grep("", pattern, true, false, std::nullopt, std::nullopt, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    found = r->count;
    benchmark::DoNotOptimize(r->matches.data());
  }
  state.counters["matches"] = static_cast<double>(found);
}

void BM_BuiltIn(benchmark::State& state) { run(state, "halvex-bench-no-rg"); }
void BM_RgPath(benchmark::State& state) { run(state, "rg"); }

BENCHMARK(BM_BuiltIn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RgPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
