// Governed record costs at 1,000 and 10,000 stored memories:
// - list_memories (tree walk, read and parse of every file, stale
//   derivation, stable sort) beside the floor of reading the same files
//   with plain POSIX calls;
// - apply_memory, whose rival scan lists every memory, with one rival that
//   is rewritten on each apply.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "governance/governance.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace {

namespace gov = halvex::governance;
using halvex::contract::MemoryKind;
using halvex::contract::MemoryRecord;
using halvex::contract::MemoryState;
using halvex::pellor::PellorFs;
using halvex::testing::ScratchDir;

MemoryRecord memory(std::string scope, std::string content, MemoryState state, uint64_t i) {
  MemoryRecord r;
  r.memory_id = halvex::contract::memory_id(MemoryKind::SemanticFact, scope, "subject", content);
  r.kind = MemoryKind::SemanticFact;
  r.state = state;
  r.content = std::move(content);
  r.scope = std::move(scope);
  r.subject = "subject";
  r.revision = 1;
  r.authority = 0.25f;
  r.freshness = 1.0f;
  r.created_at_unix_ms = 1'700'000'000'000 + i;
  r.updated_at_unix_ms = r.created_at_unix_ms;
  return r;
}

// `n` memories in distinct scopes, two of which (the applied one and its
// rival) share a scope and a subject.
struct Memories {
  ScratchDir dir;
  PellorFs fs = PellorFs::open(halvex::testing::pellor_fs_owner(), dir / "pellor").value();
  std::string target_id;

  explicit Memories(int64_t n) {
    for (int64_t i = 0; i + 2 < n; ++i) {
      MemoryRecord r = memory("scope-" + std::to_string(i), "statement number " + std::to_string(i) +
                                  " about the project's build and its conventions", MemoryState::Active,
                              static_cast<uint64_t>(i));
      (void)gov::write_json(fs, gov::entity_uri(gov::kMemoriesDir, r.memory_id), r);
    }
    MemoryRecord rival = memory("target", "use spaces", MemoryState::Conflicted, 0);
    (void)gov::write_json(fs, gov::entity_uri(gov::kMemoriesDir, rival.memory_id), rival);
    MemoryRecord target = memory("target", "use tabs", MemoryState::Candidate, 0);
    target_id = target.memory_id;
    (void)gov::write_json(fs, gov::entity_uri(gov::kMemoriesDir, target.memory_id), target);
  }
};

void BM_ListMemories(benchmark::State& state) {
  Memories m(state.range(0));
  for (auto _ : state) {
    auto listed = gov::list_memories(m.fs, 1'800'000'000'000);
    if (!listed.ok() || listed->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(listed->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListMemories)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: readdir and read every file of the directory, no parsing.
void BM_ReadMemoryFilesPlain(benchmark::State& state) {
  Memories m(state.range(0));
  const std::string records = m.dir / "pellor/user/memories/records";
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) {
    size_t bytes = 0;
    DIR* d = ::opendir(records.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      if (e->d_name[0] == '.') continue;
      int fd = ::open((records + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<size_t>(got);
      ::close(fd);
    }
    if (d) ::closedir(d);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadMemoryFilesPlain)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unconfirmed apply leaves both memories conflicted, so the same memory
// can be applied again at its next revision, rewriting its rival each time.
void BM_ApplyMemoryWithRivalScan(benchmark::State& state) {
  Memories m(state.range(0));
  uint64_t revision = 1;
  for (auto _ : state) {
    auto applied = gov::apply_memory(m.fs, m.target_id, revision, false);
    if (!applied.ok()) {
      state.SkipWithError(applied.error().text.c_str());
      return;
    }
    revision = applied->first.revision;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyMemoryWithRivalScan)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
