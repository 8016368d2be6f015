// Twenty rows in a scalar index, filled the way the index manager fills it,
// for the filter and sorter tests. Row i has the label 1000 + i.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "index/detail/scalar/scalar_index.h"

namespace vectordb::testing {

// One fixture row as plain data. fixture_fields turns it into the index's field dictionary,
// leaving a field out where its pointer is null or its optional is empty.
struct FixtureRow {
  const char* type;   // string; null: absent
  const char* tags;   // list<string>, items joined by ";"; null: absent
  int64_t level;      // int64
  double score;       // float32
  const char* path;   // path; null: absent
  // Only rows 0 to 10 have x and y, and only rows 3, 6, 9 and 11 have a rank.
  std::optional<double> x, y, rank;  // float32
};

// clang-format off
inline const std::vector<FixtureRow> kFixtureRows = {
    // type     tags      level score  path       x     y     rank
    {"text",  "a",       1,  0.5,  "/a",      0,    0,    {}},   // 0
    {"text",  "a;b",     2,  1.5,  "/a/b",    1,    0,    {}},   // 1
    {"image", "b",       3,  2.5,  "/a/b/c",  1,    1,    {}},   // 2
    {"text",  "c",       4,  3.5,  "/d",      3,    4,    7},    // 3
    {"image", "a;c",     5,  4.5,  "/d/e",    5,    5,    {}},   // 4
    {"video", nullptr,   6,  5.5,  "/a",      -1,   0,    {}},   // 5
    {"text",  "c",       7,  6.5,  "/x/y",    0,    -1,   10},   // 6
    {"text",  "a",       8,  7.5,  "/a/b",    2,    2,    {}},   // 7
    {"image", "c",       9,  8.5,  "/d",      10,   10,   {}},   // 8
    {"video", "b",       10, 9.5,  "/d/e/f",  0,    2,    13},   // 9
    {"text",  "a;b;c",   11, 10.5, "/",       0.5,  0.5,  {}},   // 10
    {"image", nullptr,   12, 11.5, nullptr,   {},   {},   14},   // 11
    {"text",  "a",       13, 12.5, "/a/b/c",  {},   {},   {}},   // 12
    {"audio", "b",       14, 13.5, "/a",      {},   {},   {}},   // 13
    {"text",  "c",       15, 14.5, "/d/e",    {},   {},   {}},   // 14
    {"image", "a",       16, 15.5, "/x",      {},   {},   {}},   // 15
    {"video", "b;c",     17, 16.5, "/x/y/z",  {},   {},   {}},   // 16
    {"text",  "a",       18, 17.5, "/a/b",    {},   {},   {}},   // 17
    {"image", "c",       19, 18.5, "/d",      {},   {},   {}},   // 18
    {nullptr, nullptr,   20, 19.5, "/a/b/c",  {},   {},   {}},   // 19
};
// clang-format on

inline FieldsDict fixture_fields(const FixtureRow& r) {
  FieldsDict d;
  if (r.type) d.string_values["type"] = r.type;
  if (r.tags) d.string_values["tags"] = r.tags;
  // Level goes into both maps, once as its decimal string and once as a number; the tests query it
  // with must and integer conds as well as with range.
  d.string_values["level"] = std::to_string(r.level);
  d.number_values["level"] = static_cast<double>(r.level);
  d.number_values["score"] = r.score;
  if (r.path) d.string_values["path"] = r.path;
  if (r.x) d.number_values["x"] = *r.x;
  if (r.y) d.number_values["y"] = *r.y;
  if (r.rank) d.number_values["rank"] = *r.rank;
  return d;
}

// The fixture's field-group set, with a converter that knows the labels
// 1000 to 1019.
inline FieldBitmapGroupSetPtr make_fixture_set() {
  rapidjson::Document doc;
  doc.Parse(R"([{"FieldName":"type","FieldType":"string"},
                {"FieldName":"tags","FieldType":"list<string>"},
                {"FieldName":"level","FieldType":"int64"},
                {"FieldName":"score","FieldType":"float32"},
                {"FieldName":"path","FieldType":"path"},
                {"FieldName":"x","FieldType":"float32"},
                {"FieldName":"y","FieldType":"float32"},
                {"FieldName":"rank","FieldType":"float32"}])");
  auto meta = std::make_shared<ScalarIndexMeta>();
  meta->init_from_json(doc);
  ScalarIndex index(meta, "");
  const FieldsDict none;
  // Row i is added at offset i, so offsets and fixture row numbers coincide throughout the tests;
  // the same empty dictionary is passed as the second argument for every row.
  for (size_t i = 0; i < kFixtureRows.size(); ++i) {
    index.add_row_data(static_cast<int32_t>(i), fixture_fields(kFixtureRows[i]), none);
  }
  // The set is taken only after all twenty rows are in.
  FieldBitmapGroupSetPtr set = index.field_group_set();
  // Maps label 1000 + i to offset i and silently drops anything outside 1000 to 1019, yet still
  // returns true. For example, [1003, 1005, 99999] gives [3, 5], and [99999] gives an empty list.
  set->convert_label_u64_to_offset = [](const std::vector<uint64_t>& labels, std::vector<uint32_t>& offsets) {
    offsets.clear();
    for (uint64_t label : labels) {
      if (label >= 1000 && label < 1020) offsets.push_back(static_cast<uint32_t>(label - 1000));
    }
    return true;
  };
  return set;
}

// A null bitmap yields an empty vector, so a caller that must tell null from empty checks the
// pointer first.
inline std::vector<uint32_t> offsets_of(const BitmapPtr& b) {
  std::vector<uint32_t> out;
  if (b) b->get_set_list(out);
  return out;
}

// Half-open: offset_range(11, 20) gives 11 through 19.
inline std::vector<uint32_t> offset_range(uint32_t begin, uint32_t end) {
  std::vector<uint32_t> out;
  for (uint32_t i = begin; i < end; ++i) out.push_back(i);
  return out;
}

}  // namespace vectordb::testing
