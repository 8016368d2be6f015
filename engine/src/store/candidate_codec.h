// The schema of the engine's rows: one row per record, keyed "C" + label.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/bytes_row.h"

namespace vectordb {

// Field ids of a record's row.
enum CandidateField : int32_t {
  kCandidateLabel = 0,
  kCandidateVector = 1,
  kCandidateSparseTerms = 2,
  kCandidateSparseValues = 3,
  kCandidateFields = 4,
  kCandidateExpire = 5,
};

// "label" u64, "vector" f32 list, "sparse_raw_terms" string list,
// "sparse_values" f32 list, "fields" string, "expire_ns_ts" u64.
std::shared_ptr<const Schema> candidate_schema();

// "C" followed by the label in decimal.
std::string candidate_key(uint64_t label);

}  // namespace vectordb
