// How the process's allocator keeps what is freed.
#pragma once

#include <cstddef>

namespace halvex::base {

// Keeps freed memory for the next request instead of handing it back to the
// system at once. glibc serves blocks above a size from fresh mappings and
// hands back a thread arena's free top beyond a threshold, and it raises both
// limits only as large blocks happen to be freed: whether a request faults
// its working memory in again, and how much of it, then depends on what ran
// before it (an assembly that frees a few large blocks, or many small
// ones). Fixed here at the ceiling glibc itself would reach (32 MiB served
// from mappings, 64 MiB of free top kept per arena). Called once at the
// start of the program, before any thread is started, and again to end
// give_back_freed_memory().
void keep_freed_memory_for_reuse();

// Hands what is freed back to the system at once, beyond what each arena
// may keep while `threads` allocate at once (32 MiB for up to 16, a little
// beyond), until keep_freed_memory_for_reuse() is called again. For while
// many threads allocate at once: each has an arena of its own, and every
// arena would keep up to 64 MiB for good, though only one or two threads
// reuse them afterwards. Any thread may call either at any time.
void give_back_freed_memory(size_t threads);

// Hands back the free pages every arena holds between blocks still in use,
// as a crowd leaves them scattered. Takes each arena's lock in turn while it
// walks that arena's free lists, which a thread allocating from that arena
// waits for: tens of milliseconds after 64 large searches, up to a few
// hundred on a busy machine.
void give_back_free_pages();

}  // namespace halvex::base
