// A project set up the way `halvex integrate` configures it: the agent host
// starts `halvex mcp` in the project, whose data directory then lies inside
// the folder the agent adds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>

#include "contract/json.h"
#include "e2e/serve_calls.h"
#include "support/scratch_dir.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Bytes of every regular file below `dir` but the lexical index's
// write-ahead log and its shared-memory index: a journal that grows with
// every write until a checkpoint, then is written over again.
uintmax_t tree_bytes(const fsys::path& dir) {
  uintmax_t total = 0;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && !name.ends_with("-wal") && !name.ends_with("-shm")) total += e.file_size();
  }
  return total;
}

// Runs the child in `dir`: it inherits the working directory it is forked in.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : saved_(fsys::current_path()) { fsys::current_path(dir); }
  ~WorkingDirectory() { fsys::current_path(saved_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fsys::path saved_;
};

TEST(IngestE2eTest, ProjectWithItsDataDirectoryInsideSyncsTheSameEveryTime) {
  testing::ScratchDir project;
  project.write("README.md", "# Tool\nThe quokka parser reads configuration.\n");
  project.write("docs/guide.md", "# Guide\nFeed the quokka before noon.\n");
  project.write("src/main.py", "def quokka():\n    return 1\n");
  ASSERT_EQ(run({"integrate", "claude-code", "--dir", project.path(), "--app-id", "a", "--principal-id", "p"}).status,
            0);
  auto config = contract::from_json_text<Value>(slurp(project / ".mcp.json"));
  ASSERT_TRUE(config.ok()) << config.error().text();
  const Value& server = *config->find("mcpServers")->find("halvex");
  // The child is always the built binary; the file may name it bare.
  const std::string command = server.find("command")->as_string();
  ASSERT_TRUE(command == "halvex" || command == HALVEX_BINARY) << command;
  std::vector<std::string> args;
  for (const Value& a : server.find("args")->as_array()) args.push_back(a.as_string());
  ASSERT_NE(std::find(args.begin(), args.end(), "halvex-data"), args.end());

  std::unique_ptr<Child> mcp;
  {
    WorkingDirectory in(project.path());
    mcp = std::make_unique<Child>(args);
  }
  int id = 0;
  auto call = [&](const std::string& tool, const std::string& arguments) {
    mcp->write_stdin("{\"id\":" + std::to_string(++id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool +
                     "\",\"arguments\":" + arguments + "}}\n");
    auto reply = contract::from_json_text<Value>(mcp->read_line(120000));
    if (!reply.ok() || reply->find("result") == nullptr) {
      ADD_FAILURE() << tool << ": no result";
      return Value();
    }
    const Value& result = *reply->find("result");
    const std::string text = result.find("content")->as_array()[0].find("text")->as_string();
    EXPECT_EQ(result.find("isError"), nullptr) << tool << ": " << text;
    auto value = contract::from_json_text<Value>(text);
    return value.ok() ? std::move(value).value() : Value();
  };
  auto hits_for = [&](const std::string& word) {
    std::vector<std::string> uris;
    const Value found = call("find", "{\"query\":" + quoted(word) + ",\"limit\":100}");
    const Value* hits = found.find("hits");
    if (hits == nullptr) return uris;
    for (const Value& hit : hits->as_array()) uris.push_back(hit.find("source")->find("source_id")->as_string());
    return uris;
  };

  const fsys::path data = fsys::path(project.path()) / "halvex-data";
  size_t first_hits = 0;
  uintmax_t first_bytes = 0;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("sync " + std::to_string(round));
    const Value outcome = call("add_resource", "{\"path\":" + quoted(project.path()) + "}");
    ASSERT_TRUE(outcome.is_object());
    const std::vector<std::string> hits = hits_for("quokka");
    for (const std::string& uri : hits) EXPECT_EQ(uri.find("halvex-data"), std::string::npos) << uri;
    if (round == 1) {
      first_hits = hits.size();
      first_bytes = tree_bytes(data);
      EXPECT_GE(first_hits, 3u);
      const Value* problems = outcome.find("problems");
      ASSERT_NE(problems, nullptr);
      // Listed one by one or summed up per reason: either way it is there.
      const Value::Array& list = problems->as_array();
      EXPECT_NE(std::find_if(list.begin(), list.end(),
                             [](const Value& p) { return p.as_string().starts_with("excluded_directory: "); }),
                list.end())
          << contract::to_json_compact(*problems);
    } else {
      EXPECT_EQ(hits.size(), first_hits);
      const uintmax_t bytes = tree_bytes(data);
      EXPECT_LE(bytes, first_bytes + first_bytes / 20) << "after the first sync: " << first_bytes;
    }
    // An edit between syncs, so that each one walks the tree again.
    project.write("docs/guide.md", "# Guide\nFeed the quokka before noon.\nEdit " + std::to_string(round) + "\n");
  }
  mcp->close_stdin();
  EXPECT_EQ(mcp->wait().status, 0);
}

}  // namespace
}  // namespace halvex::e2e
