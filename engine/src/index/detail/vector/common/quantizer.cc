/*
 * Turns float vectors into the flat index's stored codes. Float32Quantizer copies the floats as
 * they are. Int8Quantizer scales each vector on its own by its largest absolute value over 127,
 * rounds halves away from zero into codes within ±127, and writes the scale after the dim_ codes,
 * followed by the squared norm for "l2". The SSE2 loops take the same single-precision steps as
 * the scalar loops, which finish the tail.
 */
#include "index/detail/vector/common/quantizer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vectordb {

void Float32Quantizer::encode(const float* in, size_t n, uint8_t* out) const {
  if (in == nullptr || out == nullptr) throw std::runtime_error("Float32Quantizer: null pointer");
  // Copies min(n, dim_) floats; when n is smaller, the rest of `out` keeps its bytes.
  std::memcpy(out, in, 4 * std::min(n, dim_));
}

void Int8Quantizer::encode(const float* in, size_t n, uint8_t* out) const {
  if (in == nullptr || out == nullptr) throw std::runtime_error("Int8Quantizer: null pointer");
  n = std::min(n, dim_);
  size_t i = 0;
  float m = 0.0f;
#if defined(__SSE2__)
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 mv = _mm_setzero_ps();
  // Clearing the sign bit gives the absolute value; four lanes of maxima are folded below.
  for (; i + 4 <= n; i += 4) mv = _mm_max_ps(mv, _mm_and_ps(_mm_loadu_ps(in + i), abs_mask));
  float lanes[4];
  _mm_storeu_ps(lanes, mv);
  m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  for (; i < n; ++i) m = std::max(m, std::fabs(in[i]));
  // A largest magnitude of 2.54 gives scale 0.02 and inv 50; a vector whose magnitudes are all at
  // most 1e-8 keeps scale 1, so its codes round to 0.
  const float scale = m > 1e-8f ? m / 127.0f : 1.0f;
  const float inv = 1.0f / scale;
  auto* codes = reinterpret_cast<int8_t*>(out);
  i = 0;
#if defined(__SSE2__)
  // The same single-precision steps as below, four at a time.
  const __m128 inv_v = _mm_set1_ps(inv), hi = _mm_set1_ps(127.0f), lo = _mm_set1_ps(-127.0f);
  const __m128 half = _mm_set1_ps(0.49999997f), sign_mask = _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN));
  for (; i + 16 <= n; i += 16) {
    __m128i q[4];
    for (size_t k = 0; k < 4; ++k) {
      __m128 v = _mm_mul_ps(_mm_loadu_ps(in + i + 4 * k), inv_v);
      v = _mm_max_ps(_mm_min_ps(v, hi), lo);
      // Copies each value's sign onto the constant near 0.5, so v = 2.5 becomes 3 and v = 2.4
      // becomes 2 after truncation.
      v = _mm_add_ps(v, _mm_or_ps(half, _mm_and_ps(v, sign_mask)));
      q[k] = _mm_cvttps_epi32(v);
    }
    // Values are already clamped to ±127, so both saturating packs keep them unchanged and in
    // order.
    const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), packed);
  }
#endif
  for (; i < n; ++i) {
    float v = in[i] * inv;
    v = std::min(v, 127.0f);
    v = std::max(v, -127.0f);
    // Halves away from zero: add the float just below 0.5 and truncate.
    codes[i] = static_cast<int8_t>(std::trunc(v + std::copysign(0.49999997f, v)));
  }
  // The scale sits at dim_, not at n, so the layout is the same for every n.
  std::memcpy(out + dim_, &scale, 4);
  if (l2_) {
    float norm = 0.0f;
    // The norm is taken from the input floats, not from the codes.
    for (size_t k = 0; k < n; ++k) norm += in[k] * in[k];
    std::memcpy(out + dim_ + 4, &norm, 4);
  }
}

std::unique_ptr<VectorQuantizer> createQuantizer(const std::string& quant, const std::string& distance, size_t dim) {
  if (quant == "int8") return std::make_unique<Int8Quantizer>(dim, distance);
  // An empty name selects raw floats; the distance matters only to int8.
  if (quant == "float" || quant.empty()) return std::make_unique<Float32Quantizer>(dim);
  throw std::runtime_error("Unknown quantization type: " + quant);
}

}  // namespace vectordb
