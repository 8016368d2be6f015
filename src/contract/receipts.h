// Outcome and use receipts: the agent host's attested reports, and the
// commands that record them. Replays are recognised by equality.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/json_mapping.h"
#include "contract/ledger.h"
#include "contract/partition.h"

namespace halvex::contract {

// Equal when every field is: texts byte for byte, metrics by key and numeric
// value (so -0.0 equals 0), corrections in order.
struct OutcomeReceipt {
  std::string receipt_id;
  std::string request_id;
  std::optional<std::string> bundle_id;
  std::optional<std::string> skill_digest;
  bool host_attested = false;
  bool succeeded = false;
  std::map<std::string, double> metrics;
  std::vector<std::string> corrections;

  static constexpr std::string_view kJsonName = "OutcomeReceipt";
  static constexpr auto json_fields() {
    return std::tuple{
        field("receipt_id", &OutcomeReceipt::receipt_id),
        field("request_id", &OutcomeReceipt::request_id),
        field("bundle_id", &OutcomeReceipt::bundle_id, optional),
        field("skill_digest", &OutcomeReceipt::skill_digest, optional),
        field("host_attested", &OutcomeReceipt::host_attested),
        field("succeeded", &OutcomeReceipt::succeeded),
        field("metrics", &OutcomeReceipt::metrics, null_as_empty),
        field("corrections", &OutcomeReceipt::corrections, null_as_empty),
    };
  }
  friend bool operator==(const OutcomeReceipt&, const OutcomeReceipt&) = default;
};

struct OutcomeCommand {
  RequestMeta meta;
  OutcomeReceipt receipt;

  static constexpr std::string_view kJsonName = "OutcomeCommand";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &OutcomeCommand::meta),
        field("receipt", &OutcomeCommand::receipt),
    };
  }
};

// Equal when every field is, the used items pairwise in order.
struct UseReceipt {
  std::string receipt_id;
  std::string request_id;
  std::string bundle_request_id;
  bool host_attested = false;
  std::vector<RecallLedgerEntry> used_items;
  uint64_t observed_at_unix_ms = 0;
  std::optional<std::string> session_id;  // an empty one is present

  static constexpr std::string_view kJsonName = "UseReceipt";
  static constexpr auto json_fields() {
    return std::tuple{
        field("receipt_id", &UseReceipt::receipt_id),
        field("request_id", &UseReceipt::request_id),
        field("bundle_request_id", &UseReceipt::bundle_request_id),
        field("host_attested", &UseReceipt::host_attested),
        field("used_items", &UseReceipt::used_items, null_as_empty),
        field("observed_at_unix_ms", &UseReceipt::observed_at_unix_ms),
        field("session_id", &UseReceipt::session_id, optional),
    };
  }
  friend bool operator==(const UseReceipt&, const UseReceipt&) = default;
};

struct UseCommand {
  RequestMeta meta;
  UseReceipt receipt;

  static constexpr std::string_view kJsonName = "UseCommand";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &UseCommand::meta),
        field("receipt", &UseCommand::receipt),
    };
  }
};

}  // namespace halvex::contract
