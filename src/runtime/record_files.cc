#include "runtime/record_files.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/text.h"
#include "contract/json.h"
#include "governance/governance.h"
#include "ingest/mirror_stamps.h"
#include "ingest/relations.h"
#include "ingest/resource.h"
#include "ingest/walk_journal.h"
#include "search/decision_records.h"

namespace halvex::runtime {

namespace {

constexpr std::string_view kNotARecord = "not a record halvex can read: ";
constexpr std::string_view kNotRegular = "not a regular file: ";

template <class T>
std::optional<std::string> misread_as(std::string_view bytes) {
  auto parsed = contract::from_json_text<T>(bytes);
  if (parsed.ok()) return std::nullopt;
  return parsed.error().text();
}

using governance::kEpisodesDir;
using governance::kIdempotencyDir;
using governance::kMemoriesDir;
using governance::kOutcomesDir;
using governance::kRecallLedgersDir;
using governance::kSkillCandidatesDir;
using governance::kSkillEvaluationsDir;
using governance::kSkillProjectionsDir;
using governance::kUsesDir;
using Listing = RecordListing;

constexpr std::string_view kQueueScope = "pellor://queue";
constexpr std::string_view kSyncRecords = "sync records";
constexpr std::string_view kSyncChangedBy = "add_resource and the /api/v1/resources routes";

const RecordDirectory kDirectories[] = {
    {resource::kQueueDir, kSyncRecords, kSyncChangedBy, "resource_sync", false, Listing::ByName,
     &misread_as<resource::ResourceRecord>},
    {relations::kRelationsDir, kSyncRecords, kSyncChangedBy, "graph_lite", true, Listing::JsonFiles,
     &misread_as<relations::RelationSet>},
    {stamps::kStampsDir, kSyncRecords, kSyncChangedBy, "", false, Listing::ByName, nullptr},
    {journal::kJournalDir, kSyncRecords, kSyncChangedBy, "", false, Listing::ByName, nullptr},
    {kMemoriesDir, "memories", "remember and the /api/v1/memories routes", "adaptive_memory", true,
     Listing::EveryFile, &misread_as<contract::MemoryRecord>},
    {kEpisodesDir, "task episodes", "the /api/v1/episodes/commit route", "task_episode", true, Listing::EveryFile,
     &misread_as<contract::TaskEpisode>},
    {kIdempotencyDir, "task episodes", "the /api/v1/episodes/commit route", "task_episode", false, Listing::ByName,
     &misread_as<std::string>},
    {kUsesDir, "use receipts", "the /api/v1/uses/record route", "use_outcome_feedback", false, Listing::EveryFile,
     &misread_as<contract::UseReceipt>},
    {kOutcomesDir, "outcome receipts", "the /api/v1/outcomes/record route", "use_outcome_feedback", false,
     Listing::EveryFile, &misread_as<contract::OutcomeReceipt>},
    {kRecallLedgersDir, "recall ledgers", "the /api/v1/uses/record route", "use_outcome_feedback", false,
     Listing::ByName, &misread_as<contract::RecallLedger>},
    {kSkillCandidatesDir, "skill candidates", "the /api/v1/skills/candidates routes", "skill_evolution", true,
     Listing::EveryFile, &misread_as<contract::SkillCandidate>},
    {kSkillEvaluationsDir, "skill evaluations", "the /api/v1/skills/candidates routes", "skill_evolution", false,
     Listing::ByName, &misread_as<contract::EvalReport>},
    {kSkillProjectionsDir, "skill projections", "the /api/v1/skills/project route", "skill_evolution", true,
     Listing::EveryFile, &misread_as<contract::SkillProjection>},
    {decision_records::kDecisionsDir, "retrieval decisions", "the /api/v1/assemble route", "", false,
     Listing::ByName, &misread_as<decision_records::BundleDecision>},
};

// What the queue scope holds outside the directories above: nothing of the
// runtime's reads, but every regular file there counts as one of its records.
const RecordDirectory kQueueArea{kQueueScope, kSyncRecords, kSyncChangedBy, "", false, Listing::ByName, nullptr};

std::vector<std::string_view> names_of(std::string_view uri) { return path_names(uri.substr(pellor::kScheme.size())); }

// Whether `inner` lies in `outer` (both by their names), itself included.
bool lies_in(const std::vector<std::string_view>& inner, const std::vector<std::string_view>& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The directory of records `uri` lies in or names; the queue scope outside
// them; null elsewhere. A URI that does not parse lies nowhere.
const RecordDirectory* directory_holding(std::string_view uri) {
  auto parsed = pellor::PellorUri::parse(uri);
  if (!parsed.ok()) return nullptr;
  const std::vector<std::string_view> names = path_names(parsed->path);
  for (const RecordDirectory& dir : kDirectories) {
    if (lies_in(names, names_of(dir.uri))) return &dir;
  }
  if (lies_in(names, names_of(kQueueArea.uri))) return &kQueueArea;
  return nullptr;
}

// How a path stands to a directory of records: one of them begins the
// other.
enum class Stands : uint8_t { Holds, Is, LiesIn };

std::optional<Stands> standing(const std::vector<std::string_view>& names, const std::vector<std::string_view>& held) {
  const size_t common = std::min(names.size(), held.size());
  if (!std::equal(names.begin(), names.begin() + static_cast<ptrdiff_t>(common), held.begin())) return std::nullopt;
  if (names.size() == held.size()) return Stands::Is;
  return names.size() > held.size() ? Stands::LiesIn : Stands::Holds;
}

struct Touch {
  const RecordDirectory* area;
  Stands stands;
};

// The area of records a path of `names` names, lies in or holds, each
// area's names told by `held_of`: the queue scope first, then the first
// directory of records; none elsewhere.
template <class HeldOf>
std::optional<Touch> touched(const std::vector<std::string_view>& names, const HeldOf& held_of) {
  if (auto stands = standing(names, held_of(kQueueArea))) return Touch{&kQueueArea, *stands};
  for (const RecordDirectory& dir : kDirectories) {
    if (auto stands = standing(names, held_of(dir))) return Touch{&dir, *stands};
  }
  return std::nullopt;
}

// The refusal of a change at `sent`, which stands to `touch.area` as it says.
RuntimeError refusal(std::string_view sent, Touch touch, const std::string& request_id) {
  const std::string named = base::cut_input(sent);
  const std::string area(touch.area->uri);
  std::string message;
  switch (touch.stands) {
    case Stands::Is:
      message = named + " is kept by the halvex runtime";
      break;
    case Stands::LiesIn:
      message = named + " lies in " + area + ", which the halvex runtime keeps";
      break;
    case Stands::Holds:
      message = named + " holds " + area + ", which the halvex runtime keeps";
      break;
  }
  message += ": " + std::string(touch.area->records) + " change only through " + std::string(touch.area->changed_by);
  return RuntimeError::invalid(std::move(message), request_id);
}

// The refusal of a change at `uri` by where it leads in the partition
// (PellorFs::leads_to), each directory of records taken where it leads too;
// none when the way cannot be followed, which the change itself answers.
std::optional<RuntimeError> place_refusal(const pellor::PellorFs& fs, std::string_view uri,
                                          const std::string& request_id) {
  auto leads = fs.leads_to(uri);
  if (!leads.ok()) return std::nullopt;
  // Node-based, so that the names taken from a place stay valid.
  std::map<std::string_view, std::string> places;
  const auto held_of = [&](const RecordDirectory& dir) {
    auto [at, fresh] = places.try_emplace(dir.uri);
    if (fresh) {
      auto place = fs.leads_to(dir.uri);
      at->second = place.ok() ? std::move(place).value() : std::string(dir.uri.substr(pellor::kScheme.size()));
    }
    return path_names(at->second);
  };
  const std::optional<Touch> touch = touched(path_names(*leads), held_of);
  if (!touch) return std::nullopt;
  return refusal(uri, *touch, request_id);
}

// "<64 lowercase hex digits>.json": the name every record of a listed
// directory is written under.
bool record_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() != 64 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  return std::all_of(name.begin(), name.begin() + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Looks over `uri`, a directory `dir` reads as one listing, adding to
// `found` each entry that trips the listing; `scans` keeps what its entries
// were, listed again only once it changed.
void look_over(const pellor::PellorFs& fs, const RecordDirectory& dir, const std::string& uri,
               std::map<std::string, std::string>& found, RecordScans& scans) {
  RecordScans::Listed& listed = scans.by_uri[uri];
  auto entries = fs.entries(uri, &listed.stamp);
  if (!entries.ok()) {
    // What stands at the directory itself is the report's own check; only
    // a listing the system refuses is told here.
    if (entries.error().fault == pellor::ReadFault::System) found.emplace(uri, entries.error().text);
    scans.by_uri.erase(uri);
    return;
  }
  if (*entries) {
    listed.directories.clear();
    listed.strays.clear();
    listed.odd.clear();
    using Kind = pellor::PellorFs::EntryKind;
    for (const pellor::PellorFs::Entry& entry : **entries) {
      if (dir.listing == Listing::EveryFile) {
        if (entry.kind == Kind::Directory) {
          listed.directories.push_back(entry.name);
          continue;
        }
        if (entry.name.starts_with('.')) continue;
      } else if (entry.kind == Kind::Directory || !entry.name.ends_with(".json")) {
        continue;
      }
      if (entry.kind != Kind::File) {
        listed.odd.push_back(entry.name);
      } else if (!record_name(entry.name)) {
        listed.strays.push_back(entry.name);
      }
    }
    // What was kept of directories below that are gone is dropped.
    const std::string below = uri + "/";
    for (auto at = scans.by_uri.lower_bound(below); at != scans.by_uri.end() && at->first.starts_with(below);) {
      const std::string_view rest = std::string_view(at->first).substr(below.size());
      const std::string_view name = rest.substr(0, rest.find('/'));
      const bool kept = std::find(listed.directories.begin(), listed.directories.end(), name) !=
                        listed.directories.end();
      at = kept ? std::next(at) : scans.by_uri.erase(at);
    }
  }
  // Copied: the looks below add to the map.
  const RecordScans::Listed now = listed;
  for (const std::string& name : now.odd) {
    const std::string child = uri + "/" + name;
    found.emplace(child, std::string(kNotRegular) + base::cut_input(child) + std::string(kForgetRemovesIt));
  }
  for (const std::string& name : now.strays) {
    const std::string child = uri + "/" + name;
    RecordCheck check = check_record(fs, child);
    if (check.state == RecordCheck::State::NotARecord || check.state == RecordCheck::State::Unreadable) {
      found.emplace(child, std::move(check.why));
    }
  }
  for (const std::string& name : now.directories) look_over(fs, dir, uri + "/" + name, found, scans);
}

}  // namespace

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  for (size_t from = 0; from <= path.size();) {
    const size_t to = std::min(path.find('/', from), path.size());
    const std::string_view name = path.substr(from, to - from);
    if (!name.empty() && name != ".") names.push_back(name);
    from = to + 1;
  }
  return names;
}

std::span<const RecordDirectory> record_directories() { return kDirectories; }

std::vector<std::string_view> kept_directories() {
  std::vector<std::string_view> uris{kQueueArea.uri};
  for (const RecordDirectory& dir : kDirectories) uris.push_back(dir.uri);
  return uris;
}

std::optional<RuntimeError> records_refusal(std::string_view uri, const std::string& request_id) {
  auto parsed = pellor::PellorUri::parse(uri);
  if (!parsed.ok()) return std::nullopt;
  const std::optional<Touch> touch =
      touched(path_names(parsed->path), [](const RecordDirectory& dir) { return names_of(dir.uri); });
  if (!touch) return std::nullopt;
  return refusal(uri, *touch, request_id);
}

std::optional<RuntimeError> change_refusal(const pellor::PellorFs& fs, std::string_view uri,
                                           const std::string& request_id) {
  if (auto refused = records_refusal(uri, request_id)) return refused;
  return place_refusal(fs, uri, request_id);
}

RecordCheck check_record(const pellor::PellorFs& fs, std::string_view uri) {
  using State = RecordCheck::State;
  const RecordDirectory* dir = directory_holding(uri);
  auto bytes = fs.read_record(uri);
  if (bytes.ok()) {
    const std::optional<std::string> misread =
        dir != nullptr && dir->misread != nullptr ? dir->misread(*bytes) : std::nullopt;
    if (!misread) return {State::Record, {}};
    return {State::NotARecord, std::string(kNotARecord) + base::cut_input(uri) + " (" + *misread + ")" +
                                   std::string(kForgetRemovesIt)};
  }
  switch (bytes.error().fault) {
    case pellor::ReadFault::Missing:
    case pellor::ReadFault::Refused:
      return {State::Gone, {}};
    case pellor::ReadFault::NotRegular:
      return {State::NotARecord, std::string(kNotRegular) + base::cut_input(uri) + std::string(kForgetRemovesIt)};
    case pellor::ReadFault::Directory:
    case pellor::ReadFault::System:
    case pellor::ReadFault::Escapes:
    case pellor::ReadFault::TooLarge:
      break;
  }
  return {State::Unreadable, std::move(bytes).error().text};
}

std::optional<RuntimeError> forget_refusal(const pellor::PellorFs& fs, std::string_view uri,
                                           const std::string& request_id) {
  std::optional<RuntimeError> refused = records_refusal(uri, request_id);
  if (!refused) return place_refusal(fs, uri, request_id);
  // Told without a read, which would count a folder as a fault of the
  // partition's files: only a folder can hold records.
  using Kind = pellor::PellorFs::EntryKind;
  auto kind = fs.entry_kind(uri);
  if (!kind.ok() || *kind == Kind::Directory) return refused;
  // A link or a special file goes itself, wherever it leads.
  if (*kind != Kind::File) return std::nullopt;
  // A file at a directory of records or on the way to one holds no records
  // and wedges every write below it (an earlier build let agents write
  // there); one inside goes only if it is no record.
  const RecordDirectory* dir = directory_holding(uri);
  if (dir == nullptr || names_of(uri).size() <= names_of(dir->uri).size()) return std::nullopt;
  if (check_record(fs, uri).state == RecordCheck::State::NotARecord) return std::nullopt;
  return refused;
}

std::optional<std::string> tripping_file(const pellor::PellorFs& fs, const RecordDirectory& dir,
                                         RecordScans* scans) {
  std::map<std::string, std::string> found;
  const std::vector<std::string_view> held = names_of(dir.uri);
  for (const std::string& uri : fs.unfit()) {
    const std::vector<std::string_view> names = names_of(uri);
    if (names.size() <= held.size() || !lies_in(names, held) || directory_holding(uri) != &dir) continue;
    RecordCheck check = check_record(fs, uri);
    if (check.state == RecordCheck::State::Record || check.state == RecordCheck::State::Gone) {
      fs.clear_unfit(uri);
    } else {
      found.emplace(uri, std::move(check.why));
    }
  }
  if (dir.listing != Listing::ByName) {
    RecordScans once;
    look_over(fs, dir, std::string(dir.uri), found, scans != nullptr ? *scans : once);
  }
  if (found.empty()) return std::nullopt;
  return std::move(found.begin()->second);
}

}  // namespace halvex::runtime
