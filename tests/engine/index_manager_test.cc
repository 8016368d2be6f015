/*
 * Tests the manager that pairs the flat vector index with a scalar index of per-field bitmaps
 * keyed by vector offset. add_data and delete_data write both indexes by label and stamp
 * update_timestamp from an injectable clock. search ranks vectors, optionally under a JSON DSL
 * filter or sorter. dump and create round-trip a directory. A filter layout together with a small
 * token cache supports evaluate_filter, routing and search_with_filter_token, and any change of
 * records clears both. The helpers build a config with string field "type" and int64 field
 * "level", fix the clock, and wrap requests.
 */
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index/detail/fields_dict.h"
#include "index/detail/index_manager_impl.h"
#include "index/index_engine.h"
#include "log_capture.h"
#include "support/scratch_dir.h"

namespace vectordb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using vectordb::testing::LogCapture;
using halvex::testing::read_file;
using halvex::testing::ScratchDir;

// Capacity 4, inner product and float codes; the scalar section declares the fields "type" and
// "level".
std::string config(const std::string& index_type = "flat", bool scalar = true, uint64_t dim = 2) {
  std::string doc = R"({"CollectionName":"c","IndexName":"i","VectorIndex":{"IndexType":")" + index_type +
                    R"(","ElementCount":0,"MaxElementCount":4,"Dimension":)" + std::to_string(dim) +
                    R"(,"Distance":"ip","Quant":"float","EnableSparse":false,"SearchWithSparseLogitAlpha":0.0})";
  if (scalar) doc += R"(,"ScalarIndex":[{"FieldName":"type","FieldType":"string"},{"FieldName":"level","FieldType":"int64"}])";
  return doc + "}";
}

// create returns null for some inputs, so the clock is set only on a real manager; the fixed clock
// makes timestamps predictable.
std::shared_ptr<IndexManagerImpl> manager(const std::string& text = config()) {
  auto m = IndexManagerImpl::create(text);
  if (m) m->set_clock([] { return uint64_t{1000}; });
  return m;
}

// old names field values to drop from the scalar index when a label is overwritten.
AddDataRequest record(uint64_t label, std::vector<float> v, std::string fields = "", std::string old = "") {
  AddDataRequest r;
  r.label = label;
  r.vector = std::move(v);
  r.fields_str = std::move(fields);
  r.old_fields_str = std::move(old);
  return r;
}

SearchResult search(IndexManager& m, std::vector<float> v, uint32_t topk, std::string dsl = "", int* rc = nullptr) {
  SearchRequest req;
  req.vector = std::move(v);
  req.topk = topk;
  req.dsl = std::move(dsl);
  SearchResult res;
  const int code = m.search(req, res);
  if (rc != nullptr) *rc = code;
  return res;
}

// Bitmaps are looked up per field and value and indexed by vector offset; a value never seen has
// no bitmap.
bool has_value(const IndexManagerImpl& m, const std::string& field, const std::string& value, int64_t offset) {
  const Bitmap* b = m.scalar_index()->field_group_set()->get_bitmap(field, value);
  return b != nullptr && b->Isset(static_cast<uint32_t>(offset));
}

TEST(FieldsDict, ParsesFieldTexts) {
  FieldsDict d;
  LogCapture log;
  ASSERT_EQ(d.parse_from_json(
                R"({"num":1,"real":2.5,"text":"x","flag":true,"list":[1,"y",2.5],"none":null,"obj":{"a":1},)"
                R"("big":18446744073709551615,"neg":-3,"e":1e2,"off":false,"empty":[],"cut":"a\u0000b"})"),
            0);
  // Integers and booleans are stored as text, booleans as "1" and "0". List elements are joined,
  // each followed by ";", and the real 2.5 is dropped, giving "1;y;". An empty list gives "". Text
  // stops at the embedded NUL. null, objects, reals and the uint64 maximum get no string entry.
  EXPECT_THAT(d.string_values, UnorderedElementsAre(std::pair<const std::string, std::string>("num", "1"),
                                                    std::pair<const std::string, std::string>("text", "x"),
                                                    std::pair<const std::string, std::string>("flag", "1"),
                                                    std::pair<const std::string, std::string>("list", "1;y;"),
                                                    std::pair<const std::string, std::string>("neg", "-3"),
                                                    std::pair<const std::string, std::string>("off", "0"),
                                                    std::pair<const std::string, std::string>("empty", ""),
                                                    std::pair<const std::string, std::string>("cut", "a")));
  // Only signed numbers that fit are stored as numbers; 1e2 is read as 100.
  EXPECT_THAT(d.number_values, UnorderedElementsAre(std::pair<const std::string, double>("num", 1.0),
                                                    std::pair<const std::string, double>("real", 2.5),
                                                    std::pair<const std::string, double>("neg", -3.0),
                                                    std::pair<const std::string, double>("e", 100.0)));
  // Empty and malformed texts return 1; a malformed text is logged verbatim and leaves the maps
  // empty.
  EXPECT_EQ(d.parse_from_json(""), 1);
  EXPECT_EQ(d.parse_from_json("{bad"), 1);
  EXPECT_TRUE(d.string_values.empty());
  EXPECT_THAT(log.lines(), ElementsAre("error doc HasParseError json: {bad"));
  // A top-level array parses with return 0 but yields no fields.
  EXPECT_EQ(d.parse_from_json("[1]"), 0);
  EXPECT_TRUE(d.string_values.empty() && d.number_values.empty());
}

TEST(IndexManager, Construction) {
  EXPECT_EQ(IndexManagerImpl::create("not json and no path"), nullptr);
  // Text that is neither JSON nor a path, and an empty string, both give null rather than
  // throwing.
  EXPECT_EQ(IndexManagerImpl::create(""), nullptr);
  {
    LogCapture log;
    try {
      // The index type is matched case-sensitively, so "Flat" is refused with a throw after two
      // log lines.
      IndexManagerImpl::create(config("Flat"));
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "IndexManagerImpl::init_from_json manager_meta_ init_from_json failed");
    }
    EXPECT_THAT(log.lines(), ElementsAre("error ManagerMeta::init_from_json not support index_type=Flat",
                                         "error IndexManagerImpl::init_from_json manager_meta_ init_from_json failed"));
  }
  {
    LogCapture log;
    EXPECT_THROW(IndexManagerImpl::create(R"({"CollectionName":"c"})"), std::runtime_error);
    EXPECT_THROW(IndexManagerImpl::create("[1,2]"), std::runtime_error);
    EXPECT_THROW(IndexManagerImpl::create(R"({"VectorIndex":{}})"), std::runtime_error);
    // A missing VectorIndex, a top-level array and an empty VectorIndex all throw; the array is
    // reported as having no vector_index.
    EXPECT_THAT(log.lines(), ElementsAre("error ManagerMeta::init_from_json no vector_index",
                                         "error IndexManagerImpl::init_from_json manager_meta_ init_from_json failed",
                                         "error ManagerMeta::init_from_json no vector_index",
                                         "error IndexManagerImpl::init_from_json manager_meta_ init_from_json failed",
                                         "error ManagerMeta::init_from_json no IndexType",
                                         "error IndexManagerImpl::init_from_json manager_meta_ init_from_json failed"));
  }
  LogCapture log;
  auto m = manager(config("flat", false));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->scalar_index(), nullptr);
  // Without a ScalarIndex section the manager still builds, with a null scalar index and a
  // warning.
  EXPECT_THAT(log.lines(), ElementsAre("warning IndexManagerImpl::init_from_json manager_meta_ scalar_index_meta is null"));
  // Field text is accepted without a scalar index, and plain vector search works.
  ASSERT_EQ(m->add_data({record(1, {1, 0}, R"({"type":"a"})")}), 0);
  EXPECT_THAT(search(*m, {1, 0}, 3).labels, ElementsAre(1u));
  int rc = 0;
  search(*m, {1, 0}, 3, R"({"op":"must","field":"type","conds":["a"]})", &rc);
  EXPECT_NE(rc, 0);  // no scalar index: filters fail
}

TEST(IndexManager, SearchRouting) {
  auto m = manager();
  ASSERT_EQ(m->add_data({record(1, {1, 0}), record(2, {0, 1})}), 0);
  struct Case {
    std::vector<float> vector;
    std::string dsl;
    int rc;
    std::vector<uint64_t> labels;
  };
  // An empty vector with no DSL succeeds with no hits. The object {} acts as a filter that admits
  // every row. A top-level array or non-JSON fails with -1 and one log line.
  const Case cases[] = {
      {{}, "", 0, {}},
      {{1, 0}, "", 0, {1, 2}},
      {{1, 0}, "{}", 0, {1, 2}},  // the whole object is a filter without an operator
      {{1, 0}, "[]", -1, {}},
      {{1, 0}, "not json", -1, {}},
      {{}, "{}", 0, {}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    int rc = 0;
    EXPECT_EQ(search(*m, c.vector, 5, c.dsl, &rc).labels, c.labels) << c.dsl;
    EXPECT_EQ(rc, c.rc) << c.dsl;
    if (c.rc != 0) {
      EXPECT_THAT(log.lines(), ElementsAre("error IndexManagerImpl::search [" + c.dsl + "] scalar index search fail"));
    }
  }
  IndexEngine engine(config());
  SearchRequest bad;
  bad.vector = {1, 0};
  bad.topk = 3;
  bad.dsl = "[]";
  LogCapture log;
  // The engine wrapper reports zero results for a failing DSL instead of passing the error code
  // back.
  EXPECT_EQ(engine.search(bad).result_num, 0u);
}

TEST(IndexManager, AddAndDeleteKeepTheScalarIndexInStep) {
  auto m = manager();
  uint64_t now = 5000;
  m->set_clock([&] { return now; });
  ASSERT_EQ(m->add_data({}), 0);
  // An empty batch changes nothing, so the timestamp stays 0.
  EXPECT_EQ(m->meta()->update_timestamp, 0u);

  ASSERT_EQ(m->add_data({record(7, {1, 0}, R"({"type":"a","level":1})")}), 0);
  EXPECT_EQ(m->meta()->update_timestamp, 5000u);
  const int64_t offset = m->vector_index()->get_offset_by_label(7);
  EXPECT_TRUE(has_value(*m, "type", "a", offset));

  // Overwritten without old fields: the old value stays as well.
  now = 6000;
  ASSERT_EQ(m->add_data({record(7, {0, 1}, R"({"type":"b"})")}), 0);
  // Overwriting a label keeps its offset, so the scalar bitmaps stay aligned with it.
  EXPECT_EQ(m->vector_index()->get_offset_by_label(7), offset);
  EXPECT_TRUE(has_value(*m, "type", "a", offset));
  EXPECT_TRUE(has_value(*m, "type", "b", offset));
  // With old fields the named values leave.
  ASSERT_EQ(m->add_data({record(7, {0, 1}, R"({"type":"c"})", R"({"type":"a"})")}), 0);
  EXPECT_FALSE(has_value(*m, "type", "a", offset));
  EXPECT_TRUE(has_value(*m, "type", "c", offset));
  EXPECT_EQ(m->meta()->update_timestamp, 6000u);

  {
    LogCapture log;
    now = 7000;
    // Deleting an unknown label is silent and does not move the timestamp.
    ASSERT_EQ(m->delete_data({{99, ""}}), 0);
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(m->meta()->update_timestamp, 6000u);
  }
  ASSERT_EQ(m->delete_data({{7, R"({"type":"b"})"}}), 0);
  EXPECT_FALSE(has_value(*m, "type", "b", offset));
  EXPECT_EQ(m->meta()->update_timestamp, 7000u);
  EXPECT_EQ(m->vector_index()->get_data_num(), 0u);
}

TEST(IndexManager, RefusedVectorLeavesEarlierRequestsApplied) {
  auto m = manager();
  // The batch is applied in order: record 1 lands, record 2's one-element vector throws, and
  // record 3 is never reached. The timestamp is not stamped for the partial batch.
  EXPECT_THROW(m->add_data({record(1, {1, 0}), record(2, {1}), record(3, {0, 1})}), std::runtime_error);
  EXPECT_EQ(m->vector_index()->get_data_num(), 1u);
  EXPECT_EQ(m->meta()->update_timestamp, 0u);
  SearchRequest req;
  req.vector = {1, 0, 0};
  req.topk = 1;
  SearchResult res;
  // A query of the wrong dimension also throws instead of returning a code.
  EXPECT_THROW(m->search(req, res), std::runtime_error);
}

TEST(IndexManager, LabelOffsetConverter) {
  auto m = manager();
  ASSERT_EQ(m->add_data({record(10, {1, 0}), record(20, {0, 1})}), 0);
  std::vector<uint32_t> offsets{99};
  ASSERT_TRUE(m->scalar_index()->field_group_set()->convert_label_u64_to_offset({20, 5, 10}, offsets));
  // The output is replaced, not appended to. Unknown label 5 is skipped, and the offsets follow
  // the input order: label 20 gives 1 and label 10 gives 0.
  EXPECT_THAT(offsets, ElementsAre(1u, 0u));
}

TEST(IndexManager, DumpAndLoad) {
  ScratchDir dir;
  auto m = manager();
  m->set_clock([] { return uint64_t{123456000}; });
  ASSERT_EQ(m->add_data({record(1, {1, 0}, R"({"type":"a","level":3})"), record(2, {0, 1}, R"({"type":"b"})"),
                         record(3, {1, 1}, R"({"type":"a"})")}),
            0);
  ASSERT_EQ(m->delete_data({{2, R"({"type":"b"})"}}), 0);
  // dump returns the update timestamp it writes.
  EXPECT_EQ(m->dump(dir.str()), 123456000);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) / kVectorIndexDir / kFlatIndexFileName));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) / kScalarIndexDir / kIndexDataFile));
  const std::string meta = read_file(dir.file(kMetaFile));
  // The ScalarIndex entries come out sorted by field name, "level" before "type", although the
  // config lists "type" first. ElementCount is 2 after the delete.
  EXPECT_EQ(meta,
            "{\n"
            "    \"CollectionName\": \"c\",\n"
            "    \"IndexName\": \"i\",\n"
            "    \"UpdateTimeStamp\": 123456000,\n"
            "    \"ScalarIndex\": [\n"
            "        {\n"
            "            \"FieldName\": \"level\",\n"
            "            \"FieldType\": \"int64\"\n"
            "        },\n"
            "        {\n"
            "            \"FieldName\": \"type\",\n"
            "            \"FieldType\": \"string\"\n"
            "        }\n"
            "    ],\n"
            "    \"VectorIndex\": {\n"
            "        \"IndexType\": \"flat\",\n"
            "        \"ElementCount\": 2,\n"
            "        \"MaxElementCount\": 4,\n"
            "        \"Dimension\": 2,\n"
            "        \"Distance\": \"ip\",\n"
            "        \"Quant\": \"float\",\n"
            "        \"EnableSparse\": false,\n"
            "        \"SearchWithSparseLogitAlpha\": 0.0\n"
            "    }\n"
            "}");

  // create also accepts a directory written by dump and loads it.
  auto loaded = IndexManagerImpl::create(dir.str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->meta()->update_timestamp, 123456000u);
  for (uint64_t l : {1, 3}) EXPECT_EQ(loaded->vector_index()->get_offset_by_label(l), m->vector_index()->get_offset_by_label(l));
  EXPECT_EQ(loaded->vector_index()->get_offset_by_label(2), -1);
  EXPECT_TRUE(has_value(*loaded, "type", "a", loaded->vector_index()->get_offset_by_label(3)));
  const SearchResult a = search(*m, {1, 0.5f}, 5), b = search(*loaded, {1, 0.5f}, 5);
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.scores, b.scores);
  std::vector<uint32_t> offsets;
  ASSERT_TRUE(loaded->scalar_index()->field_group_set()->convert_label_u64_to_offset({3}, offsets));
  EXPECT_EQ(offsets.size(), 1u);
}

TEST(IndexManager, LoadFailures) {
  ScratchDir dir;
  struct Case {
    std::string meta;  // empty: no meta file
    std::string error;
    std::string first_line;
  };
  // Each case removes the meta file first. The cases are: no meta file, meta text that does not
  // parse, and valid meta with no index files, where the vector index's open error is passed
  // through.
  const Case cases[] = {
      {"", "IndexManagerImpl::load meta file failed, ret=-1",
       "error ManagerMeta::init_from_file failed to open file: " + dir.file(kMetaFile)},
      {"{not json", "IndexManagerImpl::load meta file failed, ret=-1", "error ManagerMeta::init_from_file ParseError=4"},
      {config(), "Failed to open index file", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.file(kMetaFile));
    if (!c.meta.empty()) halvex::testing::write_file(dir.file(kMetaFile), c.meta);
    LogCapture log;
    try {
      IndexManagerImpl::create(dir.str());
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    if (!c.first_line.empty()) {
      ASSERT_FALSE(log.lines().empty());
      EXPECT_EQ(log.lines()[0], c.first_line);
    }
  }
}

TEST(IndexManager, DumpFailures) {
  ScratchDir dir;
  halvex::testing::write_file(dir.file("plain"), "x");
  auto m = manager();
  LogCapture log;
  try {
    // The target is a regular file, so creating the scalar_index subdirectory under it fails, and
    // the error names that subdirectory.
    m->dump(dir.file("plain"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "IndexManagerImpl::dump create_directories failed, path=" + dir.file("plain/scalar_index"));
  }
  // A directory sitting at the meta file's path lets the index directories be created but makes
  // the meta write fail.
  std::filesystem::create_directories(std::filesystem::path(dir.path()) / "out" / kMetaFile);  // the meta file cannot be written
  try {
    m->dump(dir.file("out"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "IndexManagerImpl::dump meta file write failed, path=" + dir.file("out/manager_meta.json"));
  }
}

TEST(IndexManager, FilterLayout) {
  auto m = manager();
  std::vector<AddDataRequest> rows;
  for (uint64_t l = 0; l < 13; ++l) rows.push_back(record(100 + l, {1, 0}));
  ASSERT_EQ(m->add_data(rows), 0);
  // Each label maps to its offset, and unknown label 999 maps to 0xFFFFFFFF.
  ASSERT_EQ(m->set_filter_layout({110, 112, 111, 999}), 0);
  EXPECT_THAT(m->filter_layout_offsets(), ElementsAre(10u, 12u, 11u, 0xFFFFFFFFu));
  // Offsets 10 to 12 form a contiguous span, so the layout is dense. The reverse map stores each
  // offset's layout position at offset - min: offset 10 is at position 0, 11 at 2 and 12 at 1.
  EXPECT_TRUE(m->filter_layout_dense());
  EXPECT_EQ(m->filter_layout_min_offset(), 10u);
  EXPECT_THAT(m->filter_layout_positions(), ElementsAre(0, 2, 1));
  FilterResult f;
  ASSERT_EQ(m->evaluate_filter("", 100, f), 0);
  EXPECT_EQ(f.match_count, 3u);
  // All three mapped entries match, so bits 0 to 2 are set (7); the unmapped 999 is not counted.
  EXPECT_THAT(f.match_bits, ElementsAre(7u));
  EXPECT_EQ(f.filter_token, 0u);  // no filter, nothing to cache
  ASSERT_EQ(m->evaluate_filter_for_routing("", 2, f), 0);
  EXPECT_EQ(f.match_count, 3u);
  EXPECT_THAT(f.match_bits, ElementsAre(7u));
  // With a threshold of 2 the three matches come back as bits, and with 5 no bits are returned.
  ASSERT_EQ(m->evaluate_filter_for_routing("", 5, f), 0);
  EXPECT_THAT(f.match_bits, IsEmpty());

  // A sparse span builds no reverse map; a repeated label stops it.
  ASSERT_EQ(m->set_filter_layout({100, 112}), 0);
  // Offsets 0 and 12 span 13 slots for only 2 entries, so there is no reverse map.
  EXPECT_FALSE(m->filter_layout_dense());
  ASSERT_EQ(m->set_filter_layout({110, 110}), 0);
  EXPECT_FALSE(m->filter_layout_dense());
  EXPECT_THAT(m->filter_layout_positions(), IsEmpty());

  ASSERT_EQ(m->set_filter_layout({110, 111}), 0);
  EXPECT_TRUE(m->filter_layout_dense());
  // Any record change clears the layout.
  ASSERT_EQ(m->add_data({record(200, {0, 1})}), 0);  // a change clears the layout
  EXPECT_THAT(m->filter_layout_offsets(), IsEmpty());
  EXPECT_FALSE(m->filter_layout_dense());

  LogCapture log;
  // A top-level array fails to parse in both evaluators, and each logs its own line.
  EXPECT_EQ(m->evaluate_filter("[]", 1, f), -1);
  EXPECT_EQ(m->evaluate_filter_for_routing("[]", 1, f), -1);
  EXPECT_THAT(log.lines(), ElementsAre("error IndexManagerImpl::evaluate_filter [[]] parse failed",
                                       "error IndexManagerImpl::evaluate_filter_for_routing [[]] parse failed"));
}

TEST(IndexManager, RebuildScalarIndex) {
  auto m = manager();
  uint64_t now = 1000;
  m->set_clock([&] { return now; });
  ASSERT_EQ(m->add_data({record(1, {1, 0}, R"({"type":"a"})"), record(2, {0, 1}, R"({"type":"b"})")}), 0);
  EXPECT_EQ(m->meta()->update_timestamp, 1000u);
  // A non-array field list, or a FieldName that is not text, throws invalid_argument.
  EXPECT_THROW(m->rebuild_scalar_index("{}", {}), std::invalid_argument);
  EXPECT_THROW(m->rebuild_scalar_index("[{\"FieldName\":1}]", {}), std::invalid_argument);
  try {
    // A record with no field text throws runtime_error naming the label.
    m->rebuild_scalar_index(R"([{"FieldName":"kind","FieldType":"string"}])", {record(1, {}, "")});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to parse scalar fields for label=1");
  }
  LogCapture log;
  now = 500;  // a clock behind the timestamp: it still moves forward
  ASSERT_EQ(m->rebuild_scalar_index(R"([{"FieldName":"kind","FieldType":"string"}])",
                                    {record(1, {}, R"({"kind":"k"})"), record(9, {}, R"({"kind":"z"})")}),
            0);
  // Unknown label 9 is skipped with a warning; label 1 is indexed.
  EXPECT_THAT(log.lines(), ElementsAre("warning IndexManagerImpl::rebuild_scalar_index label=9 not found"));
  // The clock reads 500, behind the stored 1000, so the timestamp becomes the old value plus 1
  // instead of moving backward.
  EXPECT_EQ(m->meta()->update_timestamp, 1001u);
  EXPECT_TRUE(has_value(*m, "kind", "k", m->vector_index()->get_offset_by_label(1)));
  // The rebuild replaces the field set, so the old "type" group is gone.
  EXPECT_EQ(m->scalar_index()->field_group_set()->find_field_group("type"), nullptr);
  StateResult state;
  ASSERT_EQ(m->get_state(state), 0);
  EXPECT_EQ(state.update_timestamp, 1001u);
}

TEST(IndexManager, FilterTokenWithoutACachedBitmap) {
  auto m = manager();
  ASSERT_EQ(m->add_data({record(1, {1, 0})}), 0);
  SearchRequest req;
  req.vector = {1, 0};
  req.topk = 1;
  SearchResult res;
  bool hit = true;
  EXPECT_EQ(m->search_with_filter_token(req, 0, res, hit), 0);
  EXPECT_FALSE(hit);
  hit = true;
  EXPECT_EQ(m->search_with_filter_token(req, 5, res, hit), 0);
  EXPECT_FALSE(hit);
  // A token that is 0 or not cached reports a miss and returns no hits, even though rows exist.
  EXPECT_TRUE(res.labels.empty());
}

}  // namespace
}  // namespace vectordb

namespace vectordb {
namespace {

std::shared_ptr<IndexManagerImpl> three_records() {
  auto m = manager();
  // Type "a" is held by labels 1 and 3; levels are 1, 5 and 3.
  EXPECT_EQ(m->add_data({record(1, {1, 0}, R"({"type":"a","level":1})"), record(2, {0.9f, 0.1f}, R"({"type":"b","level":5})"),
                         record(3, {0.5f, 0.5f}, R"({"type":"a","level":3})")}),
            0);
  return m;
}

TEST(IndexManager, SearchWithTheDsl) {
  auto m = three_records();
  struct Case {
    std::vector<float> vector;
    std::string dsl;
    int rc;
    std::vector<uint64_t> labels;
    std::string extra;
  };
  // Filtered ranking with {1, 0} scores label 1 at 1 and label 3 at 0.5. A count sorter returns no
  // labels and puts the total in extra_json. The level sort, descending, gives label 2 (level 5)
  // and then label 3 (level 3). An unknown value, field or operator, or a sort without a field,
  // fails with -1.
  const Case cases[] = {
      {{1, 0}, R"({"op":"must","field":"type","conds":["a"]})", 0, {1, 3}, ""},
      {{1, 0}, R"({"filter":{"op":"must","field":"type","conds":["b"]}})", 0, {2}, ""},
      {{}, R"({"op":"must","field":"type","conds":["a"]})", 0, {}, ""},  // filter only: nothing to rank
      {{1, 0}, R"({"sorter":{"op":"count"}})", 0, {}, R"({"__total_count__":3})"},
      {{}, R"({"filter":{"op":"must","field":"type","conds":["a"]},"sorter":{"op":"count"}})", 0, {},
       R"({"__total_count__":2})"},
      // A sorter answers from the scalar index; the vector is not used.
      {{0, 1}, R"({"sorter":{"op":"sort","field":"level","order":"desc","topk":2}})", 0, {2, 3}, ""},
      {{1, 0}, R"({"op":"must","field":"type","conds":["zzz"]})", -1, {}, ""},  // no bitmap
      // Filters and sorters that do not parse fail the search.
      {{1, 0}, R"({"op":"nope"})", -1, {}, ""},
      {{1, 0}, R"({"x":1})", -1, {}, ""},
      {{1, 0}, R"({"filter":{"op":"must","field":"type","conds":["a"]},"sorter":{"op":"sort"}})", -1, {}, ""},
      {{1, 0}, R"({"op":"must","field":"nofield","conds":["a"]})", -1, {}, ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    int rc = 0;
    const SearchResult r = search(*m, c.vector, 5, c.dsl, &rc);
    EXPECT_EQ(rc, c.rc) << c.dsl;
    EXPECT_EQ(r.labels, c.labels) << c.dsl;
    EXPECT_EQ(r.extra_json, c.extra) << c.dsl;
  }
}

TEST(IndexManager, LabelFilterUsesTheConverter) {
  auto m = three_records();
  // Unknown label 77 is dropped, and the survivors are ranked by score: label 1 at 1 before label
  // 3 at 0.5.
  EXPECT_THAT(search(*m, {1, 0}, 5, R"({"op":"label_in","labels":[3,1,77]})").labels, ElementsAre(1u, 3u));
}

TEST(IndexManager, FilterTokens) {
  auto m = three_records();
  ASSERT_EQ(m->set_filter_layout({1, 2, 3}), 0);
  FilterResult f;
  ASSERT_EQ(m->evaluate_filter(R"({"op":"must","field":"type","conds":["a"]})", 10, f), 0);
  EXPECT_EQ(f.match_count, 2u);
  // The layout makes labels 1, 2 and 3 positions 0, 1 and 2, so the type "a" matches set bits 0
  // and 2 (5).
  EXPECT_THAT(f.match_bits, ElementsAre(5u));
  const uint64_t first = f.filter_token;
  // Tokens are numbered from 1.
  EXPECT_EQ(first, 1u);

  SearchRequest req;
  req.vector = {0, 1};
  req.topk = 5;
  SearchResult res;
  bool hit = false;
  ASSERT_EQ(m->search_with_filter_token(req, first, res, hit), 0);
  EXPECT_TRUE(hit);
  // Under the cached bitmap, {0, 1} scores label 3 at 0.5 and label 1 at 0.
  EXPECT_THAT(res.labels, ElementsAre(3u, 1u));

  // More matches than may be cached: no token.
  ASSERT_EQ(m->evaluate_filter(R"({"op":"must","field":"type","conds":["a"]})", 1, f), 0);
  // Two matches exceed the limit of 1, so no token is issued and none is consumed.
  EXPECT_EQ(f.filter_token, 0u);
  // The 33rd cached bitmap pushes the first out.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(m->evaluate_filter(R"({"op":"must","field":"type","conds":["b"]})", 10, f), 0);
  // The 32 calls take tokens 2 to 33. The cache holds 32 bitmaps, so the oldest, token 1, is
  // evicted and token 2, for type "b", is kept.
  EXPECT_EQ(f.filter_token, 33u);
  res = SearchResult{};
  ASSERT_EQ(m->search_with_filter_token(req, first, res, hit), 0);
  EXPECT_FALSE(hit);
  ASSERT_EQ(m->search_with_filter_token(req, 2, res, hit), 0);
  EXPECT_TRUE(hit);
  EXPECT_THAT(res.labels, ElementsAre(2u));

  // Routing: a narrow filter gets a token through the reverse map.
  ASSERT_EQ(m->evaluate_filter_for_routing(R"({"op":"must","field":"type","conds":["b"]})", 5, f), 0);
  EXPECT_EQ(f.match_count, 1u);
  EXPECT_THAT(f.match_bits, IsEmpty());
  // The routing call takes the next token, 34, instead of returning bits.
  EXPECT_EQ(f.filter_token, 34u);

  // A change of records empties the cache.
  ASSERT_EQ(m->add_data({record(4, {1, 1})}), 0);
  ASSERT_EQ(m->search_with_filter_token(req, 34, res, hit), 0);
  EXPECT_FALSE(hit);
  // An unknown operator fails with -1.
  EXPECT_EQ(m->evaluate_filter(R"({"op":"nope"})", 10, f), -1);
}

}  // namespace
}  // namespace vectordb
