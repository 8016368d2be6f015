/*
 * Renders the file-system result types as one-line texts, and counts grep matches as they are
 * added. Each debug_text builds its text field by field, quoting strings through debug_string and
 * nesting the debug_text of member types. A GlobPage text thus holds its GlobEntry texts, and a
 * TreeEntry text holds its FileInfo and SystemTime texts. Lists and the JSON values of
 * TreeEntry::extra go through list_text, value_text and map_text, which join items with ", ".
 */
#include "ghcore/core/types.h"

#include "base/float_text.h"
#include "base/text.h"

namespace ghcore {

// Keeps count in step with matches, because the grep engines compare count against their node
// limits to decide when to stop.
void GrepResult::add_match(std::string file, uint64_t line, std::string content) {
  matches.push_back(GrepMatch{std::move(file), line, std::move(content)});
  count += 1;
}

std::string debug_string(std::string_view s) {
  // Only text that is not valid UTF-8 goes through the lossy conversion; valid text is quoted
  // unchanged.
  if (halvex::base::is_valid_utf8(s)) return halvex::base::debug_quote(s);
  return halvex::base::debug_quote(halvex::base::from_utf8_lossy(s));
}

namespace {
const char* flag(bool b) { return b ? "true" : "false"; }

template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(items[i]);
  }
  return out + "]";
}

// serde_json's `{:?}` of a value: Null, Bool(true), Number(1), String("s"),
// Array [..], Object {..}.
std::string value_text(const halvex::contract::Value& v) {
  using Kind = halvex::contract::Value::Kind;
  // Recurses through arrays and objects; unsigned and signed integers both print as Number, and
  // floats go through format_f64.
  switch (v.kind()) {
    case Kind::Null: return "Null";
    case Kind::Bool: return std::string("Bool(") + flag(v.as_bool()) + ")";
    case Kind::U64: return "Number(" + std::to_string(v.as_u64()) + ")";
    case Kind::I64: return "Number(" + std::to_string(v.as_i64()) + ")";
    case Kind::F64: return "Number(" + halvex::base::format_f64(v.as_f64()) + ")";
    case Kind::String: return "String(" + debug_string(v.as_string()) + ")";
    case Kind::Array: {
      std::string out = "Array [";
      const auto& items = v.as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += value_text(items[i]);
      }
      return out + "]";
    }
    case Kind::Object: {
      std::string out = "Object {";
      bool first = true;
      // Entries come in the order as_object yields them.
      for (const auto& [k, item] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += debug_string(k) + ": " + value_text(item);
      }
      return out + "}";
    }
  }
  // Reached only for a kind outside the listed ones.
  return "Null";
}

// std::map keeps its keys sorted, so a map with "b" inserted before "a" still prints the "a" entry
// first; an empty map gives "{}".
std::string map_text(const std::map<std::string, halvex::contract::Value>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += debug_string(k) + ": " + value_text(v);
  }
  return out + "}";
}
}  // namespace

std::string debug_text(const SystemTime& t) {
  // tv_nsec prints as plain decimal without padding, so 5 ns shows as 5.
  return "SystemTime { tv_sec: " + std::to_string(t.tv_sec) + ", tv_nsec: " + std::to_string(t.tv_nsec) + " }";
}

std::string debug_text(const FileInfo& f) {
  return "FileInfo { name: " + debug_string(f.name) + ", size: " + std::to_string(f.size) +
         ", mode: " + std::to_string(f.mode) + ", mod_time: " + debug_text(f.mod_time) +
         ", is_dir: " + flag(f.is_dir) + " }";
}

std::string debug_text(const TreeEntry& e) {
  return "TreeEntry { path: " + debug_string(e.path) + ", rel_path: " + debug_string(e.rel_path) +
         ", info: " + debug_text(e.info) + ", extra: " + map_text(e.extra) + " }";
}

std::string debug_text(const GrepMatch& m) {
  return "GrepMatch { file: " + debug_string(m.file) + ", line: " + std::to_string(m.line) +
         ", content: " + debug_string(m.content) + " }";
}

std::string debug_text(const GrepResult& r) {
  return "GrepResult { matches: " + list_text(r.matches) + ", count: " + std::to_string(r.count) + " }";
}

std::string debug_text(const GlobEntry& e) {
  return "GlobEntry { path: " + debug_string(e.path) + ", rel_path: " + debug_string(e.rel_path) +
         ", name: " + debug_string(e.name) + ", is_dir: " + flag(e.is_dir) + " }";
}

std::string debug_text(const GlobPage& p) {
  // An absent token prints None, and a present one prints Some around its quoted text.
  return "GlobPage { entries: " + list_text(p.entries) + ", next_token: " +
         (p.next_token ? "Some(" + debug_string(*p.next_token) + ")" : std::string("None")) + " }";
}

}  // namespace ghcore
