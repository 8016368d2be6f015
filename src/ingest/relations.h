// The Markdown links between a resource's documents, kept as one relation set
// file per resource under pellor://queue/relations. A sync rebuilds the set,
// the search trace reports the relations that touch its hits, and removing
// the resource deletes the set.
#pragma once

#include <cstddef>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "contract/json_mapping.h"
#include "contract/search.h"
#include "storage/pellor_fs.h"

namespace halvex::relations {

inline constexpr std::string_view kRelationsDir = "pellor://queue/relations";
inline constexpr std::string_view kLinksTo = "links_to";
// One rebuild gathers at most this many relations (before duplicates go).
inline constexpr size_t kMaxRelations = 10000;

struct RelationSet {
  std::string resource_id;
  std::vector<contract::EvidenceRelation> relations;

  static constexpr std::string_view kJsonName = "RelationSet";
  static constexpr auto json_fields() {
    using contract::field;
    return std::tuple{
        field("resource_id", &RelationSet::resource_id),
        field("relations", &RelationSet::relations),
    };
  }
  friend bool operator==(const RelationSet&, const RelationSet&) = default;
};

// "pellor://queue/relations/{sha256 hex of the id}.json"
std::string set_uri(std::string_view resource_id);
// The targets of "[..](target)" links in order, found by a plain text scan:
// trimmed, cut at the first "#", empty ones dropped before the cut.
std::vector<std::string> markdown_targets(std::string_view text);
// The URI a link target names from the document at `source_uri`, if any.
// Nothing checks that the target exists.
std::optional<std::string> resolve_target(std::string_view source_uri, std::string_view target);

// Stored texts by URI that need not be read back (a sync has just written
// them).
using KnownTexts = std::unordered_map<std::string, std::string>;

// Told of each document read back from disk: its URI and the hex SHA-256
// of its text.
using ReadBack = std::function<Status(const std::string& uri, std::string_view digest)>;

// Recomputes and writes the resource's relation set from its documents.
Status rebuild(const pellor::PellorFs& fs, std::string_view resource_id, const std::vector<std::string>& uris,
               const KnownTexts* known = nullptr, const ReadBack& read_back = {});
// Every relation of every set, sets in listing order.
Result<std::vector<contract::EvidenceRelation>> list(const pellor::PellorFs& fs);
// Deletes the resource's set; a set that is not there is no error.
Status remove(const pellor::PellorFs& fs, std::string_view resource_id);

}  // namespace halvex::relations
