// Skill candidates, skill projections and evaluation reports, with the
// request bodies that propose, decide, project and evaluate them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/json_mapping.h"
#include "contract/partition.h"

namespace halvex::contract {

// Eight states in this order. Each state's position is also its place in json_wire_names below, so
// a state added or moved here must be added or moved there as well.
enum class SkillCandidateState : uint8_t {
  Discovered,
  Candidate,
  Evaluated,
  Approved,
  Rejected,
  Published,
  Revised,
  Retired,
};
constexpr std::array<std::string_view, 8> json_wire_names(SkillCandidateState) {
  return {"discovered", "candidate", "evaluated", "approved", "rejected", "published", "revised", "retired"};
}

// The stored candidate. Its lists read as empty when their key is absent from the JSON.
struct SkillCandidate {
  std::string candidate_id;
  SkillCandidateState state = SkillCandidateState::Discovered;
  // Starts at 1 in C++, and through or_value it also reads as 1 when the JSON leaves it out, so an
  // absent revision and a fresh candidate agree.
  uint64_t revision = 1;
  std::string title;
  std::string body;
  std::vector<std::string> episode_ids;
  std::vector<std::string> failure_modes;
  std::vector<std::string> tools;

  static constexpr std::string_view kJsonName = "SkillCandidate";
  static constexpr auto json_fields() {
    return std::tuple{
        field("candidate_id", &SkillCandidate::candidate_id),
        field("state", &SkillCandidate::state),
        field("revision", &SkillCandidate::revision, or_value(uint64_t{1})),
        field("title", &SkillCandidate::title),
        field("body", &SkillCandidate::body),
        field("episode_ids", &SkillCandidate::episode_ids, or_default),
        field("failure_modes", &SkillCandidate::failure_modes, or_default),
        field("tools", &SkillCandidate::tools, or_default),
    };
  }
  friend bool operator==(const SkillCandidate&, const SkillCandidate&) = default;
};

// The body that proposes a candidate. It has no id, state or revision, the fields that a
// SkillCandidate adds.
struct SkillCandidateProposal {
  RequestMeta meta;
  std::string title;
  std::string body;
  std::vector<std::string> episode_ids;
  std::vector<std::string> failure_modes;
  std::vector<std::string> tools;
  bool explicit_user_request = false;

  static constexpr std::string_view kJsonName = "SkillCandidateProposal";
  // These lists take null_as_empty where SkillCandidate's take or_default: here a JSON null reads
  // as an empty list, there a missing key does. `explicit_user_request` is false when absent.
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &SkillCandidateProposal::meta),
        field("title", &SkillCandidateProposal::title),
        field("body", &SkillCandidateProposal::body),
        field("episode_ids", &SkillCandidateProposal::episode_ids, null_as_empty),
        field("failure_modes", &SkillCandidateProposal::failure_modes, null_as_empty),
        field("tools", &SkillCandidateProposal::tools, null_as_empty),
        field("explicit_user_request", &SkillCandidateProposal::explicit_user_request, or_default),
    };
  }
};

// Names neither the candidate nor the decision. The body holds only the revision the caller saw
// and whether a user confirmed.
struct SkillDecisionCommand {
  RequestMeta meta;
  // 0 lies below the revision 1 that a default SkillCandidate starts at.
  uint64_t expected_revision = 0;
  bool user_confirmed = false;

  static constexpr std::string_view kJsonName = "SkillDecisionCommand";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &SkillDecisionCommand::meta),
        field("expected_revision", &SkillDecisionCommand::expected_revision),
        field("user_confirmed", &SkillDecisionCommand::user_confirmed),
    };
  }
};

// `version` is a string, unlike the candidate's numeric revision, so no ordering between versions
// is implied here. `tools` reads a JSON null as empty.
struct SkillProjection {
  std::string skill_id;
  std::string version;
  std::string digest;
  std::vector<std::string> tools;

  static constexpr std::string_view kJsonName = "SkillProjection";
  static constexpr auto json_fields() {
    return std::tuple{
        field("skill_id", &SkillProjection::skill_id),
        field("version", &SkillProjection::version),
        field("digest", &SkillProjection::digest),
        field("tools", &SkillProjection::tools, null_as_empty),
    };
  }
  friend bool operator==(const SkillProjection&, const SkillProjection&) = default;
};

struct SkillProjectionCommand {
  RequestMeta meta;
  SkillProjection projection;

  static constexpr std::string_view kJsonName = "SkillProjectionCommand";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &SkillProjectionCommand::meta),
        field("projection", &SkillProjectionCommand::projection),
    };
  }
};

struct EvalCase {
  std::string case_id;
  std::string kind;  // free text
  std::string input;
  // Reads a JSON null as an empty list.
  std::vector<std::string> acceptance;

  static constexpr std::string_view kJsonName = "EvalCase";
  static constexpr auto json_fields() {
    return std::tuple{
        field("case_id", &EvalCase::case_id),
        field("kind", &EvalCase::kind),
        field("input", &EvalCase::input),
        field("acceptance", &EvalCase::acceptance, null_as_empty),
    };
  }
  friend bool operator==(const EvalCase&, const EvalCase&) = default;
};

// `passed` and `failed` are stored as given. Nothing here makes them add up to the number of
// `cases`, so a report with 3 cases may still say 5 passed.
struct EvalReport {
  std::string candidate_id;
  std::vector<EvalCase> cases;
  uint32_t passed = 0;
  uint32_t failed = 0;
  bool host_attested = false;

  static constexpr std::string_view kJsonName = "EvalReport";
  static constexpr auto json_fields() {
    return std::tuple{
        field("candidate_id", &EvalReport::candidate_id),
        field("cases", &EvalReport::cases, null_as_empty),
        field("passed", &EvalReport::passed),
        field("failed", &EvalReport::failed),
        field("host_attested", &EvalReport::host_attested),
    };
  }
  // Compares `cases` element by element in order, so the same cases listed in another order are
  // unequal.
  friend bool operator==(const EvalReport&, const EvalReport&) = default;
};

// The report carries its own candidate_id, so this body names the candidate through it.
struct EvalCommand {
  RequestMeta meta;
  EvalReport report;

  static constexpr std::string_view kJsonName = "EvalCommand";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &EvalCommand::meta),
        field("report", &EvalCommand::report),
    };
  }
};

}  // namespace halvex::contract
