// The sweep for leftover temporary files that every partition open runs,
// over a partition whose context files are 10,000 and 100,000 documents (50
// per directory, with each directory's two overview files), none of them a
// leftover: the cost that opening a large partition pays.
#include <benchmark/benchmark.h>

#include <string>

#include "storage/temp_sweep.h"
#include "support/scratch_dir.h"

namespace {

using halvex::testing::ScratchDir;

void BM_SweepCleanPartition(benchmark::State& state) {
  ScratchDir dir;
  const int documents = static_cast<int>(state.range(0));
  for (int d = 0; d < documents; ++d) {
    const std::string folder = "pellor/resources/r/d" + std::to_string(d / 2500) + "/e" + std::to_string(d / 50);
    dir.write(folder + "/doc-" + std::to_string(d) + ".md", "x");
    if (d % 50 == 0) {
      dir.write(folder + "/.overview.md", "x");
      dir.write(folder + "/.abstract.md", "x");
    }
  }
  dir.write("repositories/id-map.json", "{}");
  for (auto _ : state) benchmark::DoNotOptimize(halvex::temp_sweep::remove_leftovers(dir.path()));
  state.SetItemsProcessed(state.iterations() * documents);
}
BENCHMARK(BM_SweepCleanPartition)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
