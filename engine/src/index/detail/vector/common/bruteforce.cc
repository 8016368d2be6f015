/*
 * Keeps every record of the flat index as a fixed-size row in one anonymous memory mapping that is
 * grown with mremap, and scores queries by a full scan. add_point appends a row or overwrites the
 * row of a known label, and remove_point moves the last row into the hole, so rows 0..count_-1 are
 * always packed. label_map_, offset_map_, live_ and the sparse holder's rows must change in step
 * with the rows. search_knn encodes the query with the same quantizer, scores rows in batches
 * through the VectorSpace and keeps the best topk in a min-heap. save writes a header, all
 * capacity_ rows and next_offset_; load checks that layout against the file size and rebuilds the
 * maps from the rows.
 */
#include "index/detail/vector/common/bruteforce.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.h"
#include "index/detail/scalar/bitmap_holder/bitmap.h"

namespace vectordb {
namespace {

// The row size is the quantizer's code size plus these 12 bytes; for example, float codes of
// dimension 128 give 512 + 12 = 524 bytes per row.
constexpr size_t kRowTail = 12;  // u64 label + u32 offset

// Lines of a loaded file that cannot come from save().
constexpr const char* kFileTruncated = "Index file is shorter than its header promises";
constexpr const char* kFileCountAboveCapacity = "Index file count exceeds its capacity";
constexpr const char* kFileLength = "Index file length does not match its header";
constexpr const char* kFileDuplicate = "Index file holds a label or an offset twice";
constexpr const char* kSparseLoad = "Failed to load sparse data";
constexpr const char* kWriteFailed = "Failed to write index file";
constexpr const char* kSparseWriteFailed = "Failed to write sparse data";

// True when a * b does not fit in 64 bits; `out` then holds the wrapped product and must not be
// used.
bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// The row buffer lives in its own mapping: growing it remaps the pages
// instead of copying them, and a large buffer asks for huge pages so that
// filling it faults once per 2 MiB rather than once per 4 KiB.
uint64_t mapped_size(uint64_t bytes) {
  // Rounds up to whole pages, with at least one page: with 4096-byte pages, 5000 bytes map 8192
  // and 0 bytes map 4096.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return std::max<uint64_t>(page, (bytes + page - 1) / page * page);
}

void advise_huge_pages(void* data, uint64_t bytes) {
  // The hint is given only from 4 MiB (twice 2 MiB) upward, and its result is ignored.
  constexpr uint64_t kHuge = uint64_t{2} << 20;
  if (bytes >= 2 * kHuge) madvise(data, bytes, MADV_HUGEPAGE);  // only a hint
}

uint8_t* map_rows(uint64_t bytes) {
  // Anonymous pages start zero-filled, so unwritten rows read as zeros.
  void* p = mmap(nullptr, mapped_size(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  advise_huge_pages(p, mapped_size(bytes));
  return static_cast<uint8_t*>(p);
}

// Keeps the content; null when the mapping cannot grow (the old one stays).
uint8_t* remap_rows(uint8_t* data, uint64_t old_bytes, uint64_t bytes) {
  // The old length must be the one actually mapped, which is why callers pass mapped_rows_ *
  // row_size_. With MREMAP_MAYMOVE the address may change, so callers must replace data_ and hold
  // no pointers into the old rows.
  void* p = mremap(data, mapped_size(old_bytes), mapped_size(bytes), MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return nullptr;
  advise_huge_pages(p, mapped_size(bytes));
  return static_cast<uint8_t*>(p);
}

// The `topk` best (score, label) pairs met, kept as a min-heap: the
// smallest pair on top.
class TopScores {
 public:
  // std::greater makes the std heap functions keep the smallest (score, label) at the front, so
  // one comparison with front() decides whether a new pair enters.
  explicit TopScores(uint64_t topk) : topk_(topk) {}

  void consider(float score, uint64_t label) {
    if (heap_.size() < topk_) {
      heap_.emplace_back(score, label);
      std::push_heap(heap_.begin(), heap_.end(), kCmp);
    } else if (score > heap_.front().first) {
      std::pop_heap(heap_.begin(), heap_.end(), kCmp);
      heap_.back() = Entry(score, label);
      std::push_heap(heap_.begin(), heap_.end(), kCmp);
    }
  }
  // The pairs kept, best first, into `labels` and `scores`; the heap is
  // left empty.
  void take(std::vector<uint64_t>& labels, std::vector<float>& scores) {
    labels.resize(heap_.size());
    scores.resize(heap_.size());
    // Each pop yields the smallest pair remaining, which is stored from the back: kept scores
    // {0.2, 0.9, 0.5} come out as 0.9, 0.5, 0.2.
    for (size_t i = heap_.size(); i > 0; --i) {
      std::pop_heap(heap_.begin(), heap_.end(), kCmp);
      scores[i - 1] = heap_.back().first;
      labels[i - 1] = heap_.back().second;
      heap_.pop_back();
    }
  }

 private:
  using Entry = std::pair<float, uint64_t>;
  static constexpr std::greater<Entry> kCmp{};
  uint64_t topk_;
  std::vector<Entry> heap_;
};

}  // namespace

BruteforceSearch::BruteforceSearch(std::shared_ptr<BruteForceMeta> meta) : meta_(std::move(meta)) {
  // A maximum of 0 still gives a one-row buffer, so the first add does not need a resize.
  capacity_ = meta_->max_element_count == 0 ? 1 : meta_->max_element_count;
  setup_metric();
  quantizer_ = createQuantizer(meta_->quant, meta_->distance, meta_->dimension);
  encoded_size_ = quantizer_->get_encoded_size();
  row_size_ = encoded_size_ + kRowTail;
  uint64_t bytes = 0;
  // On overflow or a failed mapping, data_ stays null and the destructor skips munmap.
  if (mul_overflows(capacity_, row_size_, bytes) || (data_ = map_rows(bytes)) == nullptr)
    throw std::runtime_error("FlatIndex: Failed to allocate memory");
  mapped_rows_ = capacity_;
  // The sparse holder is sized by the meta's own maximum, which may be 0 while capacity_ is 1.
  if (meta_->enable_sparse) sparse_ = std::make_unique<SparseDataHolder>(meta_->max_element_count, l2_);
}

BruteforceSearch::~BruteforceSearch() {
  // The length is rounded exactly as the mapping was, so every mapped page is released.
  if (data_ != nullptr) munmap(data_, mapped_size(mapped_rows_ * row_size_));
}

void BruteforceSearch::setup_metric() {
  // Only the exact string "l2" selects squared L2; any other distance uses the inner product, and
  // any quant other than "int8" uses the float spaces.
  l2_ = meta_->distance == "l2";
  const size_t dim = meta_->dimension;
  if (meta_->quant == "int8") {
    if (l2_)
      space_ = std::make_unique<L2SpaceInt8>(dim);
    else
      space_ = std::make_unique<InnerProductSpaceInt8>(dim);
  } else if (l2_) {
    space_ = std::make_unique<L2Space>(dim);
  } else {
    space_ = std::make_unique<InnerProductSpace>(dim);
  }
}

uint64_t BruteforceSearch::row_label(uint64_t r) const {
  uint64_t v;
  // memcpy because rows need not be 8-byte aligned: int8 codes of dimension 5 give 5 + 4 + 12 =
  // 21-byte rows.
  std::memcpy(&v, row(r) + encoded_size_, 8);
  return v;
}

uint32_t BruteforceSearch::row_offset(uint64_t r) const {
  uint32_t v;
  std::memcpy(&v, row(r) + encoded_size_ + 8, 4);
  return v;
}

int64_t BruteforceSearch::offset_of(uint64_t label) const {
  auto it = label_map_.find(label);
  // -1 for an unknown label.
  return it == label_map_.end() ? -1 : static_cast<int64_t>(row_offset(static_cast<uint64_t>(it->second)));
}

uint64_t BruteforceSearch::label_of_offset(uint32_t offset) const {
  auto it = offset_map_.find(offset);
  // The largest uint64_t stands for an unknown offset.
  return it == offset_map_.end() ? std::numeric_limits<uint64_t>::max()
                                 : row_label(static_cast<uint64_t>(it->second));
}

BitmapPtr BruteforceSearch::live_offsets() const {
  auto out = std::make_shared<Bitmap>();
  // Until a record leaves, the offsets are the one run below next_offset_.
  if (count_ == next_offset_) {
    out->SetRange(0, static_cast<uint32_t>(std::min<uint64_t>(count_, 0xFFFFFFFFull)));
  } else {
    out->copy(live_);
  }
  return out;
}

void BruteforceSearch::check_vector(const float* v, size_t size) const {
  if (size != meta_->dimension) throw std::runtime_error(fmt::format(kDimensionMismatch, meta_->dimension, size));
  // A float is finite unless its exponent bits are all ones; the or of the
  // tests runs without a branch per element.
  uint32_t bad = 0;
  for (size_t i = 0; i < size; ++i) {
    uint32_t bits;
    std::memcpy(&bits, v + i, 4);
    // NaN and both infinities have an all-ones exponent; subnormals and zeros pass.
    bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  if (bad != 0) throw std::runtime_error(kNonFiniteVector);
}

void BruteforceSearch::add_point(const float* vector, size_t size, uint64_t label,
                                 const FloatValSparseDatapointLowLevel* sparse) {
  // A null vector is allowed: an existing record keeps its code and a new one gets a zeroed code.
  if (vector != nullptr) check_vector(vector, size);
  std::shared_ptr<SparseDatapoint> point;
  // The sparse conversion runs before any state changes, so a throw here leaves the index as it
  // was.
  if (sparse_ && sparse != nullptr) {
    if (sparse_->make_sparse_point_by_low_level(sparse, point) != 0)
      throw std::runtime_error("Sparse data conversion failed");
  }
  uint64_t r;
  auto it = label_map_.find(label);
  // A known label is overwritten in place and keeps its row and offset.
  if (it != label_map_.end()) {
    r = static_cast<uint64_t>(it->second);
    if (sparse_ && point && sparse_->row_index().update(r, *point) != 0)
      throw std::runtime_error("Failed to update sparse data");
  } else {
    if (sparse_) {
      // The sparse rows must match the dense count before a new one is appended, since rows of
      // both are addressed by the same index.
      if (sparse_->row_index().dataset().num_rows() != count_)
        throw std::runtime_error("Sparse/Dense index inconsistency");
      if (point) {
        if (sparse_->row_index().append(*point) != 0) throw std::runtime_error("Failed to append sparse data");
      } else if (sparse_->row_index().append(SparseDatapoint{}) != 0) {
        throw std::runtime_error("Failed to append empty sparse data");
      }
    }
    if (count_ >= capacity_) {
      try {
        // Growth goes 1 → 3 → 7 → 15 rows: twice the count plus one.
        resize_buffer(2 * count_ + 1);
      } catch (...) {
        // Keep the sparse rows in step with the dense ones.
        if (sparse_) sparse_->row_index().dataset().drop_last_row();
        throw;
      }
    }
    r = count_;
    // The offset is next_offset_ cut to 32 bits; maps store the row index as int32_t.
    const uint32_t offset = static_cast<uint32_t>(next_offset_);
    label_map_[label] = static_cast<int32_t>(r);
    offset_map_[offset] = static_cast<int32_t>(r);
    live_.Set(offset);
    ++next_offset_;
    std::memcpy(row(r) + encoded_size_ + 8, &offset, 4);
    if (vector == nullptr) std::memset(row(r), 0, encoded_size_);  // a new record without a vector
    ++count_;
  }
  // Runs for both a new and an existing record; the label is written last, after the offset.
  if (vector != nullptr) quantizer_->encode(vector, meta_->dimension, row(r));
  std::memcpy(row(r) + encoded_size_, &label, 8);
}

void BruteforceSearch::resize_buffer(uint64_t rows) {
  // A size below the held count is ignored, and shrinking keeps the larger mapping: only capacity_
  // drops, while mapped_rows_ stays.
  if (rows < count_) return;
  if (rows == 0) rows = 1;
  uint64_t bytes = 0;
  if (mul_overflows(rows, row_size_, bytes)) throw std::runtime_error("Realloc failed");
  if (rows > mapped_rows_) {
    // The lock is taken only when the mapping changes, because prefault reads data_ and
    // mapped_rows_ under it.
    std::lock_guard lock(mapping_mutex_);
    uint8_t* grown = remap_rows(data_, mapped_rows_ * row_size_, bytes);
    if (grown == nullptr) throw std::runtime_error("Realloc failed");
    data_ = grown;
    mapped_rows_ = rows;
  }
  capacity_ = rows;
  if (sparse_) sparse_->set_capacity(rows);
}

void BruteforceSearch::reserve(uint64_t rows) {
  if (rows > mapped_rows_) {
    uint64_t bytes = 0;
    // On overflow the maps are not reserved either. A mapping grown here lets a later
    // resize_buffer up to mapped_rows_ skip the remap.
    if (mul_overflows(rows, row_size_, bytes)) return;
    std::lock_guard lock(mapping_mutex_);
    if (uint8_t* grown = remap_rows(data_, mapped_rows_ * row_size_, bytes)) {
      data_ = grown;
      mapped_rows_ = rows;
    }
  }
  try {
    label_map_.reserve(rows);
    offset_map_.reserve(rows);
  } catch (const std::bad_alloc&) {
    // Only a hint: the maps grow as records arrive.
  }
}

void BruteforceSearch::prefault(uint64_t rows) {
  std::lock_guard lock(mapping_mutex_);
  rows = std::min(rows, mapped_rows_);
  if (rows <= prefaulted_rows_) return;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // The start is rounded down to a page: with 4096-byte pages, 524-byte rows, 10 rows done and 100
  // asked, from = 5240 / 4096 * 4096 = 4096 and to = mapped_size(52400) = 53248.
  const uint64_t from = prefaulted_rows_ * row_size_ / page * page;
  const uint64_t to = std::min(mapped_size(rows * row_size_), mapped_size(mapped_rows_ * row_size_));
  // Populating leaves the content as it is; an old kernel refuses and the
  // rows fault as they are filled, as they would have anyway.
  madvise(data_ + from, to - from, MADV_POPULATE_WRITE);
  // Recorded even when the kernel refused the advice.
  prefaulted_rows_ = rows;
}

void BruteforceSearch::remove_point(uint64_t label) {
  auto it = label_map_.find(label);
  // An unknown label is a no-op.
  if (it == label_map_.end()) return;
  const uint64_t r = static_cast<uint64_t>(it->second);
  const uint64_t last = count_ - 1;
  label_map_.erase(it);
  // The removed row's offset is read before the memcpy below overwrites the row; it is cleared
  // from both offset_map_ and live_, and next_offset_ stays, so the offset is never handed out
  // again.
  offset_map_.erase(row_offset(r));
  live_.Unset(row_offset(r));
  if (r != last) {
    // The last row fills the hole and its two map entries are pointed at r: with 3 rows, removing
    // row 0 copies row 2 into row 0 and leaves 2 rows.
    std::memcpy(row(r), row(last), row_size_);
    label_map_[row_label(r)] = static_cast<int32_t>(r);
    offset_map_[row_offset(r)] = static_cast<int32_t>(r);
    if (sparse_) {
      // The sparse row moves the same way, so both stay addressed by the same row index; a failure
      // here is only logged.
      auto moved = sparse_->row_index().dataset().get_row(last);
      if (sparse_->row_index().update(r, *moved) != 0)
        engine_log().error("Failed to update sparse data during remove");
    }
  }
  if (sparse_) sparse_->row_index().dataset().drop_last_row();
  --count_;
}

void BruteforceSearch::search_knn(const float* query, size_t size, uint64_t topk, const Bitmap* filter,
                                  const FloatValSparseDatapointLowLevel* sparse, std::vector<uint64_t>& labels,
                                  std::vector<float>& scores) {
  // A null query or an empty index returns with `labels` and `scores` left as they were; topk 0
  // and an empty filter clear them.
  if (query == nullptr) return;
  check_vector(query, size);
  if (topk == 0) {
    labels.clear();
    scores.clear();
    return;
  }
  if (count_ == 0) return;

  const float alpha = meta_->search_with_sparse_logit_alpha;
  std::shared_ptr<SparseDatapointView> view;
  // A sparse view is built only for a nonzero alpha, and blending happens only for a positive one;
  // a failed conversion falls back to dense scores alone.
  if (sparse != nullptr && alpha != 0.0f && sparse_) {
    if (sparse_->make_sparse_view_by_low_level(sparse, view) != 0) view.reset();
  }
  const bool blend = view && alpha > 0.0f;

  std::vector<uint8_t> encoded(encoded_size_);
  // The query is encoded like the rows, so int8 scoring finds the query's scale and norm after its
  // codes.
  quantizer_->encode(query, meta_->dimension, encoded.data());

  TopScores top(topk);
  auto consider = [&](uint64_t r, float score) {
    // L2 distances become 1 - d so that larger is better in the heap: d = 0.25 scores 0.75.
    if (l2_) score = 1.0f - score;
    if (blend) {
      float s = sparse_->logit(*view, r);
      if (l2_) s = 1.0f - s;
      // With alpha 0.3, dense 0.8 and sparse 0.5, the score is 0.8 * 0.7 + 0.5 * 0.3 = 0.71.
      score = score * (1.0f - alpha) + s * alpha;
    }
    top.consider(score, row_label(r));
  };

  constexpr size_t kBatch = VectorSpace::kBatch;
  const uint8_t* batch_rows[kBatch];
  uint64_t batch_index[kBatch];
  float batch_scores[kBatch];
  size_t pending = 0;
  // score_batch takes at most kBatch rows per call; the row pointers and their indexes are
  // gathered in the arrays above and scored together.
  auto flush = [&] {
    space_->score_batch(encoded.data(), batch_rows, pending, batch_scores);
    for (size_t k = 0; k < pending; ++k) consider(batch_index[k], batch_scores[k]);
    pending = 0;
  };
  auto visit = [&](uint64_t r) {
    batch_rows[pending] = row(r);
    batch_index[pending] = r;
    if (++pending == kBatch) flush();
  };

  if (filter != nullptr) {
    if (filter->empty()) {
      labels.clear();
      scores.clear();
      return;
    }
    std::vector<uint32_t> members;
    filter->get_set_list(members);
    // Filter offsets with no record (removed or never handed out) are skipped.
    for (uint32_t offset : members) {
      auto it = offset_map_.find(offset);
      if (it != offset_map_.end()) visit(static_cast<uint64_t>(it->second));
    }
  } else {
    for (uint64_t r = 0; r < count_; ++r) visit(r);
  }
  // The last partial batch.
  if (pending > 0) flush();
  top.take(labels, scores);
}

void BruteforceSearch::save(const std::string& directory) {
  // The meta gets the current count and capacity before the file is written.
  meta_->element_count = count_;
  meta_->max_element_count = capacity_;
  const std::string path = (std::filesystem::path(directory) / kFlatIndexFileName).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The file layout is a header {capacity, row size, count} in host byte order, then capacity_
  // rows, then next_offset_ as 8 bytes.
  const uint64_t header[3] = {capacity_, row_size_, count_};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(data_), static_cast<std::streamsize>(count_ * row_size_));
  // Rows past count carry no meaning: they are written as zeros.
  const std::vector<char> zeros(std::min<uint64_t>(capacity_ - count_, 256) * row_size_, 0);
  for (uint64_t left = capacity_ - count_; left > 0 && out;) {
    const uint64_t n = std::min<uint64_t>(left, 256);
    out.write(zeros.data(), static_cast<std::streamsize>(n * row_size_));
    left -= n;
  }
  out.write(reinterpret_cast<const char*>(&next_offset_), 8);
  out.close();
  // A failed write makes later writes on the stream do nothing, so one check after close covers
  // them all.
  if (!out) throw std::runtime_error(kWriteFailed);
  if (sparse_ && sparse_->row_index().save_data(directory) != 0) throw std::runtime_error(kSparseWriteFailed);
}

void BruteforceSearch::load(const std::string& directory) {
  const std::filesystem::path path = std::filesystem::path(directory) / kFlatIndexFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Failed to open index file");
  std::error_code ec;
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("Failed to open index file");
  uint64_t header[3] = {0, 0, 0};
  if (file_size < sizeof header || !in.read(reinterpret_cast<char*>(header), sizeof header))
    throw std::runtime_error(kFileTruncated);
  const uint64_t q = header[0], rs = header[1], count = header[2];
  // The row size comes from this index's meta, so the file must have been saved with the same
  // quantizer and dimension.
  if (rs != row_size_) throw std::runtime_error("Element size mismatch");
  if (count > q) throw std::runtime_error(kFileCountAboveCapacity);
  uint64_t body = 0;
  // With 524-byte rows and capacity 4, the body is 2096 bytes, and a 24 + 2096 + 8 = 2128-byte
  // file leaves rest = 8.
  if (mul_overflows(q, rs, body) || body > file_size - sizeof header) throw std::runtime_error(kFileTruncated);
  const uint64_t rest = file_size - sizeof header - body;
  // A file without the trailing counter is accepted; next_offset_ then starts at 0 and is raised
  // by rebuild_maps.
  if (rest != 0 && rest != 8) throw std::runtime_error(kFileLength);

  // From here on, the rows are overwritten with the file's rows, so a throw below leaves them in
  // place.
  resize_buffer(q);
  if (body > 0 && !in.read(reinterpret_cast<char*>(data_), static_cast<std::streamsize>(body)))
    throw std::runtime_error(kFileTruncated);
  next_offset_ = 0;
  if (rest == 8 && !in.read(reinterpret_cast<char*>(&next_offset_), 8)) throw std::runtime_error(kFileTruncated);
  count_ = count;
  rebuild_maps();
  // A repeated label or offset merges map entries, so a map ends up smaller than the count.
  if (label_map_.size() != count_ || offset_map_.size() != count_) throw std::runtime_error(kFileDuplicate);
  if (sparse_) {
    // The sparse rows must load and match the dense count, since both are addressed by the same
    // row index.
    if (sparse_->row_index().load_data(directory, sparse_->capacity()) != 0 ||
        sparse_->row_index().dataset().num_rows() != count_)
      throw std::runtime_error(kSparseLoad);
  }
}

void BruteforceSearch::rebuild_maps() {
  label_map_.clear();
  offset_map_.clear();
  live_.clear();
  uint32_t greatest = 0;
  for (uint64_t i = 0; i < count_; ++i) {
    label_map_[row_label(i)] = static_cast<int32_t>(i);
    const uint32_t offset = row_offset(i);
    offset_map_[offset] = static_cast<int32_t>(i);
    live_.Set(offset);
    greatest = std::max(greatest, offset);
  }
  // Raises next_offset_ past every stored offset: offsets {0, 3, 7} with a stored 5 give 8. With
  // no rows, the stored value is kept.
  if (count_ > 0 && next_offset_ <= greatest) next_offset_ = static_cast<uint32_t>(greatest + 1);
}

// meta_ is declared before search_, so it is copied from `meta` before the move empties it.
BruteForceIndex::BruteForceIndex(std::shared_ptr<BruteForceMeta> meta)
    : meta_(meta), search_(std::make_shared<BruteforceSearch>(std::move(meta))) {}

int BruteForceIndex::recall(const VectorRecallRequest& request, VectorRecallResult& result) {
  FloatValSparseDatapointLowLevel sparse{request.sparse_values, request.sparse_raw_terms};
  // Sparse terms are passed on only when both pointers are set.
  const bool with_sparse = request.sparse_raw_terms != nullptr && request.sparse_values != nullptr;
  search_->search_knn(request.query, request.query_size, request.topk, request.filter,
                      with_sparse ? &sparse : nullptr, result.labels, result.scores);
  // Always 0: failures arrive as exceptions from search_knn, as in the wrappers below.
  return 0;
}

int BruteForceIndex::stream_add_data(uint64_t label, const float* vector, size_t size,
                                     const FloatValSparseDatapointLowLevel* sparse) {
  search_->add_point(vector, size, label, sparse);
  return 0;
}

int BruteForceIndex::stream_delete_data(uint64_t label) {
  search_->remove_point(label);
  return 0;
}

int BruteForceIndex::load(const std::string& directory) {
  search_->load(directory);
  return 0;
}

int BruteForceIndex::dump(const std::string& directory) {
  search_->save(directory);
  return 0;
}

}  // namespace vectordb
