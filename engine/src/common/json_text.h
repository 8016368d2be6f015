// Compact JSON text of a RapidJSON value, with every double written as its
// shortest round-trip digits (double_text) instead of the writer's own digits,
// which are not always the shortest ("0.30000001192092896" would come out as
// "...898").
#pragma once

#include <string>

#include <rapidjson/document.h>

namespace vectordb {

std::string json_compact_text(const rapidjson::Value& value);

}  // namespace vectordb
