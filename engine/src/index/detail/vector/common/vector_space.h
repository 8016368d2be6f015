// Metric spaces of the flat index. Each scores a query encoding against a row
// encoding; higher-level code turns an L2 distance into 1 - distance.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vectordb {

// (query encoding, row encoding, &dimension) -> score.
using MetricFunc = float (*)(const void* a, const void* b, const void* dim);

// Σ a[i]·b[i] with four partial sums over the leading multiple of four,
// added as (0 + 1) + (2 + 3), then the remaining products one by one.
float inner_product_sse(const void* a, const void* b, const void* dim);
// Σ (a[i] − b[i])² in the same order.
float l2_sqr_sse(const void* a, const void* b, const void* dim);
// s_b × (s_a × P), P the exact integer dot product of the codes.
float inner_product_distance_int8(const void* a, const void* b, const void* dim);
// max(0, (n_a + n_b) − 2 × (s_b × (s_a × P))).
float l2_distance_int8(const void* a, const void* b, const void* dim);

class VectorSpace {
 public:
  explicit VectorSpace(size_t dim) : dim_(dim) {}
  virtual ~VectorSpace() = default;
  virtual size_t get_vector_byte_size() const = 0;
  virtual MetricFunc get_metric_function() const = 0;
  // Scores n row encodings (n <= kBatch) against one query encoding, each
  // exactly as the metric function would.
  static constexpr size_t kBatch = 16;
  virtual void score_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, float* out) const = 0;

 protected:
  size_t dim_;
};

class InnerProductSpace : public VectorSpace {
 public:
  using VectorSpace::VectorSpace;
  size_t get_vector_byte_size() const override { return 4 * dim_; }
  MetricFunc get_metric_function() const override { return inner_product_sse; }
  void score_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, float* out) const override;
};

class L2Space : public VectorSpace {
 public:
  using VectorSpace::VectorSpace;
  size_t get_vector_byte_size() const override { return 4 * dim_; }
  MetricFunc get_metric_function() const override { return l2_sqr_sse; }
  void score_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, float* out) const override;
};

class InnerProductSpaceInt8 : public VectorSpace {
 public:
  using VectorSpace::VectorSpace;
  size_t get_vector_byte_size() const override { return dim_ + 4; }
  MetricFunc get_metric_function() const override { return inner_product_distance_int8; }
  void score_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, float* out) const override;
};

class L2SpaceInt8 : public VectorSpace {
 public:
  using VectorSpace::VectorSpace;
  size_t get_vector_byte_size() const override { return dim_ + 8; }
  MetricFunc get_metric_function() const override { return l2_distance_int8; }
  void score_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, float* out) const override;
};

}  // namespace vectordb
