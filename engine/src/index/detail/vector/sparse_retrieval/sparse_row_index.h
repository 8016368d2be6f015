// The term table (term id -> column) and the column-compressed sparse rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/detail/vector/sparse_retrieval/sparse_dataset.h"

namespace vectordb {

inline constexpr const char* bin_filename = "sparse_retrieval_row_base.bin";

class SparseRowIndex {
 public:
  SparseRowIndex();

  int init_empty_data(uint64_t capacity);
  // Converts term ids to columns (registering new terms), summing the values
  // of repeated terms; outputs sorted by column.
  int index_by_terms(const std::vector<uint64_t>& ids, const std::vector<float>& values,
                     std::vector<uint32_t>& out_columns, std::vector<float>& out_values);
  int append(const SparseDatapoint& point);
  int update(uint64_t row, const SparseDatapoint& point);
  // Throw std::runtime_error("get view out of bounds") for a missing row.
  float sparse_squared_l2_reduce(const SparseDatapointView& view, uint64_t row) const;
  float sparse_dot_product_reduce(const SparseDatapointView& view, uint64_t row) const;
  int save_data(const std::string& directory) const;
  int load_data(const std::string& directory, uint64_t capacity);

  bool built() const { return built_; }
  const std::vector<uint64_t>& term_list() const { return term_list_; }
  SparseDataset& dataset() { return *dataset_; }
  const SparseDataset& dataset() const { return *dataset_; }
  uint64_t capacity_hint() const { return capacity_hint_; }
  void set_capacity_hint(uint64_t c) { capacity_hint_ = c; }

 private:
  void reserve_terms();

  bool built_ = false;
  std::vector<uint64_t> term_list_;
  std::unordered_map<uint64_t, uint32_t> term_map_;
  std::shared_ptr<SparseDataset> dataset_;
  uint64_t capacity_hint_ = 0;
};

}  // namespace vectordb
