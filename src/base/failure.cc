/*
 * Sorts errno values into storage failure kinds and counts failures by kind. note() may bump a
 * shared StorageFailures from several threads at once; since() compares it with an earlier copy
 * and names a single kind that grew.
 */
#include "base/failure.h"

#include <atomic>
#include <cerrno>

namespace halvex::base {

// Anything not listed here, 0 included, is Unknown.
FailureKind storage_failure_of(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FailureKind::StorageFull;
    case EIO:
    case EROFS:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EPERM:
    case EACCES:
    case EBUSY:
      return FailureKind::StorageFault;
    default:
      return FailureKind::Unknown;
  }
}

void StorageFailures::note(FailureKind kind) {
  uint64_t* count = nullptr;
  switch (kind) {
    case FailureKind::StorageFull:
      count = &full;
      break;
    case FailureKind::StorageFault:
      count = &fault;
      break;
    case FailureKind::IndexUnavailable:
      count = &index_unavailable;
      break;
    case FailureKind::ProviderUnavailable:
      count = &provider_unavailable;
      break;
    case FailureKind::ProviderRefused:
      count = &provider_refused;
      break;
    // Kinds without a counter, such as Unknown, are not counted.
    default:
      return;
  }
  // atomic_ref lets a plain field be bumped by several threads at once; relaxed order suffices
  // because only the total is read.
  std::atomic_ref<uint64_t>(*count).fetch_add(1, std::memory_order_relaxed);
}

// Plain, non-atomic adds, field by field.
StorageFailures& StorageFailures::operator+=(const StorageFailures& other) {
  full += other.full;
  fault += other.fault;
  index_unavailable += other.index_unavailable;
  provider_unavailable += other.provider_unavailable;
  provider_refused += other.provider_refused;
  return *this;
}

// When several kinds grew, the first in this order wins: if both fault and full grew since
// `before`, the answer is StorageFault. The answer is Unknown when no counter changed.
FailureKind StorageFailures::since(const StorageFailures& before) const {
  if (index_unavailable != before.index_unavailable) return FailureKind::IndexUnavailable;
  if (fault != before.fault) return FailureKind::StorageFault;
  if (full != before.full) return FailureKind::StorageFull;
  if (provider_refused != before.provider_refused) return FailureKind::ProviderRefused;
  if (provider_unavailable != before.provider_unavailable) return FailureKind::ProviderUnavailable;
  return FailureKind::Unknown;
}

}  // namespace halvex::base
