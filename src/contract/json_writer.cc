#include "contract/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/float_text.h"
#include "base/text.h"

namespace halvex::contract {

namespace {

// 0: written as is; otherwise the escape letter, or 'u' for \u00xx.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// True when one of the eight bytes of `w` is below 0x20, '"' or '\\'.
inline bool escape_in(uint64_t w) {
  return base::word_has_byte_below(w, 0x20) || base::word_has_byte(w, '"') || base::word_has_byte(w, '\\');
}

// The first byte at or after `p` that needs an escape, or `end`: most texts
// have none, so eight bytes are tested at a time.
const char* next_escape(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (escape_in(w)) break;
  }
  while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* at = next_escape(p, end);
    out.append(p, at);
    if (at == end) break;
    const char e = kEscape[static_cast<unsigned char>(*at)];
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*at);
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    } else {
      const char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
    p = at + 1;
  }
  out += '"';
}

// ---- TextWriter ----

void TextWriter::newline_indent() {
  out_ += '\n';
  out_.append(open_.size() * 2, ' ');
}

void TextWriter::before_value() {
  if (open_.empty() || open_.back() != '[') return;  // top level or after a key
  if (!first_) out_ += ',';
  if (pretty_) newline_indent();
  first_ = false;
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextWriter::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::f32(float v) {
  before_value();
  if (std::isfinite(v)) {
    base::append_f32(out_, v);
  } else {
    out_ += "null";
  }
}

void TextWriter::f64(double v) {
  before_value();
  if (std::isfinite(v)) {
    base::append_f64(out_, v);
  } else {
    out_ += "null";
  }
}

void TextWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void TextWriter::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back('{');
  first_ = true;
}

void TextWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  if (pretty_) newline_indent();
  first_ = false;
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
}

void TextWriter::end_object() {
  open_.pop_back();
  if (pretty_ && !first_) newline_indent();
  out_ += '}';
  first_ = false;
}

void TextWriter::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back('[');
  first_ = true;
}

void TextWriter::end_array() {
  open_.pop_back();
  if (pretty_ && !first_) newline_indent();
  out_ += ']';
  first_ = false;
}

void TextWriter::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(v.as_bool()); break;
    case Value::Kind::U64: u64(v.as_u64()); break;
    case Value::Kind::I64: i64(v.as_i64()); break;
    case Value::Kind::F64: f64(v.as_f64()); break;
    case Value::Kind::String: string(v.as_string()); break;
    case Value::Kind::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

// ---- ValueBuilder ----

Value& ValueBuilder::place(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return root_;
  }
  Value& top = *open_.back();
  if (top.is_array()) {
    top.as_array().push_back(std::move(v));
    return top.as_array().back();
  }
  auto& members = top.as_object();
  auto [it, inserted] = members.insert_or_assign(key_, std::move(v));
  return it->second;
}

void ValueBuilder::f32(float v) {
  if (std::isfinite(v)) {
    place(Value(static_cast<double>(v)));  // widened: 0.1f is 0.10000000149011612
  } else {
    place(Value());
  }
}

void ValueBuilder::f64(double v) {
  if (std::isfinite(v)) {
    place(Value(v));
  } else {
    place(Value());
  }
}

void ValueBuilder::begin_object() { open_.push_back(&place(Value(Value::Object{}))); }

void ValueBuilder::begin_array() { open_.push_back(&place(Value(Value::Array{}))); }

}  // namespace halvex::contract
