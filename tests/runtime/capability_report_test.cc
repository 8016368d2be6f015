#include "runtime/capability_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "contract/json.h"
#include "governance/governance.h"
#include "runtime/record_files.h"
#include "support/partition_scratch.h"

namespace halvex {
namespace {

namespace fsys = std::filesystem;

class StubRerank final : public RerankProvider {
 public:
  Result<std::vector<double>, base::Failure> rerank(const std::string&,
                                                    const std::vector<std::string>& docs) const override {
    return std::vector<double>(docs.size(), 0.0);
  }
};

std::string report_for(std::optional<ProviderBundle> bundle) {
  fsys::path root = fsys::temp_directory_path() / ("halvex-caps-" + std::to_string(::getpid()));
  fsys::remove_all(root);
  ::testing::internal::CaptureStderr();
  auto store = Store::open_partition_with_bundle(root.string(), contract::PartitionKey{"a", "p", std::nullopt},
                                                 std::move(bundle), false);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store.ok());
  std::string out = contract::to_json_pretty(capability_report::report(store.value(), Status{}));
  fsys::remove_all(root);
  return out;
}

std::string golden(const char* dense, const char* intent, const char* rerank, bool retrieval_rerank) {
  auto feature = [](const char* reason) {
    if (reason == nullptr) return std::string("{\n      \"built\": true,\n      \"configured\": true,\n      \"ready\": true\n    }");
    return "{\n      \"built\": true,\n      \"configured\": false,\n      \"ready\": false,\n      \"reason\": \"" +
           std::string(reason) + "\"\n    }";
  };
  std::string s = "{\n  \"protocol_version\": \"1.3\",\n  \"data_format_version\": 1,\n  \"readiness\": \"ready\",\n  \"features\": {\n";
  const std::pair<const char*, const char*> rows[] = {
      {"adaptive_memory", nullptr}, {"context_fs", nullptr},     {"dense_search", dense},
      {"exact_context_budget", nullptr}, {"graph_lite", nullptr}, {"intent_expansion", intent},
      {"rerank", rerank},           {"resource_sync", nullptr},  {"skill_evolution", nullptr},
      {"snapshots", nullptr},       {"sparse_search", nullptr},  {"task_episode", nullptr},
      {"use_outcome_feedback", nullptr}};
  bool first = true;
  for (const auto& [name, reason] : rows) {
    s += (first ? "" : ",\n") + std::string("    \"") + name + "\": " + feature(reason);
    first = false;
  }
  s += "\n  },\n  \"retrieval\": {\n    \"sparse\": \"bm25\",\n    \"rerank\": " +
       std::string(retrieval_rerank ? "true" : "false") + ",\n    \"modes\": [\n      \"quick\",\n      \"thinking\"\n    ]\n  }\n}";
  return s;
}

TEST(Capabilities, ReportFollowsTheProviders) {
  for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL", "HALVEX_LLM_API_BASE",
                        "HALVEX_LLM_API_KEY", "HALVEX_LLM_MODEL", "HALVEX_RERANK_API_BASE", "HALVEX_RERANK_API_KEY",
                        "HALVEX_RERANK_MODEL"}) {
    unsetenv(v);
  }
  EXPECT_EQ(report_for(std::nullopt),
            golden("embedding provider is not configured", "language model provider is not configured",
                   "rerank provider is not configured", false));
  EXPECT_EQ(report_for(ProviderBundle::deterministic()),
            golden(nullptr, "language model provider is not configured", "rerank provider is not configured", false));
  ProviderBundle with_rerank = ProviderBundle::deterministic();
  with_rerank.rerank = std::make_shared<StubRerank>();
  EXPECT_EQ(report_for(with_rerank), golden(nullptr, "language model provider is not configured", nullptr, true));
}

// Something other than a directory where the partition lists records fails
// the readiness, and the features that need it, naming its URI and path: a
// file, a FIFO, a link to a directory elsewhere in the partition (through
// which the fence of the file tools would not see the records), or one out
// of the partition, with what to do about it: forget removes it, but at a
// scope's own place, where forget would seem to take the scope, the folder
// goes back in its place; a missing directory is no fault.
TEST(Capabilities, ANonDirectoryWhereRecordsAreListedIsNamed) {
  testing::PartitionScratch scratch;
  testing::ScratchDir outside;
  const contract::Capabilities sound = capability_report::report(scratch.store(), Status{});
  ASSERT_EQ(sound.readiness, contract::Readiness::Ready);
  enum class Kind { File, Fifo, Link, Outside };
  struct Case {
    const char* at;  // below pellor/
    Kind kind;
    std::vector<const char*> features;
  };
  const Case cases[] = {
      {"agent/skills/candidates", Kind::Fifo, {"skill_evolution", "sparse_search"}},
      {"queue/relations", Kind::File, {"graph_lite", "sparse_search"}},
      {"queue/relations", Kind::Link, {"graph_lite", "sparse_search"}},
      {"session/episodes", Kind::Fifo, {"task_episode", "sparse_search"}},
      {"user/memories/records", Kind::Fifo, {"adaptive_memory", "sparse_search"}},
      {"user/memories/records", Kind::Link, {"adaptive_memory", "sparse_search"}},
      {"user/memories/records", Kind::Outside, {"adaptive_memory", "sparse_search"}},
      {"user", Kind::File, {"adaptive_memory", "sparse_search"}},
      {"user", Kind::Link, {"adaptive_memory", "sparse_search"}},
      {"user", Kind::Outside, {"adaptive_memory", "sparse_search"}},
      {"session/uses", Kind::Fifo, {"use_outcome_feedback"}},
      {"queue/resources", Kind::Fifo, {"resource_sync"}},
      {"queue/resources", Kind::Link, {"resource_sync"}},
      {"session", Kind::Fifo, {"task_episode", "use_outcome_feedback", "sparse_search"}},
  };
  const fsys::path pellor = fsys::path(scratch.store().root()) / "pellor";
  // What the folder holds, not the folder, which the partition holds open.
  const auto empty = [&] {
    for (const auto& e : fsys::directory_iterator(pellor)) fsys::remove_all(e.path());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    empty();
    fsys::create_directories((pellor / c.at).parent_path());
    if (c.kind == Kind::Fifo) {
      ASSERT_EQ(::mkfifo((pellor / c.at).c_str(), 0600), 0);
    } else if (c.kind == Kind::File) {
      std::ofstream(pellor / c.at) << "x";
    } else if (c.kind == Kind::Link) {
      fsys::create_directories(pellor / "agent/elsewhere");
      fsys::create_directory_symlink(pellor / "agent/elsewhere", pellor / c.at);
    } else {
      fsys::create_directory_symlink(outside.path(), pellor / c.at);
    }
    const std::string uri = "pellor://" + std::string(c.at);
    const std::string named = uri + " (" + (pellor / c.at).string() + ")";
    const bool scope = std::string_view(c.at).find('/') == std::string_view::npos;
    const std::string way_out = !scope                 ? "; the MCP tool forget removes it"
                                : c.kind == Kind::File ? "; move it out of the partition: the next write makes the folder"
                                : c.kind == Kind::Fifo ? "; move it out of the partition: the next write makes the folder"
                                                       : "; put the folder it leads to in place of the link";
    const std::string why =
        c.kind == Kind::Outside
            ? "pellor URI escapes its partition through a symlink: " + uri + "; the symbolic link " + named +
                  " leads out of the partition" + way_out
            : (c.kind == Kind::Link ? "a symbolic link where a directory belongs: " : "not a directory: ") + named +
                  way_out;
    contract::Capabilities expected = sound;
    expected.readiness = contract::Readiness::Failed;
    for (const char* feature : c.features) expected.features[feature] = {true, true, false, why};
    EXPECT_EQ(contract::to_json_pretty(capability_report::report(scratch.store(), Status{})),
              contract::to_json_pretty(expected));
  }
  empty();
  EXPECT_EQ(capability_report::report(scratch.store(), Status{}), sound);
  EXPECT_TRUE(fsys::is_empty(outside.path()));
}

// A file among the records that the calls reading them trip over fails
// the readiness and its feature (and sparse_search where searches read it),
// naming the file and the tool that removes it, for as long as it is there:
// a file that is no record, an entry that is no regular file (in a folder
// below too), and a record that a read found not to parse, which no report
// reads of itself. The report keeps what it listed (RecordScans) and lists
// a directory again once it has changed.
TEST(Capabilities, AFileTheCallsTripOverIsNamedUntilItIsGone) {
  testing::PartitionScratch scratch;
  const contract::Capabilities sound = capability_report::report(scratch.store(), Status{});
  ASSERT_EQ(sound.readiness, contract::Readiness::Ready);
  const fsys::path records = fsys::path(scratch.store().root()) / "pellor/user/memories/records";
  fsys::create_directories(records);
  const std::string dir(governance::kMemoriesDir);
  const std::string hint = "; the MCP tool forget removes it";
  runtime::RecordScans scans;
  const auto report = [&] { return capability_report::report(scratch.store(), Status{}, &scans); };
  const auto naming = [&](const std::string& why) {
    contract::Capabilities expected = sound;
    expected.readiness = contract::Readiness::Failed;
    for (const char* feature : {"adaptive_memory", "sparse_search"}) {
      expected.features[feature] = {true, true, false, why};
    }
    return contract::to_json_pretty(expected);
  };
  EXPECT_EQ(report(), sound);

  std::ofstream(records / "todo.md") << "todo: buy milk";
  const std::string misread = contract::from_json_text<contract::MemoryRecord>("todo: buy milk").error().text();
  const std::string stray = "not a record halvex can read: " + dir + "/todo.md (" + misread + ")" + hint;
  EXPECT_EQ(contract::to_json_pretty(report()), naming(stray));
  // Listed once the folder has settled: the file is still looked at, and a
  // record written over it in place is one.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(contract::to_json_pretty(report()), naming(stray));
  contract::MemoryRecord record;
  record.memory_id = "mem-1";
  record.content = "a memory";
  std::ofstream(records / "todo.md") << governance::record_bytes(record);
  EXPECT_EQ(report(), sound);
  fsys::remove(records / "todo.md");

  fsys::create_directories(records / "sub");
  ASSERT_EQ(::mkfifo((records / "sub/f.json").c_str(), 0600), 0);
  const std::string fifo = "not a regular file: " + dir + "/sub/f.json" + hint;
  EXPECT_EQ(contract::to_json_pretty(report()), naming(fifo));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(contract::to_json_pretty(report()), naming(fifo));
  fsys::remove(records / "sub/f.json");
  EXPECT_EQ(report(), sound);

  // Named as a record: trusted until a read finds it does not parse.
  const std::string uri = governance::entity_uri(governance::kMemoriesDir, "mem-2");
  std::ofstream(records / uri.substr(dir.size() + 1)) << "{";
  EXPECT_EQ(report(), sound);
  ASSERT_FALSE(governance::list_memories(scratch.store().fs()).ok());
  const std::string broken =
      "not a record halvex can read: " + uri + " (" +
      contract::from_json_text<contract::MemoryRecord>("{").error().text() + ")" + hint;
  EXPECT_EQ(contract::to_json_pretty(report()), naming(broken));
  fsys::remove(records / uri.substr(dir.size() + 1));
  EXPECT_EQ(report(), sound);
  EXPECT_TRUE(scratch.store().fs().unfit().empty());
}

}  // namespace
}  // namespace halvex
