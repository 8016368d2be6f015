/*
 * Tests per-field bitmap groups and the set that routes rows and queries to them by field name. A
 * field's type id picks its behavior. Text values split on semicolons into one bitmap per value,
 * numbers go into a ranged map for range, circle and top-k queries, and paths also enter a
 * directory trie for depth-limited lookups. Rows are added with a string map and, separately, a
 * number map at the same offset. Failures are checked through return codes, null results and
 * captured log lines.
 */
#include "index/detail/scalar/bitmap_holder/bitmap_field_group.h"

#include <gtest/gtest.h>

#include "engine/log_capture.h"

namespace vectordb {
namespace {

using Strings = std::vector<std::string>;
using Offsets = std::vector<uint32_t>;

// Lists the offsets set in a bitmap, treating null as empty so that null and empty results compare
// alike.
Offsets members(const BitmapPtr& b) {
  Offsets out;
  if (b) b->get_set_list(out);
  return out;
}

// Raw-pointer overload of the same helper, used where a group or trie node hands out a plain
// pointer.
Offsets members(const Bitmap* b) {
  Offsets out;
  if (b) b->get_set_list(out);
  return out;
}

// A set with one field of each kind: s (string), tags (list<string>),
// n (int64), f (float32), p (path).
std::shared_ptr<FieldBitmapGroupSet> make_set() {
  auto set = std::make_shared<FieldBitmapGroupSet>("default");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"s", "string"}, {"tags", "list<string>"}, {"n", "int64"}, {"f", "float32"}, {"p", "path"}};
  for (const auto& [name, type] : fields) {
    // Every registration must return 0, so the five names are distinct.
    EXPECT_EQ(set->add_field_group(std::make_shared<FieldBitmapGroup>("", name, get_type_id(type))), 0);
  }
  return set;
}

// Sends the text values and, if there are any, the numeric values for one offset. The two maps go
// to separate add_field_data overloads, so one field may receive both.
void add_row(FieldBitmapGroupSet& set, int32_t offset,
             const std::unordered_map<std::string, std::string>& texts,
             const std::unordered_map<std::string, double>& numbers = {}) {
  set.add_field_data(texts, offset);
  if (!numbers.empty()) set.add_field_data(numbers, offset);
}

TEST(FieldGroup, TypeIds) {
  testing::LogCapture log;
  // Type names are matched by exact spelling, and several text-like and list kinds share one id.
  // Unknown or differently cased names give 0 and log one error each.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"string", 1}, {"bool", 1}, {"list<string>", 1}, {"list<int64>", 1}, {"float32", 2},
      {"int64", 3},  {"path", 4}, {"String", 0},       {"double", 0},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(get_type_id(name), id) << name;
  EXPECT_EQ(log.lines(), (Strings{"error bitmap_group_unknown String", "error bitmap_group_unknown double"}));
}

TEST(FieldGroup, TextValuesSplitOnSemicolons) {
  auto set = make_set();
  // "a;;b;" splits into a and b, and the empty pieces between separators are skipped.
  add_row(*set, 7, {{"s", "a;;b;"}});
  EXPECT_EQ(members(set->get_bitmap("s", "a")), Offsets{7});
  EXPECT_EQ(members(set->get_bitmap("s", "b")), Offsets{7});
  EXPECT_EQ(set->get_bitmap("s", ""), nullptr);
  // A value made only of separators adds no bitmap, yet element_size still grows to offset plus
  // one, here 10.
  add_row(*set, 9, {{"s", ";"}});
  EXPECT_EQ(set->find_field_group("s")->value_bitmaps().size(), 2u);
  EXPECT_EQ(set->find_field_group("s")->element_size(), 10u);
  EXPECT_EQ(set->element_size(), 10u);
  // Unlike s, the list field keeps an empty value under the empty key.
  add_row(*set, 7, {{"tags", ""}});
  EXPECT_EQ(members(set->get_bitmap("tags", "")), Offsets{7});
  add_row(*set, 3, {{"tags", "x"}});
  add_row(*set, 4, {{"tags", "x;y"}});
  EXPECT_EQ(members(set->get_bitmap("tags", "x")), (Offsets{3, 4}));
  EXPECT_EQ(members(set->get_bitmap("tags", "y")), Offsets{4});
  // Names without a group are skipped.
  add_row(*set, 2, {{"unknown", "v"}});
  EXPECT_EQ(set->get_bitmap("unknown", "v"), nullptr);
}

TEST(FieldGroup, PathValuesGetALeadingSlashAndEnterTheTrie) {
  auto set = make_set();
  // "docs/a" is stored as "/docs/a". Both offsets share one bitmap, which is also the trie leaf's
  // own bitmap, so no extra list is created.
  add_row(*set, 1, {{"p", "docs/a"}});
  add_row(*set, 2, {{"p", "docs/a"}});
  auto group = set->find_field_group("p");
  EXPECT_EQ(members(group->get_bitmap("/docs/a")), (Offsets{1, 2}));
  ASSERT_NE(group->dirindex()->find_node("/docs/a"), nullptr);
  EXPECT_EQ(group->dirindex()->find_node("/docs/a")->leaf_bitmap, group->get_bitmap("/docs/a"));
  EXPECT_EQ(group->dirindex()->extra_leaf_bitmaps(group->dirindex()->find_node("/docs/a")), nullptr);
}

TEST(FieldGroup, DeletingValues) {
  auto set = make_set();
  add_row(*set, 0, {{"s", "a"}, {"n", "5"}}, {{"n", 5}, {"f", 1.5}});
  add_row(*set, 1, {{"s", "a"}}, {{"f", 2.5}});
  auto s = set->find_field_group("s");
  // Deleting a value that was never added still returns 0 and leaves an empty bitmap behind.
  // Counting then reports it with zero.
  EXPECT_EQ(s->delete_field_data(std::string("never"), 0), 0);
  ASSERT_NE(s->get_bitmap("never"), nullptr);
  EXPECT_TRUE(s->get_bitmap("never")->empty());
  ValueCounts counts;
  EXPECT_EQ(set->count_field_enums("s", counts, nullptr), 0);
  EXPECT_EQ(counts, (ValueCounts{{"a", 2}, {"never", 0}}));

  // An offset equal to element_size, here 2, or a negative offset is rejected with -1.
  EXPECT_EQ(s->delete_field_data(std::string("a"), 2), -1);  // at element_size
  EXPECT_EQ(s->delete_field_data(std::string("a"), -1), -1);

  // The double variant ignores the value and removes the offset's number.
  auto f = set->find_field_group("f");
  EXPECT_EQ(f->delete_field_data(99.0, 0), 0);
  // The removed number reads back as NaN, while other offsets keep their values.
  EXPECT_TRUE(std::isnan(f->rangedmap()->value_of(0)));
  EXPECT_EQ(f->rangedmap()->value_of(1), 2.5);

  // A second number for an offset is refused and passed up.
  auto n = set->find_field_group("n");
  // Offset 0 already holds n=5, so a second number is refused. Offset 40 then grows element_size
  // to 41, and a later duplicate there leaves the size unchanged.
  EXPECT_EQ(n->add_field_data(7.0, 0), -1);
  EXPECT_EQ(n->add_field_data(7.0, 40), 0);
  EXPECT_EQ(n->element_size(), 41u);
  EXPECT_EQ(n->add_field_data(8.0, 40), -1);
  EXPECT_EQ(n->element_size(), 41u);

  // Set-level deletion of a whole row.
  EXPECT_EQ(set->delete_field_data(std::unordered_map<std::string, std::string>{{"s", "a"}}, 1), 0);
  EXPECT_EQ(members(set->get_bitmap("s", "a")), Offsets{0});
  // Offset 41 is rejected with -1.
  EXPECT_EQ(set->delete_field_data(std::unordered_map<std::string, std::string>{{"s", "a"}}, 41), -1);
}

TEST(FieldGroup, RegisteringGroups) {
  testing::LogCapture log;
  FieldBitmapGroupSet set("default");
  // A null group returns -1. A second group under an existing name returns -2, and the first group
  // stays registered. Each failure logs one line.
  EXPECT_EQ(set.add_field_group(nullptr), -1);
  auto first = std::make_shared<FieldBitmapGroup>("", "x", kTypeInt);
  EXPECT_EQ(set.add_field_group(first), 0);
  EXPECT_EQ(set.add_field_group(std::make_shared<FieldBitmapGroup>("", "x", kTypePath)), -2);
  EXPECT_EQ(set.find_field_group("x"), first);
  // An int64 field is listed as both a range and an enum field, but not as a path field.
  EXPECT_EQ(set.range_field_names(), std::set<std::string>{"x"});
  EXPECT_EQ(set.enum_field_names(), std::set<std::string>{"x"});
  EXPECT_TRUE(set.path_field_names().empty());
  EXPECT_EQ(log.lines(), (Strings{"error FieldBitmapGroupSet::add_field_group invalid field_bitmap_group",
                                  "error FieldBitmapGroupSet::add_field_group duplicated field x"}));
}

TEST(FieldGroup, ValueQueries) {
  auto set = make_set();
  add_row(*set, 0, {{"s", "apple"}, {"p", "/docs/a"}});
  add_row(*set, 1, {{"s", "apricot"}, {"p", "/docs/b/c"}});
  add_row(*set, 2, {{"s", "banana"}, {"p", "/src/x"}});
  add_row(*set, 3, {{"s", "/docs/a"}});

  // A single absent value or an empty list yields null, while two absent values yield a non-null
  // empty bitmap. An unknown field also yields a non-null empty bitmap.
  EXPECT_EQ(set->make_field_copy("s", Strings{"zzz"}), nullptr);
  EXPECT_EQ(set->make_field_copy("s", Strings{}), nullptr);
  BitmapPtr two_absent = set->make_field_copy("s", Strings{"zzz", "yyy"});
  ASSERT_NE(two_absent, nullptr);
  EXPECT_TRUE(two_absent->empty());
  EXPECT_EQ(members(set->make_field_copy("s", Strings{"apple", "banana", "zzz"})), (Offsets{0, 2}));
  EXPECT_EQ(members(set->make_field_copy("nogroup", Strings{"a", "b"})), Offsets{});
  EXPECT_NE(set->make_field_copy("nogroup", Strings{"a", "b"}), nullptr);

  // Exclusion complements the union over every added row, 0 to 3. An empty list or an unknown
  // field excludes nothing.
  EXPECT_EQ(members(set->make_field_exclude_copy("s", Strings{"apple"})), (Offsets{1, 2, 3}));
  EXPECT_EQ(members(set->make_field_exclude_copy("s", Strings{"apple", "banana"})), (Offsets{1, 3}));
  EXPECT_EQ(members(set->make_field_exclude_copy("s", Strings{})), (Offsets{0, 1, 2, 3}));
  EXPECT_EQ(members(set->make_field_exclude_copy("nogroup", Strings{"x"})), (Offsets{0, 1, 2, 3}));

  struct Case {
    const char* name;
    BitmapPtr got;
    bool null;
    Offsets want;
  };
  // On s, prefix and contains match the raw stored string, so "docs" misses "/docs/a". On the path
  // field, "docs" matches rows 0 and 1, whose values start with /docs. An empty prefix or
  // substring matches every row, and no match gives null rather than an empty bitmap. Regex
  // searches anywhere in the value unless anchored.
  const std::vector<Case> cases = {
      {"prefix ap", set->make_field_prefix_copy("s", "ap"), false, {0, 1}},
      {"prefix empty", set->make_field_prefix_copy("s", ""), false, {0, 1, 2, 3}},
      {"prefix docs on string", set->make_field_prefix_copy("s", "docs"), true, {}},
      {"prefix docs on path", set->make_field_prefix_copy("p", "docs"), false, {0, 1}},
      {"prefix no group", set->make_field_prefix_copy("nogroup", "a"), true, {}},
      {"contains an", set->make_field_contains_copy("s", "an"), false, {2}},
      {"contains empty", set->make_field_contains_copy("s", ""), false, {0, 1, 2, 3}},
      {"contains none", set->make_field_contains_copy("s", "qq"), true, {}},
      {"regex search", set->make_field_regex_copy("s", "p+[lr]"), false, {0, 1}},
      {"regex anchored", set->make_field_regex_copy("s", "^b.*a$"), false, {2}},
      {"regex no match", set->make_field_regex_copy("s", "^x"), true, {}},
  };
  for (const auto& c : cases) {
    if (c.null) {
      EXPECT_EQ(c.got, nullptr) << c.name;
    } else {
      EXPECT_EQ(members(c.got), c.want) << c.name;
    }
  }
}

TEST(FieldGroup, BadPatternsAndLongValues) {
  auto set = make_set();
  // One value 200000 characters long, used below to stress the regex engine.
  add_row(*set, 0, {{"s", std::string(200000, 'a')}});
  {
    testing::LogCapture log;
    // Patterns that fail to compile return null and log the pattern with the compile error.
    EXPECT_EQ(set->make_field_regex_copy("s", "[abc"), nullptr);
    EXPECT_EQ(set->make_field_regex_copy("s", "(a"), nullptr);
    EXPECT_EQ(log.lines(),
              (Strings{"error get_bitmap_by_regex failed with invalid regex pattern '[abc': "
                       "pattern cannot be compiled",
                       "error get_bitmap_by_regex failed with invalid regex pattern '(a': "
                       "pattern cannot be compiled"}));
  }
  // Patterns that make a backtracking engine recurse per character.
  EXPECT_EQ(members(set->make_field_regex_copy("s", "(a|b)*$")), Offsets{0});
  // Both patterns must match the long value without exhausting the stack.
  EXPECT_EQ(members(set->make_field_regex_copy("s", "^(a+)+$")), Offsets{0});
}

TEST(FieldGroup, PathQueries) {
  auto set = make_set();
  add_row(*set, 0, {{"p", "/a"}});
  add_row(*set, 1, {{"p", "/a/b"}});
  add_row(*set, 2, {{"p", "/a//b"}});
  add_row(*set, 3, {{"p", "/a/b/c"}});
  add_row(*set, 4, {{"p", "/z"}});
  struct Case {
    Strings paths;
    int32_t depth;
    Offsets want;
  };
  // "/a//b" at row 2 is stored with "/a/b", so both appear at depth 1 under "/a". Several paths
  // are unioned, and "" and "/" both mean the root. At depth 1, "/" reaches /a and /z, giving rows
  // 0 and 4.
  const std::vector<Case> cases = {
      {{"/a"}, 0, {0}},          {{"/a"}, 1, {0, 1, 2}},   {{"/a"}, -1, {0, 1, 2, 3}},
      {{"/a/b", "/z"}, 0, {1, 2, 4}}, {{"/"}, -1, {0, 1, 2, 3, 4}}, {{""}, -1, {0, 1, 2, 3, 4}},
      {{"/"}, 1, {0, 4}},         {{"/missing"}, -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(members(set->make_path_field_copy("p", c.paths, c.depth)), c.want) << c.paths[0] << c.depth;
  }
  // At depth 0, exclusion removes only the exact node's rows and keeps its descendants. A missing
  // path excludes nothing.
  EXPECT_EQ(members(set->make_path_field_exclude_copy("p", Strings{"/a"}, 0)), (Offsets{1, 2, 3, 4}));
  EXPECT_EQ(members(set->make_path_field_exclude_copy("p", Strings{"/missing"}, 0)), (Offsets{0, 1, 2, 3, 4}));
  EXPECT_EQ(set->make_path_field_copy("nogroup", Strings{"/"}, -1), nullptr);
  // A registered field without a trie still answers "/" at depth -1.
  EXPECT_EQ(members(set->make_path_field_copy("s", Strings{"/"}, -1)), (Offsets{0, 1, 2, 3, 4}));
  // At any depth other than -1, the field without a trie returns null.
  EXPECT_EQ(set->make_path_field_copy("s", Strings{"/"}, 0), nullptr);
}

TEST(FieldGroup, RangeAndCircleQueries) {
  testing::LogCapture log;
  FieldBitmapGroupSet two("default");
  two.add_field_group(std::make_shared<FieldBitmapGroup>("", "x", kTypeFloat));
  two.add_field_group(std::make_shared<FieldBitmapGroup>("", "y", kTypeFloat));
  two.add_field_group(std::make_shared<FieldBitmapGroup>("", "s", kTypeEnum));
  two.add_field_data(std::unordered_map<std::string, double>{{"x", 0}, {"y", 0}}, 0);
  two.add_field_data(std::unordered_map<std::string, double>{{"x", 3}, {"y", 4}}, 1);
  two.add_field_data(std::unordered_map<std::string, double>{{"x", 4}, {"y", 4}}, 2);
  // The upper bound 3 comes before the lower bound 0, both inclusive, so rows with x=0 and x=3 are
  // kept.
  EXPECT_EQ(members(two.make_range_copy(false, "x", 3, true, 0, true)), (Offsets{0, 1}));
  // Radius 5 around (0,0) includes (3,4) at exactly 5 and drops (4,4) at about 5.66. The call
  // needs exactly two names, two center coordinates and two range fields, or it returns null.
  EXPECT_EQ(members(two.make_range2d_copy(Strings{"x", "y"}, {0, 0}, 5)), (Offsets{0, 1}));
  EXPECT_EQ(two.make_range2d_copy(Strings{"x"}, {0, 0}, 5), nullptr);
  EXPECT_EQ(two.make_range2d_copy(Strings{"x", "y"}, {0}, 5), nullptr);
  EXPECT_EQ(two.make_range2d_copy(Strings{"x", "s"}, {0, 0}, 5), nullptr);
  EXPECT_EQ(two.make_range_copy(false, "nope", 1, true, 0, true), nullptr);
  EXPECT_EQ(two.make_range_copy(false, "s", 1, true, 0, true), nullptr);
  const Strings lines = log.lines();
  // The message carries its own line feed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "error make_range_copy failed, cannot find nope in 3");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "error get_bitmap_in_range for s failed, rangedmap_ptr_ is nullptr, lower 0 upper 1");
}

TEST(FieldGroup, Counting) {
  auto set = make_set();
  add_row(*set, 0, {{"s", "a"}, {"tags", "x;y"}}, {{"f", 1}});
  add_row(*set, 1, {{"s", "a"}, {"tags", "x"}}, {{"f", 2}});
  add_row(*set, 2, {{"s", "b"}, {"tags", "y"}});

  ValueCounts counts;
  EXPECT_EQ(set->count_field_enums("s", counts, nullptr), 0);
  EXPECT_EQ(counts, (ValueCounts{{"a", 2}, {"b", 1}}));

  auto filter = std::make_shared<Bitmap>();
  filter->Set(1);
  filter->Set(2);
  counts.clear();
  // With two fields, each filtered row's values join with a comma into one key. Only rows 1 and 2
  // pass the filter.
  EXPECT_EQ(set->count_field_enums(Strings{"s", "tags"}, counts, filter), 0);
  EXPECT_EQ(counts, (ValueCounts{{"a,x", 1}, {"b,y", 1}}));

  counts.clear();
  EXPECT_EQ(set->count_field_enums(Strings{"s", "f"}, counts, nullptr), 0);
  // f adds nothing to the keys, so they come from s alone.
  EXPECT_EQ(counts, (ValueCounts{{"a", 2}, {"b", 1}}));

  counts.clear();
  EXPECT_EQ(set->count_field_enums("f", counts, nullptr), 0);
  // A numeric field alone is counted under its own name as the rows holding a value, 2, with or
  // without the filter.
  EXPECT_EQ(counts, (ValueCounts{{"f", 2}}));
  counts.clear();
  EXPECT_EQ(set->count_field_enums("f", counts, filter), 0);
  EXPECT_EQ(counts, (ValueCounts{{"f", 2}}));

  // Codes: -1 for an unknown single field, -2 for an empty list or more than two names, and -3 or
  // -4 when the first or second name is unknown.
  EXPECT_EQ(set->count_field_enums("nope", counts, nullptr), -1);
  EXPECT_EQ(set->count_field_enums(Strings{}, counts, nullptr), -2);
  EXPECT_EQ(set->count_field_enums(Strings{"s", "tags", "f"}, counts, nullptr), -2);
  EXPECT_EQ(set->count_field_enums(Strings{"nope", "s"}, counts, nullptr), -3);
  EXPECT_EQ(set->count_field_enums(Strings{"s", "nope"}, counts, nullptr), -4);
}

TEST(FieldGroup, TopkQueries) {
  testing::LogCapture log;
  auto set = make_set();
  add_row(*set, 0, {}, {{"f", 3}, {"n", 1}});
  add_row(*set, 1, {}, {{"f", 1}, {"n", 2}});
  add_row(*set, 2, {}, {{"f", 3}, {"n", 3}});
  // Ascending on f puts row 1 (f=1) first. The tie at f=3 between rows 0 and 2 gives row 0 here.
  EXPECT_EQ(set->get_topk_result("f", 2, true, nullptr)->offsets, (Offsets{1, 0}));
  // Row 1, with f=1, is nearest to the center 1.2.
  EXPECT_EQ(set->get_topk_result_center1d("f", 1, true, 1.2, nullptr)->offsets, Offsets{1});
  // Descending on f and then n breaks the f=3 tie by n, putting row 2 (n=3) before row 0.
  EXPECT_EQ(set->get_topk_result_with_conditions(Strings{"f", "n"}, 2, {false, false}, nullptr)->offsets,
            (Offsets{2, 0}));
  EXPECT_EQ(set->get_topk_result("nope", 2, true, nullptr), nullptr);
  // An unknown field or a text field inside the condition list returns null without logging. Only
  // the single-field call on a text field logs.
  EXPECT_EQ(set->get_topk_result_with_conditions(Strings{"f", "s"}, 2, {true, true}, nullptr), nullptr);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(set->get_topk_result("s", 2, true, nullptr), nullptr);
  EXPECT_EQ(log.lines(), Strings{"error get_topk_result 2 for s failed, rangedmap_ptr_ is nullptr"});
}

}  // namespace
}  // namespace vectordb
