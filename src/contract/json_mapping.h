// The record mapping: how a C++ type is read from and written to JSON.
//
// A record declares its JSON shape once, as a field list in declaration
// order; that one list drives the reader (object and array forms), both text
// writers and the value builder:
//
//   struct PartitionKey {
//     std::string app_id;
//     std::string principal_id;
//     std::optional<std::string> workspace_id;
//
//     static constexpr std::string_view kJsonName = "PartitionKey";
//     static constexpr auto json_fields() {
//       return std::tuple{
//           field("app_id", &PartitionKey::app_id),
//           field("principal_id", &PartitionKey::principal_id),
//           field("workspace_id", &PartitionKey::workspace_id, optional),
//       };
//     }
//   };
//
// Reading rules (third argument): `required` (the default), `optional`
// (a std::optional member: absent or null is none, and none is left out when
// written), `or_default` (absent gives the value-initialised member, null is
// refused), `or_value(v)` (absent gives v, null is refused), `null_as_empty`
// (absent or null give an empty list or map).
// Writing rules (fourth argument): `always` (the default) or `omit_empty`.
// A group of optional fields merged into the record's own object is the last
// entry, `group(&MemoryRecord::v2)`: its keys are written after the own
// ones, and it is read from the keys the record held back (see GroupDesc).
//
// An enumeration declares its wire strings in declaration order, found by
// argument-dependent lookup:
//
//   enum class EvidenceKind : uint8_t { Source, UserStatement, ... };
//   constexpr std::array<std::string_view, 7> json_wire_names(EvidenceKind) {
//     return {"source", "user_statement", ...};
//   }
//
// Member types: std::string, bool, uint32_t, uint64_t, float, double, Value,
// std::vector<T>, std::map<std::string, T>, std::optional<T>, records and
// enumerations. Most code uses the entry points of json.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "contract/json_content.h"
#include "contract/json_reader.h"
#include "contract/json_value.h"
#include "contract/json_writer.h"

namespace halvex::contract {

// ---- Field rules ----

namespace rules {
struct Required {};
struct Optional {};
struct OrDefault {};
template <class D>
struct OrValue {
  D value;
};
struct NullAsEmpty {};
struct Always {};
struct OmitEmpty {};
}  // namespace rules

inline constexpr rules::Required required{};
inline constexpr rules::Optional optional{};
inline constexpr rules::OrDefault or_default{};
inline constexpr rules::NullAsEmpty null_as_empty{};
inline constexpr rules::Always always{};
inline constexpr rules::OmitEmpty omit_empty{};
template <class D>
constexpr rules::OrValue<D> or_value(D value) {
  return {value};
}

template <class C, class M, class R, class W>
struct FieldDesc {
  std::string_view key;
  M C::*member;
  R read;
  W write;
};

template <class C, class M, class R = rules::Required, class W = rules::Always>
constexpr FieldDesc<C, M, R, W> field(std::string_view key, M C::*member, R read = {}, W write = {}) {
  return {key, member, read, write};
}

// A group of fields merged into the record's own object (the last entry of
// a field list). The record then reads only from an object: keys it does not
// define are held back as Content, and once its own fields are complete the
// group is read from them.
template <class C, class G>
struct GroupDesc {
  G C::*member;
};

template <class C, class G>
constexpr GroupDesc<C, G> group(G C::*member) {
  return {member};
}

template <class T>
struct IsGroup : std::false_type {};
template <class C, class G>
struct IsGroup<GroupDesc<C, G>> : std::true_type {};
template <class T>
struct GroupType {
  using type = void;
};
template <class C, class G>
struct GroupType<GroupDesc<C, G>> {
  using type = G;
};

// ---- Concepts ----

template <class T>
concept JsonRecord = requires {
  T::json_fields();
  { T::kJsonName } -> std::convertible_to<std::string_view>;
};

template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(T e) { json_wire_names(e); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The wire string of an enumeration value.
template <JsonEnum E>
constexpr std::string_view wire_string(E e) {
  constexpr auto names = json_wire_names(E{});
  return names[static_cast<size_t>(e)];
}

// ---- Reading ----

inline bool json_read(Reader& r, std::string& v) { return r.read_string(v); }
inline bool json_read(Reader& r, bool& v) { return r.read_bool(v); }
inline bool json_read(Reader& r, uint32_t& v) { return r.read_u32(v); }
inline bool json_read(Reader& r, uint64_t& v) { return r.read_u64(v); }
inline bool json_read(Reader& r, float& v) { return r.read_f32(v); }
inline bool json_read(Reader& r, double& v) { return r.read_f64(v); }
inline bool json_read(Reader& r, Value& v) { return r.read_value(v); }

template <class T>
bool json_read(Reader& r, std::optional<T>& v) {
  if (r.peek_ws() == 'n') {
    v.reset();
    return r.parse_null();
  }
  v.emplace();
  return json_read(r, *v);
}

template <class T>
bool json_read(Reader& r, std::vector<T>& v) {
  int c = r.peek_ws();
  if (c != '[') {
    if (c < 0) return r.syntax_at_peek(SyntaxCode::EofWhileParsingValue);
    return r.invalid_type_here("a sequence");
  }
  if (!r.enter()) return false;
  v.clear();
  bool first = true, more = false, ok = true;
  while (ok) {
    ok = r.seq_next(first, more);
    if (!ok || !more) break;
    v.emplace_back();
    ok = json_read(r, v.back());
  }
  r.leave();
  bool closed = r.end_seq();
  if (ok && closed) return true;
  r.pin_pending_failure();
  return false;
}

template <class T, class Cmp>
bool json_read(Reader& r, std::map<std::string, T, Cmp>& v) {
  int c = r.peek_ws();
  if (c != '{') {
    if (c < 0) return r.syntax_at_peek(SyntaxCode::EofWhileParsingValue);
    return r.invalid_type_here("a map");
  }
  if (!r.enter()) return false;
  v.clear();
  bool first = true, more = false, ok = true;
  std::string key;
  while (ok) {
    std::string_view k;
    ok = r.map_next_key(first, more, k);
    if (!ok || !more) break;
    key.assign(k.data(), k.size());
    ok = r.object_colon();
    if (!ok) break;
    T item{};
    ok = json_read(r, item);
    if (!ok) break;
    // Keys written in order (as every map file is) each go at the end
    // without a search of the tree; inside a map the last key wins.
    if (v.empty() || v.key_comp()(std::prev(v.end())->first, key)) {
      v.emplace_hint(v.end(), std::move(key), std::move(item));
    } else {
      v.insert_or_assign(std::move(key), std::move(item));
    }
    key = std::string();
  }
  r.leave();
  bool closed = r.end_map();
  if (ok && closed) return true;
  r.pin_pending_failure();
  return false;
}

namespace json_detail {

template <JsonEnum E>
bool match_variant(Reader& r, std::string_view s, E& out) {
  static constexpr auto names = json_wire_names(E{});
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      out = static_cast<E>(i);
      return true;
    }
  }
  r.data(unknown_variant_message(s, names.data(), names.size()));
  r.pin_pending_failure();
  return false;
}

}  // namespace json_detail

// An enumeration: its wire string, or an object {"wire": null}.
template <JsonEnum E>
bool json_read(Reader& r, E& out) {
  int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    std::string_view s;
    return r.parse_str(s) && json_detail::match_variant(r, s, out);
  }
  if (c != '{') {
    return r.syntax_at_peek(c < 0 ? SyntaxCode::EofWhileParsingValue : SyntaxCode::ExpectedSomeValue);
  }
  if (!r.enter()) return false;
  bool ok;
  int d = r.peek_ws();
  if (d == '"') {
    r.eat();
    std::string_view s;
    ok = r.parse_str(s) && json_detail::match_variant(r, s, out);
  } else if (d < 0) {
    ok = r.syntax_at_peek(SyntaxCode::EofWhileParsingValue);
  } else {
    ok = r.invalid_type_here("variant identifier");
  }
  ok = ok && r.object_colon();
  if (ok) {
    d = r.peek_ws();
    if (d == 'n') {
      ok = r.parse_null();
    } else if (d < 0) {
      ok = r.syntax_at_peek(SyntaxCode::EofWhileParsingValue);
    } else {
      ok = r.invalid_type_here("unit");
    }
  }
  r.leave();
  if (!ok) return false;
  d = r.peek_ws();
  if (d == '}') {
    r.eat();
    return true;
  }
  return r.syntax_at_pos(d < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::ExpectedSomeValue);
}

// An enumeration held back as Content: a string, or a map of one key whose
// value is null or an empty map.
template <JsonEnum E>
bool content_read(const Content& c, E& out, std::string& error) {
  static constexpr auto names = json_wire_names(E{});
  const std::string* variant = nullptr;
  const Content* value = nullptr;
  if (c.kind == Content::Kind::Map) {
    if (c.map.size() != 1) {
      error = invalid_value_message("map", "map with a single key");
      return false;
    }
    variant = &c.map[0].key;
    value = &c.map[0].value;
  } else if (c.kind == Content::Kind::String) {
    variant = &c.s;
  } else {
    error = content_invalid_type(c, "string or map");
    return false;
  }
  size_t i = 0;
  while (i < names.size() && names[i] != *variant) ++i;
  if (i == names.size()) {
    error = unknown_variant_message(*variant, names.data(), names.size());
    return false;
  }
  if (value && value->kind != Content::Kind::Null &&
      !(value->kind == Content::Kind::Map && value->map.empty())) {
    error = content_invalid_type(*value, "unit");
    return false;
  }
  out = static_cast<E>(i);
  return true;
}

namespace json_detail {

template <class T>
struct RecordMapping {
  static constexpr auto fields = T::json_fields();
  static constexpr size_t kEntries = std::tuple_size_v<decltype(fields)>;
  static constexpr bool kHasGroup =
      IsGroup<std::remove_cv_t<std::tuple_element_t<kEntries - 1, decltype(fields)>>>::value;
  // The record's own fields are the entries before the group.
  static constexpr size_t N = kHasGroup ? kEntries - 1 : kEntries;
  using Group = RecordMapping<
      typename GroupType<std::remove_cv_t<std::tuple_element_t<kEntries - 1, decltype(fields)>>>::type>;

  template <size_t... I>
  static constexpr std::array<std::string_view, N> make_keys(std::index_sequence<I...>) {
    return {std::get<I>(fields).key...};
  }
  static constexpr std::array<std::string_view, N> keys = make_keys(std::make_index_sequence<N>{});

  template <size_t I>
  static constexpr bool is_required() {
    return std::is_same_v<std::remove_cv_t<decltype(std::get<I>(fields).read)>, rules::Required>;
  }

  // Reads the value of field I at the cursor.
  template <size_t I>
  static bool read_one(Reader& r, T& out) {
    const auto& f = std::get<I>(fields);
    using R = std::remove_cv_t<decltype(f.read)>;
    auto& m = out.*(f.member);
    if constexpr (std::is_same_v<R, rules::NullAsEmpty>) {
      if (r.peek_ws() == 'n') {
        m = {};
        return r.parse_null();
      }
    }
    if constexpr (std::is_same_v<R, rules::Optional>) {
      static_assert(IsOptional<std::remove_reference_t<decltype(m)>>::value,
                    "an optional field needs a std::optional member");
    }
    return json_read(r, m);
  }

  // Gives field I its absent value.
  template <size_t I>
  static void set_absent(T& out) {
    const auto& f = std::get<I>(fields);
    using R = std::remove_cv_t<decltype(f.read)>;
    auto& m = out.*(f.member);
    using M = std::remove_reference_t<decltype(m)>;
    if constexpr (std::is_same_v<R, rules::Optional>) {
      m.reset();
    } else if constexpr (std::is_same_v<R, rules::OrDefault> || std::is_same_v<R, rules::NullAsEmpty>) {
      m = M{};
    } else if constexpr (!std::is_same_v<R, rules::Required>) {
      m = M(f.read.value);
    }
  }

  template <size_t... I>
  static bool read_field(Reader& r, T& out, size_t idx, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = read_one<I>(r, out), true) : false) || ...);
    return ok;
  }

  static size_t find_key(std::string_view key, size_t guess) {
    if (guess < N && keys[guess] == key) return guess;
    for (size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return i;
    }
    return N;
  }

  // At the end of an object: the first missing required field fails, in
  // declaration order; absent fields take their absent value.
  template <size_t I>
  static bool finish_one(Reader& r, T& out, const bool* seen) {
    if (seen[I]) return true;
    if constexpr (is_required<I>()) {
      return r.data(missing_field_message(keys[I]));
    } else {
      set_absent<I>(out);
      return true;
    }
  }

  template <size_t... I>
  static bool finish_object(Reader& r, T& out, const bool* seen, std::index_sequence<I...>) {
    return (finish_one<I>(r, out, seen) && ...);
  }

  using Held = std::vector<ContentMember>;

  static bool visit_map(Reader& r, T& out) {
    bool seen[N] = {};
    bool first = true, more = false;
    size_t guess = 0;
    [[maybe_unused]] Held held;
    for (;;) {
      std::string_view key;
      if (!r.map_next_key(first, more, key)) return false;
      if (!more) break;
      size_t idx = find_key(key, guess);
      if (idx == N) {
        if constexpr (kHasGroup) {
          // Every other key is read whole (so it counts towards the depth
          // limit and its strings are checked); the group's keys are kept.
          std::string name(key);
          Content value;
          if (!r.object_colon() || !r.read_content(value)) return false;
          if (Group::find_key(name, 0) != Group::N) held.push_back({std::move(name), std::move(value)});
        } else {
          if (!r.object_colon() || !r.skip_value()) return false;
        }
        continue;
      }
      // A repeated key fails before its value is read.
      if (seen[idx]) return r.data(duplicate_field_message(keys[idx]));
      seen[idx] = true;
      guess = idx + 1;
      if (!r.object_colon() || !read_field(r, out, idx, std::make_index_sequence<N>{})) return false;
    }
    if (!finish_object(r, out, seen, std::make_index_sequence<N>{})) return false;
    if constexpr (kHasGroup) {
      return Group::read_held(r, held, out.*(std::get<N>(fields).member));
    }
    return true;
  }

  // ---- Reading this record as a merged group, from held keys ----

  template <size_t I>
  static bool content_one(const Content& c, T& out, std::string& error) {
    const auto& f = std::get<I>(fields);
    using R = std::remove_cv_t<decltype(f.read)>;
    auto& m = out.*(f.member);
    if constexpr (std::is_same_v<R, rules::NullAsEmpty>) {
      if (c.kind == Content::Kind::Null) {
        m = {};
        return true;
      }
    }
    return content_read(c, m, error);
  }

  template <size_t... I>
  static bool content_field(const Content& c, T& out, size_t idx, std::string& error,
                            std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = content_one<I>(c, out, error), true) : false) || ...);
    return ok;
  }

  static bool read_held(Reader& r, const Held& held, T& out) {
    static_assert(!kHasGroup, "a merged group cannot hold a group of its own");
    bool seen[N] = {};
    for (const auto& [key, value] : held) {
      size_t idx = find_key(key, 0);
      if (idx == N) continue;  // never: only this group's keys are held
      if (seen[idx]) return r.data(duplicate_field_message(keys[idx]));
      seen[idx] = true;
      std::string error;
      if (!content_field(value, out, idx, error, std::make_index_sequence<N>{})) return r.data(std::move(error));
    }
    return finish_object(r, out, seen, std::make_index_sequence<N>{});
  }

  static std::string expected_elements() {
    std::string s = "struct ";
    s += T::kJsonName;
    s += " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
    return s;
  }

  template <size_t I>
  static bool seq_field(Reader& r, T& out, bool& first, bool& more) {
    if (more && !r.seq_next(first, more)) return false;
    if (more) return read_one<I>(r, out);
    if constexpr (is_required<I>()) {
      return r.data(invalid_length_message(I, expected_elements()));
    } else {
      set_absent<I>(out);
      return true;
    }
  }

  template <size_t... I>
  static bool visit_seq(Reader& r, T& out, std::index_sequence<I...>) {
    bool first = true, more = true;
    return (seq_field<I>(r, out, first, more) && ...);
  }

  static bool read(Reader& r, T& out) {
    int c = r.peek_ws();
    bool ok, closed;
    if (kHasGroup && c == '[') {
      // A record with a merged group has no array form.
      return r.invalid_type_here("struct ", T::kJsonName);
    }
    if (c == '{') {
      if (!r.enter()) return false;
      ok = visit_map(r, out);
      r.leave();
      // The closing brace is looked for even after a failure: a pending
      // failure takes the position after it.
      closed = r.end_map();
    } else if (c == '[') {
      if (!r.enter()) return false;
      ok = visit_seq(r, out, std::make_index_sequence<N>{});
      r.leave();
      closed = r.end_seq();
    } else if (c < 0) {
      return r.syntax_at_peek(SyntaxCode::EofWhileParsingValue);
    } else {
      return r.invalid_type_here("struct ", T::kJsonName);
    }
    if (ok && closed) return true;
    r.pin_pending_failure();
    return false;
  }

  template <class W>
  static void write(W& w, const T& v) {
    w.begin_object();
    write_fields(w, v, std::make_index_sequence<N>{});
    w.end_object();
  }

  // The own fields, then the group's, all in the one object.
  template <class W, size_t... I>
  static void write_fields(W& w, const T& v, std::index_sequence<I...>) {
    (write_one<I>(w, v), ...);
    if constexpr (kHasGroup) {
      Group::write_fields(w, v.*(std::get<N>(fields).member), std::make_index_sequence<Group::N>{});
    }
  }

  template <size_t I, class W>
  static void write_one(W& w, const T& v) {
    const auto& f = std::get<I>(fields);
    const auto& m = v.*(f.member);
    using M = std::remove_cv_t<std::remove_reference_t<decltype(m)>>;
    using WR = std::remove_cv_t<decltype(f.write)>;
    if constexpr (IsOptional<M>::value) {
      if (!m.has_value()) return;  // none is left out
    }
    if constexpr (std::is_same_v<WR, rules::OmitEmpty>) {
      if (m.empty()) return;
    }
    w.key(f.key);
    json_write(w, m);
  }
};

}  // namespace json_detail

template <JsonRecord T>
bool json_read(Reader& r, T& out) {
  return json_detail::RecordMapping<T>::read(r, out);
}

// ---- Writing (W is TextWriter or ValueBuilder) ----

template <class W>
void json_write(W& w, const std::string& v) {
  w.string(v);
}
template <class W>
void json_write(W& w, bool v) {
  w.boolean(v);
}
template <class W>
void json_write(W& w, uint32_t v) {
  w.u64(v);
}
template <class W>
void json_write(W& w, uint64_t v) {
  w.u64(v);
}
template <class W>
void json_write(W& w, float v) {
  w.f32(v);
}
template <class W>
void json_write(W& w, double v) {
  w.f64(v);
}
template <class W>
void json_write(W& w, const Value& v) {
  w.value(v);
}
template <class W, class T>
void json_write(W& w, const std::optional<T>& v) {
  if (v) {
    json_write(w, *v);
  } else {
    w.null();
  }
}
template <class W, class T>
void json_write(W& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& item : v) json_write(w, item);
  w.end_array();
}
template <class W, class T, class Cmp>
void json_write(W& w, const std::map<std::string, T, Cmp>& v) {
  w.begin_object();
  for (const auto& [k, item] : v) {
    w.key(k);
    json_write(w, item);
  }
  w.end_object();
}
// A pair answer: a JSON array of two elements.
template <class W, class A, class B>
void json_write(W& w, const std::pair<A, B>& v) {
  w.begin_array();
  json_write(w, v.first);
  json_write(w, v.second);
  w.end_array();
}
template <class W, JsonEnum E>
void json_write(W& w, E v) {
  w.string(wire_string(v));
}
template <class W, JsonRecord T>
void json_write(W& w, const T& v) {
  json_detail::RecordMapping<T>::write(w, v);
}

}  // namespace halvex::contract
