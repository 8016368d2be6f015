// Grep over a generated source tree through both engines of the local file
// system, beside `rg` run alone with the same command line, its output read
// to the end and nothing else done with it; a list that rg takes only in
// parts, at a node limit, over the same tree; and a list of patterns over a
// real project's sources through both engines. bench/grep.sh makes the tree,
// fetches the project and prints the ratios; this binary reads the tree's
// path from HALVEX_GREP_TREE, the project's from HALVEX_GREP_LIST_TREE and
// the list (one pattern a line) from HALVEX_GREP_LIST (it skips without
// them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

#include "file_io.h"
#include "ghcore/plugins/localfs/localfs.h"
#include "support/owner_keys.h"

namespace {

using ghcore::LocalFileSystem;

// The patterns the script also gives to `rg` alone, by index.
const char* const kPatterns[] = {
    "needle_[0-9a-f]{4}_marker",      // a few matches
    "fn handle_[a-z]+_[0-9]+\\(",     // many matches
};

// The file system over `tree` that searches with `program`, or nothing when
// the bench cannot run (the reason given to `state`).
std::optional<LocalFileSystem> open_tree(benchmark::State& state, const char* tree, const char* program) {
  auto fs = LocalFileSystem::create(halvex::testing::local_fs_owner(), tree, program);
  if (!fs.ok()) {
    state.SkipWithError(fs.error().to_string().c_str());
    return std::nullopt;
  }
  if (std::string(program) == "rg" && !fs->rg_available()) {
    state.SkipWithError("rg is not on PATH");
    return std::nullopt;
  }
  return std::move(*fs);
}

void run(benchmark::State& state, const char* program) {
  const char* tree = std::getenv("HALVEX_GREP_TREE");
  if (!tree) {
    state.SkipWithError("HALVEX_GREP_TREE is not set (bench/grep.sh sets it)");
    return;
  }
  auto fs = open_tree(state, tree, program);
  if (!fs) return;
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

// `rg` with the command line of the rg path, its output drained into memory.
void BM_RgAlone(benchmark::State& state) {
  const char* tree = std::getenv("HALVEX_GREP_TREE");
  if (!tree) {
    state.SkipWithError("HALVEX_GREP_TREE is not set (bench/grep.sh sets it)");
    return;
  }
  std::vector<std::string> args = {"rg", "--json", "--no-messages", "--no-config", "--no-ignore-parent",
                                   "--no-require-git", "-e", kPatterns[state.range(0)], "--", "."};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char> buf(1 << 16);
  size_t bytes = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);  // as the rg path sets it
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, tree);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "rg", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      state.SkipWithError("rg is not on PATH");
      return;
    }
    bytes = 0;
    for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) > 0;) bytes += static_cast<size_t>(n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_BuiltIn(benchmark::State& state) { run(state, "halvex-bench-no-rg"); }
void BM_RgPath(benchmark::State& state) { run(state, "rg"); }

// One search for any of a list of patterns, as an agent asks for the names
// it looks for at once; with argument 1, for the list's last pattern alone
// (a name the sources do not hold): what starting a search costs.
void run_list(benchmark::State& state, const char* program) {
  const char* tree = std::getenv("HALVEX_GREP_LIST_TREE");
  const char* list_file = std::getenv("HALVEX_GREP_LIST");
  std::string text;
  if (!tree || !list_file || !halvex::bench::read_file(list_file, text)) {
    state.SkipWithError("HALVEX_GREP_LIST_TREE and HALVEX_GREP_LIST are not set (bench/grep.sh sets them)");
    return;
  }
  std::vector<std::string> patterns;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    patterns.push_back(text.substr(at, nl - at));
  }
  if (state.range(0) == 1 && !patterns.empty()) patterns.erase(patterns.begin(), patterns.end() - 1);
  auto fs = open_tree(state, tree, program);
  if (!fs) return;
  uint64_t found = 0;
  for (auto _ : state) {
    auto r = fs->grep("", std::span<const std::string>(patterns), true, false, std::nullopt, std::nullopt,
                      std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    found = r->count;
    benchmark::DoNotOptimize(r->matches.data());
  }
  state.counters["matches"] = static_cast<double>(found);
  state.counters["patterns"] = static_cast<double>(patterns.size());
}

// A list that rg takes only in parts: two patterns nested as deep as rg
// takes one alone, each a part of its own, and two it takes together. At
// the node limit an agent asks with (10) the first part fills the answer
// early in the tree; at 95000 a later part fills it with lines of more
// files than one run's globs name; 0 is no limit, one walk a part.
void run_split_list(benchmark::State& state, const char* program) {
  const char* tree = std::getenv("HALVEX_GREP_TREE");
  if (!tree) {
    state.SkipWithError("HALVEX_GREP_TREE is not set (bench/grep.sh sets it)");
    return;
  }
  auto fs = open_tree(state, tree, program);
  if (!fs) return;
  auto nest = [](const std::string& core) { return std::string(249, '(') + core + std::string(249, ')'); };
  const std::vector<std::string> patterns = {nest("fn handle_"), "needle_[0-9a-f]{4}_marker", nest("return Err"),
                                             "let value_"};
  const std::optional<size_t> limit =
      state.range(0) > 0 ? std::optional<size_t>(static_cast<size_t>(state.range(0))) : std::nullopt;
  uint64_t found = 0;
  for (auto _ : state) {
    auto r = fs->grep("", std::span<const std::string>(patterns), true, false, limit, std::nullopt, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    found = r->count;
    benchmark::DoNotOptimize(r->matches.data());
  }
  state.counters["matches"] = static_cast<double>(found);
}

void BM_SplitListBuiltIn(benchmark::State& state) { run_split_list(state, "halvex-bench-no-rg"); }
void BM_SplitListRgPath(benchmark::State& state) { run_split_list(state, "rg"); }

void BM_ListBuiltIn(benchmark::State& state) { run_list(state, "halvex-bench-no-rg"); }
void BM_ListRgPath(benchmark::State& state) { run_list(state, "rg"); }

BENCHMARK(BM_RgAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuiltIn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitListBuiltIn)->Arg(10)->Arg(95000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitListRgPath)->Arg(10)->Arg(95000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListBuiltIn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRgPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
