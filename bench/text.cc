// Throughput of the base text helpers on the paths the JSON writer, the
// tokenizer and ranking take; raw std::to_chars is the floor for float text.
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "base/float_text.h"
#include "base/text.h"

namespace {

using namespace halvex::base;

std::string ascii_text() {
  std::string s;
  while (s.size() < 4 * 1024) s += "The quick brown fox jumps over the lazy dog; path/to/file.rs:42 ";
  return s;
}

std::string mixed_text() {
  std::string s;
  while (s.size() < 4 * 1024) s += "Ünïcödé ΣΑΣ текст 😀 e\u0301 \u00a0tab\tand \"quotes\" ";
  return s;
}

template <typename Fn>
void run_bytes(benchmark::State& state, const std::string& in, Fn fn) {
  for (auto _ : state) benchmark::DoNotOptimize(fn(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_DebugQuoteAscii(benchmark::State& s) { run_bytes(s, ascii_text(), [](const std::string& t) { return debug_quote(t); }); }
void BM_DebugQuoteMixed(benchmark::State& s) { run_bytes(s, mixed_text(), [](const std::string& t) { return debug_quote(t); }); }
void BM_ValidUtf8Ascii(benchmark::State& s) { run_bytes(s, ascii_text(), [](const std::string& t) { return is_valid_utf8(t); }); }
void BM_ValidUtf8Mixed(benchmark::State& s) { run_bytes(s, mixed_text(), [](const std::string& t) { return is_valid_utf8(t); }); }
void BM_LossyMixed(benchmark::State& s) { run_bytes(s, mixed_text(), [](const std::string& t) { return from_utf8_lossy(t); }); }
void BM_LowercaseAscii(benchmark::State& s) { run_bytes(s, ascii_text(), [](const std::string& t) { return to_lowercase(t); }); }
void BM_LowercaseMixed(benchmark::State& s) { run_bytes(s, mixed_text(), [](const std::string& t) { return to_lowercase(t); }); }
void BM_SplitWhitespaceMixed(benchmark::State& s) {
  run_bytes(s, mixed_text(), [](const std::string& t) { return split_whitespace(t).size(); });
}

std::vector<double> doubles() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<double> v(4096);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_FormatF64(benchmark::State& state) {
  const auto v = doubles();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double x : v) append_f64(out, x);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void BM_ToCharsF64(benchmark::State& state) {
  const auto v = doubles();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double x : v) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      out.append(buf, r.ptr);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

BENCHMARK(BM_DebugQuoteAscii);
BENCHMARK(BM_DebugQuoteMixed);
BENCHMARK(BM_ValidUtf8Ascii);
BENCHMARK(BM_ValidUtf8Mixed);
BENCHMARK(BM_LossyMixed);
BENCHMARK(BM_LowercaseAscii);
BENCHMARK(BM_LowercaseMixed);
BENCHMARK(BM_SplitWhitespaceMixed);
BENCHMARK(BM_FormatF64);
BENCHMARK(BM_ToCharsF64);

}  // namespace

BENCHMARK_MAIN();
