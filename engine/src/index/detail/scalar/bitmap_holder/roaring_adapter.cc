#include "index/detail/scalar/bitmap_holder/roaring_adapter.h"

#include <roaring/containers/containers.h>

#include <bit>
#include <cstring>

namespace vectordb::roaring_adapter {
namespace {

constexpr uint8_t kNativeArray = 1;      // native image: u32 count, then u32 values
constexpr uint8_t kNativeContainer = 2;  // native image: the portable image follows
constexpr int32_t kArrayMax = 4096;      // larger containers are bitsets
constexpr int32_t kBitsetWords = 1 << 10;

bool valid_array(const array_container_t* c) {
  if (c->cardinality < 1 || c->cardinality > kArrayMax) return false;
  for (int32_t i = 1; i < c->cardinality; ++i) {
    if (c->array[i] <= c->array[i - 1]) return false;
  }
  return true;
}

bool valid_bitset(const bitset_container_t* c) {
  int64_t bits = 0;
  for (int32_t i = 0; i < kBitsetWords; ++i) bits += std::popcount(c->array[i]);
  return bits == c->cardinality && bits > kArrayMax;
}

bool valid_run(const run_container_t* c) {
  if (c->n_runs < 1) return false;
  int64_t next_free = 0;  // first value a run may start at
  for (int32_t i = 0; i < c->n_runs; ++i) {
    const int64_t start = c->runs[i].value;
    const int64_t end = start + c->runs[i].length;
    if (start < next_free || end > 0xFFFF) return false;
    next_free = end + 1;
  }
  return true;
}

bool valid_containers(const RoaringBitmap& r) {
  const roaring_array_t& ra = r.roaring.high_low_container;
  for (int32_t i = 0; i < ra.size; ++i) {
    if (i > 0 && ra.keys[i] <= ra.keys[i - 1]) return false;
    const void* c = ra.containers[i];
    bool ok = false;
    switch (ra.typecodes[i]) {
      case ARRAY_CONTAINER_TYPE_CODE:
        ok = valid_array(static_cast<const array_container_t*>(c));
        break;
      case BITSET_CONTAINER_TYPE_CODE:
        ok = valid_bitset(static_cast<const bitset_container_t*>(c));
        break;
      case RUN_CONTAINER_TYPE_CODE:
        ok = valid_run(static_cast<const run_container_t*>(c));
        break;
      default:
        ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<RoaringBitmap> read_portable(const char* data, size_t size) {
  // The size probe reads nothing past `size` and prints nothing; the library's
  // reader prints to standard error when it runs out of bytes, so it is only
  // called on an image that is known to be complete.
  if (roaring_bitmap_portable_deserialize_size(data, size) == 0) return std::nullopt;
  roaring_bitmap_t* raw = roaring_bitmap_portable_deserialize_safe(data, size);
  if (raw == nullptr) return std::nullopt;
  RoaringBitmap r(raw);  // takes over the containers
  if (!valid_containers(r)) return std::nullopt;
  return r;
}

std::optional<RoaringBitmap> read_native_array(const char* data, size_t size) {
  uint32_t count = 0;
  if (size < sizeof count) return std::nullopt;
  std::memcpy(&count, data, sizeof count);
  if ((size - sizeof count) / sizeof(uint32_t) < count) return std::nullopt;
  std::vector<uint32_t> values(count);
  if (count > 0) std::memcpy(values.data(), data + sizeof count, count * sizeof(uint32_t));
  RoaringBitmap r;
  add_many(r, values.data(), values.size());
  return r;
}

}  // namespace

std::string portable_image(const RoaringBitmap& r) {
  std::string out(r.getSizeInBytes(true), '\0');
  const size_t written = r.write(out.data(), true);
  out.resize(written);
  return out;
}

std::optional<RoaringBitmap> read_image(const std::string& bytes, bool portable) {
  if (portable) return read_portable(bytes.data(), bytes.size());
  if (bytes.empty()) return std::nullopt;
  const auto kind = static_cast<uint8_t>(bytes[0]);
  if (kind == kNativeArray) return read_native_array(bytes.data() + 1, bytes.size() - 1);
  if (kind == kNativeContainer) return read_portable(bytes.data() + 1, bytes.size() - 1);
  return std::nullopt;
}

}  // namespace vectordb::roaring_adapter
