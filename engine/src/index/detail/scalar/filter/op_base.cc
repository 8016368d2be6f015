/*
 * Implements the shared operator helpers: writing an operator back as JSON, starting from a {"op":
 * name} object and adding copied strings and field names, and reading JSON numbers as double or
 * clamped int64.
 */
#include "index/detail/scalar/filter/op_base.h"

#include <cmath>
#include <limits>

#include "common/json_text.h"
#include "common/log.h"

namespace vectordb {

std::string OpBase::dump_str() const {
  JsonDocPtr doc = get_json_doc();
  return doc ? json_compact_text(*doc) : std::string();
}

JsonDocPtr OpBase::new_json_doc() const {
  auto doc = std::make_shared<rapidjson::Document>();
  doc->SetObject();
  add_json_string(*doc, "op", op_name());
  return doc;
}

namespace {

rapidjson::Value json_string(const std::string& text, rapidjson::Document::AllocatorType& alloc) {
  // The explicit length and the allocator make the value own a copy of the whole text, including
  // any embedded NUL bytes.
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), alloc);
}

}  // namespace

void add_json_string(rapidjson::Document& doc, const char* key, const std::string& text) {
  auto& alloc = doc.GetAllocator();
  // The key is referenced, not copied, so it must outlive the document; callers pass string
  // literals.
  doc.AddMember(rapidjson::StringRef(key), json_string(text, alloc), alloc);
}

void add_json_fields(rapidjson::Document& doc, const std::vector<std::string>& fields) {
  // Only exactly one name becomes a plain string; an empty list is written as an empty array.
  if (fields.size() == 1) {
    add_json_string(doc, "field", fields[0]);
    return;
  }
  auto& alloc = doc.GetAllocator();
  rapidjson::Value names(rapidjson::kArrayType);
  for (const std::string& f : fields) names.PushBack(json_string(f, alloc), alloc);
  doc.AddMember("field", names, alloc);
}

int get_json_double_value(const rapidjson::Value& value, double& out) {
  if (value.IsDouble()) {
    out = value.GetDouble();
    return 0;
  }
  // An unsigned value above the int64 range, such as 18446744073709551615, fails both checks and
  // returns -1.
  if (value.IsInt64()) {
    out = static_cast<double>(value.GetInt64());
    return 0;
  }
  engine_log().warn("get_json_double_value failed: expected Double or Int64, got type {}",
                    json_type_number(value));
  return -1;
}

int get_json_int_value(const rapidjson::Value& value, int64_t& out) {
  if (value.IsDouble()) {
    const double d = std::trunc(value.GetDouble());
    // 2^63 is exact as a double, while int64 max is not, so the bounds compare against 2^63: 1e19
    // clamps to max, -2^63 converts exactly, and -3.7 truncates to -3.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (d >= kLimit) {
      out = std::numeric_limits<int64_t>::max();
    } else if (d < -kLimit) {
      out = std::numeric_limits<int64_t>::min();
    } else {
      out = static_cast<int64_t>(d);
    }
    return 0;
  }
  if (value.IsInt64()) {
    out = value.GetInt64();
    return 0;
  }
  engine_log().warn("get_json_int_value failed: expected Double or Int64, got type {}",
                    json_type_number(value));
  return -1;
}

}  // namespace vectordb
