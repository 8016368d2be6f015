// A record with every reading and writing rule, mirrored by the oracle
// program in tools/oracle/json (struct Sample there).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "contract/evidence.h"
#include "contract/json.h"
#include "contract/partition.h"

namespace halvex::contract::testing {

// json_wire_names gives the JSON strings in enumerator order. The unknown-variant message lists
// them the same way: `fast` or `deep`.
enum class Mode : uint8_t { Fast, Deep };
constexpr std::array<std::string_view, 2> json_wire_names(Mode) { return {"fast", "deep"}; }

// Each field carries a different reading rule, so one record exercises all of them. Some fields
// carry no rule. Others use or_value with a fixed fallback (revision falls back to 1, matching its
// initializer), or_default, null_as_empty (with omit_empty on notes), or optional.
struct Sample {
  std::string name;
  uint32_t count = 0;
  float score = 0;
  double weight = 0;
  bool flag = false;
  Mode mode = Mode::Fast;
  uint64_t revision = 1;
  bool enabled = false;
  std::vector<std::string> tags;
  std::vector<std::string> notes;
  std::map<std::string, double> metrics;
  std::optional<Mode> alt_mode;
  std::optional<Value> details;
  std::vector<EvidenceRef> evidence;
  std::optional<PartitionKey> partition;

  static constexpr std::string_view kJsonName = "Sample";
  // The tuple holds 15 entries, and that count is what an array-form input must match ("expected
  // struct Sample with 15 elements").
  static constexpr auto json_fields() {
    return std::tuple{
        field("name", &Sample::name),
        field("count", &Sample::count),
        field("score", &Sample::score),
        field("weight", &Sample::weight),
        field("flag", &Sample::flag),
        field("mode", &Sample::mode),
        field("revision", &Sample::revision, or_value(uint64_t{1})),
        field("enabled", &Sample::enabled, or_default),
        field("tags", &Sample::tags, or_default),
        field("notes", &Sample::notes, null_as_empty, omit_empty),
        field("metrics", &Sample::metrics, null_as_empty),
        field("alt_mode", &Sample::alt_mode, optional),
        field("details", &Sample::details, optional),
        field("evidence", &Sample::evidence, or_default),
        field("partition", &Sample::partition, optional),
    };
  }
};

}  // namespace halvex::contract::testing
