/*
 * Exercises RangedMap, which keeps one double per uint32 offset in two places: an offset-indexed
 * table, and slots split by value, each slot carrying its values, offsets, min/max and a bitmap.
 * Tests add entries with add_offset_and_score and remove them with delete_offset. They then query
 * the map through range bitmaps, top-k walks (by value, by distance from a centre, or tie-broken
 * by other maps), two-map circle queries via RangedMap2D, and a binary stream round trip. Expected
 * results are worked out by hand for small maps and by brute force for large ones, so that slot
 * boundaries are crossed.
 */
#include "index/detail/scalar/bitmap_holder/ranged_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/log_capture.h"

namespace vectordb {
namespace {

// Returns the set offsets of a bitmap, or an empty list for a null pointer, so null range results
// can be compared as empty lists too.
std::vector<uint32_t> members(const BitmapPtr& b) {
  std::vector<uint32_t> out;
  if (b) b->get_set_list(out);
  return out;
}

// Offset i holds values[i].
RangedMap map_of(const std::vector<double>& values) {
  RangedMap m;
  for (size_t i = 0; i < values.size(); ++i) {
    // Each insert must succeed; an EXPECT inside a helper marks the calling test failed without
    // stopping it.
    EXPECT_EQ(m.add_offset_and_score(static_cast<uint32_t>(i), values[i]), 0);
  }
  return m;
}

TEST(RangedMap, SecondValueForAnOffsetIsRefusedUntilDeleted) {
  RangedMap m;
  EXPECT_EQ(m.add_offset_and_score(3, 1.5), 0);
  EXPECT_EQ(m.add_offset_and_score(3, 2.5), -1);
  EXPECT_EQ(m.value_of(3), 1.5);
  // An offset that was never given a value reads back as NaN.
  EXPECT_TRUE(std::isnan(m.value_of(0)));
  EXPECT_EQ(m.delete_offset(3), 0);
  // Deleting the only entry leaves no slots behind, after which the same offset accepts a new
  // value.
  EXPECT_TRUE(m.slots().empty());
  EXPECT_EQ(m.add_offset_and_score(3, 2.5), 0);
  EXPECT_EQ(m.value_of(3), 2.5);
  // NaN itself is refused as a value.
  EXPECT_EQ(m.add_offset_and_score(4, std::nan("")), -1);
}

TEST(RangedMap, DeleteFailuresAndTheirLogs) {
  testing::LogCapture log;
  RangedMap empty;
  // Deleting from an empty map fails without logging, whereas a missing offset in a non-empty map
  // fails with one warning naming the offset and the table size, 1 here.
  EXPECT_EQ(empty.delete_offset(0), -1);
  EXPECT_TRUE(log.lines().empty());

  RangedMap m = map_of({1.0});
  EXPECT_EQ(m.delete_offset(7), -1);
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind from position 0 checks that the line starts with the prefix.
  EXPECT_EQ(log.lines()[0].rfind("warning RangedMap[", 0), 0u);
  EXPECT_NE(log.lines()[0].find("]::delete_offset_and_score cannot delete, offset 7 not exist, "
                                "offset_to_value_.size() 1"),
            std::string::npos);
}

TEST(RangedMap, SplitsAFullSlotInHalves) {
  RangedMap m;
  // 20001 increasing values 0, 2, ..., 40000; the expectations require the full slot to split into
  // 10000 and 10001 entries, with slot 0 ending at 19998, slot 1 starting at 20000, and each
  // bitmap counting only its own slot.
  for (uint32_t i = 0; i < 20001; ++i) ASSERT_EQ(m.add_offset_and_score(i, i * 2.0), 0);
  ASSERT_EQ(m.slots().size(), 2u);
  EXPECT_EQ(m.slots()[0].values.size(), 10000u);
  EXPECT_EQ(m.slots()[1].values.size(), 10001u);
  EXPECT_EQ(m.slots()[0].max_value, 9999 * 2.0);
  EXPECT_EQ(m.slots()[1].min_value, 10000 * 2.0);
  EXPECT_EQ(m.slots()[0].bitmap->get_count(), 10000u);
  EXPECT_EQ(m.slots()[1].bitmap->get_count(), 10001u);
}

TEST(RangedMap, EqualValuesAcrossSlotsDeleteFromTheRightSlot) {
  RangedMap m;
  // 45000 equal values spread over at least three slots, so each delete must find the slot that
  // actually holds its offset, not just the first slot whose range covers 7.
  for (uint32_t i = 0; i < 45000; ++i) ASSERT_EQ(m.add_offset_and_score(i, 7.0), 0);
  ASSERT_GE(m.slots().size(), 3u);
  for (uint32_t i : {0u, 22222u, 44999u}) EXPECT_EQ(m.delete_offset(i), 0) << i;
  EXPECT_EQ(m.entry_count(), 44997u);
  // An inclusive [7, 7] range then returns exactly the survivors.
  EXPECT_EQ(members(m.get_range_bitmap_with_slot_data(false, 7, true, 7, true)).size(), 44997u);
}

// range_out selects the complement of the interval, and there an exclusive bound puts the bound
// value itself outside: upper 3 and lower 1, both exclusive, yield values 1, 3 and 4.
struct RangeCase {
  const char* name;
  bool range_out;
  double upper;
  bool upper_inclusive;
  double lower;
  bool lower_inclusive;
  std::vector<uint32_t> want;  // offsets; empty means an empty pointer
};

TEST(RangedMap, RangeTables) {
  // Offsets 0..3 hold 1, 2, 3, 4.
  const RangedMap m = map_of({1, 2, 3, 4});
  // With range_out and upper below lower, the outside is below upper or above lower: upper 2 and
  // lower 3 give values 1 and 4, offsets 0 and 3. An inside query with lower above upper matches
  // nothing.
  const std::vector<RangeCase> cases = {
      {"inside inclusive", false, 3, true, 1, true, {0, 1, 2}},
      {"inside lower exclusive", false, 3, true, 1, false, {1, 2}},
      {"inside both exclusive", false, 3, false, 1, false, {1}},
      {"outside inclusive", true, 3, true, 1, true, {3}},
      {"outside both exclusive", true, 3, false, 1, false, {0, 2, 3}},
      {"outside with upper below lower", true, 2, true, 3, true, {0, 3}},
      {"inside with lower above upper", false, 1, true, 3, true, {}},
      {"inside matching nothing", false, 10, true, 5, true, {}},
      {"outside matching nothing", true, 4, true, 1, true, {}},
      {"everything below", true, 0, true, -5, true, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    BitmapPtr got = m.get_range_bitmap_with_slot_data(c.range_out, c.upper, c.upper_inclusive,
                                                      c.lower, c.lower_inclusive);
    if (c.want.empty()) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      EXPECT_EQ(members(got), c.want) << c.name;
    }
  }
  // An empty map answers any range with a null pointer.
  EXPECT_EQ(RangedMap().get_range_bitmap_with_slot_data(false, 1, true, 0, true), nullptr);
}

TEST(RangedMap, RangesSpanningManySlots) {
  RangedMap m;
  // Offset i holds (i * 7919) % 50000, so slots fill out of order.
  for (uint32_t i = 0; i < 50000; ++i) ASSERT_EQ(m.add_offset_and_score(i, (i * 7919) % 50000), 0);
  // 7919 shares no factor with 50000, so the values are a permutation of 0..49999 and each value
  // occurs once.
  ASSERT_GT(m.slots().size(), 2u);
  for (double lower : {-1.0, 0.0, 123.5, 19999.0, 20000.0}) {
    for (double upper : {10.0, 20000.0, 33333.3, 49999.0, 60000.0}) {
      for (bool range_out : {false, true}) {
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < 50000; ++i) {
          const double v = (i * 7919) % 50000;
          const bool inside = v >= lower && v <= upper;
          // The reference mirrors the outside rule, including swapped bounds when upper is below
          // lower; inside uses only lower <= v <= upper, so swapped inside bounds expect nothing.
          const bool outside = range_out && (upper < lower ? (v < upper || v > lower)
                                                           : (v < lower || v > upper));
          if (range_out ? outside : inside) want.push_back(i);
        }
        // Member lists are compared, so an empty want also accepts a null result.
        EXPECT_EQ(members(m.get_range_bitmap_with_slot_data(range_out, upper, true, lower, true)), want)
            << lower << " " << upper << " " << range_out;
      }
    }
  }
}

struct TopkCase {
  const char* name;
  int32_t k;
  bool ascending;
  std::vector<uint32_t> want_offsets;
  std::vector<float> want_scores;
};

TEST(RangedMap, TopkByValue) {
  const RangedMap m = map_of({5, 3, 5});
  // With values 5, 3, 5, ties at 5 come out lowest offset first when ascending and highest offset
  // first when descending. Asking for more than is held returns all three, and k 0 gives an empty
  // but non-null result.
  const std::vector<TopkCase> cases = {
      {"ascending", 2, true, {1, 0}, {3, 5}},
      {"descending", 2, false, {2, 0}, {5, 5}},
      {"more than held", 10, true, {1, 0, 2}, {3, 5, 5}},
      {"zero", 0, true, {}, {}},
  };
  for (const auto& c : cases) {
    RecallResultPtr r = m.get_topk_result_with_slot_data(c.k, c.ascending, nullptr);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->offsets, c.want_offsets) << c.name;
    EXPECT_EQ(r->scores, c.want_scores) << c.name;
    // This query fills no labels.
    EXPECT_TRUE(r->labels.empty());
  }
}

TEST(RangedMap, TopkByDistanceFromACentre) {
  const RangedMap m = map_of({7, 10, 13, 14});
  struct Case {
    double centre;
    int32_t k;
    std::vector<float> want;
  };
  // Results are ranked by |value - centre|, ties here coming out smaller value first: centre 10
  // gives 10 (0), then 7 and 13 (both 3), then 14 (4); centre 13.5 puts 13 before 14, both at 0.5,
  // then 10.
  const std::vector<Case> cases = {
      {10, 4, {10, 7, 13, 14}}, {20, 4, {14, 13, 10, 7}}, {0, 2, {7, 10}},
      {13.5, 3, {13, 14, 10}},  {10, 1, {10}},            {10, 0, {}},
  };
  for (const auto& c : cases) {
    RecallResultPtr r = m.get_topk_result_with_slot_data_center1d(c.k, true, c.centre, nullptr);
    EXPECT_EQ(r->scores, c.want) << c.centre << " k=" << c.k;
  }
  // The walk crosses slot boundaries both ways.
  RangedMap big;
  for (uint32_t i = 0; i < 50000; ++i) ASSERT_EQ(big.add_offset_and_score(i, i), 0);
  RecallResultPtr r = big.get_topk_result_with_slot_data_center1d(
      5, true, 20000, [](uint32_t o) { return o % 2 == 0; });
  EXPECT_EQ(r->offsets, (std::vector<uint32_t>{19999, 20001, 19997, 20003, 19995}));
}

TEST(RangedMap, TopkWithConditions) {
  // Offsets 0..4 hold 1, 1, 1, 2, 3; the condition field ranks offset 2, then 0.
  const RangedMap m = map_of({1, 1, 1, 2, 3});
  auto cond = std::make_shared<RangedMap>(map_of({5, 1, 9, 0, 0}));
  // Offsets 0, 1 and 2 tie at value 1, and a false flag orders them by condition value descending,
  // 9 then 5, giving offsets 2 and 0.
  RecallResultPtr r = m.get_topk_result_with_conditions(2, true, nullptr, {{cond, false}});
  EXPECT_EQ(r->offsets, (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(r->scores, (std::vector<float>{1, 1}));

  // A candidate without a condition value ranks as -99999999.0 there.
  auto sparse = std::make_shared<RangedMap>();
  ASSERT_EQ(sparse->add_offset_and_score(1, -5), 0);
  // Offsets 0 and 2 lack a sparse value and rank at -99999999.0, below offset 1's -5, so ascending
  // picks 0 and 2 while descending puts 1 first.
  r = m.get_topk_result_with_conditions(2, true, nullptr, {{sparse, true}});
  EXPECT_EQ(r->offsets, (std::vector<uint32_t>{0, 2}));
  r = m.get_topk_result_with_conditions(2, true, nullptr, {{sparse, false}});
  EXPECT_EQ(r->offsets, (std::vector<uint32_t>{1, 0}));

  // Descending on the ranked field, no conditions.
  r = m.get_topk_result_with_conditions(2, false, nullptr, {});
  // Descending with no conditions is a plain top 2 by value.
  EXPECT_EQ(r->scores, (std::vector<float>{3, 2}));
}

TEST(RangedMap, SkipEverythingAndBadCounts) {
  const RangedMap m = map_of({1, 2, 3});
  auto all = [](uint32_t) { return true; };
  // Skipping every offset gives an empty result from all three top-k queries, not an error.
  EXPECT_TRUE(m.get_topk_result_with_slot_data(3, true, all)->offsets.empty());
  EXPECT_TRUE(m.get_topk_result_with_slot_data_center1d(3, true, 2, all)->offsets.empty());
  EXPECT_TRUE(m.get_topk_result_with_conditions(3, true, all, {})->offsets.empty());

  // -2147483647 - 1 is the most negative int32_t, spelled this way so that the literal stays an
  // int.
  for (int32_t k : {-1, -2147483647 - 1}) {
    try {
      m.get_topk_result_with_slot_data(k, true, nullptr);
      ADD_FAILURE() << "no error for " << k;
    } catch (const std::length_error& e) {
      // The message must equal the shared kTopkCountInvalid constant.
      EXPECT_STREQ(e.what(), kTopkCountInvalid);
    }
    EXPECT_THROW(m.get_topk_result_with_slot_data_center1d(k, true, 0, nullptr), std::length_error);
    EXPECT_THROW(m.get_topk_result_with_conditions(k, true, nullptr, {}), std::length_error);
  }
  // The condition query refuses 1 << 30 yet accepts one less, while the plain query takes
  // INT32_MAX and returns only the three entries held.
  EXPECT_THROW(m.get_topk_result_with_conditions(1 << 30, true, nullptr, {}), std::length_error);
  // A huge count is honoured without reserving for it.
  EXPECT_EQ(m.get_topk_result_with_slot_data(2147483647, true, nullptr)->offsets.size(), 3u);
  EXPECT_EQ(m.get_topk_result_with_conditions((1 << 30) - 1, true, nullptr, {})->offsets.size(), 3u);
  // Without slots the distance walk answers empty even for a negative count.
  EXPECT_TRUE(RangedMap().get_topk_result_with_slot_data_center1d(-1, true, 0, nullptr)->offsets.empty());
}

TEST(RangedMap, CircleQueries) {
  // Points (0,0), (3,4), (5,0), (1,1), (6,6); offset 5 has no y value.
  const RangedMap x = map_of({0, 3, 5, 1, 6, 0});
  RangedMap y = map_of({0, 4, 0, 1, 6});
  const RangedMap2D circle(&x, &y);
  // Radius 5 includes (3,4) and (5,0), which lie on the circle itself, and excludes (6,6); offset
  // 5 has an x but no y and never matches.
  EXPECT_EQ(members(circle.get_range2d_bitmap_with_slot_data(0, 0, 5)), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(members(circle.get_range2d_bitmap_with_slot_data(0, 0, 1.5)), (std::vector<uint32_t>{0, 3}));
  // Radius 0 and a circle far from every point both give a null pointer.
  EXPECT_EQ(circle.get_range2d_bitmap_with_slot_data(0, 0, 0), nullptr);
  EXPECT_EQ(circle.get_range2d_bitmap_with_slot_data(100, 100, 1), nullptr);
}

TEST(RangedMap, StreamRoundTripKeepsEverything) {
  RangedMap m;
  for (uint32_t i = 0; i < 30000; i += 1) {
    if (i % 3 == 0) continue;  // leave NaN entries in the table
    // Values i % 100 repeat heavily, so equal values span several slots.
    ASSERT_EQ(m.add_offset_and_score(i, static_cast<double>(i % 100)), 0);
  }
  std::stringstream buffer;
  BinaryWriter w(buffer);
  // A 0 return means success; w.ok() separately confirms that the stream took every write.
  EXPECT_EQ(m.SerializeToStream(w), 0);
  ASSERT_TRUE(w.ok());
  const std::string image = buffer.str();

  std::istringstream in(image);
  BinaryReader r(in);
  RangedMap back;
  ASSERT_EQ(back.ParseFromStream(r), 0);
  // Slots are compared field by field, bitmaps aside. The table is compared with NaN matching NaN,
  // because NaN == NaN is false.
  ASSERT_EQ(back.slots().size(), m.slots().size());
  for (size_t s = 0; s < m.slots().size(); ++s) {
    EXPECT_EQ(back.slots()[s].values, m.slots()[s].values);
    EXPECT_EQ(back.slots()[s].offsets, m.slots()[s].offsets);
    EXPECT_EQ(back.slots()[s].min_value, m.slots()[s].min_value);
    EXPECT_EQ(back.slots()[s].max_value, m.slots()[s].max_value);
  }
  ASSERT_EQ(back.offset_to_value().size(), m.offset_to_value().size());
  for (size_t i = 0; i < m.offset_to_value().size(); ++i) {
    const double a = m.offset_to_value()[i], b = back.offset_to_value()[i];
    EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || a == b) << i;
  }
  // Equal top-5 answers show that the parsed map can be queried, not only that its parts are
  // equal.
  EXPECT_EQ(back.get_topk_result_with_slot_data(5, false, nullptr)->offsets,
            m.get_topk_result_with_slot_data(5, false, nullptr)->offsets);

  // Every truncation, and a damaged table, is refused and leaves the map empty.
  for (size_t n : {size_t{0}, size_t{3}, size_t{20}, image.size() / 2, image.size() - 1}) {
    std::istringstream cut(image.substr(0, n));
    BinaryReader cr(cut);
    RangedMap damaged;
    // Each cut, from empty to one byte short, must fail.
    EXPECT_EQ(damaged.ParseFromStream(cr), -1) << n;
    EXPECT_TRUE(damaged.slots().empty());
  }
  std::string wrong = image;
  wrong[wrong.size() - 8 * 5] ^= 0x10;  // a table value no longer matches its slot
  std::istringstream wi(wrong);
  BinaryReader wr(wi);
  RangedMap damaged;
  // The stream is complete, yet the parse must still be refused.
  EXPECT_EQ(damaged.ParseFromStream(wr), -1);
  // A slot count far beyond the data.
  std::istringstream huge(std::string("\xff\xff\xff\x7f", 4));
  BinaryReader hr(huge);
  // damaged is reused after its failed parse, and this four-byte stream must fail too.
  EXPECT_EQ(damaged.ParseFromStream(hr), -1);
}

}  // namespace
}  // namespace vectordb
