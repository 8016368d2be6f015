// The flat (brute-force) vector index: every record's encoded vector in one
// contiguous buffer of fixed-size rows [code | u64 label | u32 offset], with a
// label map and an offset map. Offsets are handed out once and never reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/detail/meta/vector_index_meta.h"
#include "index/detail/scalar/bitmap_holder/bitmap.h"
#include "index/detail/vector/common/quantizer.h"
#include "index/detail/vector/common/vector_space.h"
#include "index/detail/vector/sparse_retrieval/sparse_data_holder.h"
#include "index/detail/vector/vector_index_adapter.h"

namespace vectordb {

inline constexpr const char* kFlatIndexFileName = "index_flat.data";

// Texts of the checks on vectors handed in.
inline constexpr const char* kDimensionMismatch = "Vector dimension mismatch: expected {}, got {}";
inline constexpr const char* kNonFiniteVector = "Vector holds a value that is not a finite number";

class BruteforceSearch {
 public:
  explicit BruteforceSearch(std::shared_ptr<BruteForceMeta> meta);
  ~BruteforceSearch();
  BruteforceSearch(const BruteforceSearch&) = delete;
  BruteforceSearch& operator=(const BruteforceSearch&) = delete;

  void add_point(const float* vector, size_t size, uint64_t label, const FloatValSparseDatapointLowLevel* sparse);
  void remove_point(uint64_t label);
  void search_knn(const float* query, size_t size, uint64_t topk, const Bitmap* filter,
                  const FloatValSparseDatapointLowLevel* sparse, std::vector<uint64_t>& labels,
                  std::vector<float>& scores);
  void resize_buffer(uint64_t rows);
  // Makes room for `rows` records without changing the capacity: the row
  // buffer's mapping and the maps then hold that many without moving. A hint:
  // a mapping that cannot grow is left as it is.
  void reserve(uint64_t rows);
  // Makes the pages of the first `rows` rows resident ahead of their use, so
  // that filling them later does not fault. May run on another thread while
  // records are added: it shares only the mapping, under mapping_mutex_.
  void prefault(uint64_t rows);
  void save(const std::string& directory);
  void load(const std::string& directory);
  void rebuild_maps();

  uint64_t count() const { return count_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t next_offset() const { return next_offset_; }
  size_t row_size() const { return row_size_; }
  int64_t offset_of(uint64_t label) const;
  uint64_t label_of_offset(uint32_t offset) const;
  // The offsets of the records held now, as a new bitmap.
  BitmapPtr live_offsets() const;
  const SparseDataHolder* sparse_holder() const { return sparse_.get(); }

 private:
  void setup_metric();
  uint8_t* row(uint64_t r) const { return data_ + r * row_size_; }
  uint64_t row_label(uint64_t r) const;
  uint32_t row_offset(uint64_t r) const;
  void check_vector(const float* v, size_t size) const;

  std::shared_ptr<BruteForceMeta> meta_;
  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 1;
  uint64_t mapped_rows_ = 1;  // rows the mapping holds, at least capacity_
  uint64_t prefaulted_rows_ = 0;
  std::mutex mapping_mutex_;  // data_ and mapped_rows_ against prefault()
  uint64_t count_ = 0;
  size_t encoded_size_ = 0;
  size_t row_size_ = 0;
  std::unordered_map<uint64_t, int32_t> label_map_;
  std::unordered_map<uint32_t, int32_t> offset_map_;
  Bitmap live_;  // the keys of offset_map_
  std::unique_ptr<VectorSpace> space_;
  std::unique_ptr<VectorQuantizer> quantizer_;
  std::unique_ptr<SparseDataHolder> sparse_;
  bool l2_ = false;
  uint64_t next_offset_ = 0;
};

class BruteForceIndex : public VectorIndexAdapter {
 public:
  explicit BruteForceIndex(std::shared_ptr<BruteForceMeta> meta);

  std::string type() const override { return "BruteForceIndex"; }
  int recall(const VectorRecallRequest& request, VectorRecallResult& result) override;
  int stream_add_data(uint64_t label, const float* vector, size_t size,
                      const FloatValSparseDatapointLowLevel* sparse) override;
  int stream_delete_data(uint64_t label) override;
  int load(const std::string& directory) override;
  int dump(const std::string& directory) override;
  uint64_t get_embedding_dim() const override { return meta_->dimension; }
  uint64_t get_data_num() const override { return search_->count(); }
  int64_t get_offset_by_label(uint64_t label) const override { return search_->offset_of(label); }
  uint64_t get_label_by_offset(int64_t offset) const override {
    return search_->label_of_offset(static_cast<uint32_t>(offset));
  }
  BitmapPtr live_offsets() const { return search_->live_offsets(); }

  void reserve(uint64_t rows) { search_->reserve(rows); }
  void prefault(uint64_t rows) { search_->prefault(rows); }
  BruteforceSearch& search() { return *search_; }

 private:
  std::shared_ptr<BruteForceMeta> meta_;
  std::shared_ptr<BruteforceSearch> search_;
};

}  // namespace vectordb
