// The identity of a partition and the envelope at the head of every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"
#include "contract/errors.h"
#include "contract/json_mapping.h"

namespace halvex::contract {

// The identity rule: 1 to 256 bytes of UTF-8 and no control character
// (U+0000..U+001F, U+007F..U+009F). `field` names the text in the message.
Result<void, ContractError> validate_identity(std::string_view field, std::string_view text);

struct PartitionKey {
  std::string app_id;
  std::string principal_id;
  std::optional<std::string> workspace_id;

  // The first failing field's error; fields after it are not examined.
  Result<void, ContractError> validate() const;

  static constexpr std::string_view kJsonName = "PartitionKey";
  static constexpr auto json_fields() {
    return std::tuple{
        field("app_id", &PartitionKey::app_id),
        field("principal_id", &PartitionKey::principal_id),
        field("workspace_id", &PartitionKey::workspace_id, optional),
    };
  }
  friend bool operator==(const PartitionKey&, const PartitionKey&) = default;
};

// Read only, from request bodies; not validated by reading.
struct RequestMeta {
  std::string request_id;
  std::optional<std::string> idempotency_key;
  std::optional<uint64_t> deadline_unix_ms;
  PartitionKey partition;

  static constexpr std::string_view kJsonName = "RequestMeta";
  static constexpr auto json_fields() {
    return std::tuple{
        field("request_id", &RequestMeta::request_id),
        field("idempotency_key", &RequestMeta::idempotency_key, optional),
        field("deadline_unix_ms", &RequestMeta::deadline_unix_ms, optional),
        field("partition", &RequestMeta::partition),
    };
  }
  friend bool operator==(const RequestMeta&, const RequestMeta&) = default;
};

}  // namespace halvex::contract
