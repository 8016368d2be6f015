// How the process's allocator keeps what is freed.
#pragma once

namespace halvex::base {

// Keeps freed memory for the next request instead of handing it back to the
// system at once. glibc serves blocks above a size from fresh mappings and
// hands back a thread arena's free top beyond a threshold, and it raises both
// limits only as large blocks happen to be freed: whether a request faults
// its working memory in again, and how much of it, then depends on what ran
// before it (an assembly that frees a few large blocks, or many small
// ones). Fixed here at the ceiling glibc itself would reach (32 MiB served
// from mappings, 64 MiB of free top kept per arena), with three arenas, so
// that what is kept stays bounded however many connections were open at
// once. Called once at the start of the program, before any thread is
// started.
void keep_freed_memory_for_reuse();

}  // namespace halvex::base
