// A resource sync of 1,000, 10,000 and 50,000 small Markdown files
// (directories of 100), beside its floor measured in the same run: reading
// and SHA-256-hashing the same files, and beside the least a first sync must
// do: that plus storing an atomic copy of every file.
// - FirstSync: a fresh partition indexes the whole tree.
// - Resync: a sync under a new digest where no file changed (walk, hash,
//   overview files, relations, record).
// - UnchangedSync: what a client does when nothing changed: the source
//   digest, then a sync that answers unchanged.
// The closing summary gives, per size, the median of each benchmark's
// repetitions and the ratio of the two syncs to the floor (goals: a first
// sync at most 5 times it, a re-sync at most 2 times).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "ingest/resource.h"
#include "storage/store.h"
#include "support/scratch_dir.h"

namespace {

using halvex::Store;
using halvex::testing::ScratchDir;
namespace resource = halvex::resource;

constexpr int kFilesPerDir = 100;
constexpr int kSizes[] = {1000, 10000, 50000};

std::string note_text(int dir, int file) {
  return "# Note " + std::to_string(file) + "\n\nSome text about topic " + std::to_string(dir) + ", see [next](note" +
         std::to_string((file + 1) % kFilesPerDir) + ".md).\n\n## Details\n" + std::string(120, 'x') + "\n";
}

// `n` files as dir<d>/note<f>.md, 100 to a directory.
struct Tree {
  ScratchDir dir;
  std::vector<std::string> files;
  int dirs = 0;
  bool ok = true;
  explicit Tree(int n) : dirs((n + kFilesPerDir - 1) / kFilesPerDir) {
    for (int i = 0; i < n; ++i) {
      const int d = i / kFilesPerDir, f = i % kFilesPerDir;
      const std::string sub = dir / ("dir" + std::to_string(d));
      if (f == 0) ::mkdir(sub.c_str(), 0777);
      files.push_back(sub + "/note" + std::to_string(f) + ".md");
      const std::string text = note_text(d, f);
      int fd = ::open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      ok = ok && fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
    }
  }
};

// Function statics, so that the scratch directories go away at exit.
const Tree& tree(int n) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& t = trees[n];
  if (!t) t = std::make_unique<Tree>(n);
  return *t;
}

std::unique_ptr<Store> open_store(const std::string& root) {
  for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"}) unsetenv(v);
  auto s = Store::open_partition_with_bundle(root, halvex::contract::PartitionKey{"bench", "user", std::nullopt},
                                             std::nullopt, false);
  if (!s.ok()) return nullptr;
  return std::make_unique<Store>(std::move(s).value());
}

halvex::contract::ResourceSpec spec(int n) {
  halvex::contract::ResourceSpec s;
  s.resource_id = "bench";
  s.kind = halvex::contract::ResourceKind::Directory;
  s.source = {halvex::contract::ResourceSourceKind::Directory, tree(n).dir.path(), "d0", "r0"};
  return s;
}

std::string read_file(const std::string& path) {
  std::string buf;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char chunk[8192];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) buf.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return buf;
}

void BM_ReadAndHash(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& path : t.files) benchmark::DoNotOptimize(halvex::base::sha256_hex(read_file(path)));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.files.size()));
}

// What any first sync must do at least, for scale: read and hash every file,
// then store a copy atomically (exclusive temporary file, rename) in a fresh
// tree of the same shape.
void BM_ReadHashAndStoreCopies(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto out = std::make_unique<ScratchDir>();
    state.ResumeTiming();
    for (int d = 0; d < t.dirs; ++d) ::mkdir((*out / ("dir" + std::to_string(d))).c_str(), 0777);
    for (size_t i = 0; i < t.files.size(); ++i) {
      const std::string buf = read_file(t.files[i]);
      benchmark::DoNotOptimize(halvex::base::sha256_hex(buf));
      const std::string dir = *out / ("dir" + std::to_string(i / kFilesPerDir));
      const std::string temp = dir + "/.tmp";
      int w = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (w < 0 || ::write(w, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
        state.SkipWithError("write failed");
        return;
      }
      ::close(w);
      if (::rename(temp.c_str(), (dir + "/note" + std::to_string(i % kFilesPerDir) + ".md").c_str()) != 0) {
        state.SkipWithError("rename failed");
        return;
      }
    }
    state.PauseTiming();
    out.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.files.size()));
}

void BM_FirstSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!tree(n).ok) {
    state.SkipWithError("tree setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto data = std::make_unique<ScratchDir>();
    auto store = open_store(data->path());
    if (!store || !resource::register_resource(*store, spec(n)).ok()) {
      state.SkipWithError("open or register failed");
      return;
    }
    state.ResumeTiming();
    auto out = resource::sync(*store, "bench", "d1", "r1");
    if (!out.ok() || out->processed != static_cast<uint32_t>(n)) {
      state.SkipWithError(out.ok() ? "wrong count" : out.error().c_str());
      return;
    }
    state.PauseTiming();
    store.reset();
    data.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

struct Synced {
  explicit Synced(int n)
      : store(open_store(data.path())),
        ok(tree(n).ok && store && resource::register_resource(*store, spec(n)).ok() &&
           resource::sync(*store, "bench", "d1", "r1").ok()) {}
  ScratchDir data;
  std::unique_ptr<Store> store;
  bool ok;
  int generation = 1;
};

Synced& synced(int n) {
  static std::map<int, std::unique_ptr<Synced>> all;
  auto& s = all[n];
  if (!s) s = std::make_unique<Synced>(n);
  return *s;
}

void BM_Resync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Synced& s = synced(n);
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto out = resource::sync(*s.store, "bench", "d" + std::to_string(++s.generation), "r");
    if (!out.ok() || out->unchanged != static_cast<uint32_t>(n)) {
      state.SkipWithError(out.ok() ? "wrong count" : out.error().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_UnchangedSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Synced& s = synced(n);
  auto digest = resource::source_digest(tree(n).dir.path());
  if (!s.ok || !digest.ok() || !resource::sync(*s.store, "bench", *digest, "r").ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto now = resource::source_digest(tree(n).dir.path());
    auto out = resource::sync(*s.store, "bench", now.ok() ? *now : "none", "r");
    if (!out.ok() || out->status != halvex::contract::ResourceSyncStatus::Unchanged) {
      state.SkipWithError("not unchanged");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Keeps the median (or the single run) of every benchmark by name and size.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (!median && !single) continue;
      const std::string& name = r.run_name.function_name;
      const int n = std::atoi(r.run_name.args.c_str());
      ms[{name, n}] = r.GetAdjustedRealTime();  // every benchmark here reports milliseconds
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::pair<std::string, int>, double> ms;
};

void add(const char* name, void (*fn)(benchmark::State&), int n, int repetitions, int iterations = 0) {
  auto* b = benchmark::RegisterBenchmark(name, fn)->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
  if (iterations > 0) b->Iterations(iterations);
  b->Repetitions(repetitions)->DisplayAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  for (int n : kSizes) {
    // Fewer repetitions at the largest size keep the whole run short.
    const int reps = n >= 50000 ? 3 : 5;
    add("ReadAndHash", BM_ReadAndHash, n, reps);
    add("ReadHashAndStoreCopies", BM_ReadHashAndStoreCopies, n, reps, 1);
    add("FirstSync", BM_FirstSync, n, reps, 1);
    add("Resync", BM_Resync, n, reps, 1);
    add("UnchangedSync", BM_UnchangedSync, n, reps);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nmedian ms; ratio to ReadAndHash (goals: first sync <= 5x, resync <= 2x)\n");
  auto get = [&](const char* name, int n) {
    auto it = reporter.ms.find({name, n});
    return it == reporter.ms.end() ? -1.0 : it->second;
  };
  for (int n : kSizes) {
    const double floor = get("ReadAndHash", n);
    if (floor <= 0) continue;
    auto ratio = [&](double v) { return v < 0 ? 0.0 : v / floor; };
    const double first = get("FirstSync", n), again = get("Resync", n);
    std::printf("%6d files: floor %8.1f  copies %8.1f  first %8.1f (%5.2fx)  resync %8.1f (%5.2fx)  unchanged %8.1f\n",
                n, floor, get("ReadHashAndStoreCopies", n), first, ratio(first), again, ratio(again),
                get("UnchangedSync", n));
  }
  return 0;
}
