#include "common/json_text.h"

#include <cmath>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/double_text.h"

namespace vectordb {
namespace {

// Value::Accept is a template over the handler, so this Double hides the
// writer's own.
class ShortestDoubleWriter : public rapidjson::Writer<rapidjson::StringBuffer> {
 public:
  using Writer::Writer;
  bool Double(double d) {
    if (!std::isfinite(d)) return Writer::Double(d);  // refused by the writer
    const std::string text = double_text(d);
    return RawValue(text.c_str(), text.size(), rapidjson::kNumberType);
  }
};

}  // namespace

std::string json_compact_text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  ShortestDoubleWriter writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace vectordb
