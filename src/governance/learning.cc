// Learning from repeated success, and the skill candidate rules.
#include <algorithm>
#include <string>

#include "base/hash.h"
#include "base/text.h"
#include "governance/governance.h"

namespace halvex::governance {

namespace {

// Starts a signature built from back-quoted literals instead of the whole normalised intent.
constexpr std::string_view kLiteralsPrefix = "literals:";
// A learned memory's id and a learned candidate's id are these prefixes plus the digest of the
// signature, so each signature has at most one of each.
constexpr std::string_view kLearnedMemoryPrefix = "mem-learned-";
constexpr std::string_view kLearnedCandidatePrefix = "skill-candidate-learned-";
constexpr std::string_view kLearnedContentPrefix = "Repeated successful task pattern, pending user confirmation: ";
constexpr std::string_view kLearnedSubjectPrefix = "task-pattern:";
constexpr std::string_view kLearnedTitlePrefix = "Repeatable workflow for ";
constexpr std::string_view kLearnedBodyPrefix = "Use the workflow evidenced by episodes ";
constexpr std::string_view kLearnedBodySuffix = " when the same task intent recurs.";
// The kind given to each evaluation case in a learned report, one case per matching episode.
constexpr std::string_view kReplayCaseKind = "host_attested_replay";

bool is_blank(std::string_view text) { return base::trim(text).empty(); }

// Sorts, then drops adjacent repeats: ["b", "a", "b"] becomes ["a", "b"].
void sort_distinct(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// The memory starts conflicted rather than active, a state apply_memory accepts, so it needs a
// user's apply; its content keeps the trigger's trimmed intent as written, not the normalised
// form, and its subject carries the pattern digest.
MemoryRecord learned_memory(const std::string& pattern_digest, std::string_view learning_scope,
                            const TaskEpisode& trigger, std::vector<contract::EvidenceRef> evidence, uint64_t now) {
  MemoryRecord record;
  record.memory_id = std::string(kLearnedMemoryPrefix) + pattern_digest;
  record.kind = MemoryKind::EpisodicLesson;
  record.state = MemoryState::Conflicted;
  record.content = std::string(kLearnedContentPrefix) + std::string(base::trim(trigger.intent));
  record.scope = std::string(learning_scope);
  record.subject = std::string(kLearnedSubjectPrefix) + pattern_digest;
  record.activation = contract::MemoryActivation::Automatic;
  record.revision = 1;
  record.authority = 0.5f;
  record.freshness = 1.0f;
  record.sensitive = false;
  record.verified = false;
  record.created_at_unix_ms = now;
  record.updated_at_unix_ms = now;
  record.supports = std::move(evidence);
  return record;
}

MutationReceipt make_receipt(std::string entity_id, std::string_view operation, uint64_t revision, bool replay) {
  return MutationReceipt{std::move(entity_id), std::string(operation), revision, replay};
}

}  // namespace

// ---- Learning ----

std::string normalize_intent(std::string_view text) {
  // Runs of white space collapse to one space and the ends are dropped: "  Fix   The\tBug " gives
  // "fix the bug".
  std::string joined;
  for (std::string_view word : base::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return base::to_lowercase(joined);
}

// Every back-tick starts a new piece and the odd-numbered pieces are the literals: "run `make`
// then `Test`" splits into "run ", "make", " then ", "Test", "", giving literals "make" and "test"
// and the signature "literals:make", NUL, "test".
std::string learning_signature(std::string_view intent) {
  std::vector<std::string> literals;
  size_t start = 0;
  for (size_t index = 0;; ++index) {
    size_t tick = intent.find('`', start);
    // With no further tick the count is npos, so the piece runs to the end; an unclosed tick, as
    // in "a `b", still makes "b" a literal.
    std::string_view piece = intent.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
    if (index % 2 == 1) {
      std::string literal = normalize_intent(piece);
      // A literal that normalises to nothing, as in "``" or "`  `", is not counted.
      if (!literal.empty()) literals.push_back(std::move(literal));
    }
    if (tick == std::string_view::npos) break;
    start = tick + 1;
  }
  // Repeats collapse first, so "`x` and `X`" leaves a single literal and falls back to the whole
  // normalised intent.
  sort_distinct(literals);
  if (literals.size() >= 2) return std::string(kLiteralsPrefix) + base::join(literals, std::string_view("\0", 1));
  return normalize_intent(intent);
}

// `outcome` maps names to JSON values; only the boolean true counts, so a string "true" or the
// number 1 is not a success.
bool episode_succeeded(const TaskEpisode& episode) {
  if (!episode.host_attested) return false;
  auto found = episode.outcome.find("succeeded");
  return found != episode.outcome.end() && found->second.is_bool() && found->second.as_bool();
}

Status learn_from_repeated_success(pellor::PellorFs& fs, std::string_view learning_scope,
                                   const TaskEpisode& episode, const base::Clock& clock) {
  // Failed or unattested episodes, and intents that normalise to nothing, never trigger learning.
  if (!episode_succeeded(episode)) return {};
  const std::string signature = learning_signature(episode.intent);
  if (signature.empty()) return {};

  // Every episode in the partition is read on each successful commit; one unreadable episode fails
  // the whole listing and so the learning.
  HALVEX_TRY(std::vector<TaskEpisode> episodes, list_episodes(fs));
  std::vector<TaskEpisode> matching;
  for (TaskEpisode& stored : episodes) {
    // Stored episodes get their signature computed again from their intent, so signatures are
    // never stored.
    if (episode_succeeded(stored) && learning_signature(stored.intent) == signature) {
      matching.push_back(std::move(stored));
    }
  }
  // Sorted by id so that equal ids sit together and unique drops the repeats: one episode seen
  // twice counts once, and two distinct ids are needed to go on.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const TaskEpisode& a, const TaskEpisode& b) { return a.episode_id < b.episode_id; });
  matching.erase(std::unique(matching.begin(), matching.end(),
                             [](const TaskEpisode& a, const TaskEpisode& b) { return a.episode_id == b.episode_id; }),
                 matching.end());
  if (matching.size() < 2) return {};

  std::vector<contract::EvidenceRef> evidence;
  std::vector<std::string> episode_ids;
  for (const TaskEpisode& match : matching) {
    contract::EvidenceRef ref;
    ref.kind = contract::EvidenceKind::TaskEpisode;
    ref.source_id = match.episode_id;
    // Pins the exact content of the episode as it was read, by the SHA-256 of its compact JSON.
    ref.revision_or_digest = "sha256:" + base::sha256_hex(contract::to_json_compact(match));
    ref.locator = "session://" + match.session_id;
    // The clock is read once for each reference.
    ref.observed_at_unix_ms = now_ms(clock);
    evidence.push_back(std::move(ref));
    episode_ids.push_back(match.episode_id);
  }
  // Every episode with this signature maps to the same memory and candidate paths, which is what
  // makes each learned record be written once.
  const std::string pattern_digest = digest(signature);

  const std::string memory_uri = entity_uri(kMemoriesDir, std::string(kLearnedMemoryPrefix) + pattern_digest);
  HALVEX_TRY(std::optional<MemoryRecord> memory, read_optional<MemoryRecord>(fs, memory_uri));
  // A stored learned memory is left as it is: the user may have applied,
  // archived or deleted it since.
  if (!memory) {
    HALVEX_TRY_VOID(write_json(
        fs, memory_uri, learned_memory(pattern_digest, learning_scope, episode, std::move(evidence), now_ms(clock))));
  }

  SkillCandidate candidate;
  candidate.candidate_id = std::string(kLearnedCandidatePrefix) + pattern_digest;
  const std::string candidate_uri = entity_uri(kSkillCandidatesDir, candidate.candidate_id);
  HALVEX_TRY(std::optional<SkillCandidate> stored, read_optional<SkillCandidate>(fs, candidate_uri));
  // An existing learned candidate, in any state, ends the learning, even when the memory was only
  // just written.
  if (stored) return {};

  // Written straight as evaluated at revision 2, the revision a proposed candidate (revision 1)
  // reaches after one record_skill_evaluation, so decide_skill_candidate expects 2; its id does
  // not come from skill_candidate_id.
  candidate.state = contract::SkillCandidateState::Evaluated;
  candidate.revision = 2;
  candidate.title = std::string(kLearnedTitlePrefix) + std::string(base::trim(episode.intent));
  // The ids appear sorted, joined by ", ".
  candidate.body = std::string(kLearnedBodyPrefix) + base::join(episode_ids, ", ") + std::string(kLearnedBodySuffix);
  candidate.episode_ids = episode_ids;

  EvalReport report;
  report.candidate_id = candidate.candidate_id;
  for (const TaskEpisode& match : matching) {
    report.cases.push_back(contract::EvalCase{match.episode_id, std::string(kReplayCaseKind), match.intent,
                                              match.acceptance});
  }
  // Every case counts as passed and none as failed, and the report is marked host-attested.
  report.passed = static_cast<uint32_t>(report.cases.size());
  report.failed = 0;
  report.host_attested = true;

  // The report goes first: a failure between the two writes leaves no
  // evaluated candidate without its report, and the next matching commit,
  // finding no candidate, writes both.
  HALVEX_TRY_VOID(write_json(fs, entity_uri(kSkillEvaluationsDir, report.candidate_id), report));
  HALVEX_TRY_VOID(write_json(fs, candidate_uri, candidate));
  return {};
}

// ---- Skill candidates ----

std::string skill_candidate_id(std::string_view title, std::string_view body, std::vector<std::string> episode_ids) {
  // Sorting and deduplicating first keeps the order and repeats of ids from changing the id:
  // ["e2", "e1", "e2"] joins as "e1", NUL, "e2".
  sort_distinct(episode_ids);
  std::string text(title);
  text += '\0';
  text += body;
  text += '\0';
  text += base::join(episode_ids, std::string_view("\0", 1));
  return "skill-candidate-" + digest(text);
}

Result<std::pair<SkillCandidate, MutationReceipt>> propose_skill_candidate(pellor::PellorFs& fs,
                                                                            const SkillCandidateProposal& proposal) {
  // The partition is validated before any other check.
  if (auto valid = proposal.meta.partition.validate(); !valid.ok()) return err(valid.error().message);
  if (is_blank(proposal.title) || is_blank(proposal.body)) return err(std::string(kSkillRequiredMessage));
  std::vector<std::string> episode_ids = proposal.episode_ids;
  sort_distinct(episode_ids);
  // Ids are deduplicated before counting, so ["e1", "e1"] is one episode and is refused unless the
  // user asked explicitly.
  if (episode_ids.size() <= 1 && !proposal.explicit_user_request) return err(std::string(kSkillEpisodesMessage));

  // The id comes from title, body and episodes only, so the same proposal sent again is a replay,
  // and proposals that differ only in failure modes or tools replay the first one.
  std::string id = skill_candidate_id(proposal.title, proposal.body, episode_ids);
  const std::string uri = entity_uri(kSkillCandidatesDir, id);
  HALVEX_TRY(std::optional<SkillCandidate> stored, read_optional<SkillCandidate>(fs, uri));
  // The stored candidate is answered whatever state it has reached since, with a receipt naming
  // revision 1 and replay true.
  if (stored) return std::pair{std::move(*stored), make_receipt(std::move(id), "propose_skill", 1, true)};

  SkillCandidate candidate;
  candidate.candidate_id = id;
  candidate.state = contract::SkillCandidateState::Candidate;
  candidate.revision = 1;
  candidate.title = proposal.title;
  candidate.body = proposal.body;
  candidate.episode_ids = std::move(episode_ids);
  candidate.failure_modes = proposal.failure_modes;
  candidate.tools = proposal.tools;
  HALVEX_TRY_VOID(write_json(fs, uri, candidate));
  return std::pair{std::move(candidate), make_receipt(std::move(id), "propose_skill", 1, false)};
}

Result<std::pair<SkillCandidate, MutationReceipt>, base::Failure> record_skill_evaluation(pellor::PellorFs& fs,
                                                                                           const EvalReport& report) {
  // Checked before the candidate is read.
  if (!report.host_attested || report.cases.empty()) return err(std::string(kSkillEvaluationMessage));
  const std::string uri = entity_uri(kSkillCandidatesDir, report.candidate_id);
  HALVEX_TRY(SkillCandidate candidate, read_json<SkillCandidate>(fs, uri));
  // An evaluated or decided candidate is refused, so a second report is never written over the
  // first.
  if (candidate.state != contract::SkillCandidateState::Candidate) {
    return err(std::string(kSkillEvaluateStateMessage));
  }
  // The report first, so an evaluated candidate never lacks its report; if
  // the candidate's write fails, the evaluation can simply be sent again.
  HALVEX_TRY_VOID(write_json(fs, entity_uri(kSkillEvaluationsDir, report.candidate_id), report));
  candidate.state = contract::SkillCandidateState::Evaluated;
  // From 1 to 2 for a freshly proposed candidate.
  candidate.revision += 1;
  HALVEX_TRY_VOID(write_json(fs, uri, candidate));
  MutationReceipt receipt = make_receipt(candidate.candidate_id, "evaluate_skill", candidate.revision, false);
  return std::pair{std::move(candidate), std::move(receipt)};
}

Result<std::pair<SkillCandidate, MutationReceipt>, base::Failure> decide_skill_candidate(
    pellor::PellorFs& fs, std::string_view candidate_id, uint64_t expected_revision, bool user_confirmed,
    bool approve) {
  // Confirmation is checked before anything is read.
  if (!user_confirmed) return err(std::string(kSkillConfirmMessage));
  const std::string uri = entity_uri(kSkillCandidatesDir, candidate_id);
  HALVEX_TRY(SkillCandidate candidate, read_json<SkillCandidate>(fs, uri));
  // The revision is compared before the state, so a stale revision reports a Conflict even when
  // the state is also wrong.
  if (candidate.revision != expected_revision) {
    return Err{base::Failure{base::FailureKind::Conflict, "skill candidate revision conflict: expected " +
                                                              std::to_string(expected_revision) + ", actual " +
                                                              std::to_string(candidate.revision)}};
  }
  if (candidate.state != contract::SkillCandidateState::Evaluated) return err(std::string(kSkillDecideStateMessage));
  // Approved and rejected candidates are no longer evaluated, so a later decision on them is
  // refused at the state check.
  candidate.state = approve ? contract::SkillCandidateState::Approved : contract::SkillCandidateState::Rejected;
  candidate.revision += 1;
  HALVEX_TRY_VOID(write_json(fs, uri, candidate));
  MutationReceipt receipt =
      make_receipt(candidate.candidate_id, approve ? "approve_skill" : "reject_skill", candidate.revision, false);
  return std::pair{std::move(candidate), std::move(receipt)};
}

Status project_skill(pellor::PellorFs& fs, const SkillProjection& projection) {
  if (is_blank(projection.skill_id) || is_blank(projection.version) || is_blank(projection.digest)) {
    return err(std::string(kSkillProjectionMessage));
  }
  // The file is named by skill_id alone, so each new version replaces the one before.
  return write_json(fs, entity_uri(kSkillProjectionsDir, projection.skill_id), projection);
}

}  // namespace halvex::governance
