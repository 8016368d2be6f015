// What a failure means for whoever answers it, learnt where it happens (an
// errno, SQLite's result code, leveldb's status) and carried beside its
// text, so that no layer above reads it from the words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvex::base {

enum class FailureKind : uint8_t {
  // Nothing more is known: the failure's words decide.
  Unknown,
  // No room for what the server writes: a full disk, a quota, the file size
  // limit. The same request succeeds once space is freed.
  StorageFull,
  // The server's own disk or files refused otherwise: an I/O error, a
  // read-only file system, no descriptors or memory left, a permission, a
  // busy file. The same request meets it again.
  StorageFault,
  // Another process holds the partition's writer lock.
  PartitionLocked,
};

// The kind of a failed system call on one of the server's own files; Unknown
// for an errno that a request may cause (a name too long, a file where a
// directory should be, ...).
FailureKind storage_failure_of(int errnum);

// Whether a text tells of a full disk, a quota or the file size limit in the
// host's words (with or without the " (os error N)" tail): for the vector
// engine's row store (leveldb), whose status carries the system's error as
// words only.
bool tells_of_full_storage(std::string_view text);

// A failure's text and its kind.
struct Failure {
  FailureKind kind = FailureKind::Unknown;
  std::string text;
};

// The failures of the server's own storage that a component met, by kind:
// a caller tells what an operation met by comparing them before and after.
struct StorageFailures {
  uint64_t full = 0;
  uint64_t fault = 0;

  // Counts one failure of `kind` (other kinds are not storage failures).
  // Threads may note at once (a deletion removes files on several); the
  // counts are read once they are done.
  void note(FailureKind kind);
  StorageFailures& operator+=(const StorageFailures& other);
  // What was met since `before`: a fault rather than a full disk when both
  // were (a retry meets the fault again), Unknown when neither.
  FailureKind since(const StorageFailures& before) const;
};

}  // namespace halvex::base
