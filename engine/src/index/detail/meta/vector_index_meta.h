// The configuration of the flat vector index (the "VectorIndex" section of a
// manager configuration and of a saved index's meta file).
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "common/double_text.h"

namespace vectordb {

class VectorIndexMeta {
 public:
  virtual ~VectorIndexMeta() = default;

  // Reads the members; 0, or -1 after an error line.
  virtual int init_from_json(const rapidjson::Value& json);
  // Writes the members as one object, indented by four blanks; 0, or -1 when
  // the file cannot be written.
  virtual int save_to_file(const std::string& path) const;
  // Reads and applies a file written by save_to_file; -1 when it cannot be
  // read or parsed.
  virtual int init_from_file(const std::string& path);

  // Writes the members into an object the caller has opened.
  template <typename Writer>
  void save_to_json(Writer& w) const {
    w.Key("IndexType");
    w.String(index_type.c_str(), static_cast<rapidjson::SizeType>(index_type.size()));
    w.Key("ElementCount");
    w.Uint64(element_count);
    w.Key("MaxElementCount");
    w.Uint64(max_element_count);
    w.Key("Dimension");
    w.Uint64(dimension);
    w.Key("Distance");
    w.String(distance.c_str(), static_cast<rapidjson::SizeType>(distance.size()));
    w.Key("Quant");
    w.String(quant.c_str(), static_cast<rapidjson::SizeType>(quant.size()));
    w.Key("EnableSparse");
    w.Bool(enable_sparse);
    w.Key("SearchWithSparseLogitAlpha");
    const std::string alpha = double_text(static_cast<double>(search_with_sparse_logit_alpha));
    w.RawValue(alpha.c_str(), alpha.size(), rapidjson::kNumberType);
  }

  std::string distance = "ip";
  std::string index_type;
  std::string quant = "float";
  uint64_t element_count = 0;
  uint64_t max_element_count = 0;
  uint64_t dimension = 0;
  bool enable_sparse = false;
  float search_with_sparse_logit_alpha = 0.0f;
};

class BruteForceMeta : public VectorIndexMeta {};

}  // namespace vectordb
