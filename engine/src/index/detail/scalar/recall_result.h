// The result of every top-k walk over the scalar index and of the sorters and
// counters: offsets in result order with one score each; the index manager
// fills `labels` from `offsets`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <rapidjson/document.h>

namespace vectordb {

struct RecallResult {
  std::vector<float> scores;
  std::vector<uint64_t> labels;
  std::vector<uint32_t> offsets;
  // The extra answer of a counter; never set by the top-k walks.
  std::shared_ptr<rapidjson::Document> dsl_op_extra_json;

  // Merges `value` into dsl_op_extra_json (created as an empty object first).
  void merge_dsl_op_extra_json(const rapidjson::Value& value);
};

using RecallResultPtr = std::shared_ptr<RecallResult>;

// Merges `source` into `target`: members are added, numbers summed (as
// integers when both are integers of one kind, else as doubles), objects
// merged recursively, anything else replaced. With `move` the values are
// taken out of `source`.
void merge_json_values_impl(rapidjson::Value& target, rapidjson::Value& source,
                            rapidjson::Document::AllocatorType& allocator, bool move);

// Called with a row offset; true means "pass over this row". An empty
// function skips nothing.
using OffsetSkipPredicate = std::function<bool(uint32_t)>;

}  // namespace vectordb
