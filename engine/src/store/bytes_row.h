// The row codec: one record's field values as a compact byte string under a
// fixed schema. Layout: a count byte, one fixed slot per field in definition
// order, then the variable parts (strings, lists) in field-id order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vectordb {

// The value of one field; the alternative's index is part of the format.
using FieldValue = std::variant<std::monostate,            // 0 none
                                int64_t,                   // 1
                                uint64_t,                  // 2
                                float,                     // 3
                                std::string,               // 4
                                bool,                      // 5
                                std::vector<int64_t>,      // 6
                                std::vector<std::string>,  // 7
                                std::vector<float>>;       // 8

// Field type codes.
enum FieldType : int32_t {
  kFieldInt64 = 0,
  kFieldUint64 = 1,
  kFieldFloat = 2,
  kFieldString = 3,  // at most 65535 bytes
  kFieldBinary = 4,  // 32-bit length
  kFieldBool = 5,
  kFieldInt64List = 6,
  kFieldStringList = 7,
  kFieldFloatList = 8,
  kFieldText = 9,  // 32-bit length, read and written as kFieldBinary
};

struct FieldDef {
  std::string name;
  int32_t data_type = 0;
  int32_t id = 0;
  FieldValue default_value;
};

struct FieldMeta {
  std::string name;
  int32_t data_type = 0;
  uint32_t slot_offset = 0;
  int32_t id = 0;
  FieldValue default_value;
};

class Schema {
 public:
  // Throws std::invalid_argument for negative, gapped or repeated ids and for
  // more fields than the count byte holds.
  explicit Schema(const std::vector<FieldDef>& defs);

  const std::vector<FieldMeta>& field_metas() const { return field_metas_; }
  const std::map<std::string, FieldMeta>& field_by_name() const { return field_by_name_; }
  uint32_t total_byte_len() const { return total_byte_len_; }

 private:
  std::vector<FieldMeta> field_metas_;
  std::map<std::string, FieldMeta> field_by_name_;
  uint32_t total_byte_len_ = 1;
};

class BytesRow {
 public:
  explicit BytesRow(std::shared_ptr<const Schema> schema) : schema_(std::move(schema)) {}

  // values[i] is the value of field id i. Throws std::invalid_argument when a
  // string or list does not fit its length field.
  std::string serialize(const std::vector<FieldValue>& values) const;
  std::map<std::string, FieldValue> deserialize(std::string_view row) const;
  FieldValue deserialize_field(std::string_view row, const std::string& name) const;

 private:
  FieldValue read_field(std::string_view row, const FieldMeta& meta) const;

  std::shared_ptr<const Schema> schema_;
};

}  // namespace vectordb
