/*
 * Reads and writes the manager's JSON configuration. init_from_json takes optional names and a
 * timestamp, requires a VectorIndex object whose IndexType is "flat" and hands that section to a
 * BruteForceMeta, then reads an optional ScalarIndex section. init_from_file reads a whole file
 * and passes it to init_from_json, and save_to_file writes the text that to_pretty_json builds.
 */
#include "index/detail/meta/manager_meta.h"

#include <fstream>
#include <iterator>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "common/log.h"

namespace vectordb {

int ManagerMeta::init_from_json(const rapidjson::Value& json) {
  // A root that is not an object makes every member look absent, so parsing stops at the missing
  // VectorIndex. Names and timestamp keep their previous values when they are absent or of another
  // type.
  const bool object = json.IsObject();
  auto member = [&](const char* key) -> const rapidjson::Value* {
    if (!object) return nullptr;
    auto it = json.FindMember(key);
    return it == json.MemberEnd() ? nullptr : &it->value;
  };
  const rapidjson::Value* v = member("CollectionName");
  if (v != nullptr && v->IsString()) collection_name.assign(v->GetString(), v->GetStringLength());
  if ((v = member("IndexName")) != nullptr && v->IsString()) index_name.assign(v->GetString(), v->GetStringLength());
  if ((v = member("UpdateTimeStamp")) != nullptr && v->IsUint64()) update_timestamp = v->GetUint64();

  const rapidjson::Value* section = member("VectorIndex");
  if (section == nullptr) {
    engine_log().error("ManagerMeta::init_from_json no vector_index");
    return -1;
  }
  const rapidjson::Value* type = nullptr;
  if (section->IsObject()) {
    auto it = section->FindMember("IndexType");
    if (it != section->MemberEnd() && it->value.IsString()) type = &it->value;
  }
  if (type == nullptr) {
    engine_log().error("ManagerMeta::init_from_json no IndexType");
    return -1;
  }
  index_type.assign(type->GetString(), type->GetStringLength());
  if (index_type != "flat") {
    engine_log().error("ManagerMeta::init_from_json not support index_type={}", index_type);
    return -1;
  }
  // These defaults are set before the section's own parser runs, so it starts from them.
  auto bf = std::make_shared<BruteForceMeta>();
  bf->distance = "ip";
  bf->quant = "float";
  if (bf->init_from_json(*section) != 0) {
    engine_log().error("ManagerMeta::init_from_json bf_meta_ init_from_json failed");
    return -1;
  }
  vector_index_meta = std::move(bf);

  const rapidjson::Value* scalar = member("ScalarIndex");
  // If a -1 is returned from here on, vector_index_meta has already been replaced.
  if (scalar == nullptr) return 0;
  auto sm = std::make_shared<ScalarIndexMeta>();
  if (sm->init_from_json(*scalar) != 0) {
    engine_log().error("ManagerMeta::init_from_json scalar_index_meta init_from_json failed");
    return -1;
  }
  scalar_index_meta = std::move(sm);
  return 0;
}

int ManagerMeta::init_from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    engine_log().error("ManagerMeta::init_from_file failed to open file: {}", path);
    return -1;
  }
  // The whole file is read as raw bytes and parsed together with its length.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError()) {
    engine_log().error("ManagerMeta::init_from_file ParseError={}", static_cast<int>(doc.GetParseError()));
    return -1;
  }
  return init_from_json(doc);
}

std::string ManagerMeta::to_pretty_json() const {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  // Keys go out in this order. The VectorIndex object is written, empty if need be, even without a
  // vector meta, while the scalar meta writes its own value.
  w.StartObject();
  w.Key("CollectionName");
  w.String(collection_name.c_str(), static_cast<rapidjson::SizeType>(collection_name.size()));
  w.Key("IndexName");
  w.String(index_name.c_str(), static_cast<rapidjson::SizeType>(index_name.size()));
  w.Key("UpdateTimeStamp");
  w.Uint64(update_timestamp);
  if (scalar_index_meta) {
    w.Key("ScalarIndex");
    scalar_index_meta->save_to_json(w);
  }
  w.Key("VectorIndex");
  w.StartObject();
  if (vector_index_meta) vector_index_meta->save_to_json(w);
  w.EndObject();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

int ManagerMeta::save_to_file(const std::string& path) const {
  const std::string text = to_pretty_json();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    engine_log().error("ManagerMeta::save_to_file failed to open file: {}", path);
    return -1;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checking the stream after close also catches failures that only surface when the buffered text
  // is flushed.
  if (!out) {
    engine_log().error("ManagerMeta::save_to_file failed to write file: {}", path);
    return -1;
  }
  return 0;
}

}  // namespace vectordb
