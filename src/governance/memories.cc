// The record store and the memory lifecycle.
#include "governance/governance.h"

#include <algorithm>

#include "base/hash.h"
#include "base/text.h"

namespace halvex::governance {

namespace {

std::string memory_uri(std::string_view memory_id) { return entity_uri(kMemoriesDir, memory_id); }

bool is_blank(std::string_view text) { return base::trim(text).empty(); }

MutationReceipt make_receipt(std::string entity_id, std::string_view operation, uint64_t revision, bool replay) {
  return MutationReceipt{std::move(entity_id), std::string(operation), revision, replay};
}

}  // namespace

// ---- Record store ----

std::string entity_uri(std::string_view dir, std::string_view id) {
  // The id is hashed into the file name, so whatever bytes an id holds, including slashes or NUL,
  // it maps to one fixed-length hex name under `dir` with a .json suffix.
  std::string uri(dir);
  uri += '/';
  uri += base::sha256_hex(id);
  uri += ".json";
  return uri;
}

std::string digest(std::string_view text) { return base::sha256_hex(text); }

uint64_t now_ms(const base::Clock& clock) { return clock.now_unix_ms(); }

// Builds "corrupt repository record <uri>: <parser text>" and appends kNotARecordHint, so the
// message names the exact file that failed to parse.
std::string corrupt_record_error(std::string_view uri, const contract::JsonError& error) {
  std::string text = "corrupt repository record ";
  text += uri;
  text += ": ";
  text += error.text();
  text += kNotARecordHint;
  return text;
}

// Returns dir + "/" + rel_path for each entry the tree lists that is not a directory, so
// subdirectories never appear as records.
Result<std::vector<std::string>> list_record_uris(const pellor::PellorFs& fs, std::string_view dir) {
  // Only a missing directory is an empty listing: a directory that exists
  // but cannot be examined must not pass for one without records.
  if (auto info = fs.stat(dir); !info.ok()) {
    if (pellor::is_not_found(info.error())) return std::vector<std::string>{};
    return err(std::move(info).error());
  }
  HALVEX_TRY(std::vector<ghcore::TreeEntry> entries, fs.tree(dir, std::nullopt, std::nullopt, false));
  std::vector<std::string> uris;
  uris.reserve(entries.size());
  for (const ghcore::TreeEntry& entry : entries) {
    if (entry.info.is_dir) continue;
    std::string uri(dir);
    uri += '/';
    uri += entry.rel_path;
    uris.push_back(std::move(uri));
  }
  return uris;
}

// Expiry only demotes live records. For example, with expires_at 1000 and now 1000 the test <=
// holds, so an Active or Conflicted record reads as Stale. A Candidate or Archived record keeps
// its state, and a record with no expiry never goes stale.
MemoryState effective_state(const MemoryRecord& record, uint64_t now) {
  bool expired = record.expires_at_unix_ms && *record.expires_at_unix_ms <= now;
  if (expired && (record.state == MemoryState::Active || record.state == MemoryState::Conflicted)) {
    return MemoryState::Stale;
  }
  return record.state;
}

Result<std::vector<MemoryRecord>> list_memories(const pellor::PellorFs& fs, uint64_t now) {
  HALVEX_TRY(std::vector<MemoryRecord> records, list_json<MemoryRecord>(fs, kMemoriesDir));
  // The stale state is set only on the returned copies; nothing is written back to the store.
  for (MemoryRecord& record : records) record.state = effective_state(record, now);
  // Newest update first. Being stable, the sort keeps list_json's order among records with equal
  // timestamps.
  std::stable_sort(records.begin(), records.end(), [](const MemoryRecord& a, const MemoryRecord& b) {
    return a.updated_at_unix_ms > b.updated_at_unix_ms;
  });
  return records;
}

Result<std::vector<TaskEpisode>> list_episodes(const pellor::PellorFs& fs) {
  return list_json<TaskEpisode>(fs, kEpisodesDir);
}

Result<std::vector<SkillCandidate>> list_skill_candidates(const pellor::PellorFs& fs) {
  return list_json<SkillCandidate>(fs, kSkillCandidatesDir);
}

Result<std::vector<SkillProjection>> list_skill_projections(const pellor::PellorFs& fs) {
  return list_json<SkillProjection>(fs, kSkillProjectionsDir);
}

Result<std::vector<UseReceipt>> list_use_receipts(const pellor::PellorFs& fs) {
  return list_json<UseReceipt>(fs, kUsesDir);
}

Result<std::vector<OutcomeReceipt>> list_outcome_receipts(const pellor::PellorFs& fs) {
  return list_json<OutcomeReceipt>(fs, kOutcomesDir);
}

// A session with no stored ledger gets an empty one under its id, and that ledger is not written.
Result<RecallLedger> load_recall_ledger(const pellor::PellorFs& fs, std::string_view session_id) {
  HALVEX_TRY(std::optional<RecallLedger> stored,
             read_optional<RecallLedger>(fs, entity_uri(kRecallLedgersDir, session_id)));
  if (stored) return std::move(*stored);
  return RecallLedger{std::string(session_id), {}};
}

// ---- Memory lifecycle ----

Result<void, base::Failure> require_revision(const MemoryRecord& record, uint64_t expected_revision) {
  // Optimistic concurrency: a caller must pass the revision it last read, and a mismatch is a
  // Conflict failure naming both numbers.
  if (record.revision == expected_revision) return {};
  return Err{base::Failure{base::FailureKind::Conflict, "memory revision conflict: expected " +
                                                            std::to_string(expected_revision) + ", actual " +
                                                            std::to_string(record.revision)}};
}

// The id is derived from kind, scope, subject and content. Proposing the same memory twice
// therefore finds the stored record and returns it unchanged with a replay receipt, without
// writing again.
Result<std::pair<MemoryRecord, MutationReceipt>> propose_memory(pellor::PellorFs& fs,
                                                                 const MemoryProposal& proposal,
                                                                 const base::Clock& clock) {
  if (auto valid = proposal.meta.partition.validate(); !valid.ok()) return err(valid.error().message);
  if (is_blank(proposal.content) || is_blank(proposal.scope) || is_blank(proposal.subject)) {
    return err(std::string(kMemoryRequiredMessage));
  }
  // The id joins its parts with NUL; a NUL inside one would let two
  // different memories share an id.
  if (contract::memory_id_parts_have_nul(proposal.scope, proposal.subject)) {
    return err(std::string(contract::kMemoryNulMessage));
  }
  const uint64_t now = now_ms(clock);
  // The NUL check above must come first, because this id joins its parts with NUL.
  std::string id = contract::memory_id(proposal.kind, proposal.scope, proposal.subject, proposal.content);
  const std::string uri = memory_uri(id);
  HALVEX_TRY(std::optional<MemoryRecord> stored, read_optional<MemoryRecord>(fs, uri));
  if (stored) return std::pair{std::move(*stored), make_receipt(std::move(id), "propose", 1, true)};

  MemoryRecord record;
  record.memory_id = id;
  record.kind = proposal.kind;
  record.state = MemoryState::Candidate;
  record.content = proposal.content;
  record.scope = proposal.scope;
  record.subject = proposal.subject;
  record.activation = proposal.activation;
  record.revision = 1;
  // A new candidate starts at authority 0.25; apply later raises it to 0.5 without user
  // confirmation or 1.0 with it.
  record.authority = 0.25f;
  record.freshness = 1.0f;
  record.sensitive = proposal.sensitive;
  record.verified = false;
  record.created_at_unix_ms = now;
  record.updated_at_unix_ms = now;
  record.expires_at_unix_ms = proposal.expires_at_unix_ms;
  record.supports = proposal.evidence;
  record.v2 = proposal.v2;
  HALVEX_TRY_VOID(write_json(fs, uri, record));
  return std::pair{std::move(record), make_receipt(std::move(id), "propose", 1, false)};
}

// A rival is another record with the same scope and subject, different content, and a stored state
// of Active or Conflicted. With user confirmation, an unverified rival is archived. A verified
// rival, or any rival without confirmation, becomes Conflicted.
Result<std::pair<MemoryRecord, MutationReceipt>, base::Failure> apply_memory(pellor::PellorFs& fs,
                                                                              std::string_view memory_id,
                                                                              uint64_t expected_revision,
                                                                              bool user_confirmed,
                                                                              const base::Clock& clock) {
  const std::string uri = memory_uri(memory_id);
  HALVEX_TRY(MemoryRecord record, read_json<MemoryRecord>(fs, uri));
  HALVEX_TRY_VOID(require_revision(record, expected_revision));
  // Only Candidate or Conflicted records can be applied, so applying an Active record a second
  // time is refused after the revision check.
  if (record.state != MemoryState::Candidate && record.state != MemoryState::Conflicted) {
    return err("memory " + std::string(memory_id) + " cannot be applied from its current state");
  }
  // States here are the stored ones, not effective_state, so an expired Active record still counts
  // as a rival.
  HALVEX_TRY(std::vector<MemoryRecord> stored, list_json<MemoryRecord>(fs, kMemoriesDir));
  bool verified_rival = false;
  for (MemoryRecord& rival : stored) {
    bool is_rival = rival.memory_id != record.memory_id && rival.scope == record.scope &&
                    rival.subject == record.subject && rival.content != record.content &&
                    (rival.state == MemoryState::Active || rival.state == MemoryState::Conflicted);
    if (!is_rival) continue;
    if (user_confirmed && !rival.verified) {
      rival.state = MemoryState::Archived;
    } else {
      rival.state = MemoryState::Conflicted;
      verified_rival = verified_rival || rival.verified;
    }
    // Each touched rival gets a new revision, so a caller holding a rival's old revision will fail
    // require_revision on it.
    rival.revision += 1;
    rival.updated_at_unix_ms = now_ms(clock);
    // Rivals are written back as they are met; one written before a later
    // failure stays written.
    HALVEX_TRY_VOID(write_json(fs, memory_uri(rival.memory_id), rival));
  }
  // Worked cases: confirmed with only unverified rivals gives Active. Confirmed with any verified
  // rival gives Conflicted. Not confirmed always gives Conflicted, whatever the rivals are.
  if (verified_rival) {
    record.state = MemoryState::Conflicted;
  } else {
    record.state = user_confirmed ? MemoryState::Active : MemoryState::Conflicted;
  }
  // verified follows the confirmation even when the state ends up Conflicted because of a verified
  // rival.
  record.verified = user_confirmed;
  record.authority = user_confirmed ? 1.0f : 0.5f;
  record.revision += 1;
  record.updated_at_unix_ms = now_ms(clock);
  HALVEX_TRY_VOID(write_json(fs, uri, record));
  MutationReceipt receipt = make_receipt(record.memory_id, "apply", record.revision, false);
  return std::pair{std::move(record), std::move(receipt)};
}

// No state check is made here: any state may move to `target`, and the expected revision is the
// only guard.
Result<MutationReceipt, base::Failure> transition_memory(pellor::PellorFs& fs, std::string_view memory_id,
                                                         uint64_t expected_revision, std::string_view operation,
                                                         MemoryState target, const base::Clock& clock) {
  const std::string uri = memory_uri(memory_id);
  HALVEX_TRY(MemoryRecord record, read_json<MemoryRecord>(fs, uri));
  HALVEX_TRY_VOID(require_revision(record, expected_revision));
  record.state = target;
  record.revision += 1;
  record.updated_at_unix_ms = now_ms(clock);
  HALVEX_TRY_VOID(write_json(fs, uri, record));
  // The receipt carries the bumped revision, which the caller must pass as expected_revision on
  // its next mutation of this memory.
  return make_receipt(std::string(memory_id), operation, record.revision, false);
}

Result<MemoryRecord, base::Failure> get_memory(const pellor::PellorFs& fs, std::string_view memory_id,
                                               const base::Clock& clock) {
  // A blank id is refused before hashing; otherwise it would name a well-formed but meaningless
  // file.
  if (is_blank(memory_id)) return err(std::string(kMemoryIdRequiredMessage));
  HALVEX_TRY(MemoryRecord record, read_json<MemoryRecord>(fs, memory_uri(memory_id)));
  // As in list_memories, the effective state is applied to the returned copy only and is never
  // stored.
  if (record.expires_at_unix_ms) record.state = effective_state(record, now_ms(clock));
  return record;
}

}  // namespace halvex::governance
