/*
 * Turns already parsed Content into contract field types. Each content_read overload checks the
 * Content's kind, then either stores the value and answers true, or fills `error` with a message
 * built from the found_* helpers and the expected type name and answers false. Unsigned integers
 * accept only a U64 that is in range. Floating types accept any of the three numeric kinds. A
 * Value read copies the Content tree, recursing through sequences and maps.
 */
#include "contract/json_content.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "contract/json_reader.h"

namespace halvex::contract {

// Describes a Content the way an error message quotes it: null as "unit value", containers by
// their kind alone, and scalars through the found_* helpers.
std::string content_found(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null: return "unit value";
    case Content::Kind::Bool: return found_bool(c.b);
    case Content::Kind::U64: return found_u64(c.u);
    case Content::Kind::I64: return found_i64(c.i);
    case Content::Kind::F64: return found_f64(c.f);
    case Content::Kind::String: return found_string(c.s);
    case Content::Kind::Seq: return "sequence";
    case Content::Kind::Map: return "map";
  }
  return "";
}

std::string content_invalid_type(const Content& c, std::string_view expected) {
  return invalid_type_message(content_found(c), expected);
}

bool content_read(const Content& c, std::string& out, std::string& error) {
  if (c.kind != Content::Kind::String) {
    error = content_invalid_type(c, "a string");
    return false;
  }
  out = c.s;
  return true;
}

bool content_read(const Content& c, bool& out, std::string& error) {
  if (c.kind != Content::Kind::Bool) {
    error = content_invalid_type(c, "a boolean");
    return false;
  }
  out = c.b;
  return true;
}

namespace {

// A U64 above the target's maximum, such as 4294967296 for u32, and any I64 give an invalid value
// message. Any other kind gives an invalid type message.
template <class Int>
bool content_unsigned(const Content& c, Int& out, std::string& error, std::string_view name) {
  switch (c.kind) {
    case Content::Kind::U64:
      if (c.u <= std::numeric_limits<Int>::max()) {
        out = static_cast<Int>(c.u);
        return true;
      }
      error = invalid_value_message(found_u64(c.u), name);
      return false;
    case Content::Kind::I64:
      error = invalid_value_message(found_i64(c.i), name);
      return false;
    default:
      error = content_invalid_type(c, name);
      return false;
  }
}

// Widens both integer kinds to double; a u64 above 2^53 rounds to the nearest double.
bool content_number(const Content& c, double& out, std::string& error, std::string_view name) {
  switch (c.kind) {
    case Content::Kind::U64: out = static_cast<double>(c.u); return true;
    case Content::Kind::I64: out = static_cast<double>(c.i); return true;
    case Content::Kind::F64: out = c.f; return true;
    default:
      error = content_invalid_type(c, name);
      return false;
  }
}

}  // namespace

bool content_read(const Content& c, uint32_t& out, std::string& error) {
  return content_unsigned(c, out, error, "u32");
}

bool content_read(const Content& c, uint64_t& out, std::string& error) {
  return content_unsigned(c, out, error, "u64");
}

bool content_read(const Content& c, double& out, std::string& error) {
  return content_number(c, out, error, "f64");
}

bool content_read(const Content& c, float& out, std::string& error) {
  double d;
  if (!content_number(c, d, error, "f32")) return false;
  double mag = std::fabs(d);
  // FLT_MAX is 0x1.fffffep127, and this bound lies halfway between it and 2^128. Any magnitude at
  // or beyond the bound is refused, and 1e39 is one example.
  if (mag >= 0x1.ffffffp127) {
    error = invalid_value_message(found_f64(d), "f32");
    return false;
  }
  // A magnitude above FLT_MAX but below the bound is set to ±FLT_MAX directly instead of going
  // through the cast. Every other value is narrowed by static_cast.
  out = mag > static_cast<double>(FLT_MAX) ? (d < 0 ? -FLT_MAX : FLT_MAX) : static_cast<float>(d);
  return true;
}

bool content_read(const Content& c, Value& out, std::string& error) {
  switch (c.kind) {
    case Content::Kind::Null: out = Value(); return true;
    case Content::Kind::Bool: out = Value(c.b); return true;
    case Content::Kind::U64: out = Value(c.u); return true;
    case Content::Kind::I64: out = Value(c.i); return true;
    case Content::Kind::F64: out = Value(c.f); return true;
    case Content::Kind::String: out = Value(c.s); return true;
    case Content::Kind::Seq: {
      Value::Array items(c.seq.size());
      for (size_t k = 0; k < c.seq.size(); ++k) {
        // The loop stops at the first element that fails, and `out` is assigned only after every
        // element has been read.
        if (!content_read(c.seq[k], items[k], error)) return false;
      }
      out = Value(std::move(items));
      return true;
    }
    case Content::Kind::Map: {
      Value::Object members;
      for (const auto& [key, item] : c.map) {
        Value v;
        if (!content_read(item, v, error)) return false;
        // insert_or_assign means a key that reaches this loop twice keeps the value read last.
        members.insert_or_assign(key, std::move(v));
      }
      out = Value(std::move(members));
      return true;
    }
  }
  // This is only reached for a kind outside the enumerators; it answers false and leaves `error`
  // as it was.
  return false;
}

}  // namespace halvex::contract
