// What another program, or an agent of an earlier version, leaves where halvex
// keeps its records, through the built binary over MCP: a file that is no
// record, a FIFO, a link, and a file far too large to be one. The calls reading those records fail naming the
// file (a file that is no record with the tool that removes it), health
// names it and is not healthy, and once forget has removed it every call
// works again, health included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "contract/json.h"
#include "e2e/serve_calls.h"
#include "governance/governance.h"
#include "runtime/record_files.h"
#include "server/mcp_tools.h"
#include "storage/pellor_fs.h"
#include "support/scratch_dir.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;
using testing::files_below;
using testing::ScratchDir;

class McpSession {
 public:
  explicit McpSession(const std::string& data)
      : child_({"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", data}) {}
  // A server that does not end once its input has is killed: the test
  // fails, never hangs.
  ~McpSession() {
    child_.close_stdin();
    if (!child_.ended_within(30000)) ADD_FAILURE() << "halvex mcp did not end once its input had";
  }

  // "ok", or the error's code and message.
  std::string call(const std::string& tool, const std::string& arguments) {
    child_.write_stdin(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                       R"(,"method":"tools/call","params":{"name":)" + quoted(tool) + R"(,"arguments":)" + arguments +
                       "}}\n");
    last_ = child_.read_line();
    auto reply = contract::from_json_text<Value>(last_);
    const Value* result = reply.ok() ? reply->find("result") : nullptr;
    if (result == nullptr) return "no result: " + last_;
    last_ = result->find("content")->as_array()[0].find("text")->as_string();
    if (result->find("isError") == nullptr) return "ok";
    auto error = contract::from_json_text<Value>(last_);
    if (!error.ok() || error->find("message") == nullptr) return "error " + last_;
    return error->find("code")->as_string() + " " + error->find("message")->as_string();
  }
  // The text of the last answer.
  const std::string& last() const { return last_; }

 private:
  Child child_;
  int id_ = 0;
  std::string last_;
};

fsys::path pellor_root(const std::string& data) {
  for (const auto& e : fsys::recursive_directory_iterator(data)) {
    if (e.path().filename() == "pellor" && e.is_directory()) return e.path();
  }
  return {};
}

// The feature's readiness and reason in a health answer.
std::string feature_of(const std::string& health, const std::string& name) {
  auto v = contract::from_json_text<Value>(health);
  const Value* features = v.ok() ? v->find("capabilities")->find("features") : nullptr;
  const Value* feature = features != nullptr ? features->find(name) : nullptr;
  if (feature == nullptr) return "no feature " + name;
  const Value* reason = feature->find("reason");
  return std::string(feature->find("ready")->as_bool() ? "ready" : "not ready") +
         (reason != nullptr ? ": " + reason->as_string() : "");
}

TEST(RecordFilesE2e, AFileThatIsNoRecordIsNamedAndForgetRemovesIt) {
  struct Directory {
    std::string dir;       // below pellor://
    std::string feature;   // of the report
    bool searched;         // every find and search lists it
    std::string corrupt;   // the start of the text a file that is no record gets
    std::string stray;     // the name of a file that is no record (one the listing reads)
  };
  const Directory directories[] = {
      {"user/memories/records", "adaptive_memory", true, "corrupt repository record ", "todo.md"},
      {"session/episodes", "task_episode", true, "corrupt repository record ", "todo.md"},
      {"agent/skills/candidates", "skill_evolution", true, "corrupt repository record ", "todo.md"},
      {"agent/skills/projections", "skill_evolution", true, "corrupt repository record ", "todo.md"},
      {"queue/relations", "graph_lite", true, "corrupt relation set ", "todo.json"},
      {"session/uses", "use_outcome_feedback", false, "corrupt repository record ", "todo.md"},
  };
  enum class Entry { Stray, Fifo, Link, LinkOut };
  for (const Directory& d : directories) {
    for (const Entry entry : {Entry::Stray, Entry::Fifo, Entry::Link, Entry::LinkOut}) {
      const std::string name = entry == Entry::Stray  ? d.stray
                               : entry == Entry::Fifo ? "fifo.json"
                                                      : "link.json";
      const std::string uri = "pellor://" + d.dir + "/" + name;
      SCOPED_TRACE(uri);
      ScratchDir scratch;
      const std::string data = scratch / "data";
      McpSession mcp(data);
      ASSERT_EQ(mcp.call("write", R"({"uri":"pellor://user/notes/zebra.md","content":"the zebra crossing"})"), "ok")
          << mcp.last();
      ASSERT_EQ(mcp.call("remember", R"({"messages":"Tests compare whole texts."})"), "ok") << mcp.last();
      const fsys::path root = pellor_root(data);
      fsys::create_directories(root / d.dir);
      const fsys::path path = root / d.dir / name;
      std::string expected;  // the message of a call that reads the records
      if (entry == Entry::Stray) {
        std::ofstream(path) << "todo: buy milk\n";
      } else if (entry == Entry::Fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        expected = "plugin error: failed to read file: not a regular file: " + uri + "; the MCP tool forget removes it";
      } else if (entry == Entry::Link) {
        // To a record that parses, which a read through the link would take.
        const fsys::path memories = root / "user/memories/records";
        ASSERT_EQ(::symlink(fsys::directory_iterator(memories)->path().c_str(), path.c_str()), 0);
        expected = "plugin error: failed to read file: not a regular file: " + uri + "; the MCP tool forget removes it";
      } else {
        // Out of the partition: forget removes the link, never what it
        // leads to.
        std::ofstream(scratch / "outside.json") << "{}";
        ASSERT_EQ(::symlink((scratch / "outside.json").c_str(), path.c_str()), 0);
        expected = "plugin error: failed to read file: not a regular file: " + uri + "; the MCP tool forget removes it";
      }
      const auto names_the_file = [&](const std::string& answer, const std::string& code) {
        if (entry != Entry::Stray) return answer == code + " " + expected;
        const std::string start = code + " " + d.corrupt + uri + ": ";
        return answer.starts_with(start) &&
               (d.corrupt != "corrupt repository record " || answer.ends_with(governance::kNotARecordHint));
      };
      for (const char* tool : {"find", "search"}) {
        const std::string answer = mcp.call(tool, R"({"query":"zebra crossing"})");
        if (d.searched) {
          EXPECT_TRUE(names_the_file(answer, "internal")) << tool << ": " << answer;
        } else {
          EXPECT_EQ(answer, "ok") << tool << ": " << mcp.last();
        }
      }
      const std::string remembered = mcp.call("remember", R"({"messages":"Builds run under ninja."})");
      if (d.dir == "user/memories/records") {
        EXPECT_TRUE(names_the_file(remembered, entry == Entry::Stray ? "invalid_argument" : "internal")) << remembered;
      } else {
        EXPECT_EQ(remembered, "ok") << mcp.last();
      }
      ASSERT_EQ(mcp.call("health", "{}"), "ok");
      const std::string health = mcp.last();
      EXPECT_NE(health.find(R"("healthy":false)"), std::string::npos) << health;
      const std::string reason = feature_of(health, d.feature);
      EXPECT_TRUE(reason.starts_with("not ready: ") && reason.find(uri) != std::string::npos) << reason;
      EXPECT_NE(reason.find("the MCP tool forget removes it"), std::string::npos) << reason;
      EXPECT_EQ(feature_of(health, "sparse_search"), d.searched ? reason : "ready");

      EXPECT_EQ(mcp.call("forget", R"({"uri":)" + quoted(uri) + "}"), "ok") << mcp.last();
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(path)));
      if (entry == Entry::LinkOut) {
        EXPECT_TRUE(fsys::exists(scratch / "outside.json"));
      }
      for (const char* tool : {"find", "search"}) {
        EXPECT_EQ(mcp.call(tool, R"({"query":"zebra crossing"})"), "ok") << tool << ": " << mcp.last();
      }
      EXPECT_EQ(mcp.call("remember", R"({"messages":"Builds run under ninja."})"), "ok") << mcp.last();
      ASSERT_EQ(mcp.call("health", "{}"), "ok");
      EXPECT_NE(mcp.last().find(R"("healthy":true)"), std::string::npos) << mcp.last();
    }
  }
}

// Something other than a folder at a directory of records or above one,
// as an earlier build let write leave: the call that meets it answers 500
// naming it (a file by its URI and path), health names it (a link by its
// URI and path too) with the tool that removes it, forget removes it (a
// link itself, never what it leads to), and the records are written again.
// At a scope's own place health says to put the folder back rather than to
// forget it, which would read as forgetting the scope. A folder there stays
// refused.
TEST(RecordFilesE2e, WhatStandsWhereRecordFoldersGoIsForgotten) {
  enum class Entry { File, Fifo, LinkOut, Dangling };
  struct Case {
    std::string at;       // below pellor://
    Entry entry;
    std::string named;    // below pellor://, what the call names; empty: the memory's record
    std::string feature;  // of the report
  };
  const Case cases[] = {
      {"user", Entry::File, "user", "adaptive_memory"},
      {"user", Entry::LinkOut, "", "adaptive_memory"},
      {"user/memories", Entry::LinkOut, "", "adaptive_memory"},
      {"user/memories/records", Entry::Fifo, "user/memories/records", "adaptive_memory"},
      {"user/memories/records", Entry::Dangling, "user/memories/records", "adaptive_memory"},
      {"queue/resources", Entry::File, "queue/resources", "resource_sync"},
  };
  const std::string memory = "Builds run under ninja.";
  const std::string record = governance::entity_uri(
      governance::kMemoriesDir, contract::memory_id(contract::MemoryKind::SemanticFact, "principal",
                                                    server::mcp::memory_subject(memory), memory));
  const std::string escapes = "pellor URI escapes its partition through a symlink: ";
  const std::string hint = "; the MCP tool forget removes it";
  for (const Case& c : cases) {
    const std::string uri = "pellor://" + c.at;
    SCOPED_TRACE(uri);
    ScratchDir scratch;
    const std::string data = scratch / "data";
    McpSession mcp(data);
    ASSERT_EQ(mcp.call("write", R"({"uri":"pellor://resources/notes/zebra.md","content":"the zebra crossing"})"),
              "ok")
        << mcp.last();
    fsys::create_directories(scratch / "folder");
    std::ofstream(scratch / "folder/okapi.md") << "an okapi in the forest\n";
    // The call that writes where the entry stands.
    const std::string tool = c.feature == "resource_sync" ? "add_resource" : "remember";
    const std::string arguments = tool == "remember" ? R"({"messages":)" + quoted(memory) + "}"
                                                     : R"({"path":)" + quoted(scratch / "folder") + "}";
    const fsys::path root = pellor_root(data);
    const fsys::path path = root / c.at;
    fsys::remove_all(root / "user");
    fsys::remove_all(root / "queue");
    fsys::create_directories(path.parent_path());
    if (c.entry == Entry::File) {
      std::ofstream(path) << "an old note\n";
    } else if (c.entry == Entry::Fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (c.entry == Entry::Dangling) {
      ASSERT_EQ(::symlink((scratch / "nowhere").c_str(), path.c_str()), 0);
    } else {
      fsys::create_directories(scratch / "outside");
      ASSERT_EQ(::symlink((scratch / "outside").c_str(), path.c_str()), 0);
    }
    const std::string named = "pellor://" + c.named + " (" + (root / c.named).string() + ")";
    const std::string not_a_directory = "not a directory: " + named + hint;
    EXPECT_EQ(mcp.call(tool, arguments), "internal " + (c.named.empty() ? escapes + record : not_a_directory));
    ASSERT_EQ(mcp.call("health", "{}"), "ok");
    const bool scope = c.at.find('/') == std::string::npos;
    const std::string reported =
        c.named.empty()
            ? escapes + uri + "; the symbolic link " + uri + " (" + path.string() + ") leads out of the partition" +
                  (scope ? "; put the folder it leads to in place of the link" : hint)
            : "not a directory: " + named +
                  (scope ? "; move it out of the partition: the next write makes the folder" : hint);
    EXPECT_EQ(feature_of(mcp.last(), c.feature), "not ready: " + reported);

    EXPECT_EQ(mcp.call("forget", R"({"uri":)" + quoted(uri) + "}"), "ok") << mcp.last();
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(path)));
    if (c.entry == Entry::LinkOut) {
      EXPECT_TRUE(fsys::is_directory(scratch / "outside"));
      EXPECT_TRUE(fsys::is_empty(scratch / "outside"));
    }
    EXPECT_EQ(mcp.call(tool, arguments), "ok") << mcp.last();
    ASSERT_EQ(mcp.call("health", "{}"), "ok");
    EXPECT_NE(mcp.last().find(R"("healthy":true)"), std::string::npos) << mcp.last();
    const std::string refused = mcp.call("forget", R"({"uri":)" + quoted(uri) + R"(,"recursive":true})");
    EXPECT_TRUE(refused.starts_with("invalid_argument " + uri)) << refused;
    // A folder inside one is refused too, and leaves the partition sound.
    fsys::create_directories(root / "user/memories/records/sub");
    const std::string folder = mcp.call("forget", R"({"uri":"pellor://user/memories/records/sub"})");
    EXPECT_TRUE(folder.starts_with("invalid_argument pellor://user/memories/records/sub")) << folder;
    ASSERT_EQ(mcp.call("health", "{}"), "ok");
    EXPECT_NE(mcp.last().find(R"("healthy":true)"), std::string::npos) << mcp.last();
  }
}

// A link out of the partition where a sync keeps its records, made by
// another program: the partition's own file, so the sync answers 500
// naming it, writes nothing where the link leads, and works once forget has
// removed the link.
TEST(RecordFilesE2e, ALinkOutWhereASyncKeepsItsRecordsIsTheServersFault) {
  for (const std::string at : {"queue/stamps", "queue/relations"}) {
    SCOPED_TRACE(at);
    ScratchDir scratch;
    const std::string data = scratch / "data";
    McpSession mcp(data);
    ASSERT_EQ(mcp.call("health", "{}"), "ok");
    fsys::create_directories(scratch / "folder");
    std::ofstream(scratch / "folder/zebra.md") << "the zebra crossing, see [okapi](okapi.md)\n";
    std::ofstream(scratch / "folder/okapi.md") << "an okapi in the forest\n";
    const fsys::path root = pellor_root(data);
    fsys::create_directories(root / "queue");
    fsys::create_directories(scratch / "outside");
    fsys::create_directory_symlink(scratch / "outside", root / at);
    const std::string add = R"({"path":)" + quoted(scratch / "folder") + "}";
    const std::string answer = mcp.call("add_resource", add);
    // The resource's records are named by its id's digest, as its sync
    // record is.
    std::string digest;
    for (const auto& e : fsys::directory_iterator(root / "queue/resources")) digest = e.path().stem().string();
    const std::string file = "pellor://" + at + "/" + digest + (at == "queue/relations" ? ".json" : "");
    EXPECT_EQ(answer, "internal pellor URI escapes its partition through a symlink: " + file);
    EXPECT_TRUE(fsys::is_empty(scratch / "outside"));
    EXPECT_EQ(mcp.call("forget", R"({"uri":)" + quoted("pellor://" + at) + "}"), "ok") << mcp.last();
    EXPECT_EQ(mcp.call("add_resource", add), "ok") << mcp.last();
    EXPECT_TRUE(fsys::is_directory(fsys::symlink_status(root / at)));
    EXPECT_TRUE(fsys::is_empty(scratch / "outside"));
  }
}

// A file of a gigabyte (sparse: it costs no disk) where a record stands, as
// damage or another program may leave: the start, doctor included, and the
// calls reading it refuse it by its size before reading a byte, naming its
// URI, path and size, and health names it too.
TEST(RecordFilesE2e, ARecordOfAGigabyteIsRefusedUnread) {
  struct Case {
    std::string dir;      // below pellor://
    std::string feature;  // of the report
    bool searched;        // every find reads it
    bool started;         // the start reads it
    uint64_t bound;       // of its refusal
  };
  const Case cases[] = {
      {"user/memories/records", "adaptive_memory", true, false, pellor::kMaxRecordBytes},
      {"queue/resources", "resource_sync", false, true, pellor::kMaxSyncRecordBytes},
      {"queue/relations", "graph_lite", true, true, pellor::kMaxSyncRecordBytes},
  };
  const uint64_t size = uint64_t{1} << 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ScratchDir scratch;
    const std::string data = scratch / "data";
    fsys::create_directories(scratch / "folder");
    std::ofstream(scratch / "folder/zebra.md") << "the zebra crossing, see [okapi](okapi.md)\n";
    std::ofstream(scratch / "folder/okapi.md") << "an okapi in the forest\n";
    {
      McpSession mcp(data);
      ASSERT_EQ(mcp.call("remember", R"({"messages":"Tests compare whole texts."})"), "ok") << mcp.last();
      ASSERT_EQ(mcp.call("add_resource", R"({"path":)" + quoted(scratch / "folder") + "}"), "ok") << mcp.last();
    }
    const fsys::path root = pellor_root(data);
    fsys::path path;
    for (const auto& e : fsys::directory_iterator(root / c.dir)) path = e.path();
    ASSERT_FALSE(path.empty());
    fsys::resize_file(path, 0);
    fsys::resize_file(path, size);
    const std::string uri = "pellor://" + c.dir + "/" + path.filename().string();
    const std::string refusal = std::string(pellor::kRecordTooLarge) + uri + " (" + path.string() +
                                "): " + std::to_string(size) + " bytes, more than " + std::to_string(c.bound);

    const Output doctor = run({"doctor", "--app-id", "a", "--principal-id", "p", "--data-dir", data});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_EQ(feature_of(R"({"capabilities":)" + doctor.out + "}", c.feature),
              c.started ? "not ready: " + refusal : "ready");

    McpSession mcp(data);
    const std::string found = mcp.call("find", R"({"query":"zebra crossing"})");
    if (c.searched) {
      EXPECT_EQ(found, "internal " + refusal);
    } else {
      EXPECT_EQ(found, "ok") << mcp.last();
    }
    ASSERT_EQ(mcp.call("health", "{}"), "ok");
    EXPECT_EQ(feature_of(mcp.last(), c.feature), "not ready: " + refusal);
    EXPECT_EQ(fsys::file_size(path), size);
  }
}

// Links another program made inside the partition, to each directory of
// records and to one of its records: write (every mode), edit and forget
// through them are refused as through the records' own names, naming the
// URI sent, and every record keeps its bytes; a read through them reads the
// record.
TEST(RecordFilesE2e, ALinkToTheRecordsIsFencedAsTheirOwnNames) {
  ScratchDir scratch;
  const std::string data = scratch / "data";
  McpSession mcp(data);
  ASSERT_EQ(mcp.call("remember", R"({"messages":"Tests compare whole texts."})"), "ok") << mcp.last();
  const fsys::path root = pellor_root(data);
  fsys::create_directories(root / "user/notes");
  struct Change {
    std::string tool, arguments, sent;
  };
  std::vector<std::pair<Change, std::string>> changes;  // with the refusal's message
  std::vector<fsys::path> planted;
  std::string memory_link;
  int n = 0;
  for (const runtime::RecordDirectory& d : runtime::record_directories()) {
    const std::string rel(d.uri.substr(std::string_view("pellor://").size()));
    fsys::create_directories(root / rel);
    // One of its records: the one halvex wrote, else one as another program
    // (or an older build) left it.
    std::string record;
    for (const auto& e : fsys::directory_iterator(root / rel)) {
      if (e.is_regular_file()) record = e.path().filename().string();
    }
    if (record.empty()) {
      record = std::string(64, 'b') + ".json";
      std::ofstream(root / rel / record) << R"({"planted":")" << rel << R"("})";
      planted.push_back(root / rel / record);
    }
    const std::string dir_link = "user/notes/dir-" + std::to_string(++n);
    const std::string file_link = "user/notes/file-" + std::to_string(n);
    fsys::create_directory_symlink(fsys::relative(root / rel, root / "user/notes"), root / dir_link);
    fsys::create_symlink(fsys::relative(root / rel / record, root / "user/notes"), root / file_link);
    const std::string area = d.uri.starts_with("pellor://queue") ? "pellor://queue" : std::string(d.uri);
    const std::string tail = ": " + std::string(d.records) + " change only through " + std::string(d.changed_by);
    const std::string lies_in = " lies in " + area + ", which the halvex runtime keeps" + tail;
    const std::string through = "pellor://" + dir_link + "/" + record;
    const std::string linked_file = "pellor://" + file_link;
    if (d.uri == governance::kMemoriesDir) memory_link = linked_file;
    for (const std::string& sent : {through, linked_file}) {
      const std::string refused = "invalid_argument " + sent + lies_in;
      const std::string uri = quoted(sent);
      changes.push_back({{"write", R"({"uri":)" + uri + R"(,"content":"{}"})", sent}, refused});
      changes.push_back({{"write", R"({"uri":)" + uri + R"(,"content":"{}","mode":"append"})", sent}, refused});
      const std::string edit = R"({"uri":)" + uri + R"(,"old_string":"\"","new_string":"'","replace_all":true})";
      changes.push_back({{"edit", edit, sent}, refused});
      changes.push_back({{"forget", R"({"uri":)" + uri + "}", sent}, refused});
    }
    const std::string fresh = "pellor://" + dir_link + "/new.json";
    changes.push_back({{"write", R"({"uri":)" + quoted(fresh) + R"(,"content":"{}","mode":"create"})", fresh},
                       "invalid_argument " + fresh + lies_in});
    const std::string link = "pellor://" + dir_link;
    changes.push_back({{"forget", R"({"uri":)" + quoted(link) + R"(,"recursive":true})", link},
                       "invalid_argument " + link +
                           (area == d.uri ? " is kept by the halvex runtime" + tail : lies_in)});
  }
  const std::map<std::string, std::string> before = files_below(root);
  for (const auto& [change, refused] : changes) {
    EXPECT_EQ(mcp.call(change.tool, change.arguments), refused) << change.tool << " " << change.arguments;
  }
  EXPECT_EQ(files_below(root), before);
  ASSERT_EQ(mcp.call("read", R"({"uris":)" + e2e::quoted(memory_link) + "}"), "ok") << mcp.last();
  EXPECT_NE(mcp.last().find("Tests compare whole texts."), std::string::npos) << mcp.last();
  // With what another program left gone, the memory is found as it was.
  for (const fsys::path& p : planted) fsys::remove(p);
  EXPECT_EQ(mcp.call("find", R"({"query":"whole texts"})"), "ok") << mcp.last();
  EXPECT_NE(mcp.last().find("Tests compare whole texts."), std::string::npos) << mcp.last();
}

}  // namespace
}  // namespace halvex::e2e
