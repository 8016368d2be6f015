// ScalarIndex: the index manager's handle on the scalar field index. It builds
// the field-group set from the metadata's field list or loads it from
// `scalar_index.data`, applies row changes from old and new field values, and
// writes the set back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "index/detail/fields_dict.h"
#include "index/detail/scalar/bitmap_holder/bitmap_field_group.h"

namespace vectordb {

inline constexpr const char* kIndexDataFile = "scalar_index.data";
inline constexpr const char* kScalarIndexOpenFailed = "ScalarIndex::ScalarIndex open file failed";
inline constexpr const char* kScalarIndexReadFailed = "ScalarIndex::ScalarIndex read file failed";

// Field name to type name, ordered by name.
class ScalarIndexMeta {
 public:
  // 0, or -1 when `value` is not an array or an element lacks a string
  // "FieldName" or "FieldType" (the elements before it stay stored).
  int init_from_json(const rapidjson::Value& value);
  template <typename Writer>
  int save_to_json(Writer& writer) const {
    writer.StartArray();
    for (const auto& [name, type] : fields) {
      writer.StartObject();
      writer.Key("FieldName");
      writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
      writer.Key("FieldType");
      writer.String(type.c_str(), static_cast<rapidjson::SizeType>(type.size()));
      writer.EndObject();
    }
    writer.EndArray();
    return 0;
  }

  std::map<std::string, std::string> fields;
};

using ScalarIndexMetaPtr = std::shared_ptr<ScalarIndexMeta>;

class ScalarIndex {
 public:
  // An empty `dir` builds the groups of `meta`; otherwise the set is read from
  // dir/scalar_index.data. Throws std::runtime_error when that file cannot be
  // opened (kScalarIndexOpenFailed) or is damaged (kScalarIndexReadFailed).
  ScalarIndex(const ScalarIndexMetaPtr& meta, const std::string& dir);
  virtual ~ScalarIndex() = default;

  // Removes the old values of the offset, then adds the new ones; 0.
  int add_row_data(int32_t offset, const FieldsDict& fields, const FieldsDict& old_fields);
  int delete_row_data(int32_t offset, const FieldsDict& fields);
  // Writes dir/scalar_index.data; 0, or -1 when the file cannot be opened or
  // written completely.
  int dump(const std::string& dir);

  const FieldBitmapGroupSetPtr& field_group_set() const { return set_; }

 private:
  FieldBitmapGroupSetPtr set_;
};

using ScalarIndexPtr = std::shared_ptr<ScalarIndex>;

}  // namespace vectordb
