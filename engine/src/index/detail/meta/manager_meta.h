// The index manager's configuration: names, the update timestamp, the flat
// index's section and, when present, the scalar fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "index/detail/meta/vector_index_meta.h"
#include "index/detail/scalar/scalar_index.h"

namespace vectordb {

class ManagerMeta {
 public:
  // 0, or -1 after an error line.
  int init_from_json(const rapidjson::Value& json);
  int init_from_file(const std::string& path);
  // Writes "manager_meta.json" indented by four blanks; 0, or -1 after an
  // error line when the file cannot be opened or written.
  int save_to_file(const std::string& path) const;
  // The same text save_to_file writes.
  std::string to_pretty_json() const;

  std::string collection_name;
  std::string index_name;
  uint64_t update_timestamp = 0;
  std::string index_type;
  ScalarIndexMetaPtr scalar_index_meta;
  std::shared_ptr<BruteForceMeta> vector_index_meta;
};

using ManagerMetaPtr = std::shared_ptr<ManagerMeta>;

}  // namespace vectordb
