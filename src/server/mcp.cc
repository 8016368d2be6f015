#include "server/mcp.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"

namespace halvex::server::mcp {

extern const std::string_view kToolContract;

namespace {

using contract::Value;

constexpr const char* kTools[] = {"find", "search",       "read", "write", "edit", "list",  "tree",
                                  "remember", "add_resource", "grep", "glob", "forget", "health"};

[[noreturn]] void defect(const char* message) {
  std::fprintf(stderr, "halvex: %s\n", message);
  std::abort();
}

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

}  // namespace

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
  static const Value specs = tool_specs();
  for (const Value& spec : specs.as_array()) {
    const Value* name = spec.find("name");
    if (name == nullptr || !name->is_string() || name->as_string() != tool) continue;
    const Value* property = spec.find("inputSchema")->find("properties")->find(param);
    const Value* d = property != nullptr ? property->find("default") : nullptr;
    if (d != nullptr && d->is_u64()) return d->as_u64();
  }
  return std::nullopt;
}

Value text_result(const Value& value) {
  return Value::object(
      {{"content", Value::array({Value::object({{"text", contract::to_json_compact(value)}, {"type", "text"}})})}});
}

std::optional<std::string> handle_line(ContextRuntime& runtime, const contract::PartitionKey& partition,
                                       std::string_view line) {
  if (base::trim(line).empty()) return std::nullopt;
  auto parsed = contract::from_json_text<Value>(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Value* id = parsed->find("id");
  if (id == nullptr) return std::nullopt;
  const Value* m = parsed->find("method");
  const std::string method = m != nullptr && m->is_string() ? m->as_string() : "";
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
    const Value arguments = a != nullptr ? *a : Value::object();
    bool known = false;
    for (const char* t : kTools) known = known || name == t;
    if (!known) {
      answer = reply(*id, "error", rpc_error(-32602, "unknown tool " + base::debug_quote(base::cut_input(name))));
    } else {
      auto result = call(runtime, partition, name, arguments);
      if (result.ok()) {
        answer = reply(*id, "result", text_result(result.value()));
      } else {
        answer = reply(*id, "result",
                       Value::object({{"content", Value::array({Value::object(
                                                      {{"text", result.error()}, {"type", "text"}})})},
                                      {"isError", true}}));
      }
    }
  } else {
    answer = reply(*id, "error", rpc_error(-32601, "method not found"));
  }
  return contract::to_json_compact(answer);
}

Status serve(const std::shared_ptr<ContextRuntime>& runtime, const contract::PartitionKey& partition, int in_fd,
             int out_fd) {
  std::string buffer;
  bool eof = false;
  char chunk[65536];
  while (true) {
    size_t nl;
    while ((nl = buffer.find('\n')) == std::string::npos && !eof) {
      ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err("read MCP request: " + base::os_error_text(errno));
      }
      if (n == 0) {
        eof = true;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    if (buffer.empty() && eof) return {};
    std::string line;
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
    } else {
      line = std::move(buffer);
      buffer.clear();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::is_valid_utf8(line)) return err("read MCP request: stream did not contain valid UTF-8");
    auto out = handle_line(*runtime, partition, line);
    if (!out) continue;
    *out += "\n";
    if (int e = base::write_all(out_fd, *out); e != 0) return err(base::os_error_text(e));
  }
}

}  // namespace halvex::server::mcp
