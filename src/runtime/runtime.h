// The runtime of one partition: its Store behind a first-come-first-served
// lock, the error every operation answers, and the checks every request
// passes before its operation runs.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/fair_mutex.h"
#include "base/failure.h"
#include "base/lasting_failure.h"
#include "base/result.h"
#include "contract/capabilities.h"
#include "contract/context.h"
#include "contract/episode.h"
#include "contract/errors.h"
#include "contract/memory.h"
#include "contract/partition.h"
#include "contract/receipts.h"
#include "contract/resources.h"
#include "contract/search.h"
#include "contract/skills.h"
#include "storage/store.h"

namespace halvex {

struct RuntimeError {
  contract::ErrorCode code = contract::ErrorCode::Internal;
  std::string message;
  bool retryable = false;
  std::optional<contract::Value> details;
  std::optional<std::string> request_id;

  static RuntimeError invalid(std::string message, std::string request_id);
  // Internal. A failure of the partition's own storage, a full disk among
  // them, is told by its kind (runtime::storage_failure), never by its words.
  static RuntimeError internal(std::string message, std::string request_id);
  // The error of a failure the modules below answered, its code by the kind
  // learnt where the failure was made, never by its words: Missing is
  // not_found, Conflict conflict, a text alone (Unknown) a bad argument;
  // the storage and provider kinds as runtime::storage_failure gives them.
  // Where the operation met a failure of the partition's own storage, its
  // lexical index unavailable or its provider's failure, that decides
  // instead (runtime::storage_failure: ContextRuntime::with_request, and
  // the start).
  static RuntimeError domain(base::Failure failure, std::optional<std::string> request_id);
  static RuntimeError from(const contract::ContractError& e);

  const std::string& to_string() const { return message; }
  contract::ErrorEnvelope to_envelope() const { return {code, message, retryable, details, request_id}; }
};

template <class T>
using RuntimeResult = Result<T, RuntimeError>;

namespace runtime {

struct RecordScans;

// The checks every operation runs under the Store lock.
RuntimeResult<void> ensure_request(const Store& store, const contract::RequestMeta& meta, const base::Clock& clock);
// The checks of a search that need no Store.
RuntimeResult<void> validate_search(const contract::SearchRequest& request);
// The contract's check of a local path that a request names, with the
// request's id.
RuntimeResult<void> validate_local_path(std::string_view field, std::string_view path, const std::string& request_id);
// Rebuilds the lexical index when it is in doubt; when it cannot be, the
// error saying why, unavailable and retryable (the next operation tries
// again), or internal when the disk refused to read its file. An operation
// that reads the index, or tells what it holds, answers that error rather
// than an empty or stale answer. Before its work
// an operation asks ContextRuntime::lexical_ready instead, which does not
// try again a rebuild that failed where the operation began; this is for
// doubt the operation itself met.
RuntimeResult<void> ready_lexical_index(Store& store, OperationBoundary between, const std::string& request_id);
// The error of a search or an assembly that failed: unavailable and
// retryable when it met the lexical index in doubt (it is rebuilt before the
// next operation), otherwise as RuntimeError::internal.
RuntimeError search_failure(const Store& store, std::string message, const std::string& request_id);
// Brings the governed records' dense projections up to date; a failure is
// answered only when a write failed, and told on standard error as
// `degraded` paces a run of them by `clock`: once when it begins, at most
// once a minute while it lasts, once when it ends
// (retrieval::refresh_governance_search).
Status refresh_governance_search(Store& store, base::LastingFailure& degraded, const base::Clock& clock);

// What the operations for an agent host (mcp_ops.cc) answer and how they
// shape it: an agent host caps what a tool may answer, so hits come back as
// excerpts and a sync's problems as counts per reason.

// Each document or memory hit's content becomes its excerpt (about 1,200
// characters) around the query's first anchor the text holds, else around
// the query term it holds that the fewest documents of the partition hold
// (`document_frequency`, asked only for terms some long text holds); texts
// no longer than an excerpt, experiences and skills stay whole. The source
// keeps the URI the agent reads the whole document from.
void excerpt_hits(contract::SearchResponse& response, std::string_view query,
                  const std::function<uint64_t(std::string_view term)>& document_frequency);

// The entries a sync's walk left out by design for one reason.
struct SkippedEntries {
  std::string reason;  // the reason word of their file problems
  uint64_t files = 0;
  uint64_t directories = 0;
  // Of the excluded directories, the halvex data directories (which an agent
  // may not know lie in its folder), in path order.
  std::vector<std::string> data_directories;
  friend bool operator==(const SkippedEntries&, const SkippedEntries&) = default;
};

// A sync's outcome with its problems sorted: `outcome.file_problems` keeps
// the files that failed and `outcome.problems` is left empty for a summary
// of them; `skipped` counts the rest per reason that has any, in a fixed
// order (symbolic links, excluded directories, hidden entries, unsupported
// extensions).
struct ResourceAddition {
  contract::ResourceSyncOutcome outcome;
  std::vector<SkippedEntries> skipped;
  friend bool operator==(const ResourceAddition&, const ResourceAddition&) = default;
};

// Sorts a sync's problems as ResourceAddition holds them, by their values
// (`outcome.file_problems`): an outcome's lines are those same problems
// written out, since a sync that stops answers its error, not an outcome.
// `data_directories` are the excluded directories the walk found to be data
// directories; `is_directory` tells of a hidden entry's path below the
// folder whether it is a directory (an excluded directory always is).
ResourceAddition sort_problems(contract::ResourceSyncOutcome outcome, std::vector<std::string> data_directories,
                               const std::function<bool(const std::string& path)>& is_directory);

// A failure of add_local_resource: the operation's error, or the text of a
// path that could not be resolved or read (no error of the partition's,
// answered as it stands).
using AdditionFailure = std::variant<RuntimeError, std::string>;

// Makes an operation's failure, met while the partition's own storage failed,
// its lexical index was unavailable or its embedding provider failed (`met`,
// Store::storage_failures), the server's: unavailable and retryable for a
// full disk, quota or file size limit, the index unavailable or the
// provider out of reach, internal otherwise (a fault of the files, a
// provider's refusal); never the caller's bad argument, missing record or
// conflict. A failure answered as retryable already stays so; with `met`
// Unknown nothing changes. (An AdditionFailure that is a text is left as it
// is.)
void storage_failure(RuntimeError& error, base::FailureKind met);
void storage_failure(AdditionFailure& failure, base::FailureKind met);
// Whether a failure is the server's (unavailable or internal: its disk, its
// indexes), which may heal, rather than the caller's or its source's.
bool server_failure(const RuntimeError& error);
// While a resource's recovery keeps failing for the server's sake, at most
// once a minute: this, its id, " after N more failed: " and why (the first
// failure of the run is told as resource::kRecoveryFailedLog).
inline constexpr std::string_view kRecoveryStillFailingLog = "[halvex] resource recovery still failing: ";
// Once a recovery that failed succeeds: this, its id, " after N failed".
inline constexpr std::string_view kRecoveredLog = "[halvex] resource recovered: ";
// How the recovery of one resource went: recovered, or `failed` (the
// resource marked failed) for `why`; `again` when it failed for the
// partition's storage or the process (a full disk, a fault of its files or
// indexes, no descriptors left), which a later recovery may mend. Any other
// failure is its source's (its folder gone or unreadable), and the resource
// stays failed.
struct Recovery {
  bool failed = false;
  bool again = false;
  std::string why;
};
// Recovers the sync or remove of the resource `id` left pending (from
// resource::pending_resources), telling nothing: the caller tells it.
Result<Recovery> recover_pending(Store& store, const std::string& id);

// What an operation answers for an exception it met, as internal: this,
// then what was thrown.
inline constexpr std::string_view kInternalErrorPrefix = "internal error: ";
// What was thrown when it was no std::exception.
inline constexpr std::string_view kUnknownException = "an exception of unknown type";
// The operation's failure for an exception: internal, not retryable,
// kInternalErrorPrefix and `what`.
RuntimeError thrown_failure(std::string_view what, std::optional<std::string> request_id);
// The text of an exception: its what(), or kUnknownException.
std::string thrown_text(const std::exception_ptr& thrown);
// What an operation answers, as internal, when the recovery that ran where
// it began threw: this, the resource's id, ": " and what was thrown. The
// same text is logged once, after "[halvex] ".
inline constexpr std::string_view kRecoveryThrew = "internal error in the recovery of resource ";


}  // namespace runtime

class ContextRuntime {
 public:
  // Finishes resource syncs left pending, refreshes the governed projections
  // and takes ownership of the Store. On failure the Store (and with it the
  // partition's writer lock) is released before returning.
  // `pending`: what resource::pending_resources found when the caller
  // looked beside the opening of the Store (PendingCheck); initialize()
  // looks itself when it is empty.
  using PendingResources = std::optional<Result<std::vector<std::string>>>;
  static RuntimeResult<std::shared_ptr<ContextRuntime>> initialize(Store store,
                                                                   const base::Clock& clock = base::system_clock(),
                                                                   PendingResources pending = std::nullopt);
  // Looks for the resources' pending syncs beside the opening of a Store:
  // beside() goes to the open, `found` to initialize().
  struct PendingCheck {
    PendingResources found;
    Store::Beside beside();
  };

  ContextRuntime(const ContextRuntime&) = delete;
  ContextRuntime& operator=(const ContextRuntime&) = delete;

  // Runs `fn(store)` holding the Store lock; waiters are served in arrival
  // order. The lock is not recursive: never call with_store from inside `fn`.
  // Between operations, and only there, a lexical index in doubt is
  // rebuilt: no operation holds a document of it then.
  // A recovery that throws where it begins is logged; `fn` runs all the same,
  // as it does while the partition folder's path leads elsewhere (`fn` must
  // then read nothing of the partition: capabilities() does not).
  template <class F>
  auto with_store(F&& fn) -> decltype(fn(std::declval<Store&>())) {
    std::lock_guard<base::FairMutex> guard(mutex_);
    (void)begin_operation();
    return fn(store_);
  }
  // Runs ensure_request, then `fn(store)`, under one hold of the lock. A
  // failure met while the partition's own storage failed (its files, the
  // lexical index, the vector engine, the map files) is the server's,
  // whatever its words (runtime::storage_failure). A failure that is the
  // server's may leave a sync half done: the next operation recovers what
  // it left pending (recover_syncs).
  // `resource`, when given, names the resource the operation syncs or
  // removes (read once `fn` returns): its status says `syncing` until then.
  // A recovery that throws where the operation begins is its answer
  // (internal, runtime::kRecoveryThrew), and `fn` does not run.
  // What `fn` throws goes on to the caller, which answers it as internal:
  // the resource is then one being recovered, as for any failure of the
  // server's.
  template <class F>
  auto with_request(const contract::RequestMeta& meta, F&& fn, const std::string* resource = nullptr)
      -> decltype(fn(std::declval<Store&>())) {
    std::lock_guard<base::FairMutex> guard(mutex_);
    if (Status began = begin_operation(); !began.ok()) {
      return Err{RuntimeError{contract::ErrorCode::Internal, std::move(began).error(), false, std::nullopt,
                              meta.request_id}};
    }
    if (auto ok = runtime::ensure_request(store_, meta, *clock_); !ok.ok()) return Err{std::move(ok).error()};
    const base::StorageFailures before = store_.storage_failures();
    auto answer = [&] {
      try {
        return fn(store_);
      } catch (...) {
        note_thrown(resource);
        throw;
      }
    }();
    if (!answer.ok()) {
      runtime::storage_failure(answer.error(), store_.storage_failures().since(before));
      note_failure(answer.error(), resource);
    }
    return answer;
  }

  // The capability report; takes the Store lock like any operation, and so
  // tries the rebuild of a lexical index in doubt as any operation does:
  // while it cannot be rebuilt the partition cannot search, and the report
  // says so (capability_report::report).
  contract::Capabilities capabilities();

  // Ranked hits and their trace for one query. `then`, when given, runs on
  // the answer under the same hold of the Store lock as the search.
  using SearchThen = std::function<void(const Store&, contract::SearchResponse&)>;
  RuntimeResult<contract::SearchResponse> search(const contract::SearchRequest& request, const SearchThen& then = {});
  // The context items chosen for an intent under a token budget; the
  // decision is recorded under the request id.
  RuntimeResult<contract::ContextBundle> assemble(const contract::ContextRequest& request);

  // Memories.
  RuntimeResult<std::pair<contract::MemoryRecord, contract::MutationReceipt>> propose_memory(
      const contract::MemoryProposal& proposal);
  RuntimeResult<std::pair<contract::MemoryRecord, contract::MutationReceipt>> apply_memory(
      const contract::RequestMeta& meta, const std::string& memory_id, uint64_t expected_revision, bool user_confirmed);
  RuntimeResult<contract::MutationReceipt> archive_memory(const contract::RequestMeta& meta, const std::string& memory_id,
                                                          uint64_t expected_revision);
  RuntimeResult<contract::MutationReceipt> delete_memory(const contract::RequestMeta& meta, const std::string& memory_id,
                                                         uint64_t expected_revision);
  RuntimeResult<std::vector<contract::MemoryRecord>> list_memories(const contract::RequestMeta& meta);
  RuntimeResult<contract::MemoryRecord> get_memory(const contract::RequestMeta& meta, const std::string& memory_id);

  // Episodes, use and outcome receipts.
  RuntimeResult<std::pair<contract::TaskEpisode, contract::MutationReceipt>> commit_episode(
      const contract::EpisodeCommand& command);
  RuntimeResult<contract::MutationReceipt> record_use(const contract::UseCommand& command);
  RuntimeResult<std::vector<contract::UseReceipt>> list_uses(const contract::RequestMeta& meta);
  RuntimeResult<contract::MutationReceipt> record_outcome(const contract::OutcomeCommand& command);
  RuntimeResult<std::vector<contract::OutcomeReceipt>> list_outcomes(const contract::RequestMeta& meta);

  // Skills.
  RuntimeResult<std::pair<contract::SkillCandidate, contract::MutationReceipt>> propose_skill_candidate(
      const contract::SkillCandidateProposal& proposal);
  RuntimeResult<std::pair<contract::SkillCandidate, contract::MutationReceipt>> record_skill_evaluation(
      const contract::EvalCommand& command);
  RuntimeResult<std::pair<contract::SkillCandidate, contract::MutationReceipt>> decide_skill_candidate(
      const contract::RequestMeta& meta, const std::string& candidate_id, uint64_t expected_revision,
      bool user_confirmed, bool approve);
  RuntimeResult<std::vector<contract::SkillCandidate>> list_skill_candidates(const contract::RequestMeta& meta);
  RuntimeResult<void> project_skill(const contract::SkillProjectionCommand& command);

  // Resources: the registry steps under the Store lock.
  RuntimeResult<contract::ResourceRegistration> register_resource(const contract::RequestMeta& meta,
                                                                  const contract::ResourceSpec& spec);
  RuntimeResult<contract::ResourceSyncOutcome> sync_resource(const contract::RequestMeta& meta, const std::string& id,
                                                             const std::string& content_digest,
                                                             const std::string& revision);
  RuntimeResult<contract::ResourceStatus> remove_resource(const contract::RequestMeta& meta, const std::string& id);
  RuntimeResult<contract::ResourceStatus> resource_status(const contract::RequestMeta& meta, const std::string& id);
  // The id of the registered resource whose source is this path, if any.
  RuntimeResult<std::optional<std::string>> resource_for_source(const contract::RequestMeta& meta,
                                                                const std::string& external_path);

  // Context files: thin frames over the Store and its PellorFs.
  // How a write meets the file already at its URI: Replace writes the content
  // in its place, Append after its text (a missing file is created), Create
  // refuses (a conflict) to touch a file or directory that exists.
  enum class WriteMode : uint8_t { Replace, Append, Create };
  // After the URI in Create's refusal.
  static constexpr std::string_view kAlreadyExists = " already exists; mode \"create\" writes only a new file";
  RuntimeResult<std::string> write_document(const contract::RequestMeta& meta, const std::string& uri,
                                            const std::string& content, const std::string& context_type,
                                            WriteMode mode = WriteMode::Replace);
  RuntimeResult<std::string> fs_read(const contract::RequestMeta& meta, const std::string& uri);
  RuntimeResult<std::vector<ghcore::FileInfo>> fs_list(const contract::RequestMeta& meta, const std::string& uri);
  RuntimeResult<std::vector<ghcore::TreeEntry>> fs_tree(const contract::RequestMeta& meta, const std::string& uri,
                                                        std::optional<size_t> node_limit,
                                                        std::optional<size_t> level_limit);
  // The lines that any of the patterns matches.
  RuntimeResult<ghcore::GrepResult> fs_grep(const contract::RequestMeta& meta, const std::string& uri,
                                            const std::vector<std::string>& patterns,
                                            std::optional<size_t> node_limit, bool case_insensitive = false);
  RuntimeResult<ghcore::GlobPage> fs_glob(const contract::RequestMeta& meta, const std::string& uri,
                                          const std::string& pattern, std::optional<size_t> node_limit);
  // Refuses where the runtime keeps its records, but for a file there that
  // is not one of them (runtime::forget_refusal).
  RuntimeResult<pellor::MutationReceipt> fs_delete(const contract::RequestMeta& meta, const std::string& uri,
                                               bool recursive);

  // For an agent host (mcp_ops.cc).
  // A search whose trace keeps only the provider problems of its rejections
  // (not one candidate rejection per document that missed) and the relations
  // between two hits; with `excerpts`, its hits become excerpts
  // (runtime::excerpt_hits), their terms' documents counted in the lexical
  // index under the same hold of the Store lock as the search.
  RuntimeResult<contract::SearchResponse> search_for_agent(const contract::SearchRequest& request, bool excerpts);
  // The folder or file at `path` (a local path, resolved to its real path)
  // synced in the resource already registered for it, else in a new one
  // ("resource-" + milliseconds) registered first, all under one hold of
  // the Store lock; its source digest is computed before.
  Result<runtime::ResourceAddition, runtime::AdditionFailure> add_local_resource(const contract::RequestMeta& meta,
                                                                                const std::string& path);

  const base::Clock& clock() const { return *clock_; }
  // How many callers hold or wait for the lock (tests).
  base::FairMutex& mutex() { return mutex_; }

 private:
  ContextRuntime(Store store, const base::Clock& clock) : store_(std::move(store)), clock_(&clock) {}

  // Where an operation begins, under the lock: refuses it while the
  // partition folder's path leads into another folder than the one opened
  // (its files are reached by path), keeping why for the capability
  // report; then rebuilds a lexical index in doubt and keeps the outcome
  // for the operation's own check (lexical_ready), so that a rebuild that
  // fails is tried once per operation; reopens a vector engine whose write
  // failed (Store::heal_vectors), then brings the projections up to date,
  // and recovers the syncs that are due (recover_syncs), answering its
  // failure when it threw.
  Status begin_operation();
  // Under the lock, before an operation reads the lexical index or tells
  // what it holds: the error of the rebuild tried where the operation began
  // when it failed (unavailable, retryable; internal when the disk refused
  // to read the index's file), without trying it again; otherwise
  // runtime::ready_lexical_index, which rebuilds only for doubt met since.
  RuntimeResult<void> lexical_ready(const std::string& request_id);
  // After an operation failed, under the lock: a failure that is the
  // server's (runtime::server_failure) makes the resource it synced or
  // removed, if any, one being recovered, tried where the next operation
  // begins unless an earlier recovery of it waits out its pause.
  void note_failure(const RuntimeError& error, const std::string* resource);
  void note_failure(const runtime::AdditionFailure& failure, const std::string* resource);
  // After an operation threw, under the lock: as note_failure of an
  // internal failure.
  void note_thrown(const std::string* resource);
  // Where an operation begins, after the heals: recovers the syncs and
  // removes of the resources being recovered, by the recovery a start runs
  // (a restart would answer them recovered), once the lexical index and the
  // vector engine work, each resource whose pause is over on its own
  // (runtime::recover_pending). One whose own recovery failed again for the
  // partition's storage waits a second, then twice as long after each
  // further failure, up to 8 seconds; one that failed for its source's sake
  // (its folder gone or unreadable) is left failed, as after a start. A
  // recovery that throws is paced as a failure, logged once, and answered
  // (runtime::kRecoveryThrew); the other resources wait for the next
  // operation.
  Status recover_syncs();

  // A resource the process will recover (its status says `syncing`), and
  // when it is tried next: at once, or once its last recovery failed again
  // (`failed_at`), after `pause_ms` by the runtime's clock.
  struct SyncRecovery {
    std::optional<uint64_t> failed_at;
    uint64_t pause_ms = 0;
    // The run of its recoveries that failed again, as the log tells it.
    base::LastingFailure told;
    // Notes a recovery that failed again at `now`: a second's pause after
    // the first, twice the last after each further one, up to the cap.
    void failed(uint64_t now);
    bool waits(uint64_t now) const;
    // Tells how the recovery of `id` at `now` went on standard error: a
    // failure a later recovery may mend as a lasting failure (when it
    // begins, at most once a minute while it lasts with a count, and once
    // when a recovery succeeds), one for its source's sake at once.
    void tell(const std::string& id, const runtime::Recovery& recovery, uint64_t now);
  };

  base::FairMutex mutex_;
  Store store_;
  const base::Clock* clock_;
  // What the capability report found listing the record directories, for
  // the next report.
  std::shared_ptr<runtime::RecordScans> record_scans_;
  // The rebuild's outcome, where the operation holding the lock began.
  Status lexical_at_start_;
  // The resources the process will recover, by id.
  std::map<std::string, SyncRecovery> recovering_;
  // The run of refreshes of the governed projections that failed, as the
  // log tells it.
  base::LastingFailure projections_degraded_;
};

}  // namespace halvex
