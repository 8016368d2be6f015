// Reader: the pull tokenizer under every JSON read. It walks a byte view
// once, front to back, and reports the first failure with the message and
// the position a serde_json reader gives for the same input; the record
// mapping (json_mapping.h) drives it field by field.
//
// Failure protocol: every operation returns false once a failure is
// recorded, and the first failure recorded wins. A data failure raised by a
// mapping step is "pending": it takes the position where the enclosing value
// read ends (pin_pending_failure()), as serde_json does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "contract/json_content.h"
#include "contract/json_error.h"
#include "contract/json_value.h"

namespace halvex::contract {

enum class SyntaxCode : uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
std::string_view syntax_message(SyntaxCode code);

// The texts of data failures (pure; exposed for tests and for readers that
// map JSON values themselves).
std::string found_null();
std::string found_bool(bool b);
std::string found_u64(uint64_t v);
std::string found_i64(int64_t v);
std::string found_f64(double v);  // "floating point `1.0`"
std::string found_string(std::string_view s);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string invalid_length_message(size_t len, std::string_view expected);
// "unknown variant `s`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view variant, const std::string_view* names,
                                    size_t count);

// A number as the reader found it.
struct JsonNumber {
  enum class Kind : uint8_t { U64, I64, F64 } kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view input)
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- Whole values (each fixes a pending failure at its end) ----
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_u32(uint32_t& out);
  bool read_u64(uint64_t& out);
  bool read_f32(float& out);
  bool read_f64(double& out);
  // Any JSON, into a value (objects sorted, last key wins).
  bool read_value(Value& out);
  // Any JSON as it stands (member order and repeated keys kept).
  bool read_content(Content& out);
  // Reads over one well-formed value of any depth without keeping it.
  bool skip_value();
  // After the opening quote: a validated string. The view points into the
  // input or into a scratch buffer that the next string read reuses.
  bool parse_str(std::string_view& out);

  // ---- Steps for the mapping of records, lists, maps and enums ----
  // Skips whitespace; the next byte, or -1 at the end of the input.
  int peek_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  void eat() { ++p_; }
  // `null` after the 'n' was seen: consumes it (the literal must be whole).
  bool parse_null();
  // Consumes '[' or '{' at the cursor, counting one nesting level; fails at
  // the 128th level.
  bool enter() {
    if (--remaining_depth_ == 0) return syntax_at_peek(SyntaxCode::RecursionLimitExceeded);
    ++p_;
    return true;
  }
  void leave() { ++remaining_depth_; }
  // The next element of a list: `more` is false at ']' (not consumed).
  bool seq_next(bool& first, bool& more);
  // The next key of an object: `more` is false at '}' (not consumed).
  bool map_next_key(bool& first, bool& more, std::string_view& key);
  bool object_colon();
  // The closing bracket, with serde_json's trailing-comma texts.
  bool end_seq();
  bool end_map();
  // The text after the top value: only whitespace may follow.
  bool end_of_input();
  // Reads over what stands at the cursor to name it, then fails with
  // "invalid type: <found>, expected <expected>".
  bool invalid_type_here(std::string_view expected);
  bool invalid_type_here(std::string_view expected_prefix, std::string_view expected_name);
  // Reads a number at the cursor (first byte '-' or a digit).
  bool parse_number(JsonNumber& out);

  // ---- Failures ----
  bool syntax_at_pos(SyntaxCode code);   // at the last consumed byte
  bool syntax_at_peek(SyntaxCode code);  // at the byte under the cursor
  bool data(std::string message);        // position pending
  void pin_pending_failure();                            // a pending failure takes the cursor
  bool failed() const { return failed_; }
  JsonError take_error();

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

 private:
  bool parse_ident(const char* rest);
  bool parse_number_tail(bool positive, JsonNumber& out, const char* start);
  // The digits after "e" and its sign; `beyond` when they pass 32 bits (the
  // number is then zero, or refused when it is not and would grow).
  bool parse_exponent(bool nonzero, int64_t& exp, bool& beyond);
  // The float the text from `start` to the cursor reads as; `magnitude`, its
  // decimal magnitude, tells an overflow from an underflow.
  bool float_number(bool positive, int64_t magnitude, const char* start, JsonNumber& out);
  // One walk of the grammar for both trees a value is read into (Value,
  // Content), built as `Tree` says; read_tree pins a failure's position.
  template <class Tree>
  bool read_tree(typename Tree::Node& out);
  template <class Tree>
  bool read_tree_at(typename Tree::Node& out);
  bool read_number_value(JsonNumber& n);
  bool parse_escape();
  bool ignore_str();
  bool ignore_escape();
  bool ignore_integer();
  // skip_value's steps: the value that is no array or object, whose first
  // byte `c` is under the cursor (-1 at the end); an object's key and its
  // colon.
  bool skip_scalar(int c);
  bool skip_key();
  bool decode_hex(uint16_t& out);
  void set_error(JsonCategory cat, std::string message, size_t offset, bool pending);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = 128;
  std::string scratch_;

  bool failed_ = false;
  bool pending_ = false;
  JsonCategory category_ = JsonCategory::Syntax;
  std::string message_;
  size_t error_offset_ = 0;
};

}  // namespace halvex::contract
