// Governed records: memories, task episodes, receipts, recall ledgers, skill
// candidates, evaluation reports and skill projections, each one JSON file in
// a fixed directory of the partition's PellorFs, named by the SHA-256 of its
// id. No index, no cache: a lookup computes the file from the id and a
// listing reads the whole directory. Nothing here locks; the caller holds the
// partition's Store lock for the whole operation.
//
// Every function answers its value or an error text; those that read a
// record the caller names answer a base::Failure, whose kind tells a
// missing record (Missing) or a revision other than the caller expected
// (Conflict). A record file that cannot be read or does not parse is noted
// unfit in the PellorFs, for the readiness report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/failure.h"
#include "base/result.h"
#include "contract/episode.h"
#include "contract/errors.h"
#include "contract/json.h"
#include "contract/ledger.h"
#include "contract/memory.h"
#include "contract/receipts.h"
#include "contract/skills.h"
#include "storage/pellor_fs.h"

namespace halvex::governance {

using contract::EvalReport;
using contract::MemoryKind;
using contract::MemoryProposal;
using contract::MemoryRecord;
using contract::MemoryState;
using contract::MutationReceipt;
using contract::OutcomeReceipt;
using contract::RecallLedger;
using contract::SkillCandidate;
using contract::SkillCandidateProposal;
using contract::SkillProjection;
using contract::TaskEpisode;
using contract::UseReceipt;

// ---- Record directories ----

inline constexpr std::string_view kMemoriesDir = "pellor://user/memories/records";
inline constexpr std::string_view kEpisodesDir = "pellor://session/episodes";
inline constexpr std::string_view kIdempotencyDir = "pellor://session/idempotency";
inline constexpr std::string_view kUsesDir = "pellor://session/uses";
inline constexpr std::string_view kOutcomesDir = "pellor://session/outcomes";
inline constexpr std::string_view kRecallLedgersDir = "pellor://session/recall-ledgers";
inline constexpr std::string_view kSkillCandidatesDir = "pellor://agent/skills/candidates";
inline constexpr std::string_view kSkillEvaluationsDir = "pellor://agent/skills/evaluations";
inline constexpr std::string_view kSkillProjectionsDir = "pellor://agent/skills/projections";
// Every directory above. An agent's file tools may not change what lies
// there (runtime::records_refusal): a record written or removed by hand
// breaks every listing or undoes a decision. A new directory joins the list,
// and runtime::record_directories with the texts of its refusal.
inline constexpr std::string_view kRecordDirs[] = {
    kMemoriesDir,      kEpisodesDir,        kIdempotencyDir,     kUsesDir,
    kOutcomesDir,      kRecallLedgersDir,   kSkillCandidatesDir, kSkillEvaluationsDir,
    kSkillProjectionsDir,
};

// A recall ledger keeps this many entries, the newest ones.
inline constexpr size_t kRecallLedgerLimit = 500;

// ---- Record store ----

// "{dir}/{sha256(id)}.json"; the id is used byte for byte.
std::string entity_uri(std::string_view dir, std::string_view id);
// Lowercase hex SHA-256 of the text, no prefix.
std::string digest(std::string_view text);
// Milliseconds since the Unix epoch, 0 before it.
uint64_t now_ms(const base::Clock& clock = base::system_clock());

// After the reader's message in a corrupt record's error: the way out of a
// file that is no record (one another program, or an agent of an earlier
// version, put there).
inline constexpr std::string_view kNotARecordHint =
    "; it is not a record halvex can read: the MCP tool forget removes it";
// "corrupt repository record {uri}: {reader message}" and the hint.
std::string corrupt_record_error(std::string_view uri, const contract::JsonError& error);

// Pretty JSON (two-space indentation) followed by one "\n": the byte form of
// every governed record file.
template <class T>
std::string record_bytes(const T& record) {
  std::string bytes = contract::to_json_pretty(record);
  bytes.push_back('\n');
  return bytes;
}

// Parses stored bytes; a failure is the corrupt-record error naming `uri`.
template <class T>
Result<T> parse_record(std::string_view uri, std::string_view bytes) {
  auto parsed = contract::from_json_text<T>(bytes);
  if (!parsed.ok()) return err(corrupt_record_error(uri, parsed.error()));
  return std::move(parsed).value();
}

// parse_record of the bytes read from `uri` in `fs`, a failure noted unfit
// there.
template <class T>
Result<T> parse_stored(const pellor::PellorFs& fs, std::string_view uri, std::string_view bytes) {
  auto parsed = parse_record<T>(uri, bytes);
  if (!parsed.ok()) fs.note_unfit(uri);
  return parsed;
}

template <class T>
Status write_json(pellor::PellorFs& fs, std::string_view uri, const T& record) {
  auto written = fs.write_with_receipt(uri, record_bytes(record));
  if (!written.ok()) return err(std::move(written).error());
  return {};
}

// Records are read as the partition's own files (PellorFs::read_record):
// anything but a regular file at a record's path fails as the disk's fault.
// A missing file is a failure of kind Missing.
template <class T>
Result<T, base::Failure> read_json(const pellor::PellorFs& fs, std::string_view uri) {
  auto bytes = fs.read_record(uri);
  if (!bytes.ok()) return Err{pellor::as_failure(std::move(bytes).error())};
  HALVEX_TRY(T record, parse_stored<T>(fs, uri, *bytes));
  return record;
}

// Absent (no error) when the file does not exist; a file that does not parse
// is an error, never an absent record.
template <class T>
Result<std::optional<T>> read_optional(const pellor::PellorFs& fs, std::string_view uri) {
  auto bytes = fs.read_record(uri);
  if (!bytes.ok()) {
    if (pellor::is_not_found(bytes.error())) return std::optional<T>{};
    return err(std::move(bytes).error());
  }
  HALVEX_TRY(T record, parse_stored<T>(fs, uri, *bytes));
  return std::optional<T>(std::move(record));
}

// URIs of every non-hidden file below `dir` (subdirectories included, hidden
// ones too), in tree order. Empty only when the directory does not exist;
// any other failure to stat or walk it is an error.
Result<std::vector<std::string>> list_record_uris(const pellor::PellorFs& fs, std::string_view dir);

// Every file below `dir` read as a T, in listing order; all or nothing.
template <class T>
Result<std::vector<T>> list_json(const pellor::PellorFs& fs, std::string_view dir) {
  HALVEX_TRY(std::vector<std::string> uris, list_record_uris(fs, dir));
  std::vector<T> records;
  records.reserve(uris.size());
  for (const std::string& uri : uris) {
    auto record = read_json<T>(fs, uri);
    if (!record.ok()) return err(std::move(record).error().text);
    records.push_back(std::move(record).value());
  }
  return records;
}

// The state a reader reports at `now`: an active or conflicted memory whose
// expiry has come reads as stale. The file keeps its stored state.
MemoryState effective_state(const MemoryRecord& record, uint64_t now);

// Every memory, stale states derived at `now`, newest update first (stable).
Result<std::vector<MemoryRecord>> list_memories(const pellor::PellorFs& fs, uint64_t now = now_ms());
Result<std::vector<TaskEpisode>> list_episodes(const pellor::PellorFs& fs);
Result<std::vector<SkillCandidate>> list_skill_candidates(const pellor::PellorFs& fs);
Result<std::vector<SkillProjection>> list_skill_projections(const pellor::PellorFs& fs);
Result<std::vector<UseReceipt>> list_use_receipts(const pellor::PellorFs& fs);
Result<std::vector<OutcomeReceipt>> list_outcome_receipts(const pellor::PellorFs& fs);
// The session's ledger, or an empty one (nothing written) when it has none.
Result<RecallLedger> load_recall_ledger(const pellor::PellorFs& fs, std::string_view session_id);

// ---- Memory lifecycle ----

inline constexpr std::string_view kMemoryRequiredMessage = "memory content, scope, and subject are required";
inline constexpr std::string_view kMemoryIdRequiredMessage = "memory_id is required";

// A new memory is a candidate, or a replay answers the stored one unchanged.
Result<std::pair<MemoryRecord, MutationReceipt>> propose_memory(pellor::PellorFs& fs,
                                                                 const MemoryProposal& proposal,
                                                                 const base::Clock& clock = base::system_clock());
// Applies a candidate or conflicted memory and settles its rivals (same scope
// and subject, other content, stored state active or conflicted).
Result<std::pair<MemoryRecord, MutationReceipt>, base::Failure> apply_memory(
    pellor::PellorFs& fs, std::string_view memory_id, uint64_t expected_revision, bool user_confirmed,
    const base::Clock& clock = base::system_clock());
// Archive ("archive", archived) or delete ("delete", tombstoned), from any
// state.
Result<MutationReceipt, base::Failure> transition_memory(pellor::PellorFs& fs, std::string_view memory_id,
                                                         uint64_t expected_revision, std::string_view operation,
                                                         MemoryState target,
                                                         const base::Clock& clock = base::system_clock());
// A revision other than `expected_revision` is a Conflict.
Result<void, base::Failure> require_revision(const MemoryRecord& record, uint64_t expected_revision);
Result<MemoryRecord, base::Failure> get_memory(const pellor::PellorFs& fs, std::string_view memory_id,
                                               const base::Clock& clock = base::system_clock());

// ---- Episodes, receipts and recall ledgers ----

inline constexpr std::string_view kEpisodeRequiredMessage = "episode session_id and idempotency_key are required";
inline constexpr std::string_view kEpisodeAttestedMessage = "task episode requires host-attested evidence";
inline constexpr std::string_view kUseRequiredMessage =
    "use receipt requires receipt_id, request_id, bundle_request_id, and used_items";
inline constexpr std::string_view kUseAttestedMessage = "use receipt must be host-attested";
inline constexpr std::string_view kUseSessionMessage = "use receipt session_id must be non-empty when present";
inline constexpr std::string_view kLedgerSessionMessage = "recall ledger requires session_id";
inline constexpr std::string_view kUseDifferentMessage = "use receipt id already contains different evidence";
inline constexpr std::string_view kOutcomeRequiredMessage = "outcome receipt requires receipt_id and request_id";
inline constexpr std::string_view kOutcomeAttestedMessage = "outcome receipt must be host-attested";
inline constexpr std::string_view kOutcomeTargetMessage =
    "outcome receipt must identify a context bundle or skill digest";
inline constexpr std::string_view kOutcomeDifferentMessage = "outcome receipt id already contains different evidence";

// The learning scope handed to commit_episode: "workspace" for a partition
// with a workspace id, "user" otherwise.
inline constexpr std::string_view kWorkspaceScope = "workspace";
inline constexpr std::string_view kUserScope = "user";

// Commits once per (session_id, idempotency key); a repeat answers the stored
// episode (Missing when its record is gone). Learning runs after every
// commit, replays included.
Result<std::pair<TaskEpisode, MutationReceipt>, base::Failure> commit_episode(
    pellor::PellorFs& fs, TaskEpisode episode, std::string_view idempotency_key, std::string_view learning_scope,
    const base::Clock& clock = base::system_clock());
// Every check runs before any write, and the session's ledger is extended
// before the receipt is stored: a receipt on disk always has its ledger
// entries, so a replay never skips a ledger update that did not happen.
Result<MutationReceipt> record_use(pellor::PellorFs& fs, const UseReceipt& receipt);
Result<MutationReceipt> record_outcome(pellor::PellorFs& fs, const OutcomeReceipt& receipt);

// ---- Learning from repeated success ----

// Words split at Unicode white space, joined by one space, fully lowercased.
std::string normalize_intent(std::string_view text);
// The normalised back-quoted literals ("literals:" + NUL-joined, sorted,
// distinct) when there are two or more; the normalised intent otherwise.
std::string learning_signature(std::string_view intent);
// Host-attested with outcome "succeeded" holding the boolean true.
bool episode_succeeded(const TaskEpisode& episode);
// Two or more succeeded episodes with the episode's signature give a learned
// memory, an evaluated skill candidate and its report, each once.
Status learn_from_repeated_success(pellor::PellorFs& fs, std::string_view learning_scope,
                                   const TaskEpisode& episode, const base::Clock& clock = base::system_clock());

// ---- Skill candidates and projections ----

inline constexpr std::string_view kSkillRequiredMessage = "skill candidate title and body are required";
inline constexpr std::string_view kSkillEpisodesMessage =
    "automatic skill candidates require at least two independent episodes";
inline constexpr std::string_view kSkillEvaluationMessage = "skill evaluation must be host-attested and contain cases";
inline constexpr std::string_view kSkillEvaluateStateMessage = "only candidate skills can be evaluated";
inline constexpr std::string_view kSkillConfirmMessage = "skill candidate decisions require explicit user confirmation";
inline constexpr std::string_view kSkillDecideStateMessage =
    "only evaluated skill candidates can be approved or rejected";
inline constexpr std::string_view kSkillProjectionMessage = "skill projection requires id, version, and digest";

// "skill-candidate-" + digest(title NUL body NUL sorted distinct ids joined
// by NUL).
std::string skill_candidate_id(std::string_view title, std::string_view body, std::vector<std::string> episode_ids);

Result<std::pair<SkillCandidate, MutationReceipt>> propose_skill_candidate(pellor::PellorFs& fs,
                                                                            const SkillCandidateProposal& proposal);
// Stores the report, then moves the candidate from candidate to evaluated,
// so an evaluated candidate always has its report.
Result<std::pair<SkillCandidate, MutationReceipt>, base::Failure> record_skill_evaluation(pellor::PellorFs& fs,
                                                                                           const EvalReport& report);
// A revision other than `expected_revision` is a Conflict.
Result<std::pair<SkillCandidate, MutationReceipt>, base::Failure> decide_skill_candidate(
    pellor::PellorFs& fs, std::string_view candidate_id, uint64_t expected_revision, bool user_confirmed,
    bool approve);
// Replaces the skill's projection file, whatever its version.
Status project_skill(pellor::PellorFs& fs, const SkillProjection& projection);

}  // namespace halvex::governance
