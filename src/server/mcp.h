// The MCP server on standard input and output: JSON-RPC 2.0, one message per
// line, and the tools.
#pragma once

#include <cstdint>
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

// Answers one request line; nullopt when the line gets no reply.
std::optional<std::string> handle_line(ContextRuntime& runtime, const contract::PartitionKey& partition,
                                       std::string_view line);

}  // namespace halvex::server::mcp
