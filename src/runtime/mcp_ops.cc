// The operations of an agent host (MCP): a search whose hits come back as
// excerpts, and the addition of a local folder whose problems come back
// sorted by reason. What only ingest and search know (the reasons of entries
// left out by design, which directories are data directories, the source
// digest, the query's terms and the trace's provider keys) stays below the
// server.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "ingest/ingest.h"
#include "ingest/resource.h"
#include "runtime/runtime.h"
#include "search/retrieval.h"
#include "search/scoring.h"

namespace halvex {

namespace {

// The reason words of the entries a walk leaves out by design, in the order
// an agent's summary names them.
constexpr std::array<std::string_view, 4> kSkipReasons = {ingest::kSymlinkExcluded, ingest::kExcludedDirectory,
                                                          ingest::kHidden, ingest::kUnsupportedExtension};

// Before the path of a folder that cannot be resolved.
constexpr std::string_view kResolvePath = "resolve resource path ";

// An agent's answer grows with its hits, not with the partition: the trace
// keeps the provider problems and drops the candidate rejections (one per
// indexed document that missed), which HTTP answers and the decision records
// still hold.
void keep_provider_rejections(contract::RetrievalTrace& trace) {
  contract::erase_if(trace.rejected,
                     [](const auto& entry) { return !entry.first.starts_with(retrieval::kProviderKeyPrefix); });
}

// A relation from a hit to a document that is not one (a page's every link)
// tells the agent nothing it could act on, and such relations can outweigh
// the hits.
void keep_relations_among_hits(contract::SearchResponse& response) {
  std::set<std::string_view> sources;
  for (const auto& hit : response.hits) sources.insert(hit.source.source_id);
  std::erase_if(response.trace.relations, [&](const contract::EvidenceRelation& r) {
    return sources.count(r.from_id) == 0 || sources.count(r.to_id) == 0;
  });
}

template <class T, class E>
Result<T, runtime::AdditionFailure> domain(Result<T, E> r, const contract::RequestMeta& meta) {
  if (r.ok()) return std::move(r).value();
  return Err{runtime::AdditionFailure(RuntimeError::domain(std::move(r).error(), meta.request_id))};
}

// The folder's entry for a resource source: kind, path and digest.
struct LocalSource {
  std::string path;  // the real path
  bool directory = false;
  std::string digest;
};

Result<LocalSource, runtime::AdditionFailure> resolve_source(const std::string& path, const std::string& request_id) {
  if (auto v = runtime::validate_local_path("path", path, request_id); !v.ok()) {
    return Err{runtime::AdditionFailure(std::move(v).error())};
  }
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    return Err{runtime::AdditionFailure(std::string(kResolvePath) + base::cut_input(path) + ": " +
                                        base::os_error_text(errno))};
  }
  LocalSource source;
  source.path = real;
  std::free(real);
  // A data directory is refused before its digest would read it whole; the
  // one the partition has open is refused at registration too, under the
  // lock.
  if (Status outside = resource::refuse_data_directory(source.path); !outside.ok()) {
    return Err{runtime::AdditionFailure(RuntimeError::invalid(std::move(outside).error(), request_id))};
  }
  auto digest = resource::source_digest(source.path);
  if (!digest.ok()) {
    // For want of descriptors or memory: the server's, which passes.
    if (digest.error().kind == base::FailureKind::StorageFault) {
      return Err{runtime::AdditionFailure(RuntimeError::internal(std::move(digest).error().text, request_id))};
    }
    return Err{runtime::AdditionFailure(std::move(digest).error().text)};
  }
  source.digest = std::move(digest).value();
  // The caller's path is taken as given here, before anything is held:
  // what the sync reads it reads below the folder it holds
  // (resource::open_source).
  struct stat st {};
  source.directory = ::stat(source.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return source;
}

}  // namespace

namespace runtime {

void excerpt_hits(contract::SearchResponse& response, std::string_view query,
                  const std::function<uint64_t(std::string_view term)>& document_frequency) {
  scoring::QueryAnalysis analysis = scoring::analyze_query(query);
  analysis.term_finder = scoring::NeedleFinder::for_many(analysis.terms);
  const auto frequency = [&](size_t term) { return document_frequency(analysis.terms[term]); };
  for (contract::SearchHit& hit : response.hits) {
    if (hit.domain == contract::ContextDomain::Knowledge || hit.domain == contract::ContextDomain::Memory) {
      hit.content = scoring::rarest_term_excerpt(hit.content, analysis, frequency);
    }
  }
}

ResourceAddition sort_problems(contract::ResourceSyncOutcome outcome, std::vector<std::string> data_directories,
                               const std::function<bool(const std::string& path)>& is_directory) {
  ResourceAddition sorted;
  std::array<SkippedEntries, kSkipReasons.size()> skipped{};
  std::vector<contract::FileProblem> failed;
  for (contract::FileProblem& p : outcome.file_problems) {
    const auto skip = std::find(kSkipReasons.begin(), kSkipReasons.end(), p.reason);
    if (skip == kSkipReasons.end()) {
      failed.push_back(std::move(p));
      continue;
    }
    const bool directory = *skip == ingest::kExcludedDirectory || (*skip == ingest::kHidden && is_directory(p.path));
    SkippedEntries& entries = skipped[static_cast<size_t>(skip - kSkipReasons.begin())];
    ++(directory ? entries.directories : entries.files);
  }
  for (size_t i = 0; i < kSkipReasons.size(); ++i) {
    if (skipped[i].files == 0 && skipped[i].directories == 0) continue;
    skipped[i].reason = std::string(kSkipReasons[i]);
    if (kSkipReasons[i] == ingest::kExcludedDirectory) skipped[i].data_directories = std::move(data_directories);
    sorted.skipped.push_back(std::move(skipped[i]));
  }
  // Its lines are the same file problems written out: the summary's lines
  // stand for them.
  outcome.problems.clear();
  outcome.file_problems = std::move(failed);
  sorted.outcome = std::move(outcome);
  return sorted;
}

}  // namespace runtime

RuntimeResult<contract::SearchResponse> ContextRuntime::search_for_agent(const contract::SearchRequest& request,
                                                                         bool excerpts) {
  // The excerpts ask the index how many documents hold a term, once per
  // term and only for terms some long hit holds, while the index still is
  // the one the search read.
  auto excerpt = [&](const Store& store, contract::SearchResponse& response) {
    std::unordered_map<std::string, uint64_t> known;
    runtime::excerpt_hits(response, request.query, [&](std::string_view term) {
      auto [at, fresh] = known.try_emplace(std::string(term), 0);
      if (fresh) {
        uint64_t n = 0;
        const Status counted = store.lexical().postings(term, [&](const IndexedDocument&, uint32_t) { ++n; });
        // A term the index cannot count ranks as the most common.
        at->second = counted.ok() ? n : std::numeric_limits<uint64_t>::max();
      }
      return at->second;
    });
  };
  auto response = excerpts ? search(request, excerpt) : search(request);
  if (!response.ok()) return response;
  keep_provider_rejections(response.value().trace);
  keep_relations_among_hits(response.value());
  return response;
}

Result<runtime::ResourceAddition, runtime::AdditionFailure> ContextRuntime::add_local_resource(
    const contract::RequestMeta& meta, const std::string& path) {
  using Failure = runtime::AdditionFailure;
  // Reading the folder for its digest takes as long as the folder is large:
  // it is done before the lock is taken.
  HALVEX_TRY(const LocalSource local, resolve_source(path, meta.request_id));
  const std::string source = base::from_utf8_lossy(local.path);
  std::string resource_id;  // once known, for a failure the process finishes
  auto synced = with_request(meta, [&](Store& store) -> Result<resource::SyncReport, Failure> {
    if (auto v = runtime::validate_local_path("source.external_path", source, meta.request_id); !v.ok()) {
      return Err{Failure(std::move(v).error())};
    }
    // The tool is also how an agent refreshes a folder: a folder added
    // before is synced in its own resource and mirror, never copied a second
    // time.
    HALVEX_TRY(const std::optional<std::string> known, domain(resource::find_by_source(store, source), meta));
    contract::ResourceSpec spec;
    spec.resource_id = known.value_or("resource-" + std::to_string(clock_->now_unix_ms()));
    resource_id = spec.resource_id;
    // Its sync would refuse a file: refused before it is registered, so that
    // no record is left that the agent cannot remove.
    // A resource registered for it before is named, else the file itself.
    if (!local.directory) {
      const std::string named = known ? "resource " + *known : base::cut_input(source);
      return Err{Failure(RuntimeError::invalid(named + std::string(resource::kOnlyDirectoriesSuffix), meta.request_id))};
    }
    spec.kind = contract::ResourceKind::Directory;
    spec.source = contract::ResourceSource{contract::ResourceSourceKind::Directory, source, local.digest, local.digest};
    spec.scopes = {"workspace"};
    HALVEX_TRY_VOID(domain(resource::register_resource(store, spec), meta));
    // As sync_resource: no answer claims an index that cannot be rebuilt.
    if (auto ready = lexical_ready(meta.request_id); !ready.ok()) {
      return Err{Failure(std::move(ready).error())};
    }
    auto report = domain(resource::sync_with_report(store, spec.resource_id, local.digest, local.digest), meta);
    if (!report.ok()) return report;
    if (auto ready = runtime::ready_lexical_index(store, OperationBoundary{}, meta.request_id); !ready.ok()) {
      return Err{Failure(std::move(ready).error())};
    }
    return report;
  }, &resource_id);
  if (!synced.ok()) return Err{std::move(synced).error()};
  // Whether a skipped entry is a directory, looked at now (the walk's
  // problems name paths only) below the source folder held as the sync held
  // it, no link on the way followed, the entry's own included.
  std::optional<base::UniqueFd> held;  // opened for the first entry asked about
  const auto is_directory = [&](const std::string& rel) {
    if (!held) {
      auto opened = resource::open_source(local.path);
      held.emplace(opened.ok() ? std::move(opened.value().fd) : base::UniqueFd());
    }
    if (held->get() < 0) return false;
    const base::UniqueFd entry(base::open_below(held->get(), rel, O_PATH | O_DIRECTORY));
    return entry.get() >= 0;
  };
  resource::SyncReport report = std::move(synced).value();
  return runtime::sort_problems(std::move(report.outcome), std::move(report.data_directories), is_directory);
}

}  // namespace halvex
