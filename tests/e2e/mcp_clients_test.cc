// What other programs make of `halvex mcp` and `halvex integrate`: a real MCP
// client (Node with the MCP client SDK) and Python's TOML reader.
#include <gtest/gtest.h>
#include <spawn.h>

#include <filesystem>
#include <fstream>

#include "base/os_error.h"
#include "e2e/process.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;

// The program's path on PATH, or empty.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fsys::path candidate = fsys::path(dirs.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Runs a program to its end with standard output and standard error in one
// text; killed after `timeout_s`.
Output run_program(const std::vector<std::string>& args, int timeout_s = 120) {
  Output o;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    o.out = "spawn " + args[0] + " failed";
    return o;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      o.out += "\n(killed after " + std::to_string(timeout_s) + " s)";
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    o.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

class McpClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() / ("halvex-mcp-clients-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  fsys::path dir_;
};

// The SDK spawns the server, negotiates, lists the tools and calls each of
// them; client.mjs compares every answer and prints "ok: N checks".
TEST_F(McpClientsTest, SdkClientRunsEveryTool) {
  const std::string node = on_path("node");
  if (node.empty()) GTEST_SKIP() << "node is not on PATH; the MCP client SDK test needs Node.js";
  const fsys::path sdk = fsys::path(HALVEX_SOURCE_DIR) / "tests/e2e/mcp_sdk";
  Output install = run_program({"/bin/bash", (sdk / "install.sh").string()}, 600);
  ASSERT_EQ(install.status, 0) << install.out;

  Output o = run_program({node, (sdk / "client.mjs").string(), HALVEX_BINARY, dir_.string()});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.rfind("ok: ", 0), 0u) << o.out;
}

// Control characters, quotes, backslashes and combining marks in an argument
// survive a TOML reader unchanged.
TEST_F(McpClientsTest, CodexConfigurationParsesAsToml) {
  const std::string python = on_path("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH; the TOML check needs Python 3.11 or later";
  Output version = run_program({python, "-c", "import tomllib"});
  if (version.status != 0) GTEST_SKIP() << "this python3 has no tomllib (needs 3.11 or later): " << version.out;

  const std::string data_dir = (dir_ / "Re\xcc\x81sume\xcc\x81 \"q\" back\\slash\ttab\x01\x7f\b\f\r\nend").string();
  const std::string out = (dir_ / "out").string();
  Output made = run({"integrate", "codex", "--dir", out, "--data-dir", data_dir, "--app-id", "a\"b\\c", "--principal-id",
                     "p\xcc\x81", "--workspace-id", "w"});
  ASSERT_EQ(made.status, 0) << made.err;

  // JSON with every non-ASCII character escaped, so the comparison below sees
  // each code point.
  Output parsed = run_program({python, "-c",
                               "import json, sys, tomllib\n"
                               "doc = tomllib.load(open(sys.argv[1], 'rb'))\n"
                               "print(json.dumps(doc, ensure_ascii=True))\n",
                               out + "/halvex.config.toml"});
  ASSERT_EQ(parsed.status, 0) << parsed.out;
  const std::string json_dir = (dir_ / "Re\\u0301sume\\u0301 \\\"q\\\" back\\\\slash\\ttab\\u0001\\u007f\\b\\f\\r\\nend").string();
  EXPECT_EQ(parsed.out, "{\"mcp_servers\": {\"halvex\": {\"command\": \"" + std::string(HALVEX_BINARY) +
                            "\", \"args\": [\"mcp\", \"--data-dir\", \"" + json_dir +
                            "\", \"--app-id\", \"a\\\"b\\\\c\", \"--principal-id\", \"p\\u0301\", \"--workspace-id\", "
                            "\"w\"]}}}\n");

  // A second run leaves the file as it is.
  auto bytes = [&] {
    std::ifstream f(out + "/halvex.config.toml", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  const std::string first = bytes();
  Output again = run({"integrate", "codex", "--dir", out, "--app-id", "other", "--principal-id", "p"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "halvex: refusing to overwrite " + out + "/halvex.config.toml: " + base::os_error_text(EEXIST) + "\n");
  EXPECT_EQ(bytes(), first);
}

}  // namespace
}  // namespace halvex::e2e
