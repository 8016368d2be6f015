#include "base/allocator.h"

#include <malloc.h>

namespace halvex::base {

namespace {

// glibc's ceiling for its own raising of the mapping threshold on 64-bit
// systems, and the trim threshold it pairs with it (twice as much).
constexpr int kMappedFrom = 32 << 20;
constexpr int kKeptTop = 64 << 20;

}  // namespace

void keep_freed_memory_for_reuse() {
  // A refusal (another allocator, as under a sanitizer) leaves its own
  // policy: only speed depends on it.
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

}  // namespace halvex::base
