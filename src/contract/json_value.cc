/*
 * Out-of-line copy and move members of Value, plus three helpers over its variant: any number
 * widened to double, a read-only member lookup returning nullptr for non-objects, and a writing
 * lookup that adds missing members.
 */
#include "contract/json_value.h"

namespace halvex::contract {

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

double Value::to_f64() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64();
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // Any kind other than null or object reaches std::get and throws std::bad_variant_access.
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

}  // namespace halvex::contract
