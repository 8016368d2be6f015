// Memory, episode, receipt and skill operations: the governance steps under
// the Store lock, with the refresh of the dense projections where a write
// changes what search sees.
#include "governance/governance.h"
#include "runtime/runtime.h"

namespace halvex {

namespace {

// Failures of the step carry the request's id; the code comes from their
// kind (a text alone is a bad argument).
template <class T, class E>
RuntimeResult<T> domain(Result<T, E> r, const std::string& request_id) {
  // On success the value is moved out unchanged. Only the error is rewrapped, so each step's own
  // answer type passes through to the caller as it is.
  if (r.ok()) return std::move(r).value();
  return Err{RuntimeError::domain(std::move(r).error(), request_id)};
}

// Overload for steps that answer no value: a Result<void, E> has no value to move, so success
// becomes an empty RuntimeResult<void>.
template <class E>
RuntimeResult<void> domain(Result<void, E> r, const std::string& request_id) {
  if (r.ok()) return {};
  return Err{RuntimeError::domain(std::move(r).error(), request_id)};
}

// Runs the refresh after a step that succeeded. Its record is stored, so
// the step answers success whatever the refresh meets: a projection that
// could not be written is logged, and given its vector by the heal where a
// later operation begins (or the next start).
template <class T>
RuntimeResult<T> refreshed(RuntimeResult<T> r, Store& store, base::LastingFailure& degraded,
                           const base::Clock& clock) {
  // A failed step never starts a refresh, so a refused write leaves the projections as they were.
  // The refresh's own status is dropped with the void cast, and r goes back exactly as the step
  // gave it.
  if (r.ok()) (void)runtime::refresh_governance_search(store, degraded, clock);
  return r;
}

// Chooses the scope an episode learns into from the partition key. A key that carries a
// workspace_id gives kWorkspaceScope, and any other key gives kUserScope.
std::string_view learning_scope(const Store& store) {
  return store.partition().key.workspace_id ? governance::kWorkspaceScope : governance::kUserScope;
}

}  // namespace

using MemoryAnswer = std::pair<contract::MemoryRecord, contract::MutationReceipt>;
using EpisodeAnswer = std::pair<contract::TaskEpisode, contract::MutationReceipt>;
using SkillAnswer = std::pair<contract::SkillCandidate, contract::MutationReceipt>;

// Unlike apply_memory, a proposal is answered without refresh, so the dense projections are not
// rewritten after it.
RuntimeResult<MemoryAnswer> ContextRuntime::propose_memory(const contract::MemoryProposal& proposal) {
  return with_request(proposal.meta, [&](Store& store) -> RuntimeResult<MemoryAnswer> {
    return domain(governance::propose_memory(store.fs(), proposal, *clock_), proposal.meta.request_id);
  });
}

// expected_revision and user_confirmed go to governance::apply_memory as given. Any refusal they
// cause is that step's error, which domain tags with meta.request_id. Only a success goes on to
// refresh.
RuntimeResult<MemoryAnswer> ContextRuntime::apply_memory(const contract::RequestMeta& meta, const std::string& memory_id,
                                                         uint64_t expected_revision, bool user_confirmed) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<MemoryAnswer> {
    return refreshed(domain(governance::apply_memory(store.fs(), memory_id, expected_revision, user_confirmed, *clock_),
                            meta.request_id),
                     store, projections_degraded_, *clock_);
  });
}

// Archive and delete share governance::transition_memory and differ only in the action word and
// the target state: Archived here, Tombstoned in delete_memory. Neither runs refresh afterwards.
RuntimeResult<contract::MutationReceipt> ContextRuntime::archive_memory(const contract::RequestMeta& meta,
                                                                        const std::string& memory_id,
                                                                        uint64_t expected_revision) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<contract::MutationReceipt> {
    return domain(governance::transition_memory(store.fs(), memory_id, expected_revision, "archive",
                                                contract::MemoryState::Archived, *clock_),
                  meta.request_id);
  });
}

// Same path as archive_memory with "delete" and MemoryState::Tombstoned. The expected_revision
// check is left to transition_memory.
RuntimeResult<contract::MutationReceipt> ContextRuntime::delete_memory(const contract::RequestMeta& meta,
                                                                       const std::string& memory_id,
                                                                       uint64_t expected_revision) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<contract::MutationReceipt> {
    return domain(governance::transition_memory(store.fs(), memory_id, expected_revision, "delete",
                                                contract::MemoryState::Tombstoned, *clock_),
                  meta.request_id);
  });
}

// list_memories is handed one clock reading in milliseconds, taken once per call. get_memory is
// handed the clock itself.
RuntimeResult<std::vector<contract::MemoryRecord>> ContextRuntime::list_memories(const contract::RequestMeta& meta) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<std::vector<contract::MemoryRecord>> {
    return domain(governance::list_memories(store.fs(), clock_->now_unix_ms()), meta.request_id);
  });
}

RuntimeResult<contract::MemoryRecord> ContextRuntime::get_memory(const contract::RequestMeta& meta,
                                                                 const std::string& memory_id) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<contract::MemoryRecord> {
    return domain(governance::get_memory(store.fs(), memory_id, *clock_), meta.request_id);
  });
}

// The idempotency_key and the scope from learning_scope go to governance::commit_episode. A
// committed episode is followed by refresh, like apply_memory.
RuntimeResult<EpisodeAnswer> ContextRuntime::commit_episode(const contract::EpisodeCommand& command) {
  return with_request(command.meta, [&](Store& store) -> RuntimeResult<EpisodeAnswer> {
    return refreshed(domain(governance::commit_episode(store.fs(), command.episode, command.idempotency_key,
                                                       learning_scope(store), *clock_),
                            command.meta.request_id),
                     store, projections_degraded_, *clock_);
  });
}

// Use and outcome receipts are recorded without refresh, and their listings read the store
// directly. Neither the recording nor the listing step is given a clock.
RuntimeResult<contract::MutationReceipt> ContextRuntime::record_use(const contract::UseCommand& command) {
  return with_request(command.meta, [&](Store& store) -> RuntimeResult<contract::MutationReceipt> {
    return domain(governance::record_use(store.fs(), command.receipt), command.meta.request_id);
  });
}

RuntimeResult<std::vector<contract::UseReceipt>> ContextRuntime::list_uses(const contract::RequestMeta& meta) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<std::vector<contract::UseReceipt>> {
    return domain(governance::list_use_receipts(store.fs()), meta.request_id);
  });
}

RuntimeResult<contract::MutationReceipt> ContextRuntime::record_outcome(const contract::OutcomeCommand& command) {
  return with_request(command.meta, [&](Store& store) -> RuntimeResult<contract::MutationReceipt> {
    return domain(governance::record_outcome(store.fs(), command.receipt), command.meta.request_id);
  });
}

RuntimeResult<std::vector<contract::OutcomeReceipt>> ContextRuntime::list_outcomes(const contract::RequestMeta& meta) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<std::vector<contract::OutcomeReceipt>> {
    return domain(governance::list_outcome_receipts(store.fs()), meta.request_id);
  });
}

// Unlike propose_memory, the skill proposal step is given no clock. Like it, the proposal runs no
// refresh.
RuntimeResult<SkillAnswer> ContextRuntime::propose_skill_candidate(const contract::SkillCandidateProposal& proposal) {
  return with_request(proposal.meta, [&](Store& store) -> RuntimeResult<SkillAnswer> {
    return domain(governance::propose_skill_candidate(store.fs(), proposal), proposal.meta.request_id);
  });
}

// Of the skill steps, evaluation and projection are followed by refresh. Proposal and decision are
// not.
RuntimeResult<SkillAnswer> ContextRuntime::record_skill_evaluation(const contract::EvalCommand& command) {
  return with_request(command.meta, [&](Store& store) -> RuntimeResult<SkillAnswer> {
    return refreshed(domain(governance::record_skill_evaluation(store.fs(), command.report), command.meta.request_id),
                     store, projections_degraded_, *clock_);
  });
}

// approve and user_confirmed are passed on as given, with expected_revision, to
// governance::decide_skill_candidate. The decision takes no clock and no refresh follows it.
RuntimeResult<SkillAnswer> ContextRuntime::decide_skill_candidate(const contract::RequestMeta& meta,
                                                                  const std::string& candidate_id,
                                                                  uint64_t expected_revision, bool user_confirmed,
                                                                  bool approve) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<SkillAnswer> {
    return domain(governance::decide_skill_candidate(store.fs(), candidate_id, expected_revision, user_confirmed,
                                                     approve),
                  meta.request_id);
  });
}

RuntimeResult<std::vector<contract::SkillCandidate>> ContextRuntime::list_skill_candidates(
    const contract::RequestMeta& meta) {
  return with_request(meta, [&](Store& store) -> RuntimeResult<std::vector<contract::SkillCandidate>> {
    return domain(governance::list_skill_candidates(store.fs()), meta.request_id);
  });
}

// With T = void, refreshed wraps the void overload of domain. A successful projection answers an
// empty result once refresh has run.
RuntimeResult<void> ContextRuntime::project_skill(const contract::SkillProjectionCommand& command) {
  return with_request(command.meta, [&](Store& store) -> RuntimeResult<void> {
    return refreshed(domain(governance::project_skill(store.fs(), command.projection), command.meta.request_id),
                     store, projections_degraded_, *clock_);
  });
}

}  // namespace halvex
