// Value: an in-memory JSON tree. Objects are std::map, so their keys are
// always in ascending byte order (std::string compares as unsigned bytes);
// numbers keep their kind: u64 for integers >= 0, i64 for negative integers
// that fit, f64 for everything else.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::contract {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : v_(b) {}  // NOLINT
  Value(uint64_t n) : v_(n) {}  // NOLINT
  Value(uint32_t n) : v_(uint64_t{n}) {}  // NOLINT
  // A negative integer is held as i64, a non-negative one as u64, as the
  // reader does.
  Value(int64_t n) { set_int(n); }  // NOLINT
  Value(int n) { set_int(n); }  // NOLINT
  Value(double d) : v_(d) {}  // NOLINT
  // An f32 is widened, as in the JSON value form.
  Value(float f) : v_(static_cast<double>(f)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}  // NOLINT
  Value(Object o) : v_(std::move(o)) {}  // NOLINT
  // Out of line: inlined, GCC 12 takes the variant's move for a read of
  // uninitialised members (-Wmaybe-uninitialized) wherever a Value moves.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value object(std::initializer_list<std::pair<const std::string, Value>> items = {}) {
    return Value(Object(items));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_f64() const { return kind() == Kind::F64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Any number as a double (u64 and i64 converted).
  double to_f64() const;

  // Object member or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  // Object member, created as null when absent; a null value becomes an
  // empty object first.
  Value& operator[](std::string_view key);

  // Structural equality: kinds must match (1 and 1.0 differ); floats compare
  // with ==.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  void set_int(int64_t n) {
    if (n < 0) {
      v_ = n;
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

}  // namespace halvex::contract
