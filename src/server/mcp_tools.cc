// The MCP tools: argument readers, the request meta of a call, one function
// per tool that runs the runtime operations, and the shaping of their answers
// for an agent host.
#include "server/mcp_tools.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <variant>

#include "base/clock.h"
#include "base/hash.h"
#include "base/text.h"
#include "contract/json.h"
#include "runtime/record_files.h"
#include "server/mcp.h"
#include "storage/pellor_fs.h"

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

constexpr std::string_view kBadPattern = "pattern must be a string";
constexpr std::string_view kBadPatternElement = "pattern must contain only strings";

// One pattern, or a list of them that a line matches when any does.
Result<std::vector<std::string>> required_patterns(const Value& args) {
  const Value* v = member(args, "pattern");
  if (v != nullptr && v->is_string()) return std::vector<std::string>{v->as_string()};
  if (v == nullptr || !v->is_array() || v->as_array().empty() || !v->as_array()[0].is_string()) {
    return err(std::string(kBadPattern));
  }
  std::vector<std::string> patterns;
  for (const Value& e : v->as_array()) {
    if (!e.is_string()) return err(std::string(kBadPatternElement));
    patterns.push_back(e.as_string());
  }
  return patterns;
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

// The envelope of a runtime failure, its message no longer than an answer
// carries.
std::string runtime_error(const RuntimeError& e) {
  contract::ErrorEnvelope envelope = e.to_envelope();
  envelope.message = base::cut_input(envelope.message, base::kErrorTextChars);
  return contract::to_json_compact(envelope);
}

std::string domain_type(const std::string&) { return "resource"; }

// The directory of tree and glob when none (or the bare root) is named.
std::string default_directory(const Value& args) {
  const Value* v = member(args, "uri");
  if (v == nullptr || !v->is_string() || v->as_string() == "pellor://") return std::string(pellor::kResourcesRoot);
  return v->as_string();
}

// The limit the call gives, else the default tools/list announces for it:
// a listing without one must still fit an agent host.
std::optional<size_t> limit_of(const Value& args, std::string_view tool, std::string_view name) {
  auto v = unsigned_member(args, name);
  if (!v) v = announced_default(tool, name);
  if (!v) return std::nullopt;
  return static_cast<size_t>(*v);
}

template <class T>
Result<Value> or_envelope(RuntimeResult<T> r, const std::function<Value(T&)>& shape) {
  if (!r.ok()) return err(runtime_error(r.error()));
  return shape(r.value());
}


// What every tool gets: the runtime, the one request meta of the call, and
// the arguments as the request gave them.
struct ToolCall {
  ContextRuntime& runtime;
  const contract::RequestMeta& meta;
  const Value& args;
};

// The partition's own records (the sync's, the governed records, the
// retrieval decisions): an agent's write there would make the next sync
// index a folder twice, break every listing of memories, or let an archived
// memory be remembered again. So write and edit refuse them by name here,
// before edit reads, and a directory holding them; the runtime judges again
// where the path leads as it writes (forget, which may remove a file there
// that is no record, is refused by the runtime). Reads and listings stay
// allowed.
Status refuse_records_area(const ToolCall& c, const std::string& uri) {
  if (auto refused = runtime::records_refusal(uri, c.meta.request_id)) return err(runtime_error(*refused));
  return {};
}

// Healthy while the partition is ready; the report says why when not.
Result<Value> health_tool(const ToolCall& c) {
  const contract::Capabilities report = c.runtime.capabilities();
  const bool healthy = report.readiness == contract::Readiness::Ready;
  return Value::object({{"capabilities", contract::to_value(report)}, {"healthy", healthy}});
}

Result<Value> read_tool(const ToolCall& c) {
  HALVEX_TRY(auto uris, string_list(member(c.args, "uris")));
  Value::Array results;
  for (const auto& uri : uris) {
    auto bytes = c.runtime.fs_read(c.meta, uri);
    if (!bytes.ok()) return err(runtime_error(bytes.error()));
    results.push_back(Value::object({{"content", base::from_utf8_lossy(bytes.value())}, {"uri", uri}}));
  }
  return Value::object({{"results", Value(std::move(results))}});
}

constexpr std::string_view kBadWriteMode = R"(mode must be "replace", "append" or "create")";

Result<ContextRuntime::WriteMode> write_mode(const Value& args) {
  using Mode = ContextRuntime::WriteMode;
  const Value* v = member(args, "mode");
  if (v == nullptr || v->is_null()) return Mode::Replace;
  if (v->is_string()) {
    if (v->as_string() == "replace") return Mode::Replace;
    if (v->as_string() == "append") return Mode::Append;
    if (v->as_string() == "create") return Mode::Create;
  }
  return err(std::string(kBadWriteMode));
}

Result<Value> write_tool(const ToolCall& c) {
  HALVEX_TRY(std::string uri, required_string(c.args, "uri"));
  HALVEX_TRY(std::string content, required_string(c.args, "content"));
  HALVEX_TRY(auto mode, write_mode(c.args));
  HALVEX_TRY_VOID(refuse_records_area(c, uri));
  auto id = c.runtime.write_document(c.meta, uri, content, domain_type(uri), mode);
  if (!id.ok()) return err(runtime_error(id.error()));
  return Value::object({{"id", id.value()}, {"uri", uri}});
}

constexpr std::string_view kOldStringNotFound = "old_string was not found";

std::string ambiguous_old_string(size_t occurrences) {
  return "old_string occurs " + std::to_string(occurrences) + " times; give more context or set replace_all";
}

// How often `needle` occurs in `text`, occurrences not overlapping, counted
// from the start.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// `text` with every occurrence of `old_text` replaced, scanning from the
// start.
std::string replaced(const std::string& text, const std::string& old_text, const std::string& new_text) {
  std::string edited;
  size_t from = 0;
  for (size_t at = text.find(old_text); at != std::string::npos; at = text.find(old_text, from)) {
    edited.append(text, from, at - from);
    edited += new_text;
    from = at + old_text.size();
  }
  edited.append(text, from, std::string::npos);
  return edited;
}

Result<Value> edit_tool(const ToolCall& c) {
  HALVEX_TRY(std::string uri, required_string(c.args, "uri"));
  HALVEX_TRY(std::string old_text, required_string(c.args, "old_string"));
  HALVEX_TRY(std::string new_text, required_string(c.args, "new_string"));
  const bool replace_all = flag_member(c.args, "replace_all");
  HALVEX_TRY_VOID(refuse_records_area(c, uri));
  auto bytes = c.runtime.fs_read(c.meta, uri);
  if (!bytes.ok()) return err(runtime_error(bytes.error()));
  const std::string& text = bytes.value();
  if (!base::is_valid_utf8(text)) return err("document is not UTF-8");
  // An occurrence the agent did not mean is never replaced in its stead.
  const size_t found = occurrences(text, old_text);
  if (found == 0) return err(std::string(kOldStringNotFound));
  if (found > 1 && !replace_all) return err(ambiguous_old_string(found));
  auto id = c.runtime.write_document(c.meta, uri, replaced(text, old_text, new_text), domain_type(uri));
  if (!id.ok()) return err(runtime_error(id.error()));
  return Value::object({{"replaced", true}, {"uri", uri}});
}

Result<Value> list_tool(const ToolCall& c) {
  HALVEX_TRY(std::string uri, required_string(c.args, "uri"));
  return or_envelope<std::vector<ghcore::FileInfo>>(c.runtime.fs_list(c.meta, uri), [](auto& entries) {
    Value::Array out;
    for (const auto& e : entries) out.emplace_back(ghcore::debug_text(e));
    return Value::object({{"entries", Value(std::move(out))}});
  });
}

Result<Value> tree_tool(const ToolCall& c) {
  const std::string uri = default_directory(c.args);
  auto nodes = c.runtime.fs_tree(c.meta, uri, limit_of(c.args, "tree", "node_limit"),
                                 limit_of(c.args, "tree", "level_limit"));
  return or_envelope<std::vector<ghcore::TreeEntry>>(std::move(nodes), [](auto& entries) {
    Value::Array out;
    for (const auto& e : entries) out.emplace_back(ghcore::debug_text(e));
    return Value::object({{"nodes", Value(std::move(out))}});
  });
}

Result<Value> grep_tool(const ToolCall& c) {
  HALVEX_TRY(std::string uri, required_string(c.args, "uri"));
  HALVEX_TRY(auto patterns, required_patterns(c.args));
  auto found = c.runtime.fs_grep(c.meta, uri, patterns, limit_of(c.args, "grep", "node_limit"),
                                 flag_member(c.args, "case_insensitive"));
  return or_envelope<ghcore::GrepResult>(std::move(found),
                                         [](auto& r) { return Value::object({{"result", ghcore::debug_text(r)}}); });
}

Result<Value> glob_tool(const ToolCall& c) {
  const std::string uri = default_directory(c.args);
  HALVEX_TRY(std::string pattern, required_string(c.args, "pattern"));
  return or_envelope<ghcore::GlobPage>(c.runtime.fs_glob(c.meta, uri, pattern, limit_of(c.args, "glob", "node_limit")),
                                       [](auto& p) { return Value::object({{"result", ghcore::debug_text(p)}}); });
}

Result<Value> forget_tool(const ToolCall& c) {
  HALVEX_TRY(std::string uri, required_string(c.args, "uri"));
  const bool recursive = flag_member(c.args, "recursive");
  return or_envelope<pellor::MutationReceipt>(c.runtime.fs_delete(c.meta, uri, recursive), [](auto& r) {
    return Value::object({{"receipt", pellor::debug_text(r)}});
  });
}

Result<Value> add_resource_tool(const ToolCall& c) {
  HALVEX_TRY(std::string path, required_string(c.args, "path"));
  auto added = c.runtime.add_local_resource(c.meta, path);
  if (!added.ok()) {
    // A path that cannot be resolved or read is answered as its own text.
    if (const auto* e = std::get_if<RuntimeError>(&added.error())) return err(runtime_error(*e));
    return err(std::get<std::string>(std::move(added).error()));
  }
  return contract::to_value(summarise_problems(std::move(added).value()));
}

constexpr std::string_view kBlankMessage = "messages: the content to remember is empty";
constexpr std::string_view kNotAnArray = "messages must be an array";
constexpr std::string_view kNotAString = "message.content must be a string";

// The contents of `messages`, every one read before anything is stored: a
// bad entry refuses the whole call. The memory's own check would name its
// scope and subject, which the agent never sends.
Result<std::vector<std::string>> messages_to_remember(const Value& args) {
  const Value* messages = member(args, "messages");
  std::vector<std::string> contents;
  const auto add = [&](const std::string& content) -> Status {
    if (base::trim(content).empty()) return err(std::string(kBlankMessage));
    contents.push_back(content);
    return {};
  };
  if (messages != nullptr && messages->is_string()) {
    // The form tools/list announces: the text of one message.
    HALVEX_TRY_VOID(add(messages->as_string()));
    return contents;
  }
  if (messages == nullptr || !messages->is_array()) return err(std::string(kNotAnArray));
  for (const Value& message : messages->as_array()) {
    const Value* content = message.is_object() ? message.find("content") : nullptr;
    if (content == nullptr || !content->is_string()) return err(std::string(kNotAString));
    HALVEX_TRY_VOID(add(content->as_string()));
  }
  return contents;
}

contract::MemoryProposal proposal_for(const ToolCall& c, const std::string& content) {
  contract::MemoryProposal proposal;
  proposal.meta = c.meta;
  proposal.kind = contract::MemoryKind::SemanticFact;
  proposal.content = content;
  proposal.scope = "principal";
  proposal.subject = memory_subject(content);
  proposal.activation = contract::MemoryActivation::Explicit;
  return proposal;
}

std::string retired_memory(std::string_view id, contract::MemoryState state) {
  return "memory " + std::string(id) + " is " +
         std::string(contract::json_wire_names(state)[static_cast<size_t>(state)]) +
         " and is not remembered again";
}

// A message whose memory was retired (archived, deleted, or expired) is
// refused rather than brought back: that was someone's decision, and the
// call must not store the other messages and then fail on it.
Status refuse_retired(const ToolCall& c, const std::string& content) {
  const contract::MemoryProposal p = proposal_for(c, content);
  auto stored = c.runtime.get_memory(c.meta, contract::memory_id(p.kind, p.scope, p.subject, p.content));
  if (!stored.ok()) {
    if (stored.error().code == contract::ErrorCode::NotFound) return {};
    return err(runtime_error(stored.error()));
  }
  const contract::MemoryState state = stored.value().state;
  if (state != contract::MemoryState::Stale && state != contract::MemoryState::Archived &&
      state != contract::MemoryState::Tombstoned) {
    return {};
  }
  return err(runtime_error(RuntimeError::invalid(retired_memory(stored.value().memory_id, state), c.meta.request_id)));
}

// Proposes one memory and applies it as the user's own; the applied id. A
// memory in effect already is the statement remembered: its id, as when a
// call is retried after an answer that never came or failed late.
Result<std::string> remember_one(const ToolCall& c, const std::string& content) {
  auto proposed = c.runtime.propose_memory(proposal_for(c, content));
  if (!proposed.ok()) return err(runtime_error(proposed.error()));
  const auto& record = proposed.value().first;
  if (record.state == contract::MemoryState::Active) return record.memory_id;
  auto applied = c.runtime.apply_memory(c.meta, record.memory_id, record.revision, true);
  if (!applied.ok()) return err(runtime_error(applied.error()));
  return applied.value().first.memory_id;
}

Result<Value> remember_tool(const ToolCall& c) {
  HALVEX_TRY(const std::vector<std::string> contents, messages_to_remember(c.args));
  for (const std::string& content : contents) HALVEX_TRY_VOID(refuse_retired(c, content));
  Value::Array ids;
  for (const std::string& content : contents) {
    HALVEX_TRY(std::string id, remember_one(c, content));
    ids.emplace_back(std::move(id));
  }
  const uint64_t stored = ids.size();
  return Value::object({{"memory_ids", Value(std::move(ids))}, {"stored", stored}});
}

Result<Value> run_search(const ToolCall& c, std::optional<contract::RetrievalMode> mode) {
  HALVEX_TRY(std::string query, required_string(c.args, "query"));
  contract::SearchRequest request;
  request.meta = c.meta;
  request.query = std::move(query);
  // Only the low 32 bits of the limit count, as the wire type is u32.
  const auto limit = unsigned_member(c.args, "limit");
  request.limit = limit ? static_cast<uint32_t>(*limit) : 10;
  request.mode = mode;
  auto response = c.runtime.search_for_agent(request, !flag_member(c.args, "read_content"));
  if (!response.ok()) return err(runtime_error(response.error()));
  return contract::to_value(response.value());
}

Result<Value> find_tool(const ToolCall& c) { return run_search(c, std::nullopt); }
Result<Value> search_tool(const ToolCall& c) { return run_search(c, contract::RetrievalMode::Thinking); }

using Tool = Result<Value> (*)(const ToolCall&);
constexpr std::array<std::pair<std::string_view, Tool>, 13> kToolFunctions = {{
    {"find", find_tool},
    {"search", search_tool},
    {"read", read_tool},
    {"write", write_tool},
    {"edit", edit_tool},
    {"list", list_tool},
    {"tree", tree_tool},
    {"remember", remember_tool},
    {"add_resource", add_resource_tool},
    {"grep", grep_tool},
    {"glob", glob_tool},
    {"forget", forget_tool},
    {"health", health_tool},
}};

// How many paths a failure line names before it counts the rest.
constexpr size_t kNamedPaths = 5;
constexpr std::string_view kDataDirectory = "halvex data directory: ";
constexpr std::string_view kDataDirectories = "halvex data directories: ";

// Decimal digits in groups of three: 9412 is "9,412".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  return grouped(n) + " " + std::string(n == 1 ? one : many);
}

// The files that failed for one reason.
struct Failures {
  std::string reason;
  std::vector<contract::FileProblem*> files;
};

// The failed files grouped by reason, in order of first appearance.
std::vector<Failures> group_failures(std::vector<contract::FileProblem>& failed) {
  std::vector<Failures> failures;
  for (contract::FileProblem& p : failed) {
    auto group =
        std::find_if(failures.begin(), failures.end(), [&](const Failures& f) { return f.reason == p.reason; });
    if (group == failures.end()) group = failures.insert(failures.end(), Failures{p.reason, {}});
    group->files.push_back(&p);
  }
  return failures;
}

// One line per failure reason, with its count, the detail its files share
// (then taken from the files) and the first paths.
void append_failure_lines(std::vector<Failures>& failures, std::vector<std::string>& problems) {
  for (Failures& f : failures) {
    std::string line = f.reason + ": " + counted(f.files.size(), "file", "files");
    const std::optional<std::string>& detail = f.files.front()->detail;
    const bool shared = detail && std::all_of(f.files.begin(), f.files.end(),
                                              [&](const contract::FileProblem* p) { return p->detail == detail; });
    if (shared) line += " (" + base::cut_input(*detail) + ")";
    line += ": ";
    for (size_t i = 0; i < f.files.size() && i < kNamedPaths; ++i) {
      if (i > 0) line += ", ";
      line += base::cut_input(f.files[i]->path);
    }
    if (f.files.size() > kNamedPaths) line += " and " + grouped(f.files.size() - kNamedPaths) + " more";
    problems.push_back(std::move(line));
    if (shared) {
      for (contract::FileProblem* p : f.files) p->detail.reset();
    }
  }
}

// One line per skip reason, naming the data directories among its entries.
void append_skip_lines(const std::vector<runtime::SkippedEntries>& skipped, std::vector<std::string>& problems) {
  for (const runtime::SkippedEntries& s : skipped) {
    std::string line = s.reason + ": ";
    if (s.files > 0) line += counted(s.files, "file", "files");
    if (s.files > 0 && s.directories > 0) line += " and ";
    if (s.directories > 0) line += counted(s.directories, "directory", "directories");
    line += " skipped";
    const std::vector<std::string>& data = s.data_directories;
    if (!data.empty()) {
      line += " (" + std::string(data.size() == 1 ? kDataDirectory : kDataDirectories);
      for (size_t i = 0; i < data.size() && i < kNamedPaths; ++i) {
        if (i > 0) line += ", ";
        line += base::cut_input(data[i]);
      }
      if (data.size() > kNamedPaths) line += " and " + grouped(data.size() - kNamedPaths) + " more";
      line += ")";
    }
    problems.push_back(std::move(line));
  }
}

}  // namespace

std::string memory_subject(std::string_view content) {
  return std::string(kMemorySubjectPrefix) + base::sha256_hex(content).substr(0, kMemorySubjectDigestChars);
}

contract::ResourceSyncOutcome summarise_problems(runtime::ResourceAddition addition) {
  contract::ResourceSyncOutcome& outcome = addition.outcome;
  std::vector<Failures> failures = group_failures(outcome.file_problems);
  append_failure_lines(failures, outcome.problems);
  append_skip_lines(addition.skipped, outcome.problems);
  return std::move(outcome);
}

Result<Value> call(ContextRuntime& runtime, const contract::PartitionKey& partition, const std::string& name,
                   const Value& args) {
  const contract::RequestMeta meta = request_meta(partition);
  for (const auto& [tool, run] : kToolFunctions) {
    if (tool != name) continue;
    try {
      return run(ToolCall{runtime, meta, args});
    } catch (...) {
      // One call's failure: the session goes on.
      const RuntimeError failure =
          runtime::thrown_failure(runtime::thrown_text(std::current_exception()), meta.request_id);
      const std::string line = std::string(kToolThrewLog) + name + ": " + failure.message + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return err(runtime_error(failure));
    }
  }
  return err("unknown tool " + base::debug_quote(base::cut_input(name)));
}

}  // namespace halvex::server::mcp
