#include "runtime/capability_report.h"

#include <map>
#include <string_view>

#include "runtime/record_files.h"

namespace halvex::capability_report {

contract::FeatureCapability configured_feature(bool configured, std::string reason) {
  contract::FeatureCapability f{true, configured, configured, std::nullopt};
  if (!configured) f.reason = std::move(reason);
  return f;
}

namespace {

// Before the URI and the path of a link where a directory of records, or
// one above it, belongs: even to a folder inside the partition, it puts the
// records where other names reach them.
constexpr std::string_view kLinkNotDirectory = "a symbolic link where a directory belongs: ";
// Around the URI and the path of a link through which a directory of
// records leads out of the partition.
constexpr std::string_view kTheLink = "; the symbolic link ";
constexpr std::string_view kLeadsOut = " leads out of the partition";
// What to do about what stands at a scope's own place (pellor://user...),
// which forget could take away with the scope's records behind it: a link
// gives way to the folder it leads to, anything else is moved aside and
// the folder made anew by the next write.
constexpr std::string_view kFolderInItsPlace = "; put the folder it leads to in place of the link";
constexpr std::string_view kMoveItAside = "; move it out of the partition: the next write makes the folder";

// What to do about what stands at `uri` (a link there when `link`).
std::string_view way_out(std::string_view uri, bool link) {
  auto parsed = pellor::PellorUri::parse(uri);
  if (parsed.ok() && runtime::path_names(parsed->path).size() == 1) return link ? kFolderInItsPlace : kMoveItAside;
  return runtime::kForgetRemovesIt;
}

// What stands at a directory of records.
struct Looked {
  bool missing = false;  // nothing: it, and all below it, hold no records
  std::string why;       // why it cannot be listed; empty when it can
};

// What stands at `at`, looked at closely: where its links lead, and what.
Looked looked_at(const Store& store, const std::string& at) {
  Looked looked;
  auto kind = store.fs().entry_kind(at);
  const bool link = kind.ok() && *kind == pellor::PellorFs::EntryKind::Link;
  const std::string no_directory = std::string(pellor::kNotADirectoryAt) + store.fs().named_at(at) +
                                   std::string(way_out(at, link));
  auto info = store.fs().stat(at);
  if (!info.ok()) {
    looked.missing = pellor::is_not_found(info.error());
    if (!looked.missing) looked.why = info.error();
    // A link out of the partition (the ones above were folders): named,
    // and forget removes the link itself.
    if (info.error().fault == pellor::ReadFault::Escapes && link) {
      looked.why += std::string(kTheLink) + store.fs().named_at(at) + std::string(kLeadsOut) +
                    std::string(way_out(at, true));
    }
    // A link that leads nowhere still stands where a folder is made.
    if (looked.missing && link) {
      looked.missing = false;
      looked.why = no_directory;
    }
  } else if (!info->is_dir) {
    looked.why = no_directory;
  } else if (link) {
    looked.why = std::string(kLinkNotDirectory) + store.fs().named_at(at) + std::string(way_out(at, true));
  }
  return looked;
}

// Why the records under `uri` cannot be listed: something other than a
// directory stands at it or at a directory above it; empty when they can,
// `missing` telling whether there is no directory to list at all. Each path
// is looked at once, in `seen`.
std::string unlistable(const Store& store, std::string_view uri, std::map<std::string, Looked>& seen, bool& missing) {
  missing = false;
  for (size_t end = uri.find('/', pellor::kScheme.size());; end = uri.find('/', end + 1)) {
    const std::string at(uri.substr(0, end));
    auto known = seen.find(at);
    if (known == seen.end()) {
      // A folder, or nothing, as stands at most places: told by one look
      // without following a link. Anything else is looked at closely.
      if (auto kind = store.fs().entry_kind(at); kind.ok() ? *kind == pellor::PellorFs::EntryKind::Directory
                                                           : pellor::is_not_found(kind.error())) {
        known = seen.emplace(at, Looked{!kind.ok(), {}}).first;
      } else {
        known = seen.emplace(at, looked_at(store, at)).first;
      }
    }
    if (known->second.missing) {
      missing = true;
      return {};
    }
    if (!known->second.why.empty() || end == std::string_view::npos) return known->second.why;
  }
}

// The report before anything of the partition's files is looked at: its
// providers, and the vector engine as the Store holds it.
contract::Capabilities configured(const Store& store) {
  const auto& bundle = store.providers();
  const bool dense = bundle.has_value();
  const bool llm = dense && bundle->llm != nullptr;
  const bool rerank = dense && bundle->rerank != nullptr;
  contract::Capabilities c;
  c.protocol_version = "1.3";
  c.data_format_version = 1;
  c.readiness = contract::Readiness::Ready;
  const contract::FeatureCapability available{true, true, true, std::nullopt};
  for (const char* name : {"adaptive_memory", "context_fs", "exact_context_budget", "graph_lite", "resource_sync",
                           "skill_evolution", "snapshots", "sparse_search", "task_episode", "use_outcome_feedback"}) {
    c.features.emplace(name, available);
  }
  c.features.emplace("dense_search", configured_feature(dense, "embedding provider is not configured"));
  // Every search answers its dense scores as 0 until the vector engine is
  // reopened; it still answers lexically, so the partition stays ready.
  if (const std::string& down = store.vectors_down(); dense && !down.empty()) {
    c.features["dense_search"] = contract::FeatureCapability{true, true, false, down};
  }
  c.features.emplace("intent_expansion", configured_feature(llm, "language model provider is not configured"));
  c.features.emplace("rerank", configured_feature(rerank, "rerank provider is not configured"));
  c.retrieval = contract::RetrievalCapabilities{"bm25", rerank, {"quick", "thinking"}};
  return c;
}

}  // namespace

contract::Capabilities report(const Store& store, const Status& lexical_index, runtime::RecordScans* scans) {
  contract::Capabilities c = configured(store);
  // A record directory that cannot be listed, or a file in it that the
  // calls reading its records trip over, fails its feature, and every
  // search when searches list it; the first one met is named.
  std::map<std::string, Looked> seen;
  for (const runtime::RecordDirectory& dir : runtime::record_directories()) {
    if (dir.feature.empty()) continue;
    bool missing = false;
    std::string why = unlistable(store, dir.uri, seen, missing);
    if (why.empty() && !missing) why = runtime::tripping_file(store.fs(), dir, scans).value_or("");
    if (why.empty()) continue;
    c.readiness = contract::Readiness::Failed;
    const std::string_view searched = dir.searched ? "sparse_search" : "";
    for (std::string_view feature : {dir.feature, searched}) {
      if (feature.empty() || c.features[std::string(feature)].reason) continue;
      c.features[std::string(feature)] = contract::FeatureCapability{true, true, false, why};
    }
  }
  // A document whose roll-forward failed is missing from search alone: the
  // partition serves, and the report names it.
  const std::string* first = nullptr;
  size_t failed = 0;
  for (const auto& [uri, why] : store.behind()) {
    if (why.empty()) continue;
    if (first == nullptr) first = &uri;
    ++failed;
  }
  if (first != nullptr && !c.features["sparse_search"].reason) {
    std::string told = std::string(kNotFinished) + *first + ": " + store.behind().at(*first);
    if (failed > 1) told += " (and " + std::to_string(failed - 1) + " more)";
    c.features["sparse_search"].reason = std::move(told);
  }
  if (!lexical_index.ok()) {
    c.readiness = contract::Readiness::Failed;
    c.features["sparse_search"] = contract::FeatureCapability{true, true, false, lexical_index.error()};
  }
  return c;
}

}  // namespace halvex::capability_report
