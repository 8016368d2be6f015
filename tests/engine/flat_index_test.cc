/*
 * Exercises the brute-force vector index and its quantizers. Each test builds its own index
 * through make_meta, fills it through add and queries it through knn. It then checks the labels
 * and scores against one of several references: a double-precision reference ranking, a float
 * index, hand-computed byte layouts, or exact error texts. Further tests cover capacity growth and
 * offset bookkeeping, the saved file's layout and the checks made on load, blended dense and
 * sparse scoring, the JSON meta section, and double_text formatting. No state is shared between
 * tests; file tests each use their own ScratchDir.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/double_text.h"
#include "index/detail/scalar/bitmap_holder/bitmap.h"
#include "index/detail/vector/common/bruteforce.h"
#include "log_capture.h"
#include "support/scratch_dir.h"

namespace vectordb {
namespace {

using ::testing::ElementsAre;
using vectordb::testing::LogCapture;
using halvex::testing::read_file;
using halvex::testing::ScratchDir;
using halvex::testing::write_file;

// The capacity becomes the starting max_element_count; the growth test shows that 0 gives a
// starting capacity of 1.
std::shared_ptr<BruteForceMeta> make_meta(uint64_t dim, std::string distance, std::string quant,
                                          uint64_t capacity = 0, bool sparse = false, float alpha = 0.0f) {
  auto meta = std::make_shared<BruteForceMeta>();
  meta->index_type = "flat";
  meta->dimension = dim;
  meta->distance = std::move(distance);
  meta->quant = std::move(quant);
  meta->max_element_count = capacity;
  meta->enable_sparse = sparse;
  meta->search_with_sparse_logit_alpha = alpha;
  return meta;
}

// Parallel outputs of search_knn: scores[i] is the score of labels[i].
struct Hits {
  std::vector<uint64_t> labels;
  std::vector<float> scores;
};

// The query's own size is passed as its dimension, so the index sees and rejects wrong lengths;
// the sparse query is always null here.
Hits knn(BruteforceSearch& index, const std::vector<float>& q, uint64_t topk, const Bitmap* filter = nullptr) {
  Hits h;
  index.search_knn(q.data(), q.size(), topk, filter, nullptr, h.labels, h.scores);
  return h;
}

void add(BruteforceSearch& index, uint64_t label, const std::vector<float>& v) {
  index.add_point(v.data(), v.size(), label, nullptr);
}

// Returns what() of any std::exception thrown by f, or an empty string when f returns normally;
// tests compare exact texts, so an empty result means nothing was thrown.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Deterministic for a given seed, with standard normal components; base and queries use different
// seeds so queries never repeat base rows.
std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (auto& x : v) x = dist(rng);
  return out;
}

// The best k (score, label) pairs in double precision: higher score first, and
// among equal scores the larger label first.
std::vector<uint64_t> reference_topk(const std::vector<std::vector<float>>& base, const std::vector<float>& q,
                                     bool l2, size_t k) {
  // Scores every row in double precision. L2 distance s is mapped to 1 - s so that higher is
  // better, matching the index's self score of 1 for l2; for example, a distance of 0.25 scores
  // 0.75. Labels are 1000 + i, as added in the top-ten test. Comparing whole pairs with greater
  // breaks score ties by the larger label. k must not exceed base.size() for partial_sort.
  std::vector<std::pair<double, uint64_t>> all;
  for (size_t i = 0; i < base.size(); ++i) {
    double s = 0;
    for (size_t d = 0; d < q.size(); ++d) {
      const double a = q[d], b = base[i][d];
      s += l2 ? (a - b) * (a - b) : a * b;
    }
    all.emplace_back(l2 ? 1.0 - s : s, 1000 + i);
  }
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(),
                    std::greater<std::pair<double, uint64_t>>());
  std::vector<uint64_t> labels;
  for (size_t i = 0; i < k; ++i) labels.push_back(all[i].second);
  return labels;
}

// The capacity of 1024 is far below the 20000 rows, so the index grows several times while
// filling. The labels must equal the double reference exactly, so float rounding must not reorder
// the top ten for these seeds.
TEST(FlatIndex, Float32TopTenMatchesTheDoublePrecisionReference) {
  constexpr size_t kN = 20000, kDim = 128, kQueries = 12;
  const auto base = random_vectors(kN, kDim, 7);
  const auto queries = random_vectors(kQueries, kDim, 8);
  for (const std::string distance : {"ip", "l2"}) {
    BruteforceSearch index(make_meta(kDim, distance, "float", 1024));
    for (size_t i = 0; i < kN; ++i) add(index, 1000 + i, base[i]);
    for (const auto& q : queries) {
      const Hits h = knn(index, q, 10);
      EXPECT_EQ(h.labels, reference_topk(base, q, distance == "l2", 10)) << distance;
      // Reverse iterators make is_sorted check that scores never increase from the first hit to
      // the last.
      EXPECT_TRUE(std::is_sorted(h.scores.rbegin(), h.scores.rend())) << distance;
    }
  }
}

// Over 20 queries of ten hits each there are 200 slots; at least 190 int8 hits must also appear in
// the float index's top ten for that query.
TEST(FlatIndex, Int8RecallAgainstFloat32) {
  constexpr size_t kN = 20000, kDim = 128, kQueries = 20;
  const auto base = random_vectors(kN, kDim, 11);
  const auto queries = random_vectors(kQueries, kDim, 12);
  for (const std::string distance : {"ip", "l2"}) {
    BruteforceSearch exact(make_meta(kDim, distance, "float", kN));
    BruteforceSearch coded(make_meta(kDim, distance, "int8", kN));
    for (size_t i = 0; i < kN; ++i) {
      add(exact, i, base[i]);
      add(coded, i, base[i]);
    }
    size_t found = 0;
    for (const auto& q : queries) {
      const Hits want = knn(exact, q, 10);
      const Hits got = knn(coded, q, 10);
      const std::set<uint64_t> truth(want.labels.begin(), want.labels.end());
      for (uint64_t l : got.labels) found += truth.count(l);
    }
    EXPECT_GE(static_cast<double>(found) / (kQueries * 10), 0.95) << distance;
  }
}

TEST(FlatIndex, FloatSumOrderIsFourLanes) {
  // Lane sums (0+1)+(2+3) over the leading multiple of four, then the tail.
  const std::vector<float> a = {1e8f, 1.0f, -1e8f, 1.0f, 3.0f}, b = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  // The quantizer-level kernel takes the dimension through a pointer.
  size_t dim = 5;
  // In float the spacing near 1e8 is 8, so 1e8f + 1 and -1e8f + 1 round back to ±1e8f, and the
  // lane pairing gives 0 + 3 = 3. A plain left-to-right sum would give ((1e8 + 1) - 1e8) + 1 + 3 =
  // 4, so this value pins the summation order.
  const float want = ((1e8f + 1.0f) + (-1e8f + 1.0f)) + 3.0f;
  EXPECT_EQ(inner_product_sse(a.data(), b.data(), &dim), want);
  BruteforceSearch index(make_meta(5, "ip", "float"));
  add(index, 1, b);
  // The search score must come out bit-equal to the kernel's, so search uses the same summation
  // order.
  EXPECT_EQ(knn(index, a, 1).scores, std::vector<float>{want});
}

TEST(FlatIndex, TieRules) {
  BruteforceSearch index(make_meta(2, "ip", "float"));
  add(index, 5, {1.0f, 0.0f});
  add(index, 9, {1.0f, 0.0f});
  add(index, 7, {1.0f, 0.0f});
  add(index, 3, {0.5f, 0.0f});
  // topk 1: an equal score never replaces the top, so the first scanned stays.
  EXPECT_THAT(knn(index, {1.0f, 0.0f}, 1).labels, ElementsAre(5u));
  // Among equal scores the larger label comes first.
  EXPECT_THAT(knn(index, {1.0f, 0.0f}, 3).labels, ElementsAre(9u, 7u, 5u));
  // A topk above the row count returns every row, still ordered by score and then by label.
  EXPECT_THAT(knn(index, {1.0f, 0.0f}, 10).labels, ElementsAre(9u, 7u, 5u, 3u));
  EXPECT_THAT(knn(index, {1.0f, 0.0f}, 10).scores, ElementsAre(1.0f, 1.0f, 1.0f, 0.5f));
}

TEST(FlatIndex, EmptyAnswers) {
  BruteforceSearch index(make_meta(2, "ip", "float"));
  Hits h;
  h.labels = {42};
  // A null query of dimension 0 returns before the outputs are touched, so the placeholder label
  // 42 survives.
  index.search_knn(nullptr, 0, 5, nullptr, nullptr, h.labels, h.scores);
  EXPECT_THAT(h.labels, ElementsAre(42u));  // absent query: nothing done
  const std::vector<float> q{1.0f, 0.0f};
  index.search_knn(q.data(), 2, 5, nullptr, nullptr, h.labels, h.scores);
  EXPECT_THAT(h.labels, ElementsAre(42u));  // no rows: outputs untouched
  // A topk of 0 clears the outputs, unlike the empty-index query just above.
  index.search_knn(q.data(), 2, 0, nullptr, nullptr, h.labels, h.scores);
  EXPECT_TRUE(h.labels.empty());

  add(index, 1, {1.0f, 0.0f});
  add(index, 2, {0.0f, 1.0f});
  Bitmap none;
  // An empty bitmap admits no row.
  EXPECT_TRUE(knn(index, q, 5, &none).labels.empty());
  Bitmap some;
  some.Set(1);    // label 2's offset
  some.Set(77);   // no record
  // Bitmap bits name row offsets, not labels: label 1 sits at offset 0 and label 2 at offset 1,
  // and a bit with no matching record is ignored.
  EXPECT_THAT(knn(index, q, 5, &some).labels, ElementsAre(2u));
  // An untrusted topk reserves nothing up front.
  EXPECT_THAT(knn(index, q, std::numeric_limits<uint64_t>::max()).labels, ElementsAre(1u, 2u));
}

TEST(FlatIndex, IdenticalVectorScores) {
  // Self inner product is 9 + 16 + 1 + 4 = 30; the l2 self distance is 0, which scores 1. The int8
  // bounds leave room for quantization error.
  const std::vector<float> v{3.0f, -4.0f, 1.0f, 2.0f};
  struct Case {
    std::string distance, quant;
    float low, high;
  };
  const Case cases[] = {
      {"ip", "float", 30.0f, 30.0f},
      {"l2", "float", 1.0f, 1.0f},
      {"l2", "int8", 0.99f, 1.0f},
      {"ip", "int8", 29.9f, 30.1f},
      {"cosine", "", 30.0f, 30.0f},  // anything but "l2" is the inner product; "" is float
  };
  for (const auto& c : cases) {
    BruteforceSearch index(make_meta(4, c.distance, c.quant));
    add(index, 1, v);
    const float s = knn(index, v, 1).scores.at(0);
    EXPECT_GE(s, c.low) << c.distance << c.quant;
    EXPECT_LE(s, c.high) << c.distance << c.quant;
  }
}

TEST(FlatIndex, Int8Encoding) {
  std::vector<float> x = {127.0f, 2.5f, -2.5f, 0.4f, -127.0f, 63.5f};
  Int8Quantizer ip(6, "ip"), l2(6, "l2");
  // The ip layout is 6 code bytes plus a 4-byte float scale, giving 10 bytes; l2 adds a 4-byte
  // squared norm, giving 14.
  ASSERT_EQ(ip.get_encoded_size(), 10u);
  ASSERT_EQ(l2.get_encoded_size(), 14u);
  std::vector<uint8_t> out(14);
  l2.encode(x.data(), 6, out.data());
  std::vector<int> codes;
  for (size_t i = 0; i < 6; ++i) codes.push_back(static_cast<int8_t>(out[i]));
  // The largest magnitude is 127, so the scale is 1 and the codes are the inputs rounded half away
  // from zero: 2.5 becomes 3, -2.5 becomes -3, 63.5 becomes 64 and 0.4 becomes 0.
  EXPECT_THAT(codes, ElementsAre(127, 3, -3, 0, -127, 64));
  float scale, norm;
  // The scale sits right after the dim code bytes, at byte 6, and the norm follows at byte 10.
  std::memcpy(&scale, out.data() + 6, 4);
  std::memcpy(&norm, out.data() + 10, 4);
  EXPECT_EQ(scale, 1.0f);
  float want_norm = 0.0f;
  for (float v : x) want_norm += v * v;
  // The stored norm is the squared length of the original floats, not of the codes, and must match
  // this loop's float sum exactly.
  EXPECT_EQ(norm, want_norm);

  std::vector<float> zero(6, 0.0f);
  // A nonzero fill pattern lets the zero checks below prove that the encoder wrote those bytes.
  std::fill(out.begin(), out.end(), 0xAA);
  l2.encode(zero.data(), 6, out.data());
  std::memcpy(&scale, out.data() + 6, 4);
  std::memcpy(&norm, out.data() + 10, 4);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 6, [](uint8_t c) { return c == 0; }));
  // An all-zero vector keeps scale 1 instead of dividing by a zero maximum.
  EXPECT_EQ(scale, 1.0f);
  EXPECT_EQ(norm, 0.0f);

  BruteforceSearch index(make_meta(6, "ip", "int8"));
  add(index, 1, zero);
  // A zero row encoded under ip scores exactly 0 against any query.
  EXPECT_THAT(knn(index, x, 1).scores, ElementsAre(0.0f));

  // Unknown quant names throw with the name, whether from createQuantizer or from the index
  // constructor; a null input or output pointer throws with the quantizer's own name.
  EXPECT_EQ(error_of([] { createQuantizer("pq", "ip", 4); }), "Unknown quantization type: pq");
  EXPECT_EQ(error_of([&] { ip.encode(nullptr, 6, out.data()); }), "Int8Quantizer: null pointer");
  EXPECT_EQ(error_of([&] { Float32Quantizer(6).encode(x.data(), 6, nullptr); }), "Float32Quantizer: null pointer");
  EXPECT_EQ(error_of([] { BruteforceSearch bad(make_meta(4, "ip", "int4")); }), "Unknown quantization type: int4");
}

TEST(FlatIndex, RefusesBadVectors) {
  BruteforceSearch index(make_meta(3, "ip", "float"));
  add(index, 1, {1.0f, 2.0f, 3.0f});
  struct Case {
    std::vector<float> v;
    std::string error;
  };
  const Case cases[] = {
      {{1.0f, 2.0f}, "Vector dimension mismatch: expected 3, got 2"},
      {{1.0f, 2.0f, 3.0f, 4.0f}, "Vector dimension mismatch: expected 3, got 4"},
      {{1.0f, std::numeric_limits<float>::infinity(), 0.0f}, kNonFiniteVector},
      {{std::nanf(""), 0.0f, 0.0f}, kNonFiniteVector},
  };
  for (const auto& c : cases) {
    // Label 1 already exists and label 2 does not, so both the overwrite path and the insert path
    // are checked, as well as the query path.
    EXPECT_EQ(error_of([&] { add(index, 1, c.v); }), c.error);
    EXPECT_EQ(error_of([&] { add(index, 2, c.v); }), c.error);
    EXPECT_EQ(error_of([&] { knn(index, c.v, 1); }), c.error);
  }
  // The refused vectors changed nothing: one row is left, and it still holds {1, 2, 3}, scoring 1
  // against the unit query.
  EXPECT_EQ(index.count(), 1u);
  EXPECT_THAT(knn(index, {1.0f, 0.0f, 0.0f}, 5).scores, ElementsAre(1.0f));
}

TEST(FlatIndex, GrowthRemovalAndOffsets) {
  BruteforceSearch index(make_meta(2, "ip", "float", 0));
  EXPECT_EQ(index.capacity(), 1u);
  add(index, 10, {1, 0});
  EXPECT_EQ(index.capacity(), 1u);
  add(index, 11, {2, 0});
  // Capacity grows as 2c + 1: the second row finds capacity 1 full and grows it to 3, and the
  // fourth row grows 3 to 7.
  EXPECT_EQ(index.capacity(), 3u);
  add(index, 12, {3, 0});
  add(index, 13, {4, 0});
  EXPECT_EQ(index.capacity(), 7u);

  // Re-adding a known label overwrites in place and keeps its offset.
  add(index, 11, {5, 0});
  EXPECT_EQ(index.count(), 4u);
  // The overwritten row keeps offset 1 and now scores 5, so it ranks first.
  EXPECT_EQ(index.offset_of(11), 1);
  EXPECT_THAT(knn(index, {1, 0}, 1).labels, ElementsAre(11u));

  // Removing a middle row moves the last record into the gap.
  index.remove_point(11);
  EXPECT_EQ(index.count(), 3u);
  EXPECT_EQ(index.offset_of(11), -1);
  // Offsets stay with their labels even though row storage is compacted: label 13 still reports
  // offset 3, and the freed offset 1 maps to no label, reported as the uint64 maximum.
  EXPECT_EQ(index.offset_of(13), 3);
  EXPECT_EQ(index.label_of_offset(3), 13u);
  EXPECT_EQ(index.label_of_offset(1), std::numeric_limits<uint64_t>::max());
  // Ranked by the remaining scores 4, 3 and 1.
  EXPECT_THAT(knn(index, {1, 0}, 5).labels, ElementsAre(13u, 12u, 10u));
  index.remove_point(99);  // not held: nothing happens
  index.remove_point(12);  // the last row
  index.remove_point(10);
  index.remove_point(13);  // the only row
  EXPECT_EQ(index.count(), 0u);
  // Removal never shrinks the capacity.
  EXPECT_EQ(index.capacity(), 7u);

  // A label removed and added again receives a new offset.
  add(index, 11, {1, 1});
  // Offsets 0 to 3 were handed out before, so the re-added label gets the next unused offset, 4,
  // rather than its old one.
  EXPECT_EQ(index.offset_of(11), 4);
  EXPECT_EQ(index.next_offset(), 5u);
}

// Reserving and prefaulting make room without changing the capacity steps,
// and prefaulting may run beside the additions.
TEST(FlatIndex, ReserveAndPrefaultKeepTheCapacitySteps) {
  BruteforceSearch index(make_meta(2, "ip", "float", 0));
  // Neither call moves the capacity off 1; only additions step it.
  index.reserve(3000);
  index.prefault(10);
  EXPECT_EQ(index.capacity(), 1u);
  add(index, 10, {1, 0});
  add(index, 11, {2, 0});
  EXPECT_EQ(index.capacity(), 3u);
  std::atomic<bool> done{false};
  // Prefaults offsets 0 to 5999 in steps of 64 while the main thread adds rows; the checks after
  // the join require these calls to leave the rows and the capacity steps unchanged.
  std::thread prefaulter([&] {
    for (uint64_t rows = 0; !done; rows = (rows + 64) % 6000) index.prefault(rows);
  });
  // Past the reservation the buffer grows as before.
  for (uint64_t label = 100; label < 5100; ++label) add(index, label, {0, static_cast<float>(label)});
  done = true;
  prefaulter.join();
  EXPECT_EQ(index.count(), 5002u);
  EXPECT_EQ(index.capacity(), 8191u);
  EXPECT_THAT(knn(index, {1, 0}, 2).labels, ElementsAre(11u, 10u));
  // The query {0, 1} scores each row by its y value, so the largest label wins.
  EXPECT_THAT(knn(index, {0, 1}, 1).labels, ElementsAre(5099u));
}

// The 8 bytes of v in host byte order, for comparing file headers and trailers.
std::string u64le(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

TEST(FlatIndex, SaveAndLoad) {
  ScratchDir dir;
  // Starting capacity 2 grows to 5 by the 2c + 1 rule while the five rows are added.
  auto meta = make_meta(3, "l2", "int8", 2);
  BruteforceSearch index(meta);
  const auto vectors = random_vectors(5, 3, 3);
  for (uint64_t i = 0; i < 5; ++i) add(index, 100 + i, vectors[i]);
  index.remove_point(101);
  index.save(dir.str());
  // save writes the live count and the capacity back into the shared meta.
  EXPECT_EQ(meta->element_count, 4u);
  EXPECT_EQ(meta->max_element_count, 5u);
  const std::string file = read_file(dir.file(kFlatIndexFileName));
  // The file is a 24-byte header, then capacity × row_size bytes of rows including the free ones,
  // then an 8-byte trailer.
  ASSERT_EQ(file.size(), 24 + 5 * index.row_size() + 8);
  // The header holds three u64 values: the capacity 5, the row size, and the live count 4.
  EXPECT_EQ(file.substr(0, 24), u64le(5) + u64le(3 + 8 + 12) + u64le(4));
  // The trailer is the next offset to hand out, 5.
  EXPECT_EQ(file.substr(file.size() - 8), u64le(5));

  // The meta's capacity of 2 is replaced by the file's capacity of 5 on load.
  BruteforceSearch loaded(make_meta(3, "l2", "int8", 2));
  loaded.load(dir.str());
  EXPECT_EQ(loaded.count(), 4u);
  EXPECT_EQ(loaded.capacity(), 5u);
  EXPECT_EQ(loaded.next_offset(), 5u);
  for (uint64_t l : {100, 102, 103, 104}) EXPECT_EQ(loaded.offset_of(l), index.offset_of(l)) << l;
  for (const auto& q : random_vectors(4, 3, 4)) {
    const Hits a = knn(index, q, 3), b = knn(loaded, q, 3);
    EXPECT_EQ(a.labels, b.labels);
    // Scores must be bit-equal because the stored codes are reloaded rather than re-encoded.
    EXPECT_EQ(a.scores, b.scores);
  }

  // Without the trailing next offset: one above the greatest stored offset.
  write_file(dir.file(kFlatIndexFileName), file.substr(0, file.size() - 8));
  BruteforceSearch short_file(make_meta(3, "l2", "int8"));
  short_file.load(dir.str());
  // The greatest stored offset is 4 (label 104), so the next offset is 5 and the next addition
  // takes it.
  EXPECT_EQ(short_file.next_offset(), 5u);
  add(short_file, 200, vectors[0]);
  EXPECT_EQ(short_file.offset_of(200), 5);
}

TEST(FlatIndex, LoadRefusesBadFiles) {
  ScratchDir dir;
  BruteforceSearch index(make_meta(2, "ip", "float", 2));
  add(index, 1, {1, 0});
  add(index, 2, {0, 1});
  index.save(dir.str());
  const std::string good = read_file(dir.file(kFlatIndexFileName));  // capacity 2, row size 20
  // The two 20-byte rows of the good file, without the header or the trailer.
  const std::string body = good.substr(24, 40);
  struct Case {
    std::string name, bytes, error;
  };
  // Each case breaks one check. A row size of 24 does not match this index's 20. The header or
  // body is cut short. A count of 3 exceeds capacity 2. A capacity of 2^62 promises far more bytes
  // than the 24 present. Three extra bytes follow the file. The same row is written twice.
  const Case cases[] = {
      {"another dimension", u64le(2) + u64le(24) + u64le(2) + std::string(48, '\0'), "Element size mismatch"},
      {"header cut", good.substr(0, 10), "Index file is shorter than its header promises"},
      {"body cut", good.substr(0, 50), "Index file is shorter than its header promises"},
      {"count above capacity", u64le(2) + u64le(20) + u64le(3) + body + u64le(2),
       "Index file count exceeds its capacity"},
      {"huge capacity", u64le(uint64_t{1} << 62) + u64le(20) + u64le(0), "Index file is shorter than its header promises"},
      {"trailing bytes", good + "xyz", "Index file length does not match its header"},
      {"duplicate label", u64le(2) + u64le(20) + u64le(2) + body.substr(0, 20) + body.substr(0, 20) + u64le(2),
       "Index file holds a label or an offset twice"},
  };
  for (const auto& c : cases) {
    write_file(dir.file(kFlatIndexFileName), c.bytes);
    // Each case loads into a new index.
    BruteforceSearch fresh(make_meta(2, "ip", "float"));
    EXPECT_EQ(error_of([&] { fresh.load(dir.str()); }), c.error) << c.name;
  }
  ScratchDir empty;
  BruteforceSearch fresh(make_meta(2, "ip", "float"));
  // A directory without the index file fails to open; save does not create missing parent
  // directories.
  EXPECT_EQ(error_of([&] { fresh.load(empty.str()); }), "Failed to open index file");
  EXPECT_EQ(error_of([&] { index.save(empty.file("no/such/dir")); }), "Failed to write index file");
}

TEST(FlatIndex, SparseRowsFollowTheDenseRows) {
  ScratchDir dir;
  // Capacity 1, sparse scoring enabled, alpha 0.5.
  auto meta = make_meta(2, "ip", "float", 1, true, 0.5f);
  BruteforceSearch index(meta);
  std::vector<std::string> ta{"x", "y"}, tb{"y"};
  std::vector<float> va{1.0f, 2.0f}, vb{4.0f};
  FloatValSparseDatapointLowLevel sa{&va, &ta}, sb{&vb, &tb};
  const std::vector<float> d1{1, 0}, d2{0, 1}, d3{1, 1};
  index.add_point(d1.data(), 2, 1, &sa);
  // A null sparse datapoint still appends an empty sparse row, so there are 3 sparse rows for 3
  // dense rows and row i of each belongs to the same record.
  index.add_point(d2.data(), 2, 2, nullptr);  // an empty sparse row
  index.add_point(d3.data(), 2, 3, &sb);
  ASSERT_EQ(index.sparse_holder()->row_index().dataset().num_rows(), 3u);

  // Blended: dense × (1 − alpha) + sparse × alpha.
  std::vector<std::string> tq{"y"};
  std::vector<float> vq{1.0f};
  FloatValSparseDatapointLowLevel sq{&vq, &tq};
  const std::vector<float> q{1, 0};
  Hits h;
  index.search_knn(q.data(), 2, 3, nullptr, &sq, h.labels, h.scores);
  // Traced with alpha 0.5. Label 3 scores dense 1 and sparse y 4, giving 0.5 + 2 = 2.5. Label 1
  // scores dense 1 and sparse y 2, giving 1.5. Label 2 has dense 0 and no sparse terms, giving 0.
  EXPECT_THAT(h.labels, ElementsAre(3u, 1u, 2u));
  EXPECT_THAT(h.scores, ElementsAre(0.5f + 2.0f, 0.5f + 1.0f, 0.0f));

  index.remove_point(1);  // row 0 takes the last record's dense and sparse rows
  // The sparse row count drops together with the dense count.
  ASSERT_EQ(index.sparse_holder()->row_index().dataset().num_rows(), 2u);
  index.search_knn(q.data(), 2, 3, nullptr, &sq, h.labels, h.scores);
  EXPECT_THAT(h.labels, ElementsAre(3u, 2u));
  EXPECT_THAT(h.scores, ElementsAre(2.5f, 0.0f));

  index.save(dir.str());
  BruteforceSearch loaded(make_meta(2, "ip", "float", 1, true, 0.5f));
  loaded.load(dir.str());
  loaded.search_knn(q.data(), 2, 3, nullptr, &sq, h.labels, h.scores);
  EXPECT_THAT(h.labels, ElementsAre(3u, 2u));
  EXPECT_THAT(h.scores, ElementsAre(2.5f, 0.0f));

  // A saved index whose sparse file is missing does not load.
  std::filesystem::remove(dir.file(bin_filename));
  BruteforceSearch without(make_meta(2, "ip", "float", 1, true, 0.5f));
  LogCapture log;
  EXPECT_EQ(error_of([&] { without.load(dir.str()); }), "Failed to load sparse data");
}

TEST(VectorIndexMeta, ReadsAndWritesTheSection) {
  struct Case {
    std::string json;
    int code;
    std::vector<std::string> lines;
  };
  // Each missing key and a dimension of 0 return -1 with one exact log line. An EnableSparse given
  // as the number 1 is accepted, but every case leaves enable_sparse false.
  const Case cases[] = {
      {R"({"ElementCount":0,"MaxElementCount":1,"Dimension":4})", -1,
       {"error VectorIndexMeta::init_from_json no IndexType"}},
      {R"({"IndexType":"flat","MaxElementCount":1,"Dimension":4})", -1,
       {"error VectorIndexMeta::init_from_json no ElementCount"}},
      {R"({"IndexType":"flat","ElementCount":0,"Dimension":4})", -1,
       {"error VectorIndexMeta::init_from_json no max_element_count"}},
      {R"({"IndexType":"flat","ElementCount":0,"MaxElementCount":1})", -1,
       {"error VectorIndexMeta::init_from_json no Dimension"}},
      {R"({"IndexType":"flat","ElementCount":0,"MaxElementCount":1,"Dimension":0})", -1,
       {"error VectorIndexMeta::init_from_json invalid dimension: 0"}},
      {R"({"IndexType":"flat","ElementCount":0,"MaxElementCount":1,"Dimension":4,"EnableSparse":1})", 0, {}},
  };
  for (const auto& c : cases) {
    rapidjson::Document doc;
    doc.Parse(c.json.c_str());
    VectorIndexMeta meta;
    LogCapture log;
    EXPECT_EQ(meta.init_from_json(doc), c.code) << c.json;
    EXPECT_EQ(log.lines(), c.lines) << c.json;
    EXPECT_FALSE(meta.enable_sparse);
  }

  rapidjson::Document doc;
  doc.Parse(R"({"IndexType":"flat","ElementCount":3,"MaxElementCount":7,"Dimension":4,"Distance":"l2",
                "Quant":"int8","EnableSparse":true,"SearchWithSparseLogitAlpha":0.3})");
  VectorIndexMeta meta;
  ASSERT_EQ(meta.init_from_json(doc), 0);
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  meta.save_to_json(w);
  w.EndObject();
  // Keys are written in a fixed order. The alpha 0.3 is held as a float and written as that
  // float's exact double value.
  EXPECT_EQ(std::string(buf.GetString()),
            R"({"IndexType":"flat","ElementCount":3,"MaxElementCount":7,"Dimension":4,"Distance":"l2",)"
            R"("Quant":"int8","EnableSparse":true,"SearchWithSparseLogitAlpha":0.30000001192092896})");

  ScratchDir dir;
  ASSERT_EQ(meta.save_to_file(dir.file("meta.json")), 0);
  VectorIndexMeta back;
  ASSERT_EQ(back.init_from_file(dir.file("meta.json")), 0);
  EXPECT_EQ(back.quant, "int8");
  // Reading back the printed digits restores exactly 0.3f.
  EXPECT_EQ(back.search_with_sparse_logit_alpha, 0.3f);
  // save_to_file pretty-prints with four-space indentation.
  EXPECT_EQ(read_file(dir.file("meta.json")).substr(0, 27), "{\n    \"IndexType\": \"flat\",\n");
  // A missing file on read, and a missing directory on write, both return -1.
  EXPECT_EQ(back.init_from_file(dir.file("none.json")), -1);
  EXPECT_EQ(meta.save_to_file(dir.file("no/dir/meta.json")), -1);
}

TEST(DoubleText, Layout) {
  struct Case {
    double v;
    std::string text;
  };
  // Integers keep a trailing ".0". Values print in the shortest form that reads back exactly. The
  // cases show plain decimals for magnitudes from 1e-6 up to below 1e21, and otherwise an exponent
  // with no plus sign or padding.
  const Case cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {static_cast<double>(0.3f), "0.30000001192092896"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(-std::numeric_limits<float>::max()), "-3.4028234663852886e38"},
      {1e21, "1e21"},
      {1e20, "100000000000000000000.0"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {123.456, "123.456"},
      {1.5e-10, "1.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.v), c.text);
}

}  // namespace
}  // namespace vectordb

namespace vectordb {
namespace {

// The encoder against the formula, element by element, on random inputs of
// lengths that exercise both the vector and the scalar paths.
TEST(FlatIndex, Int8EncodingMatchesTheFormula) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  // Dimensions of 16 and 64 are multiples of 16, and 1, 5, 17 and 37 are not, so lengths with and
  // without a remainder are covered.
  for (size_t dim : {1, 5, 16, 17, 37, 64}) {
    for (const std::string distance : {"ip", "l2"}) {
      std::vector<float> x(dim);
      for (auto& v : x) v = dist(rng);
      x[dim / 2] = 2.5f;  // a half after scaling only by chance; keep a plain value too
      Int8Quantizer q(dim, distance);
      std::vector<uint8_t> out(q.get_encoded_size());
      q.encode(x.data(), dim, out.data());
      float m = 0.0f;
      for (float v : x) m = std::max(m, std::fabs(v));
      // For example, a largest magnitude of 2.54 gives scale 0.02. A magnitude at or below 1e-8
      // keeps scale 1, as with the zero vector earlier.
      const float scale = m > 1e-8f ? m / 127.0f : 1.0f;
      const float inv = 1.0f / scale;
      for (size_t i = 0; i < dim; ++i) {
        float v = std::max(std::min(x[i] * inv, 127.0f), -127.0f);
        // Rounds half away from zero without pushing values just below a half upward. 2.5f +
        // 0.49999997f rounds in float to 3.0f, which truncates to 3. 0.4f + 0.49999997f stays
        // below 1, which truncates to 0.
        const auto want = static_cast<int8_t>(std::trunc(v + std::copysign(0.49999997f, v)));
        EXPECT_EQ(static_cast<int8_t>(out[i]), want) << dim << " " << i;
      }
      float stored;
      // The scale is stored right after the dim code bytes.
      std::memcpy(&stored, out.data() + dim, 4);
      EXPECT_EQ(stored, scale);
    }
  }
}

}  // namespace
}  // namespace vectordb
