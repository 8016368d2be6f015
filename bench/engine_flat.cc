// Flat index search speed: N = 100,000 vectors of D = 1024, top-10, one
// thread, float32 and int8 inner product; beside a plain stream read of the
// stored rows (the memory-bandwidth floor of a full scan).
//
// ENGINE_FLAT_DATA=<dir> makes it read <dir>/base.f32 and <dir>/queries.f32
// (raw little-endian float32, row after row) so a peer can search the very
// same vectors; otherwise it draws its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/detail/vector/common/bruteforce.h"

namespace {

constexpr size_t kN = 100000;
constexpr size_t kDim = 1024;
constexpr size_t kQueries = 64;
constexpr uint64_t kTopK = 10;

std::vector<float> read_floats(const std::string& path, size_t count) {
  std::vector<float> out(count);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * 4)))
    throw std::runtime_error("cannot read " + path);
  return out;
}

struct Data {
  std::vector<float> base, queries;
  Data() {
    if (const char* dir = std::getenv("ENGINE_FLAT_DATA")) {
      base = read_floats(std::string(dir) + "/base.f32", kN * kDim);
      queries = read_floats(std::string(dir) + "/queries.f32", kQueries * kDim);
      return;
    }
    std::mt19937 rng(1234);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    base.resize(kN * kDim);
    queries.resize(kQueries * kDim);
    for (auto& x : base) x = dist(rng);
    for (auto& x : queries) x = dist(rng);
  }
};

const Data& data() {
  static const Data d;
  return d;
}

std::unique_ptr<vectordb::BruteforceSearch> build(const std::string& quant) {
  auto meta = std::make_shared<vectordb::BruteForceMeta>();
  meta->index_type = "flat";
  meta->dimension = kDim;
  meta->distance = "ip";
  meta->quant = quant;
  meta->max_element_count = kN;
  auto index = std::make_unique<vectordb::BruteforceSearch>(meta);
  const Data& d = data();
  for (size_t i = 0; i < kN; ++i) index->add_point(&d.base[i * kDim], kDim, i, nullptr);
  return index;
}

vectordb::BruteforceSearch& index_for(const std::string& quant) {
  static auto f32 = build("float");
  static auto i8 = build("int8");
  return quant == "int8" ? *i8 : *f32;
}

void search(benchmark::State& state, const std::string& quant) {
  auto& index = index_for(quant);
  const Data& d = data();
  std::vector<uint64_t> labels;
  std::vector<float> scores;
  size_t q = 0;
  for (auto _ : state) {
    index.search_knn(&d.queries[(q++ % kQueries) * kDim], kDim, kTopK, nullptr, nullptr, labels, scores);
    benchmark::DoNotOptimize(labels.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_query"] = static_cast<double>(kN * index.row_size());
}

// Reads every byte of a buffer as large as the index's rows, 64 bytes a step:
// what a full scan cannot beat.
void stream_read(benchmark::State& state, const std::string& quant) {
  const size_t bytes = kN * index_for(quant).row_size();
  std::vector<uint64_t> buffer(bytes / 8 + 1, 1);
  for (auto _ : state) {
    uint64_t a = 0, b = 0, c = 0, e = 0;
    const uint64_t* p = buffer.data();
    const size_t n = buffer.size() & ~size_t{7};
    for (size_t i = 0; i < n; i += 8) {
      a += p[i] ^ p[i + 4];
      b += p[i + 1] ^ p[i + 5];
      c += p[i + 2] ^ p[i + 6];
      e += p[i + 3] ^ p[i + 7];
    }
    benchmark::DoNotOptimize(a + b + c + e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Wall time, as the peer is timed: rates per second of real time.
BENCHMARK_CAPTURE(search, float32_ip, std::string("float"))->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(search, int8_ip, std::string("int8"))->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(stream_read, float32_rows, std::string("float"))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(stream_read, int8_rows, std::string("int8"))->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
