// Encoders of the flat index's stored vectors: raw 32-bit floats, or signed
// 8-bit codes with a scale (and, for "l2", the squared norm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vectordb {

class VectorQuantizer {
 public:
  virtual ~VectorQuantizer() = default;
  // Encodes n floats into get_encoded_size() bytes.
  virtual void encode(const float* in, size_t n, uint8_t* out) const = 0;
  virtual size_t get_encoded_size() const = 0;
};

class Float32Quantizer : public VectorQuantizer {
 public:
  explicit Float32Quantizer(size_t dim) : dim_(dim) {}
  void encode(const float* in, size_t n, uint8_t* out) const override;
  size_t get_encoded_size() const override { return 4 * dim_; }

 private:
  size_t dim_;
};

class Int8Quantizer : public VectorQuantizer {
 public:
  Int8Quantizer(size_t dim, std::string distance) : dim_(dim), l2_(distance == "l2") {}
  // D codes, the scale (f32), and for "l2" the squared norm (f32).
  void encode(const float* in, size_t n, uint8_t* out) const override;
  size_t get_encoded_size() const override { return dim_ + (l2_ ? 8 : 4); }

 private:
  size_t dim_;
  bool l2_;
};

// Throws std::runtime_error("Unknown quantization type: " + name).
std::unique_ptr<VectorQuantizer> createQuantizer(const std::string& quant, const std::string& distance, size_t dim);

}  // namespace vectordb
