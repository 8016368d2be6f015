// The sparse side of a flat index: converts raw sparse vectors into column
// form and scores query views against stored rows.
#pragma once

#include <cstdint>
#include <memory>

#include "index/detail/vector/sparse_retrieval/sparse_dataset.h"
#include "index/detail/vector/sparse_retrieval/sparse_row_index.h"

namespace vectordb {

class SparseDataHolder {
 public:
  // `l2`: score by squared L2 distance instead of the dot product.
  SparseDataHolder(uint64_t capacity, bool l2);

  int make_sparse_point_by_low_level(const FloatValSparseDatapointLowLevel* low_level,
                                     std::shared_ptr<SparseDatapoint>& out);
  int make_sparse_view_by_low_level(const FloatValSparseDatapointLowLevel* low_level,
                                    std::shared_ptr<SparseDatapointView>& out);

  float sparse_head_squared_l2_logit(const SparseDatapointView& view, uint64_t row) const {
    return row_index_.sparse_squared_l2_reduce(view, row);
  }
  float sparse_head_dot_product_logit(const SparseDatapointView& view, uint64_t row) const {
    return row_index_.sparse_dot_product_reduce(view, row);
  }
  // The logit chosen at creation.
  float logit(const SparseDatapointView& view, uint64_t row) const {
    return l2_ ? sparse_head_squared_l2_logit(view, row) : sparse_head_dot_product_logit(view, row);
  }

  SparseRowIndex& row_index() { return row_index_; }
  const SparseRowIndex& row_index() const { return row_index_; }
  uint64_t capacity() const { return capacity_; }
  // Follows the flat index's growth.
  void set_capacity(uint64_t capacity);

 private:
  int convert(const FloatValSparseDatapointLowLevel* low_level, SparseDatapoint& out);

  uint64_t capacity_;
  SparseRowIndex row_index_;
  bool l2_;
};

}  // namespace vectordb
