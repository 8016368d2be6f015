// A resource sync as ContextRuntime runs it, beside a peer that does the
// least a sync with a lexical index must do (bench/sync_peer.h: read and
// SHA-256 each file, write its copy atomically as the store does, insert its
// text into an FTS5 unicode61 table, commit once with synchronous=FULL in
// WAL mode), on two trees:
// - 10,000 generated Markdown notes of 1 to 3 KB (bench/realistic_corpus.h),
//   100 to a directory; --full adds 50,000;
// - a real source tree found on the machine (the Python standard library
//   unless --real=DIR names another; --real=none leaves it out).
// Per run, one after the other so that both see the same machine:
// - first sync: a fresh partition registers the tree and syncs it (the
//   client's source digest left out) vs the peer;
// - forced re-sync of the unchanged tree under a new digest vs reading and
//   hashing every file (the floor under any sync);
// - no-change check: the source digest, then a sync that answers unchanged.
// After each first sync: the data directory's bytes, the lexical index's
// share of them and of the time (its rebuild from the stored documents at
// the next open, less a plain open), beside the peer's FTS5 database.
// Ratios are ours/peer time (lower is better); min/median/max over the runs.
//
//   bench_sync [--full] [--files=N,N] [--real=DIR|none] [--runs=N]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ingest/resource.h"
#include "runtime/runtime.h"
#include "sync_peer.h"

namespace {

namespace fsys = std::filesystem;
namespace hb = halvex::bench;
using hb::mib;
using hb::Spread;
using hb::spread;
using halvex::ContextRuntime;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_sync: %s\n", what.c_str());
  std::exit(1);
}

double ms_of(const std::function<void()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Dirty pages of the step before are written out before the next is timed,
// so that no step pays for another's writes.
void settle(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}


const halvex::contract::PartitionKey kKey{"bench", "user", std::nullopt};

halvex::contract::RequestMeta meta() {
  halvex::contract::RequestMeta m;
  m.request_id = "bench";
  m.partition = kKey;
  return m;
}

std::shared_ptr<ContextRuntime> open_runtime(const std::string& data) {
  auto store = halvex::Store::open_partition_with_bundle(data, kKey, std::nullopt, false);
  if (!store.ok()) fail(store.error());
  auto rt = ContextRuntime::initialize(std::move(store).value());
  if (!rt.ok()) fail(rt.error().message);
  return std::move(rt).value();
}

halvex::contract::ResourceSyncOutcome sync(ContextRuntime& rt, const std::string& digest) {
  auto out = rt.sync_resource(meta(), "bench", digest, digest);
  if (!out.ok()) fail(out.error().message);
  return std::move(out).value();
}

struct Run {
  double floor = 0, ours = 0, peer = 0, resync = 0, resync_floor = 0, unchanged = 0, rebuild = 0, reopen = 0;
  hb::DirBytes data;
  uint64_t peer_db = 0;
};

void measure(const std::string& label, const std::string& tree, const std::string& work, int runs,
             std::vector<std::string>& summary) {
  const std::vector<std::string> files = hb::sync_files(tree);
  if (files.empty()) fail("no files to sync under " + tree);
  const hb::TreeStats stats = hb::read_and_hash(tree, files);  // also warms the page cache
  std::printf("\n%s: %s, %zu files, %.1f MiB\n", label.c_str(), tree.c_str(), stats.files, mib(stats.bytes));
  std::printf("  %3s %10s %10s %7s %10s %10s %10s %7s %10s %10s %10s\n", "run", "first ms", "fts5 ms", "ratio",
              "floor ms", "resync ms", "floor ms", "ratio", "nochange", "index ms", "index %");
  std::vector<Run> all;
  for (int r = 0; r < runs; ++r) {
    Run run;
    const std::string data = work + "/ours", peer = work + "/peer";
    auto ours_first = [&] {
      auto rt = open_runtime(data);
      halvex::contract::ResourceSpec spec;
      spec.resource_id = "bench";
      spec.kind = halvex::contract::ResourceKind::Directory;
      spec.source = {halvex::contract::ResourceSourceKind::Directory, tree, "d0", "d0"};
      spec.scopes = {"workspace"};
      settle(work);
      halvex::contract::ResourceSyncOutcome out;
      run.ours = ms_of([&] {
        if (auto reg = rt->register_resource(meta(), spec); !reg.ok()) fail(reg.error().message);
        out = sync(*rt, "d1");
      });
      if (out.processed != files.size()) {
        std::printf("  (the sync processed %u files, the fts5 sync takes %zu)\n", out.processed, files.size());
      }
    };
    auto peer_first = [&] {
      settle(work);
      std::string failed;
      run.peer = ms_of([&] { failed = hb::peer_sync(tree, files, peer); });
      if (!failed.empty()) fail("peer: " + failed);
    };
    auto floor = [&] {
      settle(work);
      run.floor = ms_of([&] { hb::read_and_hash(tree, files); });
    };
    // Alternate the order from run to run.
    if (r % 2 == 0) {
      floor();
      ours_first();
      peer_first();
    } else {
      peer_first();
      ours_first();
      floor();
    }
    run.data = hb::dir_bytes(data);
    run.peer_db = hb::fts5_database_bytes(peer);

    // The index's share of the time: its rebuild from the stored documents
    // at the next open, less an open that finds it in place.
    if (hb::remove_lexical_index(data) == 0) std::printf("  (no indexes/lexical* file found to rebuild)\n");
    settle(work);
    std::shared_ptr<ContextRuntime> rt;
    run.rebuild = ms_of([&] { rt = open_runtime(data); });
    rt.reset();
    run.reopen = ms_of([&] { rt = open_runtime(data); });

    // A forced re-sync of the unchanged tree, beside the floor.
    auto digest = halvex::resource::source_digest(tree);
    if (!digest.ok()) fail(digest.error().text);
    settle(work);
    halvex::contract::ResourceSyncOutcome again;
    run.resync = ms_of([&] { again = sync(*rt, *digest); });
    if (again.unchanged != files.size()) {
      std::printf("  (the re-sync found %u files unchanged of %zu)\n", again.unchanged, files.size());
    }
    run.resync_floor = ms_of([&] { hb::read_and_hash(tree, files); });
    // What a client does when nothing changed.
    run.unchanged = ms_of([&] {
      auto now = halvex::resource::source_digest(tree);
      if (!now.ok() || sync(*rt, *now).status != halvex::contract::ResourceSyncStatus::Unchanged) {
        fail("the no-change sync did not answer unchanged");
      }
    });
    rt.reset();
    std::error_code ec;
    fsys::remove_all(data, ec);
    fsys::remove_all(peer, ec);

    const double index_ms = std::max(0.0, run.rebuild - run.reopen);
    std::printf("  %3d %10.1f %10.1f %6.2fx %10.1f %10.1f %10.1f %6.2fx %10.1f %10.1f %9.0f%%\n", r + 1, run.ours,
                run.peer, run.ours / run.peer, run.floor, run.resync, run.resync_floor, run.resync / run.resync_floor,
                run.unchanged, index_ms, 100 * index_ms / run.ours);
    std::fflush(stdout);
    all.push_back(run);
  }

  std::vector<double> first, resync, data_total, index_bytes, peer_db, size_ratio;
  for (const Run& r : all) {
    first.push_back(r.ours / r.peer);
    resync.push_back(r.resync / r.resync_floor);
    data_total.push_back(mib(r.data.total));
    index_bytes.push_back(mib(r.data.index));
    peer_db.push_back(mib(r.peer_db));
    size_ratio.push_back(static_cast<double>(r.data.index) / static_cast<double>(r.peer_db));
  }
  const Spread f = spread(first), s = spread(resync), d = spread(data_total), ix = spread(index_bytes),
               p = spread(peer_db), sr = spread(size_ratio);
  std::vector<double> ours_ms, peer_ms, resync_ms, floor_ms;
  for (const Run& r : all) {
    ours_ms.push_back(r.ours);
    peer_ms.push_back(r.peer);
    resync_ms.push_back(r.resync);
    floor_ms.push_back(r.resync_floor);
  }
  std::printf("  first sync / fts5 sync:    min %.2fx median %.2fx max %.2fx   (goal <= 1.5x: %s)\n", f.min, f.median,
              f.max, f.median <= 1.5 ? "met" : "MISSED");
  std::printf("  re-sync / read+hash:       min %.2fx median %.2fx max %.2fx   (goal <= 2x: %s)\n", s.min, s.median,
              s.max, s.median <= 2 ? "met" : "MISSED");
  std::printf("  data directory %.1f MiB: lexical index %.1f MiB, the rest %.1f MiB (allocated bytes)\n", d.median,
              ix.median, d.median - ix.median);
  std::printf("  lexical index / peer's FTS5 database (%.1f MiB): min %.2fx median %.2fx max %.2fx   (goal <= 1.5x: %s)\n",
              p.median, sr.min, sr.median, sr.max, sr.median <= 1.5 ? "met" : "MISSED");
  char row[200];
  std::snprintf(row, sizeof row, "SUMMARY|sync %s first sync vs fts5 sync|%.0f ms|%.0f ms|%.3f\n", label.c_str(),
                spread(ours_ms).median, spread(peer_ms).median, f.median);
  summary.push_back(row);
  std::snprintf(row, sizeof row, "SUMMARY|sync %s re-sync vs read+hash|%.0f ms|%.0f ms|%.3f\n", label.c_str(),
                spread(resync_ms).median, spread(floor_ms).median, s.median);
  summary.push_back(row);
  std::snprintf(row, sizeof row, "SUMMARY|sync %s index bytes vs fts5 db|%.1f MiB|%.1f MiB|%.3f\n", label.c_str(),
                ix.median, p.median, sr.median);
  summary.push_back(row);
}

std::vector<size_t> parse_list(const char* text) {
  std::vector<size_t> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(std::strtoul(p, &end, 10));
    if (end == p || out.back() == 0) fail(std::string("bad list: ") + text);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Each line as it is printed: bench/run shows the output through a pipe,
  // and a run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<size_t> sizes = {10000};
  std::string real = hb::default_real_tree();
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) {
      sizes = {10000, 50000};
    } else if (std::strncmp(argv[i], "--files=", 8) == 0) {
      sizes = parse_list(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--real=", 7) == 0) {
      real = std::strcmp(argv[i] + 7, "none") == 0 ? "" : argv[i] + 7;
    } else if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else {
      fail(std::string("unknown argument ") + argv[i]);
    }
  }
  for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"}) ::unsetenv(v);
  std::string tmpl = (fsys::temp_directory_path() / "halvex-bench-sync-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
  const std::string work = tmpl;

  std::printf("sync: %d runs per tree; ratio = ours/peer time (lower is better); floor = read + SHA-256 of every "
              "file;\n  fts5 ms = the peer, the least a sync with a lexical index must do: read, SHA-256, atomic copy "
              "and SQLite FTS5\n  unicode61 insert of every file, one commit; index ms = the lexical index's rebuild "
              "from the stored documents\n  less a plain open, index %% = its share of the first sync\n",
              runs);
  std::vector<std::string> summary;
  for (size_t n : sizes) {
    const std::string tree = work + "/tree-" + std::to_string(n);
    if (!hb::write_tree(tree, n)) fail("cannot write the generated tree");
    measure(std::to_string(n) + " notes", tree, work, runs, summary);
    std::error_code ec;
    fsys::remove_all(tree, ec);
  }
  if (!real.empty()) measure("real tree", real, work, runs, summary);
  std::error_code ec;
  fsys::remove_all(work, ec);
  std::printf("\n");
  for (const auto& row : summary) std::fputs(row.c_str(), stdout);
  return 0;
}
