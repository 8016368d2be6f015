#include "base/allocator.h"

#include <malloc.h>

namespace halvex::base {

namespace {

// glibc's ceiling for its own raising of the mapping threshold on 64-bit
// systems, and the trim threshold it pairs with it (twice as much).
constexpr int kMappedFrom = 32 << 20;
constexpr int kKeptTop = 64 << 20;
// Kept per arena while a few threads allocate at once: a handful of clients
// keep their speed (at 128 KiB, 8 clients of mixed load answered a quarter
// fewer requests), and a handful of arenas keep little in all.
constexpr int kKeptTopWhenFew = 32 << 20;
// glibc's own default trim threshold, for a large crowd of arenas.
constexpr int kKeptTopWhenMany = 128 << 10;
constexpr size_t kFewThreads = 16;

}  // namespace

// No cap on the arenas: threads sharing one wait for each other, and a sync
// spreads its work over a pool of threads (three arenas slowed a sync of
// 50,000 notes by a third). What a crowd of connections would leave in many
// arenas is bounded by give_back_freed_memory() instead. The trim threshold
// is read at each free, by every arena, so the switch takes effect at once;
// glibc's malloc_trim would not do it afterwards, since it never shrinks a
// thread arena's top.
void keep_freed_memory_for_reuse() {
  // A refusal (another allocator, as under a sanitizer) leaves its own
  // policy: only speed and what is kept depend on it.
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

void give_back_freed_memory(size_t threads) {
  ::mallopt(M_TRIM_THRESHOLD, threads <= kFewThreads ? kKeptTopWhenFew : kKeptTopWhenMany);
}

void give_back_free_pages() { ::malloc_trim(0); }

}  // namespace halvex::base
