/*
 * Maps each ErrorCode to the HTTP status that answers it.
 */
#include "contract/errors.h"

namespace halvex::contract {

int http_status(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidArgument: return 400;
    case ErrorCode::Unauthenticated: return 401;
    case ErrorCode::PermissionDenied: return 403;
    case ErrorCode::NotFound: return 404;
    case ErrorCode::Conflict: return 409;
    // PartitionLocked shares 409 with Conflict, so only the envelope's code tells the two apart.
    case ErrorCode::PartitionLocked: return 409;
    case ErrorCode::ProviderNotConfigured: return 503;
    case ErrorCode::DeadlineExceeded: return 408;
    case ErrorCode::ResourceExhausted: return 413;
    case ErrorCode::CorruptData: return 500;
    case ErrorCode::MigrationRequired: return 503;
    case ErrorCode::UnsupportedVersion: return 426;
    case ErrorCode::Unavailable: return 503;
    case ErrorCode::Internal: return 500;
  }
  // Reached only for a value outside the enumerators, for example one cast from a stray uint8_t;
  // it answers 500.
  return 500;
}

}  // namespace halvex::contract
