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

// Where one field's value lies in a row, read without copying. kDefault: the
// row does not hold the field (its default applies); kEmpty: the value is
// cut off by the row's end and reads as empty; kValue: `data` holds it — a
// fixed field's slot, a string's bytes, or a list's items after its count
// (`count` items; string items each as a u16 length and bytes, to be read
// only while they fit); empty for a type that has no slot.
struct FieldView {
  enum State { kDefault, kEmpty, kValue };
  State state = kDefault;
  std::string_view data;
  uint64_t count = 0;
};

// Calls `visit` with each item of a string-list view that fits in the row.
template <typename Visit>
void for_each_list_string(const FieldView& view, Visit visit) {
  if (view.state != FieldView::kValue) return;
  std::string_view rest = view.data;
  for (uint64_t k = 0; k < view.count && rest.size() >= 2; ++k) {
    const uint64_t n = static_cast<uint8_t>(rest[0]) | (uint64_t{static_cast<uint8_t>(rest[1])} << 8);
    if (rest.size() - 2 < n) break;
    visit(rest.substr(2, n));
    rest.remove_prefix(2 + n);
  }
}

class BytesRow {
 public:
  explicit BytesRow(std::shared_ptr<const Schema> schema) : schema_(std::move(schema)) {}

  // values[i] is the value of field id i. Throws std::invalid_argument when a
  // string or list does not fit its length field.
  std::string serialize(const std::vector<FieldValue>& values) const;
  std::map<std::string, FieldValue> deserialize(std::string_view row) const;
  FieldValue deserialize_field(std::string_view row, const std::string& name) const;
  // The field's place in the row; what deserialize_field reads, uncopied.
  FieldView view_field(std::string_view row, const FieldMeta& meta) const;

 private:
  FieldValue read_field(std::string_view row, const FieldMeta& meta) const;

  std::shared_ptr<const Schema> schema_;
};

}  // namespace vectordb
