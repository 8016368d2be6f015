// The vector index as the index manager sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/detail/vector/sparse_retrieval/sparse_dataset.h"

namespace vectordb {

class Bitmap;

struct VectorRecallRequest {
  const float* query = nullptr;  // query_size floats; may be null
  size_t query_size = 0;
  uint64_t topk = 0;
  const Bitmap* filter = nullptr;  // offsets; may be null
  const std::vector<std::string>* sparse_raw_terms = nullptr;
  const std::vector<float>* sparse_values = nullptr;
};

// Best first.
struct VectorRecallResult {
  std::vector<uint64_t> labels;
  std::vector<float> scores;
};

// Failures are exceptions (std::runtime_error); the integer results are 0.
class VectorIndexAdapter {
 public:
  virtual ~VectorIndexAdapter() = default;
  virtual std::string type() const = 0;
  virtual int recall(const VectorRecallRequest& request, VectorRecallResult& result) = 0;
  // `vector` holds `size` floats (must be the dimension) or is null.
  virtual int stream_add_data(uint64_t label, const float* vector, size_t size,
                              const FloatValSparseDatapointLowLevel* sparse) = 0;
  virtual int stream_delete_data(uint64_t label) = 0;
  virtual int load(const std::string& directory) = 0;
  virtual int dump(const std::string& directory) = 0;
  virtual uint64_t get_embedding_dim() const = 0;
  virtual uint64_t get_data_num() const = 0;
  // The record's offset, or -1 when the label is not held.
  virtual int64_t get_offset_by_label(uint64_t label) const = 0;
  // The record's label, or 2^64 - 1 when no record holds the offset.
  virtual uint64_t get_label_by_offset(int64_t offset) const = 0;
};

}  // namespace vectordb
