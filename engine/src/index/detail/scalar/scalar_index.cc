/*
 * Owns one FieldBitmapGroupSet holding the scalar fields of every row, and keeps it in step with
 * row writes and deletes. The set comes either from a dumped file in the given directory or, with
 * no directory, as empty groups for each meta field of a known type. dump writes the set back
 * under the same file name. ScalarIndexMeta reads the field names and types from a JSON array.
 */
#include "index/detail/scalar/scalar_index.h"

#include <fstream>
#include <stdexcept>

#include "common/binary_stream.h"
#include "common/log.h"

namespace vectordb {

int ScalarIndexMeta::init_from_json(const rapidjson::Value& value) {
  // On a bad element, -1 is returned with the earlier fields already stored; a repeated FieldName
  // keeps its last type.
  if (!value.IsArray()) return -1;
  for (const auto& element : value.GetArray()) {
    if (!element.IsObject()) return -1;
    const auto name = element.FindMember("FieldName");
    const auto type = element.FindMember("FieldType");
    if (name == element.MemberEnd() || !name->value.IsString() || type == element.MemberEnd() ||
        !type->value.IsString()) {
      return -1;
    }
    fields[std::string(name->value.GetString(), name->value.GetStringLength())] =
        std::string(type->value.GetString(), type->value.GetStringLength());
  }
  return 0;
}

ScalarIndex::ScalarIndex(const ScalarIndexMetaPtr& meta, const std::string& dir)
    : set_(std::make_shared<FieldBitmapGroupSet>("default")) {
  // With a directory the meta is not used, and any failure to open or parse the file becomes an
  // exception.
  if (!dir.empty()) {
    std::ifstream in(dir + "/" + kIndexDataFile, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error(kScalarIndexOpenFailed);
    BinaryReader reader(in);
    // The set has logged what it found wrong; a damaged index must not serve.
    if (set_->parse_set_from_stream(reader) != 0) throw std::runtime_error(kScalarIndexReadFailed);
    return;
  }
  if (!meta) return;
  for (const auto& [name, type] : meta->fields) {
    const int32_t id = get_type_id(type);
    if (id == kTypeUnknown) continue;
    set_->add_field_group(std::make_shared<FieldBitmapGroup>("", name, id));
  }
}

int ScalarIndex::add_row_data(int32_t offset, const FieldsDict& fields,
                              const FieldsDict& old_fields) {
  // Old values are removed before new ones are added, so a value present in both the old and the
  // new fields ends up set for the offset.
  if (!old_fields.string_values.empty()) set_->delete_field_data(old_fields.string_values, offset);
  if (!old_fields.number_values.empty()) set_->delete_field_data(old_fields.number_values, offset);
  if (!fields.string_values.empty()) set_->add_field_data(fields.string_values, offset);
  if (!fields.number_values.empty()) set_->add_field_data(fields.number_values, offset);
  return 0;
}

int ScalarIndex::delete_row_data(int32_t offset, const FieldsDict& fields) {
  if (!fields.string_values.empty()) set_->delete_field_data(fields.string_values, offset);
  if (!fields.number_values.empty()) set_->delete_field_data(fields.number_values, offset);
  return 0;
}

int ScalarIndex::dump(const std::string& dir) {
  const std::string path = dir + "/" + kIndexDataFile;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    engine_log().error("ScalarIndex::dump cannot open {}", path);
    return -1;
  }
  BinaryWriter writer(out);
  const int rc = set_->serialize_set_to_stream(writer);
  // Closing before the check flushes the stream, so a failed final write shows up in fail().
  out.close();
  if (rc != 0 || out.fail()) {
    engine_log().error("ScalarIndex::dump failed to write {}", path);
    return -1;
  }
  return 0;
}

}  // namespace vectordb
