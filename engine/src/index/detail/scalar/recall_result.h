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
};

using RecallResultPtr = std::shared_ptr<RecallResult>;

// Called with a row offset; true means "pass over this row". An empty
// function skips nothing.
using OffsetSkipPredicate = std::function<bool(uint32_t)>;

}  // namespace vectordb
