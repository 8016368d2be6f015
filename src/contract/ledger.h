// Recall ledgers: which items a session was handed, and when.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/json_mapping.h"

namespace halvex::contract {

// Equal when all three fields are equal.
struct RecallLedgerEntry {
  std::string item_id;
  std::string revision_or_digest;
  // Milliseconds since the Unix epoch at which the item was handed to the session; 0 is only the
  // in-class default.
  uint64_t selected_at_unix_ms = 0;

  static constexpr std::string_view kJsonName = "RecallLedgerEntry";
  static constexpr auto json_fields() {
    return std::tuple{
        field("item_id", &RecallLedgerEntry::item_id),
        field("revision_or_digest", &RecallLedgerEntry::revision_or_digest),
        field("selected_at_unix_ms", &RecallLedgerEntry::selected_at_unix_ms),
    };
  }
  // Defaulted: compares item_id, then revision_or_digest, then the timestamp, so the same item
  // selected at two times gives two unequal entries.
  friend bool operator==(const RecallLedgerEntry&, const RecallLedgerEntry&) = default;
};

struct RecallLedger {
  std::string session_id;
  std::vector<RecallLedgerEntry> entries;  // required: no empty default

  static constexpr std::string_view kJsonName = "RecallLedger";
  static constexpr auto json_fields() {
    return std::tuple{
        field("session_id", &RecallLedger::session_id),
        field("entries", &RecallLedger::entries),
    };
  }
  // Entries compare pairwise in order, so the same entries listed in another order make a
  // different ledger.
  friend bool operator==(const RecallLedger&, const RecallLedger&) = default;
};

}  // namespace halvex::contract
