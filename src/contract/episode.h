// Task episodes and the command that commits one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/evidence.h"
#include "contract/json_mapping.h"
#include "contract/json_value.h"
#include "contract/partition.h"

namespace halvex::contract {

// Its compact text is digested as learning evidence: the same episode gives
// the same bytes (declaration order, outcome keys sorted at every depth).
struct TaskEpisode {
  std::string episode_id;
  std::string session_id;
  std::string intent;
  bool host_attested = false;
  std::vector<std::string> acceptance;
  std::vector<std::string> actions;
  std::vector<EvidenceRef> evidence;
  std::map<std::string, Value> outcome;

  static constexpr std::string_view kJsonName = "TaskEpisode";
  static constexpr auto json_fields() {
    return std::tuple{
        field("episode_id", &TaskEpisode::episode_id),
        field("session_id", &TaskEpisode::session_id),
        field("intent", &TaskEpisode::intent),
        field("host_attested", &TaskEpisode::host_attested),
        field("acceptance", &TaskEpisode::acceptance, null_as_empty),
        field("actions", &TaskEpisode::actions, null_as_empty),
        field("evidence", &TaskEpisode::evidence, null_as_empty),
        field("outcome", &TaskEpisode::outcome, null_as_empty),
    };
  }
  friend bool operator==(const TaskEpisode&, const TaskEpisode&) = default;
};

struct EpisodeCommand {
  RequestMeta meta;
  TaskEpisode episode;
  std::string idempotency_key;  // the command's own; unrelated to meta's

  static constexpr std::string_view kJsonName = "EpisodeCommand";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &EpisodeCommand::meta),
        field("episode", &EpisodeCommand::episode),
        field("idempotency_key", &EpisodeCommand::idempotency_key),
    };
  }
};

}  // namespace halvex::contract
