// The allocator's settings, built into the program: jemalloc reads this
// symbol as it starts (the build links this file only beside jemalloc).
// A request's threads leave freed pages in their arenas, dozens of MiB after
// a few large searches at once. A background thread hands back what stays
// unused for 20 seconds, while the process is idle too, and straight back
// to the system (no lazy freeing, whose pages still count as resident).
// Meanwhile the pages serve the next requests without faulting them in
// again: at 5 seconds a search of 12 MB answers after a series of
// assemblies faulted in 3,000 pages each time and took twice as long.
// Large blocks stay in the arenas too, rather than in one of their own that
// hands them back at once. Eight arenas, not four per core: each keeps its
// own freed pages, and 64 concurrent searches of 15 MB answers peaked at
// 1.6 GiB with 32 of them, 590 MiB with 8 (with 4, the 12 MB searches
// faulted again).
#include <jemalloc/jemalloc.h>

const char* malloc_conf = "background_thread:true,dirty_decay_ms:20000,muzzy_decay_ms:0,oversize_threshold:0,narenas:8";
