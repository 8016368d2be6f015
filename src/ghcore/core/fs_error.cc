/*
 * Builds Error values that carry more than kind and text, and renders every Error as its display
 * text. Each kind maps to a fixed prefix. Path kinds pass their text through base::cut_input, and
 * the quorum-failure kind is written out from its counts and per-backend details because its own
 * text is empty.
 */
#include "ghcore/core/fs_error.h"

#include "base/os_error.h"
#include "base/text.h"

namespace ghcore {

Error Error::sync_write_quorum_failed(uint64_t succeeded, uint64_t total, uint64_t required,
                                      std::vector<SyncWriteFailureDetail> failures) {
  // The text stays empty; to_string builds the message from the counts and failures held below.
  Error e(ErrorKind::SyncWriteQuorumFailed, "");
  e.succeeded_ = succeeded;
  e.total_ = total;
  e.required_ = required;
  e.failures_ = std::move(failures);
  return e;
}

Error Error::plugin_os(std::string_view what, int errnum) {
  // The system's text follows `what` directly, with no separator added, so `what` carries its own.
  Error e(ErrorKind::Plugin, std::string(what) + halvex::base::os_error_text(errnum));
  e.os_error_ = errnum;
  return e;
}

namespace {
const char* prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not found: ";
    case ErrorKind::AlreadyExists: return "already exists: ";
    case ErrorKind::PermissionDenied: return "permission denied: ";
    case ErrorKind::InvalidPath: return "invalid path: ";
    case ErrorKind::NotADirectory: return "not a directory: ";
    case ErrorKind::IsADirectory: return "is a directory: ";
    case ErrorKind::DirectoryNotEmpty: return "directory not empty: ";
    case ErrorKind::InvalidOperation:
    // Both kinds share one prefix, so a refused pattern displays as an invalid operation.
    case ErrorKind::InvalidPattern: return "invalid operation: ";
    case ErrorKind::Io: return "I/O error: ";
    case ErrorKind::Plugin: return "plugin error: ";
    case ErrorKind::Configuration: return "configuration error: ";
    case ErrorKind::MountPointNotFound: return "mount point not found: ";
    case ErrorKind::MountPointExists: return "mount point already exists: ";
    case ErrorKind::Serialization: return "serialization error: ";
    case ErrorKind::Network: return "network error: ";
    case ErrorKind::Timeout: return "operation timed out: ";
    case ErrorKind::WouldBlock: return "operation would block: ";
    case ErrorKind::SyncWriteQuorumFailed: return "sync write quorum failed: ";
    case ErrorKind::ContextMissing: return "filesystem context missing: ";
    case ErrorKind::Internal: return "internal error: ";
  }
  // Reached only for a value outside the listed enumerators, which then shows with no prefix.
  return "";
}

// The kinds whose text is the path the caller gave.
bool names_a_path(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
    case ErrorKind::AlreadyExists:
    case ErrorKind::PermissionDenied:
    case ErrorKind::InvalidPath:
    case ErrorKind::NotADirectory:
    case ErrorKind::IsADirectory:
    case ErrorKind::DirectoryNotEmpty:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string Error::to_string() const {
  std::string out = prefix(kind_);
  // Only the path-naming kinds pass their text through base::cut_input; the other kinds append it
  // as it is.
  if (names_a_path(kind_)) return out + halvex::base::cut_input(text_);
  if (kind_ != ErrorKind::SyncWriteQuorumFailed) return out + text_;
  using halvex::base::debug_quote;
  // For example, 1 of 3 succeeded with 2 required gives "sync write quorum failed: 1/3 backups
  // succeeded (required 2); failures: [" followed by one detail per failed backend.
  out += std::to_string(succeeded_) + "/" + std::to_string(total_) + " backups succeeded (required " +
         std::to_string(required_) + "); failures: [";
  for (size_t i = 0; i < failures_.size(); ++i) {
    const auto& f = failures_[i];
    if (i > 0) out += ", ";
    // Each field is decoded as lossy UTF-8 before quoting, so invalid bytes in a backend's message
    // cannot break the text.
    out += "SyncWriteFailureDetail { backend: " + debug_quote(halvex::base::from_utf8_lossy(f.backend)) +
           ", kind: " + debug_quote(halvex::base::from_utf8_lossy(f.kind)) +
           ", message: " + debug_quote(halvex::base::from_utf8_lossy(f.message)) + " }";
  }
  return out + "]";
}

}  // namespace ghcore
