// What a failure means for whoever answers it, learnt where it happens (an
// errno, SQLite's result code, leveldb's status, a missing record, a
// revision check) and carried beside its text, so that no layer above reads
// it from the words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::base {

enum class FailureKind : uint8_t {
  // Nothing more is known: a request its caller must change, unless the
  // partition's storage failed meanwhile (StorageFailures).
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
  // Nothing stands where the caller named: a file, a record.
  Missing,
  // The record's revision is not the one the caller expected.
  Conflict,
  // The lexical index refuses for now: another program holds its lock, it
  // could not be opened again, or its files that another link shares are
  // not copied yet. The next operation tries again.
  IndexUnavailable,
  // A model provider could not be reached, did not answer in time, or
  // answered that it cannot serve now (a 5xx status, 408, 429). The same
  // request succeeds once it is back.
  ProviderUnavailable,
  // A model provider refused a request the server made (another 4xx
  // status) or answered what the server cannot use: its configuration or
  // the provider is at fault, never the caller.
  ProviderRefused,
};

// The kind of a failed system call on one of the server's own files; Unknown
// for an errno that a request may cause (a name too long, a file where a
// directory should be, ...).
FailureKind storage_failure_of(int errnum);

// A failure's text and its kind. A text alone is one of kind Unknown, so
// that a layer answering texts passes its failures on unchanged.
struct Failure {
  FailureKind kind = FailureKind::Unknown;
  std::string text;

  Failure() = default;
  Failure(std::string text) : text(std::move(text)) {}  // NOLINT: implicit by design
  Failure(FailureKind kind, std::string text) : kind(kind), text(std::move(text)) {}
};

// The failures of the server's own storage, and of its model providers,
// that a component met, by kind: a caller tells what an operation met by
// comparing them before and after.
struct StorageFailures {
  uint64_t full = 0;
  uint64_t fault = 0;
  uint64_t index_unavailable = 0;
  uint64_t provider_unavailable = 0;
  uint64_t provider_refused = 0;

  // Counts one failure of `kind` (other kinds are not the server's).
  // Threads may note at once (a deletion removes files on several); the
  // counts are read once they are done.
  void note(FailureKind kind);
  StorageFailures& operator+=(const StorageFailures& other);
  // What was met since `before`: the lexical index unavailable before
  // anything else (it answers every operation until it opens again), then
  // what a retry meets again before what passes (a fault before a full
  // disk, a provider's refusal before its absence), the storage before the
  // providers; Unknown when none.
  FailureKind since(const StorageFailures& before) const;
};

}  // namespace halvex::base
