/*
 * Encodes one record's field values as a byte string and reads fields back from it. Schema gives
 * each field a fixed slot after the leading count byte, sized by the field's type. serialize sizes
 * every variable part first, so the row is allocated once and each string or list slot can hold
 * its part's offset before the values are written. view_field finds a field without copying and
 * checks each offset and count against the row length. read_field and the deserialize calls turn
 * that view into values, falling back to the field's default when the row lacks the field.
 */
#include "store/bytes_row.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

namespace vectordb {
namespace {

// 8 bytes for 64-bit integers, 4 for a float or for the u32 offset of a variable part, and 1 for a
// bool; an unknown type takes no slot.
uint32_t slot_width(int32_t type) {
  switch (type) {
    case kFieldInt64:
    case kFieldUint64:
      return 8;
    case kFieldFloat:
    case kFieldString:
    case kFieldBinary:
    case kFieldInt64List:
    case kFieldStringList:
    case kFieldFloatList:
    case kFieldText:
      return 4;
    case kFieldBool:
      return 1;
    default:
      return 0;
  }
}

bool has_variable_part(int32_t type) {
  return type == kFieldString || type == kFieldBinary || type == kFieldText || type == kFieldInt64List ||
         type == kFieldStringList || type == kFieldFloatList;
}

// Binary and text carry a four-byte length, while strings and lists carry a two-byte count.
bool wide_length(int32_t type) { return type == kFieldBinary || type == kFieldText; }

// memcpy avoids unaligned access; values are stored in the host's byte order.
template <typename T>
void put(std::string& row, size_t at, T v) {
  std::memcpy(row.data() + at, &v, sizeof v);
}

template <typename T>
T get(std::string_view row, size_t at) {
  T v;
  std::memcpy(&v, row.data() + at, sizeof v);
  return v;
}

constexpr uint64_t kU16Max = 65535;

[[noreturn]] void too_long(const std::string& what) { throw std::invalid_argument(what); }

// Size of a field's variable part, checking that its counts fit.
uint64_t variable_size(const FieldMeta& f, const FieldValue& v) {
  switch (f.data_type) {
    case kFieldString: {
      const auto* s = std::get_if<std::string>(&v);
      // A value of another alternative still takes a length field, written as zero, so the slot's
      // offset stays valid.
      if (s == nullptr) return 2;
      if (s->size() > kU16Max) too_long("string field '" + f.name + "' exceeds 65535 bytes");
      return 2 + s->size();
    }
    case kFieldBinary:
    case kFieldText: {
      const auto* s = std::get_if<std::string>(&v);
      if (s == nullptr) return 4;
      if (s->size() > std::numeric_limits<uint32_t>::max())
        too_long("string field '" + f.name + "' exceeds 4294967295 bytes");
      return 4 + s->size();
    }
    case kFieldInt64List: {
      const auto* l = std::get_if<std::vector<int64_t>>(&v);
      if (l == nullptr) return 2;
      if (l->size() > kU16Max) too_long("list field '" + f.name + "' exceeds 65535 items");
      // Example: three int64 values take 2 + 3 * 8 = 26 bytes.
      return 2 + 8 * l->size();
    }
    case kFieldStringList: {
      const auto* l = std::get_if<std::vector<std::string>>(&v);
      if (l == nullptr) return 2;
      if (l->size() > kU16Max) too_long("list field '" + f.name + "' exceeds 65535 items");
      uint64_t n = 2;
      for (const auto& s : *l) {
        // Each item takes a two-byte length plus its bytes; ["ab", ""] takes 2 + (2 + 2) + (2 + 0)
        // = 8 bytes.
        if (s.size() > kU16Max) too_long("string in list field '" + f.name + "' exceeds 65535 bytes");
        n += 2 + s.size();
      }
      return n;
    }
    case kFieldFloatList: {
      const auto* l = std::get_if<std::vector<float>>(&v);
      if (l == nullptr) return 2;
      if (l->size() > kU16Max) too_long("list field '" + f.name + "' exceeds 65535 items");
      return 2 + 4 * l->size();
    }
    default:
      return 0;
  }
}

}  // namespace

Schema::Schema(const std::vector<FieldDef>& defs) {
  // An empty definition list leaves no fields and a row that holds only the count byte.
  if (defs.empty()) return;
  if (defs.size() > 255) throw std::invalid_argument("Schema holds more than 255 fields");
  int64_t largest = -1;
  for (const auto& d : defs) {
    if (d.id < 0) throw std::invalid_argument("Field id must be non-negative");
    largest = std::max<int64_t>(largest, d.id);
  }
  // Non-negative ids whose largest is N-1, together with the duplicate check below, give exactly
  // 0..N-1. For example, ids {0, 0, 2} pass this check, and the set below then catches the
  // repeated 0.
  if (largest != static_cast<int64_t>(defs.size()) - 1)
    throw std::invalid_argument("Field ids must be contiguous from 0 to N-1");
  std::set<int32_t> seen;
  for (const auto& d : defs)
    if (!seen.insert(d.id).second) throw std::invalid_argument("Duplicate field id found");

  field_metas_.resize(defs.size());
  // Position 0 holds the count byte. For example, an int64, a string and a bool get slots 1, 9 and
  // 13, and total_byte_len is 14.
  uint32_t pos = 1;
  for (const auto& d : defs) {
    FieldMeta meta{d.name, d.data_type, pos, d.id, d.default_value};
    field_metas_[static_cast<size_t>(d.id)] = meta;
    // A repeated name keeps the later field in field_by_name_, while both stay in field_metas_.
    field_by_name_.insert_or_assign(d.name, std::move(meta));
    pos += slot_width(d.data_type);
  }
  total_byte_len_ = pos;
}

namespace {

// Writes `s`'s length (two bytes, four for `wide`) and bytes at `at`.
void put_text(std::string& row, size_t at, const std::string& s, bool wide) {
  size_t data = at + 2;
  if (wide) {
    put<uint32_t>(row, at, static_cast<uint32_t>(s.size()));
    data = at + 4;
  } else {
    put<uint16_t>(row, at, static_cast<uint16_t>(s.size()));
  }
  // An empty value writes only its length.
  if (!s.empty()) std::memcpy(row.data() + data, s.data(), s.size());
}

// Writes a list of plain values, after its two-byte count, at `at`.
template <typename T>
void put_list(std::string& row, size_t at, const std::vector<T>& l) {
  put<uint16_t>(row, at, static_cast<uint16_t>(l.size()));
  if (!l.empty()) std::memcpy(row.data() + at + 2, l.data(), sizeof(T) * l.size());
}

// Writes the field `f` of value `v` into `row`: its slot, and for a type
// with a variable part, that part at `at` (the slot then holds `at`). A
// value of another type than the field's leaves the slot and part zero.
void put_field(std::string& row, const FieldMeta& f, const FieldValue& v, size_t at) {
  const size_t slot = f.slot_offset;
  // The offset is written before the type check, so a mismatched value leaves a zeroed length at
  // its part and reads back as empty.
  if (has_variable_part(f.data_type)) put<uint32_t>(row, slot, static_cast<uint32_t>(at));
  switch (f.data_type) {
    case kFieldInt64:
    case kFieldUint64:
      // Either integer alternative is accepted and its bits are stored as they are; reading
      // reinterprets them by the field's type.
      if (const auto* x = std::get_if<int64_t>(&v)) put<int64_t>(row, slot, *x);
      if (const auto* x = std::get_if<uint64_t>(&v)) put<uint64_t>(row, slot, *x);
      break;
    case kFieldFloat:
      if (const auto* x = std::get_if<float>(&v)) put<float>(row, slot, *x);
      break;
    case kFieldBool:
      if (const auto* x = std::get_if<bool>(&v)) row[slot] = *x ? 1 : 0;
      break;
    case kFieldString:
    case kFieldBinary:
    case kFieldText:
      if (const auto* s = std::get_if<std::string>(&v)) put_text(row, at, *s, wide_length(f.data_type));
      break;
    case kFieldInt64List:
      if (const auto* l = std::get_if<std::vector<int64_t>>(&v)) put_list(row, at, *l);
      break;
    case kFieldFloatList:
      if (const auto* l = std::get_if<std::vector<float>>(&v)) put_list(row, at, *l);
      break;
    case kFieldStringList:
      if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
        // The layout is a u16 count, then each item as a u16 length and bytes, which matches
        // variable_size's sum.
        put<uint16_t>(row, at, static_cast<uint16_t>(l->size()));
        size_t p = at + 2;
        for (const auto& s : *l) {
          put_text(row, p, s, false);
          p += 2 + s.size();
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

std::string BytesRow::serialize(const std::vector<FieldValue>& values) const {
  const auto& metas = schema_->field_metas();
  const size_t n = metas.size();
  std::vector<const FieldValue*> chosen(n);
  for (size_t i = 0; i < n; ++i) {
    // A missing index or a monostate value takes the field's default.
    const bool given = i < values.size() && !std::holds_alternative<std::monostate>(values[i]);
    chosen[i] = given ? &values[i] : &metas[i].default_value;
  }

  // Size pass: every offset is known before a byte is written.
  std::vector<uint64_t> var_offset(n, 0);
  // Variable parts start just after the last fixed slot, in field-id order.
  uint64_t pos = schema_->total_byte_len();
  for (size_t i = 0; i < n; ++i) {
    if (!has_variable_part(metas[i].data_type)) continue;
    var_offset[i] = pos;
    pos += variable_size(metas[i], *chosen[i]);
  }
  // Slots store u32 offsets, so the whole row must stay addressable by them.
  if (pos > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("row exceeds 4294967295 bytes");

  std::string row(pos, '\0');
  // n is at most 255 (Schema enforces this). view_field reads ids at or above this count as
  // absent, so a row written with fewer fields reads defaults for the later ones.
  row[0] = static_cast<char>(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) put_field(row, metas[i], *chosen[i], var_offset[i]);
  return row;
}

FieldView BytesRow::view_field(std::string_view row, const FieldMeta& f) const {
  FieldView view;
  const size_t len = row.size();
  const size_t slot = f.slot_offset;
  // The length checks come before row[0], so an empty row is never indexed.
  if (slot >= len || len == 0 || static_cast<uint32_t>(f.id) >= static_cast<uint8_t>(row[0])) return view;
  const size_t width = slot_width(f.data_type);
  switch (f.data_type) {
    case kFieldInt64:
    case kFieldUint64:
    case kFieldFloat:
    case kFieldBool:
      // A row that ends inside a fixed slot cannot come from the writer.
      if (len - slot < width) return view;
      view.state = FieldView::kValue;
      view.data = row.substr(slot, width);
      return view;
    default:
      break;
  }
  if (!has_variable_part(f.data_type)) {
    view.state = FieldView::kValue;  // a type without a slot: nothing to read
    return view;
  }
  view.state = FieldView::kEmpty;
  // From here the field is present, and a cut-off part reads as kEmpty rather than falling back to
  // the default.
  if (len - slot < 4) return view;
  const uint64_t o = get<uint32_t>(row, slot);
  const uint64_t count_width = wide_length(f.data_type) ? 4 : 2;
  // The offset must leave room for the whole count field.
  if (o >= len || len - o < count_width) return view;
  const uint64_t count = count_width == 4 ? get<uint32_t>(row, o) : get<uint16_t>(row, o);
  const uint64_t data = o + count_width;
  const uint64_t room = len - data;
  uint64_t item = 0;  // 0: items of their own lengths
  switch (f.data_type) {
    case kFieldInt64List:
      item = 8;
      break;
    case kFieldFloatList:
      item = 4;
      break;
    case kFieldStringList:
      break;
    default:  // strings
      item = 1;
  }
  // count is below 2^32 and item is at most 8, so the product cannot overflow. For example, a
  // float list of count 3 needs 12 bytes after its count.
  if (item != 0 && count * item > room) return view;
  view.state = FieldView::kValue;
  view.count = count;
  // A string list takes the rest of the row because its items carry their own lengths;
  // for_each_list_string stops at the first item that does not fit.
  view.data = item != 0 ? row.substr(data, count * item) : row.substr(data);
  return view;
}

FieldValue BytesRow::read_field(std::string_view row, const FieldMeta& f) const {
  const FieldView view = view_field(row, f);
  // Only kDefault gives the default. A kEmpty view has empty data and a count of 0, so a cut-off
  // string or list reads as empty.
  if (view.state == FieldView::kDefault) return f.default_value;
  const std::string_view d = view.data;
  switch (f.data_type) {
    case kFieldInt64:
      return get<int64_t>(d, 0);
    case kFieldUint64:
      return get<uint64_t>(d, 0);
    case kFieldFloat:
      return get<float>(d, 0);
    case kFieldBool:
      // Any nonzero byte reads as true.
      return d[0] != 0;
    case kFieldInt64List: {
      std::vector<int64_t> out(view.count);
      if (view.count) std::memcpy(out.data(), d.data(), view.count * 8);
      return out;
    }
    case kFieldFloatList: {
      std::vector<float> out(view.count);
      if (view.count) std::memcpy(out.data(), d.data(), view.count * 4);
      return out;
    }
    case kFieldStringList: {
      std::vector<std::string> out;
      for_each_list_string(view, [&](std::string_view item) { out.emplace_back(item); });
      return out;
    }
    case kFieldString:
    case kFieldBinary:
    case kFieldText:
      return std::string(d);
    // A type without a slot reads as monostate.
    default:
      return std::monostate{};
  }
}

FieldValue BytesRow::deserialize_field(std::string_view row, const std::string& name) const {
  const auto& by_name = schema_->field_by_name();
  auto it = by_name.find(name);
  // An unknown name yields monostate rather than an error.
  if (it == by_name.end()) return std::monostate{};
  return read_field(row, it->second);
}

std::map<std::string, FieldValue> BytesRow::deserialize(std::string_view row) const {
  std::map<std::string, FieldValue> out;
  // Every schema field appears in the map, with its default when the row lacks it.
  for (const auto& meta : schema_->field_metas()) out[meta.name] = deserialize_field(row, meta.name);
  return out;
}

}  // namespace vectordb
