// A resource sync of 10,000 small Markdown files (100 directories of 100),
// beside its floor measured in the same run: reading and SHA-256-hashing the
// same files, and beside the least a first sync must do: that plus storing
// an atomic copy of every file.
// - FirstSync: a fresh partition indexes the whole tree.
// - Resync: a sync under a new digest where no file changed (walk, hash,
//   overview files, record).
// - UnchangedSync: what a client does when nothing changed: the source
//   digest, then a sync that answers unchanged.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

struct Tree {
  ScratchDir dir;
  std::vector<std::string> files;
  Tree() {
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string rel = "dir" + std::to_string(d) + "/note" + std::to_string(f) + ".md";
        dir.write(rel, "# Note " + std::to_string(f) + "\n\nSome text about topic " + std::to_string(d) +
                           ", see [next](note" + std::to_string((f + 1) % kFilesPerDir) + ".md).\n\n## Details\n" +
                           std::string(120, 'x') + "\n");
        files.push_back(dir / rel);
      }
    }
  }
};

// Function statics, so that the scratch directories go away at exit.
Tree& tree() {
  static Tree t;
  return t;
}

std::unique_ptr<Store> open_store(const std::string& root) {
  for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"}) unsetenv(v);
  auto s = Store::open_partition_with_bundle(root, halvex::contract::PartitionKey{"bench", "user", std::nullopt},
                                             std::nullopt, false);
  if (!s.ok()) return nullptr;
  return std::make_unique<Store>(std::move(s).value());
}

halvex::contract::ResourceSpec spec() {
  halvex::contract::ResourceSpec s;
  s.resource_id = "bench";
  s.kind = halvex::contract::ResourceKind::Directory;
  s.source = {halvex::contract::ResourceSourceKind::Directory, tree().dir.path(), "d0", "r0"};
  return s;
}

void BM_ReadAndHash(benchmark::State& state) {
  const Tree& t = tree();
  std::string buf;
  for (auto _ : state) {
    for (const std::string& path : t.files) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char chunk[8192];
      buf.clear();
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) buf.append(chunk, static_cast<size_t>(n));
      ::close(fd);
      benchmark::DoNotOptimize(halvex::base::sha256_hex(buf));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.files.size()));
}
BENCHMARK(BM_ReadAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// What any first sync must do at least, for scale: read and hash every file,
// then store a copy atomically (exclusive temporary file, rename) in a fresh
// tree of the same shape.
void BM_ReadHashAndStoreCopies(benchmark::State& state) {
  const Tree& t = tree();
  std::string buf;
  for (auto _ : state) {
    state.PauseTiming();
    auto out = std::make_unique<ScratchDir>();
    state.ResumeTiming();
    for (int d = 0; d < kDirs; ++d) ::mkdir((*out / ("dir" + std::to_string(d))).c_str(), 0777);
    for (size_t i = 0; i < t.files.size(); ++i) {
      int fd = ::open(t.files[i].c_str(), O_RDONLY | O_CLOEXEC);
      char chunk[8192];
      buf.clear();
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) buf.append(chunk, static_cast<size_t>(n));
      ::close(fd);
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
BENCHMARK(BM_ReadHashAndStoreCopies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FirstSync(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    state.PauseTiming();
    auto data = std::make_unique<ScratchDir>();
    auto store = open_store(data->path());
    if (!store || !resource::register_resource(*store, spec()).ok()) {
      state.SkipWithError("open or register failed");
      return;
    }
    state.ResumeTiming();
    auto out = resource::sync(*store, "bench", "d1", "r1");
    if (!out.ok() || out->processed != kDirs * kFilesPerDir) {
      state.SkipWithError(out.ok() ? "wrong count" : out.error().c_str());
      return;
    }
    state.PauseTiming();
    store.reset();
    data.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}
BENCHMARK(BM_FirstSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Synced {
  ScratchDir data;
  std::unique_ptr<Store> store = open_store(data.path());
  bool ok = store && resource::register_resource(*store, spec()).ok() &&
            resource::sync(*store, "bench", "d1", "r1").ok();
};

Synced& synced() {
  static Synced s;
  return s;
}

void BM_Resync(benchmark::State& state) {
  Synced& s = synced();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  static int generation = 1;
  for (auto _ : state) {
    auto out = resource::sync(*s.store, "bench", "d" + std::to_string(++generation), "r");
    if (!out.ok() || out->unchanged != kDirs * kFilesPerDir) {
      state.SkipWithError(out.ok() ? "wrong count" : out.error().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}
BENCHMARK(BM_Resync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedSync(benchmark::State& state) {
  Synced& s = synced();
  auto digest = resource::source_digest(tree().dir.path());
  if (!s.ok || !digest.ok() || !resource::sync(*s.store, "bench", *digest, "r").ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto now = resource::source_digest(tree().dir.path());
    auto out = resource::sync(*s.store, "bench", now.ok() ? *now : "none", "r");
    if (!out.ok() || out->status != halvex::contract::ResourceSyncStatus::Unchanged) {
      state.SkipWithError("not unchanged");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}
BENCHMARK(BM_UnchangedSync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
