// The allocator's settings, built into the program: jemalloc reads this
// symbol as it starts (the build links this file only beside jemalloc).
// A request's threads leave freed pages in their arenas, dozens of MiB after
// a few large searches at once. A background thread hands back what stays
// unused for a few seconds, while the process is idle too; meanwhile the
// pages serve the next requests without faulting them in again.
#include <jemalloc/jemalloc.h>

const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:5000";
