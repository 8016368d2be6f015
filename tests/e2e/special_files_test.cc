// A FIFO at a document's path, through the built binary: no file tool waits
// on it, with rg on PATH and without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "contract/json.h"
#include "e2e/serve_calls.h"
#include "support/scratch_dir.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;
using testing::ScratchDir;

// Opening a FIFO for writing, and closing it again, ends the wait of a
// reader that opened it: a call that waits on one is then answered, and
// the test goes on.
void release(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// One `halvex mcp` process, called one tool at a time; each answer is
// awaited for a bounded time.
class McpSession {
 public:
  McpSession(const std::string& data, const std::vector<std::string>& env)
      : child_({"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", data}, Spawn{env, {}, 0}) {}
  // A server that does not end once its input has is killed: the test
  // fails on its answers, never hangs.
  ~McpSession() {
    child_.close_stdin();
    if (!child_.ended_within(kAnswerMs)) ADD_FAILURE() << "halvex mcp did not end once its input had";
  }

  // The tool's answer: "error " and the error's code and message, or
  // "ok " and its text. A call that is not answered in time is "no answer"
  // once `fifo` has been released.
  std::string call(const std::string& tool, const std::string& arguments, const std::string& fifo) {
    child_.write_stdin(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                       R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
                       "}}\n");
    std::string line = child_.read_line(kAnswerMs);
    if (line.empty()) {
      release(fifo);
      (void)child_.read_line(kAnswerMs);
      return "no answer";
    }
    auto reply = contract::from_json_text<Value>(line);
    const Value* result = reply.ok() ? reply->find("result") : nullptr;
    if (result == nullptr) return "not a result: " + line;
    const std::string text = result->find("content")->as_array()[0].find("text")->as_string();
    if (result->find("isError") == nullptr) return "ok " + text;
    auto error = contract::from_json_text<Value>(text);
    if (!error.ok() || error->find("message") == nullptr) return "error " + text;
    return "error " + error->find("code")->as_string() + " " + error->find("message")->as_string();
  }

 private:
  // Far beyond what any of these calls takes.
  static constexpr int kAnswerMs = 30000;
  Child child_;
  int id_ = 0;
};

// Each call answers at once, and the call after it is answered too. grep
// refuses the FIFO named by its URI and passes over it in its folder; read,
// edit and write refuse it; list, tree and glob show it.
TEST(SpecialFilesE2e, NoFileToolWaitsOnAFifo) {
  // Named, and the caller's: the agent named the FIFO.
  const std::string not_regular =
      "error invalid_argument plugin error: failed to read file: not a regular file: pellor://user/notes/f.md";
  struct Case {
    std::string tool;
    std::string arguments;
    std::string answer;
  };
  const Case cases[] = {
      {"grep", R"({"uri":"pellor://user/notes/f.md","pattern":"hello"})",
       "error invalid_argument plugin error: not a regular file: /user/notes/f.md"},
      {"grep", R"({"uri":"pellor://user/notes","pattern":"hello"})",
       R"(ok {"result":"GrepResult { matches: [GrepMatch { file: \"a.md\", line: 1, content: \"hello a\" }], )"
       R"(count: 1 }"})"},
      {"read", R"({"uris":"pellor://user/notes/f.md"})", not_regular},
      {"edit", R"({"uri":"pellor://user/notes/f.md","old_string":"a","new_string":"b"})", not_regular},
      {"write", R"({"uri":"pellor://user/notes/f.md","content":"x"})", not_regular},
      {"glob", R"({"uri":"pellor://user","pattern":"**/f.md"})",
       R"(ok {"result":"GlobPage { entries: [GlobEntry { path: \"/user/notes/f.md\", rel_path: \"notes/f.md\", )"
       R"(name: \"f.md\", is_dir: false }], next_token: None }"})"},
      {"read", R"({"uris":"pellor://user/notes/a.md"})",
       R"(ok {"results":[{"content":"hello a\n","uri":"pellor://user/notes/a.md"}]})"},
  };
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, std::vector<std::string>{"PATH=/nonexistent"}}) {
    const std::string engine = env.empty() ? "PATH as it is" : "no rg";
    ScratchDir dir;
    const std::string data = dir / "data";
    McpSession mcp(data, env);
    const std::string written = mcp.call("write", R"({"uri":"pellor://user/notes/a.md","content":"hello a\n"})", "");
    ASSERT_TRUE(written.starts_with("ok ")) << engine << ": " << written;
    const std::string fifo = (partition_root(data) / "pellor/user/notes/f.md").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    for (const Case& c : cases) {
      EXPECT_EQ(mcp.call(c.tool, c.arguments, fifo), c.answer) << engine << ": " << c.tool << " " << c.arguments;
    }
    // list and tree stamp entries with their times: they name the FIFO.
    for (const auto& [tool, arguments] : {std::pair{"list", R"({"uri":"pellor://user/notes"})"},
                                          std::pair{"tree", R"({"uri":"pellor://user"})"}}) {
      const std::string answer = mcp.call(tool, arguments, fifo);
      EXPECT_TRUE(answer.starts_with("ok ") && answer.find(R"(name: \"f.md\")") != std::string::npos)
          << engine << ": " << tool << ": " << answer;
    }
    release(fifo);
  }
}

}  // namespace
}  // namespace halvex::e2e
