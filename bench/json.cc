// Reads and writes 10,000 records of about 1 KB each, and parses the same
// bytes with RapidJSON (a DOM parse, which checks far less) in the same run.
// Also reads the same content as pretty stored memory records.
// Prints MB/s per step and the ratio of our record read's time to RapidJSON's
// parse's on the same bytes.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contract/evidence.h"
#include "contract/json.h"
#include "contract/memory.h"

namespace {

using namespace halvex::contract;

// The six states, in the order that make_record cycles through them by i % 6.
enum class State : uint8_t { Candidate, Active, Conflicted, Stale, Archived, Tombstoned };
// Wire names listed in enumerator order, so a State's underlying value indexes its name. The
// unnamed parameter only selects this overload for State.
constexpr std::array<std::string_view, 6> json_wire_names(State) {
  return {"candidate", "active", "conflicted", "stale", "archived", "tombstoned"};
}

// Shaped like a stored memory: texts, counters, weights, evidence lists and
// a small map.
struct Record {
  std::string memory_id;
  State state = State::Candidate;
  std::string content;
  std::string scope;
  std::string subject;
  uint64_t revision = 0;
  float authority = 0;
  float freshness = 0;
  bool sensitive = false;
  bool verified = false;
  uint64_t created_at_unix_ms = 0;
  uint64_t updated_at_unix_ms = 0;
  std::optional<uint64_t> expires_at_unix_ms;
  std::vector<EvidenceRef> supports;
  std::vector<EvidenceRef> contradicts;
  std::map<std::string, std::string> applies_when;
  std::vector<std::string> facets;

  static constexpr std::string_view kJsonName = "Record";
  // Each entry pairs a JSON key with a member pointer, in the order listed, and adds options for
  // the optional, list and map members.
  static constexpr auto json_fields() {
    return std::tuple{
        field("memory_id", &Record::memory_id),
        field("state", &Record::state),
        field("content", &Record::content),
        field("scope", &Record::scope),
        field("subject", &Record::subject),
        field("revision", &Record::revision),
        field("authority", &Record::authority),
        field("freshness", &Record::freshness),
        field("sensitive", &Record::sensitive),
        field("verified", &Record::verified),
        field("created_at_unix_ms", &Record::created_at_unix_ms),
        field("updated_at_unix_ms", &Record::updated_at_unix_ms),
        field("expires_at_unix_ms", &Record::expires_at_unix_ms, optional),
        field("supports", &Record::supports, or_default),
        field("contradicts", &Record::contradicts, or_default),
        field("applies_when", &Record::applies_when, null_as_empty, omit_empty),
        field("facets", &Record::facets, or_default, omit_empty),
    };
  }
};

constexpr size_t kRecords = 10'000;

// Builds "mem-" plus 64 hex characters, 68 in all. Each character is the low four bits of a state
// that is multiplied and incremented after every step. The seed multiplies i + 1, so each index
// gives a fixed id on every run.
std::string hex_id(size_t i) {
  static const char* kHex = "0123456789abcdef";
  std::string s = "mem-";
  uint64_t x = 0x9E3779B97F4A7C15ULL * (i + 1);
  for (int k = 0; k < 64; ++k) {
    s += kHex[x & 15];
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return s;
}

Record make_record(size_t i) {
  Record r;
  r.memory_id = hex_id(i);
  // Cycles the six states: i = 7 gives Active and i = 11 gives Tombstoned.
  r.state = static_cast<State>(i % 6);
  // The text holds an escaped quote, a line feed and a two-byte UTF-8 character, so each record
  // needs escaping on write and unescaping on read.
  r.content = "Use \"make -j4\" for the build of module " + std::to_string(i) +
              "; the tests run under the sanitizers.\nKeep the caf\xC3\xA9 configuration "
              "in config/local.toml and never commit credentials. Prefer small commits with "
              "honest messages, and land each working step before starting the next one. "
              "Review the benchmark figures against the peer in the same run.";
  r.scope = "workspace/project-" + std::to_string(i % 37);
  r.subject = "build and test conventions";
  r.revision = i % 9 + 1;
  // Cycles through 0.25, 0.5 and 0.75. Freshness below is 1 / (i % 7 + 1), for example 0.25 when i
  // = 3.
  r.authority = 0.25f + static_cast<float>(i % 3) * 0.25f;
  r.freshness = 1.0f / static_cast<float>(i % 7 + 1);
  r.sensitive = i % 5 == 0;
  r.verified = i % 2 == 0;
  r.created_at_unix_ms = 1'700'000'000'000ULL + i * 1000;
  r.updated_at_unix_ms = r.created_at_unix_ms + 5000;
  // Only every third record, starting at i = 0, carries an expiry, so both present and absent
  // optionals are read.
  if (i % 3 == 0) r.expires_at_unix_ms = r.created_at_unix_ms + 86'400'000;
  // Two supporting references per record: a Source with a line locator, then a ToolResult without
  // one. contradicts is never filled.
  for (int k = 0; k < 2; ++k) {
    EvidenceRef e;
    e.kind = k == 0 ? EvidenceKind::Source : EvidenceKind::ToolResult;
    e.source_id = "pellor://resources/docs/guide-" + std::to_string(i % 101) + ".md";
    // substr(4) drops "mem-", leaving 64 hex characters. Record i's second digest therefore equals
    // record i + 1's first.
    e.revision_or_digest = "sha256:" + hex_id(i + static_cast<size_t>(k)).substr(4);
    if (k == 0) e.locator = "L" + std::to_string(i % 400) + "-L" + std::to_string(i % 400 + 12);
    e.observed_at_unix_ms = r.created_at_unix_ms - 100;
    r.supports.push_back(std::move(e));
  }
  r.applies_when = {{"language", "c++"}, {"tool", "cmake"}};
  r.facets = {"build", "testing", "process"};
  return r;
}

// The same content as a stored memory, whose merged group is read from the
// keys it holds back.
MemoryRecord make_memory(const Record& r) {
  MemoryRecord m;
  m.memory_id = r.memory_id;
  m.kind = MemoryKind::ProjectConvention;
  // Kind, state, activation and tier are fixed values for every record and do not follow r.state.
  m.state = MemoryState::Active;
  m.content = r.content;
  m.scope = r.scope;
  m.subject = r.subject;
  m.activation = MemoryActivation::Automatic;
  m.revision = r.revision;
  m.authority = r.authority;
  m.freshness = r.freshness;
  m.sensitive = r.sensitive;
  m.verified = r.verified;
  m.created_at_unix_ms = r.created_at_unix_ms;
  m.updated_at_unix_ms = r.updated_at_unix_ms;
  m.expires_at_unix_ms = r.expires_at_unix_ms;
  m.supports = r.supports;
  // The map and the facets go into the v2 group rather than onto the record itself.
  m.v2.applies_when = r.applies_when;
  m.v2.facets = r.facets;
  m.v2.authority_tier = AuthorityTier::Human;
  return m;
}

struct Corpus {
  std::vector<Record> records;
  std::vector<std::string> texts;
  std::vector<std::string> memory_texts;
  // Sum of the compact texts' sizes, the per-iteration byte count that most benchmarks report.
  // memory_bytes counts the pretty memory texts instead.
  size_t bytes = 0;
  size_t memory_bytes = 0;
  // Keeps the records and both text forms for each index, so every benchmark reads or writes
  // identical content.
  Corpus() {
    for (size_t i = 0; i < kRecords; ++i) {
      records.push_back(make_record(i));
      texts.push_back(to_json_compact(records.back()));
      bytes += texts.back().size();
      memory_texts.push_back(to_json_pretty(make_memory(records.back())));
      memory_bytes += memory_texts.back().size();
    }
  }
};

// The function-local static builds the corpus once, on first call, before any timed loop uses it.
// Every benchmark and main share it.
const Corpus& corpus() {
  static const Corpus c;
  return c;
}

void BM_ReadRecords(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& t : c.texts) {
      auto r = from_json_text<Record>(t);
      // A failed read marks the benchmark as errored with the reader's message, rather than timing
      // a parse that failed.
      if (!r.ok()) state.SkipWithError(r.error().text().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  // One iteration covers the whole corpus, so bytes = iterations × corpus size. For example, 3
  // iterations of a 10 MB corpus report 30 MB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_ReadMemoryRecords(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& t : c.memory_texts) {
      auto r = from_json_text<MemoryRecord>(t);
      if (!r.ok()) state.SkipWithError(r.error().text().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.memory_bytes));
}

void BM_ReadValues(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& t : c.texts) {
      // Reads into a generic Value, with no record shape, and does not check the result.
      auto r = from_json_text<Value>(t);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_RapidJsonParse(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& t : c.texts) {
      // A fresh Document per text, matching the per-text record objects built by the other
      // readers.
      rapidjson::Document d;
      d.Parse(t.data(), t.size());
      if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_WriteCompact(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const Record& r : c.records) benchmark::DoNotOptimize(to_json_compact(r));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_WritePretty(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const Record& r : c.records) benchmark::DoNotOptimize(to_json_pretty(r));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMemoryRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

// Keeps each run's throughput for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Records MB/s per benchmark name, then forwards the runs so the console output is unchanged. A
  // repeated name overwrites the earlier value.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // bytes_per_second is present only for runs that set bytes processed. Dividing by 1e6 gives
      // decimal megabytes.
      if (it != r.counters.end()) mbps[r.benchmark_name()] = it->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> mbps;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  // Filter flags may skip benchmarks, so mbps can lack any of them.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Builds the corpus here too if no benchmark ran, so the average below is always available.
  const Corpus& c = corpus();
  std::printf("\n%zu records, %.0f bytes each on average (compact)\n", kRecords,
              static_cast<double>(c.bytes) / kRecords);
  // The map iterates names in sorted order, not in registration order.
  for (const auto& [name, mbps] : reporter.mbps) std::printf("%-22s %8.1f MB/s (10^6 bytes)\n", name.c_str(), mbps);
  auto ours = reporter.mbps.find("BM_ReadRecords");
  auto peer = reporter.mbps.find("BM_RapidJsonParse");
  // The ratio is printed only when both steps ran.
  if (ours != reporter.mbps.end() && peer != reporter.mbps.end() && peer->second > 0) {
    // As every bench writes its ratio: ours/peer time, lower is better.
    std::printf("record read / RapidJSON parse time: %.2fx (goal: at most 2x)\n", peer->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
