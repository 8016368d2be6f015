// Temporary files that a process stopped in the middle of a write left in a
// partition directory.
#pragma once

#include <cstddef>
#include <string>

namespace halvex::temp_sweep {

// Removes the temporary files of the partition's own writers: the manifest's
// in the partition directory, the id and content-hash maps' in
// "repositories", the lexical index's private copies in "indexes", the
// vector manifest's in "indexes/vector", and the context
// files' anywhere below "pellor", each reached below the partition folder
// open as `partition_folder`. A name must have exactly the form its
// writer gives it; links are not followed, and anything else, or anything
// that cannot be read, is left alone. Only for a caller that holds the
// partition's writer lock, since a live writer's file would go too. Answers
// how many files were removed.
size_t remove_leftovers(int partition_folder);
// The same for the partition folder at `partition_dir`.
size_t remove_leftovers(const std::string& partition_dir);

}  // namespace halvex::temp_sweep
