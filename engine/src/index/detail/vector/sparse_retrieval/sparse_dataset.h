// Sparse vectors in column form and the column-compressed store of all sparse
// rows of one flat index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vectordb {

// A raw sparse vector as a caller hands it in: value i belongs to term i.
// Either pointer may be null.
struct FloatValSparseDatapointLowLevel {
  const std::vector<float>* values = nullptr;
  const std::vector<std::string>* raw_terms = nullptr;
};

// An owned sparse vector: columns ascending and distinct, one value each.
struct SparseDatapoint {
  std::vector<uint32_t> indices;
  std::vector<float> values;
};

// A non-owning sparse vector (columns ascending). A view made from a query
// keeps its converted lists alive through `backing`, so each search owns its
// own buffers.
struct SparseDatapointView {
  const uint32_t* indices = nullptr;
  const float* values = nullptr;
  size_t nonzero_entries = 0;
  std::shared_ptr<const SparseDatapoint> backing;

  // Writes the entry count (u32), the columns (u32) and the values (f32).
  void serialize(std::ostream& out) const;
};

// Sorts the two parallel lists together by column, ascending.
void ZipSortBranchOptimized(std::vector<uint32_t>& columns, std::vector<float>& values);

namespace sparse_dist_measure {
// Squared L2 distance over the union of columns (absent entries count as 0).
float sparse_squared_l2(const uint32_t* ai, const float* av, size_t an, const uint32_t* bi,
                        const float* bv, size_t bn);
// Dot product over the columns present in both.
float sparse_dot_product(const uint32_t* ai, const float* av, size_t an, const uint32_t* bi,
                         const float* bv, size_t bn);
}  // namespace sparse_dist_measure

// All sparse rows of one index. Row r's entries are positions
// row_starts[r] .. row_starts[r + 1] - 1 of columns and values.
class SparseDataset {
 public:
  SparseDataset();

  int append(const std::vector<uint32_t>& columns, const std::vector<float>& values);
  // Throws std::runtime_error("update out of bounds") for a missing row.
  int update(uint64_t row, const std::vector<uint32_t>& columns, const std::vector<float>& values);
  // Throws std::runtime_error("get row out of bounds") for a missing row.
  std::shared_ptr<SparseDatapoint> get_row(uint64_t row) const;
  void reserve(uint64_t rows, uint64_t entries);
  void reserve_row_starts(uint64_t n);
  // Drops the last row, if there is one.
  void drop_last_row();

  uint64_t num_rows() const { return row_starts_.size() - 1; }
  uint64_t total() const { return total_; }
  // Raw access to row r (callers check r < num_rows()).
  const uint32_t* row_columns(uint64_t r) const { return columns_.data() + row_starts_[r]; }
  const float* row_values(uint64_t r) const { return values_.data() + row_starts_[r]; }
  size_t row_size(uint64_t r) const { return row_starts_[r + 1] - row_starts_[r]; }

 private:
  uint64_t total_ = 0;
  std::vector<uint32_t> columns_;
  std::vector<float> values_;
  std::vector<uint64_t> row_starts_;
};

}  // namespace vectordb
