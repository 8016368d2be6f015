// The parsed scalar field values of one record, as the index manager hands
// them to the scalar index: texts (strings, paths, bools as "1"/"0", lists
// joined with ";", integers in decimal) and numbers (integers and floats).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

namespace vectordb {

struct FieldsDict {
  std::unordered_map<std::string, std::string> string_values;
  std::unordered_map<std::string, double> number_values;

  // 0 when parsed, 1 when the text is empty or not JSON (defined with the
  // index manager). With `first_id`, also gives the string value of the
  // object's first member named "id" (cut at a NUL), or nothing when the text
  // is not an object or that member is not a string.
  int parse_from_json(const std::string& text, std::optional<std::string>* first_id = nullptr);
};

}  // namespace vectordb
