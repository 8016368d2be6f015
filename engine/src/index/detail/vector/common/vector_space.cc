/*
 * Scores one encoded query against up to kBatch encoded rows per call. Float rows get dot products
 * or squared L2 sums from four-lane accumulators, 16 rows at a time, with the tail past the last
 * multiple of four added after. Int8 rows get exact integer dot products from a kernel picked once
 * at start-up (AVX2, SSE2 or portable). Each product is multiplied by both scales, and L2 comes
 * from the stored squared norms. The single-pair functions wrap the batches with one row, and the
 * four space classes route score_batch to them.
 */
#include "index/detail/vector/common/vector_space.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VDB_X86 1
#endif

namespace vectordb {
namespace {

// Bounds the local row arrays below, so n must never exceed it.
constexpr size_t kBatch = VectorSpace::kBatch;

// ---- float kernels: four lanes per row, rows interleaved to hide latency ----

// Lane j of a row's sum collects the products of the elements i ≡ j (mod 4).
template <bool kL2, size_t N>
void float_rows(const float* q, const float* const* rows, size_t dim, float* out) {
  const size_t d4 = dim & ~size_t{3};
  const float* rp[N];
  for (size_t r = 0; r < N; ++r) rp[r] = rows[r];
#if defined(VDB_X86)
  __m128 acc[N];
  for (size_t r = 0; r < N; ++r) acc[r] = _mm_setzero_ps();
  for (size_t i = 0; i < d4; i += 4) {
    const __m128 qv = _mm_loadu_ps(q + i);
    // Prefetches 512 bytes ahead once every 16 floats, and only when several rows are scored
    // together.
    if (N > 1 && (i & 15) == 0)
      for (size_t r = 0; r < N; ++r) _mm_prefetch(reinterpret_cast<const char*>(rp[r] + i) + 512, _MM_HINT_T0);
#pragma GCC unroll 4
    for (size_t r = 0; r < N; ++r) {
      __m128 t = _mm_loadu_ps(rp[r] + i);
      if constexpr (kL2) {
        t = _mm_sub_ps(qv, t);
        t = _mm_mul_ps(t, t);
      } else {
        t = _mm_mul_ps(qv, t);
      }
      acc[r] = _mm_add_ps(acc[r], t);
    }
  }
  for (size_t r = 0; r < N; ++r) {
    float lane[4];
    _mm_storeu_ps(lane, acc[r]);
    // Both branches add lane by lane in the same order and fold the lanes as (0 + 1) + (2 + 3).
    out[r] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  }
#else
  for (size_t r = 0; r < N; ++r) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (size_t i = 0; i < d4; i += 4)
      for (size_t j = 0; j < 4; ++j) {
        float t;
        if constexpr (kL2) {
          t = q[i + j] - rp[r][i + j];
          t = t * t;
        } else {
          t = q[i + j] * rp[r][i + j];
        }
        lane[j] += t;
      }
    out[r] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  }
#endif
  for (size_t r = 0; r < N; ++r) {
    float sum = out[r];
    // Tail elements: dimension 10 gives d4 = 8, so elements 8 and 9 are added here.
    for (size_t i = d4; i < dim; ++i) {
      if constexpr (kL2) {
        const float t = q[i] - rp[r][i];
        sum += t * t;
      } else {
        sum += q[i] * rp[r][i];
      }
    }
    out[r] = sum;
  }
}

template <bool kL2>
void float_batch(const float* q, const float* const* rows, size_t n, size_t dim, float* out) {
  constexpr size_t kGroup = 16;
  size_t r = 0;
  // n = 37 runs two 16-row groups, then 5 single rows.
  for (; r + kGroup <= n; r += kGroup) float_rows<kL2, kGroup>(q, rows + r, dim, out + r);
  for (; r < n; ++r) float_rows<kL2, 1>(q, rows + r, dim, out + r);
}

// ---- int8 kernels: exact 32-bit integer dot products of the codes ----

[[maybe_unused]] void int8_dot_scalar(const int8_t* q, const int8_t* const* rows, size_t n, size_t dim, int32_t* out) {
  for (size_t r = 0; r < n; ++r) {
    // Unsigned sums avoid signed overflow.
    uint32_t p = 0;  // wraps like the vector lanes would
    for (size_t i = 0; i < dim; ++i) p += static_cast<uint32_t>(int32_t{q[i]} * int32_t{rows[r][i]});
    out[r] = static_cast<int32_t>(p);
  }
}

#if defined(VDB_X86)
__attribute__((target("avx2"))) inline int32_t hsum_epi32_avx2(__m256i v) {
  // Adds the two 128-bit halves, then swaps 64-bit pairs, then neighbouring 32-bit lanes, leaving
  // the total in lane 0.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// One row at a time, read front to back with four independent sums: a single
// sequential stream that the hardware prefetcher follows. The query comes
// already widened to 16 bits.
__attribute__((target("avx2"))) int32_t int8_dot_avx2_row(const int16_t* q16, const int8_t* q, const int8_t* row,
                                                          size_t dim) {
  const size_t d64 = dim & ~size_t{63};
  // madd multiplies 16 pairs of 16-bit values and adds neighbouring products into 8 32-bit lanes;
  // four sums cover 64 codes per step, and the tail is added one code at a time.
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
#define VDB_I8_STEP(acc, k)                                                                           \
  acc = _mm256_add_epi32(                                                                             \
      acc, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q16 + i + (k))),     \
                             _mm256_cvtepi8_epi16(                                                    \
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + (k))))))
  for (size_t i = 0; i < d64; i += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(row + i) + 2048, _MM_HINT_T0);
    VDB_I8_STEP(a0, 0);
    VDB_I8_STEP(a1, 16);
    VDB_I8_STEP(a2, 32);
    VDB_I8_STEP(a3, 48);
  }
#undef VDB_I8_STEP
  uint32_t p = static_cast<uint32_t>(
      hsum_epi32_avx2(_mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3))));
  for (size_t i = d64; i < dim; ++i) p += static_cast<uint32_t>(int32_t{q[i]} * int32_t{row[i]});
  return static_cast<int32_t>(p);
}

void int8_dot_avx2(const int8_t* q, const int8_t* const* rows, size_t n, size_t dim, int32_t* out) {
  // thread_local reuses one widened copy per thread, so searches on different threads keep their
  // copies apart and no call allocates once the buffer has grown.
  thread_local std::vector<int16_t> q16;
  q16.resize(dim);
  for (size_t i = 0; i < dim; ++i) q16[i] = q[i];
  for (size_t r = 0; r < n; ++r) out[r] = int8_dot_avx2_row(q16.data(), q, rows[r], dim);
}

void int8_dot_sse2(const int8_t* q, const int8_t* const* rows, size_t n, size_t dim, int32_t* out) {
  const size_t d16 = dim & ~size_t{15};
  // One accumulator per row, sized kBatch.
  __m128i acc[kBatch];
  for (size_t r = 0; r < kBatch; ++r) acc[r] = _mm_setzero_si128();
  for (size_t i = 0; i < d16; i += 16) {
    const __m128i qb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
    // SSE2 has no sign-extending widen: pairing each byte with itself and shifting right by 8 does
    // it, so 0xFE becomes 0xFEFE, then 0xFFFE, that is, -2.
    const __m128i qlo = _mm_srai_epi16(_mm_unpacklo_epi8(qb, qb), 8);
    const __m128i qhi = _mm_srai_epi16(_mm_unpackhi_epi8(qb, qb), 8);
    for (size_t r = 0; r < n; ++r) {
      const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i));
      const __m128i rlo = _mm_srai_epi16(_mm_unpacklo_epi8(rb, rb), 8);
      const __m128i rhi = _mm_srai_epi16(_mm_unpackhi_epi8(rb, rb), 8);
      acc[r] = _mm_add_epi32(acc[r], _mm_add_epi32(_mm_madd_epi16(qlo, rlo), _mm_madd_epi16(qhi, rhi)));
    }
  }
  for (size_t r = 0; r < n; ++r) {
    int32_t lane[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), acc[r]);
    uint32_t p = static_cast<uint32_t>(lane[0]) + static_cast<uint32_t>(lane[1]) + static_cast<uint32_t>(lane[2]) +
                 static_cast<uint32_t>(lane[3]);
    for (size_t i = d16; i < dim; ++i) p += static_cast<uint32_t>(int32_t{q[i]} * int32_t{rows[r][i]});
    out[r] = static_cast<int32_t>(p);
  }
}
#endif

using Int8DotFn = void (*)(const int8_t*, const int8_t* const*, size_t, size_t, int32_t*);

Int8DotFn pick_int8_dot() {
#if defined(VDB_X86)
  // Initialises the feature data in case this runs during static initialisation, before the CPU
  // checks are ready.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return int8_dot_avx2;
  return int8_dot_sse2;
#else
  return int8_dot_scalar;
#endif
}

// Chosen once, when the program starts.
const Int8DotFn int8_dot = pick_int8_dot();

inline float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

template <bool kL2>
void int8_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, size_t dim, float* out) {
  const int8_t* r8[kBatch] = {};
  for (size_t r = 0; r < n; ++r) r8[r] = reinterpret_cast<const int8_t*>(rows[r]);
  int32_t p[kBatch];
  int8_dot(reinterpret_cast<const int8_t*>(query), r8, n, dim, p);
  const float sa = load_f32(query + dim);
  for (size_t r = 0; r < n; ++r) {
    const float sb = load_f32(rows[r] + dim);
    // The dot product of the real vectors is about sa * sb * p: sa = 0.02, sb = 0.01 and p = 5000
    // give 1.0.
    const float t = sb * (sa * static_cast<float>(p[r]));
    if constexpr (kL2) {
      const float na = load_f32(query + dim + 4);
      const float nb = load_f32(rows[r] + dim + 4);
      // |a - b|² = |a|² + |b|² - 2ab, clamped at zero because rounding can make it slightly
      // negative.
      out[r] = std::max(0.0f, (na + nb) - 2.0f * t);
    } else {
      out[r] = t;
    }
  }
}

// The dimension arrives as a pointer to a size_t.
size_t dim_of(const void* p) { return *static_cast<const size_t*>(p); }

}  // namespace

float inner_product_sse(const void* a, const void* b, const void* dim) {
  const float* rows[1] = {static_cast<const float*>(b)};
  float out;
  float_batch<false>(static_cast<const float*>(a), rows, 1, dim_of(dim), &out);
  return out;
}

float l2_sqr_sse(const void* a, const void* b, const void* dim) {
  const float* rows[1] = {static_cast<const float*>(b)};
  float out;
  float_batch<true>(static_cast<const float*>(a), rows, 1, dim_of(dim), &out);
  return out;
}

float inner_product_distance_int8(const void* a, const void* b, const void* dim) {
  const uint8_t* rows[1] = {static_cast<const uint8_t*>(b)};
  float out;
  int8_batch<false>(static_cast<const uint8_t*>(a), rows, 1, dim_of(dim), &out);
  return out;
}

float l2_distance_int8(const void* a, const void* b, const void* dim) {
  const uint8_t* rows[1] = {static_cast<const uint8_t*>(b)};
  float out;
  int8_batch<true>(static_cast<const uint8_t*>(a), rows, 1, dim_of(dim), &out);
  return out;
}

namespace {
template <bool kL2>
void float_space_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, size_t dim, float* out) {
  const float* f[kBatch] = {};
  // The byte rows are taken as float rows; the array holds kBatch pointers, so n must not exceed
  // it.
  for (size_t r = 0; r < n; ++r) f[r] = reinterpret_cast<const float*>(rows[r]);
  float_batch<kL2>(reinterpret_cast<const float*>(query), f, n, dim, out);
}
}  // namespace

void InnerProductSpace::score_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, float* out) const {
  float_space_batch<false>(query, rows, n, dim_, out);
}
void L2Space::score_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, float* out) const {
  float_space_batch<true>(query, rows, n, dim_, out);
}
void InnerProductSpaceInt8::score_batch(const uint8_t* query, const uint8_t* const* rows, size_t n,
                                        float* out) const {
  int8_batch<false>(query, rows, n, dim_, out);
}
void L2SpaceInt8::score_batch(const uint8_t* query, const uint8_t* const* rows, size_t n, float* out) const {
  int8_batch<true>(query, rows, n, dim_, out);
}

}  // namespace vectordb
