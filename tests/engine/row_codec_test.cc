/*
 * Tests BytesRow, which encodes a vector of FieldValue into one byte string under a Schema and
 * decodes it back into a map from field name to value. A row begins with a count byte, followed by
 * fixed slots laid out in definition order. Variable-length fields hold a 4-byte offset in their
 * slot, pointing to parts appended after the fixed region in id order. The tests pin down the
 * layout of candidate_schema, the schema validation messages, the 65535 length limits, defaults
 * and mismatched types. They also check that decoding truncated or random bytes returns every
 * field without reading past the input.
 */
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/bytes_row.h"
#include "store/candidate_codec.h"

namespace vectordb {
namespace {

using Strings = std::vector<std::string>;
using Floats = std::vector<float>;
using Ints = std::vector<int64_t>;

// Each int is narrowed to one char, so the list spells raw bytes in order.
std::string hex_bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The row of label 42, vector [1.0], no sparse data, fields "{}", expire 0.
const std::string kExampleRow = hex_bytes({0x06, 0x2a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00,
                                           0x00, 0x27, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                           0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x7b, 0x7d});

TEST(RowCodec, EngineSchemaLayout) {
  auto schema = candidate_schema();
  std::vector<uint32_t> slots;
  for (const auto& m : schema->field_metas()) slots.push_back(m.slot_offset);
  // Slots start at byte 1, after the count byte; the gaps and the 33-byte total give widths 8, 4,
  // 4, 4, 4 and 8.
  EXPECT_THAT(slots, ::testing::ElementsAre(1u, 9u, 13u, 17u, 21u, 25u));
  EXPECT_EQ(schema->total_byte_len(), 33u);
}

TEST(RowCodec, ExampleRowEncodesAndDecodes) {
  BytesRow codec(candidate_schema());
  // Values are positional by field id: label, vector, sparse terms, sparse values, fields, expire
  // time.
  const std::string row =
      codec.serialize({uint64_t{42}, Floats{1.0f}, Strings{}, Floats{}, std::string("{}"), uint64_t{0}});
  // That is 33 fixed bytes plus 14 bytes of variable parts.
  ASSERT_EQ(row.size(), 47u);
  EXPECT_EQ(row, kExampleRow);

  const auto fields = codec.deserialize(kExampleRow);
  EXPECT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields.at("label"), FieldValue(uint64_t{42}));
  EXPECT_EQ(fields.at("vector"), FieldValue(Floats{1.0f}));
  EXPECT_EQ(fields.at("sparse_raw_terms"), FieldValue(Strings{}));
  EXPECT_EQ(fields.at("sparse_values"), FieldValue(Floats{}));
  EXPECT_EQ(fields.at("fields"), FieldValue(std::string("{}")));
  EXPECT_EQ(fields.at("expire_ns_ts"), FieldValue(uint64_t{0}));
  // An unknown field name decodes to an empty FieldValue instead of throwing.
  EXPECT_EQ(codec.deserialize_field(kExampleRow, "nope"), FieldValue());
}

TEST(RowCodec, SchemaErrors) {
  struct Case {
    std::vector<int32_t> ids;
    std::string message;
  };
  // The exact message is part of the contract: {0, 0, 1} is reported as non-contiguous and {0, 2,
  // 2} as a duplicate.
  const Case cases[] = {
      {{0, 2}, "Field ids must be contiguous from 0 to N-1"},
      {{0, 0, 1}, "Field ids must be contiguous from 0 to N-1"},
      {{0, 2, 2}, "Duplicate field id found"},
      {{0, -1}, "Field id must be non-negative"},
  };
  for (const auto& c : cases) {
    std::vector<FieldDef> defs;
    // Names f0, f1, ... come from the size before each push; the fourth member is the default
    // value, left empty.
    for (int32_t id : c.ids) defs.push_back({"f" + std::to_string(defs.size()), kFieldInt64, id, {}});
    try {
      Schema s(defs);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::vector<FieldDef> many;
  for (int32_t i = 0; i < 256; ++i) many.push_back({"f", kFieldBool, i, {}});
  // 256 fields are refused and 255 accepted, and even a schema with no fields keeps the one
  // leading byte.
  EXPECT_THROW(Schema{many}, std::invalid_argument);
  many.pop_back();
  EXPECT_NO_THROW(Schema{many});
  EXPECT_EQ(Schema({}).total_byte_len(), 1u);
}

// Returns the invalid_argument message from serialize, or an empty string when the row is
// accepted.
std::string refusal(const BytesRow& codec, const std::vector<FieldValue>& values) {
  try {
    codec.serialize(values);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(RowCodec, LengthLimits) {
  auto schema = std::make_shared<Schema>(std::vector<FieldDef>{
      {"s", kFieldString, 0, {}}, {"l", kFieldInt64List, 1, {}}, {"t", kFieldStringList, 2, {}}});
  BytesRow codec(schema);
  // 65535 bytes is the longest accepted string and survives a round trip. One more byte, 65536
  // list items, or one over-long item inside a string list is refused with a message naming the
  // field.
  EXPECT_EQ(refusal(codec, {std::string(65535, 'x')}), "");
  EXPECT_EQ(codec.deserialize_field(codec.serialize({std::string(65535, 'x')}), "s"),
            FieldValue(std::string(65535, 'x')));
  EXPECT_EQ(refusal(codec, {std::string(65536, 'x')}), "string field 's' exceeds 65535 bytes");
  // Each {} is an empty FieldValue for an earlier field, which is accepted.
  EXPECT_EQ(refusal(codec, {{}, Ints(65536, 1)}), "list field 'l' exceeds 65535 items");
  EXPECT_EQ(refusal(codec, {{}, {}, Strings{"a", std::string(65536, 'y')}}),
            "string in list field 't' exceeds 65535 bytes");
  EXPECT_EQ(refusal(codec, {{}, {}, Strings(65536, "")}), "list field 't' exceeds 65535 items");
}

// Fixed slots follow the definition order, variable parts the id order.
TEST(RowCodec, AllTypesRoundTripUnderAShuffledDefinition) {
  // Definition order differs from id order: text is defined first but has id 9, and the field of
  // type 42 takes no fixed bytes and decodes as empty.
  const std::vector<FieldDef> defs = {
      {"text", kFieldText, 9, {}},         {"i", kFieldInt64, 0, {}},        {"u", kFieldUint64, 1, {}},
      {"f", kFieldFloat, 2, {}},           {"s", kFieldString, 3, {}},       {"bin", kFieldBinary, 4, {}},
      {"b", kFieldBool, 5, {}},            {"il", kFieldInt64List, 6, {}},   {"sl", kFieldStringList, 7, {}},
      {"fl", kFieldFloatList, 8, {}},      {"odd", 42, 10, {}},
  };
  auto schema = std::make_shared<Schema>(defs);
  // field_metas is indexed by id: id 9, the first defined, sits at byte 1 and id 0 at byte 5.
  EXPECT_EQ(schema->field_metas()[9].slot_offset, 1u);
  EXPECT_EQ(schema->field_metas()[0].slot_offset, 5u);
  // The sum is 1 count byte, 4 for text, 8 each for i and u, 4 for f, 4 each for the s and bin
  // offsets, 1 for b, 4 for each list offset, and none for the type 42 field.
  EXPECT_EQ(schema->total_byte_len(), 1u + 4 + 8 + 8 + 4 + 4 + 4 + 1 + 4 + 4 + 4 + 0);
  BytesRow codec(schema);
  const std::vector<FieldValue> values = {int64_t{-5},
                                          uint64_t{18446744073709551615ULL},
                                          2.5f,
                                          std::string("a\0b", 3),
                                          std::string("bin"),
                                          true,
                                          Ints{1, -2},
                                          Strings{"x", "", "yz"},
                                          Floats{0.5f, -1.0f},
                                          std::string("tx"),
                                          int64_t{7}};
  const std::string row = codec.serialize(values);
  // Variable parts in id order: s, bin, il, sl, fl, text.
  const uint32_t base = schema->total_byte_len();
  uint32_t s_off;
  std::memcpy(&s_off, row.data() + schema->field_metas()[3].slot_offset, 4);
  EXPECT_EQ(s_off, base);
  uint32_t text_off;
  std::memcpy(&text_off, row.data() + 1, 4);
  // text, id 9, is the last variable part written, so its offset lies a fixed 6 bytes before the
  // end.
  EXPECT_EQ(text_off, row.size() - (4 + 2));
  const auto back = codec.deserialize(row);
  for (const auto& d : defs) {
    if (d.data_type == 42) continue;
    // values is indexed by id, so each field is matched with what was passed for it.
    EXPECT_EQ(back.at(d.name), values[static_cast<size_t>(d.id)]) << d.name;
  }
  EXPECT_EQ(back.at("odd"), FieldValue());
}

TEST(RowCodec, DefaultsAndWrongAlternatives) {
  auto schema = std::make_shared<Schema>(std::vector<FieldDef>{{"a", kFieldInt64, 0, int64_t{11}},
                                                               {"b", kFieldFloat, 1, 1.5f},
                                                               {"c", kFieldString, 2, std::string("dflt")},
                                                               {"d", kFieldFloatList, 3, {}},
                                                               {"e", kFieldBool, 4, true}});
  BytesRow codec(schema);
  // Missing and none entries take the defaults.
  auto back = codec.deserialize(codec.serialize({FieldValue(), 2.0f}));
  EXPECT_EQ(back.at("a"), FieldValue(int64_t{11}));
  EXPECT_EQ(back.at("b"), FieldValue(2.0f));
  EXPECT_EQ(back.at("c"), FieldValue(std::string("dflt")));
  EXPECT_EQ(back.at("d"), FieldValue(Floats{}));
  EXPECT_EQ(back.at("e"), FieldValue(true));
  // A value of another alternative is written as zero or empty.
  back = codec.deserialize(codec.serialize({2.5f, int64_t{3}, Ints{1}, std::string("x"), std::string("y")}));
  EXPECT_EQ(back.at("a"), FieldValue(int64_t{0}));
  EXPECT_EQ(back.at("b"), FieldValue(0.0f));
  EXPECT_EQ(back.at("c"), FieldValue(std::string()));
  EXPECT_EQ(back.at("d"), FieldValue(Floats{}));
  EXPECT_EQ(back.at("e"), FieldValue(false));
  // A row whose count byte is 3: ids 3 and above read as their defaults.
  std::string row = codec.serialize({int64_t{1}, 1.0f, std::string("s"), Floats{4.0f}, false});
  // Overwriting the count byte hides ids 3 and 4; d's default is itself empty, so d reads as a
  // none value while e gets true.
  row[0] = 3;
  back = codec.deserialize(row);
  EXPECT_EQ(back.at("c"), FieldValue(std::string("s")));
  EXPECT_EQ(back.at("d"), FieldValue());
  EXPECT_EQ(back.at("e"), FieldValue(true));
}

TEST(RowCodec, TruncatedRowsDecodeWithoutOverReading) {
  BytesRow codec(candidate_schema());
  const std::string full = codec.serialize(
      {uint64_t{7}, Floats{1.0f, 2.0f}, Strings{"ab", "cde"}, Floats{0.5f, 0.25f}, std::string("{\"a\":1}"),
       uint64_t{9}});
  // Every prefix length from 0 to the full row is tried, including the empty one.
  for (size_t n = 0; n <= full.size(); ++n) {
    // An exact-size heap copy lets the address sanitizer see any over-read.
    std::unique_ptr<char[]> copy(new char[n == 0 ? 1 : n]);
    std::memcpy(copy.get(), full.data(), n);
    const auto back = codec.deserialize(std::string_view(copy.get(), n));
    // Each prefix still yields all six fields, whatever could be read.
    EXPECT_EQ(back.size(), 6u);
  }
  // The string list keeps the items that fit: cut inside "cde".
  uint32_t off;
  // Byte 13 is the sparse_raw_terms slot, which holds the offset of its list.
  std::memcpy(&off, full.data() + 13, 4);
  const std::string cut = full.substr(0, off + 2 + 4 + 2 + 1);
  // A partly cut item is dropped rather than returned short, and a string whose offset lies past
  // the cut decodes as empty.
  EXPECT_EQ(codec.deserialize_field(cut, "sparse_raw_terms"), FieldValue(Strings{"ab"}));
  EXPECT_EQ(codec.deserialize_field(cut, "fields"), FieldValue(std::string()));
  // A cut inside a fixed slot gives an empty FieldValue, unlike the empty string returned for a
  // variable field whose part lies past the end.
  EXPECT_EQ(codec.deserialize_field(full.substr(0, 5), "label"), FieldValue());  // ends inside the slot
}

TEST(RowCodec, RandomBytesNeverOverRead) {
  BytesRow codec(candidate_schema());
  // A fixed seed keeps the 2000 inputs reproducible.
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    const size_t n = rng() % 80;
    std::unique_ptr<char[]> bytes(new char[n == 0 ? 1 : n]);
    // About a quarter of the bytes are forced below 64, so that offsets and lengths often land
    // inside the short rows.
    for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<char>(rng() % 4 == 0 ? rng() % 64 : rng());
    // A count byte of 6 makes all six candidate fields count as present.
    if (n > 0) bytes[0] = 6;
    const std::string_view row(bytes.get(), n);
    const auto fields = codec.deserialize(row);
    ASSERT_EQ(fields.size(), 6u);
    // The label is the fixed slot at byte 1 when the row reaches past it.
    if (n >= 9) {
      uint64_t label;
      std::memcpy(&label, row.data() + 1, 8);
      EXPECT_EQ(fields.at("label"), FieldValue(label)) << i;
    }
    // Whatever variable part decodes was read from the row itself: every text
    // occurs in it and all of them together never exceed it.
    size_t decoded = 0;
    auto text_from_row = [&](const std::string& t) {
      EXPECT_NE(row.find(t), std::string_view::npos) << i;
      decoded += t.size();
    };
    for (const auto& [name, value] : fields) {
      if (const auto* t = std::get_if<std::string>(&value)) text_from_row(*t);
      if (const auto* ts = std::get_if<Strings>(&value)) {
        for (const auto& t : *ts) text_from_row(t);
      }
      if (const auto* fs = std::get_if<Floats>(&value)) decoded += fs->size() * sizeof(float);
      if (const auto* is = std::get_if<Ints>(&value)) decoded += is->size() * sizeof(int64_t);
    }
    // Bounding the total decoded size by the input length shows that decoding produced no more
    // data than the row holds.
    EXPECT_LE(decoded, n) << i;
  }
}

}  // namespace
}  // namespace vectordb
