// RangedMap: the index of one numeric field. Every (value, offset) pair is kept
// twice: in a table indexed by offset, and in a value-ordered sequence cut into
// slots of at most 20000 entries, each with a bitmap of its offsets, so that a
// range covers whole slots by bitmap unions and walks only its two end slots.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/binary_stream.h"
#include "index/detail/scalar/bitmap_holder/bitmap.h"
#include "index/detail/scalar/recall_result.h"

namespace vectordb {

class RangedMap;
using RangedMapPtr = std::shared_ptr<RangedMap>;
// Another numeric field used as a tie-breaker, with its own ascending flag.
using RangedMapCondition = std::pair<RangedMapPtr, bool>;

// The text of the length error every top-k walk raises for a count it cannot
// honour (a negative one, or one too large for the candidate walk).
inline constexpr const char* kTopkCountInvalid = "topk count is out of range";

class RangedMap {
 public:
  static constexpr size_t kMaxSlotEntries = 20000;
  // What a condition field reads for an offset without a value.
  static constexpr double kMissingConditionValue = -99999999.0;

  struct SlotMeta {
    double min_value = 0;
    double max_value = 0;
    BitmapPtr bitmap;
    std::vector<double> values;      // ascending; equal values in adding order
    std::vector<uint32_t> offsets;   // offsets[i] holds values[i]

    // Moves the upper half of this slot into `next` (an empty slot).
    void split_half_to_new_slot(SlotMeta& next);
    // Sets the offsets between the bounds into `out`; returns how many.
    uint32_t get_range_data(Bitmap& out, double upper, bool upper_inclusive, double lower,
                            bool lower_inclusive) const;
  };

  // 0, or -1 when the offset already has a value (or the value is NaN, which
  // the table reserves for "no value").
  int add_offset_and_score(uint32_t offset, double value);
  int delete_offset(uint32_t offset);

  // Rows inside [lower, upper] (or outside it with `range_out`); an empty
  // pointer when no row qualifies.
  BitmapPtr get_range_bitmap_with_slot_data(bool range_out, double upper, bool upper_inclusive,
                                            double lower, bool lower_inclusive) const;

  // The top-k walks throw std::length_error(kTopkCountInvalid) for a count
  // they cannot honour.
  RecallResultPtr get_topk_result_with_slot_data(int32_t k, bool ascending,
                                                 const OffsetSkipPredicate& skip) const;
  RecallResultPtr get_topk_result_with_slot_data_center1d(int32_t k, bool order, double center,
                                                          const OffsetSkipPredicate& skip) const;
  RecallResultPtr get_topk_result_with_conditions(int32_t k, bool ascending,
                                                  const OffsetSkipPredicate& skip,
                                                  std::vector<RangedMapCondition> conditions) const;
  RecallResultPtr get_topk_result_with_slot_data_with_conditions(
      int32_t k, bool ascending, const OffsetSkipPredicate& skip,
      const std::vector<RangedMapCondition>& conditions) const;
  RecallResultPtr sort_with_conditions(std::vector<uint32_t>& candidates, int32_t k,
                                       bool ascending,
                                       const std::vector<RangedMapCondition>& conditions) const;

  int SerializeToStream(BinaryWriter& out) const;
  // 0, or -1 when the record is truncated or would break the invariants (the
  // map is then left empty).
  int ParseFromStream(BinaryReader& in);

  // The offset's value, NaN when it has none.
  double value_of(uint32_t offset) const;
  const std::vector<double>& offset_to_value() const { return offset_to_value_; }
  const std::vector<SlotMeta>& slots() const { return slots_; }
  size_t entry_count() const;

 private:
  double condition_value(uint32_t offset) const;

  std::vector<double> offset_to_value_;
  std::vector<SlotMeta> slots_;
};

// Circle queries over two numeric fields; built for one query.
class RangedMap2D {
 public:
  RangedMap2D(const RangedMap* x_map, const RangedMap* y_map) : x_map_(x_map), y_map_(y_map) {}
  // Rows within `radius` of (cx, cy), the circle included; an empty pointer
  // when none (or radius <= 0).
  BitmapPtr get_range2d_bitmap_with_slot_data(double cx, double cy, double radius) const;

 private:
  const RangedMap* x_map_;
  const RangedMap* y_map_;
};

}  // namespace vectordb
