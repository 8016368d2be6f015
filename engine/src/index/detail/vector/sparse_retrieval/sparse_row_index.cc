/*
 * Maps 64-bit term ids to dense column numbers and holds the dataset of converted rows, with a
 * binary save and load. term_list_ maps column to id and term_map_ id to column; index_by_terms
 * gives a new id the next column, term_list_.size(). init_empty_data or load_data must run first:
 * both set built_, without which conversion and saving fail. The reducers merge one stored row
 * with a query view. The file holds rows, cols and an average row size as u64, the cols term ids,
 * then per row its u32 number, entry count, columns and values.
 */
#include "index/detail/vector/sparse_retrieval/sparse_row_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "common/log.h"

namespace vectordb {
namespace {

template <typename T>
void put(std::ostream& out, T v) {
  // Writes the value's raw bytes in host byte order.
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads from a file whose length is known, so that no count taken from the
// file can make the reader run past its end or reserve beyond it.
class BoundedReader {
 public:
  BoundedReader(std::istream& in, uint64_t size) : in_(in), remaining_(size) {}
  template <typename T>
  bool get(T& v) {
    return bytes(&v, sizeof v);
  }
  bool bytes(void* p, uint64_t n) {
    // A request longer than what is left fails before reading, so a corrupt count can't consume
    // bytes past the file's known size.
    if (n > remaining_) return false;
    if (n == 0) return true;
    in_.read(static_cast<char*>(p), static_cast<std::streamsize>(n));
    // A short read also fails; remaining_ shrinks only on success.
    if (static_cast<uint64_t>(in_.gcount()) != n) return false;
    remaining_ -= n;
    return true;
  }
  uint64_t remaining() const { return remaining_; }

 private:
  std::istream& in_;
  uint64_t remaining_;
};

constexpr const char* kLoadShort = "SparseRowIndex load data failed: file ends early";
constexpr const char* kLoadBadColumns = "SparseRowIndex load data failed: columns not ascending or not below cols";

// Reads row `i` of a saved index of `cols` columns into `point`: 0, or the
// load's failure code (logged): -4 for bytes that are not the row, -5 for
// columns out of place.
int read_row(BoundedReader& rd, uint64_t i, uint64_t cols, SparseDatapoint& point) {
  uint32_t number = 0, n = 0;
  if (!rd.get(number)) {
    engine_log().error(kLoadShort);
    return -4;
  }
  // Each row begins with its own number, so a mismatch means the stream is out of step with the
  // rows.
  if (number != i) {
    engine_log().error("SparseRowIndex load data failed: illegal bytes {}!={}", number, i);
    return -4;
  }
  if (!rd.get(n)) {
    engine_log().error(kLoadShort);
    return -4;
  }
  // Valid columns are distinct and below cols, so more than cols entries can't be valid.
  if (n > cols) {
    engine_log().error("SparseRowIndex load data failed,there are point with entries={} but cols={}", n, cols);
    return -5;
  }
  // Checked before resizing, so a huge count can't allocate more than the file holds; each entry
  // needs 8 bytes, a column and a value.
  if (uint64_t{n} * 8 > rd.remaining()) {
    engine_log().error(kLoadShort);
    return -4;
  }
  point.indices.resize(n);
  point.values.resize(n);
  // These two reads can't fail after the check above.
  rd.bytes(point.indices.data(), uint64_t{n} * 4);
  rd.bytes(point.values.data(), uint64_t{n} * 4);
  for (uint32_t k = 0; k < n; ++k) {
    // Columns must be strictly ascending and below cols, the order the merge distances need.
    if (point.indices[k] >= cols || (k > 0 && point.indices[k] <= point.indices[k - 1])) {
      engine_log().error(kLoadBadColumns);
      return -5;
    }
  }
  return 0;
}

}  // namespace

// Starts unbuilt; index_by_terms and save_data refuse work until init_empty_data or load_data has
// run.
SparseRowIndex::SparseRowIndex() : dataset_(std::make_shared<SparseDataset>()) {}

void SparseRowIndex::reserve_terms() {
  // At least 100000 slots, or twice the current count: with 80000 terms that is 160000.
  const size_t n = std::max<size_t>(100000, 2 * term_list_.size());
  term_list_.reserve(n);
  term_map_.reserve(n);
}

int SparseRowIndex::init_empty_data(uint64_t capacity) {
  dataset_ = std::make_shared<SparseDataset>();
  // Replaces any rows with an empty dataset but keeps the term mapping.
  capacity_hint_ = capacity;
  reserve_terms();
  built_ = true;
  // Reserves row offsets for capacity rows and 50 entries per row.
  dataset_->reserve(capacity, 50 * capacity);
  return 0;
}

int SparseRowIndex::index_by_terms(const std::vector<uint64_t>& ids, const std::vector<float>& values,
                                   std::vector<uint32_t>& out_columns, std::vector<float>& out_values) {
  // A size mismatch returns before the outputs are cleared; the not-built case clears them first.
  if (values.size() != ids.size()) {
    engine_log().error("SparseRowIndex index_by_terms populate size not match {}!={}", ids.size(),
                          values.size());
    return -1;
  }
  out_columns.clear();
  out_values.clear();
  if (!built_) {
    engine_log().error("SparseRowIndex index_by_terms but have not finish build terms");
    return -2;
  }
  // Column -> position in the outputs, for summing repeated terms.
  std::unordered_map<uint32_t, size_t> seen;
  seen.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    uint32_t column;
    auto it = term_map_.find(ids[i]);
    // An unknown id gets the next column number and is recorded in both directions.
    if (it == term_map_.end()) {
      column = static_cast<uint32_t>(term_list_.size());
      term_map_.emplace(ids[i], column);
      term_list_.push_back(ids[i]);
    } else {
      column = it->second;
    }
    // A repeated id adds into its first entry: ids [7,9,7] with values [1,2,3] give 4 at 7's
    // column and 2 at 9's.
    auto [pos, fresh] = seen.emplace(column, out_columns.size());
    if (!fresh) {
      out_values[pos->second] += values[i];
      continue;
    }
    out_columns.push_back(column);
    out_values.push_back(values[i]);
  }
  // Columns are distinct but in first-seen order; sorting makes them ascending for the merge
  // distances.
  ZipSortBranchOptimized(out_columns, out_values);
  return 0;
}

int SparseRowIndex::append(const SparseDatapoint& point) {
  const int ret = dataset_->append(point.indices, point.values);
  if (ret != 0) engine_log().error("SparseRowIndex append failed, with ret={}", ret);
  return ret;
}

// A missing row throws from the dataset instead of returning a code.
int SparseRowIndex::update(uint64_t row, const SparseDatapoint& point) {
  const int ret = dataset_->update(row, point.indices, point.values);
  if (ret != 0) engine_log().error("SparseRowIndex append failed, with ret={}", ret);
  return ret;
}

// A missing row throws; the stored row is the first operand and the query the second.
float SparseRowIndex::sparse_squared_l2_reduce(const SparseDatapointView& view, uint64_t row) const {
  if (row >= dataset_->num_rows()) throw std::runtime_error("get view out of bounds");
  return sparse_dist_measure::sparse_squared_l2(dataset_->row_columns(row), dataset_->row_values(row),
                                                dataset_->row_size(row), view.indices, view.values,
                                                view.nonzero_entries);
}

float SparseRowIndex::sparse_dot_product_reduce(const SparseDatapointView& view, uint64_t row) const {
  if (row >= dataset_->num_rows()) throw std::runtime_error("get view out of bounds");
  return sparse_dist_measure::sparse_dot_product(dataset_->row_columns(row), dataset_->row_values(row),
                                                 dataset_->row_size(row), view.indices, view.values,
                                                 view.nonzero_entries);
}

int SparseRowIndex::save_data(const std::string& directory) const {
  if (!built_) {
    engine_log().error("SparseRowIndex save data before finish build terms");
    return -1;
  }
  const SparseDataset& ds = *dataset_;
  const uint64_t rows = ds.num_rows();
  const uint64_t cols = term_list_.size();
  // Row numbers are written as u32, so 2^32 or more rows are refused with -2.
  if (rows >= (uint64_t{1} << 32)) {
    engine_log().error("SparseRowIndex save data failed, rows={} > u32.max", rows);
    return -2;
  }
  const std::string path = (std::filesystem::path(directory) / bin_filename).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) {
    put<uint64_t>(out, rows);
    put<uint64_t>(out, cols);
    // Third header field: average entries per row plus one, or 50 with no rows; load uses it to
    // size reservations. E.g. 10 rows with 35 entries store 4.
    put<uint64_t>(out, rows == 0 ? 50 : ds.total() / rows + 1);
    if (cols > 0) out.write(reinterpret_cast<const char*>(term_list_.data()), static_cast<std::streamsize>(8 * cols));
    // Stops writing once the stream fails; the check after closing reports it as -3.
    for (uint64_t r = 0; r < rows && out; ++r) {
      put<uint32_t>(out, static_cast<uint32_t>(r));
      SparseDatapointView view;
      view.indices = ds.row_columns(r);
      view.values = ds.row_values(r);
      view.nonzero_entries = ds.row_size(r);
      view.serialize(out);
    }
    out.close();
  }
  // Catches both a file that failed to open and a failed write or close.
  if (!out) {
    engine_log().error("SparseRowIndex save failed, file system error: {}", path);
    return -3;
  }
  return 0;
}

int SparseRowIndex::load_data(const std::string& directory, uint64_t capacity) {
  const std::filesystem::path path = std::filesystem::path(directory) / bin_filename;
  std::error_code ec;
  // A missing directory or file, or an error from exists, gives -1.
  if (!std::filesystem::exists(directory, ec) || !std::filesystem::exists(path, ec)) {
    engine_log().error("SparseRowIndex load_data data dir path {} not exists", directory);
    return -1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    engine_log().error("SparseRowIndex load_data failed {}, error: {}.", path.string(), std::strerror(err));
    return -2;
  }
  const uint64_t size = std::filesystem::file_size(path, ec);
  // If the size can't be read the reader gets 0 bytes, so the header read fails with -4.
  BoundedReader rd(in, ec ? 0 : size);

  // Old rows are dropped before the header is checked, so a failed load leaves an empty or partial
  // dataset.
  dataset_ = std::make_shared<SparseDataset>();
  uint64_t rows = 0, cols = 0, average = 0;
  // cols is checked against the bytes left, so the term loop below stays inside the file.
  if (!rd.get(rows) || !rd.get(cols) || !rd.get(average) || cols > rd.remaining() / 8) {
    engine_log().error(kLoadShort);
    return -4;
  }
  capacity_hint_ = std::max(rows, capacity);
  reserve_terms();
  for (uint64_t j = 0; j < cols; ++j) {
    uint64_t id = 0;
    rd.get(id);  // cannot fail: cols was checked against the file's length
    // A repeated id would give one term two columns; refused with -4.
    if (!term_map_.emplace(id, static_cast<uint32_t>(j)).second) {
      engine_log().error("SparseRowIndex load data failed: term duplicate");
      return -4;
    }
    term_list_.push_back(id);
  }
  built_ = true;
  // Every row takes at least 8 bytes and every entry 8: reserve no more than
  // the file can hold.
  const uint64_t max_rows = rd.remaining() / 8;
  // E.g. rows 1000, capacity 0 and 4000 bytes left: capacity_hint_ 1000, max_rows 500, so 500 rows
  // are reserved.
  const uint64_t want_rows = std::min(capacity_hint_, std::max(max_rows, capacity));
  uint64_t want_entries = rd.remaining() / 8;
  // Entries start at the file bound and shrink to want_rows × average unless that product would
  // overflow.
  if (average != 0 && want_rows <= std::numeric_limits<uint64_t>::max() / average)
    want_entries = std::min(want_entries, want_rows * average);
  dataset_->reserve(want_rows, want_entries);

  SparseDatapoint point;
  for (uint64_t i = 0; i < rows; ++i) {
    // The first bad row stops the load with its code, keeping the rows read before it.
    if (const int read = read_row(rd, i, cols, point); read != 0) return read;
    const int ret = append(point);
    if (ret != 0)
      engine_log().error("SparseRowIndex load data failed,there are datapoint append faield, ret = {}", ret);
  }
  return 0;
}

}  // namespace vectordb
