/*
 * Flattens one record's JSON object into string_values and number_values, both cleared first, and
 * can hand back the first string "id" member. Empty or unparseable text returns 1; any other text
 * returns 0, and a non-object leaves both maps empty.
 */
#include "index/detail/fields_dict.h"

#include <cstring>

#include <rapidjson/document.h>

#include "common/log.h"

namespace vectordb {
namespace {

// Texts are taken up to their first NUL character.
template <typename V>
std::string c_text(const V& v) { return std::string(v.GetString(), std::strlen(v.GetString())); }

}  // namespace

int FieldsDict::parse_from_json(const std::string& text, std::optional<std::string>* first_id) {
  string_values.clear();
  number_values.clear();
  if (first_id != nullptr) first_id->reset();
  if (text.empty()) return 1;
  // Field texts are small: the document lives in buffers on the stack and
  // reaches for the heap only when it outgrows them.
  char value_buffer[4096];
  char stack_buffer[1024];
  // Both buffers are declared before the allocators and the document, so they are destroyed after
  // the document that points into them.
  rapidjson::MemoryPoolAllocator<> value_alloc(value_buffer, sizeof value_buffer);
  rapidjson::MemoryPoolAllocator<> stack_alloc(stack_buffer, sizeof stack_buffer);
  rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>> doc(
      &value_alloc, sizeof stack_buffer, &stack_alloc);
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError()) {
    engine_log().error("doc HasParseError json: {}", text);
    return 1;
  }
  if (!doc.IsObject()) return 0;
  // With first_id null the id check is skipped; otherwise only the first member named exactly "id"
  // counts, and a non-string value there leaves it empty.
  bool id_seen = first_id == nullptr;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    const rapidjson::Value& v = it->value;
    if (!id_seen && it->name.GetStringLength() == 2 && std::memcmp(it->name.GetString(), "id", 2) == 0) {
      id_seen = true;
      if (v.IsString()) *first_id = c_text(v);
    }
    const std::string name = c_text(it->name);
    // An integer lands in both maps, 42 as "42" and 42.0; a bool becomes "1" or "0"; null and
    // objects store nothing; a repeated name overwrites the earlier value.
    if (v.IsInt64()) {
      string_values[name] = std::to_string(v.GetInt64());
      number_values[name] = static_cast<double>(v.GetInt64());
    } else if (v.IsDouble()) {
      number_values[name] = v.GetDouble();
    } else if (v.IsString()) {
      string_values[name] = c_text(v);
    } else if (v.IsBool()) {
      string_values[name] = v.GetBool() ? "1" : "0";
    } else if (v.IsArray()) {
      std::string joined;
      bool first = true;
      // Integer and string items are joined with ';', so [3,"x"] gives "3;x".
      for (const auto& item : v.GetArray()) {
        if (!first) joined += ';';
        first = false;
        if (item.IsInt64())
          joined += std::to_string(item.GetInt64());
        else if (item.IsString())
          joined += c_text(item);
      }
      string_values[name] = std::move(joined);
    }
  }
  return 0;
}

}  // namespace vectordb
