// The Markdown links between a resource's documents, kept as one relation set
// file per resource under pellor://queue/relations. A sync rebuilds the set,
// the search trace reports the relations that touch its hits, and removing
// the resource deletes the set.
//
// Locks: the calls that take a Store or a PellorFs REQUIRE the Store lock
// (ContextRuntime::with_store), or sole ownership of the Store as the start
// has it; RelationIndex guards its sets with a mutex of its own as well.
// set_uri, markdown_targets, resolve_target and links_of touch only their
// arguments and need none (a walk's reader threads call links_of).
#pragma once

#include <cstddef>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "contract/json_mapping.h"
#include "contract/search.h"
#include "storage/pellor_fs.h"
#include "storage/store.h"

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

// What a document gives the set: the hex SHA-256 of its text and the URIs
// its links resolve to, in order.
struct DocumentLinks {
  std::string digest;
  std::vector<std::string> targets;
  friend bool operator==(const DocumentLinks&, const DocumentLinks&) = default;
};
// The links of the document at `uri` whose (valid UTF-8) text is `text`;
// `digest` is the text's hex SHA-256, computed when empty.
DocumentLinks links_of(const std::string& uri, std::string_view text, std::string digest = {});

// Documents whose text a sync had at hand (it wrote them, or found them as it
// left them), by URI: they need not be read back.
using KnownLinks = std::unordered_map<std::string, DocumentLinks>;

// Told of each document the rebuild takes, read back from disk or known: its
// URI and the hex SHA-256 of the text its file holds.
using ReadBack = std::function<Status(const std::string& uri, std::string_view digest)>;

// Asked whether the stored set is the one the inputs named by a digest (64
// hex digits) give, so that it need not be written again.
using StoredFor = std::function<bool(const std::string& inputs)>;

// Recomputes and writes the resource's relation set from its documents. The
// set follows from the resource id and, document by document, the URI, the
// text's digest and the link targets: their digest is given to `inputs`
// when not null, and the set is not written when `stored_for` says it is.
Status rebuild(pellor::PellorFs& fs, std::string_view resource_id, const std::vector<std::string>& uris,
               const KnownLinks* known = nullptr, const ReadBack& read_back = {}, const StoredFor& stored_for = {},
               std::string* inputs = nullptr);
// Every relation of every set, sets in listing order.
Result<std::vector<contract::EvidenceRelation>> list(const pellor::PellorFs& fs);
// Deletes the resource's set; a set that is not there is no error.
Status remove(pellor::PellorFs& fs, std::string_view resource_id);

// What searches keep of the sets so that each decodes only the relations
// touching its hits: per set file, where each relation stands in it and a
// hash of the ids it links (about 50 bytes a relation), made by one
// checking pass over the file and trusted while the file keeps its device,
// inode, size and times and was not forgotten.
class RelationIndex : public Store::Attachment {
 public:
  RelationIndex();
  ~RelationIndex() override;
  // The relations linking from or to one of `ids`: those list() gives, in
  // its order, and its failures (a damaged set fails whatever the ids); a
  // set gone since the directory was listed is passed over.
  // A read: it only fills the index (a cache of the files).
  Result<std::vector<contract::EvidenceRelation>> touching(const pellor::PellorFs& fs,
                                                           const std::set<std::string_view>& ids) const;
  // The resource's set was written or removed.
  void forget(std::string_view resource_id);

 private:
  struct Sets;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<Sets> sets_;
};

// touching() on the index the Store keeps, made at its first use.
Result<std::vector<contract::EvidenceRelation>> touching(const Store& store, const std::set<std::string_view>& ids);
// Tells the Store's index that the resource's set was written or removed:
// only a writer of the Store can.
void forget(Store& store, std::string_view resource_id);

}  // namespace halvex::relations
