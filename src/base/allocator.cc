#include "base/allocator.h"

#include <malloc.h>

namespace halvex::base {

namespace {

// glibc's ceiling for its own raising of the mapping threshold on 64-bit
// systems, and the trim threshold it pairs with it (twice as much).
constexpr int kMappedFrom = 32 << 20;
constexpr int kKeptTop = 64 << 20;
// Each arena keeps up to kKeptTop, and glibc would open one for each thread
// allocating at once (up to eight per core): a burst of connections would
// leave that much kept for good. Three bound it. Threads beyond share them,
// which slows work spread over many threads (a sync of 50,000 notes by a
// third, an assembly over them by a seventh); two kept little less and
// slowed it more.
constexpr int kArenas = 3;

}  // namespace

void keep_freed_memory_for_reuse() {
  // A refusal (another allocator, as under a sanitizer) leaves its own
  // policy: only speed and what is kept depend on it.
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
  ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace halvex::base
