// Scalar index queries over one million rows: a numeric range, a text prefix
// and a union of 1,000 value bitmaps, each beside a baseline built from sorted
// std::vector<uint32_t> offset lists (the same answer as a sorted list).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "index/detail/scalar/bitmap_holder/bitmap_field_group.h"

namespace {

using vectordb::Bitmap;
using vectordb::FieldBitmapGroup;
using vectordb::FieldBitmapGroupSet;

// Builds one shared fixture of a million rows, each with a random float and one of 100,000 names,
// loaded both into a bitmap field group set and into sorted-vector baselines, then times each
// query kind on both sides. Every bitmap query is paired with a baseline that returns the same row
// offsets as a sorted list, so the baseline also pays for producing sorted output. The union
// benchmarks also compare one bulk union call with folding the inputs in one at a time.
constexpr uint32_t kRows = 1000000;
constexpr uint32_t kDistinctNames = 100000;
constexpr int kUnionInputs = 1000;

struct Fixture {
  FieldBitmapGroupSet set{"default"};
  // Baselines: (value, offset) sorted by value; value text -> sorted offsets.
  std::vector<std::pair<double, uint32_t>> by_value;
  std::map<std::string, std::vector<uint32_t>> by_name;
  // Union inputs: 1,000 bitmaps (a mix of dense and sparse) and the same sets
  // as sorted vectors.
  std::vector<std::unique_ptr<Bitmap>> bitmaps;
  std::vector<std::vector<uint32_t>> lists;

  Fixture() {
    set.add_field_group(std::make_shared<FieldBitmapGroup>("", "f", vectordb::kTypeFloat));
    set.add_field_group(std::make_shared<FieldBitmapGroup>("", "s", vectordb::kTypeEnum));
    // The fixed seed gives the same rows, and so the same result counts, on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(0.0, 1000.0);
    for (uint32_t i = 0; i < kRows; ++i) {
      const double v = value(rng);
      // rng() % 100000 yields names k0 through k99999, so across 1,000,000 rows each name holds
      // about 10 offsets.
      const std::string name = "k" + std::to_string(rng() % kDistinctNames);
      set.add_field_data(std::unordered_map<std::string, double>{{"f", v}}, static_cast<int32_t>(i));
      set.add_field_data(std::unordered_map<std::string, std::string>{{"s", name}},
                         static_cast<int32_t>(i));
      by_value.emplace_back(v, i);
      by_name[name].push_back(i);
    }
    // Pairs sort by value, then by offset, which the lower_bound and upper_bound calls of the
    // range baseline rely on.
    std::sort(by_value.begin(), by_value.end());
    for (int b = 0; b < kUnionInputs; ++b) {
      // Every tenth input is dense (about 5% of the rows), the rest sparse.
      const uint32_t members = b % 10 == 0 ? kRows / 20 : 2000;
      std::vector<uint32_t> list;
      // A dense input draws 50,000 random offsets; removing duplicates below leaves slightly
      // fewer, and the bitmap and the list receive the same deduplicated set.
      for (uint32_t m = 0; m < members; ++m) list.push_back(rng() % kRows);
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      auto bitmap = std::make_unique<Bitmap>();
      bitmap->SetMany(list);
      bitmaps.push_back(std::move(bitmap));
      lists.push_back(std::move(list));
    }
  }
};

Fixture& fixture() {
  // The function-local static builds the fixture once, before the first benchmark's timed loop,
  // and every benchmark shares it.
  static Fixture f;
  return f;
}

// Rows with 250 <= f <= 350 (about 10%).
void BM_RangeBitmap(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto b = f.set.make_range_copy(false, "f", 350.0, true, 250.0, true);
    benchmark::DoNotOptimize(b->get_count());
  }
}
BENCHMARK(BM_RangeBitmap)->Unit(benchmark::kMicrosecond);

void BM_RangeSortedVector(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Pairing 250.0 with 0 and 350.0 with ~0u makes both bounds inclusive for any offset, matching
    // 250 <= f <= 350.
    auto lo = std::lower_bound(f.by_value.begin(), f.by_value.end(), std::make_pair(250.0, 0u));
    auto hi = std::upper_bound(f.by_value.begin(), f.by_value.end(), std::make_pair(350.0, ~0u));
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(hi - lo));
    for (auto it = lo; it != hi; ++it) out.push_back(it->second);
    // Range hits come out in value order, so they are re-sorted by offset to match the bitmap's
    // answer.
    std::sort(out.begin(), out.end());
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_RangeSortedVector)->Unit(benchmark::kMicrosecond);

// Values beginning with "k12" (about 1,111 of the 100,000 names).
void BM_PrefixBitmap(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto b = f.set.make_field_prefix_copy("s", "k12");
    benchmark::DoNotOptimize(b->get_count());
  }
}
BENCHMARK(BM_PrefixBitmap)->Unit(benchmark::kMicrosecond);

// Merges sorted inputs through a min-heap of each input's current head, giving sorted unique
// output in O(total log k) for k inputs; empty inputs never enter the heap.
std::vector<uint32_t> kway_merge(const std::vector<const std::vector<uint32_t>*>& inputs) {
  using Head = std::pair<uint32_t, size_t>;  // (value, input index)
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heap;
  std::vector<size_t> pos(inputs.size(), 0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i]->empty()) heap.emplace((*inputs[i])[0], i);
  }
  std::vector<uint32_t> out;
  while (!heap.empty()) {
    auto [v, i] = heap.top();
    heap.pop();
    // The heap yields values in nondecreasing order, so a value shared by several inputs pops
    // consecutively and is kept once.
    if (out.empty() || out.back() != v) out.push_back(v);
    // After an input's head is taken, its next element, if any, goes back onto the heap.
    if (++pos[i] < inputs[i]->size()) heap.emplace((*inputs[i])[pos[i]], i);
  }
  return out;
}

void BM_PrefixSortedVector(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::vector<const std::vector<uint32_t>*> matched;
    // The map orders names as strings, so every name starting with "k12" lies in one run from
    // lower_bound; the rfind test ends it. That run is k12, k120–k129, k1200–k1299 and
    // k12000–k12999: 1+10+100+1000 = 1,111 names.
    for (auto it = f.by_name.lower_bound("k12"); it != f.by_name.end() && it->first.rfind("k12", 0) == 0; ++it) {
      matched.push_back(&it->second);
    }
    auto out = kway_merge(matched);
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_PrefixSortedVector)->Unit(benchmark::kMicrosecond);

void BM_Union1000FastUnion(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The pointer list is rebuilt inside the loop, so its cost is part of the timing.
    std::vector<const Bitmap*> inputs;
    for (const auto& b : f.bitmaps) inputs.push_back(b.get());
    Bitmap out;
    out.FastUnion(inputs);
    benchmark::DoNotOptimize(out.get_count());
  }
}
BENCHMARK(BM_Union1000FastUnion)->Unit(benchmark::kMicrosecond);

void BM_Union1000OneByOne(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    Bitmap out;
    for (const auto& b : f.bitmaps) out.Union(*b);
    benchmark::DoNotOptimize(out.get_count());
  }
}
BENCHMARK(BM_Union1000OneByOne)->Unit(benchmark::kMicrosecond);

void BM_Union1000SortedVectorMerge(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::vector<const std::vector<uint32_t>*> inputs;
    for (const auto& l : f.lists) inputs.push_back(&l);
    auto out = kway_merge(inputs);
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_Union1000SortedVectorMerge)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
