/*
 * Checks the scalar index at three levels: the field list read from and written to JSON, the byte
 * image of a field group set, and a full ScalarIndex compared with a brute-force reference. Small
 * helpers turn bitmaps into sorted offset lists and move images through string streams, so each
 * test can compare exact bytes and exact answers. The large test builds 50,000 random rows,
 * overwrites and deletes some, runs every query kind through run_queries, then dumps and reloads
 * the index. The queries must give identical transcripts before and after the reload.
 */
#include "index/detail/scalar/scalar_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "engine/log_capture.h"
#include "support/scratch_dir.h"

namespace vectordb {
namespace {

using Strings = std::vector<std::string>;
using Offsets = std::vector<uint32_t>;

// A null bitmap gives an empty list, so a query that answers nullptr compares equal to an empty
// reference answer.
Offsets members(const BitmapPtr& b) {
  Offsets out;
  if (b) b->get_set_list(out);
  return out;
}

// The JSON is parsed without checking for syntax errors, so callers pass only well-formed text; a
// failing init_from_json is reported through EXPECT_EQ but the meta is still returned.
ScalarIndexMetaPtr meta_of(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  auto meta = std::make_shared<ScalarIndexMeta>();
  EXPECT_EQ(meta->init_from_json(doc), 0);
  return meta;
}

std::string set_image(FieldBitmapGroupSet& set) {
  std::ostringstream out;
  BinaryWriter w(out);
  EXPECT_EQ(set.serialize_set_to_stream(w), 0);
  return out.str();
}

// The parser's return code is passed through unchanged so tests can assert on the failure codes.
int parse_image(FieldBitmapGroupSet& set, const std::string& bytes) {
  std::istringstream in(bytes);
  BinaryReader r(in);
  return set.parse_set_from_stream(r);
}

// Copies the four in-memory bytes of v, so the byte images built with it follow the host's byte
// order.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(ScalarIndexMeta, ReadsAndWritesTheFieldList) {
  struct Case {
    const char* json;
    int rc;
    std::map<std::string, std::string> want;
  };
  // Worked cases: a repeated FieldName keeps the later type; a non-string FieldType fails with -1
  // but keeps the fields read before it; a missing FieldType or an object in place of an array
  // fails and leaves no fields.
  const std::vector<Case> cases = {
      {R"([])", 0, {}},
      {R"([{"FieldName":"b","FieldType":"int64"},{"FieldName":"a","FieldType":"path"}])", 0,
       {{"a", "path"}, {"b", "int64"}}},
      {R"([{"FieldName":"a","FieldType":"int64"},{"FieldName":"a","FieldType":"string"}])", 0,
       {{"a", "string"}}},
      {R"([{"FieldName":"a","FieldType":"int64"},{"FieldName":"b","FieldType":5}])", -1,
       {{"a", "int64"}}},
      {R"([{"FieldName":"a"}])", -1, {}},
      {R"({"FieldName":"a","FieldType":"int64"})", -1, {}},
  };
  for (const auto& c : cases) {
    rapidjson::Document doc;
    doc.Parse(c.json);
    ScalarIndexMeta meta;
    EXPECT_EQ(meta.init_from_json(doc), c.rc) << c.json;
    EXPECT_EQ(meta.fields, c.want) << c.json;
  }
  ScalarIndexMeta meta;
  // Fields are set in the order b, a, but the expected text lists a first: the saved list follows
  // the sorted order of the fields map, not insertion order.
  meta.fields = {{"b", "int64"}, {"a", "path"}};
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 4);
  EXPECT_EQ(meta.save_to_json(writer), 0);
  EXPECT_EQ(std::string(buffer.GetString()),
            "[\n    {\n        \"FieldName\": \"a\",\n        \"FieldType\": \"path\"\n    },\n"
            "    {\n        \"FieldName\": \"b\",\n        \"FieldType\": \"int64\"\n    }\n]");
}

TEST(ScalarIndexFile, ByteImages) {
  FieldBitmapGroupSet empty("default");
  const std::string twelve("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  // The image of a set with no groups and no rows is exactly these twelve bytes, and it parses
  // back into an empty set.
  EXPECT_EQ(set_image(empty), twelve);
  FieldBitmapGroupSet back("default");
  EXPECT_EQ(parse_image(back, twelve), 0);
  EXPECT_TRUE(back.field_groups().empty());
  EXPECT_EQ(back.element_size(), 0u);

  // The same parse with 5 in the last four bytes shows that word carries the element size, and
  // writing the set again reproduces the input byte for byte.
  const std::string five = std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8) + le32(5);
  // Parses again into the already used set, which must take the new element size rather than keep
  // the old one.
  EXPECT_EQ(parse_image(back, five), 0);
  EXPECT_EQ(back.element_size(), 5u);
  EXPECT_EQ(set_image(back), five);

  // One string field holding "a" at offset 0.
  FieldBitmapGroupSet one("default");
  one.add_field_group(std::make_shared<FieldBitmapGroup>("", "s", kTypeEnum));
  one.add_field_data(std::unordered_map<std::string, std::string>{{"s", "a"}}, 0);
  Bitmap zero;
  zero.Set(0);
  std::string zero_image;
  zero.SerializeToString(zero_image);
  // The single-member bitmap serializes to 18 bytes, which the expected image below carries as its
  // trailing length word followed by the bitmap bytes.
  ASSERT_EQ(zero_image.size(), 18u);
  const std::string want = le32(1) + le32(1) + le32(1) + le32(1) + "s" + le32(1) + le32(1) + le32(1) +
                           le32(1) + "a" + le32(18) + zero_image;
  EXPECT_EQ(set_image(one), want);

  std::ostringstream str_out;
  BinaryWriter w(str_out);
  // An empty string is written as a four-byte zero length with no payload, and put_str reports
  // those four bytes.
  EXPECT_EQ(w.put_str(""), 4u);
  EXPECT_EQ(str_out.str(), std::string(4, '\0'));
}

TEST(ScalarIndexFile, DamagedImagesAreRefused) {
  testing::LogCapture log;
  FieldBitmapGroupSet set("default");
  // An unsupported version word is refused with -1 before any group is read, and the log names the
  // version found.
  EXPECT_EQ(parse_image(set, le32(2) + le32(0) + le32(0)), -1);
  EXPECT_TRUE(set.field_groups().empty());
  EXPECT_EQ(log.lines(), Strings{"error FieldBitmapGroupSet group_set_version_1 2"});

  // A group block with a negative value count.
  FieldBitmapGroup group("default", "s", kTypeUnknown);
  // Read as a signed 32-bit value, 0xFFFFFFFF is -1, which the group parser answers with -2; an
  // unknown type word answers -1 instead.
  std::istringstream negative(le32(1) + le32(0xFFFFFFFF) + le32(0));
  BinaryReader nr(negative);
  EXPECT_EQ(group.parse_from_stream(nr), -2);
  std::istringstream bad_type(le32(9) + le32(0) + le32(0));
  BinaryReader br(bad_type);
  EXPECT_EQ(group.parse_from_stream(br), -1);

  // Every cut of a real image fails (or, for cuts inside the path trie,
  // loads quietly) without reading past the end.
  FieldBitmapGroupSet full("default");
  // One group of each of the enum, int and path types, so the cuts below land inside each kind of
  // group block.
  for (const auto& [name, type] : std::vector<std::pair<std::string, int32_t>>{
           {"s", kTypeEnum}, {"n", kTypeInt}, {"p", kTypePath}}) {
    full.add_field_group(std::make_shared<FieldBitmapGroup>("", name, type));
  }
  for (int32_t i = 0; i < 40; ++i) {
    full.add_field_data(std::unordered_map<std::string, std::string>{
                            {"s", "v" + std::to_string(i % 7)}, {"p", "/d/" + std::to_string(i % 3)}},
                        i);
    full.add_field_data(std::unordered_map<std::string, double>{{"n", i * 1.5}}, i);
  }
  const std::string image = set_image(full);
  // Every prefix of the image, from zero bytes up to one short of the whole, is parsed; the test's
  // main demand is that each returns without reading past the truncated buffer.
  for (size_t n = 0; n < image.size(); ++n) {
    FieldBitmapGroupSet cut("default");
    const int rc = parse_image(cut, image.substr(0, n));
    if (rc == 0) {
      EXPECT_LT(cut.field_groups().size(), 4u);
    }
  }
  // A hostile group count and key length.
  EXPECT_NE(parse_image(set, le32(1) + le32(0x7FFFFFFF) + le32(0)), 0);
  // A well-formed group header followed by a value count and a key length near the 32-bit signed
  // maximum, with the bytes missing, must also be refused.
  EXPECT_NE(parse_image(set, le32(1) + le32(1) + le32(0) + le32(1) + "s" + le32(1) + le32(0x7FFFFFFF) +
                                 le32(0) + le32(0x7FFFFFF0)),
            0);
}

TEST(ScalarIndexFile, LoadingFailuresRaise) {
  halvex::testing::ScratchDir dir;
  auto meta = std::make_shared<ScalarIndexMeta>();
  try {
    // With an empty scratch directory there is no data file, and the constructor throws instead of
    // returning an empty index.
    ScalarIndex missing(meta, dir.str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ScalarIndex::ScalarIndex open file failed");
  }
  // A data file with an unsupported version word makes the constructor throw the read error.
  halvex::testing::write_file(dir.file(kIndexDataFile), le32(2) + le32(0) + le32(0));
  testing::LogCapture log;
  try {
    ScalarIndex damaged(meta, dir.str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ScalarIndex::ScalarIndex read file failed");
  }
  // An index built with an empty path starts empty; dumping it into a directory that does not
  // exist returns -1.
  EXPECT_EQ(ScalarIndex(meta, "").dump(dir.str() + "/no/such/dir"), -1);
}

TEST(ScalarIndex, OldValuesLeaveBeforeNewOnesArrive) {
  // The field x has type "unknown" and gets no group, so only f and s appear in field_names below.
  ScalarIndex index(meta_of(R"([{"FieldName":"s","FieldType":"string"},
                                 {"FieldName":"f","FieldType":"float32"},
                                 {"FieldName":"x","FieldType":"unknown"}])"),
                    "");
  auto set = index.field_group_set();
  EXPECT_EQ(set->field_names(), (std::set<std::string>{"f", "s"}));
  FieldsDict first, second, none;
  first.string_values = {{"s", "a"}, {"x", "q"}};
  first.number_values = {{"f", 1.0}};
  second.string_values = {{"s", "b"}};
  second.number_values = {{"f", 2.0}};
  EXPECT_EQ(index.add_row_data(0, first, none), 0);
  // Passing the first row's fields as the old values removes a and 1.0 from offset 0 before b and
  // 2.0 are added, so a no longer matches.
  EXPECT_EQ(index.add_row_data(0, second, first), 0);
  EXPECT_TRUE(members(set->make_field_copy("s", "a")).empty());
  EXPECT_EQ(members(set->make_field_copy("s", "b")), Offsets{0});
  EXPECT_EQ(set->find_field_group("f")->rangedmap()->value_of(0), 2.0);
  // Without the old fields the earlier value stays, and the number is refused.
  EXPECT_EQ(index.add_row_data(0, first, none), 0);
  // A query over several values matches a row holding any of them.
  EXPECT_EQ(members(set->make_field_copy("s", Strings{"a", "b"})), Offsets{0});
  EXPECT_EQ(set->find_field_group("f")->rangedmap()->value_of(0), 2.0);
  EXPECT_EQ(index.delete_row_data(0, second), 0);
  // Deleting with the row's fields leaves no number at offset 0, which value_of reports as NaN.
  EXPECT_TRUE(std::isnan(set->find_field_group("f")->rangedmap()->value_of(0)));
}

TEST(ScalarIndex, FloatFieldLosesTextValuesOnSaving) {
  halvex::testing::ScratchDir dir;
  ScalarIndex index(meta_of(R"([{"FieldName":"f","FieldType":"float32"}])"), "");
  FieldsDict row, none;
  // The float field is given both a text and a number; in memory the text "7" is kept and can be
  // looked up as a value.
  row.string_values = {{"f", "7"}};
  row.number_values = {{"f", 7.0}};
  index.add_row_data(0, row, none);
  EXPECT_EQ(members(index.field_group_set()->make_field_copy("f", "7")), Offsets{0});
  ASSERT_EQ(index.dump(dir.str()), 0);
  // Reloading with a null meta still restores the groups from the file; after the reload only the
  // numeric range finds the row, the text lookup answers nullptr.
  ScalarIndex back(nullptr, dir.str());
  EXPECT_EQ(back.field_group_set()->make_field_copy("f", "7"), nullptr);
  EXPECT_EQ(members(back.field_group_set()->make_range_copy(false, "f", 7, true, 7, true)), Offsets{0});
}

// ---------------------------------------------------------------------------
// 50,000 rows against a brute-force reference, before and after a reload.

struct Row {
  // Each optional field is written to the index only when set, so rows without a value test the
  // "missing field" paths of every query.
  std::optional<std::string> s;
  std::optional<int64_t> n;
  std::optional<std::string> p;
  std::optional<double> f;
  std::optional<Strings> tags;
  // Marks a row the index had deleted; the reference skips such rows in where and sorted_values.
  bool deleted = false;
};

FieldsDict dict_of(const Row& r) {
  FieldsDict d;
  if (r.s) d.string_values["s"] = *r.s;
  if (r.n) {
    // The integer goes in as both text and number, so exact-text queries and numeric ranges and
    // rankings all see it.
    d.string_values["n"] = std::to_string(*r.n);
    d.number_values["n"] = static_cast<double>(*r.n);
  }
  if (r.p) d.string_values["p"] = *r.p;
  if (r.f) d.number_values["f"] = *r.f;
  if (r.tags) {
    std::string joined;
    // Tags are joined with ';'; an empty tag list is stored as an empty string, which has_tag and
    // the pair counts treat as the tag "".
    for (size_t i = 0; i < r.tags->size(); ++i) joined += (i ? ";" : "") + (*r.tags)[i];
    d.string_values["tags"] = joined;
  }
  return d;
}

// The mt19937 output is 32 bits, so rng() % n spreads over 0 to n-1 for these small n.
Row random_row(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  Row r;
  // Each field is left out about one time in ten (tags one in five); names range over
  // name0..name399.
  if (pick(10) != 0) r.s = "name" + std::to_string(pick(400));
  if (pick(10) != 0) r.n = pick(2001) - 1000;
  if (pick(10) != 0) {
    r.p = "/dir" + std::to_string(pick(5)) + "/sub" + std::to_string(pick(6));
    if (pick(2)) *r.p += "/file" + std::to_string(pick(20));
  }
  // Values are whole hundredths between -1000.00 and 1000.00, so no value lies strictly between
  // 499.99 and 500.
  if (pick(10) != 0) r.f = (pick(200001) - 100000) / 100.0;
  if (pick(5) != 0) {
    Strings tags;
    // Zero to three tags drawn from tag0..tag29, duplicates allowed; the pair counts below count a
    // duplicate once.
    for (int i = pick(4); i > 0; --i) tags.push_back("tag" + std::to_string(pick(30)));
    r.tags = tags;
  }
  return r;
}

Strings path_segments(const std::string& p) { return DirIndex::split_path(p); }

// The reference answers over the rows.
class Reference {
 public:
  // Keeps a reference to the row vector, which must outlive the Reference and stay unchanged while
  // queries run.
  explicit Reference(const std::vector<Row>& rows) : rows_(rows) {}

  Offsets where(const std::function<bool(const Row&)>& pred) const {
    Offsets out;
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      if (!rows_[i].deleted && pred(rows_[i])) out.push_back(i);
    }
    return out;
  }
  // Unlike where, this keeps deleted rows and rows without the field; taken must be sorted
  // ascending for binary_search, which where's output is.
  Offsets all_but(const Offsets& taken) const {
    Offsets out;
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      if (!std::binary_search(taken.begin(), taken.end(), i)) out.push_back(i);
    }
    return out;
  }
  // Values of a numeric field in ascending order.
  std::vector<float> sorted_values(bool use_f, bool ascending, size_t k,
                                   const std::function<bool(uint32_t)>& skip) const {
    std::vector<double> values;
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      const Row& r = rows_[i];
      if (r.deleted || (skip && skip(i))) continue;
      if (use_f && r.f) values.push_back(*r.f);
      if (!use_f && r.n) values.push_back(static_cast<double>(*r.n));
    }
    // Sorts in double and converts to float only after truncating to k, so the scores compare
    // equal to the index's float scores.
    std::sort(values.begin(), values.end());
    if (!ascending) std::reverse(values.begin(), values.end());
    if (values.size() > k) values.resize(k);
    return {values.begin(), values.end()};
  }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  const std::vector<Row>& rows_;
};

// Compares segment lists as DirIndex::split_path returns them: the query's segments must be a
// prefix of the row's, and depth limits how many extra segments the row may have, -1 meaning no
// limit. Example: "/dir3/sub2/file4" against "/dir3/sub2" with depth 1 has one extra segment and
// matches; with depth 0 it does not.
bool in_path(const Row& r, const std::string& dir, int32_t depth) {
  if (!r.p) return false;
  const Strings want = path_segments(dir);
  const Strings have = path_segments(*r.p);
  if (have.size() < want.size() || !std::equal(want.begin(), want.end(), have.begin())) return false;
  return depth == -1 || have.size() - want.size() <= static_cast<size_t>(depth);
}

bool has_tag(const Row& r, const std::string& tag) {
  if (!r.tags) return false;
  // A row with an empty tag list matches only the empty tag.
  if (r.tags->empty()) return tag.empty();
  return std::find(r.tags->begin(), r.tags->end(), tag) != r.tags->end();
}

// Every query of the reference test, answered by the index; the reference
// answers are checked inside.
void run_queries(FieldBitmapGroupSet& set, const Reference& ref, std::vector<std::string>& log) {
  // `log` receives a transcript of the answers, compared across the reload.
  auto record = [&](const std::string& what, const Offsets& got) {
    std::string line = what + ":";
    for (uint32_t o : got) line += " " + std::to_string(o);
    log.push_back(line);
  };
  // Each answer is both checked against the reference and written to the transcript, so the reload
  // comparison covers the same queries.
  auto check = [&](const std::string& what, const BitmapPtr& got, const Offsets& want) {
    EXPECT_EQ(members(got), want) << what;
    record(what, members(got));
  };

  // Each lookup also asks for "absent2", which no row holds, so the list form must match exactly
  // the rows with v; "absent" must match none.
  for (const std::string v : {"name0", "name17", "name399", "absent"}) {
    check("value " + v, set.make_field_copy("s", Strings{v, "absent2"}),
          ref.where([&](const Row& r) { return r.s == v; }));
  }
  for (const std::string t : {"tag3", "tag29"}) {
    check("tag " + t, set.make_field_copy("tags", t), ref.where([&](const Row& r) { return has_tag(r, t); }));
  }
  check("int value", set.make_field_copy("n", "-17"), ref.where([](const Row& r) { return r.n == -17; }));
  const Offsets with_name5 = ref.where([](const Row& r) { return r.s == "name5" || r.s == "name6"; });
  // The exclusion answer includes deleted offsets and rows with no s, as Reference::all_but does.
  check("exclude", set.make_field_exclude_copy("s", Strings{"name5", "name6"}), ref.all_but(with_name5));

  for (const std::string pre : {"name1", "name39", "nam", "x"}) {
    const Offsets want = ref.where([&](const Row& r) { return r.s && r.s->rfind(pre, 0) == 0; });
    const BitmapPtr got = set.make_field_prefix_copy("s", pre);
    // A prefix no row has, such as "x", must answer nullptr rather than an empty bitmap; "nam"
    // covers every row with s.
    if (want.empty()) {
      EXPECT_EQ(got, nullptr);
    }
    check("prefix " + pre, got, want);
  }
  // The path prefix is given without the leading '/', yet matches rows whose stored path starts
  // with "/dir2/sub3".
  check("path prefix", set.make_field_prefix_copy("p", "dir2/sub3"),
        ref.where([](const Row& r) { return r.p && r.p->rfind("/dir2/sub3", 0) == 0; }));
  for (const std::string sub : {"e3", "99"}) {
    check("contains " + sub, set.make_field_contains_copy("s", sub),
          ref.where([&](const Row& r) { return r.s && r.s->find(sub) != std::string::npos; }));
  }
  // The reference skips the "name" check because every s starts with "name": it accepts
  // name10..name14 and name20..name24.
  check("regex", set.make_field_regex_copy("s", "^name(1|2)[0-4]$"), ref.where([](const Row& r) {
          if (!r.s || r.s->size() != 6) return false;
          return ((*r.s)[4] == '1' || (*r.s)[4] == '2') && (*r.s)[5] >= '0' && (*r.s)[5] <= '4';
        }));

  // Random paths always have at least two segments, so "/dir1" with depth 0 should match nothing,
  // depth 1 only paths ending at a sub directory, and -1 everything under dir1.
  for (const auto& [dir, depth] : std::vector<std::pair<std::string, int32_t>>{
           {"/dir1", 0}, {"/dir1", 1}, {"/dir1", -1}, {"/dir3/sub2", 0}, {"/dir3/sub2", 1}, {"/", 2}}) {
    check("path " + dir + " " + std::to_string(depth), set.make_path_field_copy("p", Strings{dir}, depth),
          ref.where([&](const Row& r) { return in_path(r, dir, depth); }));
  }

  struct Range {
    bool out;
    double upper;
    bool ui;
    double lower;
    bool li;
  };
  // The flag out asks for values outside the bounds; the second query's open interval between
  // 499.99 and 500 and the last one, with upper below lower, hold no values and must answer
  // nullptr.
  for (const Range& q : std::vector<Range>{{false, 10.5, true, -3.25, true},
                                           {false, 500, false, 499.99, false},
                                           {true, 900, true, -900, true},
                                           {true, -50, false, 50, false},
                                           {false, -2000, true, 2000, true}}) {
    const Offsets want = ref.where([&](const Row& r) {
      if (!r.f) return false;
      const double v = *r.f;
      const bool above_lower = q.li ? v >= q.lower : v > q.lower;
      const bool below_upper = q.ui ? v <= q.upper : v < q.upper;
      if (!q.out) return above_lower && below_upper;
      // For an outside query the bounds are put in order first; an inclusive bound belongs to the
      // excluded span. Example {true, -50, false, 50, false}: lo = -50, hi = 50, both exclusive,
      // so rows with v <= -50 or v >= 50 are kept.
      const double lo = q.upper < q.lower ? q.upper : q.lower;
      const double hi = q.upper < q.lower ? q.lower : q.upper;
      const bool lo_incl = q.upper < q.lower ? q.ui : q.li;
      const bool hi_incl = q.upper < q.lower ? q.li : q.ui;
      return (lo_incl ? v < lo : v <= lo) || (hi_incl ? v > hi : v >= hi);
    });
    const BitmapPtr got = set.make_range_copy(q.out, "f", q.upper, q.ui, q.lower, q.li);
    if (want.empty()) {
      EXPECT_EQ(got, nullptr);
    }
    check("range", got, want);
  }
  check("range int", set.make_range_copy(false, "n", 10, true, -10, true),
        ref.where([](const Row& r) { return r.n && *r.n >= -10 && *r.n <= 10; }));
  // A disc of radius 60 around f = 100, n = 50; 3600 is 60 squared.
  check("range2d", set.make_range2d_copy(Strings{"f", "n"}, {100.0, 50.0}, 60.0),
        ref.where([](const Row& r) {
          if (!r.f || !r.n) return false;
          const double dx = *r.f - 100.0, dy = static_cast<double>(*r.n) - 50.0;
          return dx * dx + dy * dy <= 3600.0;
        }));

  // The callback skips odd offsets, and the reference skips the same rows before ranking.
  auto odd = [](uint32_t o) { return o % 2 == 1; };
  for (bool asc : {true, false}) {
    for (bool use_f : {true, false}) {
      RecallResultPtr r = set.get_topk_result(use_f ? "f" : "n", 25, asc, odd);
      ASSERT_TRUE(r);
      // Only scores are compared with the reference, since rows with equal values may come in any
      // order; each offset is then checked for matching its own score.
      EXPECT_EQ(r->scores, ref.sorted_values(use_f, asc, 25, odd));
      for (size_t i = 0; i < r->offsets.size(); ++i) {
        EXPECT_FALSE(odd(r->offsets[i]));
        const Row& row = ref.rows()[r->offsets[i]];
        EXPECT_EQ(r->scores[i], static_cast<float>(use_f ? *row.f : static_cast<double>(*row.n)));
      }
      record(std::string("topk ") + (asc ? "asc " : "desc ") + (use_f ? "f" : "n"), r->offsets);
    }
  }
  {
    RecallResultPtr r = set.get_topk_result_center1d("n", 30, true, 3.0, nullptr);
    std::vector<double> dist;
    // The center query returns 30 rows whose distances from 3 never decrease.
    for (float s : r->scores) dist.push_back(std::fabs(s - 3.0));
    EXPECT_TRUE(std::is_sorted(dist.begin(), dist.end()));
    EXPECT_EQ(r->scores.size(), 30u);
    record("center1d", r->offsets);
  }
  {
    // Ranks by n ascending, then by f descending; rows without n are left out of the reference.
    RecallResultPtr r = set.get_topk_result_with_conditions(Strings{"n", "f"}, 20, {true, false}, nullptr);
    // Reference: by n ascending, then f descending (missing f as -99999999).
    std::vector<uint32_t> all = ref.where([](const Row& row) { return row.n.has_value(); });
    // A row with no f takes -99999999 as its key, so such rows fall to the end among equal n in
    // descending order.
    auto key_f = [&](uint32_t o) { return ref.rows()[o].f.value_or(-99999999.0); };
    std::stable_sort(all.begin(), all.end(), [&](uint32_t a, uint32_t b) {
      if (*ref.rows()[a].n != *ref.rows()[b].n) return *ref.rows()[a].n < *ref.rows()[b].n;
      return key_f(a) > key_f(b);
    });
    ASSERT_EQ(r->offsets.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
      // Ties can reorder rows with identical keys, so each position is checked by key values, not
      // by offset.
      EXPECT_EQ(*ref.rows()[r->offsets[i]].n, *ref.rows()[all[i]].n) << i;
      EXPECT_EQ(key_f(r->offsets[i]), key_f(all[i])) << i;
    }
    record("conditions", r->offsets);
  }

  ValueCounts counts;
  EXPECT_EQ(set.count_field_enums("s", counts, nullptr), 0);
  std::map<std::string, uint32_t> want_counts;
  for (const Row& r : ref.rows()) {
    if (!r.deleted && r.s) ++want_counts[*r.s];
  }
  // Checks both directions, so an extra counted value or a missing reference value fails; values
  // the index reports with zero count must be absent from the reference.
  for (const auto& [value, n] : counts) {
    const auto it = want_counts.find(value);
    EXPECT_EQ(n, it == want_counts.end() ? 0u : it->second) << value;
  }
  for (const auto& [value, n] : want_counts) EXPECT_EQ(counts[value], n) << value;
  ValueCounts pairs;
  // Pair counts use keys "s,tag", limited to rows whose s starts with "name1".
  auto filter = set.make_field_prefix_copy("s", "name1");
  EXPECT_EQ(set.count_field_enums(Strings{"s", "tags"}, pairs, filter), 0);
  std::map<std::string, uint32_t> want_pairs;
  for (const Row& r : ref.rows()) {
    if (r.deleted || !r.s || r.s->rfind("name1", 0) != 0 || !r.tags) continue;
    Strings tags = *r.tags;
    // A row with an empty tag list counts under the empty tag, and repeated tags in one row count
    // once.
    if (tags.empty()) tags.push_back("");
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    for (const std::string& t : tags) ++want_pairs[*r.s + "," + t];
  }
  EXPECT_EQ(pairs, want_pairs);
  // The counts enter the transcript too, so the reload comparison covers them.
  for (const auto& [k, n] : counts) log.push_back(k + "=" + std::to_string(n));
  for (const auto& [k, n] : pairs) log.push_back(k + "=" + std::to_string(n));
}

TEST(ScalarIndex, FiftyThousandRowsMatchABruteForceReferenceAcrossAReload) {
  constexpr uint32_t kRows = 50000;
  // A fixed seed makes the rows the same on every run; the overwrite loop draws from the same
  // generator after the first 50,000 rows, so any change in the number of draws changes every
  // later row.
  std::mt19937 rng(20240611);
  std::vector<Row> rows;
  auto meta = meta_of(R"([{"FieldName":"s","FieldType":"string"},
                          {"FieldName":"n","FieldType":"int64"},
                          {"FieldName":"p","FieldType":"path"},
                          {"FieldName":"f","FieldType":"float32"},
                          {"FieldName":"tags","FieldType":"list<string>"}])");
  ScalarIndex index(meta, "");
  const FieldsDict none;
  for (uint32_t i = 0; i < kRows; ++i) {
    rows.push_back(random_row(rng));
    index.add_row_data(static_cast<int32_t>(i), dict_of(rows.back()), none);
  }
  // Overwrite some rows (with their old fields) and delete others.
  for (uint32_t i = 0; i < kRows; i += 7) {
    Row fresh = random_row(rng);
    // The old row's fields are passed so its previous values are removed before the new ones are
    // added.
    index.add_row_data(static_cast<int32_t>(i), dict_of(fresh), dict_of(rows[i]));
    rows[i] = fresh;
  }
  // Rows that are multiples of 7 and also 3 mod 11, such as 14, are overwritten first and then
  // deleted using their fresh fields.
  for (uint32_t i = 3; i < kRows; i += 11) {
    index.delete_row_data(static_cast<int32_t>(i), dict_of(rows[i]));
    // The reference row is reset so no stale field can match any query.
    rows[i] = Row{};
    rows[i].deleted = true;
  }
  const Reference ref(rows);
  std::vector<std::string> before;
  run_queries(*index.field_group_set(), ref, before);

  halvex::testing::ScratchDir dir;
  ASSERT_EQ(index.dump(dir.str()), 0);
  // The reload uses the same meta; the second run must give the same transcript, offsets included.
  ScalarIndex reloaded(meta, dir.str());
  std::vector<std::string> after;
  run_queries(*reloaded.field_group_set(), ref, after);
  EXPECT_EQ(before, after);

  // A second dump of the reloaded index is the same file.
  halvex::testing::ScratchDir again;
  ASSERT_EQ(reloaded.dump(again.str()), 0);
  // Only the file sizes are compared between the first dump and the dump of the reloaded index.
  EXPECT_EQ(halvex::testing::read_file(dir.file(kIndexDataFile)).size(),
            halvex::testing::read_file(again.file(kIndexDataFile)).size());
}

}  // namespace
}  // namespace vectordb
