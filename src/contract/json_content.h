// Content: a JSON value exactly as it stood, object members in their order
// and repeated keys kept. A record with a merged group of fields holds back
// every key it does not define as Content, and reads the group from it once
// its own object has ended; these readers give the messages of that second
// reading (a null there is a "unit value", an enumeration may be "a string
// or map").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/json_value.h"

namespace halvex::contract {

struct ContentMember;

struct Content {
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> seq;
  std::vector<ContentMember> map;  // in the order they stood, repeats kept
};

struct ContentMember {
  std::string key;
  Content value;
};

// What a failure names as found: "unit value", "integer `1`", "map", ...
std::string content_found(const Content& c);

// Each reader gives false and the message in `error` when `c` does not fit.
bool content_read(const Content& c, std::string& out, std::string& error);
bool content_read(const Content& c, bool& out, std::string& error);
bool content_read(const Content& c, uint32_t& out, std::string& error);
bool content_read(const Content& c, uint64_t& out, std::string& error);
bool content_read(const Content& c, float& out, std::string& error);
bool content_read(const Content& c, double& out, std::string& error);
bool content_read(const Content& c, Value& out, std::string& error);

template <class T>
bool content_read(const Content& c, std::optional<T>& out, std::string& error) {
  if (c.kind == Content::Kind::Null) {
    out.reset();
    return true;
  }
  out.emplace();
  return content_read(c, *out, error);
}

std::string content_invalid_type(const Content& c, std::string_view expected);

template <class T>
bool content_read(const Content& c, std::vector<T>& out, std::string& error) {
  if (c.kind != Content::Kind::Seq) {
    error = content_invalid_type(c, "a sequence");
    return false;
  }
  out.clear();
  out.reserve(c.seq.size());
  for (const Content& item : c.seq) {
    out.emplace_back();
    if (!content_read(item, out.back(), error)) return false;
  }
  return true;
}

template <class T, class Cmp>
bool content_read(const Content& c, std::map<std::string, T, Cmp>& out, std::string& error) {
  if (c.kind != Content::Kind::Map) {
    error = content_invalid_type(c, "a map");
    return false;
  }
  out.clear();
  for (const auto& [key, item] : c.map) {
    T v{};
    if (!content_read(item, v, error)) return false;
    out.insert_or_assign(key, std::move(v));  // the last one wins
  }
  return true;
}

}  // namespace halvex::contract
