// The README's HTTP sequence, run with bash as written against the built
// binary, so that what a newcomer copies keeps working.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "contract/json.h"
#include "e2e/process.h"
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
// block reads set to the scratch directory; bounded so a stuck block fails.
BlockRun run_block(const ScratchDir& dir) {
  const std::string q = "'" + dir.str() + "'";
  const std::string command = "cd " + q + " && HALVEX='" HALVEX_BINARY "' HALVEX_DATA=" + q + "/data FOLDER=" + q +
                              "/folder TMPDIR=" + q + "/tmp timeout -k 5 120 bash -euo pipefail " + q +
                              "/block.sh >" + q + "/out 2>" + q + "/err";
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
    EXPECT_EQ(found->find("trace")->find("request_id")->as_string(), "readme");

    // Serve has stopped and let the partition go, and left no ready file.
    Output doctor = run({"doctor", "--app-id", "halvex", "--principal-id", user_name(), "--data-dir", dir / "data"});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  }
}

}  // namespace
}  // namespace halvex::e2e
