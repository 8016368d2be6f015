// The MCP server on standard input and output: JSON-RPC 2.0, one message per
// line, and the tools.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "contract/json_value.h"
#include "contract/partition.h"
#include "runtime/runtime.h"

namespace halvex::server::mcp {

// Serves requests from `in_fd` to `out_fd` until the input ends (success) or
// a read or write fails (its text).
Status serve(const std::shared_ptr<ContextRuntime>& runtime, const contract::PartitionKey& partition, int in_fd = 0,
             int out_fd = 1);

// Who a request line asked, as far as it was read: its id (null until read)
// and whether it calls a tool.
struct Asker {
  contract::Value id;
  bool tool_call = false;
};
// Answers one request line (nullopt when it gets no reply), filling in who
// asked as soon as it knows.
using LineHandler = std::function<std::optional<std::string>(std::string_view line, Asker& asker)>;
// The loop of serve, each line answered by `handle`. What handling a line
// throws (a shortage of memory, parsing a large request as well) is
// answered as internal, to the request's id when it was read, else to a
// null id as JSON-RPC answers a request whose id is unknown, and told in one
// kRequestThrewLog line; a line too large to be held in memory is passed
// over to its end and answered so. The loop goes on.
Status serve_lines(int in_fd, int out_fd, const LineHandler& handle);

// Before the failure, the line logged for a request whose handling threw.
inline constexpr std::string_view kRequestThrewLog = "[halvex] MCP request: ";
// The answer to such a request when even that answer cannot be made.
inline constexpr std::string_view kNoAnswerMade =
    R"({"error":{"code":-32603,"message":"internal error"},"id":null,"jsonrpc":"2.0"})";

// The "tools" array of tools/list, built from the tool contract document.
contract::Value tool_specs();

// The default the tool contract announces for a tool's integer parameter
// (what tools/list shows), or none.
std::optional<uint64_t> announced_default(std::string_view tool, std::string_view param);

// {"content":[{"text": compact sorted JSON of value,"type":"text"}]}
contract::Value text_result(const contract::Value& value);

// Before the tool's name, ": " and the failure, the line logged for a call
// that threw.
inline constexpr std::string_view kToolThrewLog = "[halvex] MCP tool ";

// Runs one tool: a JSON value, or a failure text shown to the agent. A
// tool that throws answers internal (runtime::thrown_failure), and the call
// is logged.
Result<contract::Value> call(ContextRuntime& runtime, const contract::PartitionKey& partition, const std::string& name,
                             const contract::Value& arguments);

// Answers one request line; nullopt when the line gets no reply. `asker`,
// when given, learns who asked (LineHandler).
std::optional<std::string> handle_line(ContextRuntime& runtime, const contract::PartitionKey& partition,
                                       std::string_view line, Asker* asker = nullptr);

}  // namespace halvex::server::mcp
