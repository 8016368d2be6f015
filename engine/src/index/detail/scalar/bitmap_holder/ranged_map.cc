/*
 * A ranged numeric index over (value, offset) entries: slots_ holds value-ordered slots, each with
 * sorted values, parallel offsets, a bitmap of those offsets and its min and max, and
 * offset_to_value_ maps each offset to its value, NaN when it has none. Adds place a value in one
 * slot by binary search and split a slot in half when it grows past kMaxSlotEntries; deletes look
 * the value up by offset and search from the first slot that can hold it. Range queries take
 * partition points over slot bounds, union whole inner slots and scan only the edge slots; top-k
 * queries walk slots in value order. RangedMap2D intersects two range bitmaps and trims them to a
 * circle.
 */
#include "index/detail/scalar/bitmap_holder/ranged_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "common/log.h"

namespace vectordb {
namespace {

// NaN never compares equal, so every check for "no value" uses std::isnan.
const double kNoValue = std::numeric_limits<double>::quiet_NaN();

// Slot searches. Slots are value-ordered, so the minima and maxima are both
// non-decreasing and each search below is a partition point.
template <typename Pred>
size_t first_slot(const std::vector<RangedMap::SlotMeta>& slots, Pred pred) {
  // `pred` must hold for a prefix of the slots and fail after it; the result is that prefix's
  // length.
  return static_cast<size_t>(
      std::partition_point(slots.begin(), slots.end(), pred) - slots.begin());
}

// A position in the value order of all entries.
struct Pos {
  size_t slot;
  size_t entry;
};

// Steps through the entries of value-ordered slots.
struct SlotWalk {
  const std::vector<RangedMap::SlotMeta>& slots;

  // The first entry at `center` or above (strictly above with
  // `strictly_greater`); its entry may be its slot's end.
  Pos position(double center, bool strictly_greater) const {
    // With slots [1,3] and [3,5] and center 3, the inclusive search picks slot 0 and the entry of
    // its 3, while the strict one picks slot 1 and the entry of its 5.
    const size_t s = strictly_greater
                         ? first_slot(slots, [&](const RangedMap::SlotMeta& m) { return m.max_value <= center; })
                         : first_slot(slots, [&](const RangedMap::SlotMeta& m) { return m.max_value < center; });
    // No slot reaches the center: the end position.
    if (s == slots.size()) return Pos{slots.size(), 0};
    const auto& v = slots[s].values;
    const auto it = strictly_greater ? std::upper_bound(v.begin(), v.end(), center)
                                     : std::lower_bound(v.begin(), v.end(), center);
    return Pos{s, static_cast<size_t>(it - v.begin())};
  }
  bool at_end(const Pos& p) const { return p.slot >= slots.size(); }
  // Relies on no slot being empty, which deletes and parsing keep.
  void advance(Pos& p) const {
    if (++p.entry >= slots[p.slot].values.size()) {
      ++p.slot;
      p.entry = 0;
    }
  }
  // Steps back; false when `p` was the first entry.
  bool retreat(Pos& p) const {
    if (p.entry > 0) {
      --p.entry;
      return true;
    }
    if (p.slot == 0) return false;
    --p.slot;
    p.entry = slots[p.slot].values.size() - 1;
    return true;
  }
};

RecallResultPtr empty_result() { return std::make_shared<RecallResult>(); }

void check_count(int32_t k) {
  // A negative count throws std::length_error with kTopkCountInvalid.
  if (k < 0) throw std::length_error(kTopkCountInvalid);
}

// Room for at most `k` results, but never more than the map holds: the count
// comes from the caller's request.
size_t reserve_for(int32_t k, size_t entries) {
  // Called only after check_count, so `k` is not negative here.
  return std::min(static_cast<size_t>(k), entries);
}

}  // namespace

// The upper half, from index n / 2, moves to `next`, whose bitmap must already exist; with 5
// entries 2 stay and 3 move, and this slot's min is unchanged because its front stays.
void RangedMap::SlotMeta::split_half_to_new_slot(SlotMeta& next) {
  const size_t n = values.size();
  if (n < 2) return;
  const size_t h = n / 2;
  next.values.assign(values.begin() + static_cast<ptrdiff_t>(h), values.end());
  next.offsets.assign(offsets.begin() + static_cast<ptrdiff_t>(h), offsets.end());
  next.bitmap->SetMany(next.offsets);
  next.min_value = next.values.front();
  next.max_value = next.values.back();
  values.resize(h);
  offsets.resize(h);
  bitmap->clear();
  bitmap->SetMany(offsets);
  max_value = values.back();
}

uint32_t RangedMap::SlotMeta::get_range_data(Bitmap& out, double upper, bool upper_inclusive,
                                             double lower, bool lower_inclusive) const {
  // With values [1,2,2,3], an exclusive lower 2 and an inclusive upper 3, start is index 3 and end
  // index 4, so one entry is set and 1 returned.
  const auto start = lower_inclusive ? std::lower_bound(values.begin(), values.end(), lower)
                                     : std::upper_bound(values.begin(), values.end(), lower);
  const auto end = upper_inclusive ? std::upper_bound(values.begin(), values.end(), upper)
                                   : std::lower_bound(values.begin(), values.end(), upper);
  if (end <= start) return 0;
  const size_t from = static_cast<size_t>(start - values.begin());
  const size_t to = static_cast<size_t>(end - values.begin());
  for (size_t i = from; i < to; ++i) out.Set(offsets[i]);
  return static_cast<uint32_t>(to - from);
}

int RangedMap::add_offset_and_score(uint32_t offset, double value) {
  // NaN is refused because it marks an empty table entry, and an offset that already has a value
  // is refused, so each offset holds at most one entry.
  if (std::isnan(value)) return -1;
  if (offset < offset_to_value_.size() && !std::isnan(offset_to_value_[offset])) return -1;
  // The size_t widening keeps offset + 1 from wrapping at the largest uint32_t; new entries are
  // filled with NaN.
  if (offset >= offset_to_value_.size()) offset_to_value_.resize(size_t{offset} + 1, kNoValue);
  offset_to_value_[offset] = value;

  if (slots_.empty()) {
    SlotMeta slot;
    slot.min_value = slot.max_value = value;
    slot.bitmap = std::make_shared<Bitmap>();
    slot.bitmap->Set(offset);
    slot.values = {value};
    slot.offsets = {offset};
    slots_.push_back(std::move(slot));
    return 0;
  }

  // The slot whose [min, max) holds the value; a value in a gap goes to the
  // slot before the gap, one below every slot to the first.
  size_t lo = 0;
  // With slots [1,3] and [5,7], value 4 ends with lo 1 and steps back to slot 0, whose max becomes
  // 4; value 8 is clamped to the last slot; value 0 stays in slot 0 and lowers its min.
  size_t hi = slots_.size();
  size_t found = slots_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (value >= slots_[mid].max_value) {
      lo = mid + 1;
    } else if (value < slots_[mid].min_value) {
      hi = mid;
    } else {
      found = mid;
      break;
    }
  }
  size_t i = found != slots_.size() ? found : lo;
  i = std::min(i, slots_.size() - 1);
  if (value < slots_[i].min_value && i > 0) --i;

  SlotMeta& slot = slots_[i];
  slot.bitmap->Set(offset);
  // upper_bound puts an equal value after those already there, and the offset goes to the same
  // index so both vectors stay parallel.
  const auto at = std::upper_bound(slot.values.begin(), slot.values.end(), value);
  const auto index = at - slot.values.begin();
  slot.values.insert(at, value);
  slot.offsets.insert(slot.offsets.begin() + index, offset);
  slot.min_value = std::min(slot.min_value, value);
  slot.max_value = std::max(slot.max_value, value);

  // The insert may reallocate slots_, so the slot is reached again by index rather than through
  // `slot`.
  if (slot.values.size() > kMaxSlotEntries) {
    SlotMeta fresh;
    fresh.bitmap = std::make_shared<Bitmap>();
    auto inserted = slots_.insert(slots_.begin() + static_cast<ptrdiff_t>(i) + 1, std::move(fresh));
    slots_[i].split_half_to_new_slot(*inserted);
  }
  return 0;
}

int RangedMap::delete_offset(uint32_t offset) {
  if (slots_.empty()) return -1;
  if (offset >= offset_to_value_.size() || std::isnan(offset_to_value_[offset])) {
    engine_log().warn(
        "RangedMap[{}]::delete_offset_and_score cannot delete, offset {} not exist, "
        "offset_to_value_.size() {}",
        fmt::ptr(this), offset, offset_to_value_.size());
    return -1;
  }
  // The table entry is cleared before the slot is searched.
  const double value = offset_to_value_[offset];
  offset_to_value_[offset] = kNoValue;

  // First slot that can hold the value, then forward to the one holding the
  // offset: a run of equal values may span several slots.
  size_t slot_index = first_slot(slots_, [&](const SlotMeta& s) { return s.max_value < value; });
  while (slot_index < slots_.size() && !slots_[slot_index].bitmap->Isset(offset)) ++slot_index;
  if (slot_index == slots_.size()) {
    engine_log().error(
        "RangedMap::delete_offset_and_score error, cannot find slot for value {} from offset {}",
        value, offset);
    return -1;
  }
  SlotMeta& slot = slots_[slot_index];
  slot.bitmap->Unset(offset);
  // Equal values may sit side by side, so the search moves forward from the first equal value
  // until the offset matches.
  size_t i = static_cast<size_t>(
      std::lower_bound(slot.values.begin(), slot.values.end(), value) - slot.values.begin());
  while (i < slot.offsets.size() && slot.offsets[i] != offset) ++i;
  if (i == slot.offsets.size()) return -1;
  slot.values.erase(slot.values.begin() + static_cast<ptrdiff_t>(i));
  slot.offsets.erase(slot.offsets.begin() + static_cast<ptrdiff_t>(i));
  // An emptied slot is removed, keeping every slot non-empty for the walks and searches.
  if (slot.values.empty()) {
    slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(slot_index));
  } else {
    slot.min_value = slot.values.front();
    slot.max_value = slot.values.back();
  }
  return 0;
}

BitmapPtr RangedMap::get_range_bitmap_with_slot_data(bool range_out, double upper,
                                                     bool upper_inclusive, double lower,
                                                     bool lower_inclusive) const {
  if (slots_.empty()) return nullptr;
  double low = lower, high = upper;
  bool low_incl = lower_inclusive, high_incl = upper_inclusive;
  // Only for range_out are reversed bounds swapped, so that low is the smaller end.
  if (range_out && upper < lower) {
    low = upper;
    low_incl = upper_inclusive;
    high = lower;
    high_incl = lower_inclusive;
  }
  const size_t n = slots_.size();
  // f: the first slot that may hold a value at or above the low end; n = none.
  const size_t f = low_incl ? first_slot(slots_, [&](const SlotMeta& s) { return s.max_value < low; })
                            : first_slot(slots_, [&](const SlotMeta& s) { return s.max_value <= low; });
  // g: the last slot that may hold a value at or below the high end; n = none.
  size_t g_end = high_incl ? first_slot(slots_, [&](const SlotMeta& s) { return s.min_value <= high; })
                           : first_slot(slots_, [&](const SlotMeta& s) { return s.min_value < high; });
  // g_end of 0 means every slot starts above the high end, which is marked as none.
  const size_t g = g_end == 0 ? n : g_end - 1;

  auto out = std::make_shared<Bitmap>();
  uint64_t count = 0;
  auto whole = [&](size_t s) {
    out->Union(*slots_[s].bitmap);
    count += slots_[s].values.size();
  };
  auto entries = [&](size_t s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) out->Set(slots_[s].offsets[i]);
    if (to > from) count += to - from;
  };
  auto first_inside = [&](const SlotMeta& s) {
    const auto it = low_incl ? std::lower_bound(s.values.begin(), s.values.end(), low)
                             : std::upper_bound(s.values.begin(), s.values.end(), low);
    return static_cast<size_t>(it - s.values.begin());
  };
  auto past_inside = [&](const SlotMeta& s) {
    const auto it = high_incl ? std::upper_bound(s.values.begin(), s.values.end(), high)
                              : std::lower_bound(s.values.begin(), s.values.end(), high);
    return static_cast<size_t>(it - s.values.begin());
  };

  if (!range_out) {
    // No slot overlaps the range.
    if (f == n || g == n || f > g) return nullptr;
    if (f == g) {
      // Both ends fall in one slot, so that slot is searched with both bounds at once.
      count = slots_[f].get_range_data(*out, high, high_incl, low, low_incl);
    } else {
      entries(f, first_inside(slots_[f]), slots_[f].values.size());
      for (size_t s = f + 1; s < g; ++s) whole(s);
      entries(g, 0, past_inside(slots_[g]));
    }
  } else {
    // Outside the range is the union of the entries below low and those above high; f of n means
    // every value lies below low, g of n that every value lies above high.
    if (f == n) {
      for (size_t s = 0; s < n; ++s) whole(s);
    } else {
      for (size_t s = 0; s < f; ++s) whole(s);
      entries(f, 0, first_inside(slots_[f]));
    }
    if (g == n) {
      for (size_t s = 0; s < n; ++s) whole(s);
    } else {
      for (size_t s = g + 1; s < n; ++s) whole(s);
      entries(g, past_inside(slots_[g]), slots_[g].values.size());
    }
  }
  // `count` only decides between nullptr and the bitmap, so nothing matching gives nullptr, never
  // an empty bitmap.
  if (count == 0) return nullptr;
  return out;
}

// Ascending walks slots first to last and descending last to first; skipped offsets do not count
// towards `k`, and scores are the values as float.
RecallResultPtr RangedMap::get_topk_result_with_slot_data(int32_t k, bool ascending,
                                                          const OffsetSkipPredicate& skip) const {
  check_count(k);
  auto result = empty_result();
  if (k == 0 || slots_.empty()) return result;
  const size_t want = static_cast<size_t>(k);
  result->offsets.reserve(reserve_for(k, entry_count()));
  result->scores.reserve(reserve_for(k, entry_count()));
  auto take = [&](const SlotMeta& s, size_t i) {
    if (skip && skip(s.offsets[i])) return false;
    result->offsets.push_back(s.offsets[i]);
    result->scores.push_back(static_cast<float>(s.values[i]));
    return result->offsets.size() == want;
  };
  if (ascending) {
    for (const SlotMeta& s : slots_) {
      for (size_t i = 0; i < s.values.size(); ++i) {
        if (take(s, i)) return result;
      }
    }
  } else {
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
      for (size_t i = it->values.size(); i-- > 0;) {
        if (take(*it, i)) return result;
      }
    }
  }
  return result;
}

RecallResultPtr RangedMap::get_topk_result_with_slot_data_center1d(
    int32_t k, bool /*order*/, double center, const OffsetSkipPredicate& skip) const {
  auto result = empty_result();
  if (slots_.empty()) return result;
  // The count is checked only after the empty test, so a negative `k` on an empty map returns an
  // empty result.
  check_count(k);
  const size_t want = static_cast<size_t>(k);
  if (want == 0) return result;
  result->offsets.reserve(reserve_for(k, entry_count()));
  result->scores.reserve(reserve_for(k, entry_count()));

  const SlotWalk walk{slots_};
  const size_t n = slots_.size();
  auto skipped = [&](const Pos& p) { return skip && skip(slots_[p.slot].offsets[p.entry]); };
  auto take = [&](const Pos& p) {
    result->offsets.push_back(slots_[p.slot].offsets[p.entry]);
    result->scores.push_back(static_cast<float>(slots_[p.slot].values[p.entry]));
    return result->offsets.size() == want;
  };

  Pos p1 = walk.position(center, false);
  Pos p2 = walk.position(center, true);
  // An entry position inside a slot may sit at its end: normalise to the next.
  if (!walk.at_end(p1) && p1.entry >= slots_[p1.slot].values.size()) p1 = {p1.slot + 1, 0};
  if (!walk.at_end(p2) && p2.entry >= slots_[p2.slot].values.size()) p2 = {p2.slot + 1, 0};

  // Entries equal to the center come first, in slot order.
  for (Pos p = p1; !walk.at_end(p) && !(p.slot == p2.slot && p.entry == p2.entry); walk.advance(p)) {
    if (!skipped(p) && take(p)) return result;
  }

  // The left cursor starts just before p1 (on the last entry when p1 is the end).
  Pos left = p1;
  bool left_valid = true;
  // p1 at the end means every value is below the center, so the left cursor starts on the very
  // last entry.
  if (walk.at_end(p1)) {
    left = Pos{n - 1, slots_[n - 1].values.size() - 1};
  } else {
    left_valid = walk.retreat(left);
  }
  Pos right = p2;
  while (true) {
    while (left_valid && skipped(left)) left_valid = walk.retreat(left);
    while (!walk.at_end(right) && skipped(right)) walk.advance(right);
    const bool right_valid = !walk.at_end(right);
    if (!left_valid && !right_valid) break;
    bool take_right;
    if (!left_valid) {
      take_right = true;
    } else if (!right_valid) {
      take_right = false;
    } else {
      const double dl = std::fabs(center - slots_[left.slot].values[left.entry]);
      const double dr = std::fabs(center - slots_[right.slot].values[right.entry]);
      // On equal distance the left, smaller value is taken first; with center 5 and values 3, 5,
      // 5, 7, 8 the order is 5, 5, 3, 7, 8.
      take_right = dr < dl;
    }
    if (take_right) {
      if (take(right)) return result;
      walk.advance(right);
    } else {
      if (take(left)) return result;
      left_valid = walk.retreat(left);
    }
  }
  return result;
}

RecallResultPtr RangedMap::get_topk_result_with_conditions(
    int32_t k, bool ascending, const OffsetSkipPredicate& skip,
    std::vector<RangedMapCondition> conditions) const {
  return get_topk_result_with_slot_data_with_conditions(k, ascending, skip, conditions);
}

RecallResultPtr RangedMap::get_topk_result_with_slot_data_with_conditions(
    int32_t k, bool ascending, const OffsetSkipPredicate& skip,
    const std::vector<RangedMapCondition>& conditions) const {
  // The upper bound keeps 2 * k far from overflowing size_t.
  if (k < 0 || k >= (int32_t{1} << 30)) throw std::length_error(kTopkCountInvalid);
  std::vector<uint32_t> candidates;
  if (k > 0 && !slots_.empty()) {
    const size_t want = static_cast<size_t>(k);
    // Candidates stop at 2 * k, or once at least k are held and the value changes; with k = 2 and
    // values 1, 2, 3 the walk stops after 3, leaving the later sort to cut it off.
    const size_t cap = 2 * want;
    candidates.reserve(std::min(cap, entry_count()));
    double previous = kNoValue;
    // Appends one entry; true when the walk is done.
    auto visit = [&](const SlotMeta& s, size_t i) {
      if (skip && skip(s.offsets[i])) return false;
      const size_t before = candidates.size();
      const double v = s.values[i];
      // `previous` starts as NaN, so the first visited entry always counts as a change.
      const bool differs = std::isnan(v) || std::isnan(previous) || v != previous;
      candidates.push_back(s.offsets[i]);
      previous = v;
      return candidates.size() >= cap || (before >= want && differs);
    };
    bool done = false;
    if (ascending) {
      for (size_t s = 0; s < slots_.size() && !done; ++s) {
        for (size_t i = 0; i < slots_[s].values.size() && !done; ++i) done = visit(slots_[s], i);
      }
    } else {
      for (size_t s = slots_.size(); s-- > 0 && !done;) {
        for (size_t i = slots_[s].values.size(); i-- > 0 && !done;) done = visit(slots_[s], i);
      }
    }
  }
  // For k of 0 or an empty map the candidate list is empty and so is the result.
  return sort_with_conditions(candidates, k, ascending, conditions);
}

double RangedMap::condition_value(uint32_t offset) const {
  if (offset >= offset_to_value_.size() || std::isnan(offset_to_value_[offset])) {
    // An offset without a value sorts by kMissingConditionValue.
    return kMissingConditionValue;
  }
  return offset_to_value_[offset];
}

RecallResultPtr RangedMap::sort_with_conditions(
    std::vector<uint32_t>& candidates, int32_t k, bool ascending,
    const std::vector<RangedMapCondition>& conditions) const {
  auto before = [](double x, double y, bool asc) { return asc ? x < y : x > y; };
  // Ties in every key keep their candidate order.
  std::stable_sort(candidates.begin(), candidates.end(), [&](uint32_t x, uint32_t y) {
    const double vx = condition_value(x), vy = condition_value(y);
    if (vx != vy) return before(vx, vy, ascending);
    for (const auto& [map, asc] : conditions) {
      const double cx = map ? map->condition_value(x) : kMissingConditionValue;
      const double cy = map ? map->condition_value(y) : kMissingConditionValue;
      if (cx != cy) return before(cx, cy, asc);
    }
    return false;
  });
  if (k >= 0 && candidates.size() > static_cast<size_t>(k)) candidates.resize(static_cast<size_t>(k));
  auto result = empty_result();
  result->scores.reserve(candidates.size());
  // The scores are this map's values as float, not the condition values.
  for (uint32_t o : candidates) result->scores.push_back(static_cast<float>(condition_value(o)));
  result->offsets = std::move(candidates);
  return result;
}

// Layout: u32 slot count; per slot min, max, bitmap image, u32 value count and values, u32 offset
// count and offsets; then u32 table size and the table.
int RangedMap::SerializeToStream(BinaryWriter& out) const {
  out.put<uint32_t>(static_cast<uint32_t>(slots_.size()));
  for (const SlotMeta& s : slots_) {
    out.put<double>(s.min_value);
    out.put<double>(s.max_value);
    std::string image;
    s.bitmap->SerializeToString(image);
    out.put_str(image);
    out.put<uint32_t>(static_cast<uint32_t>(s.values.size()));
    out.put_array(s.values);
    out.put<uint32_t>(static_cast<uint32_t>(s.offsets.size()));
    out.put_array(s.offsets);
  }
  out.put<uint32_t>(static_cast<uint32_t>(offset_to_value_.size()));
  out.put_array(offset_to_value_);
  return 0;
}

int RangedMap::ParseFromStream(BinaryReader& in) {
  // Both members are cleared first and data is read into locals, so any failure leaves the map
  // empty.
  slots_.clear();
  offset_to_value_.clear();
  std::vector<SlotMeta> slots;
  std::vector<double> table;
  auto fail = [&] {
    slots_.clear();
    offset_to_value_.clear();
    return -1;
  };
  uint32_t slot_count = 0;
  if (!in.get(slot_count)) return fail();
  // Each slot record takes at least 28 bytes: refuse counts the data cannot hold.
  if (!in.has(uint64_t{slot_count} * 28)) return fail();
  slots.resize(slot_count);
  uint64_t total = 0;
  for (SlotMeta& s : slots) {
    std::string image;
    uint32_t value_count = 0, offset_count = 0;
    if (!in.get(s.min_value) || !in.get(s.max_value) || !in.get_str(image)) return fail();
    s.bitmap = std::make_shared<Bitmap>();
    try {
      // A bitmap image that cannot be parsed is turned into failure instead of an exception.
      s.bitmap->ParseFromString(image, true);
    } catch (const std::exception&) {
      return fail();
    }
    if (!in.get(value_count) || !in.get_array(s.values, value_count)) return fail();
    if (!in.get(offset_count) || !in.get_array(s.offsets, offset_count)) return fail();
    total += value_count;
  }
  uint32_t table_count = 0;
  if (!in.get(table_count) || !in.get_array(table, table_count)) return fail();

  // The invariants every query relies on.
  std::vector<bool> seen(table.size(), false);
  uint64_t valued = 0;
  for (double v : table) valued += std::isnan(v) ? 0 : 1;
  // Together with the per-entry checks below, this makes slot entries and valued table entries
  // match one to one.
  if (valued != total) return fail();
  for (size_t si = 0; si < slots.size(); ++si) {
    SlotMeta& s = slots[si];
    const size_t n = s.values.size();
    if (n == 0 || n > kMaxSlotEntries || s.offsets.size() != n) return fail();
    if (s.min_value != s.values.front() || s.max_value != s.values.back()) return fail();
    // Neighbouring slots may share a boundary value, since runs of equal values can span slots.
    if (si > 0 && s.min_value < slots[si - 1].max_value) return fail();
    // Equal count plus every offset set means the bitmap holds exactly the slot's offsets.
    if (s.bitmap->get_count() != n) return fail();
    for (size_t i = 0; i < n; ++i) {
      const double v = s.values[i];
      const uint32_t o = s.offsets[i];
      if (std::isnan(v) || (i > 0 && v < s.values[i - 1])) return fail();
      if (o >= table.size() || seen[o] || table[o] != v || !s.bitmap->Isset(o)) return fail();
      seen[o] = true;
    }
  }
  slots_ = std::move(slots);
  offset_to_value_ = std::move(table);
  return 0;
}

double RangedMap::value_of(uint32_t offset) const {
  // NaN for an offset beyond the table, as for one without a value.
  return offset < offset_to_value_.size() ? offset_to_value_[offset] : kNoValue;
}

size_t RangedMap::entry_count() const {
  size_t n = 0;
  for (const SlotMeta& s : slots_) n += s.values.size();
  return n;
}

BitmapPtr RangedMap2D::get_range2d_bitmap_with_slot_data(double cx, double cy,
                                                         double radius) const {
  // A radius that is not positive, NaN included, or a missing axis map gives nullptr.
  if (!(radius > 0) || x_map_ == nullptr || y_map_ == nullptr) return nullptr;
  // Both axis ranges are inclusive, so the box is the square around the circle, and `x` is a fresh
  // bitmap that can be changed in place.
  BitmapPtr x = x_map_->get_range_bitmap_with_slot_data(false, cx + radius, true, cx - radius, true);
  if (!x || x->empty()) return nullptr;
  BitmapPtr y = y_map_->get_range_bitmap_with_slot_data(false, cy + radius, true, cy - radius, true);
  if (!y || y->empty()) return nullptr;
  x->Intersect(*y);
  std::vector<uint32_t> members;
  x->get_set_list(members);
  const double r2 = radius * radius;
  for (uint32_t o : members) {
    const double dx = x_map_->value_of(o) - cx;
    const double dy = y_map_->value_of(o) - cy;
    // Points exactly on the circle stay; with center (0, 0) and radius 1, (0.8, 0.8) is in the box
    // but 1.28 > 1 drops it.
    if (dx * dx + dy * dy > r2) x->Unset(o);
  }
  if (x->empty()) return nullptr;
  return x;
}

}  // namespace vectordb
