// The MCP tools: argument readers, the request meta of a call, and the
// branches that run the runtime operations.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"
#include "ingest/resource.h"
#include "search/retrieval.h"
#include "server/mcp.h"

namespace halvex::server::mcp {

namespace {

using contract::Value;

uint64_t now_ms() { return base::system_clock().now_unix_ms(); }

contract::RequestMeta request_meta(contract::PartitionKey partition) {
  return contract::RequestMeta{"mcp-" + std::to_string(now_ms()), std::nullopt, std::nullopt, std::move(partition)};
}

const Value* member(const Value& args, std::string_view name) { return args.is_object() ? args.find(name) : nullptr; }

Result<std::string> required_string(const Value& args, std::string_view name) {
  const Value* v = member(args, name);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return err(std::string(name) + " must be a non-empty string");
  return v->as_string();
}

Result<std::string> required_pattern(const Value& args) {
  const Value* v = member(args, "pattern");
  if (v != nullptr && v->is_string()) return v->as_string();
  if (v != nullptr && v->is_array() && !v->as_array().empty() && v->as_array()[0].is_string()) {
    return v->as_array()[0].as_string();
  }
  return err("pattern must be a string");
}

Result<std::vector<std::string>> string_list(const Value* v) {
  if (v == nullptr || !(v->is_string() || v->is_array())) return err("uris must be a string or string array");
  if (v->is_string()) return std::vector<std::string>{v->as_string()};
  std::vector<std::string> out;
  for (const Value& e : v->as_array()) {
    if (!e.is_string()) return err("uris must contain only strings");
    out.push_back(e.as_string());
  }
  return out;
}

// A non-negative integer written without fraction or exponent; anything
// else counts as absent.
std::optional<uint64_t> unsigned_member(const Value& args, std::string_view name) {
  const Value* v = member(args, name);
  if (v == nullptr || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

bool flag_member(const Value& args, std::string_view name) {
  const Value* v = member(args, name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string runtime_error(const RuntimeError& e) { return contract::to_json_compact(e.to_envelope()); }

std::string domain_type(const std::string&) { return "resource"; }

// The directory of tree and glob when none (or the bare root) is named.
std::string default_directory(const Value& args) {
  const Value* v = member(args, "uri");
  if (v == nullptr || !v->is_string() || v->as_string() == "pellor://") return "pellor://resources";
  return v->as_string();
}

std::optional<size_t> limit_of(const Value& args, std::string_view name) {
  auto v = unsigned_member(args, name);
  if (!v) return std::nullopt;
  return static_cast<size_t>(*v);
}

// An agent's answer grows with its hits, not with the partition: the trace
// keeps the provider problems and drops the candidate rejections (one per
// indexed document that missed), which HTTP answers and the decision records
// still hold.
void keep_provider_rejections(contract::RetrievalTrace& trace) {
  std::erase_if(trace.rejected,
                [](const auto& entry) { return !entry.first.starts_with(retrieval::kProviderKeyPrefix); });
}

template <class T>
Result<Value> or_envelope(RuntimeResult<T> r, const std::function<Value(T&)>& shape) {
  if (!r.ok()) return err(runtime_error(r.error()));
  return shape(r.value());
}

}  // namespace

Result<Value> call(ContextRuntime& runtime, const contract::PartitionKey& partition, const std::string& name,
                   const Value& args) {
  const contract::RequestMeta meta = request_meta(partition);
  if (name == "health") {
    return Value::object({{"capabilities", contract::to_value(runtime.capabilities())}, {"healthy", true}});
  }
  if (name == "read") {
    HALVEX_TRY(auto uris, string_list(member(args, "uris")));
    Value::Array results;
    for (const auto& uri : uris) {
      auto bytes = runtime.fs_read(meta, uri);
      if (!bytes.ok()) return err(runtime_error(bytes.error()));
      results.push_back(Value::object({{"content", base::from_utf8_lossy(bytes.value())}, {"uri", uri}}));
    }
    return Value::object({{"results", Value(std::move(results))}});
  }
  if (name == "write") {
    HALVEX_TRY(std::string uri, required_string(args, "uri"));
    HALVEX_TRY(std::string content, required_string(args, "content"));
    auto id = runtime.write_document(meta, uri, content, domain_type(uri));
    if (!id.ok()) return err(runtime_error(id.error()));
    return Value::object({{"id", id.value()}, {"uri", uri}});
  }
  if (name == "edit") {
    HALVEX_TRY(std::string uri, required_string(args, "uri"));
    HALVEX_TRY(std::string old_text, required_string(args, "old_string"));
    HALVEX_TRY(std::string new_text, required_string(args, "new_string"));
    const bool replace_all = flag_member(args, "replace_all");
    auto bytes = runtime.fs_read(meta, uri);
    if (!bytes.ok()) return err(runtime_error(bytes.error()));
    const std::string& text = bytes.value();
    if (!base::is_valid_utf8(text)) return err("document is not UTF-8");
    size_t at = text.find(old_text);
    if (at == std::string::npos) return err("old_string was not found");
    std::string edited;
    size_t from = 0;
    while (at != std::string::npos) {
      edited.append(text, from, at - from);
      edited += new_text;
      from = at + old_text.size();
      if (!replace_all) break;
      at = text.find(old_text, from);
    }
    edited.append(text, from, std::string::npos);
    auto id = runtime.write_document(meta, uri, edited, domain_type(uri));
    if (!id.ok()) return err(runtime_error(id.error()));
    return Value::object({{"replaced", true}, {"uri", uri}});
  }
  if (name == "list") {
    HALVEX_TRY(std::string uri, required_string(args, "uri"));
    return or_envelope<std::vector<ghcore::FileInfo>>(runtime.fs_list(meta, uri), [](auto& entries) {
      Value::Array out;
      for (const auto& e : entries) out.emplace_back(ghcore::debug_text(e));
      return Value::object({{"entries", Value(std::move(out))}});
    });
  }
  if (name == "tree") {
    const std::string uri = default_directory(args);
    auto nodes = runtime.fs_tree(meta, uri, limit_of(args, "node_limit"), limit_of(args, "level_limit"));
    return or_envelope<std::vector<ghcore::TreeEntry>>(std::move(nodes), [](auto& entries) {
      Value::Array out;
      for (const auto& e : entries) out.emplace_back(ghcore::debug_text(e));
      return Value::object({{"nodes", Value(std::move(out))}});
    });
  }
  if (name == "grep") {
    HALVEX_TRY(std::string uri, required_string(args, "uri"));
    HALVEX_TRY(std::string pattern, required_pattern(args));
    return or_envelope<ghcore::GrepResult>(runtime.fs_grep(meta, uri, pattern, limit_of(args, "node_limit")),
                                           [](auto& r) { return Value::object({{"result", ghcore::debug_text(r)}}); });
  }
  if (name == "glob") {
    const std::string uri = default_directory(args);
    HALVEX_TRY(std::string pattern, required_string(args, "pattern"));
    return or_envelope<ghcore::GlobPage>(runtime.fs_glob(meta, uri, pattern, limit_of(args, "node_limit")),
                                         [](auto& p) { return Value::object({{"result", ghcore::debug_text(p)}}); });
  }
  if (name == "forget") {
    HALVEX_TRY(std::string uri, required_string(args, "uri"));
    const bool recursive = flag_member(args, "recursive");
    return or_envelope<pellor::MutationReceipt>(runtime.fs_delete(meta, uri, recursive), [](auto& r) {
      return Value::object({{"receipt", pellor::debug_text(r)}});
    });
  }
  if (name == "add_resource") {
    HALVEX_TRY(std::string path, required_string(args, "path"));
    if (auto v = runtime::validate_local_path("path", path, meta.request_id); !v.ok()) {
      return err(runtime_error(v.error()));
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return err("resolve resource path " + path + ": " + base::os_error_text(errno));
    const std::string canonical(real);
    std::free(real);
    HALVEX_TRY(std::string digest, resource::source_digest(canonical));
    struct stat st {};
    const bool dir = ::stat(canonical.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string source = base::from_utf8_lossy(canonical);
    // The tool is also how an agent refreshes a folder: a folder added before
    // is synced in its own resource and mirror, never copied a second time.
    auto known = runtime.resource_for_source(meta, source);
    if (!known.ok()) return err(runtime_error(known.error()));
    const std::string id = known.value().value_or("resource-" + std::to_string(now_ms()));
    contract::ResourceSpec spec;
    spec.resource_id = id;
    spec.kind = dir ? contract::ResourceKind::Directory : contract::ResourceKind::File;
    spec.source = contract::ResourceSource{dir ? contract::ResourceSourceKind::Directory : contract::ResourceSourceKind::File,
                                          source, digest, digest};
    spec.scopes = {"workspace"};
    if (auto r = runtime.register_resource(meta, spec); !r.ok()) return err(runtime_error(r.error()));
    auto outcome = runtime.sync_resource(meta, id, digest, digest);
    if (!outcome.ok()) return err(runtime_error(outcome.error()));
    return contract::to_value(outcome.value());
  }
  if (name == "remember") {
    const Value* messages = member(args, "messages");
    if (messages == nullptr || !messages->is_array()) return err("messages must be an array");
    Value::Array ids;
    for (const Value& message : messages->as_array()) {
      const Value* content = message.is_object() ? message.find("content") : nullptr;
      if (content == nullptr || !content->is_string()) return err("message.content must be a string");
      contract::MemoryProposal proposal;
      proposal.meta = meta;
      proposal.kind = contract::MemoryKind::SemanticFact;
      proposal.content = content->as_string();
      proposal.scope = "principal";
      proposal.subject = "mcp-explicit-memory";
      proposal.activation = contract::MemoryActivation::Explicit;
      auto proposed = runtime.propose_memory(proposal);
      if (!proposed.ok()) return err(runtime_error(proposed.error()));
      const auto& record = proposed.value().first;
      auto applied = runtime.apply_memory(meta, record.memory_id, record.revision, true);
      if (!applied.ok()) return err(runtime_error(applied.error()));
      ids.emplace_back(applied.value().first.memory_id);
    }
    const uint64_t stored = ids.size();
    return Value::object({{"memory_ids", Value(std::move(ids))}, {"stored", stored}});
  }
  if (name == "find" || name == "search") {
    HALVEX_TRY(std::string query, required_string(args, "query"));
    contract::SearchRequest request;
    request.meta = meta;
    request.query = std::move(query);
    // Only the low 32 bits of the limit count, as the wire type is u32.
    const auto limit = unsigned_member(args, "limit");
    request.limit = limit ? static_cast<uint32_t>(*limit) : 10;
    if (name == "search") request.mode = contract::RetrievalMode::Thinking;
    auto response = runtime.search(request);
    if (!response.ok()) return err(runtime_error(response.error()));
    keep_provider_rejections(response.value().trace);
    return contract::to_value(response.value());
  }
  return err("unknown tool " + base::debug_quote(name));
}

}  // namespace halvex::server::mcp
