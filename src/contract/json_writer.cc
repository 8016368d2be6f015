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

// True when one of the eight bytes of `w` is below 0x20, '"' or '\\', or
// (with `kAsciiOnly`) is not ASCII.
template <bool kAsciiOnly>
inline bool stop_in(uint64_t w) {
  if (kAsciiOnly && (w & 0x8080808080808080ULL) != 0) return true;
  return base::word_has_byte_below(w, 0x20) || base::word_has_byte(w, '"') || base::word_has_byte(w, '\\');
}

// The first byte at or after `p` that needs an escape or (with `kAsciiOnly`)
// is not ASCII, or `end`: most texts have none, so eight bytes are tested at
// a time.
template <bool kAsciiOnly>
const char* next_stop(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (stop_in<kAsciiOnly>(w)) break;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kEscape[c] != 0 || (kAsciiOnly && c >= 0x80)) break;
  }
  return p;
}

void append_escape(std::string& out, unsigned char c) {
  const char e = kEscape[c];
  if (e == 'u') {
    static constexpr char kHex[] = "0123456789abcdef";
    const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    out.append(buf, 6);
  } else {
    const char buf[2] = {'\\', e};
    out.append(buf, 2);
  }
}

// `s` itself when it is valid UTF-8, else its lossy reading (kept in `lossy`).
std::string_view valid_utf8(std::string_view s, std::string& lossy) {
  if (base::is_valid_utf8(s)) return s;
  lossy = base::from_utf8_lossy(s);
  return lossy;
}

// Writes `v` through the calls of writer `w`.
template <class W>
void replay(W& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.as_bool()); break;
    case Value::Kind::U64: w.u64(v.as_u64()); break;
    case Value::Kind::I64: w.i64(v.as_i64()); break;
    case Value::Kind::F64: w.f64(v.as_f64()); break;
    case Value::Kind::String: w.string(v.as_string()); break;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& item : v.as_array()) replay(w, item);
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, item] : v.as_object()) {
        w.key(k);
        replay(w, item);
      }
      w.end_object();
      break;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // An ASCII text is escaped in one pass. At the first other byte the rest
  // is checked once, and read lossily only when it is not UTF-8, so that
  // what is written is always UTF-8 and a valid text is written as it is.
  bool checked = false;
  std::string lossy;
  for (;;) {
    const char* at = checked ? next_stop<false>(p, end) : next_stop<true>(p, end);
    out.append(p, at);
    if (at == end) break;
    const auto c = static_cast<unsigned char>(*at);
    if (c >= 0x80) {
      checked = true;
      const std::string_view rest = valid_utf8(std::string_view(at, static_cast<size_t>(end - at)), lossy);
      p = rest.data();
      end = p + rest.size();
      continue;
    }
    append_escape(out, c);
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

void TextWriter::value(const Value& v) { replay(*this, v); }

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

void ValueBuilder::string(std::string_view s) {
  std::string lossy;
  place(Value(valid_utf8(s, lossy)));
}

void ValueBuilder::key(std::string_view k) {
  std::string lossy;
  const std::string_view valid = valid_utf8(k, lossy);
  key_.assign(valid.data(), valid.size());
}

// Member by member, so that its texts are held as a writer writes them.
void ValueBuilder::value(const Value& v) { replay(*this, v); }

void ValueBuilder::begin_object() { open_.push_back(&place(Value(Value::Object{}))); }

void ValueBuilder::begin_array() { open_.push_back(&place(Value(Value::Array{}))); }

}  // namespace halvex::contract
