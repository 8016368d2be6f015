// One `halvex mcp` child for partition a/<principal>, called one tool at a
// time over its pipes.
#pragma once

#include <string>

#include "contract/json.h"
#include "e2e/process.h"
#include "e2e/serve_calls.h"

namespace halvex::e2e {

class McpSession {
 public:
  explicit McpSession(const std::string& data, const std::string& principal = "p", const Spawn& spawn = {})
      : child_({"mcp", "--app-id", "a", "--principal-id", principal, "--data-dir", data}, spawn) {}
  // A server that does not end once its input has is killed: the test
  // fails, never hangs.
  ~McpSession() {
    child_.close_stdin();
    if (!child_.ended_within(kServeCallMs)) ADD_FAILURE() << "halvex mcp did not end once its input had";
  }
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // What the tool answers (its result's text), and whether it is an error.
  std::string call(const std::string& tool, const std::string& arguments, bool& failed) {
    child_.write_stdin(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                       R"(,"method":"tools/call","params":{"name":)" + quoted(tool) + R"(,"arguments":)" + arguments +
                       "}}\n");
    const std::string line = child_.read_line(kServeCallMs);
    auto reply = contract::from_json_text<contract::Value>(line);
    const contract::Value* result = reply.ok() ? reply->find("result") : nullptr;
    failed = result == nullptr || result->find("isError") != nullptr;
    if (result == nullptr) return "no result: " + line;
    return result->find("content")->as_array()[0].find("text")->as_string();
  }
  // The same, an error's text after "error: ".
  std::string call(const std::string& tool, const std::string& arguments) {
    bool failed = false;
    std::string text = call(tool, arguments, failed);
    return failed ? "error: " + text : text;
  }
  Child& child() { return child_; }

 private:
  Child child_;
  int id_ = 0;
};

}  // namespace halvex::e2e
