/*
 * Builds the records' row schema once, at the first call, and returns that one shared pointer
 * after; also forms each record's row key.
 */
#include "store/candidate_codec.h"

#include <vector>

namespace vectordb {

std::shared_ptr<const Schema> candidate_schema() {
  static const std::shared_ptr<const Schema> schema = std::make_shared<const Schema>(std::vector<FieldDef>{
      {"label", kFieldUint64, kCandidateLabel, {}},
      {"vector", kFieldFloatList, kCandidateVector, {}},
      {"sparse_raw_terms", kFieldStringList, kCandidateSparseTerms, {}},
      {"sparse_values", kFieldFloatList, kCandidateSparseValues, {}},
      {"fields", kFieldString, kCandidateFields, {}},
      {"expire_ns_ts", kFieldUint64, kCandidateExpire, {}},
  });
  return schema;
}

// Label 42 gives "C42"; without padding, "C10" sorts before "C9" byte by byte.
std::string candidate_key(uint64_t label) { return "C" + std::to_string(label); }

}  // namespace vectordb
