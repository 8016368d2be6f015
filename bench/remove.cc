// Removing a resource beside its first sync, as ContextRuntime runs both:
// generated Markdown notes of 1 to 3 KB (bench/realistic_corpus.h), 100 to a
// directory, at 1,000 and 6,000 notes. Per run a fresh partition registers
// and syncs the tree (timed: the first sync), then removes it (timed); a
// search sent from another thread 2 ms into the remove is timed from its
// sending to its answer, beside the remove's time and the same search's
// alone (it waits for the partition's lock, then runs). Ratios are
// remove/sync time (lower is better); min/median/max over the runs.
//
//   bench_remove [--files=N,N] [--runs=N]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "sync_peer.h"

namespace {

namespace fsys = std::filesystem;
namespace hb = halvex::bench;
using halvex::ContextRuntime;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_remove: %s\n", what.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Dirty pages of the step before are written out before the next is timed.
void settle(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

const halvex::contract::PartitionKey kKey{"bench", "user", std::nullopt};
constexpr const char* kQuery = "server data file";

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

struct Run {
  double sync = 0, remove = 0, search = 0, alone = 0;
  bool sent_within = false;  // the search was sent before the remove ended
};

Run measure_once(const std::string& tree, const std::string& data, size_t files, const std::string& work) {
  Run run;
  auto rt = open_runtime(data);
  halvex::contract::ResourceSpec spec;
  spec.resource_id = "bench";
  spec.kind = halvex::contract::ResourceKind::Directory;
  spec.source = {halvex::contract::ResourceSourceKind::Directory, tree, "d0", "d0"};
  spec.scopes = {"workspace"};
  settle(work);
  auto t0 = Clock::now();
  if (auto reg = rt->register_resource(meta(), spec); !reg.ok()) fail(reg.error().message);
  auto synced = rt->sync_resource(meta(), "bench", "d1", "d1");
  if (!synced.ok()) fail(synced.error().message);
  run.sync = ms_between(t0, Clock::now());
  if (synced->processed != files) {
    std::printf("  (the sync processed %u files of %zu)\n", synced->processed, files);
  }
  settle(work);

  // The search is sent just after the remove has begun, and waits for the
  // partition's lock like any client.
  std::atomic<bool> begun{false};
  Clock::time_point sent, answered;
  std::thread searcher([&] {
    while (!begun.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    halvex::contract::SearchRequest request;
    request.meta = meta();
    request.query = kQuery;
    request.limit = 10;
    sent = Clock::now();
    auto found = rt->search(request);
    answered = Clock::now();
    if (!found.ok()) fail("search: " + found.error().message);
  });
  t0 = Clock::now();
  begun.store(true);
  auto removed = rt->remove_resource(meta(), "bench");
  const auto t1 = Clock::now();
  searcher.join();
  if (!removed.ok()) fail(removed.error().message);
  run.remove = ms_between(t0, t1);
  run.search = ms_between(sent, answered);
  run.sent_within = sent < t1;
  // The same search once nothing holds the lock: what the search itself takes.
  {
    halvex::contract::SearchRequest request;
    request.meta = meta();
    request.query = kQuery;
    request.limit = 10;
    const auto s0 = Clock::now();
    if (auto found = rt->search(request); !found.ok()) fail("search: " + found.error().message);
    run.alone = ms_between(s0, Clock::now());
  }
  if (!rt->with_store([](const halvex::Store& store) { return store.id_map().empty(); })) {
    fail("the remove left documents in the id map");
  }
  return run;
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<size_t> sizes = {1000, 6000};
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--files=", 8) == 0) {
      sizes = parse_list(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else {
      fail(std::string("unknown argument ") + argv[i]);
    }
  }
  for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL"}) ::unsetenv(v);
  std::string tmpl = (fsys::temp_directory_path() / "halvex-bench-remove-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
  const std::string work = tmpl;

  std::printf("remove: %d runs per size; ratio = remove/first sync time (lower is better); search = from sending a "
              "search\n  during the remove to its answer\n",
              runs);
  std::vector<std::string> summary;
  for (size_t n : sizes) {
    const std::string tree = work + "/tree-" + std::to_string(n);
    if (!hb::write_tree(tree, n)) fail("cannot write the generated tree");
    const size_t files = hb::sync_files(tree).size();
    hb::read_and_hash(tree, hb::sync_files(tree));  // warms the page cache
    std::printf("\n%zu notes\n  %3s %10s %10s %7s %10s %10s\n", n, "run", "sync ms", "remove ms", "ratio",
                "search ms", "alone ms");
    std::vector<double> sync_ms, remove_ms, ratio, search_ms;
    bool within = true;
    for (int r = 0; r < runs; ++r) {
      const std::string data = work + "/data";
      const Run run = measure_once(tree, data, files, work);
      std::error_code ec;
      fsys::remove_all(data, ec);
      std::printf("  %3d %10.1f %10.1f %6.2fx %10.1f %10.1f%s\n", r + 1, run.sync, run.remove,
                  run.remove / run.sync, run.search, run.alone, run.sent_within ? "" : " (sent after the remove ended)");
      sync_ms.push_back(run.sync);
      remove_ms.push_back(run.remove);
      ratio.push_back(run.remove / run.sync);
      search_ms.push_back(run.search);
      // Waiting for the remove, then running: at most the remove's time and its own.
      within = within && run.sent_within && run.search <= run.remove + run.alone;
    }
    const hb::Spread q = hb::spread(ratio), s = hb::spread(search_ms), rm = hb::spread(remove_ms);
    std::printf("  remove / first sync: min %.2fx median %.2fx max %.2fx   (goal <= 2x: %s)\n", q.min, q.median, q.max,
                q.max <= 2 ? "met" : "MISSED");
    std::printf("  search sent during the remove, to its answer: median %.1f ms, max %.1f ms; remove median %.1f ms"
                "   (goal: each within its remove's time and its own: %s)\n",
                s.median, s.max, rm.median, within ? "met" : "MISSED");
    char row[200];
    std::snprintf(row, sizeof row, "SUMMARY|remove %zu notes vs their first sync|%.0f ms|%.0f ms|%.3f\n", n,
                  rm.median, hb::spread(sync_ms).median, q.median);
    summary.push_back(row);
    std::error_code ec;
    fsys::remove_all(tree, ec);
  }
  std::error_code ec;
  fsys::remove_all(work, ec);
  std::printf("\n");
  for (const auto& row : summary) std::fputs(row.c_str(), stdout);
  return 0;
}
