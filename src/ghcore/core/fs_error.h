// ghcore::Error: the error of every file-system operation. Each kind displays
// as a fixed prefix and its text; callers elsewhere recognise a missing file
// by the display text starting with "not found: ", so the texts are exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ghcore {

enum class ErrorKind : uint8_t {
  NotFound,
  AlreadyExists,
  PermissionDenied,
  InvalidPath,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  InvalidOperation,
  // A search pattern the engine refuses: the caller's bad argument, whatever
  // words it quotes. Shown as an invalid operation.
  InvalidPattern,
  Io,
  Plugin,
  Configuration,
  MountPointNotFound,
  MountPointExists,
  Serialization,
  Network,
  Timeout,
  WouldBlock,
  SyncWriteQuorumFailed,
  ContextMissing,
  Internal,
};

// One failed backend of a replicated write.
struct SyncWriteFailureDetail {
  std::string backend;
  std::string kind;
  std::string message;
};

class Error {
 public:
  Error() = default;  // an empty Internal error (Result<void> needs one)
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static Error not_found(std::string t) { return {ErrorKind::NotFound, std::move(t)}; }
  static Error permission_denied(std::string t) { return {ErrorKind::PermissionDenied, std::move(t)}; }
  static Error invalid_path(std::string t) { return {ErrorKind::InvalidPath, std::move(t)}; }
  static Error not_a_directory(std::string t) { return {ErrorKind::NotADirectory, std::move(t)}; }
  static Error is_a_directory(std::string t) { return {ErrorKind::IsADirectory, std::move(t)}; }
  static Error invalid_operation(std::string t) { return {ErrorKind::InvalidOperation, std::move(t)}; }
  static Error invalid_pattern(std::string t) { return {ErrorKind::InvalidPattern, std::move(t)}; }
  // `text` is the platform I/O error's own text (base::os_error_text).
  static Error io(std::string t) { return {ErrorKind::Io, std::move(t)}; }
  static Error plugin(std::string t) { return {ErrorKind::Plugin, std::move(t)}; }
  // A failed system call: `what` followed by the system's text for `errnum`,
  // which the error keeps (os_error).
  static Error plugin_os(std::string_view what, int errnum);
  static Error configuration(std::string t) { return {ErrorKind::Configuration, std::move(t)}; }
  static Error serialization(std::string t) { return {ErrorKind::Serialization, std::move(t)}; }
  static Error internal(std::string t) { return {ErrorKind::Internal, std::move(t)}; }
  static Error sync_write_quorum_failed(uint64_t succeeded, uint64_t total, uint64_t required,
                                        std::vector<SyncWriteFailureDetail> failures);

  ErrorKind kind() const { return kind_; }
  // The system's error number behind it, 0 when none is known.
  int os_error() const { return os_error_; }
  // The carried text (empty for SyncWriteQuorumFailed).
  const std::string& text() const { return text_; }
  // The display text: the kind's prefix followed by the text.
  std::string to_string() const;

 private:
  ErrorKind kind_ = ErrorKind::Internal;
  std::string text_;
  int os_error_ = 0;
  uint64_t succeeded_ = 0, total_ = 0, required_ = 0;
  std::vector<SyncWriteFailureDetail> failures_;
};

template <class T>
using Result = halvex::Result<T, Error>;
using Status = halvex::Result<void, Error>;

inline halvex::Err<Error> fail(Error e) { return halvex::Err<Error>{std::move(e)}; }

}  // namespace ghcore
