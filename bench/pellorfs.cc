// PellorFs costs beside their plain baselines, measured in one run:
// - write_with_receipt (read previous, temp file, rename, two digests) of a
//   record (flushed: file, then directory) beside a bare loop of temp file,
//   fsync, rename and fsync of the directory, and of a mirror document (not
//   flushed) beside the same loop without the fsyncs, at 1 KiB and 1 MiB;
// - tree of 10,000 files beside `find | sort` over the same directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "storage/pellor_fs.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace {

using halvex::pellor::PellorFs;
using halvex::testing::ScratchDir;

void write_loop(benchmark::State& state, const std::string& uri) {
  ScratchDir dir;
  auto pfs = PellorFs::open(halvex::testing::pellor_fs_owner(), dir / "pellor");
  if (!pfs.ok()) {
    state.SkipWithError(pfs.error().c_str());
    return;
  }
  const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = pfs->write_with_receipt(uri, bytes);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->revision);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_WriteWithReceipt(benchmark::State& state) { write_loop(state, "pellor://user/bench/doc.md"); }
BENCHMARK(BM_WriteWithReceipt)->Arg(1024)->Arg(1 << 20)->UseRealTime();

void BM_WriteMirrorDocument(benchmark::State& state) { write_loop(state, "pellor://resources/bench/doc.md"); }
BENCHMARK(BM_WriteMirrorDocument)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// The floor: exclusive temp file, write, close, rename over the target; with
// `flush`, the file flushed before the rename and the directory after it.
void temp_rename_loop(benchmark::State& state, bool flush) {
  ScratchDir dir;
  const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  const std::string target = dir / "doc.md";
  const std::string temp = dir / ".doc.tmp";
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        (flush && ::fsync(fd) != 0)) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0 || (flush && ::fsync(dir_fd) != 0)) {
      state.SkipWithError("rename failed");
      break;
    }
  }
  ::close(dir_fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PlainTempRename(benchmark::State& state) { temp_rename_loop(state, false); }
BENCHMARK(BM_PlainTempRename)->Arg(1024)->Arg(1 << 20)->UseRealTime();

void BM_FlushedTempRename(benchmark::State& state) { temp_rename_loop(state, true); }
BENCHMARK(BM_FlushedTempRename)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// 100 directories of 100 files under pellor/user/tree.
struct TreeFixture {
  ScratchDir dir;
  std::string tree_root = dir / "pellor/user/tree";
  TreeFixture() {
    for (int d = 0; d < 100; ++d) {
      dir.mkdir("pellor/user/tree/dir" + std::to_string(d));
      for (int f = 0; f < 100; ++f) {
        std::string p = tree_root + "/dir" + std::to_string(d) + "/File" + std::to_string(f) + ".md";
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
};

TreeFixture& tree_fixture() {
  static TreeFixture fixture;
  return fixture;
}

void BM_Tree10k(benchmark::State& state) {
  TreeFixture& fx = tree_fixture();
  auto pfs = PellorFs::open(halvex::testing::pellor_fs_owner(), fx.dir / "pellor");
  if (!pfs.ok()) {
    state.SkipWithError(pfs.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = pfs->tree("pellor://user/tree", std::nullopt, std::nullopt, false);
    if (!r.ok() || r->size() != 10100) {
      state.SkipWithError("tree failed");
      return;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(state.iterations() * 10100);
}
BENCHMARK(BM_Tree10k)->Unit(benchmark::kMillisecond);

// The peer: `find | sort` over the same directory (process start included).
void BM_FindSort10k(benchmark::State& state) {
  TreeFixture& fx = tree_fixture();
  const std::string cmd = "find '" + fx.tree_root + "' | sort > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("find | sort failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 10100);
}
BENCHMARK(BM_FindSort10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
