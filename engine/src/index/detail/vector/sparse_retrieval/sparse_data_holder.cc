/*
 * Turns a caller's raw sparse vector (parallel term strings and values) into an ascending
 * column-form point, and owns the row index that stores and scores rows. Both public builders go
 * through convert, which checks the input, hashes each term to a 64-bit id and lets the row index
 * map ids to columns, summing repeated terms and sorting by column. The view builder then points
 * into the converted lists and keeps them alive through backing.
 */
#include "index/detail/vector/sparse_retrieval/sparse_data_holder.h"

#include "common/log.h"
#include "index/detail/vector/sparse_retrieval/sparse_hash.h"

namespace vectordb {

// The row index starts empty but built, with room sized from capacity, so conversions can assign
// columns at once.
SparseDataHolder::SparseDataHolder(uint64_t capacity, bool l2) : capacity_(capacity), l2_(l2) {
  row_index_.init_empty_data(capacity);
}

void SparseDataHolder::set_capacity(uint64_t capacity) {
  capacity_ = capacity;
  row_index_.set_capacity_hint(capacity);
  // One slot more than rows, because row_starts holds a leading 0 plus one end offset per row.
  row_index_.dataset().reserve_row_starts(capacity + 1);
}

// Returns 0 on success, -1 for a null input, -6 when either list is missing and -4 when their
// lengths differ.
int SparseDataHolder::convert(const FloatValSparseDatapointLowLevel* low_level, SparseDatapoint& out) {
  if (low_level == nullptr) {
    engine_log().error("make_sparse_view_by_low_level failed: query_sparse is null");
    return -1;
  }
  if (low_level->raw_terms == nullptr || low_level->values == nullptr) {
    engine_log().error("make_sparse_view_by_low_level some logits wrong");
    return -6;
  }
  const auto& terms = *low_level->raw_terms;
  const auto& values = *low_level->values;
  if (terms.size() != values.size()) {
    engine_log().error("make_sparse_view_by_low_level failed: raw_terms size not match {}!={}", terms.size(),
                          values.size());
    return -4;
  }
  std::vector<uint64_t> ids;
  ids.reserve(terms.size());
  for (const auto& t : terms) ids.push_back(sparse_term_hash(t));
  row_index_.index_by_terms(ids, values, out.indices, out.values);
  return 0;
}

int SparseDataHolder::make_sparse_point_by_low_level(const FloatValSparseDatapointLowLevel* low_level,
                                                     std::shared_ptr<SparseDatapoint>& out) {
  auto point = std::make_shared<SparseDatapoint>();
  const int ret = convert(low_level, *point);
  if (ret != 0) return ret;
  out = std::move(point);
  return 0;
}

int SparseDataHolder::make_sparse_view_by_low_level(const FloatValSparseDatapointLowLevel* low_level,
                                                    std::shared_ptr<SparseDatapointView>& out) {
  auto point = std::make_shared<SparseDatapoint>();
  const int ret = convert(low_level, *point);
  if (ret != 0) return ret;
  auto view = std::make_shared<SparseDatapointView>();
  view->indices = point->indices.data();
  view->values = point->values.data();
  view->nonzero_entries = point->indices.size();
  // The raw pointers stay valid while backing holds the point, since moving a shared_ptr leaves
  // the vectors' buffers where they are.
  view->backing = std::move(point);
  out = std::move(view);
  return 0;
}

}  // namespace vectordb
