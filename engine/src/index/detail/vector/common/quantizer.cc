#include "index/detail/vector/common/quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vectordb {

void Float32Quantizer::encode(const float* in, size_t n, uint8_t* out) const {
  if (in == nullptr || out == nullptr) throw std::runtime_error("Float32Quantizer: null pointer");
  std::memcpy(out, in, 4 * std::min(n, dim_));
}

void Int8Quantizer::encode(const float* in, size_t n, uint8_t* out) const {
  if (in == nullptr || out == nullptr) throw std::runtime_error("Int8Quantizer: null pointer");
  n = std::min(n, dim_);
  float m = 0.0f;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(in[i]));
  const float scale = m > 1e-8f ? m / 127.0f : 1.0f;
  const float inv = 1.0f / scale;
  auto* codes = reinterpret_cast<int8_t*>(out);
  for (size_t i = 0; i < n; ++i) {
    float v = in[i] * inv;
    v = std::min(v, 127.0f);
    v = std::max(v, -127.0f);
    // Halves away from zero: add the float just below 0.5 and truncate.
    codes[i] = static_cast<int8_t>(std::trunc(v + std::copysign(0.49999997f, v)));
  }
  std::memcpy(out + dim_, &scale, 4);
  if (l2_) {
    float norm = 0.0f;
    for (size_t i = 0; i < n; ++i) norm += in[i] * in[i];
    std::memcpy(out + dim_ + 4, &norm, 4);
  }
}

std::unique_ptr<VectorQuantizer> createQuantizer(const std::string& quant, const std::string& distance, size_t dim) {
  if (quant == "int8") return std::make_unique<Int8Quantizer>(dim, distance);
  if (quant == "float" || quant.empty()) return std::make_unique<Float32Quantizer>(dim);
  throw std::runtime_error("Unknown quantization type: " + quant);
}

}  // namespace vectordb
