// The failure vocabulary of the interface: the error codes with their HTTP
// statuses, the error envelope that failed requests answer, the contract's
// own failure, and the receipt of a mutation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "contract/json_mapping.h"
#include "contract/json_value.h"

namespace halvex::contract {

enum class ErrorCode : uint8_t {
  InvalidArgument,
  Unauthenticated,
  PermissionDenied,
  NotFound,
  Conflict,
  PartitionLocked,
  ProviderNotConfigured,
  DeadlineExceeded,
  ResourceExhausted,
  CorruptData,
  MigrationRequired,
  UnsupportedVersion,
  Unavailable,
  Internal,
};

constexpr std::array<std::string_view, 14> json_wire_names(ErrorCode) {
  return {"invalid_argument",   "unauthenticated",    "permission_denied",
          "not_found",          "conflict",           "partition_locked",
          "provider_not_configured", "deadline_exceeded", "resource_exhausted",
          "corrupt_data",       "migration_required", "unsupported_version",
          "unavailable",        "internal"};
}

// The HTTP status that answers an error of this code.
int http_status(ErrorCode code);

// The body of a failed HTTP request and the text of a failed MCP tool call.
// Written only (compact), never read.
struct ErrorEnvelope {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  bool retryable = false;
  std::optional<Value> details;  // a held JSON null is written as null
  std::optional<std::string> request_id;

  static constexpr std::string_view kJsonName = "ErrorEnvelope";
  static constexpr auto json_fields() {
    return std::tuple{
        field("code", &ErrorEnvelope::code),
        field("message", &ErrorEnvelope::message),
        field("retryable", &ErrorEnvelope::retryable),
        field("details", &ErrorEnvelope::details, optional),
        field("request_id", &ErrorEnvelope::request_id, optional),
    };
  }
  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

// A failure of the contract's own checks. Its display text is its message
// and nothing else.
struct ContractError {
  ErrorCode code = ErrorCode::InvalidArgument;
  std::string message;
  bool retryable = false;
  std::optional<Value> details;
  std::optional<std::string> request_id;

  const std::string& to_string() const { return message; }
  ErrorEnvelope to_envelope() const { return {code, message, retryable, details, request_id}; }
  friend bool operator==(const ContractError&, const ContractError&) = default;
};

// The answer of an operation that changed a governed record; written alone
// or second in a [record, receipt] pair.
struct MutationReceipt {
  std::string entity_id;
  std::string operation;
  uint64_t revision = 0;
  bool idempotent_replay = false;

  static constexpr std::string_view kJsonName = "MutationReceipt";
  static constexpr auto json_fields() {
    return std::tuple{
        field("entity_id", &MutationReceipt::entity_id),
        field("operation", &MutationReceipt::operation),
        field("revision", &MutationReceipt::revision),
        field("idempotent_replay", &MutationReceipt::idempotent_replay),
    };
  }
  friend bool operator==(const MutationReceipt&, const MutationReceipt&) = default;
};

}  // namespace halvex::contract
