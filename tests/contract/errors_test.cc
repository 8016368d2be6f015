/*
 * Pins the error contract: each ErrorCode's place in the enum, its wire string and its HTTP
 * status, and the exact compact JSON of ErrorEnvelope, ContractError and MutationReceipt. The
 * envelope always writes code, message and retryable, in that order. It adds details and
 * request_id only when they are set. The tests compare whole byte strings rather than parsed
 * values, so a reordered key or an extra space fails as surely as a wrong value.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "contract/errors.h"
#include "contract/evidence.h"
#include "contract/json.h"

namespace halvex::contract {
namespace {

// The table is in enum order, and the counter i checks that each code's underlying value equals
// its row index. Inserting or reordering a code therefore fails here even when its string and
// status are unchanged. Several codes share a status (409, 500, 503), so the status alone never
// identifies a code.
TEST(ErrorCodes, WireStringsAndStatusesInOrder) {
  struct Case {
    ErrorCode code;
    std::string_view wire;
    int status;
  };
  const Case cases[] = {
      {ErrorCode::InvalidArgument, "invalid_argument", 400},
      {ErrorCode::Unauthenticated, "unauthenticated", 401},
      {ErrorCode::PermissionDenied, "permission_denied", 403},
      {ErrorCode::NotFound, "not_found", 404},
      {ErrorCode::Conflict, "conflict", 409},
      {ErrorCode::PartitionLocked, "partition_locked", 409},
      {ErrorCode::ProviderNotConfigured, "provider_not_configured", 503},
      {ErrorCode::DeadlineExceeded, "deadline_exceeded", 408},
      {ErrorCode::ResourceExhausted, "resource_exhausted", 413},
      {ErrorCode::CorruptData, "corrupt_data", 500},
      {ErrorCode::MigrationRequired, "migration_required", 503},
      {ErrorCode::UnsupportedVersion, "unsupported_version", 426},
      {ErrorCode::Unavailable, "unavailable", 503},
      {ErrorCode::Internal, "internal", 500},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<size_t>(c.code), i++);
    EXPECT_EQ(wire_string(c.code), c.wire);
    EXPECT_EQ(http_status(c.code), c.status);
    // With both optional members empty, the envelope writes exactly three keys, so the expected
    // text can be built from the wire string alone.
    ErrorEnvelope e{c.code, "m", false, std::nullopt, std::nullopt};
    EXPECT_EQ(to_json_compact(e), R"({"code":")" + std::string(c.wire) + R"(","message":"m","retryable":false})");
  }
}

TEST(ErrorEnvelopeJson, ExactBytes) {
  ErrorEnvelope bare{ErrorCode::PartitionLocked, "partition is locked", true, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_compact(bare), R"({"code":"partition_locked","message":"partition is locked","retryable":true})");

  // The details object is given with zeta before alpha, but the expected text lists alpha first. A
  // Value object writes its keys sorted, while the envelope's own keys keep their fixed order. The
  // quote inside the message comes out escaped.
  ErrorEnvelope full{ErrorCode::NotFound, "no \"x\"", false,
                     Value::object({{"zeta", 1}, {"alpha", Value::array({true, nullptr})}}), "req-1"};
  EXPECT_EQ(to_json_compact(full),
            R"({"code":"not_found","message":"no \"x\"","retryable":false,)"
            R"("details":{"alpha":[true,null],"zeta":1},"request_id":"req-1"})");

  // A present but null Value differs from absent details: it writes "details":null, whereas
  // std::nullopt drops the key entirely.
  ErrorEnvelope null_details{ErrorCode::Internal, "m", false, Value(), std::nullopt};
  EXPECT_EQ(to_json_compact(null_details), R"({"code":"internal","message":"m","retryable":false,"details":null})");

  ErrorEnvelope id_only{ErrorCode::Conflict, "m", false, std::nullopt, "r"};
  EXPECT_EQ(to_json_compact(id_only), R"({"code":"conflict","message":"m","retryable":false,"request_id":"r"})");
}

TEST(ContractErrorText, IsTheMessageOnly) {
  ContractError e{ErrorCode::InvalidArgument, "app_id must contain between 1 and 256 bytes", false, {}, {}};
  // to_string yields the bare message with no code in front. to_envelope carries code, message and
  // retryable, and the empty details and request_id stay out of the JSON.
  EXPECT_EQ(e.to_string(), "app_id must contain between 1 and 256 bytes");
  EXPECT_EQ(to_json_compact(e.to_envelope()),
            R"({"code":"invalid_argument","message":"app_id must contain between 1 and 256 bytes","retryable":false})");
}

TEST(MutationReceiptJson, AloneAndSecondInAPair) {
  MutationReceipt receipt{"mem-1", "propose", 3, true};
  EXPECT_EQ(to_json_compact(receipt),
            R"({"entity_id":"mem-1","operation":"propose","revision":3,"idempotent_replay":true})");
  EvidenceRef record{EvidenceKind::Artifact, "s", "d", std::nullopt, 1, std::nullopt};
  // A std::pair is written as a two-element JSON array. The EvidenceRef's unset optionals are left
  // out, so its object has only four keys.
  EXPECT_EQ(to_json_compact(std::pair{record, receipt}),
            R"([{"kind":"artifact","source_id":"s","revision_or_digest":"d","observed_at_unix_ms":1},)"
            R"({"entity_id":"mem-1","operation":"propose","revision":3,"idempotent_replay":true}])");
}

}  // namespace
}  // namespace halvex::contract
