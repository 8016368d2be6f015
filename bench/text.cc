// Throughput of the base text helpers on the paths the JSON writer, the
// tokenizer and ranking take; raw std::to_chars is the floor for float text.
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "base/float_text.h"
#include "base/text.h"
#include "tokens/token_budget_corpus.h"

namespace {

using namespace halvex::base;

// Repeats the sentence until the text first reaches 4 KiB, so it runs a little past 4096 bytes;
// each benchmark builds it before its timed loop, never inside it.
std::string ascii_text() {
  std::string s;
  while (s.size() < 4 * 1024) s += "The quick brown fox jumps over the lazy dog; path/to/file.rs:42 ";
  return s;
}

// Mixes multi-byte UTF-8, a combining accent after "e", a no-break space, a tab and double quotes,
// so the helpers leave their ASCII-only paths.
std::string mixed_text() {
  std::string s;
  while (s.size() < 4 * 1024) s += "Ünïcödé ΣΑΣ текст 😀 e\u0301 \u00a0tab\tand \"quotes\" ";
  return s;
}

// 1 << 20 is 1,048,576 bytes, the target size of both large texts.
constexpr size_t kLargeText = 1 << 20;

// Chinese prose with its punctuation, numbers and upper-case identifiers.
const std::string& cjk_text() {
  // A function-local static, built on first use and then shared by every benchmark and by
  // ascii_with_cjk_lines.
  static const std::string s = halvex::corpus::cjk(103, kLargeText);
  return s;
}

// English prose in which one line in ten is a line of the Chinese text.
const std::string& ascii_with_cjk_lines() {
  static const std::string s = [] {
    const std::string prose = halvex::corpus::prose(101, kLargeText);
    const std::string& cjk = cjk_text();
    std::string out;
    size_t p = 0, c = 0;
    for (size_t line = 0; out.size() < kLargeText; ++line) {
      const std::string& from = line % 10 == 9 ? cjk : prose;
      // A reference, so advancing it below moves the chosen source's cursor.
      size_t& at = line % 10 == 9 ? c : p;
      const size_t nl = from.find('\n', at);
      if (nl == std::string::npos) break;
      // Copies from the cursor through the newline itself, so lines stay separated in the output.
      out.append(from, at, nl + 1 - at);
      at = nl + 1;
    }
    return out;
  }();
  return s;
}

// Bytes processed are iterations times input size, so the reported rate counts input bytes
// whatever the helper produces.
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
void BM_LowercaseCjk(benchmark::State& s) { run_bytes(s, cjk_text(), [](const std::string& t) { return to_lowercase(t); }); }
void BM_LowercaseAsciiWithCjkLines(benchmark::State& s) {
  run_bytes(s, ascii_with_cjk_lines(), [](const std::string& t) { return to_lowercase(t); });
}
void BM_SplitWhitespaceMixed(benchmark::State& s) {
  // Only the piece count is kept, but building the split result is still part of the timed cost.
  run_bytes(s, mixed_text(), [](const std::string& t) { return split_whitespace(t).size(); });
}

// The fixed seed 7 gives the same 4096 values, between -1e6 and 1e6, on every run, so the two
// float benchmarks format identical inputs.
std::vector<double> doubles() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<double> v(4096);
  for (auto& x : v) x = d(rng);
  return v;
}

// clear() keeps the string's capacity, so after the first pass the loop times formatting rather
// than growth.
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

// The floor that append_f64 is measured against: the shortest round-trip text from std::to_chars,
// appended the same way.
void BM_ToCharsF64(benchmark::State& state) {
  const auto v = doubles();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double x : v) {
      // 32 bytes holds any double's shortest form, so to_chars never reports a full buffer here.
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
BENCHMARK(BM_LowercaseCjk);
BENCHMARK(BM_LowercaseAsciiWithCjkLines);
BENCHMARK(BM_SplitWhitespaceMixed);
BENCHMARK(BM_FormatF64);
BENCHMARK(BM_ToCharsF64);

}  // namespace

BENCHMARK_MAIN();
