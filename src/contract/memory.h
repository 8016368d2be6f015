// Memory records, the merged group of their optional fields, and the four
// request bodies of the memory operations.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/evidence.h"
#include "contract/json_mapping.h"
#include "contract/partition.h"

namespace halvex::contract {

// Five kinds; json_wire_names lists one snake_case wire text per kind in enumerator order, while
// display_name gives the CamelCase text that enters memory ids, so renaming a wire text leaves ids
// unchanged.
enum class MemoryKind : uint8_t { Preference, ProjectConvention, SemanticFact, EpisodicLesson, ProceduralHint };
constexpr std::array<std::string_view, 5> json_wire_names(MemoryKind) {
  return {"preference", "project_convention", "semantic_fact", "episodic_lesson", "procedural_hint"};
}
// The display name; it enters every memory id and never the wire.
std::string_view display_name(MemoryKind kind);

// Six states with six wire texts in matching order; adding a state means extending both the
// enumerators and the array, whose size is written out.
enum class MemoryState : uint8_t { Candidate, Active, Conflicted, Stale, Archived, Tombstoned };
constexpr std::array<std::string_view, 6> json_wire_names(MemoryState) {
  return {"candidate", "active", "conflicted", "stale", "archived", "tombstoned"};
}

// Three modes, their wire texts at the same positions as the enumerators.
enum class MemoryActivation : uint8_t { Explicit, Automatic, OnDemand };
constexpr std::array<std::string_view, 3> json_wire_names(MemoryActivation) {
  return {"explicit", "automatic", "on_demand"};
}

// Same pattern: three tiers, three wire texts at the same positions.
enum class AuthorityTier : uint8_t { Human, PackEvaluator, Agent };
constexpr std::array<std::string_view, 3> json_wire_names(AuthorityTier) {
  return {"human", "pack_evaluator", "agent"};
}

// Optional fields merged into the object of the record that holds them.
struct MemoryV2Fields {
  // Optional map: absent and present-but-empty are different values here and under equality.
  std::optional<std::map<std::string, std::string>> applies_when;
  // A plain vector, not optional: in memory there is no absent state apart from the empty list.
  std::vector<std::string> facets;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_to;
  std::optional<AuthorityTier> authority_tier;

  static constexpr std::string_view kJsonName = "MemoryV2Fields";
  static constexpr auto json_fields() {
    return std::tuple{
        field("applies_when", &MemoryV2Fields::applies_when, optional),
        field("facets", &MemoryV2Fields::facets, or_default, omit_empty),
        field("valid_from", &MemoryV2Fields::valid_from, optional),
        field("valid_to", &MemoryV2Fields::valid_to, optional),
        field("authority_tier", &MemoryV2Fields::authority_tier, optional),
    };
  }
  friend bool operator==(const MemoryV2Fields&, const MemoryV2Fields&) = default;
};

// The stored form of a memory: unlike MemoryProposal it carries id, state, revision, authority,
// freshness, verification and timestamps, and splits evidence into supports and contradicts.
struct MemoryRecord {
  std::string memory_id;
  MemoryKind kind = MemoryKind::Preference;
  MemoryState state = MemoryState::Candidate;
  std::string content;
  std::string scope;
  std::string subject;
  MemoryActivation activation = MemoryActivation::Explicit;
  // Unsigned 64-bit, the same type as the expected_revision of ApplyMemory and MemoryTransition.
  uint64_t revision = 0;
  // float, not double: 0.1 here is the nearest 32-bit value, which printed as a double is
  // 0.10000000149011612.
  float authority = 0;
  float freshness = 0;
  bool sensitive = false;
  bool verified = false;
  // Both timestamps are milliseconds since the Unix epoch, held as uint64.
  uint64_t created_at_unix_ms = 0;
  uint64_t updated_at_unix_ms = 0;
  std::optional<uint64_t> expires_at_unix_ms;
  std::vector<EvidenceRef> supports;
  std::vector<EvidenceRef> contradicts;
  // Its members sit in the record's own JSON object, so none of its five names may repeat one of
  // the record's fields.
  MemoryV2Fields v2;

  static constexpr std::string_view kJsonName = "MemoryRecord";
  static constexpr auto json_fields() {
    return std::tuple{
        field("memory_id", &MemoryRecord::memory_id),
        field("kind", &MemoryRecord::kind),
        field("state", &MemoryRecord::state),
        field("content", &MemoryRecord::content),
        field("scope", &MemoryRecord::scope),
        field("subject", &MemoryRecord::subject),
        field("activation", &MemoryRecord::activation),
        field("revision", &MemoryRecord::revision),
        field("authority", &MemoryRecord::authority),
        field("freshness", &MemoryRecord::freshness),
        field("sensitive", &MemoryRecord::sensitive),
        field("verified", &MemoryRecord::verified),
        field("created_at_unix_ms", &MemoryRecord::created_at_unix_ms),
        field("updated_at_unix_ms", &MemoryRecord::updated_at_unix_ms),
        field("expires_at_unix_ms", &MemoryRecord::expires_at_unix_ms, optional),
        field("supports", &MemoryRecord::supports, or_default),
        field("contradicts", &MemoryRecord::contradicts, or_default),
        group(&MemoryRecord::v2),
    };
  }
  // Defaulted, so floats compare with ==: -0.0 equals 0, and a NaN authority or freshness makes a
  // record unequal to itself.
  friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};

// "mem-" and the lowercase hex SHA-256 of display name, NUL, scope, NUL,
// subject, NUL, content.
std::string memory_id(MemoryKind kind, std::string_view scope, std::string_view subject,
                      std::string_view content);

// A NUL inside the scope or the subject would let two different memories
// share one id, so the proposal check refuses it with this text.
inline constexpr std::string_view kMemoryNulMessage = "memory scope and subject must not contain NUL characters";
bool memory_id_parts_have_nul(std::string_view scope, std::string_view subject);

// What a caller proposes: kind, scope, subject and content are the four inputs memory_id hashes;
// there is no id, state or revision yet, and one evidence list.
struct MemoryProposal {
  RequestMeta meta;
  MemoryKind kind = MemoryKind::Preference;
  std::string content;
  std::string scope;
  std::string subject;
  MemoryActivation activation = MemoryActivation::Explicit;
  bool sensitive = false;
  std::vector<EvidenceRef> evidence;
  // Optional as in MemoryRecord, so a proposal may leave it out and a present 0 stays distinct
  // from absent.
  std::optional<uint64_t> expires_at_unix_ms;
  MemoryV2Fields v2;

  static constexpr std::string_view kJsonName = "MemoryProposal";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &MemoryProposal::meta),
        field("kind", &MemoryProposal::kind),
        field("content", &MemoryProposal::content),
        field("scope", &MemoryProposal::scope),
        field("subject", &MemoryProposal::subject),
        field("activation", &MemoryProposal::activation),
        field("sensitive", &MemoryProposal::sensitive, or_default),
        field("evidence", &MemoryProposal::evidence, null_as_empty),
        field("expires_at_unix_ms", &MemoryProposal::expires_at_unix_ms, optional),
        group(&MemoryProposal::v2),
    };
  }
};

// Has no equality operator, like the other request bodies here; memory_id is plain text with no
// format check in this type.
struct MemoryGetRequest {
  RequestMeta meta;
  std::string memory_id;

  static constexpr std::string_view kJsonName = "MemoryGetRequest";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &MemoryGetRequest::meta),
        field("memory_id", &MemoryGetRequest::memory_id),
    };
  }
};

// Both expected_revision and user_confirmed carry no optional or default marker, unlike the
// proposal's sensitive flag.
struct ApplyMemory {
  RequestMeta meta;
  uint64_t expected_revision = 0;
  bool user_confirmed = false;

  static constexpr std::string_view kJsonName = "ApplyMemory";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &ApplyMemory::meta),
        field("expected_revision", &ApplyMemory::expected_revision),
        field("user_confirmed", &ApplyMemory::user_confirmed),
    };
  }
};

// The body names no target state or memory; only the revision expectation travels with the meta.
struct MemoryTransition {
  RequestMeta meta;
  uint64_t expected_revision = 0;

  static constexpr std::string_view kJsonName = "MemoryTransition";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &MemoryTransition::meta),
        field("expected_revision", &MemoryTransition::expected_revision),
    };
  }
};

}  // namespace halvex::contract
