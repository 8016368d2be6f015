/*
 * Tests the sort and count operators of the search DSL: parsing their JSON, ranking and counting
 * over a shared fixture set, the error code and log line of each bad input, and writing an
 * operator back to JSON. Each case builds an operator with parse_sorter_json_doc or a setter, runs
 * calc_topk_result against the fixture with an optional filter bitmap, and compares offsets,
 * scores or the extra JSON of the result. Several cases tell the two ranking paths apart: a direct
 * one over a small filter and one through the index. The last tests cover merging extra JSON
 * across results.
 */
#include "index/detail/scalar/filter/sort_ops.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/json_text.h"
#include "engine/filter_fixture.h"
#include "engine/log_capture.h"
#include "index/detail/scalar/filter/dsl_ops.h"

namespace vectordb {
namespace {

using Offsets = std::vector<uint32_t>;
using Scores = std::vector<float>;
using Strings = std::vector<std::string>;

// Parse errors are not checked; every caller passes well-formed JSON.
rapidjson::Document parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  return doc;
}

BitmapPtr bitmap_of(const Offsets& offsets) {
  auto b = std::make_shared<Bitmap>();
  for (uint32_t o : offsets) b->Set(o);
  return b;
}

// A null operator is reported, but returned so the caller's own ASSERT can stop the case.
SorterOpPtr sorter_of(const std::string& json) {
  SorterOpPtr op = parse_sorter_json_doc(parse(json));
  EXPECT_NE(op, nullptr) << json;
  return op;
}

struct SortCase {
  const char* sorter;
  // An unset filter runs the search with a null bitmap, meaning all rows.
  std::optional<Offsets> filter;  // none: no filter
  Offsets want_offsets;
  Scores want_scores;
};

TEST(SorterLanguage, RankingOnTheFixture) {
  const auto set = testing::make_fixture_set();
  // Twenty rows are far below the 10000-row limit, so even a filter holding every row takes the
  // direct path.
  const Offsets large = testing::offset_range(0, 20);  // every row: still small (< 10000)
  // Worked cases from the fixture: without an order, sort defaults to descending; a center1d query
  // ranks by distance from the center, so with center 10 the row scoring 10 comes first, then 7
  // and 13.
  const std::vector<SortCase> cases = {
      {R"({"op":"sort","field":"level","topk":3})", {}, {19, 18, 17}, {20, 19, 18}},
      {R"({"op":"sort","field":"level","order":"asc","topk":2})", {}, {0, 1}, {1, 2}},
      {R"({"op":"sort","field":"level","topk":3})", Offsets{2, 5, 9}, {9, 5, 2}, {10, 6, 3}},
      {R"({"op":"sort","field":"rank","type":"center1d","center":10.0,"topk":4})", {}, {6, 3, 9, 11},
       {10, 7, 13, 14}},
      {R"({"op":"sort","field":"rank","type":"center1d","center":10.0,"topk":4})", Offsets{3, 6, 9}, {6, 3, 9},
       {10, 7, 13}},
      {R"({"op":"sort","field":"rank","type":"center1d","center":20.0,"topk":4})", {}, {11, 9, 6, 3},
       {14, 13, 10, 7}},
      // Ties in x (rows 1, 2 and 6, 9) broken by y, descending.
      {R"({"op":"sort","field":["x","y"],"order":["asc","desc"],"topk":5})", {}, {5, 9, 0, 6, 10},
       {-1, 0, 0, 0, 0.5}},
      // Over every row the filter is still small: rows without x rank first.
      {R"({"op":"sort","field":["x","y"],"order":["asc","desc"],"topk":5})", large, {11, 12, 13, 14, 15},
       {-99999999.0f, -99999999.0f, -99999999.0f, -99999999.0f, -99999999.0f}},
      {R"({"op":"sort","field":["x","y"],"order":["asc","desc"],"topk":5})", Offsets{0, 1, 2, 5, 6, 9, 10},
       {5, 9, 0, 6, 10}, {-1, 0, 0, 0, 0.5}},
      // Without a value in the first field a row takes part only on the direct path.
      {R"({"op":"sort","field":"rank","order":"asc","topk":2})", Offsets{0, 3}, {0, 3}, {-99999999.0f, 7}},
      {R"({"op":"sort","field":"rank","order":"desc","topk":2})", Offsets{0, 3}, {3, 0}, {7, -99999999.0f}},
      {R"({"op":"sort","field":"rank","order":"asc","topk":2})", {}, {3, 6}, {7, 10}},
      // A top-k of 0 answers one row on the direct path and none through the index.
      {R"({"op":"sort","field":"level"})", Offsets{4, 8}, {8}, {9}},
      {R"({"op":"sort","field":"level"})", {}, {}, {}},
  };
  // Each case asserts offsets and scores together, and sort results never carry extra JSON.
  for (const auto& c : cases) {
    SorterOpPtr op = sorter_of(c.sorter);
    ASSERT_NE(op, nullptr);
    const BitmapPtr filter = c.filter ? bitmap_of(*c.filter) : nullptr;
    RecallResultPtr r = op->calc_topk_result(set, filter);
    ASSERT_NE(r, nullptr) << c.sorter;
    EXPECT_EQ(r->offsets, c.want_offsets) << c.sorter;
    EXPECT_EQ(r->scores, c.want_scores) << c.sorter;
    EXPECT_EQ(r->dsl_op_extra_json, nullptr);
  }
}

TEST(SorterLanguage, SmallFiltersAreRankedDirectly) {
  // A topk of 0 tells the paths apart: the direct one answers one row.
  auto probe = [](uint64_t element_size, uint32_t filter_rows) {
    auto set = std::make_shared<FieldBitmapGroupSet>("default");
    set->add_field_group(std::make_shared<FieldBitmapGroup>("", "v", kTypeFloat));
    set->add_field_group(std::make_shared<FieldBitmapGroup>("", "s", kTypeEnum));
    for (uint32_t i = 0; i < filter_rows; ++i) {
      set->add_field_data(std::unordered_map<std::string, double>{{"v", double(i)}}, static_cast<int32_t>(i));
    }
    // Writing s at the last offset is what sets the set's element size.
    set->add_field_data(std::unordered_map<std::string, std::string>{{"s", "x"}},
                        static_cast<int32_t>(element_size - 1));
    auto filter = std::make_shared<Bitmap>();
    filter->SetRange(0, filter_rows);
    return sorter_of(R"({"op":"sort","field":"v"})")->calc_topk_result(set, filter)->offsets.size();
  };
  // 9999 rows of 100,000 and 20,000 of 10,000,000 are ranked directly; 20,000 of 100,000 goes
  // through the index.
  EXPECT_EQ(probe(100000, 9999), 1u);
  EXPECT_EQ(probe(10000000, 20000), 1u);
  EXPECT_EQ(probe(100000, 20000), 0u);
}

TEST(SorterLanguage, NegativeTopkFailsTheSearch) {
  const auto set = testing::make_fixture_set();
  // A topk of -1 loads without error; the failure appears only at search time, on both the
  // unfiltered and the filtered path.
  SorterOpPtr op = sorter_of(R"({"op":"sort","field":"level","topk":-1})");
  for (const BitmapPtr& filter : {BitmapPtr(), bitmap_of({1, 2})}) {
    try {
      op->calc_topk_result(set, filter);
      ADD_FAILURE();
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), kTopkCountInvalid);
    }
  }
}

TEST(SorterLanguage, LoadCodesAndTheirLines) {
  struct Case {
    const char* json;
    int rc;
    const char* line;  // the load's own error line
  };
  // Codes group by the loader that fails: -10x for fields, -20x order, -30x center, -40x topk,
  // -50x type, -60x the final checks, and small negatives for count; a topk of 10.0 or of 2^32 is
  // refused.
  const std::vector<Case> cases = {
      {R"({"op":"sort"})", -104, "SorterOp::load_json_doc_load_fields parse failed: need field"},
      {R"({"op":"sort","field":5})", -103, "SorterOp::load_json_doc_load_fields parse failed: field not valid"},
      {R"({"op":"sort","field":["a",5]})", -101,
       "SorterOp::load_json_doc_load_fields parse failed: field array item type not valid"},
      {R"({"op":"sort","field":[]})", -102, "SorterOp::load_json_doc_load_fields parse failed: field array size not valid"},
      {R"({"op":"sort","field":"a","order":"up"})", -201,
       "SorterOp::load_json_doc_load_order_ascs parse failed: order value not valid up"},
      {R"({"op":"sort","field":"a","order":[1]})", -202,
       "SorterOp::load_json_doc_load_order_ascs parse failed: order array item type not valid"},
      {R"({"op":"sort","field":"a","order":["up"]})", -203,
       "SorterOp::load_json_doc_load_order_ascs parse failed: order array item value not valid up"},
      {R"({"op":"sort","field":"a","order":1})", -204,
       "SorterOp::load_json_doc_load_order_ascs parse failed: field not valid"},
      {R"({"op":"sort","field":"a","center":[1]})", -301,
       "SorterOp::load_json_doc_load_centers parse failed: center array item type not valid"},
      {R"({"op":"sort","field":"x","type":"center1d","center":5})", -302,
       "SorterOp::load_json_doc_load_centers parse failed: center not valid"},
      {R"({"op":"sort","field":"x","topk":10.0})", -401, "SorterOp::load_json_doc_load_topk parse failed: topk value not valid"},
      {R"({"op":"sort","field":"x","topk":4294967296})", -401,
       "SorterOp::load_json_doc_load_topk parse failed: topk value not valid"},
      {R"({"op":"sort","field":"x","type":1})", -501, "SorterOp::load_json_doc_load_type parse failed: type_val must be a string"},
      {R"({"op":"sort","field":"x","type":"center2d"})", -502,
       "SorterOp::load_json_doc_load_type parse failed: type value not valid center2d"},
      {R"({"op":"sort","field":["x","y"],"type":"center1d","center":1.0})", -601,
       "SorterOp::load_json_doc_validate parse failed: field size must be 1 in center1d type"},
      {R"({"op":"sort","field":"x","type":"center1d","center":1.0,"order":["asc","asc"]})", -602,
       "SorterOp::load_json_doc_validate parse failed: order size must be 0 or 1 in center1d type"},
      {R"({"op":"sort","field":"x","type":"center1d","center":1.0,"order":"desc"})", -603,
       "SorterOp::load_json_doc_validate parse failed: only support asc now in center1d type"},
      {R"({"op":"sort","field":"x","type":"center1d","center":[1.0,2.0]})", -604,
       "SorterOp::load_json_doc_validate parse failed: must have center value as one double in center1d type"},
      {R"({"op":"sort","field":"x","type":"center1d"})", -604,
       "SorterOp::load_json_doc_validate parse failed: must have center value as one double in center1d type"},
      {R"({"op":"sort","field":"x","order":["asc","desc"]})", -610,
       "SorterOp::load_json_doc_validate parse failed: order array size not valid"},
      {R"({"op":"sort","field":["a","b"],"order":["asc","desc","asc"]})", -611,
       "SorterOp::load_json_doc_validate parse failed: order array size not valid"},
      {R"({"op":"count","field":[1]})", -2, "SorterOp::parse_conds_ops parse failed: field array not valid"},
      {R"({"op":"count","field":5})", -3, "SorterOp::parse_conds_ops parse failed: field not valid"},
      {R"({"op":"count","gt":"1"})", -1, "CounterOp::get_json_doc get_json_int_value gt failed"},
      {R"({"op":"count","max_entry":null})", -1, "CounterOp::get_json_doc get_json_int_value max_entry failed"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    const rapidjson::Document doc = parse(c.json);
    // Every case names an op, so the operator is made before loading and the load's own code is
    // checked.
    SorterOpPtr op = make_sorter_op_by_opname(doc["op"].GetString());
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->load_json_doc(doc), c.rc) << c.json;
    const Strings lines = log.lines();
    ASSERT_FALSE(lines.empty()) << c.json;
    // Only the last log line is compared, since a failed load may log more than one line.
    EXPECT_EQ(lines.back(), std::string("error ") + c.line) << c.json;
    if (std::string(doc["op"].GetString()) == "sort") {
      EXPECT_FALSE(op->is_valid()) << c.json;
    }
  }
}

TEST(SorterLanguage, OrdersAndWriteBack) {
  struct Case {
    const char* in;
    std::vector<bool> orders;
    const char* out;
  };
  // Write-back rules seen here: no order means descending on every field; a single order, as a
  // string or one-element array, is repeated for every field; center1d defaults to ascending;
  // centers without center1d and unknown keys are dropped.
  const std::vector<Case> cases = {
      {R"({"op":"sort","field":"level"})", {false}, R"({"op":"sort","field":"level","order":"desc"})"},
      {R"({"op":"sort","field":["a","b"],"order":"asc"})", {true, true},
       R"({"op":"sort","field":["a","b"],"order":["asc","asc"]})"},
      {R"({"op":"sort","field":["a","b"],"order":["asc"]})", {true, true},
       R"({"op":"sort","field":["a","b"],"order":["asc","asc"]})"},
      {R"({"op":"sort","field":["a","b"]})", {false, false},
       R"({"op":"sort","field":["a","b"],"order":["desc","desc"]})"},
      {R"({"op":"sort","field":"x","type":"center1d","center":5.0})", {true},
       R"({"op":"sort","field":"x","type":"center1d","center":5.0,"order":"asc"})"},
      {R"({"op":"sort","field":"x","topk":7,"center":[1.5],"extra":1})", {false},
       R"({"op":"sort","field":"x","order":"desc","topk":7})"},
      {R"({"op":"count","field":["a","b"],"gt":0})", {}, R"({"op":"count","max_entry":10000,"field":["a","b"]})"},
      {R"({"op":"count","gt":2.9,"max_entry":-5})", {}, R"({"op":"count","gt":2})"},
      {R"({"op":"count","field":"t"})", {}, R"({"op":"count","max_entry":10000,"field":"t"})"},
  };
  for (const auto& c : cases) {
    SorterOpPtr op = sorter_of(c.in);
    ASSERT_NE(op, nullptr);
    if (auto* sort = dynamic_cast<SorterOp*>(op.get())) {
      EXPECT_EQ(sort->order_ascs(), c.orders) << c.in;
    }
    EXPECT_EQ(op->dump_str(), c.out) << c.in;
  }
  SorterOpPtr count = sorter_of(R"({"op":"count","gt":0})");
  // Since gt 0 is not written, reparsing the dump leaves gt at its default of -1.
  EXPECT_EQ(dynamic_cast<CounterOp&>(*sorter_of(count->dump_str())).gt(), -1);
  testing::LogCapture log;
  // A SorterOp with no fields is invalid, so dump_str returns an empty string and logs the reason.
  EXPECT_EQ(SorterOp().dump_str(), "");
  EXPECT_EQ(log.lines(), Strings{"error SorterOp::get_json_doc failed: not valid"});
}

TEST(SorterLanguage, ParsingTheSorterPart) {
  struct Case {
    const char* dsl;
    const char* op;  // null: no sorter
    Strings lines;
  };
  // A counter key takes precedence over sorter; a bare op object is itself the sorter; op names
  // are case sensitive, and a sorter that is not an object fails for lack of op.
  const std::vector<Case> cases = {
      {R"({"sorter":{"op":"sort","field":"x"}})", "sort", {}},
      {R"({"sorter":{"op":"sort","field":"x"},"counter":{"op":"count"}})", "count", {}},
      {R"({"op":"count"})", "count", {}},
      {R"({"sorter":{"op":"Sort"}})", nullptr,
       {"error make_sorter_op_by_opname failed: not support op[Sort]", "error make_sorter_op_by_opname unknown opname Sort"}},
      {R"({"sorter":5})", nullptr, {"error parse_sorter_json_doc parse failed: need op"}},
      {R"({"sorter":"x"})", nullptr, {"error parse_sorter_json_doc parse failed: need op"}},
      {R"({"sorter":{"op":"sort"}})", nullptr,
       {"error SorterOp::load_json_doc_load_fields parse failed: need field",
        "error parse_sorter_json_doc load_json_doc failed: ret -104"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    SorterOpPtr op = parse_sorter_json_doc_outter(parse(c.dsl));
    if (c.op) {
      ASSERT_NE(op, nullptr) << c.dsl;
      EXPECT_EQ(op->op_name(), c.op);
    } else {
      EXPECT_EQ(op, nullptr) << c.dsl;
    }
    EXPECT_EQ(log.lines(), c.lines) << c.dsl;
  }
  // A sorter part that does not parse fails the whole DSL.
  testing::LogCapture quiet;
  FilterOpPtr filter;
  SorterOpPtr sorter;
  // The topk of 1.0 fails the sorter load, which makes the whole DSL parse return -2 and leaves
  // sorter null.
  EXPECT_EQ(parse_dsl_ops(parse(R"({"sorter":{"op":"sort","field":"x","topk":1.0}})"), filter, sorter), -2);
  EXPECT_EQ(sorter, nullptr);
}

TEST(SorterLanguage, Counting) {
  const auto set = testing::make_fixture_set();
  // In this filter "a" has 2 rows, "b" none and "c" 5.
  const BitmapPtr filter = bitmap_of({0, 3, 4, 6, 8, 14});
  struct Case {
    const char* counter;
    BitmapPtr filter;
    const char* extra;  // null: no result at all; "": no extra JSON
  };
  // gt keeps counts strictly above it, so gt 5 drops c's 5; max_entry 1 keeps only a; with no
  // field the count is the filter size, or all 20 rows without a filter; three fields or an
  // unknown field give no result at all.
  const std::vector<Case> cases = {
      {R"({"op":"count","field":"tags"})", filter, R"({"a":2,"b":0,"c":5})"},
      {R"({"op":"count","field":"tags","gt":1})", filter, R"({"a":2,"c":5})"},
      {R"({"op":"count","field":"tags","max_entry":1})", filter, R"({"a":2})"},
      {R"({"op":"count","field":"tags","gt":5})", filter, R"({})"},
      {R"({"op":"count","field":"tags"})", nullptr, R"({"a":8,"b":6,"c":8})"},
      {R"({"op":"count","field":["type","tags"]})", bitmap_of({0, 1, 2, 4}),
       R"({"image,a":1,"image,b":1,"image,c":1,"text,a":2,"text,b":1})"},
      {R"({"op":"count","field":["type","level"]})", bitmap_of({0, 1, 2}),
       R"({"audio":0,"image":1,"image,3":1,"text":2,"text,1":1,"text,2":1,"video":0})"},
      {R"({"op":"count","field":"score"})", bitmap_of({0, 1, 2}), R"({"score":3})"},
      {R"({"op":"count"})", bitmap_of({1, 2, 3, 4, 5, 6, 7}),
       R"({"__total_count__":7})"},
      {R"({"op":"count"})", nullptr, R"({"__total_count__":20})"},
      {R"({"op":"count","field":["a","b","c"]})", filter, nullptr},
      {R"({"op":"count","field":"nope"})", filter, nullptr},
      {R"({"op":"count","field":["tags","nope"]})", filter, nullptr},
      {R"({"op":"count","field":["rank","type"]})", nullptr, ""},
  };
  for (const auto& c : cases) {
    testing::LogCapture quiet;
    SorterOpPtr op = sorter_of(c.counter);
    RecallResultPtr r = op->calc_topk_result(set, c.filter);
    if (c.extra == nullptr) {
      EXPECT_EQ(r, nullptr) << c.counter;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.counter;
    EXPECT_TRUE(r->offsets.empty());
    // An empty extra string stands for a result that exists but has no extra JSON, as for rank
    // with type.
    if (std::string(c.extra).empty()) {
      EXPECT_EQ(r->dsl_op_extra_json, nullptr) << c.counter;
    } else {
      ASSERT_NE(r->dsl_op_extra_json, nullptr) << c.counter;
      EXPECT_EQ(json_compact_text(*r->dsl_op_extra_json), c.extra) << c.counter;
    }
  }
}

TEST(SorterLanguage, MergingExtraJson) {
  RecallResult r;
  // Merging adds numbers under the same key and merges nested objects, appending new keys after
  // existing ones; null changes nothing.
  r.merge_dsl_op_extra_json(parse(R"({"n":3,"m":{"y":1},"s":"a"})"));
  r.merge_dsl_op_extra_json(parse(R"({"n":2,"m":{"x":1}})"));
  EXPECT_EQ(json_compact_text(*r.dsl_op_extra_json), R"({"n":5,"m":{"y":1,"x":1},"s":"a"})");
  r.merge_dsl_op_extra_json(parse(R"({"n":1.5})"));
  EXPECT_EQ(json_compact_text(*r.dsl_op_extra_json), R"({"n":6.5,"m":{"y":1,"x":1},"s":"a"})");
  r.merge_dsl_op_extra_json(parse("null"));
  EXPECT_EQ(json_compact_text(*r.dsl_op_extra_json), R"({"n":6.5,"m":{"y":1,"x":1},"s":"a"})");
  // A key whose new value has a different type takes the new value, and a non-object document
  // replaces the whole result.
  r.merge_dsl_op_extra_json(parse(R"({"s":{"k":1},"n":"t","m":7})"));
  EXPECT_EQ(json_compact_text(*r.dsl_op_extra_json), R"({"n":"t","m":7,"s":{"k":1}})");
  r.merge_dsl_op_extra_json(parse(R"("z")"));
  EXPECT_EQ(json_compact_text(*r.dsl_op_extra_json), R"("z")");

  struct Case {
    const char* a;
    const char* b;
    const char* sum;
  };
  // Integer sums widen past the 32-bit limit; a sum beyond the unsigned 64-bit range, or one
  // mixing -1 with the unsigned maximum, or a fraction, becomes a double.
  const std::vector<Case> sums = {
      {"2147483647", "1", "2147483648"},
      {"-5", "3", "-2"},
      {"18446744073709551615", "0", "18446744073709551615"},
      {"18446744073709551615", "1", "18446744073709552000.0"},
      {"-1", "18446744073709551615", "18446744073709552000.0"},
      {"0.25", "1", "1.25"},
  };
  for (const auto& c : sums) {
    RecallResult s;
    s.merge_dsl_op_extra_json(parse(std::string(R"({"v":)") + c.a + "}"));
    s.merge_dsl_op_extra_json(parse(std::string(R"({"v":)") + c.b + "}"));
    EXPECT_EQ(json_compact_text(*s.dsl_op_extra_json), std::string(R"({"v":)") + c.sum + "}") << c.a << "+" << c.b;
  }
}

TEST(SorterLanguage, Setters) {
  testing::LogCapture log;
  SorterOp op;
  // Setting an order before any field leaves one order for no fields, so the op is invalid until
  // the field is set and the order set again.
  op.set_order_asc(true);
  EXPECT_FALSE(op.is_valid());
  op.set_field("level");
  op.set_order_asc(true);
  EXPECT_TRUE(op.is_valid());
  op.set_topk(2);
  EXPECT_EQ(op.get_topk(), 2);
  const auto set = testing::make_fixture_set();
  // Ascending on level with topk 2 over all rows gives offsets 0 and 1.
  EXPECT_EQ(op.calc_topk_result(set, BitmapPtr())->offsets, (Offsets{0, 1}));

  SorterOp multi;
  // Unlike JSON loading, set_order_ascs does not repeat a single order, so one order for two
  // fields stays invalid.
  multi.set_order_ascs({true});
  multi.set_fields({"x", "y"});
  multi.set_order_ascs({true});
  EXPECT_FALSE(multi.is_valid());
  multi.set_order_ascs({true, false});
  EXPECT_TRUE(multi.is_valid());
  EXPECT_EQ(multi.sorter_op_type(), kMulti);

  SorterOp centre;
  centre.set_field("rank");
  // center1d supports only ascending, so the descending call leaves the op invalid.
  centre.set_center1d(false, 10);
  EXPECT_FALSE(centre.is_valid());
  centre.set_center1d(true, 10);
  EXPECT_TRUE(centre.is_valid());
  // The invalid states checked above leave four error lines in the log.
  EXPECT_EQ(log.lines().size(), 4u);

  CounterOp count;
  EXPECT_TRUE(count.is_valid());
  // The second argument acts as the gt threshold: over all rows a and c have 8 and b has 6, so
  // only a and c stay above 6.
  count.set_field("tags", 6);
  EXPECT_EQ(json_compact_text(*count.calc_topk_result(set, BitmapPtr())->dsl_op_extra_json), R"({"a":8,"c":8})");
  EXPECT_EQ(count.get_topk(), 0);
}

}  // namespace
}  // namespace vectordb
