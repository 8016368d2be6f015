/*
 * Merges JSON answers into a RecallResult's extra document member by member. Numbers that meet are
 * summed, objects that meet are merged recursively, and otherwise the source value wins.
 * merge_dsl_op_extra_json first copies the incoming value into the result's allocator and then
 * merges it with moves, so nothing from the caller's document is referenced afterwards.
 */
#include "index/detail/scalar/recall_result.h"

namespace vectordb {
namespace {

// The sum of two numbers, as an integer of their common kind when they have
// one (widened instead of wrapping when it does not fit), else as a double.
void add_number(rapidjson::Value& t, const rapidjson::Value& v) {
  // Example: INT64_MAX + 1 overflows int64, but both values are also Uint64, so the sum 2^63 is
  // stored as a Uint64. -1 plus INT64_MIN fits neither kind and becomes a double.
  if (t.IsInt64() && v.IsInt64()) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(t.GetInt64(), v.GetInt64(), &sum)) {
      t.SetInt64(sum);
      return;
    }
  }
  if (t.IsUint64() && v.IsUint64()) {
    uint64_t sum = 0;
    if (!__builtin_add_overflow(t.GetUint64(), v.GetUint64(), &sum)) {
      t.SetUint64(sum);
      return;
    }
  }
  t.SetDouble(t.GetDouble() + v.GetDouble());
}

void assign(rapidjson::Value& target, rapidjson::Value& source,
            rapidjson::Document::AllocatorType& allocator, bool move) {
  if (move) {
    target = source;  // RapidJSON's assignment moves
  } else {
    target.CopyFrom(source, allocator);
  }
}

}  // namespace

void merge_json_values_impl(rapidjson::Value& target, rapidjson::Value& source,
                            rapidjson::Document::AllocatorType& allocator, bool move) {
  if (source.IsNull()) return;
  if (!source.IsObject()) {
    assign(target, source, allocator, move);
    return;
  }
  // A target that is not an object loses its value and becomes an empty object before the members
  // are added.
  if (!target.IsObject()) target.SetObject();
  for (auto& member : source.GetObject()) {
    auto found = target.FindMember(member.name);
    if (found == target.MemberEnd()) {
      rapidjson::Value name(member.name, allocator);
      rapidjson::Value value;
      assign(value, member.value, allocator, move);
      target.AddMember(name, value, allocator);
      continue;
    }
    rapidjson::Value& t = found->value;
    rapidjson::Value& v = member.value;
    if (t.IsNumber() && v.IsNumber()) {
      add_number(t, v);
    } else if (t.IsObject() && v.IsObject()) {
      merge_json_values_impl(t, v, allocator, move);
    } else {
      assign(t, v, allocator, move);
    }
  }
}

void RecallResult::merge_dsl_op_extra_json(const rapidjson::Value& value) {
  if (!dsl_op_extra_json) {
    dsl_op_extra_json = std::make_shared<rapidjson::Document>();
    dsl_op_extra_json->SetObject();
  }
  auto& allocator = dsl_op_extra_json->GetAllocator();
  rapidjson::Value copy(value, allocator);
  merge_json_values_impl(*dsl_op_extra_json, copy, allocator, true);
}

}  // namespace vectordb
