/*
 * Stores every sparse row of one index in compressed-row form: two parallel flat arrays of columns
 * and values, plus row_starts, whose entry r is row r's first offset and whose last entry equals
 * total_. append adds a new end offset, update grows or shrinks a row in place and shifts each
 * later offset, and drop_last_row truncates back to the last row's start. The merge-style distance
 * functions walk both inputs in ascending column order, which ZipSortBranchOptimized provides.
 */
#include "index/detail/vector/sparse_retrieval/sparse_dataset.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "common/log.h"

namespace vectordb {

void SparseDatapointView::serialize(std::ostream& out) const {
  const uint32_t n = static_cast<uint32_t>(nonzero_entries);
  out.write(reinterpret_cast<const char*>(&n), 4);
  // An empty view writes only its 4-byte count, so its pointers are never read.
  if (n == 0) return;
  out.write(reinterpret_cast<const char*>(indices), static_cast<std::streamsize>(4 * nonzero_entries));
  out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(4 * nonzero_entries));
}

void ZipSortBranchOptimized(std::vector<uint32_t>& columns, std::vector<float>& values) {
  const size_t n = columns.size();
  // Fewer than two entries, or already ascending, means nothing to reorder; the sorted case costs
  // one linear check.
  if (n < 2) return;
  if (std::is_sorted(columns.begin(), columns.end())) return;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorting a permutation instead of the pairs keeps each value with its column; std::sort is not
  // stable, so equal columns may end in either order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
  std::vector<uint32_t> c(n);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    // Gathers through the permutation into fresh vectors, e.g. columns [7,2,5] give order [1,2,0]
    // and then columns [2,5,7].
    c[i] = columns[order[i]];
    v[i] = values[order[i]];
  }
  columns.swap(c);
  values.swap(v);
}

namespace sparse_dist_measure {

// Two-pointer merge over both ascending lists: a shared column adds (a−b)², a column in one list
// adds its own square. E.g. a={1:2, 3:1}, b={3:4, 5:1} gives 4 + 9 + 1 = 14.
float sparse_squared_l2(const uint32_t* ai, const float* av, size_t an, const uint32_t* bi,
                        const float* bv, size_t bn) {
  float sum = 0.0f;
  size_t i = 0, j = 0;
  while (i < an && j < bn) {
    if (ai[i] == bi[j]) {
      const float d = av[i] - bv[j];
      sum += d * d;
      ++i;
      ++j;
    } else if (ai[i] < bi[j]) {
      sum += av[i] * av[i];
      ++i;
    } else {
      sum += bv[j] * bv[j];
      ++j;
    }
  }
  // Once one list runs out, the rest of the other adds its squares alone.
  for (; i < an; ++i) sum += av[i] * av[i];
  for (; j < bn; ++j) sum += bv[j] * bv[j];
  return sum;
}

// Same merge, but only shared columns contribute; the example above gives 1×4 = 4.
float sparse_dot_product(const uint32_t* ai, const float* av, size_t an, const uint32_t* bi,
                         const float* bv, size_t bn) {
  float sum = 0.0f;
  size_t i = 0, j = 0;
  while (i < an && j < bn) {
    if (ai[i] == bi[j]) {
      sum += av[i] * bv[j];
      ++i;
      ++j;
    } else if (ai[i] < bi[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return sum;
}

}  // namespace sparse_dist_measure

SparseDataset::SparseDataset() {
  columns_.reserve(8096);
  values_.reserve(8096);
  row_starts_.reserve(1024);
  // The leading 0 makes num_rows() zero and is row 0's start offset.
  row_starts_.push_back(0);
}

// On a length mismatch nothing is appended and -1 is returned; columns are stored as given,
// without sorting.
int SparseDataset::append(const std::vector<uint32_t>& columns, const std::vector<float>& values) {
  if (columns.size() != values.size()) {
    engine_log().error("SparseDataset::append fail, values.size(): {} != indices.size(): {}",
                          values.size(), columns.size());
    return -1;
  }
  columns_.insert(columns_.end(), columns.begin(), columns.end());
  values_.insert(values_.end(), values.begin(), values.end());
  total_ += columns.size();
  // This end offset closes the new row and is where the next row will start.
  row_starts_.push_back(total_);
  return 0;
}

int SparseDataset::update(uint64_t row, const std::vector<uint32_t>& columns,
                          const std::vector<float>& values) {
  // A missing row throws while mismatched lengths return -1; neither changes the data.
  if (row >= num_rows()) throw std::runtime_error("update out of bounds");
  if (columns.size() != values.size()) {
    engine_log().error("SparseDataset::update fail, size mismatch");
    return -1;
  }
  const uint64_t start = row_starts_[row];
  const uint64_t old_n = row_starts_[row + 1] - start;
  const uint64_t new_n = columns.size();
  // Resizes the row's slice in place: inserts zero placeholders at its end to grow, or erases its
  // tail to shrink, before the copy overwrites it.
  if (new_n > old_n) {
    const auto at = static_cast<std::ptrdiff_t>(start + old_n);
    columns_.insert(columns_.begin() + at, new_n - old_n, 0u);
    values_.insert(values_.begin() + at, new_n - old_n, 0.0f);
  } else if (new_n < old_n) {
    const auto from = static_cast<std::ptrdiff_t>(start + new_n);
    const auto to = static_cast<std::ptrdiff_t>(start + old_n);
    columns_.erase(columns_.begin() + from, columns_.begin() + to);
    values_.erase(values_.begin() + from, values_.begin() + to);
  }
  std::copy(columns.begin(), columns.end(), columns_.begin() + static_cast<std::ptrdiff_t>(start));
  std::copy(values.begin(), values.end(), values_.begin() + static_cast<std::ptrdiff_t>(start));
  if (new_n != old_n) {
    // Each later offset moves by the size change, e.g. a row going from 3 to 5 entries adds 2 to
    // every later start.
    for (uint64_t r = row + 1; r < row_starts_.size(); ++r) row_starts_[r] = row_starts_[r] - old_n + new_n;
    total_ = total_ - old_n + new_n;
  }
  return 0;
}

std::shared_ptr<SparseDatapoint> SparseDataset::get_row(uint64_t row) const {
  // Returns an owned copy of the row's slice.
  if (row >= num_rows()) throw std::runtime_error("get row out of bounds");
  auto point = std::make_shared<SparseDatapoint>();
  const auto b = static_cast<std::ptrdiff_t>(row_starts_[row]);
  const auto e = static_cast<std::ptrdiff_t>(row_starts_[row + 1]);
  point->indices.assign(columns_.begin() + b, columns_.begin() + e);
  point->values.assign(values_.begin() + b, values_.begin() + e);
  return point;
}

void SparseDataset::reserve(uint64_t rows, uint64_t entries) {
  row_starts_.reserve(rows + 1);
  columns_.reserve(entries);
  values_.reserve(entries);
}

void SparseDataset::reserve_row_starts(uint64_t n) { row_starts_.reserve(n); }

void SparseDataset::drop_last_row() {
  if (num_rows() == 0) return;
  // row_starts_[size − 2] is the last row's start; truncating there and popping its end offset
  // removes exactly that row.
  const uint64_t start = row_starts_[row_starts_.size() - 2];
  columns_.resize(start);
  values_.resize(start);
  row_starts_.pop_back();
  total_ = start;
}

}  // namespace vectordb
