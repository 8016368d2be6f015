/*
 * Checks identity texts against the partition rule, returning an InvalidArgument, non-retryable
 * error whose message is the field name followed by a fixed phrase; PartitionKey::validate runs it
 * over each identity field in turn.
 */
#include "contract/partition.h"

#include "base/text.h"

namespace halvex::contract {

namespace {

constexpr size_t kMaxIdentityBytes = 256;
constexpr std::string_view kLengthMessage = " must contain between 1 and 256 bytes";
constexpr std::string_view kControlMessage = " must not contain control characters";
constexpr std::string_view kUtf8Message = " must be valid UTF-8";

Result<void, ContractError> identity_error(std::string_view field, std::string_view what) {
  ContractError e;
  e.code = ErrorCode::InvalidArgument;
  e.retryable = false;
  e.message = std::string(field);
  e.message += what;
  return Err{std::move(e)};
}

}  // namespace

Result<void, ContractError> validate_identity(std::string_view field, std::string_view text) {
  // Bytes, not characters: 200 two-byte characters (400 bytes) fail.
  if (text.empty() || text.size() > kMaxIdentityBytes) return identity_error(field, kLengthMessage);
  size_t pos = 0;
  while (pos < text.size()) {
    // Identities from the command line or the environment may hold any bytes.
    auto c = base::try_next_char(text, pos);
    if (!c) return identity_error(field, kUtf8Message);
    // U+007F..U+009F is DEL plus the C1 controls; e.g. U+0085 fails although it is a single valid
    // code point.
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return identity_error(field, kControlMessage);
  }
  return {};
}

Result<void, ContractError> PartitionKey::validate() const {
  if (auto r = validate_identity("app_id", app_id); !r) return r;
  if (auto r = validate_identity("principal_id", principal_id); !r) return r;
  // An absent workspace_id passes; a present empty one fails the length check.
  if (workspace_id) return validate_identity("workspace_id", *workspace_id);
  return {};
}

}  // namespace halvex::contract
