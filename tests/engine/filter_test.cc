/*
 * Exercises the filter DSL end to end against the twenty-row fixture. parse_dsl_ops splits a DSL
 * into filter and sorter, parse_filter_json_doc builds a FilterOp tree, and calc_bitmap evaluates
 * that tree on the fixture's field-group set. Table-driven cases pair each DSL with its expected
 * row offsets, a null bitmap or a parse failure, and check runs every case through the same path.
 * Further tests pin load_json_doc return codes, log lines captured by LogCapture, the nesting
 * bound, depth parameters, the label converter's failure modes and the text written back by
 * dump_str.
 */
#include "index/detail/scalar/filter/filter_ops.h"

#include <gtest/gtest.h>

#include "engine/filter_fixture.h"
#include "engine/log_capture.h"
#include "index/detail/scalar/filter/dsl_ops.h"

namespace vectordb {
namespace {

using testing::offset_range;
using testing::offsets_of;
using Offsets = std::vector<uint32_t>;
using Strings = std::vector<std::string>;

// kRows expects a bitmap with exactly the listed offsets. kNoBitmap expects calc_bitmap to return
// null, which is not the same as an empty bitmap. kNotParsed expects parse_dsl_ops to fail.
enum class Outcome { kRows, kNoBitmap, kNotParsed };

struct FilterCase {
  const char* dsl;
  Outcome outcome;
  Offsets want = {};
};

FilterCase rows(const char* dsl, Offsets want) { return {dsl, Outcome::kRows, std::move(want)}; }
FilterCase no_bitmap(const char* dsl) { return {dsl, Outcome::kNoBitmap}; }
FilterCase not_parsed(const char* dsl) { return {dsl, Outcome::kNotParsed}; }

// Returns the document even when the text does not parse, so the tests can feed malformed JSON to
// the code under test.
rapidjson::Document parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  return doc;
}

// What a search does with the DSL's filter part.
void check(const FieldBitmapGroupSetPtr& set, const FilterCase& c) {
  const rapidjson::Document doc = parse(c.dsl);
  FilterOpPtr filter;
  SorterOpPtr sorter;
  // parse_dsl_ops accepts a bare filter object, a filter member, or a filter with a sorter; -2
  // from it means a part failed to build.
  const int rc = parse_dsl_ops(doc, filter, sorter);
  if (c.outcome == Outcome::kNotParsed) {
    EXPECT_EQ(rc, -2) << c.dsl;
    EXPECT_EQ(filter, nullptr) << c.dsl;
    return;
  }
  ASSERT_EQ(rc, 0) << c.dsl;
  ASSERT_NE(filter, nullptr) << c.dsl;
  // Each filter is evaluated with no input bitmap and with its own op_name as the parent name.
  const BitmapPtr got = filter->calc_bitmap(set, nullptr, filter->op_name());
  if (c.outcome == Outcome::kNoBitmap) {
    EXPECT_EQ(got, nullptr) << c.dsl;
  } else {
    ASSERT_NE(got, nullptr) << c.dsl;
    EXPECT_EQ(offsets_of(got), c.want) << c.dsl;
  }
}

// Rows whose type is text; row 19 has no type, so it is in none of the type sets.
const Offsets kText = {0, 1, 3, 6, 7, 10, 12, 14, 17};

TEST(FilterLanguage, FieldOperatorsOnTheFixture) {
  testing::LogCapture quiet;
  const auto set = testing::make_fixture_set();
  // Must on a path matches the path and all its descendants, so /a gives 0, 1, 2, 5, 7, 12, 13,
  // 17, 19. Adding -d=0 keeps only /a itself (0, 5, 13), and -d=1 adds one level (the /a/b rows 1,
  // 7, 17). A path without its leading slash, such as a/b, matches like /a/b.
  const std::vector<FilterCase> cases = {
      rows(R"({"op":"must","field":"type","conds":["text"]})", kText),
      rows(R"({"filter":{"op":"must","field":"type","conds":["text"]}})", kText),
      rows(R"({"filter":{"op":"must","field":"type","conds":["text"]},"sorter":{"op":"count"}})", kText),
      rows(R"({"op":"must","field":"type","conds":["image","video"]})", {2, 4, 5, 8, 9, 11, 15, 16, 18}),
      rows(R"({"op":"must","field":["type","name"],"conds":["audio"]})", {13}),
      no_bitmap(R"({"op":"must","field":"type","conds":["nope"]})"),
      no_bitmap(R"({"op":"must","field":"type","conds":[]})"),
      no_bitmap(R"({"op":"must","field":"type","conds":"text"})"),
      rows(R"({"op":"must","field":"type","conds":["nope","nope2"]})", {}),
      rows(R"({"op":"must","field":"level","conds":[3,5]})", {2, 4}),
      rows(R"({"op":"must","field":"tags","conds":["b"]})", {1, 2, 9, 10, 13, 16}),
      rows(R"({"op":"must","field":"path","conds":["/a"]})", {0, 1, 2, 5, 7, 12, 13, 17, 19}),
      rows(R"({"op":"must","field":"path","conds":["/a"],"para":"-d=0"})", {0, 5, 13}),
      rows(R"({"op":"must","field":"path","conds":["/a"],"para":" -d = 1 "})", {0, 1, 5, 7, 13, 17}),
      rows(R"({"op":"must","field":"path","conds":["a/b"]})", {1, 2, 7, 12, 17, 19}),
      rows(R"({"op":"must","field":"path","conds":["/"]})", offset_range(0, 20)),
      rows(R"({"op":"must","field":"path","conds":["/"],"para":"-d=0"})", {10}),
      rows(R"({"op":"must_not","field":"type","conds":["text"]})", {2, 4, 5, 8, 9, 11, 13, 15, 16, 18, 19}),
      rows(R"({"op":"must_not","field":"type","conds":[]})", offset_range(0, 20)),
      rows(R"({"op":"must_not","field":"path","conds":["/a/b"]})",
           {0, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 18}),
      rows(R"({"op":"must_not","field":"path","conds":["a/b"]})",
           {0, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 18}),
      rows(R"({"op":"range","field":"level","gte":1,"lt":3})", {0, 1}),
      rows(R"({"op":"range","field":"level","center":[5],"radius":2})", {2, 3, 4, 5, 6}),
      rows(R"({"op":"range","field":"level","center":[5]})", {4}),
      rows(R"({"op":"range","field":"level","center":[5],"radius":2,"gte":4})", {3, 4, 5, 6}),
      rows(R"({"op":"range","field":"score","gt":10.5})", offset_range(11, 20)),
      rows(R"({"op":"range_out","field":"level","gte":1,"lte":3})", offset_range(3, 20)),
      no_bitmap(R"({"op":"range","field":"level","gt":100})"),
      no_bitmap(R"({"op":"range","field":"nope","gt":1})"),
      rows(R"({"op":"geo_range","field":["x","y"],"center":[0,0],"radius":1})", {0, 1, 5, 6, 10}),
      rows(R"({"op":"range_out","field":["x","y"],"center":[0,0],"radius":1})", {0, 1, 5, 6, 10}),
      no_bitmap(R"({"op":"geo_range","field":["x","y"],"center":[0,0]})"),
      rows(R"({"op":"label_in","labels":[1003,1005,99999]})", {3, 5}),
      no_bitmap(R"({"op":"label_in","labels":[99999,-1]})"),
      rows(R"({"op":"prefix","field":"type","prefix":"te"})", kText),
      rows(R"({"op":"prefix","field":"path","prefix":"a/b"})", {1, 2, 7, 12, 17, 19}),
      rows(R"({"op":"contains","field":"type","substring":"ide"})", {5, 9, 16}),
      no_bitmap(R"({"op":"contains","field":"type","substring":""})"),
      rows(R"j({"op":"regex","field":"type","pattern":"^(au|vi)"})j", {5, 9, 13, 16}),
      no_bitmap(R"({"op":"regex","field":"type","pattern":"(unclosed"})"),
  };
  // Range cases: center 5 with radius 2 covers levels 3 to 7, which are rows 2 to 6, and an
  // explicit gte 4 narrows that to rows 3 to 6. A center without a radius matches level 5 alone,
  // row 4. Score gt 10.5 leaves out row 10 itself, giving rows 11 to 19. In the geo cases the edge
  // is included: (1,0), (-1,0) and (0,-1) lie at distance 1 and are kept, while (1,1) is not.
  for (const auto& c : cases) check(set, c);
}

TEST(FilterLanguage, LogicOperatorsOnTheFixture) {
  testing::LogCapture quiet;
  const auto set = testing::make_fixture_set();
  // Under and, must_not subtracts exact values. The text rows with path exactly /a/b are 1, 7 and
  // 17, so removing them leaves 0, 3, 6, 10, 12, 14; row 12 at /a/b/c stays, and the slashless a/b
  // removes nothing. With tags a or b excluded, only the text rows tagged c alone remain: 3, 6 and
  // 14.
  const std::vector<FilterCase> cases = {
      rows(R"({"op":"and","conds":[{"op":"must","field":"type","conds":["text"]},
                                   {"op":"range","field":"level","gte":5}]})",
           {6, 7, 10, 12, 14, 17}),
      rows(R"({"op":"and","conds":[{"op":"must","field":"tags","conds":["a"]},
                                   {"op":"must_not","field":"type","conds":["text"]}]})",
           {4, 15}),
      // Under "and" must_not removes exact values only.
      rows(R"({"op":"and","conds":[{"op":"must","field":"type","conds":["text"]},
                                   {"op":"must_not","field":"path","conds":["a/b"]}]})",
           kText),
      rows(R"({"op":"and","conds":[{"op":"must","field":"type","conds":["text"]},
                                   {"op":"must_not","field":"path","conds":["/a/b"]}]})",
           {0, 3, 6, 10, 12, 14}),
      rows(R"({"op":"and","conds":[{"op":"must","field":"type","conds":["text"]},
                                   {"op":"must_not","field":"tags","conds":["a","b"]}]})",
           {3, 6, 14}),
      rows(R"({"op":"or","conds":[{"op":"must","field":"type","conds":["audio"]},
                                  {"op":"must","field":"type","conds":["nope"]}]})",
           {13}),
      rows(R"({"op":"or","conds":[{"op":"must","field":"type","conds":["nope"]},
                                  {"op":"must","field":"type","conds":["audio"]}]})",
           {13}),
      no_bitmap(R"({"op":"or","conds":[{"op":"must","field":"type","conds":["nope"]},
                                       {"op":"must","field":"type","conds":["nope2"]}]})"),
      no_bitmap(R"({"op":"and","conds":[{"op":"must","field":"type","conds":["text"]},
                                        {"op":"must","field":"type","conds":["nope"]}]})"),
      rows(R"({"op":"and","ignore_empty_condition":true,
               "conds":[{"op":"must","field":"type","conds":["nope"]},
                        {"op":"must","field":"type","conds":["text"]},
                        {"op":"range","field":"level","lte":7}]})",
           {0, 1, 3, 6}),
      no_bitmap(R"({"op":"and","ignore_empty_condition":"true",
                    "conds":[{"op":"must","field":"type","conds":["text"]},
                             {"op":"must","field":"type","conds":["nope"]}]})"),
      rows(R"({"op":"and","conds":[{"op":"must","field":"type","conds":["audio"]},
                                   {"op":"must","field":"type","conds":["video"]}]})",
           {}),
      rows(R"({"op":"or","conds":[{"op":"must","field":"type","conds":["audio"]},
                                  {"op":"and","conds":[{"op":"must","field":"tags","conds":["c"]},
                                                       {"op":"range","field":"level","lte":4}]}]})",
           {3, 13}),
      rows(R"({"op":"or","conds":[{"op":"must_not","field":"type","conds":["text","image"]},
                                  {"op":"label_in","labels":[1000]}]})",
           {0, 5, 9, 13, 16, 19}),
      not_parsed(R"({"op":"AND","conds":[{"op":"must","field":"type","conds":["text"]}]})"),
      not_parsed(R"({"x":1})"),
      not_parsed(R"({"filter":"must"})"),
      not_parsed(R"({"op":"and","conds":[{"op":"must","field":"type"}]})"),
  };
  // An and with an empty child gives no bitmap unless ignore_empty_condition is the JSON boolean
  // true. With it, the empty child is skipped and the text rows with level at most 7 remain: 0, 1,
  // 3, 6. The string "true" does not count. An and of two disjoint sets gives an empty bitmap, not
  // null. An or with one empty child still gives the other child's rows in either order, and with
  // both children empty gives no bitmap. Op names are case-sensitive.
  for (const auto& c : cases) check(set, c);
}

TEST(FilterLanguage, DividingTheDsl) {
  struct Case {
    const char* text;
    int rc;
    bool filter;
    bool sorter;
  };
  // parse_and_precheck_op_parts looks only at the top level. Empty filter and sorter objects pass,
  // a top-level op counts as a filter, and anything that is not an object returns -1 with both
  // flags false.
  const std::vector<Case> cases = {
      {R"({"filter":{},"sorter":{}})", 0, true, true}, {R"({"filter":{}})", 0, true, false},
      {R"({"sorter":{}})", 0, false, true},            {R"({"op":"must"})", 0, true, false},
      {R"([1])", -1, false, false},                    {R"({"op":)", -1, false, false},
      {R"("text")", -1, false, false},
  };
  for (const auto& c : cases) {
    // Both flags start true, so the cases show that the function writes false where a part is
    // absent.
    bool has_filter = true, has_sorter = true;
    EXPECT_EQ(parse_and_precheck_op_parts(parse(c.text), has_filter, has_sorter), c.rc) << c.text;
    EXPECT_EQ(has_filter, c.filter) << c.text;
    EXPECT_EQ(has_sorter, c.sorter) << c.text;
  }
  FilterOpPtr filter;
  SorterOpPtr sorter;
  testing::LogCapture quiet;
  EXPECT_EQ(parse_dsl_ops(parse(R"({"sorter":{"op":"count"}})"), filter, sorter), 0);
  EXPECT_EQ(filter, nullptr);
  EXPECT_NE(sorter, nullptr);
  // A valid filter next to a sorter that is not an object fails the whole DSL with -2 and leaves
  // filter null.
  EXPECT_EQ(parse_dsl_ops(parse(R"({"filter":{"op":"must","field":"t","conds":["a"]},"sorter":5})"),
                          filter, sorter),
            -2);
  EXPECT_EQ(filter, nullptr);
  // A top-level array fails the precheck, which parse_dsl_ops reports as -1.
  EXPECT_EQ(parse_dsl_ops(parse("[]"), filter, sorter), -1);
}

struct LogCase {
  const char* dsl;
  Strings lines;
};

TEST(FilterLanguage, ParseFailuresAndTheirLines) {
  // The log lines carry rapidjson type numbers: 3 object, 5 string, 6 number. Failures in nested
  // ops log innermost first, and each enclosing logic op adds a warning for its child plus an
  // error with code -4. Missing conds is -1, a non-array -2, an empty array -2 and a non-object
  // element -3. A DSL with neither op nor filter fails without any line.
  const std::vector<LogCase> cases = {
      {R"({"x":1})", {}},
      {R"({"filter":"must"})", {"warning parse_filter_json_doc failed: expected JSON object, got type 5"}},
      {R"({"op":5})", {"warning parse_filter_json_doc failed: field 'op' must be string, got type 6"}},
      {R"({"op":"AND","conds":[]})",
       {"warning Unsupported filter op 'AND'. Supported ops: and, or, must, must_not, range, geo_range, "
        "range_out, label_in, prefix, contains, regex"}},
      {R"({"op":"and","conds":[]})",
       {"warning LogicOpBase 'and' parse_conds_ops: empty 'conds' array",
        "error parse_filter_json_doc: op 'and' load_json_doc failed with error code -2"}},
      {R"({"op":"or"})",
       {"warning LogicOpBase 'or' parse_conds_ops failed: missing required field 'conds'",
        "error parse_filter_json_doc: op 'or' load_json_doc failed with error code -1"}},
      {R"({"op":"or","conds":{}})",
       {"warning LogicOpBase 'or' parse_conds_ops failed: field 'conds' must be array, got type 3",
        "error parse_filter_json_doc: op 'or' load_json_doc failed with error code -2"}},
      {R"({"op":"or","conds":[1]})",
       {"warning LogicOpBase 'or' parse_conds_ops failed: conds[0] must be object, got type 6",
        "error parse_filter_json_doc: op 'or' load_json_doc failed with error code -3"}},
      {R"({"op":"and","conds":[{"op":"or","conds":[{"op":"must","field":"t"}]}]})",
       {"error parse_filter_json_doc: op 'must' load_json_doc failed with error code -3",
        "warning LogicOpBase 'or' parse_conds_ops failed: conds[0] parse failed",
        "error parse_filter_json_doc: op 'or' load_json_doc failed with error code -4",
        "warning LogicOpBase 'and' parse_conds_ops failed: conds[0] parse failed",
        "error parse_filter_json_doc: op 'and' load_json_doc failed with error code -4"}},
      {R"({"op":"range","field":"level","radius":-1,"center":[1]})",
       {"error parse_filter_json_doc: op 'range' validation failed after loading"}},
      // A DSL text is never taken as a format string.
      {R"({"op":"{}{:x}%s"})",
       {"warning Unsupported filter op '{}{:x}%s'. Supported ops: and, or, must, must_not, range, "
        "geo_range, range_out, label_in, prefix, contains, regex"}},
  };
  // Each case gets its own capture, so lines from one case do not leak into the next.
  for (const auto& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(parse_filter_json_doc_outter(parse(c.dsl)), nullptr) << c.dsl;
    EXPECT_EQ(log.lines(), c.lines) << c.dsl;
  }
}

TEST(FilterLanguage, NestingIsBounded) {
  testing::LogCapture quiet;
  // Builds the given number of nested and ops around one must leaf. With kMaxFilterDepth levels it
  // parses and evaluates to the text rows; one more level is refused.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"op":"and","conds":[)";
    text += R"({"op":"must","field":"type","conds":["text"]})";
    for (int i = 0; i < levels; ++i) text += "]}";
    return text;
  };
  const auto set = testing::make_fixture_set();
  FilterOpPtr deep = parse_filter_json_doc(parse(nested(kMaxFilterDepth)));
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(offsets_of(deep->calc_bitmap(set, nullptr, deep->op_name())), kText);
  EXPECT_EQ(parse_filter_json_doc(parse(nested(kMaxFilterDepth + 1))), nullptr);
}

struct LoadCase {
  const char* json;
  int rc;
};

TEST(FilterLanguage, LoadCodes) {
  testing::LogCapture quiet;
  // For must: no field is -1, a field that is not a string or a list of strings -2, no conds -3, a
  // string after a number -6, a number or bool after a string -5, and a fractional, null or
  // beyond-int64 cond -7. For range: no bound is -4, an empty or non-array center -3, and a center
  // whose length differs from the field count -4 (-5 for geo_range).
  const std::vector<LoadCase> cases = {
      {R"({"op":"must","field":"type","conds":[]})", 0},
      {R"({"op":"must","field":"type"})", -3},
      {R"({"op":"must"})", -1},
      {R"({"op":"must","field":5,"conds":[]})", -2},
      {R"({"op":"must","field":[5],"conds":[]})", -2},
      {R"({"op":"must","field":"t","conds":[1,"2"]})", -6},
      {R"({"op":"must","field":"t","conds":["2",1]})", -5},
      {R"({"op":"must","field":"t","conds":["2",true]})", -5},
      {R"({"op":"must","field":"t","conds":[1.5]})", -7},
      {R"({"op":"must","field":"t","conds":[null]})", -7},
      {R"({"op":"must","field":"t","conds":[18446744073709551615]})", -7},
      {R"({"op":"must","field":"t","conds":["a"],"para":5})", -1},
      {R"({"op":"must","field":"t","conds":["a"],"para":"-d=x"})", -1},
      {R"({"op":"must_not","field":"t","conds":["a"],"para":"-d=99999999999"})", -1},
      {R"({"op":"range","field":"level"})", -4},
      {R"({"op":"range"})", -1},
      {R"({"op":"range","field":[]})", -2},
      {R"({"op":"range","field":"level","center":[]})", -3},
      {R"({"op":"range","field":"level","center":5})", -3},
      {R"({"op":"range","field":"level","center":["a"]})", -1},
      {R"({"op":"range","field":"level","gt":"1"})", -1},
      {R"({"op":"range","field":"level","center":[1,2]})", -4},
      {R"({"op":"geo_range","field":["x","y"],"center":[0]})", -5},
      {R"({"op":"geo_range","field":["x","y","z"],"center":[0,0]})", -5},
      {R"({"op":"label_in"})", -3},
      {R"({"op":"label_in","labels":[]})", -4},
      {R"({"op":"label_in","labels":[1.0]})", -8},
      {R"({"op":"prefix","field":["name"],"prefix":"a"})", -2},
      {R"({"op":"prefix","prefix":"a"})", -1},
      {R"({"op":"prefix","field":"name"})", -3},
      {R"({"op":"contains","field":"name","substring":5})", -4},
      {R"({"op":"regex","field":"name","pattern":"a"})", 0},
  };
  for (const auto& c : cases) {
    const rapidjson::Document doc = parse(c.json);
    // The op is made from its name first, so these codes come from load_json_doc alone; every
    // case's op name must be known to make_filter_op_by_opname.
    FilterOpPtr op = make_filter_op_by_opname(doc["op"].GetString());
    ASSERT_NE(op, nullptr) << c.json;
    EXPECT_EQ(op->load_json_doc(doc), c.rc) << c.json;
  }
}

TEST(FilterLanguage, ConditionsAndDepths) {
  testing::LogCapture quiet;
  struct CondCase {
    const char* conds;
    Strings strings;
    std::vector<int64_t> ints;
  };
  // Bool conds become 1 and 0 in both lists; string conds fill only the string list.
  const std::vector<CondCase> conds = {
      {"[1,true]", {"1", "1"}, {1, 1}},
      {"[-3]", {"-3"}, {-3}},
      {"[false,7]", {"0", "7"}, {0, 7}},
      {R"(["a","b"])", {"a", "b"}, {}},
  };
  for (const auto& c : conds) {
    MustOp op;
    ASSERT_EQ(op.load_json_doc(parse(std::string(R"({"op":"must","field":"t","conds":)") + c.conds + "}")), 0);
    EXPECT_EQ(op.str_conds(), c.strings) << c.conds;
    EXPECT_EQ(op.int_conds(), c.ints) << c.conds;
  }

  struct ParaCase {
    const char* para;  // the member's JSON value; null: no member
    int32_t depth;
    Strings lines;
  };
  // A depth of -1 means none was given, and -2 means a failed parse. The value is capped at 50, a
  // negative becomes -1, trailing text after the digits is ignored (3x gives 3), and only the
  // first array element is read. An empty string, an empty array or a non-string element gives -1
  // without a line.
  const std::vector<ParaCase> paras = {
      {nullptr, -1, {}},
      {R"("-d=2")", 2, {}},
      {R"(" -d = 3 ")", 3, {}},
      {R"("-d=70")", 50, {}},
      {R"("-d=-4")", -1, {}},
      {R"("-d=3x")", 3, {}},
      {R"("-d=x")", -2, {"error parse_dir_semantic_para: depth_ stoi failed from para string: -d=x"}},
      {R"("-d=99999999999")", -2,
       {"error parse_dir_semantic_para: depth_ stoi failed from para string: -d=99999999999"}},
      {R"("d=2")", -1, {"warning parse_dir_semantic_para: invalid 'para' content: [d=2]. It will be ignored."}},
      {R"(["-d=1","-d=2"])", 1,
       {"warning parse_dir_semantic_para: 'para' array has multiple values, only the first one is used."}},
      {R"([])", -1, {}},
      {R"([5])", -1, {}},
      {R"("")", -1, {}},
      {"5", -2, {"error parse_dir_semantic_para: 'para' must be a string or array of strings."}},
  };
  for (const auto& c : paras) {
    testing::LogCapture log;
    // A null para builds an empty object, which tests the member's absence.
    const std::string json = c.para ? std::string(R"({"para":)") + c.para + "}" : "{}";
    EXPECT_EQ(parse_dir_semantic_para(parse(json)), c.depth) << json;
    EXPECT_EQ(log.lines(), c.lines) << json;
  }
}

TEST(FilterLanguage, LabelInAndItsConverter) {
  testing::LogCapture log;
  auto set = testing::make_fixture_set();
  LabelInOp op;
  // -1 is stored as the largest uint64, which the fixture converter drops, so only 1001 finds a
  // row.
  ASSERT_EQ(op.load_json_doc(parse(R"({"op":"label_in","labels":[-1,1001]})")), 0);
  EXPECT_EQ(op.labels(), (std::vector<uint64_t>{18446744073709551615ull, 1001}));
  EXPECT_FALSE(op.need_materialized_index());
  EXPECT_EQ(offsets_of(op.calc_bitmap(set, nullptr, "label_in")), Offsets{1});

  // A converter that throws a std::exception logs its what() text, and any other throw logs an
  // unknown exception. A converter that returns false, or no converter at all, also gives null but
  // logs nothing, as the two expected lines show.
  set->convert_label_u64_to_offset = [](const std::vector<uint64_t>&, std::vector<uint32_t>&) -> bool {
    throw std::runtime_error("index gone");
  };
  EXPECT_EQ(op.calc_bitmap(set, nullptr, "label_in"), nullptr);
  set->convert_label_u64_to_offset = [](const std::vector<uint64_t>&, std::vector<uint32_t>&) -> bool {
    throw 5;
  };
  EXPECT_EQ(op.calc_bitmap(set, nullptr, "label_in"), nullptr);
  set->convert_label_u64_to_offset = [](const std::vector<uint64_t>&, std::vector<uint32_t>&) { return false; };
  EXPECT_EQ(op.calc_bitmap(set, nullptr, "label_in"), nullptr);
  set->convert_label_u64_to_offset = nullptr;
  EXPECT_EQ(op.calc_bitmap(set, nullptr, "label_in"), nullptr);
  EXPECT_EQ(log.lines(), (Strings{"error LabelInOp: convert_label_u64_to_offset exception: index gone",
                                  "error LabelInOp: convert_label_u64_to_offset unknown exception"}));
}

TEST(FilterLanguage, WriteBack) {
  testing::LogCapture quiet;
  struct Case {
    const char* in;
    const char* out;
  };
  // dump_str normalises its output. True becomes 1, and range numbers are written as doubles. A
  // center and radius are also written as gte and lte bounds: 0.1 plus or minus 1 gives -0.9 and
  // 1.1, with the center showing float32 rounding. geo_range is written as range with gt and lt
  // bounds, label -1 as the largest uint64, and prefix gains an empty conds. The and case keeps
  // ignore_empty_condition after conds, while the or case writes no such flag.
  const std::vector<Case> cases = {
      {R"({"op":"must","field":"t","conds":[1,2]})", R"({"op":"must","field":"t","conds":[1,2]})"},
      {R"({"op":"must","field":"t","conds":[true]})", R"({"op":"must","field":"t","conds":[1]})"},
      {R"({"op":"must_not","field":["a","b"],"conds":["x"]})",
       R"({"op":"must_not","field":["a","b"],"conds":["x"]})"},
      {R"({"op":"range","field":"v","gt":0.1})", R"({"op":"range","field":"v","gt":0.1})"},
      {R"({"op":"range","field":"v","center":[0.1],"radius":1})",
       R"({"op":"range","field":"v","gte":-0.9,"lte":1.1,"center":[0.10000000149011612],"radius":1.0})"},
      {R"({"op":"geo_range","field":["x","y"],"center":[1,2],"radius":3})",
       R"({"op":"range","field":["x","y"],"gt":-3.4028234663852886e38,"lt":3.4028234663852886e38,)"
       R"("center":[1.0,2.0],"radius":3.0})"},
      {R"({"op":"range_out","field":"v","gte":1,"lte":3})", R"({"op":"range_out","field":"v","gte":1.0,"lte":3.0})"},
      {R"({"op":"label_in","labels":[-1,7]})", R"({"op":"label_in","labels":[18446744073709551615,7]})"},
      {R"({"op":"prefix","field":"t","prefix":"ab"})", R"({"op":"prefix","field":"t","conds":[],"prefix":"ab"})"},
      {R"({"op":"and","ignore_empty_condition":true,"conds":[{"op":"must","field":"t","conds":["a"]}]})",
       R"({"op":"and","conds":[{"op":"must","field":"t","conds":["a"]}],"ignore_empty_condition":true})"},
      {R"({"op":"or","ignore_empty_condition":true,"conds":[{"op":"regex","field":"t","pattern":"a"}]})",
       R"({"op":"or","conds":[{"op":"regex","field":"t","conds":[],"pattern":"a"}]})"},
  };
  for (const auto& c : cases) {
    FilterOpPtr op = parse_filter_json_doc(parse(c.in));
    ASSERT_NE(op, nullptr) << c.in;
    EXPECT_EQ(op->dump_str(), c.out) << c.in;
    // What is written back reads back to the same text.
    FilterOpPtr again = parse_filter_json_doc(parse(op->dump_str()));
    ASSERT_NE(again, nullptr) << c.out;
    EXPECT_EQ(again->dump_str(), c.out);
  }
  // An op with nothing loaded writes an empty string, not an empty object.
  EXPECT_EQ(AndOp().dump_str(), "");
  EXPECT_EQ(MustOp().dump_str(), "");
}

TEST(FilterLanguage, NumberReaders) {
  testing::LogCapture log;
  struct Case {
    const char* json;
    int rc;
    double d;
    int64_t i;
  };
  // Both readers take integers and doubles. The int reader truncates toward zero (2.5 gives 2,
  // -2.7 gives -2) and clamps 1e300 to INT64_MAX. A value above int64, a string, a bool or null
  // returns -1 and leaves the output at its sentinel 42.
  const std::vector<Case> cases = {
      {"3", 0, 3.0, 3},
      {"2.5", 0, 2.5, 2},
      {"-2.7", 0, -2.7, -2},
      {"-9223372036854775808", 0, -9223372036854775808.0, INT64_MIN},
      {"1e300", 0, 1e300, INT64_MAX},
      {"18446744073709551615", -1, 42, 42},
      {R"("3")", -1, 42, 42},
      {"true", -1, 42, 42},
      {"null", -1, 42, 42},
  };
  for (const auto& c : cases) {
    const rapidjson::Document doc = parse(c.json);
    double d = 42;
    int64_t i = 42;
    EXPECT_EQ(get_json_double_value(doc, d), c.rc) << c.json;
    EXPECT_EQ(get_json_int_value(doc, i), c.rc) << c.json;
    EXPECT_EQ(d, c.d) << c.json;
    EXPECT_EQ(i, c.i) << c.json;
  }
  const Strings lines = log.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "warning get_json_double_value failed: expected Double or Int64, got type 6");
  EXPECT_EQ(lines[1], "warning get_json_int_value failed: expected Double or Int64, got type 6");
  EXPECT_EQ(lines[4], "warning get_json_double_value failed: expected Double or Int64, got type 2");
}

TEST(FilterLanguage, SettersAndNeeds) {
  const auto set = testing::make_fixture_set();
  RangeOp range;
  range.set_field("level");
  // A RangeOp with a field but no bound is not valid. set_greater_than with false leaves out 18
  // itself, keeping levels 19 and 20, which are rows 18 and 19.
  EXPECT_FALSE(range.is_valid());
  range.set_greater_than(18, false);
  EXPECT_TRUE(range.is_valid());
  EXPECT_EQ(offsets_of(range.calc_bitmap(set, nullptr, "range")), (Offsets{18, 19}));
  RangeOp geo;
  // Before any fields are set, a one-value center gives -1 and a two-value one -2. Once two fields
  // are set, a zero radius gives -3 and radius 1 succeeds.
  EXPECT_EQ(geo.set_center_radius(std::vector<double>{0}, 1.0), -1);
  EXPECT_EQ(geo.set_center_radius(std::vector<double>{0, 0}, 1.0), -2);
  geo.set_fields({"x", "y"});
  EXPECT_EQ(geo.set_center_radius(std::vector<float>{0, 0}, 0.0f), -3);
  EXPECT_EQ(geo.set_center_radius(std::vector<float>{0, 0}, 1.0f), 0);
  EXPECT_EQ(offsets_of(geo.calc_bitmap(set, nullptr, "range")), (Offsets{0, 1, 5, 6, 10}));

  auto and_op = std::make_shared<AndOp>();
  auto labels = std::make_shared<LabelInOp>();
  // add_cond drops a null child. need_materialized_index is false while the only child is
  // label_in, and true once a must joins.
  and_op->add_cond(labels);
  and_op->add_cond(nullptr);
  EXPECT_EQ(and_op->conds().size(), 1u);
  EXPECT_FALSE(and_op->need_materialized_index());
  and_op->add_cond(std::make_shared<MustOp>());
  EXPECT_TRUE(and_op->need_materialized_index());
  EXPECT_FALSE(and_op->is_noop());
  // An unknown parent name gives no bitmap.
  auto input = std::make_shared<Bitmap>();
  EXPECT_EQ(range.calc_bitmap(set, input, "xor"), nullptr);
}

}  // namespace
}  // namespace vectordb
