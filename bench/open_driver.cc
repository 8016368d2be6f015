// The start of a partition: the Store's open and the runtime's initialize,
// as `halvex serve` and `halvex mcp` run them, over generated notes of 1 to
// 3 KB (bench/realistic_corpus.h) synced as a directory resource without
// model providers, so that the partition holds what a user's does (the
// notes and each directory's overview and abstract files).
//
//   bench_open_driver make DIR N      writes N notes under DIR/tree and syncs them into DIR/data
//   bench_open_driver time DIR ROUNDS opens DIR/data ROUNDS times; one line per open, its wall ms
//
// bench/open.sh makes the partitions and alternates this build's opens with
// another build's (the build before a change) on the same files.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/runtime.h"
#include "storage/store.h"
#include "sync_peer.h"

namespace {

namespace fsys = std::filesystem;
using halvex::ContextRuntime;
using halvex::Store;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_open_driver: %s\n", what.c_str());
  std::exit(1);
}

const halvex::contract::PartitionKey kKey{"bench", "user", std::nullopt};

void make(const fsys::path& dir, size_t n) {
  const std::string tree = (dir / "tree").string();
  if (!halvex::bench::write_tree(tree, n)) fail("cannot write the tree");
  auto store = Store::open_partition_with_bundle((dir / "data").string(), kKey, std::nullopt, false);
  if (!store.ok()) fail(store.error());
  auto rt = ContextRuntime::initialize(std::move(store).value());
  if (!rt.ok()) fail(rt.error().message);
  halvex::contract::RequestMeta meta;
  meta.request_id = "bench";
  meta.partition = kKey;
  halvex::contract::ResourceSpec spec;
  spec.resource_id = "bench";
  spec.kind = halvex::contract::ResourceKind::Directory;
  spec.source = {halvex::contract::ResourceSourceKind::Directory, tree, "d1", "d1"};
  spec.scopes = {"workspace"};
  if (auto r = (*rt)->register_resource(meta, spec); !r.ok()) fail(r.error().message);
  if (auto r = (*rt)->sync_resource(meta, "bench", "d1", "d1"); !r.ok()) fail(r.error().message);
}

void time_opens(const fsys::path& dir, int rounds) {
  // What the sync left in the page cache's dirty pages is written first.
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  for (int i = 0; i < rounds; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    {
      auto store = Store::open_partition_with_bundle((dir / "data").string(), kKey, std::nullopt, false);
      if (!store.ok()) fail(store.error());
      auto rt = ContextRuntime::initialize(std::move(store).value());
      if (!rt.ok()) fail(rt.error().message);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%.3f\n", ms);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: bench_open_driver make DIR N | bench_open_driver time DIR ROUNDS");
  const std::string mode = argv[1];
  const fsys::path dir = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  if (count <= 0) fail("a count above 0 is needed");
  if (mode == "make") {
    make(dir, static_cast<size_t>(count));
  } else if (mode == "time") {
    time_opens(dir, static_cast<int>(count));
  } else {
    fail("unknown mode " + mode);
  }
  return 0;
}
