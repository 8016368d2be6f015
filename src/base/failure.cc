#include "base/failure.h"

#include <atomic>
#include <cerrno>

#include "base/os_error.h"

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

bool tells_of_full_storage(std::string_view text) {
  static const std::string no_space = os_error_description(ENOSPC);
  static const std::string no_quota = os_error_description(EDQUOT);
  static const std::string too_large = os_error_description(EFBIG);
  for (const std::string* words : {&no_space, &no_quota, &too_large}) {
    if (text.find(*words) != std::string_view::npos) return true;
  }
  return false;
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
