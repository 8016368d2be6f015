// Token counting throughput on prose, code and CJK text under both
// vocabularies, the pre-splitter alone on the same texts and on mixed text
// with emoji, and the time to load a vocabulary from the embedded rank
// tables (--cold_load=NAME times the first load in a fresh process).
// Counting is timed by the wall clock; --single_pass makes each repetition
// one pass over the text.
// bench/tokenizer.sh runs this beside the npm tiktoken package on the same
// texts (written with --write_corpus=DIR) and prints the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tokens/bpe.h"
#include "tokens/token_budget.h"
#include "tokens/token_budget_corpus.h"

namespace {

constexpr size_t kCorpusBytes = 1 << 20;

struct Corpus {
  const char* name;
  std::string text;
};

const std::vector<Corpus>& corpora() {
  static const std::vector<Corpus> all = {
      {"prose", halvex::corpus::prose(101, kCorpusBytes)},
      {"code", halvex::corpus::code(102, kCorpusBytes)},
      {"cjk", halvex::corpus::cjk(103, kCorpusBytes)},
  };
  return all;
}

void BM_Load(benchmark::State& state, const char* vocab) {
  for (auto _ : state) {
    auto enc = halvex::bpe::load_builtin(vocab);
    if (!enc.ok()) {
      state.SkipWithError(enc.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(enc.value().get());
  }
}

void BM_Count(benchmark::State& state, const char* vocab, size_t corpus) {
  const std::string& text = corpora()[corpus].text;
  auto warm = halvex::token_budget::count(vocab, text);
  if (!warm.ok()) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(halvex::token_budget::count(vocab, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(warm.value());
}

// The pre-split pieces alone: character classes and pattern logic, no merging.
void BM_Split(benchmark::State& state, halvex::bpe::Pattern pattern, const std::string* text) {
  for (auto _ : state) {
    size_t pieces = 0;
    for (size_t pos = 0; pos < text->size(); ++pieces) pos = halvex::bpe::next_piece_end(pattern, *text, pos);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}

int write_corpus(const std::string& dir) {
  for (const Corpus& c : corpora()) {
    std::string path = dir + "/" + c.name + ".txt";
    std::ofstream out(path, std::ios::binary);
    out.write(c.text.data(), static_cast<std::streamsize>(c.text.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

// The first load in a fresh process, the one a server pays: nothing is warm.
int cold_load(const char* vocab) {
  auto start = std::chrono::steady_clock::now();
  auto enc = halvex::bpe::load_builtin(vocab);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!enc.ok()) {
    std::fprintf(stderr, "%s\n", enc.error().c_str());
    return 1;
  }
  std::printf("%.2f\n", took.count());
  return 0;
}

int main(int argc, char** argv) {
  const char* corpus_flag = "--write_corpus=";
  const char* load_flag = "--cold_load=";
  bool single_pass = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--single_pass") == 0) {
      single_pass = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
      continue;
    }
    if (std::strncmp(argv[i], corpus_flag, std::strlen(corpus_flag)) == 0)
      return write_corpus(argv[i] + std::strlen(corpus_flag));
    if (std::strncmp(argv[i], load_flag, std::strlen(load_flag)) == 0) return cold_load(argv[i] + std::strlen(load_flag));
  }
  for (const char* vocab : {"cl100k_base", "o200k_base"}) {
    benchmark::RegisterBenchmark((std::string("load/") + vocab).c_str(), BM_Load, vocab)
        ->Unit(benchmark::kMicrosecond);
    for (size_t i = 0; i < corpora().size(); ++i) {
      // Wall time, as the peer is timed.
      auto* b = benchmark::RegisterBenchmark((std::string("count/") + vocab + "/" + corpora()[i].name).c_str(),
                                             BM_Count, vocab, i)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
      // One pass per repetition: the fastest repetition is the fastest pass.
      if (single_pass) b->Iterations(1);
    }
  }
  static const std::string mixed = halvex::corpus::mixed(104, kCorpusBytes);
  for (auto [name, pattern] : {std::pair{"cl100k", halvex::bpe::Pattern::kCl100k},
                               std::pair{"o200k", halvex::bpe::Pattern::kO200k}}) {
    for (const Corpus& c : corpora()) {
      benchmark::RegisterBenchmark((std::string("split/") + name + "/" + c.name).c_str(), BM_Split, pattern, &c.text)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark((std::string("split/") + name + "/mixed").c_str(), BM_Split, pattern, &mixed)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
