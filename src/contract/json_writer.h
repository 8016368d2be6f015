// Writers of JSON: TextWriter lays out text (compact or pretty, two spaces
// per level), ValueBuilder builds a Value (the JSON value form: keys sorted,
// f32 widened). Both take the same calls, so one field list drives both.
// Both hold texts and keys as UTF-8: bytes that are not are read as
// from_utf8_lossy reads them (one U+FFFD per maximal invalid subpart), and
// valid texts are kept byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/json_value.h"

namespace halvex::contract {

// Appends `s` as a JSON string: only '"', '\\' and U+0000..U+001F are
// escaped (\b \t \n \f \r, others as \u00xx in lowercase hex), and each
// maximal invalid UTF-8 subpart is written as U+FFFD.
void append_json_string(std::string& out, std::string_view s);

class TextWriter {
 public:
  enum class Style : uint8_t { Compact, Pretty };
  TextWriter(std::string& out, Style style) : out_(out), pretty_(style == Style::Pretty) {}

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f32(float v);   // shortest text at 32 bits; NaN and infinities as null
  void f64(double v);  // shortest text at 64 bits; NaN and infinities as null
  void string(std::string_view s);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  bool first_ = true;
  std::vector<char> open_;  // '[' or '{' per open container
};

class ValueBuilder {
 public:
  void null() { place(Value()); }
  void boolean(bool b) { place(Value(b)); }
  void u64(uint64_t v) { place(Value(v)); }
  void i64(int64_t v) { place(Value(v)); }
  void f32(float v);
  void f64(double v);
  void string(std::string_view s);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object() { open_.pop_back(); }
  void begin_array();
  void end_array() { open_.pop_back(); }

  Value take() { return std::move(root_); }

 private:
  Value& place(Value v);

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
};

}  // namespace halvex::contract
