// The JSON entry points of the contract: two read forms, three write forms.
//
// Read forms (all apply the same field rules):
//   from_json_text<T>(text)         stored record files and configuration
//                                   text: one value, then only whitespace;
//                                   a failure's text() is
//                                   "<message> at line L column C".
//   from_http_body<T>(body, t)      request bodies: a failure reports its
//                                   category only (JsonError::http_text());
//                                   bytes after the value are ignored or
//                                   refused ("trailing characters") by `t`.
// Write forms:
//   to_json_pretty(x)   record files: two spaces per level, no final newline
//   to_json_compact(x)  HTTP bodies and internal texts: no whitespace
//   to_value(x)         the JSON value form: keys sorted, f32 widened to f64
// Keys stand in declaration order in the two text forms; a Value (and so the
// value form, once written as text) holds its keys in ascending byte order.
// Any JSON reads into a Value with from_json_text<Value>, and a Value writes
// with to_json_compact / to_json_pretty.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "contract/json_error.h"
#include "contract/json_mapping.h"
#include "contract/json_reader.h"
#include "contract/json_value.h"
#include "contract/json_writer.h"

namespace halvex::contract {

enum class Trailing : uint8_t { Ignore, Refuse };

template <class T>
Result<T, JsonError> from_json_text(std::string_view text) {
  Reader r(text);
  T value{};
  if (json_read(r, value) && r.end_of_input()) return value;
  r.pin_pending_failure();
  return Err{r.take_error()};
}

template <class T>
Result<T, JsonError> from_http_body(std::string_view body, Trailing trailing) {
  Reader r(body);
  T value{};
  if (json_read(r, value) && (trailing == Trailing::Ignore || r.end_of_input())) return value;
  r.pin_pending_failure();
  return Err{r.take_error()};
}

template <class T>
std::string to_json_pretty(const T& value) {
  std::string out;
  TextWriter w(out, TextWriter::Style::Pretty);
  json_write(w, value);
  return out;
}

template <class T>
std::string to_json_compact(const T& value) {
  std::string out;
  TextWriter w(out, TextWriter::Style::Compact);
  json_write(w, value);
  return out;
}

template <class T>
Value to_value(const T& value) {
  ValueBuilder b;
  json_write(b, value);
  return b.take();
}

}  // namespace halvex::contract
