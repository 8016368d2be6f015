#include "base/failure.h"

#include <atomic>
#include <cerrno>

namespace halvex::base {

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
  if (kind == FailureKind::StorageFull) std::atomic_ref<uint64_t>(full).fetch_add(1, std::memory_order_relaxed);
  if (kind == FailureKind::StorageFault) std::atomic_ref<uint64_t>(fault).fetch_add(1, std::memory_order_relaxed);
  if (kind == FailureKind::IndexUnavailable) {
    std::atomic_ref<uint64_t>(index_unavailable).fetch_add(1, std::memory_order_relaxed);
  }
}

StorageFailures& StorageFailures::operator+=(const StorageFailures& other) {
  full += other.full;
  fault += other.fault;
  index_unavailable += other.index_unavailable;
  return *this;
}

FailureKind StorageFailures::since(const StorageFailures& before) const {
  if (index_unavailable != before.index_unavailable) return FailureKind::IndexUnavailable;
  if (fault != before.fault) return FailureKind::StorageFault;
  if (full != before.full) return FailureKind::StorageFull;
  return FailureKind::Unknown;
}

}  // namespace halvex::base
