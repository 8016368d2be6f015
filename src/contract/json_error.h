// The failure of a JSON reading: its message, its category and where the
// reader stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvex::contract {

// Syntax: the text is not well-formed JSON, ends early, or holds something
// where a value must start. Data: well-formed JSON that does not fit the type.
enum class JsonCategory : uint8_t { Syntax, Data };

// What an HTTP body failure reports: its category only.
inline constexpr std::string_view kHttpDataFailure =
    "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kHttpSyntaxFailure = "Failed to parse the request body as JSON";

struct JsonError {
  JsonCategory category = JsonCategory::Syntax;
  std::string message;  // e.g. "missing field `app_id`", without position
  size_t line = 1;      // counted from 1
  size_t column = 0;    // bytes since the start of the line

  // The stored-record and configuration form: "<message> at line L column C".
  std::string text() const;
  // The HTTP body form: the category text only.
  std::string_view http_text() const {
    return category == JsonCategory::Data ? kHttpDataFailure : kHttpSyntaxFailure;
  }
};

}  // namespace halvex::contract
