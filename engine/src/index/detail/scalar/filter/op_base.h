// OpBase: what every operator of the filter and sorter language shares, and
// the language's two JSON number readers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace vectordb {

using JsonDocPtr = std::shared_ptr<rapidjson::Document>;

// Messages name a JSON value's type by RapidJSON's type number (0 null,
// 1 false, 2 true, 3 object, 4 array, 5 string, 6 number).
inline int json_type_number(const rapidjson::Value& v) { return static_cast<int>(v.GetType()); }

class OpBase {
 public:
  virtual ~OpBase() = default;
  virtual std::string op_name() const = 0;
  virtual bool is_valid() const { return valid_; }
  virtual bool is_empty_conds() const { return empty_conds_; }
  virtual bool is_leaf_op() const = 0;
  // The operator written back as JSON; null when it cannot be written.
  virtual JsonDocPtr get_json_doc() const = 0;
  // Loads from the whole operator object; 0 on success.
  virtual int load_json_doc(const rapidjson::Value& value) = 0;
  // get_json_doc as compact JSON text; empty when there is none.
  virtual std::string dump_str() const;

 protected:
  // A new JSON object holding only {"op": op_name()}: where every written
  // operator starts.
  JsonDocPtr new_json_doc() const;

  bool valid_ = false;
  bool empty_conds_ = false;
};

// Adds the member `key` holding a copy of `text`.
void add_json_string(rapidjson::Document& doc, const char* key, const std::string& text);
// Adds "field": a string for one name, otherwise an array of the names.
void add_json_fields(rapidjson::Document& doc, const std::vector<std::string>& fields);

// A JSON double, or an integer that fits a signed 64-bit integer, as double.
// -1 (logged, `out` unchanged) for any other value.
int get_json_double_value(const rapidjson::Value& value, double& out);
// A signed 64-bit integer, or a double truncated toward zero (clamped to the
// 64-bit range). -1 (logged) for any other value.
int get_json_int_value(const rapidjson::Value& value, int64_t& out);

}  // namespace vectordb
