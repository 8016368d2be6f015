// Where a piece of knowledge came from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "contract/json_mapping.h"

namespace halvex::contract {

// The wire names below follow this order, one per enumerator; adding a kind means adding its name
// at the same position and raising the array size.
enum class EvidenceKind : uint8_t {
  Source,
  UserStatement,
  ToolResult,
  Artifact,
  Validation,
  TaskEpisode,
  SkillVersion,
};

constexpr std::array<std::string_view, 7> json_wire_names(EvidenceKind) {
  return {"source", "user_statement", "tool_result", "artifact",
          "validation", "task_episode", "skill_version"};
}

// Only locator and statement are optional in the field list; every other member is always written.
// A default-built reference is a Source with empty ids and observed_at_unix_ms of 0.
struct EvidenceRef {
  EvidenceKind kind = EvidenceKind::Source;
  std::string source_id;
  std::string revision_or_digest;
  std::optional<std::string> locator;
  uint64_t observed_at_unix_ms = 0;
  std::optional<std::string> statement;

  static constexpr std::string_view kJsonName = "EvidenceRef";
  static constexpr auto json_fields() {
    return std::tuple{
        field("kind", &EvidenceRef::kind),
        field("source_id", &EvidenceRef::source_id),
        field("revision_or_digest", &EvidenceRef::revision_or_digest),
        field("locator", &EvidenceRef::locator, optional),
        field("observed_at_unix_ms", &EvidenceRef::observed_at_unix_ms),
        field("statement", &EvidenceRef::statement, optional),
    };
  }
  // The defaulted equality compares all six members, and two absent optionals compare as equal.
  friend bool operator==(const EvidenceRef&, const EvidenceRef&) = default;
};

}  // namespace halvex::contract
