// SQLite's memory, for the lexical index. Its page cache takes memory a page
// at a time, and the first search after a start fills it with the texts of
// every document: one fresh page of the process per 4 KiB, each a fault of
// its own, which cost far more than reading the pages did (about ten times
// what a region populated at once costs, on a virtual machine). Page-sized
// blocks therefore come from regions populated whole and are kept for reuse;
// other blocks are the C library's.
#pragma once

#include <cstddef>

namespace halvex::sqlite_memory {

// Gives SQLite these allocation methods, once per process, before its first
// use; false when SQLite was already in use (it then keeps its own).
bool install();

// Makes regions ready for `bytes` more of SQLite's pages on a thread of
// their own, while the caller goes on: what the page cache will take as it
// fills (at most the database's size, and no more than its limit).
void prepare(size_t bytes);

// Bytes held in populated regions, for tests.
size_t pooled_bytes();

}  // namespace halvex::sqlite_memory
