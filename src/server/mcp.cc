/*
 * Serves MCP as line-delimited JSON-RPC: serve hands handle_line to serve_lines, which pulls lines
 * through LineReader, passes each to the handler and writes the answer followed by a line feed.
 * handle_line parses a request, records its id and whether it calls a tool in the Asker before
 * dispatching, and sends tools/call to call once the name is found in kTools. tool_specs turns the
 * embedded contract document into the tools/list schema, and announced_default reads defaults from
 * a static copy of it. A throw while handling a line, or a line too large to hold, is answered as
 * an internal error through thrown_answer, and the loop goes on.
 */
#include "server/mcp.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"

namespace halvex::server::mcp {

extern const std::string_view kToolContract;

namespace {

using contract::Value;

// The names tools/call accepts; any other name is answered -32602 here and never reaches call.
constexpr const char* kTools[] = {"find", "search",       "read", "write", "edit", "list",  "tree",
                                  "remember", "add_resource", "grep", "glob", "forget", "health"};

[[noreturn]] void defect(const char* message) {
  std::fprintf(stderr, "halvex: %s\n", message);
  std::abort();
}

// First match wins, so the order matters: "List[int]" contains "List" and becomes array, not
// integer; text matching none, or the empty text given for a missing type, becomes string.
std::string schema_type(const std::string& t) {
  if (t.find("List") != std::string::npos) return "array";
  if (t.find("Dict") != std::string::npos) return "object";
  if (t.find("bool") != std::string::npos) return "boolean";
  if (t.find("int") != std::string::npos) return "integer";
  if (t.find("float") != std::string::npos) return "number";
  return "string";
}

Value reply(const Value& id, const char* key, Value body) {
  return Value::object({{"id", id}, {"jsonrpc", "2.0"}, {key, std::move(body)}});
}

Value rpc_error(int64_t code, std::string message) {
  return Value::object({{"code", Value(code)}, {"message", std::move(message)}});
}

// JSON-RPC's code for an error of the server's own.
constexpr int64_t kInternalErrorCode = -32603;

// A tool's failure as an agent host shows it: the text, flagged an error.
Value tool_error(std::string text) {
  return Value::object({{"content", Value::array({Value::object({{"text", std::move(text)}, {"type", "text"}})})},
                        {"isError", true}});
}

// Reads the request lines from a descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Got { Line, Dropped, End };
  // The next line in `line` (valid until the next call), without its line
  // feed or a carriage return before it; Dropped for a line that could not
  // be held in memory, read to its end and passed over; End once the input
  // ends. A read that fails answers its error.
  Result<Got> next(std::string_view& line);

 private:
  int fd_;
  std::string buffer_;
  size_t consumed_ = 0;  // the bytes of the line last handed out
  bool eof_ = false;
};

// Erasing the previous line's bytes first is what keeps the view handed out valid until this call.
Result<LineReader::Got> LineReader::next(std::string_view& line) {
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  bool dropping = false;
  size_t from = 0;  // where a line feed may be
  // Each read takes up to 64 KiB into this stack buffer before it is appended.
  char chunk[65536];
  for (;;) {
    if (const size_t nl = buffer_.find('\n', from); nl != std::string::npos || eof_) {
      // consumed_ counts the line feed too, so the next call erases it along with the line; at end
      // of input without a line feed it is the whole remainder.
      consumed_ = nl == std::string::npos ? buffer_.size() : nl + 1;
      if (dropping) return Got::Dropped;
      // At end of input, an empty buffer means nothing is left; a final line without a line feed
      // is still handed out.
      if (consumed_ == 0) return Got::End;
      line = std::string_view(buffer_).substr(0, nl == std::string::npos ? buffer_.size() : nl);
      // A line ending "abc\r\n" is handed out as "abc".
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return Got::Line;
    }
    // The bytes already held contain no line feed, so the next search starts at the new ones.
    from = buffer_.size();
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("read MCP request: " + base::os_error_text(errno));
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    const std::string_view got(chunk, static_cast<size_t>(n));
    if (!dropping) {
      try {
        buffer_.append(got);
        continue;
      } catch (const std::bad_alloc&) {
        // Only the line under way was held (a complete one is handed out
        // first): it is let go, and read on to its end.
        std::string().swap(buffer_);
        dropping = true;
      }
    }
    // While dropping, each chunk is searched for the line feed that ends the dropped line; the
    // bytes after it start the next line, and consumed_ stays 0 so the next call keeps them.
    if (const size_t nl = got.find('\n'); nl != std::string_view::npos) {
      buffer_.assign(got.substr(nl + 1));
      return Got::Dropped;
    }
  }
}

// The answer to a request whose handling threw: internal, to its id as far
// as it was read, as a tool's failure for a tool call; told in one line.
// None when even that cannot be made.
std::optional<std::string> thrown_answer(const Asker& asker, const std::exception_ptr& thrown) noexcept {
  try {
    // No request id is known at this point, so the failure carries none.
    const RuntimeError failure = runtime::thrown_failure(runtime::thrown_text(thrown), std::nullopt);
    const std::string line = std::string(kRequestThrewLog) + failure.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // A tool call's failure goes out as a successful result flagged isError; any other request
    // gets a -32603 JSON-RPC error, its id null when it was never read.
    if (asker.tool_call) {
      return contract::to_json_compact(
          reply(asker.id, "result", tool_error(contract::to_json_compact(failure.to_envelope()))));
    }
    return contract::to_json_compact(reply(asker.id, "error", rpc_error(kInternalErrorCode, failure.message)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// The contract is parsed again on each call, and a malformed contract aborts through defect.
// Example: a param {"name":"limit","type":"int","default":10} becomes properties.limit =
// {"type":"integer","default":10}; "required" lists only names whose flag is literally true.
Value tool_specs() {
  auto doc = contract::from_json_text<Value>(kToolContract);
  if (!doc.ok()) defect("the checked-in MCP contract must be valid JSON");
  const Value* tools = doc->find("tools");
  if (tools == nullptr || !tools->is_array()) defect("MCP contract tools must be an array");
  Value::Array out;
  for (const Value& tool : tools->as_array()) {
    Value::Object properties;
    Value::Array required;
    if (const Value* params = tool.find("params"); params != nullptr && params->is_array()) {
      for (const Value& p : params->as_array()) {
        const Value* name = p.find("name");
        if (name == nullptr || !name->is_string()) defect("parameter name");
        const Value* type = p.find("type");
        Value property = Value::object({{"type", schema_type(type && type->is_string() ? type->as_string() : "")}});
        if (const Value* d = p.find("default")) property["default"] = *d;
        properties[name->as_string()] = std::move(property);
        if (const Value* r = p.find("required"); r != nullptr && r->is_bool() && r->as_bool()) {
          required.push_back(*name);
        }
      }
    }
    const Value* name = tool.find("name");
    const Value* summary = tool.find("summary");
    // A tool without a name or summary still appears, with null in that field.
    out.push_back(Value::object({
        {"name", name ? *name : Value()},
        {"description", summary ? *summary : Value()},
        {"inputSchema", Value::object({{"type", "object"},
                                       {"properties", Value(std::move(properties))},
                                       {"required", Value(std::move(required))}})},
    }));
  }
  return Value(std::move(out));
}

std::optional<uint64_t> announced_default(std::string_view tool, std::string_view param) {
  // Built once, on first use.
  static const Value specs = tool_specs();
  for (const Value& spec : specs.as_array()) {
    const Value* name = spec.find("name");
    if (name == nullptr || !name->is_string() || name->as_string() != tool) continue;
    // Every entry from tool_specs has an inputSchema with properties, so the chained finds need no
    // null checks.
    const Value* property = spec.find("inputSchema")->find("properties")->find(param);
    const Value* d = property != nullptr ? property->find("default") : nullptr;
    // Only a non-negative integer default counts; the first tool with the name decides, and a
    // float or string default gives none.
    if (d != nullptr && d->is_u64()) return d->as_u64();
  }
  return std::nullopt;
}

Value text_result(const Value& value) {
  return Value::object(
      {{"content", Value::array({Value::object({{"text", contract::to_json_compact(value)}, {"type", "text"}})})}});
}

std::optional<std::string> handle_line(ContextRuntime& runtime, const contract::PartitionKey& partition,
                                       std::string_view line, Asker* asker) {
  // Blank lines, unparseable lines, non-objects and messages without an id (notifications) all get
  // no reply.
  if (base::trim(line).empty()) return std::nullopt;
  auto parsed = contract::from_json_text<Value>(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Value* id = parsed->find("id");
  if (id == nullptr) return std::nullopt;
  const Value* m = parsed->find("method");
  const std::string method = m != nullptr && m->is_string() ? m->as_string() : "";
  // Filled before dispatch, so a throw inside the tool still answers to this id, as a tool
  // failure.
  if (asker != nullptr) {
    asker->id = *id;
    asker->tool_call = method == "tools/call";
  }
  Value answer;
  if (method == "ping") {
    answer = reply(*id, "result", Value::object());
  } else if (method == "initialize") {
    answer = reply(*id, "result",
                   Value::object({{"capabilities", Value::object({{"tools", Value::object()}})},
                                  {"protocolVersion", "2025-03-26"},
                                  {"serverInfo", Value::object({{"name", "halvex"}, {"version", "1.3.1"}})}}));
  } else if (method == "tools/list") {
    answer = reply(*id, "result", Value::object({{"tools", tool_specs()}}));
  } else if (method == "tools/call") {
    const Value* params = parsed->find("params");
    const Value* n = params != nullptr ? params->find("name") : nullptr;
    const std::string name = n != nullptr && n->is_string() ? n->as_string() : "";
    const Value* a = params != nullptr ? params->find("arguments") : nullptr;
    // Not copied: a request's arguments may be megabytes.
    const Value none = Value::object();
    const Value& arguments = a != nullptr ? *a : none;
    bool known = false;
    // known stays true once any name matches.
    for (const char* t : kTools) known = known || name == t;
    if (!known) {
      answer = reply(*id, "error", rpc_error(-32602, "unknown tool " + base::debug_quote(base::cut_input(name))));
    } else {
      auto result = call(runtime, partition, name, arguments);
      // A tool's failure is a result flagged isError, not a JSON-RPC error.
      answer = result.ok() ? reply(*id, "result", text_result(result.value()))
                           : reply(*id, "result", tool_error(std::move(result).error()));
    }
  } else {
    answer = reply(*id, "error", rpc_error(-32601, "method not found"));
  }
  return contract::to_json_compact(answer);
}

Status serve_lines(int in_fd, int out_fd, const LineHandler& handle) {
  LineReader reader(in_fd);
  for (;;) {
    std::string_view line;
    HALVEX_TRY(const LineReader::Got got, reader.next(line));
    if (got == LineReader::Got::End) return {};
    Asker asker;
    std::optional<std::string> out;
    bool made = true;  // false when the answer to a throw could not be made
    const auto failed = [&](const std::exception_ptr& thrown) {
      out = thrown_answer(asker, thrown);
      made = out.has_value();
    };
    // A dropped line is answered as a memory shortage with an empty Asker, which gives a null id.
    if (got == LineReader::Got::Dropped) {
      failed(std::make_exception_ptr(std::bad_alloc()));
    } else {
      // Invalid UTF-8 ends serving altogether with an error, not just this line.
      if (!base::is_valid_utf8(line)) return err("read MCP request: stream did not contain valid UTF-8");
      try {
        out = handle(line, asker);
      } catch (...) {
        failed(std::current_exception());
      }
    }
    // The handler chose no reply, as for a notification.
    if (made && !out) continue;
    // Written as it stands, the line feed after: nothing more to allocate.
    const std::string_view answer = made ? std::string_view(*out) : kNoAnswerMade;
    int e = base::write_all(out_fd, answer);
    if (e == 0) e = base::write_all(out_fd, "\n");
    // A failed write ends the loop with the OS error text.
    if (e != 0) return err(base::os_error_text(e));
  }
}

Status serve(const std::shared_ptr<ContextRuntime>& runtime, const contract::PartitionKey& partition, int in_fd,
             int out_fd) {
  // Captures by reference: serve_lines returns before serve does, so runtime and partition outlive
  // every call.
  return serve_lines(in_fd, out_fd, [&](std::string_view line, Asker& asker) {
    return handle_line(*runtime, partition, line, &asker);
  });
}

}  // namespace halvex::server::mcp
