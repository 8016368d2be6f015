/*
 * Parses and saves the flat index's own section. init_from_json requires IndexType, ElementCount,
 * MaxElementCount and a nonzero Dimension, the last three as unsigned integers, and takes
 * Distance, Quant, EnableSparse and SearchWithSparseLogitAlpha when present. save_to_file wraps
 * save_to_json in one object. Unlike ManagerMeta's file methods, the file methods here write no
 * log lines.
 */
#include "index/detail/meta/vector_index_meta.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "common/log.h"

namespace vectordb {

int VectorIndexMeta::init_from_json(const rapidjson::Value& json) {
  auto member = [&](const char* key) -> const rapidjson::Value* {
    if (!json.IsObject()) return nullptr;
    auto it = json.FindMember(key);
    return it == json.MemberEnd() ? nullptr : &it->value;
  };
  // Fields are assigned as they are read, so after a later failure the earlier fields keep their
  // new values.
  const rapidjson::Value* v = member("IndexType");
  if (v == nullptr || !v->IsString()) {
    engine_log().error("VectorIndexMeta::init_from_json no IndexType");
    return -1;
  }
  index_type.assign(v->GetString(), v->GetStringLength());
  v = member("ElementCount");
  // IsUint64 rejects negatives and floating values, so -1 or 3.0 fails.
  if (v == nullptr || !v->IsUint64()) {
    engine_log().error("VectorIndexMeta::init_from_json no ElementCount");
    return -1;
  }
  element_count = v->GetUint64();
  v = member("MaxElementCount");
  if (v == nullptr || !v->IsUint64()) {
    engine_log().error("VectorIndexMeta::init_from_json no max_element_count");
    return -1;
  }
  max_element_count = v->GetUint64();
  v = member("Dimension");
  if (v == nullptr || !v->IsUint64()) {
    engine_log().error("VectorIndexMeta::init_from_json no Dimension");
    return -1;
  }
  dimension = v->GetUint64();
  if (dimension == 0) {
    engine_log().error("VectorIndexMeta::init_from_json invalid dimension: 0");
    return -1;
  }
  if ((v = member("Distance")) != nullptr && v->IsString()) distance.assign(v->GetString(), v->GetStringLength());
  if ((v = member("Quant")) != nullptr && v->IsString()) quant.assign(v->GetString(), v->GetStringLength());
  // Only a JSON true enables sparse; false, 1 or "true" all disable it. enable_sparse is reset on
  // every call, whereas distance and quant keep their old values when absent.
  v = member("EnableSparse");
  enable_sparse = v != nullptr && v->IsTrue();
  // Integers pass IsNumber too. A value such as 1e39 is finite as a double but becomes infinity as
  // a float.
  if ((v = member("SearchWithSparseLogitAlpha")) != nullptr && v->IsNumber()) {
    search_with_sparse_logit_alpha = static_cast<float>(v->GetDouble());
    // Beyond the f32 range the weight would make every blended score infinite.
    if (!std::isfinite(search_with_sparse_logit_alpha)) {
      engine_log().error("VectorIndexMeta::init_from_json invalid SearchWithSparseLogitAlpha: {}", v->GetDouble());
      return -1;
    }
  }
  return 0;
}

int VectorIndexMeta::save_to_file(const std::string& path) const {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  save_to_json(writer);
  writer.EndObject();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
  out.close();
  // A stream that failed to open also fails the write, so that case returns -1 as well.
  return out ? 0 : -1;
}

int VectorIndexMeta::init_from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError()) return -1;
  return init_from_json(doc);
}

}  // namespace vectordb
