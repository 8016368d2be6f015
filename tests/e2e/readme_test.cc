// The README's HTTP sequence, run with bash as written against the built
// binary, so that what a newcomer copies keeps working; and its table of MCP
// tools, held against what the built binary announces.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"
#include "contract/json.h"
#include "e2e/process.h"
#include "storage/data_root.h"
#include "support/scratch_dir.h"

namespace halvex::e2e {
namespace {

using testing::ScratchDir;

// The fenced block after the marker comment; empty when either is missing.
std::string readme_block(const std::string& readme, const std::string& marker) {
  size_t at = readme.find(marker + "\n```bash\n");
  if (at == std::string::npos) return {};
  at = readme.find('\n', at + marker.size() + 1) + 1;
  size_t end = readme.find("\n```\n", at);
  if (end == std::string::npos) return {};
  return readme.substr(at, end + 1 - at);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What `id -un` prints, the principal the block serves.
std::string user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

struct BlockRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the script as the README's reader would, with the variables the
// block reads set to the scratch directory (FOLDER to its "folder" unless
// `folder` is false, which leaves it unset); bounded so a stuck block fails.
BlockRun run_block(const ScratchDir& dir, bool folder = true) {
  const std::string q = "'" + dir.str() + "'";
  const std::string command = "cd " + q + " && unset FOLDER && HALVEX='" HALVEX_BINARY "' HALVEX_DATA=" + q +
                              "/data " + (folder ? "FOLDER=" + q + "/folder " : "") + "TMPDIR=" + q +
                              "/tmp timeout -k 5 120 bash -euo pipefail " + q + "/block.sh >" + q + "/out 2>" + q +
                              "/err";
  BlockRun r;
  int st = std::system(command.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = dir.read("out");
  r.err = dir.read("err");
  return r;
}

TEST(Readme, HttpSequenceRunsAsWritten) {
  ASSERT_EQ(std::system("command -v curl >/dev/null"), 0) << "curl is missing: scripts/setup installs it";
  const std::string block =
      readme_block(testing::read_file(HALVEX_SOURCE_DIR "/README.md"), "<!-- readme-http-sequence -->");
  ASSERT_FALSE(block.empty()) << "README.md has no ```bash block after <!-- readme-http-sequence -->";
  ScratchDir dir;
  dir.write("block.sh", block);
  dir.mkdir("tmp");
  const std::string notes = "# Budgets\n\nThe token budget caps what a bundle may hold.\n";
  dir.write("folder/notes.md", notes);

  const std::string sync_shape = R"(\{"status":"%s","revision":"[0-9]+","resource_id":"notes","generation":%d,)"
                                 R"("processed":%d,"unchanged":%d,"removed":0,"problems":\[\]\})";
  struct Case {
    std::string name;
    std::string add_file;  // written into the folder before the run
    std::string status;
    int generation, processed, unchanged;
  };
  // The folder is registered afresh, then synced again unchanged (the digest
  // is the same), then with a new file (only that file is read again).
  const Case cases[] = {
      {"first", "", "reindexed", 1, 1, 0},
      {"again", "", "unchanged", 1, 0, 1},
      {"grown", "more.md", "reindexed", 2, 1, 1},
  };
  std::string index_root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.add_file.empty()) dir.write("folder/" + c.add_file, "Another page.\n");
    BlockRun r = run_block(dir);
    ASSERT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], R"({"protocol_version":"1.3","status":"alive","version":"1.3.1"})");
    const std::string registered = R"({"resource_id":"notes","revision":"1","state":)";
    ASSERT_EQ(lines[1].rfind(registered, 0), 0u) << lines[1];
    const std::string root = lines[1].substr(lines[1].find("pellor://resources/resource-"), 92);
    if (index_root.empty()) index_root = root;
    EXPECT_EQ(root, index_root);
    EXPECT_EQ(lines[1], registered + (c.name == "first" ? R"("registered")" : R"("ready")") +
                            R"(,"index_root":")" + root + R"("})");
    char shape[512];
    std::snprintf(shape, sizeof shape, sync_shape.c_str(), c.status.c_str(), c.generation, c.processed, c.unchanged);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(shape))) << lines[2];

    auto found = contract::from_json_text<contract::Value>(lines[3]);
    ASSERT_TRUE(found.ok()) << lines[3];
    const contract::Value* hits = found->find("hits");
    ASSERT_TRUE(hits != nullptr && hits->is_array() && !hits->as_array().empty()) << lines[3];
    const contract::Value& best = hits->as_array()[0];
    EXPECT_EQ(best.find("source")->find("source_id")->as_string(), root + "/notes.md");
    EXPECT_EQ(best.find("content")->as_string(), notes);
    EXPECT_EQ(found->find("trace")->find("request_id")->as_string(), "readme-search");

    // Serve has stopped and let the partition go, and left no ready file.
    Output doctor = run({"doctor", "--app-id", "halvex", "--principal-id", user_name(), "--data-dir", dir / "data"});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  }
}

// Without FOLDER the block indexes a small folder of its own, made under
// build/ on the first run and found unchanged by the second.
TEST(Readme, HttpSequenceWithoutFolderIndexesItsOwnNotes) {
  const std::string block =
      readme_block(testing::read_file(HALVEX_SOURCE_DIR "/README.md"), "<!-- readme-http-sequence -->");
  ASSERT_FALSE(block.empty());
  ScratchDir dir;
  dir.write("block.sh", block);
  dir.mkdir("tmp");
  for (const std::string status : {"reindexed", "unchanged"}) {
    SCOPED_TRACE(status);
    BlockRun r = run_block(dir, false);
    ASSERT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_NE(lines[2].find(R"({"status":")" + status + R"(",)"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(status == "reindexed" ? R"("processed":2,"unchanged":0,)" : R"("processed":0,"unchanged":2,)"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find(R"(/budget.md",)"), std::string::npos) << lines[3];
    EXPECT_LT(r.out.size(), 4096u) << r.out;
  }
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "build/readme-folder")) {
    made.push_back(entry.path().filename().string());
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"budget.md", "sync.md"}));
}

// While another halvex holds the partition (as `make run` does), serve
// cannot start: the block stops there with serve's message and what to do,
// sends nothing and leaves no file behind.
TEST(Readme, HttpSequenceStopsWhenServeCannotStart) {
  const std::string block =
      readme_block(testing::read_file(HALVEX_SOURCE_DIR "/README.md"), "<!-- readme-http-sequence -->");
  ASSERT_FALSE(block.empty());
  ScratchDir dir;
  dir.write("block.sh", block);
  dir.mkdir("tmp");
  dir.write("folder/notes.md", "A note.\n");
  const std::string data = dir / "data";
  Child holder({"serve", "--app-id", "halvex", "--principal-id", user_name(), "--data-dir", data});
  const std::string ready = holder.read_line();
  ASSERT_NE(ready.find(R"("event":"ready")"), std::string::npos) << ready;

  BlockRun r = run_block(dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "serve did not start: partition " + partition::partition_digest({"halvex", user_name(), std::nullopt}) +
                       " (app halvex, principal " + user_name() + ") in data directory " + data + " already has a writer: " + base::os_error_text(EWOULDBLOCK) +
                       "; stop the other halvex using " + data +
                       " (such as make run) or set HALVEX_DATA to another data directory\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));

  holder.signal(SIGINT);
  EXPECT_EQ(holder.wait().status, 0);
}

// The tools of the table after `marker`, each with its arguments: the rows
// of "| `tool` | `arg`, `arg` | what it does |", "—" for none. A row in
// another form is an error, as is a missing table.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> readme_tools(const std::string& readme,
                                                                                 const std::string& marker) {
  size_t at = readme.find(marker + "\n");
  if (at == std::string::npos) return err("no " + marker);
  std::vector<std::string> rows;
  for (const std::string& line : lines_of(readme.substr(at + marker.size() + 1))) {
    if (!line.starts_with("|")) break;
    rows.push_back(line);
  }
  if (rows.size() < 3) return err("no table after " + marker);
  static const std::regex row(R"(\| `([a-z_]+)` \| (—|`[a-z_]+`(?:, `[a-z_]+`)*) \| [^|]+ \|)");
  static const std::regex name("`([a-z_]+)`");
  std::vector<std::pair<std::string, std::vector<std::string>>> tools;
  for (size_t i = 2; i < rows.size(); ++i) {  // after the head and its rule
    std::smatch m;
    if (!std::regex_match(rows[i], m, row)) return err("row in another form: " + rows[i]);
    std::vector<std::string> args;
    const std::string cell = m[2];
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), name); it != std::sregex_iterator(); ++it) {
      args.push_back((*it)[1]);
    }
    tools.emplace_back(m[1], std::move(args));
  }
  return tools;
}

TEST(Readme, ToolTableMatchesToolsList) {
  auto table = readme_tools(testing::read_file(HALVEX_SOURCE_DIR "/README.md"), "<!-- readme-mcp-tools -->");
  ASSERT_TRUE(table.ok()) << table.error();
  ScratchDir dir;
  Output o = run({"mcp", "--app-id", "readme", "--principal-id", "me", "--data-dir", dir / "data"},
                 "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
                 "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> replies = lines_of(o.out);
  ASSERT_EQ(replies.size(), 2u) << o.out;
  auto listed = contract::from_json_text<contract::Value>(replies[1]);
  ASSERT_TRUE(listed.ok()) << replies[1];
  const contract::Value* tools = listed->find("result") ? listed->find("result")->find("tools") : nullptr;
  ASSERT_TRUE(tools != nullptr && tools->is_array()) << replies[1];

  // What tools/list announces: each tool's arguments, and which it requires.
  struct Announced {
    std::vector<std::string> arguments, required;
  };
  std::map<std::string, Announced> announced;
  for (const contract::Value& tool : tools->as_array()) {
    const contract::Value& schema = *tool.find("inputSchema");
    Announced a;
    for (const auto& [argument, spec] : schema.find("properties")->as_object()) a.arguments.push_back(argument);
    for (const contract::Value& r : schema.find("required")->as_array()) a.required.push_back(r.as_string());
    announced[tool.find("name")->as_string()] = std::move(a);
  }

  std::map<std::string, int> rows;
  for (const auto& [tool, arguments] : *table) {
    SCOPED_TRACE(tool);
    ++rows[tool];
    auto found = announced.find(tool);
    ASSERT_NE(found, announced.end()) << "the README lists a tool that tools/list does not";
    const Announced& a = found->second;
    for (const std::string& argument : arguments) {
      EXPECT_NE(std::find(a.arguments.begin(), a.arguments.end(), argument), a.arguments.end())
          << argument << ": listed in the README, not announced";
    }
    for (const std::string& argument : a.required) {
      EXPECT_NE(std::find(arguments.begin(), arguments.end(), argument), arguments.end())
          << argument << ": required by tools/list, missing from the README";
    }
  }
  for (const auto& [tool, a] : announced) {
    EXPECT_EQ(rows[tool], 1) << tool << ": announced by tools/list, in " << rows[tool] << " rows of the README";
  }
}

}  // namespace
}  // namespace halvex::e2e
