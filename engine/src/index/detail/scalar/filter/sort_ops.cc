/*
 * Builds the sorter and counter operators from a DSL JSON object, writes them back as JSON, and
 * runs them over a FieldBitmapGroupSet. A sort is loaded by a chain of readers for field, order,
 * center, topk and type, then validated into one of three kinds: one field, several fields, or
 * distance to a 1-D center. Only a validated sort answers. Ranking either hands the job to the
 * set's top-k walks or, when the filter holds few rows, lists those rows and ranks them here with
 * a heap over their ranged-map values. A count answers per-value counts or a total as extra JSON
 * on the result. The registry maps op names to factories, and the parse functions pick the
 * operator, load it and check that it is valid.
 */
#include "index/detail/scalar/filter/sort_ops.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/log.h"

namespace vectordb {
namespace {

// The value a direct ranking reads for an offset without one.
constexpr double kMissingValue = -99999999.0;

// A NaN read becomes kMissingValue, so such a row compares as a very low number: after any larger
// value when descending, ahead of it when ascending, and in center1d by its distance from that
// number.
double value_in(const RangedMap& map, uint32_t offset) {
  const double v = map.value_of(offset);
  return std::isnan(v) ? kMissingValue : v;
}

// A row is passed over when it is not set in the filter or when the optional skip says so. Both
// are captured by copy, so the predicate stays usable after the caller's arguments are gone.
OffsetSkipPredicate outside_of(const BitmapPtr& filter, const OffsetSkipPredicate& skip) {
  if (skip) return [filter, skip](uint32_t o) { return !filter->Isset(o) || skip(o); };
  return [filter](uint32_t o) { return !filter->Isset(o); };
}

// ---- loading a sort: each step returns 0 or its code after its log line.

int load_fields(const rapidjson::Value& v, std::vector<std::string>& fields) {
  // load_fields runs first in the chain, so this object check also guards the FindMember calls of
  // the later readers.
  if (!v.IsObject() || !v.HasMember("field")) {
    engine_log().error("SorterOp::load_json_doc_load_fields parse failed: need field");
    return -104;
  }
  const rapidjson::Value& field = v["field"];
  // Earlier fields are dropped, so a reload replaces them rather than extending them.
  fields.clear();
  if (field.IsString()) {
    fields.emplace_back(field.GetString(), field.GetStringLength());
    return 0;
  }
  if (!field.IsArray()) {
    engine_log().error("SorterOp::load_json_doc_load_fields parse failed: field not valid");
    return -103;
  }
  // Any non-string item fails the whole load with -101; an empty array passes the loop and is
  // rejected below with -102.
  for (const auto& item : field.GetArray()) {
    if (!item.IsString()) {
      engine_log().error("SorterOp::load_json_doc_load_fields parse failed: field array item type not valid");
      return -101;
    }
    fields.emplace_back(item.GetString(), item.GetStringLength());
  }
  if (fields.empty()) {
    engine_log().error("SorterOp::load_json_doc_load_fields parse failed: field array size not valid");
    return -102;
  }
  return 0;
}

int load_order_ascs(const rapidjson::Value& v, std::vector<bool>& ascs) {
  ascs.clear();
  const auto it = v.FindMember("order");
  // A missing "order" leaves ascs empty; load_json_doc then fills in the default for the chosen
  // kind.
  if (it == v.MemberEnd()) return 0;
  const rapidjson::Value& order = it->value;
  // A single "asc" or "desc" gives one flag, which load_json_doc later spreads over every field of
  // a multi-field sort; any other text is -201.
  if (order.IsString()) {
    const std::string text(order.GetString(), order.GetStringLength());
    if (text != SorterOpBase::kOrderDescStr && text != SorterOpBase::kOrderAscStr) {
      engine_log().error("SorterOp::load_json_doc_load_order_ascs parse failed: order value not valid {}", text);
      return -201;
    }
    ascs.push_back(text == SorterOpBase::kOrderAscStr);
    return 0;
  }
  if (!order.IsArray()) {
    engine_log().error("SorterOp::load_json_doc_load_order_ascs parse failed: field not valid");
    return -204;
  }
  for (const auto& item : order.GetArray()) {
    if (!item.IsString()) {
      engine_log().error("SorterOp::load_json_doc_load_order_ascs parse failed: order array item type not valid");
      return -202;
    }
    const std::string text(item.GetString(), item.GetStringLength());
    if (text != SorterOpBase::kOrderDescStr && text != SorterOpBase::kOrderAscStr) {
      engine_log().error(
          "SorterOp::load_json_doc_load_order_ascs parse failed: order array item value not valid {}", text);
      return -203;
    }
    ascs.push_back(text == SorterOpBase::kOrderAscStr);
  }
  return 0;
}

int load_centers(const rapidjson::Value& v, std::vector<double>& centers) {
  centers.clear();
  const auto it = v.FindMember("center");
  if (it == v.MemberEnd()) return 0;
  const rapidjson::Value& center = it->value;
  // In RapidJSON, IsDouble holds only for numbers stored as doubles, so a center written as 5.0 is
  // read, while an integer literal such as 5 fails with -302 (or -301 inside an array).
  if (center.IsDouble()) {
    centers.push_back(center.GetDouble());
    return 0;
  }
  if (!center.IsArray()) {
    engine_log().error("SorterOp::load_json_doc_load_centers parse failed: center not valid");
    return -302;
  }
  for (const auto& item : center.GetArray()) {
    if (!item.IsDouble()) {
      engine_log().error("SorterOp::load_json_doc_load_centers parse failed: center array item type not valid");
      return -301;
    }
    centers.push_back(item.GetDouble());
  }
  return 0;
}

int load_topk(const rapidjson::Value& v, int32_t& topk) {
  // topk is 0 when absent, and any integer, including a negative one, is accepted here. On the
  // direct path, 0 means one row and a negative value throws.
  topk = 0;
  const auto it = v.FindMember("topk");
  if (it == v.MemberEnd()) return 0;
  if (!it->value.IsInt()) {
    engine_log().error("SorterOp::load_json_doc_load_topk parse failed: topk value not valid");
    return -401;
  }
  topk = it->value.GetInt();
  return 0;
}

int load_type(const rapidjson::Value& v, SorterOpType& type) {
  // With no "type" member, the kind is chosen later from the field count; "center1d" is the only
  // text accepted.
  type = kSingle;
  const auto it = v.FindMember("type");
  if (it == v.MemberEnd()) return 0;
  if (!it->value.IsString()) {
    engine_log().error("SorterOp::load_json_doc_load_type parse failed: type_val must be a string");
    return -501;
  }
  const std::string text(it->value.GetString(), it->value.GetStringLength());
  if (text != SorterOpBase::kTypeCenter1d) {
    engine_log().error("SorterOp::load_json_doc_load_type parse failed: type value not valid {}", text);
    return -502;
  }
  type = kCenter1d;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// SorterOp

int SorterOp::load_json_doc(const rapidjson::Value& value) {
  // valid_ is cleared first, so a failed load at any step leaves the operator unusable even if it
  // was valid before.
  valid_ = false;
  std::vector<double> centers;
  // Each reader runs only while the previous one returned 0, so the first failing reader's code is
  // returned and later members are not read.
  int rc = load_fields(value, fields_);
  if (rc == 0) rc = load_order_ascs(value, order_ascs_);
  if (rc == 0) rc = load_centers(value, centers);
  if (rc == 0) rc = load_topk(value, topk_);
  if (rc == 0) rc = load_type(value, sorter_op_type_);
  if (rc != 0) return rc;

  // Example: field "a" with no order becomes a single descending sort; fields ["a","b","c"] with
  // order "asc" become kMulti with [true,true,true]; with order ["asc","desc"] the counts 2 and 3
  // differ and the load fails with -611.
  if (sorter_op_type_ != kCenter1d) {
    const size_t n = fields_.size();
    if (n == 1) {
      sorter_op_type_ = kSingle;
      if (order_ascs_.empty()) order_ascs_ = {false};
      if (order_ascs_.size() > 1) {
        engine_log().error("SorterOp::load_json_doc_validate parse failed: order array size not valid");
        return -610;
      }
    } else {
      sorter_op_type_ = kMulti;
      if (order_ascs_.empty()) {
        order_ascs_.assign(n, false);
      } else if (order_ascs_.size() == 1) {
        order_ascs_.assign(n, order_ascs_.front());
      } else if (order_ascs_.size() != n) {
        engine_log().error("SorterOp::load_json_doc_validate parse failed: order array size not valid");
        return -611;
      }
    }
  } else {
    // center1d needs exactly one field, at most one order, which must be asc (the default here),
    // and exactly one center value.
    if (fields_.size() != 1) {
      engine_log().error("SorterOp::load_json_doc_validate parse failed: field size must be 1 in center1d type");
      return -601;
    }
    if (order_ascs_.empty()) order_ascs_ = {true};
    if (order_ascs_.size() > 1) {
      engine_log().error(
          "SorterOp::load_json_doc_validate parse failed: order size must be 0 or 1 in center1d type");
      return -602;
    }
    if (!order_ascs_.front()) {
      engine_log().error("SorterOp::load_json_doc_validate parse failed: only support asc now in center1d type");
      return -603;
    }
    if (centers.size() != 1) {
      engine_log().error(
          "SorterOp::load_json_doc_validate parse failed: must have center value as one double in center1d type");
      return -604;
    }
    center_ = centers.front();
  }
  valid_ = true;
  return 0;
}

JsonDocPtr SorterOp::get_json_doc() const {
  if (!valid_) {
    engine_log().error("SorterOp::get_json_doc failed: not valid");
    return nullptr;
  }
  // get_json_doc writes what load_json_doc reads. Type and center appear only for center1d. Order
  // is a single string when there is one flag and an array otherwise. topk is written only when
  // positive, so a zero topk comes back through the default.
  if (sorter_op_type_ < kSingle || sorter_op_type_ > kCenter1d) {
    engine_log().error("SorterOp::get_json_doc failed: SorterOpType not valid");
    return nullptr;
  }
  JsonDocPtr doc = new_json_doc();
  auto& alloc = doc->GetAllocator();
  add_json_fields(*doc, fields_);
  if (sorter_op_type_ == kCenter1d) {
    doc->AddMember("type", rapidjson::StringRef(kTypeCenter1d), alloc);
    doc->AddMember("center", center_, alloc);
  }
  auto order_text = [](bool asc) { return rapidjson::StringRef(asc ? kOrderAscStr : kOrderDescStr); };
  if (order_ascs_.size() == 1) {
    doc->AddMember("order", order_text(order_ascs_.front()), alloc);
  } else {
    rapidjson::Value orders(rapidjson::kArrayType);
    for (bool asc : order_ascs_) orders.PushBack(order_text(asc), alloc);
    doc->AddMember("order", orders, alloc);
  }
  if (topk_ > 0) doc->AddMember("topk", topk_, alloc);
  return doc;
}

bool SorterOp::is_small(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter) const {
  const uint32_t n = filter->get_count();
  // Example: with an element_size of 3,000,000 and 12,000 set rows, 12,000 is not under
  // kSmallBitmapRows, but 12,000 / 3,000,001 ≈ 0.004 is under kSmallBitmapShare, so the rows are
  // ranked directly. With 20,000 rows the share is ≈ 0.0067 and the rows go to the index walk. The
  // +1 keeps the division defined for an empty set.
  const double all = static_cast<double>(set->element_size()) + 1.0;
  return n < kSmallBitmapRows || static_cast<double>(n) / all < kSmallBitmapShare;
}

RecallResultPtr SorterOp::calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter) {
  return calc_topk_result(set, filter, OffsetSkipPredicate());
}

RecallResultPtr SorterOp::calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter,
                                           const OffsetSkipPredicate& skip) {
  // Without a filter the call goes to the skip-only overload with the skip as given; a null set
  // returns null without a log line.
  if (!filter) return calc_topk_result(set, skip);
  if (!set) return nullptr;
  // Both paths take the combined predicate: on the large path it is what keeps rows outside the
  // filter out of the set's walk, and on the small path it still carries the caller's skip.
  const OffsetSkipPredicate outside = outside_of(filter, skip);
  if (is_small(set, filter)) return _calc_topk_result_with_small_bitmap(set, filter, outside);
  return calc_topk_result(set, outside);
}

RecallResultPtr SorterOp::calc_topk_result(const FieldBitmapGroupSetPtr& set,
                                           const OffsetSkipPredicate& skip) {
  // Every ranking that is not direct ends here, and this check is what keeps an unloaded or failed
  // operator from ranking; a null result is the error signal.
  if (!valid_ || !set || fields_.empty() || order_ascs_.empty()) {
    engine_log().error("SorterOp::calc_topk_result failed, op not valid");
    return nullptr;
  }
  // center1d and single use only the first field and the first order flag; multi passes every
  // field with its flag, and load_json_doc and set_order_ascs keep those two counts equal.
  switch (sorter_op_type_) {
    case kCenter1d:
      return set->get_topk_result_center1d(fields_.front(), topk_, order_ascs_.front(), center_, skip);
    case kSingle:
      return set->get_topk_result(fields_.front(), topk_, order_ascs_.front(), skip);
    case kMulti:
      return set->get_topk_result_with_conditions(fields_, topk_, order_ascs_, skip);
  }
  engine_log().error("SorterOp::calc_topk_result: failed, SorterOpType not valid, values {}",
                     static_cast<int>(sorter_op_type_));
  return nullptr;
}

RecallResultPtr SorterOp::_calc_topk_result_with_small_bitmap(const FieldBitmapGroupSetPtr& set,
                                                               const BitmapPtr& filter,
                                                               const OffsetSkipPredicate& skip) {
  std::vector<uint32_t> offsets;
  filter->get_set_list(offsets);
  // A topk_ of 0 means one row here; a negative topk throws std::length_error instead of returning
  // null.
  const int32_t k = topk_ == 0 ? 1 : topk_;
  if (k < 0) throw std::length_error(kTopkCountInvalid);

  struct Key {
    const RangedMap* map;
    bool ascending;
  };
  std::vector<Key> keys;
  for (size_t i = 0; i < fields_.size(); ++i) {
    FieldBitmapGroupPtr group = set->find_field_group(fields_[i]);
    // One missing field, or a field without a ranged map, fails the whole ranking with null, even
    // in a multi-field sort.
    if (!group || !group->rangedmap()) {
      engine_log().error("SorterOp::_calc_topk_result_with_small_bitmap get_rangedmap_ptr failed, {} not exist",
                         fields_[i]);
      return nullptr;
    }
    // A field without a matching order flag ranks descending, like the default order.
    keys.push_back({group->rangedmap().get(), i < order_ascs_.size() ? order_ascs_[i] : false});
  }
  if (keys.empty()) return nullptr;
  if (sorter_op_type_ != kSingle && sorter_op_type_ != kMulti && sorter_op_type_ != kCenter1d) {
    engine_log().error("SorterOp::_calc_topk_result_with_small_bitmap: failed, SorterOpType not valid, values {}",
                       static_cast<int>(sorter_op_type_));
    return nullptr;
  }
  // Skipped rows are removed before the heap is built, so they can neither count toward k nor take
  // a slot.
  if (skip) std::erase_if(offsets, [&](uint32_t o) { return skip(o); });

  // `before(x, y)`: x ranks ahead of y. Offsets that rank equal keep their
  // listing order.
  std::function<bool(uint32_t, uint32_t)> before;
  // Example with center 10 and values 8, 12 and 11: 11 comes first at distance 1, then 8 before
  // 12, since both are at distance 2 and the smaller value wins; only then does the smaller offset
  // decide. The order flag is not read here, since loading allows only asc.
  if (sorter_op_type_ == kCenter1d) {
    const RangedMap& map = *keys.front().map;
    const double c = center_;
    before = [&map, c](uint32_t x, uint32_t y) {
      const double vx = value_in(map, x), vy = value_in(map, y);
      const double dx = std::fabs(vx - c), dy = std::fabs(vy - c);
      if (dx != dy) return dx < dy;
      if (vx != vy) return vx < vy;
      return x < y;
    };
  } else {
    // Keys are compared in field order. The first key whose two values differ by more than
    // kEqualEpsilon decides, in that key's direction; values within 1e-9 fall through to the next
    // key and finally to the smaller offset. Both lambdas capture locals by reference, so `before`
    // must not outlive this call.
    before = [&keys](uint32_t x, uint32_t y) {
      for (const Key& key : keys) {
        const double vx = value_in(*key.map, x), vy = value_in(*key.map, y);
        if (std::fabs(vx - vy) > kEqualEpsilon) return key.ascending ? vx < vy : vx > vy;
      }
      return x < y;
    };
  }
  // A heap with the best offset on top; only the first k are taken off it.
  auto worse = [&before](uint32_t x, uint32_t y) { return before(y, x); };
  // With worse as the comparison, make_heap puts the offset that ranks ahead of all others at the
  // front. Each pop_heap moves it to just before `end`, which shrinks by one per turn. Building is
  // linear and each of the k pops costs log n, so only the needed prefix is ordered.
  std::make_heap(offsets.begin(), offsets.end(), worse);
  auto result = std::make_shared<RecallResult>();
  // Fewer admissible rows than k gives all of them; no rows gives an empty result, not null.
  const size_t take = std::min(static_cast<size_t>(k), offsets.size());
  result->offsets.reserve(take);
  result->scores.reserve(take);
  auto end = offsets.end();
  for (size_t i = 0; i < take; ++i, --end) {
    std::pop_heap(offsets.begin(), end, worse);
    const uint32_t o = *(end - 1);
    result->offsets.push_back(o);
    // The score is the first field's value, or kMissingValue when it has none. In center1d too it
    // is the raw value, not the distance.
    result->scores.push_back(static_cast<float>(value_in(*keys.front().map, o)));
  }
  return result;
}

void SorterOp::set_field(std::string field) { fields_ = {std::move(field)}; }

void SorterOp::set_fields(std::vector<std::string> fields) { fields_ = std::move(fields); }

// set_field or set_fields must be called first, because these setters check the current fields_.
// On a mismatch they still store the kind and orders but leave valid_ as it was, logging only a
// warning.
void SorterOp::set_order_asc(bool ascending) {
  sorter_op_type_ = kSingle;
  order_ascs_ = {ascending};
  if (fields_.size() != 1) {
    engine_log().warn("SorterOp::set_order_asc invalid: one field is required, fields_.size() {}",
                      fields_.size());
    return;
  }
  valid_ = true;
}

void SorterOp::set_order_ascs(std::vector<bool> ascendings) {
  order_ascs_ = std::move(ascendings);
  sorter_op_type_ = kMulti;
  if (fields_.empty()) {
    engine_log().warn("SorterOp::set_order_ascs invalid: assert fields_.size() != 0");
    return;
  }
  if (order_ascs_.size() != fields_.size()) {
    engine_log().warn("SorterOp::set_order_ascs invalid: fields_.size() {} != order_ascs_.size() {}",
                      fields_.size(), order_ascs_.size());
    return;
  }
  // A one-field list counts as kSingle, matching what load_json_doc derives.
  if (fields_.size() == 1) sorter_op_type_ = kSingle;
  valid_ = true;
}

void SorterOp::set_center1d(bool ascending, double center) {
  sorter_op_type_ = kCenter1d;
  order_ascs_ = {ascending};
  // Center and order are stored before the checks; a desc order or a field count other than one
  // leaves valid_ unchanged.
  center_ = center;
  if (fields_.size() != 1) {
    engine_log().warn("SorterOp::set_center1d invalid: one field is required, fields_.size() {}",
                      fields_.size());
    return;
  }
  if (!ascending) {
    engine_log().warn("SorterOp::set_center1d invalid: desc order is not implemented in center1d type");
    return;
  }
  valid_ = true;
}

// ---------------------------------------------------------------------------
// CounterOp

int CounterOp::load_json_doc(const rapidjson::Value& value) {
  // A non-object resets gt_ and max_entry_ to their defaults, keeps fields_, and succeeds.
  if (!value.IsObject()) {
    gt_ = -1;
    max_entry_ = 10000;
    return 0;
  }
  const auto field_it = value.FindMember("field");
  // Without a "field" member the fields stay as they are; an empty list makes the counter answer
  // the total row count.
  if (field_it != value.MemberEnd()) {
    const rapidjson::Value& field = field_it->value;
    if (field.IsString()) {
      fields_ = {std::string(field.GetString(), field.GetStringLength())};
    } else if (field.IsArray()) {
      // Non-string items are skipped; the load fails with -2 only if fields_ is still empty
      // afterwards.
      for (const auto& item : field.GetArray()) {
        if (item.IsString()) fields_.emplace_back(item.GetString(), item.GetStringLength());
      }
      if (fields_.empty()) {
        engine_log().error("SorterOp::parse_conds_ops parse failed: field array not valid");
        return -2;
      }
    } else {
      engine_log().error("SorterOp::parse_conds_ops parse failed: field not valid");
      return -3;
    }
  }
  // The defaults are set before reading, so absent members mean counts above -1 and at most 10000
  // entries.
  gt_ = -1;
  max_entry_ = 10000;
  int64_t n = 0;
  const auto gt_it = value.FindMember("gt");
  if (gt_it != value.MemberEnd()) {
    if (get_json_int_value(gt_it->value, n) != 0) {
      engine_log().error("CounterOp::get_json_doc get_json_int_value gt failed");
      return -1;
    }
    // Keeps the low 32 bits of n as a signed value: 5 stays 5, and 4294967295 becomes -1.
    gt_ = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
  }
  const auto max_it = value.FindMember("max_entry");
  if (max_it != value.MemberEnd()) {
    if (get_json_int_value(max_it->value, n) != 0) {
      engine_log().error("CounterOp::get_json_doc get_json_int_value max_entry failed");
      return -1;
    }
    max_entry_ = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
  }
  return 0;
}

JsonDocPtr CounterOp::get_json_doc() const {
  if (!valid_) {
    engine_log().error("CounterOp::get_json_doc failed: not valid");
    return nullptr;
  }
  JsonDocPtr doc = new_json_doc();
  auto& alloc = doc->GetAllocator();
  // gt and max_entry are written only when positive, so a non-positive gt is omitted and a reload
  // gives the default -1.
  if (gt_ > 0) doc->AddMember("gt", gt_, alloc);
  if (max_entry_ > 0) doc->AddMember("max_entry", max_entry_, alloc);
  if (!fields_.empty()) add_json_fields(*doc, fields_);
  return doc;
}

void CounterOp::set_field(const std::string& field, int32_t gt) {
  fields_ = {field};
  gt_ = gt;
}

void CounterOp::set_field(const std::vector<std::string>& fields, int32_t gt) {
  fields_ = fields;
  gt_ = gt;
}

RecallResultPtr CounterOp::calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter) {
  return _calc_topk_result(set, filter);
}

RecallResultPtr CounterOp::calc_topk_result(const FieldBitmapGroupSetPtr& set,
                                            const OffsetSkipPredicate&) {
  // The skip is dropped in every overload; only a filter narrows a count, and the null here means
  // no filter.
  return _calc_topk_result(set, nullptr);
}

RecallResultPtr CounterOp::calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter,
                                            const OffsetSkipPredicate&) {
  return _calc_topk_result(set, filter);
}

RecallResultPtr CounterOp::_calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter) {
  // One or two fields are counted together; more are rejected with null.
  if (fields_.size() > 2) {
    engine_log().error("CounterOp::_calc_topk_result support no more than 2 fields");
    return nullptr;
  }
  if (!set) return nullptr;
  auto result = std::make_shared<RecallResult>();
  if (fields_.empty()) {
    rapidjson::Document total;
    total.SetObject();
    // With no fields the answer is {"__total_count__": n}, where n is the filter's set-row count
    // or, without a filter, the set's element_size.
    const uint64_t n = filter ? filter->get_count() : set->element_size();
    total.AddMember("__total_count__", n, total.GetAllocator());
    result->merge_dsl_op_extra_json(total);
    return result;
  }
  ValueCounts counts;
  const int rc = set->count_field_enums(fields_, counts, filter);
  if (rc != 0) {
    engine_log().error("CounterOp::_calc_topk_result count_field_enums ret {}", rc);
    return nullptr;
  }
  // When no values were counted, the result carries no extra JSON rather than an empty object.
  if (counts.empty()) return result;
  rapidjson::Document answer;
  answer.SetObject();
  auto& alloc = answer.GetAllocator();
  rapidjson::SizeType added = 0;
  for (const auto& [key, count] : counts) {
    // Only counts strictly above gt_ are kept, so the default -1 keeps every count. Example: with
    // gt 2, counts 3 and 5 are kept and 2 is dropped.
    if (static_cast<int64_t>(count) <= gt_) continue;
    answer.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                     rapidjson::Value(count), alloc);
    ++added;
    // max_entry_ caps the number of kept entries, taken in the iteration order of counts; zero or
    // a negative value means no cap.
    if (max_entry_ > 0 && added == static_cast<rapidjson::SizeType>(max_entry_)) break;
  }
  // The merge copies the answer into the result's own document, so the local answer can go.
  result->merge_dsl_op_extra_json(answer);
  return result;
}

// ---------------------------------------------------------------------------
// Registry and parsing

const std::unordered_map<std::string, SorterOpFactory>& get_sorter_op_registry() {
  // A function-local static, built once on first use with thread-safe initialisation; each factory
  // returns a new, unloaded operator.
  static const std::unordered_map<std::string, SorterOpFactory> kRegistry = {
      {"sort", [] { return std::make_shared<SorterOp>(); }},
      {"count", [] { return std::make_shared<CounterOp>(); }},
  };
  return kRegistry;
}

SorterOpPtr make_sorter_op_by_opname(const std::string& name) {
  const auto& registry = get_sorter_op_registry();
  const auto it = registry.find(name);
  if (it == registry.end()) {
    engine_log().error("make_sorter_op_by_opname failed: not support op[{}]", name);
    return nullptr;
  }
  return it->second();
}

SorterOpPtr parse_sorter_json_doc(const rapidjson::Value& doc) {
  if (!doc.IsObject() || !doc.HasMember("op") || !doc["op"].IsString()) {
    engine_log().error("parse_sorter_json_doc parse failed: need op");
    return nullptr;
  }
  const std::string name(doc["op"].GetString(), doc["op"].GetStringLength());
  SorterOpPtr op = make_sorter_op_by_opname(name);
  if (!op) {
    engine_log().error("make_sorter_op_by_opname unknown opname {}", name);
    return nullptr;
  }
  // The readers' negative codes are logged here and not passed on; the caller only sees null.
  const int rc = op->load_json_doc(doc);
  if (rc != 0) {
    engine_log().error("parse_sorter_json_doc load_json_doc failed: ret {}", rc);
    return nullptr;
  }
  // A CounterOp is valid from construction, so this check only rejects sorts.
  if (!op->is_valid()) {
    engine_log().error("parse_sorter_json_doc new_op not valid");
    return nullptr;
  }
  return op;
}

SorterOpPtr parse_sorter_json_doc_outter(const rapidjson::Value& doc) {
  if (doc.IsObject()) {
    for (const char* member : {"counter", "sorter"}) {
      const auto it = doc.FindMember(member);
      // The chosen member is parsed as the operator itself; it is not searched again for a nested
      // "counter" or "sorter".
      if (it != doc.MemberEnd()) return parse_sorter_json_doc(it->value);
    }
  }
  return parse_sorter_json_doc(doc);
}

}  // namespace vectordb
