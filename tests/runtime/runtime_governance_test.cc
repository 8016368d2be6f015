// Memory, episode, receipt and skill operations of the runtime: the request
// frame around the governance steps (error codes, request ids, the lock, the
// dense refresh) and the main roads end to end on a real partition.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/hash.h"
#include "contract/json.h"
#include "governance/governance.h"
#include "runtime/runtime.h"
#include "support/scratch_dir.h"

namespace halvex {
namespace {

namespace fsys = std::filesystem;
using contract::ErrorCode;
using contract::EvidenceKind;
using contract::MemoryKind;
using contract::MemoryProposal;
using contract::MemoryRecord;
using contract::MemoryState;
using contract::MutationReceipt;
using contract::PartitionKey;
using contract::RecallLedgerEntry;
using contract::RequestMeta;
using contract::SkillCandidateState;
using contract::Value;

// The manual clock starts here, and the tests set times as offsets from it, so a stored timestamp
// or expiry can be checked exactly: a memory that expires at kStart + 100 is reported stale once
// the clock is set to kStart + 100.
constexpr uint64_t kStart = 1'000'000;

// Reads the whole file as raw bytes, so a comparison with a golden file is byte for byte. A path
// that cannot be opened gives an empty string, which is why the golden test asserts that its file
// is not empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns a result into its error message, or "<ok>" on success, so one EXPECT_EQ can check a
// refusal's text and still print something readable when the call unexpectedly succeeds.
template <class T>
std::string error_text(const RuntimeResult<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message;
}

// Each test starts on a fresh scratch partition with no provider bundle and no workspace; tests
// that need an embedder or a workspace call open() again, which replaces the partition entirely.
class RuntimeGovernanceTest : public ::testing::Test {
 protected:
  void SetUp() override { open(std::nullopt, std::nullopt); }

  // (Re)opens the runtime on a fresh data directory.
  void open(std::optional<ProviderBundle> bundle, std::optional<std::string> workspace) {
    // The old runtime is released before root_ is replaced, so the runtime never outlives the
    // scratch directory it was opened on.
    runtime_.reset();
    root_ = std::make_unique<testing::ScratchDir>();
    // The workspace becomes part of the partition key, and every request from meta() carries this
    // key; a learned memory's scope also follows it ("user" without a workspace, "workspace" with
    // one).
    key_ = PartitionKey{"app", "me", std::move(workspace)};
    ::testing::internal::CaptureStderr();
    // Standard error is captured and thrown away around the open and the initialize, so start-up
    // messages stay out of the test output.
    auto store = Store::open_partition_with_bundle(root_->path(), key_, std::move(bundle), false);
    // Both branches give a RuntimeResult: a failed open is wrapped as a domain error so the
    // assertion below prints the store's own message.
    auto rt = store.ok() ? ContextRuntime::initialize(std::move(store).value(), clock_)
                         : RuntimeResult<std::shared_ptr<ContextRuntime>>(Err{RuntimeError::domain(store.error(), {})});
    ::testing::internal::GetCapturedStderr();
    // A fatal failure here only leaves open(); runtime_ stays reset, so the test that follows
    // fails on its first use of the runtime.
    ASSERT_TRUE(rt.ok()) << rt.error().message;
    runtime_ = std::move(rt).value();
    pellor_ = runtime_->with_store([](Store& s) { return s.root(); }) + "/pellor/";
  }

  // A request in the runtime's own partition; the request id appears in every error envelope,
  // which is how the tests check that refusals carry their request's id.
  RequestMeta meta(std::string request_id = "r1") const {
    return RequestMeta{std::move(request_id), std::nullopt, std::nullopt, key_};
  }

  // The disk path of a pellor:// URI.
  std::string path(std::string_view uri) const {
    return pellor_ + std::string(uri.substr(std::string_view("pellor://").size()));
  }
  // Reads the raw bytes of a governed record by its directory and id, letting tests compare stored
  // files with golden bytes or with earlier reads.
  std::string record_file(std::string_view dir, std::string_view id) const {
    return read_file(path(governance::entity_uri(dir, id)));
  }
  bool has_record(std::string_view dir, std::string_view id) const {
    return fsys::exists(path(governance::entity_uri(dir, id)));
  }
  // Plants bytes on disk behind the runtime's back, creating parent folders as needed; the tests
  // use it to place corrupt records and records with odd ids that no runtime call would write.
  void write_file(std::string_view uri, const std::string& bytes) const {
    fsys::create_directories(fsys::path(path(uri)).parent_path());
    std::ofstream(path(uri), std::ios::binary) << bytes;
  }
  // Parses a stored record, relying on value() because the tests only call it for records the
  // runtime itself wrote.
  template <class T>
  T stored(std::string_view dir, std::string_view id) const {
    return contract::from_json_text<T>(record_file(dir, id)).value();
  }

  // Every file below pellor/ with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    if (!fsys::exists(pellor_)) return files;
    for (const auto& e : fsys::recursive_directory_iterator(pellor_)) {
      if (e.is_regular_file()) files[fsys::relative(e.path(), pellor_).string()] = read_file(e.path().string());
    }
    return files;
  }

  // The governed projections the Store holds in its id map.
  std::set<std::string> projections() {
    return runtime_->with_store([](Store& s) {
      std::set<std::string> uris;
      for (const auto& [id, uri] : s.id_map()) {
        if (uri.rfind("projection://", 0) == 0) uris.insert(uri);
      }
      return uris;
    });
  }

  // A Preference memory in user scope with subject "indent" by default; proposals with the same
  // subject compete as rivals when applied, while another subject does not.
  MemoryProposal proposal(std::string content, std::string subject = "indent") const {
    MemoryProposal p;
    p.meta = meta("r-propose");
    p.kind = MemoryKind::Preference;
    p.content = std::move(content);
    p.scope = "user";
    p.subject = std::move(subject);
    return p;
  }
  // Non-fatal on failure and returns an empty record instead, so a test keeps going and reports
  // every failed expectation.
  MemoryRecord propose(const MemoryProposal& p) {
    auto made = runtime_->propose_memory(p);
    EXPECT_TRUE(made.ok()) << error_text(made);
    return made.ok() ? made->first : MemoryRecord{};
  }
  // The revision passed must be the record's current one, or the runtime answers Conflict;
  // confirmed decides whether the apply counts as verified.
  MemoryRecord apply(const std::string& id, uint64_t revision, bool confirmed) {
    auto applied = runtime_->apply_memory(meta("r-apply"), id, revision, confirmed);
    EXPECT_TRUE(applied.ok()) << error_text(applied);
    return applied.ok() ? applied->first : MemoryRecord{};
  }

  // The episode id sent is ignored: the runtime derives the id from the session and idempotency
  // key, which the learning test checks by hashing "s1\0k1".
  contract::EpisodeCommand episode(std::string session, std::string key, std::string intent,
                                   bool succeeded = true) const {
    contract::EpisodeCommand c;
    c.meta = meta("r-commit");
    c.idempotency_key = std::move(key);
    c.episode.episode_id = "whatever the host sent";
    c.episode.session_id = std::move(session);
    c.episode.intent = std::move(intent);
    c.episode.host_attested = true;
    c.episode.acceptance = {"tests pass"};
    c.episode.outcome["succeeded"] = Value(succeeded);
    return c;
  }

  // Ledger entries item-first through item-(first+count-1), each with its index as the number, so
  // items(100, 500) is item-100 to item-599 and matches what the ledger keeps after trimming.
  static std::vector<RecallLedgerEntry> items(int first, int count) {
    std::vector<RecallLedgerEntry> out;
    for (int i = first; i < first + count; ++i) out.push_back({"item-" + std::to_string(i), "rev", uint64_t(i)});
    return out;
  }
  // A host-attested receipt with a fixed observation time of 42. Changing any field while keeping
  // the receipt id makes a later record_use report different evidence.
  contract::UseCommand use(std::string receipt_id, std::optional<std::string> session,
                           std::vector<RecallLedgerEntry> used) const {
    contract::UseCommand c;
    c.meta = meta("r-use");
    c.receipt.receipt_id = std::move(receipt_id);
    c.receipt.request_id = "req";
    c.receipt.bundle_request_id = "bundle";
    c.receipt.host_attested = true;
    c.receipt.used_items = std::move(used);
    c.receipt.observed_at_unix_ms = 42;
    c.receipt.session_id = std::move(session);
    return c;
  }
  // Loads the session's recall ledger straight from the store's files rather than through the
  // runtime; value() assumes the ledger exists.
  contract::RecallLedger ledger(std::string_view session) {
    return runtime_->with_store(
        [&](Store& s) { return governance::load_recall_ledger(s.fs(), session).value(); });
  }

  // The candidate id is derived from title, body and the distinct episode ids (duplicates dropped,
  // sorted), so {"e2","e1","e2"} and {"e1","e2"} name the same candidate.
  contract::SkillCandidateProposal skill(std::vector<std::string> episode_ids, bool explicit_request = false) const {
    contract::SkillCandidateProposal s;
    s.meta = meta("r-skill");
    s.title = "Release";
    s.body = "Tag, build, publish.";
    s.episode_ids = std::move(episode_ids);
    s.explicit_user_request = explicit_request;
    return s;
  }
  // A host-attested report with one case; it records 0 passed and 5 failed, and the candidate
  // still moves to Evaluated, so recording the evaluation does not itself judge the result.
  contract::EvalCommand evaluation(std::string candidate_id) const {
    contract::EvalCommand c;
    c.meta = meta("r-eval");
    c.report.candidate_id = std::move(candidate_id);
    c.report.cases = {contract::EvalCase{"c1", "manual", "release it", {"tagged"}}};
    c.report.passed = 0;
    c.report.failed = 5;
    c.report.host_attested = true;
    return c;
  }

  // Passed to initialize, so every timestamp the runtime stores comes from this clock and moves
  // only when a test calls set_ms.
  base::ManualClock clock_{kStart};
  std::unique_ptr<testing::ScratchDir> root_;
  PartitionKey key_;
  std::string pellor_;
  std::shared_ptr<ContextRuntime> runtime_;
};

// ---- Memories ----

TEST_F(RuntimeGovernanceTest, MemoryProposeApplyReplayAndConflict) {
  MemoryProposal p = proposal("Use tabs");
  p.evidence = {contract::EvidenceRef{EvidenceKind::UserStatement, "turn-7", "sha256:abc", std::nullopt, 900,
                                      "I prefer tabs"}};
  p.expires_at_unix_ms = 9'000'000;
  p.v2.facets = {"editor"};
  p.v2.authority_tier = contract::AuthorityTier::Human;
  // The id the runtime derives for this proposal, pinned so that any change to the derivation
  // fails here.
  const std::string id = "mem-e223cb942305d6f9b6ab784a3529d38a2577420f17c562387e888300e871306d";

  auto first = runtime_->propose_memory(p);
  ASSERT_TRUE(first.ok()) << error_text(first);
  // The receipt gives id, operation, new revision and whether the call was a replay; a first
  // proposal is revision 1 with replay false.
  EXPECT_EQ(first->second, (MutationReceipt{id, "propose", 1, false}));
  EXPECT_EQ(first->first.state, MemoryState::Candidate);
  const auto proposed = snapshot();

  // An identical proposal is a replay: the same record, replay true, and nothing written.
  auto again = runtime_->propose_memory(p);
  ASSERT_TRUE(again.ok()) << error_text(again);
  EXPECT_EQ(again->second, (MutationReceipt{id, "propose", 1, true}));
  EXPECT_EQ(again->first, first->first);
  EXPECT_EQ(snapshot(), proposed) << "a replay writes nothing";

  // The clock moves before the apply so the applied record's timestamp differs from its proposal
  // time, and both times are pinned in the golden file.
  clock_.set_ms(kStart + 500);
  auto applied = runtime_->apply_memory(meta("r-apply"), id, 1, true);
  ASSERT_TRUE(applied.ok()) << error_text(applied);
  EXPECT_EQ(applied->second, (MutationReceipt{id, "apply", 2, false}));
  // The golden file holds the applied record byte for byte; both the file on disk and the pretty
  // JSON of the answer (plus a trailing newline) must equal it.
  const std::string golden = read_file(std::string(HALVEX_SOURCE_DIR) + "/tests/runtime/data/applied_memory.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(record_file(governance::kMemoriesDir, id), golden);
  EXPECT_EQ(contract::to_json_pretty(applied->first) + "\n", golden) << "the answer is the record as written";

  // Proposing again after the apply still replays revision 1 in its receipt but answers the record
  // as it stands now: revision 2, Active.
  auto replay = runtime_->propose_memory(p);
  ASSERT_TRUE(replay.ok()) << error_text(replay);
  EXPECT_EQ(replay->second, (MutationReceipt{id, "propose", 1, true}));
  EXPECT_EQ(replay->first.revision, 2u);
  EXPECT_EQ(replay->first.state, MemoryState::Active);

  // Applying again with the old revision 1 is a Conflict carrying this call's request id;
  // retryable is false and the file keeps the golden bytes.
  auto repeated = runtime_->apply_memory(meta("r-again"), id, 1, true);
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().to_envelope(),
            (contract::ErrorEnvelope{ErrorCode::Conflict, "memory revision conflict: expected 1, actual 2", false,
                                     std::nullopt, "r-again"}));
  EXPECT_EQ(record_file(governance::kMemoriesDir, id), golden) << "a refused apply writes nothing";

  // Archive and delete advance the revision from any state, keep the file and
  // never answer a replay.
  EXPECT_EQ(runtime_->archive_memory(meta(), id, 2).value(), (MutationReceipt{id, "archive", 3, false}));
  // The first archive moved the revision to 3, so a second archive with revision 2 conflicts.
  EXPECT_EQ(runtime_->archive_memory(meta(), id, 2).error().code, ErrorCode::Conflict);
  // Delete advances to 4 and tombstones; the archive that follows at 4 brings it to Archived at 5,
  // so neither retiring step checks the state.
  EXPECT_EQ(runtime_->delete_memory(meta(), id, 3).value(), (MutationReceipt{id, "delete", 4, false}));
  EXPECT_EQ(runtime_->get_memory(meta(), id).value().state, MemoryState::Tombstoned);
  EXPECT_EQ(runtime_->archive_memory(meta(), id, 4).value(), (MutationReceipt{id, "archive", 5, false}));
  EXPECT_EQ(runtime_->get_memory(meta(), id).value().state, MemoryState::Archived);
  // From Archived, apply is refused by state, not by revision, even with the current revision 5.
  EXPECT_EQ(error_text(runtime_->apply_memory(meta(), id, 5, true)),
            "memory " + id + " cannot be applied from its current state");
  EXPECT_EQ(runtime_->propose_memory(p).value().first.state, MemoryState::Archived)
      << "proposing a retired memory again answers it as it is";
}

TEST_F(RuntimeGovernanceTest, ConfirmedApplyArchivesAnUnverifiedRival) {
  // An unconfirmed apply leaves this memory Conflicted and unverified, which makes it the rival a
  // later confirmed apply archives.
  MemoryRecord spaces = propose(proposal("Use spaces"));
  ASSERT_EQ(apply(spaces.memory_id, 1, false).state, MemoryState::Conflicted);
  // Same content but subject "wrap": its bytes are checked unchanged below, proving rivals are
  // chosen by subject.
  MemoryRecord other_subject = propose(proposal("Use spaces", "wrap"));
  ASSERT_EQ(apply(other_subject.memory_id, 1, true).state, MemoryState::Active);
  const std::string other_before = record_file(governance::kMemoriesDir, other_subject.memory_id);

  // The clock moves so the rival's updated time, kStart + 10, shows it was rewritten by the later
  // apply.
  clock_.set_ms(kStart + 10);
  MemoryRecord tabs = propose(proposal("Use tabs"));
  MemoryRecord applied = apply(tabs.memory_id, 1, true);
  EXPECT_EQ(applied.state, MemoryState::Active);
  EXPECT_TRUE(applied.verified);
  EXPECT_EQ(applied.authority, 1.0f);

  // Revisions 1 propose, 2 unconfirmed apply, 3 archive done on its behalf by the rival's apply.
  auto rival = stored<MemoryRecord>(governance::kMemoriesDir, spaces.memory_id);
  EXPECT_EQ(rival.state, MemoryState::Archived);
  EXPECT_EQ(rival.revision, 3u);
  EXPECT_EQ(rival.updated_at_unix_ms, kStart + 10);
  EXPECT_EQ(record_file(governance::kMemoriesDir, other_subject.memory_id), other_before)
      << "another subject is no rival";

  // A verified rival is not archived: both end conflicted.
  MemoryRecord tabs8 = propose(proposal("Use tabs, width 8"));
  MemoryRecord second = apply(tabs8.memory_id, 1, true);
  EXPECT_EQ(second.state, MemoryState::Conflicted);
  EXPECT_TRUE(second.verified);
  EXPECT_EQ(stored<MemoryRecord>(governance::kMemoriesDir, tabs.memory_id).state, MemoryState::Conflicted);
}

TEST_F(RuntimeGovernanceTest, ExpiredMemoriesAreReportedStale) {
  MemoryProposal expiring = proposal("Use tabs");
  // Expires at kStart + 100 while the other expires one millisecond later: with the clock at
  // kStart + 100 the first is stale and the second active, so an expiry equal to now counts as
  // expired.
  expiring.expires_at_unix_ms = kStart + 100;
  MemoryRecord m = propose(expiring);
  apply(m.memory_id, 1, true);
  MemoryProposal lasting = proposal("Wrap at 100", "wrap");
  lasting.expires_at_unix_ms = kStart + 101;
  MemoryRecord l = propose(lasting);
  apply(l.memory_id, 1, true);

  clock_.set_ms(kStart + 100);
  auto listed = runtime_->list_memories(meta());
  ASSERT_TRUE(listed.ok()) << error_text(listed);
  std::map<std::string, MemoryState> states;
  for (const MemoryRecord& r : *listed) states[r.memory_id] = r.state;
  EXPECT_EQ(states, (std::map<std::string, MemoryState>{{m.memory_id, MemoryState::Stale},
                                                         {l.memory_id, MemoryState::Active}}));
  EXPECT_EQ(runtime_->get_memory(meta(), m.memory_id).value().state, MemoryState::Stale);
  // Staleness is worked out when answering; the stored file stays Active.
  EXPECT_EQ(stored<MemoryRecord>(governance::kMemoriesDir, m.memory_id).state, MemoryState::Active)
      << "the file keeps its stored state";
  // Apply judges the stored state: an expired active memory stays refused.
  EXPECT_EQ(error_text(runtime_->apply_memory(meta(), m.memory_id, 2, true)),
            "memory " + m.memory_id + " cannot be applied from its current state");
}

TEST_F(RuntimeGovernanceTest, CorruptRecordFailsListAndApplyWithItsUri) {
  EXPECT_TRUE(runtime_->list_memories(meta()).value().empty()) << "no memory directory yet";
  MemoryRecord m = propose(proposal("Use tabs"));
  // A file in the memories folder that does not parse as a memory record, planted directly on
  // disk.
  const std::string junk = std::string(governance::kMemoriesDir) + "/junk.json";
  write_file(junk, "{\"memory_id\": 3}");
  // The parser's own error text is computed here so the expected message matches exactly, whatever
  // wording the parser uses.
  const std::string parser = contract::from_json_text<MemoryRecord>("{\"memory_id\": 3}").error().text();
  const contract::ErrorEnvelope expected{ErrorCode::InvalidArgument,
                                         "corrupt repository record " + junk + ": " + parser +
                                             std::string(governance::kNotARecordHint),
                                         false, std::nullopt, "r-bad"};
  const auto before = snapshot();

  auto listed = runtime_->list_memories(meta("r-bad"));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().to_envelope(), expected);
  // Apply fails with the same envelope as the listing, so it reads the other records of the folder
  // too, while get and archive, below, do not.
  auto applied = runtime_->apply_memory(meta("r-bad"), m.memory_id, 1, true);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().to_envelope(), expected);
  EXPECT_EQ(snapshot(), before);
  // Operations that read only their own record are unaffected.
  EXPECT_EQ(runtime_->get_memory(meta(), m.memory_id).value(), m);
  // Archive at revision 1 still succeeds and moves the record to revision 2 despite the corrupt
  // neighbour.
  EXPECT_EQ(runtime_->archive_memory(meta(), m.memory_id, 1).value().revision, 2u);
}

// ---- Errors: codes and request ids ----

// Every refusal: its code, its text, the request id it carries, and no file
// touched.
TEST_F(RuntimeGovernanceTest, RefusalsCarryTheirCodeTextAndRequestId) {
  MemoryRecord m = propose(proposal("Use tabs"));
  // A candidate proposed with two distinct episodes, kept at revision 1 and never evaluated, for
  // the decide cases below.
  const std::string candidate = runtime_->propose_skill_candidate(skill({"e1", "e2"})).value().first.candidate_id;
  // A stored memory whose id holds "not found" and "revision conflict": the
  // code follows what failed, never the words.
  const std::string odd_id = "x not found, revision conflict";
  // A copy of a real record with only its id and state changed, written with record_bytes so it is
  // stored as the runtime would store it.
  MemoryRecord odd = m;
  odd.memory_id = odd_id;
  odd.state = MemoryState::Active;
  write_file(governance::entity_uri(governance::kMemoriesDir, odd_id), governance::record_bytes(odd));
  const auto not_found = [](std::string_view dir, std::string_view id) {
    return "not found: " + governance::entity_uri(dir, id);
  };

  // A subject of spaces counts as blank.
  MemoryProposal blank_subject = proposal("x", "   ");
  MemoryProposal foreign = proposal("x");
  // Only the workspace differs from the bound partition, and that alone gives PermissionDenied.
  foreign.meta.partition.workspace_id = "w";
  MemoryProposal no_request_id = proposal("x");
  // A request id of only a space is refused, and the envelope carries an empty request id rather
  // than the blank one sent.
  no_request_id.meta.request_id = " ";
  // Duplicate episode ids count once, so {"e1","e1"} is one episode and too few for a candidate.
  contract::SkillCandidateProposal lone = skill({"e1", "e1"});
  contract::SkillCandidateProposal untitled = skill({"e1", "e2"});
  untitled.title = "\t";
  contract::EpisodeCommand keyless = episode("s1", " ", "build");
  contract::EpisodeCommand unattested = episode("s1", "k", "build");
  unattested.episode.host_attested = false;
  contract::UseCommand blank_session = use("u1", "   ", items(0, 1));
  contract::UseCommand unattested_use = use("u1", std::nullopt, items(0, 1));
  unattested_use.receipt.host_attested = false;
  contract::OutcomeCommand aimless;
  aimless.meta = meta("r-outcome");
  aimless.receipt = {"o1", "req", std::nullopt, std::nullopt, true, true, {}, {}};
  contract::EvalCommand unattested_eval = evaluation(candidate);
  unattested_eval.report.host_attested = false;
  // The digest is a single space, which counts as missing.
  contract::SkillProjectionCommand digestless{meta("r-project"), {"s", "1", " ", {}}};

  struct Case {
    const char* name;
    std::function<std::optional<RuntimeError>()> run;
    ErrorCode code;
    std::string message;
    std::optional<std::string> request_id;
  };
  // Converts any result type to an optional error so every case fits one std::function type;
  // success becomes nullopt and trips the assertion in the loop.
  auto failure = [](auto result) -> std::optional<RuntimeError> {
    if (result.ok()) return std::nullopt;
    return std::move(result).error();
  };
  // "approve unconfirmed" shows the confirmation check comes before the lookup (InvalidArgument,
  // not NotFound), and "get with a leading blank" shows ids are not trimmed: the padded id is
  // looked up as sent and not found.
  const Case cases[] = {
      // Proposals, as every operation, carry their request's id.
      {"propose memory, blank subject", [&] { return failure(runtime_->propose_memory(blank_subject)); },
       ErrorCode::InvalidArgument, "memory content, scope, and subject are required", "r-propose"},
      {"propose skill, one distinct episode", [&] { return failure(runtime_->propose_skill_candidate(lone)); },
       ErrorCode::InvalidArgument, "automatic skill candidates require at least two independent episodes",
       "r-skill"},
      {"propose skill, blank title", [&] { return failure(runtime_->propose_skill_candidate(untitled)); },
       ErrorCode::InvalidArgument, "skill candidate title and body are required", "r-skill"},
      {"propose memory, other partition", [&] { return failure(runtime_->propose_memory(foreign)); },
       ErrorCode::PermissionDenied, "request partition does not match the bound runtime partition", "r-propose"},
      {"propose memory, blank request id", [&] { return failure(runtime_->propose_memory(no_request_id)); },
       ErrorCode::InvalidArgument, "request_id is required", ""},
      // Memories.
      {"apply missing", [&] { return failure(runtime_->apply_memory(meta("r-a"), "mem-none", 1, true)); },
       ErrorCode::NotFound, not_found(governance::kMemoriesDir, "mem-none"), "r-a"},
      {"apply, wrong revision", [&] { return failure(runtime_->apply_memory(meta("r-a"), m.memory_id, 4, false)); },
       ErrorCode::Conflict, "memory revision conflict: expected 4, actual 1", "r-a"},
      {"apply, state text holding \"not found\"",
       [&] { return failure(runtime_->apply_memory(meta("r-a"), odd_id, 1, true)); }, ErrorCode::InvalidArgument,
       "memory x not found, revision conflict cannot be applied from its current state", "r-a"},
      {"archive missing", [&] { return failure(runtime_->archive_memory(meta("r-b"), "mem-none", 1)); },
       ErrorCode::NotFound, not_found(governance::kMemoriesDir, "mem-none"), "r-b"},
      {"delete, wrong revision", [&] { return failure(runtime_->delete_memory(meta("r-c"), m.memory_id, 2)); },
       ErrorCode::Conflict, "memory revision conflict: expected 2, actual 1", "r-c"},
      {"get blank", [&] { return failure(runtime_->get_memory(meta("r-d"), " \t")); }, ErrorCode::InvalidArgument,
       "memory_id is required", "r-d"},
      {"get with a leading blank", [&] { return failure(runtime_->get_memory(meta("r-d"), " " + m.memory_id)); },
       ErrorCode::NotFound, not_found(governance::kMemoriesDir, " " + m.memory_id), "r-d"},
      // Episodes and receipts.
      {"commit, blank key", [&] { return failure(runtime_->commit_episode(keyless)); }, ErrorCode::InvalidArgument,
       "episode session_id and idempotency_key are required", "r-commit"},
      {"commit, not attested", [&] { return failure(runtime_->commit_episode(unattested)); },
       ErrorCode::InvalidArgument, "task episode requires host-attested evidence", "r-commit"},
      {"use, blank session", [&] { return failure(runtime_->record_use(blank_session)); }, ErrorCode::InvalidArgument,
       "use receipt session_id must be non-empty when present", "r-use"},
      {"use, not attested", [&] { return failure(runtime_->record_use(unattested_use)); },
       ErrorCode::InvalidArgument, "use receipt must be host-attested", "r-use"},
      {"outcome, no bundle or skill", [&] { return failure(runtime_->record_outcome(aimless)); },
       ErrorCode::InvalidArgument, "outcome receipt must identify a context bundle or skill digest", "r-outcome"},
      // Skills.
      {"evaluate, not attested", [&] { return failure(runtime_->record_skill_evaluation(unattested_eval)); },
       ErrorCode::InvalidArgument, "skill evaluation must be host-attested and contain cases", "r-eval"},
      {"evaluate missing", [&] { return failure(runtime_->record_skill_evaluation(evaluation("nope"))); },
       ErrorCode::NotFound, not_found(governance::kSkillCandidatesDir, "nope"), "r-eval"},
      {"approve unconfirmed, no such id",
       [&] { return failure(runtime_->decide_skill_candidate(meta("r-dec"), "nope", 1, false, true)); },
       ErrorCode::InvalidArgument, "skill candidate decisions require explicit user confirmation", "r-dec"},
      {"approve a candidate, wrong revision",
       [&] { return failure(runtime_->decide_skill_candidate(meta("r-dec"), candidate, 5, true, true)); },
       ErrorCode::Conflict, "skill candidate revision conflict: expected 5, actual 1", "r-dec"},
      {"reject a candidate, right revision",
       [&] { return failure(runtime_->decide_skill_candidate(meta("r-dec"), candidate, 1, true, false)); },
       ErrorCode::InvalidArgument, "only evaluated skill candidates can be approved or rejected", "r-dec"},
      {"project, blank digest", [&] { return failure(runtime_->project_skill(digestless)); },
       ErrorCode::InvalidArgument, "skill projection requires id, version, and digest", "r-project"},
  };
  // Taken after the setup writes above, so only the refusals are compared.
  const auto before = snapshot();
  for (const Case& c : cases) {
    std::optional<RuntimeError> e = c.run();
    ASSERT_TRUE(e.has_value()) << c.name;
    // Every refusal is non-retryable, and its code comes from what failed, so the odd id whose
    // text holds "not found" still gives InvalidArgument.
    EXPECT_EQ(e->to_envelope(), (contract::ErrorEnvelope{c.code, c.message, false, std::nullopt, c.request_id}))
        << c.name;
  }
  EXPECT_EQ(snapshot(), before) << "no refusal writes a file";
}

// ---- Episodes, learning and skills ----

TEST_F(RuntimeGovernanceTest, RepeatedSuccessLearnsAnApprovableCandidate) {
  auto first = runtime_->commit_episode(episode("s1", "k1", "deploy the app"));
  ASSERT_TRUE(first.ok()) << error_text(first);
  // The episode id is the SHA-256 of session, NUL, key; the explicit length of 5 keeps the
  // embedded NUL in the string.
  const std::string id = "episode-" + base::sha256_hex(std::string("s1\0k1", 5));
  EXPECT_EQ(first->first.episode_id, id);
  EXPECT_EQ(first->second, (MutationReceipt{id, "commit_episode", 1, false}));
  // One success teaches nothing; no candidate exists yet.
  EXPECT_TRUE(runtime_->list_skill_candidates(meta()).value().empty());

  clock_.set_ms(kStart + 1);
  // Intent is compared after lowercasing and collapsing spaces, so "Deploy  the App" matches
  // "deploy the app" and the second success learns a candidate and a memory named by the hash of
  // that normalized text.
  ASSERT_TRUE(runtime_->commit_episode(episode("s2", "k1", "Deploy  the App")).ok());
  const std::string pattern = base::sha256_hex("deploy the app");
  const std::string learned = "skill-candidate-learned-" + pattern;
  auto listed = runtime_->list_skill_candidates(meta());
  ASSERT_TRUE(listed.ok()) << error_text(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().candidate_id, learned);
  EXPECT_EQ(listed->front().state, SkillCandidateState::Evaluated);
  // Revision 2 means the learned candidate was proposed and then evaluated as part of the commit.
  EXPECT_EQ(listed->front().revision, 2u);
  EXPECT_EQ(runtime_->get_memory(meta(), "mem-learned-" + pattern).value().scope, "user");

  // The same key with another intent is the first episode again, and nothing
  // is written (learning finds its records stored).
  const auto before = snapshot();
  // Same session and key replay the first episode whatever the new intent and outcome, and the
  // snapshot shows learning wrote nothing either.
  auto replay = runtime_->commit_episode(episode("s1", "k1", "something else entirely", false));
  ASSERT_TRUE(replay.ok()) << error_text(replay);
  EXPECT_EQ(replay->first, first->first);
  EXPECT_EQ(replay->second, (MutationReceipt{id, "commit_episode", 1, true}));
  EXPECT_EQ(snapshot(), before);
  // Keys are not trimmed: "k1 " hashes to another id and commits a new episode.
  EXPECT_NE(runtime_->commit_episode(episode("s1", "k1 ", "x")).value().first.episode_id, id)
      << "a trailing space makes another key";

  auto approved = runtime_->decide_skill_candidate(meta(), learned, 2, true, true);
  ASSERT_TRUE(approved.ok()) << error_text(approved);
  EXPECT_EQ(approved->first.state, SkillCandidateState::Approved);
  EXPECT_EQ(approved->second, (MutationReceipt{learned, "approve_skill", 3, false}));
  // After approval the candidate is no longer Evaluated, so a second decision is refused even at
  // the current revision 3.
  EXPECT_EQ(error_text(runtime_->decide_skill_candidate(meta(), learned, 3, true, false)),
            "only evaluated skill candidates can be approved or rejected");
}

TEST_F(RuntimeGovernanceTest, LearnedMemoryScopeFollowsThePartition) {
  struct Case {
    std::optional<std::string> workspace;
    const char* scope;
  };
  const Case cases[] = {{std::nullopt, "user"}, {"ws", "workspace"}};
  for (const Case& c : cases) {
    // open() gives each case a fresh partition with its own workspace, so the two cases never
    // share records.
    open(std::nullopt, c.workspace);
    // Two keys in one session are two episodes; with the same successful intent they learn the
    // memory whose scope is checked.
    ASSERT_TRUE(runtime_->commit_episode(episode("s1", "k1", "ship it")).ok());
    ASSERT_TRUE(runtime_->commit_episode(episode("s1", "k2", "ship it")).ok());
    EXPECT_EQ(stored<MemoryRecord>(governance::kMemoriesDir, "mem-learned-" + base::sha256_hex("ship it")).scope,
              c.scope);
  }
}

TEST_F(RuntimeGovernanceTest, SkillProposeEvaluateApproveAndProject) {
  auto made = runtime_->propose_skill_candidate(skill({"e2", "e1", "e2"}));
  ASSERT_TRUE(made.ok()) << error_text(made);
  const std::string id = made->first.candidate_id;
  // 34 bytes: "Release" (7), NUL, the 20-byte body, NUL, "e1", NUL, "e2", the episode ids
  // deduplicated and sorted.
  EXPECT_EQ(id, "skill-candidate-" + base::sha256_hex(std::string("Release\0Tag, build, publish.\0e1\0e2", 34)));
  EXPECT_EQ(made->second, (MutationReceipt{id, "propose_skill", 1, false}));
  contract::SkillCandidateProposal other_tools = skill({"e1", "e2"});
  other_tools.tools = {"git"};
  // Tools are not part of the id, so this is a replay and the stored candidate keeps its empty
  // tools.
  auto replay = runtime_->propose_skill_candidate(other_tools);
  ASSERT_TRUE(replay.ok()) << error_text(replay);
  EXPECT_EQ(replay->second, (MutationReceipt{id, "propose_skill", 1, true}));
  EXPECT_TRUE(replay->first.tools.empty());

  const contract::EvalCommand eval = evaluation(id);
  auto evaluated = runtime_->record_skill_evaluation(eval);
  ASSERT_TRUE(evaluated.ok()) << error_text(evaluated);
  EXPECT_EQ(evaluated->second, (MutationReceipt{id, "evaluate_skill", 2, false}));
  // The report is stored under the candidate's id in the evaluations folder, with the bytes
  // record_bytes gives.
  EXPECT_EQ(record_file(governance::kSkillEvaluationsDir, id), governance::record_bytes(eval.report));
  // Evaluation moved the candidate out of the candidate state, so a second report is refused.
  EXPECT_EQ(error_text(runtime_->record_skill_evaluation(eval)), "only candidate skills can be evaluated");

  EXPECT_EQ(runtime_->decide_skill_candidate(meta(), id, 2, true, true).value().second,
            (MutationReceipt{id, "approve_skill", 3, false}));
  EXPECT_EQ(runtime_->list_skill_candidates(meta()).value().front().state, SkillCandidateState::Approved);

  contract::SkillProjectionCommand project{meta(), {"release", "1", "d1", {"git"}}};
  ASSERT_TRUE(runtime_->project_skill(project).ok());
  // Version "0" after "1" still replaces the projection: the stored record is simply the last one
  // sent.
  project.projection = {"release", "0", "d0", {}};
  ASSERT_TRUE(runtime_->project_skill(project).ok());
  EXPECT_EQ(stored<contract::SkillProjection>(governance::kSkillProjectionsDir, "release"), project.projection);
}

// ---- Use and outcome receipts ----

TEST_F(RuntimeGovernanceTest, UseReceiptsFeedTheLedgerOnce) {
  auto recorded = runtime_->record_use(use("u-600", "s1", items(0, 600)));
  ASSERT_TRUE(recorded.ok()) << error_text(recorded);
  EXPECT_EQ(*recorded, (MutationReceipt{"u-600", "record_use", 1, false}));
  // The ledger keeps only the newest 500 entries: of items 0 to 599 it holds item-100 to item-599.
  EXPECT_EQ(ledger("s1").entries, items(100, 500)) << "the last 500 of 600";

  const auto before = snapshot();
  EXPECT_EQ(runtime_->record_use(use("u-600", "s1", items(0, 600))).value(),
            (MutationReceipt{"u-600", "record_use", 1, true}));
  EXPECT_EQ(snapshot(), before) << "a replay changes nothing, the ledger included";
  contract::UseCommand later = use("u-600", "s1", items(0, 600));
  // Same receipt id with one field changed is a conflict of evidence, not a new receipt.
  later.receipt.observed_at_unix_ms += 1;
  EXPECT_EQ(error_text(runtime_->record_use(later)), "use receipt id already contains different evidence");

  ASSERT_TRUE(runtime_->record_use(use("u-300", "s2", items(0, 300))).ok());
  ASSERT_TRUE(runtime_->record_use(use("u-250", "s2", items(300, 250))).ok());
  // 300 then 250 makes 550; the oldest 50 are dropped, leaving item-50 to item-549.
  EXPECT_EQ(ledger("s2").entries, items(50, 500)) << "the oldest 50 leave, the new 250 stand at the end";

  const auto without_session = snapshot();
  ASSERT_TRUE(runtime_->record_use(use("u-none", std::nullopt, items(0, 1))).ok());
  // Without a session only the receipt file is added, so the file count grows by exactly one.
  EXPECT_EQ(snapshot().size(), without_session.size() + 1) << "only the receipt, no ledger";

  // Listed in the order of the digests of the receipt ids.
  std::vector<std::string> ids = {"u-600", "u-300", "u-250", "u-none"};
  // Sorted by the SHA-256 hex of each id, the order the listing is expected to follow.
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return base::sha256_hex(a) < base::sha256_hex(b); });
  auto listed = runtime_->list_uses(meta());
  ASSERT_TRUE(listed.ok()) << error_text(listed);
  std::vector<std::string> listed_ids;
  for (const auto& r : *listed) listed_ids.push_back(r.receipt_id);
  EXPECT_EQ(listed_ids, ids);
}

TEST_F(RuntimeGovernanceTest, OutcomeMetricsCompareByValueAndCorrectionsByOrder) {
  EXPECT_TRUE(runtime_->list_outcomes(meta()).value().empty());
  const auto command = [&](std::string_view receipt_json) {
    contract::OutcomeCommand c;
    c.meta = meta("r-outcome");
    c.receipt = contract::from_json_text<contract::OutcomeReceipt>(receipt_json).value();
    return c;
  };
  // bundle_id is an empty string here, yet present, and the outcome is accepted.
  const std::string head = R"({"receipt_id":"o1","request_id":"req","bundle_id":"","host_attested":true,)"
                           R"("succeeded":true,)";
  EXPECT_EQ(runtime_->record_outcome(command(head + R"("metrics":{"m":1.0},"corrections":["a","b"]})")).value(),
            (MutationReceipt{"o1", "record_outcome", 1, false}));
  const auto before = snapshot();
  // 1 and 1.0 are the same metric value, so this is a replay.
  EXPECT_EQ(runtime_->record_outcome(command(head + R"("metrics":{"m":1},"corrections":["a","b"]})")).value(),
            (MutationReceipt{"o1", "record_outcome", 1, true}));
  // Corrections are compared in order, so ["b","a"] differs from ["a","b"] and is refused without
  // writing.
  EXPECT_EQ(error_text(runtime_->record_outcome(command(head + R"("metrics":{"m":1},"corrections":["b","a"]})"))),
            "outcome receipt id already contains different evidence");
  EXPECT_EQ(snapshot(), before);
  auto listed = runtime_->list_outcomes(meta());
  ASSERT_TRUE(listed.ok()) << error_text(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().metrics, (std::map<std::string, double>{{"m", 1.0}}));
}

TEST_F(RuntimeGovernanceTest, CorruptReceiptFailsItsListing) {
  ASSERT_TRUE(runtime_->record_use(use("u1", std::nullopt, items(0, 1))).ok());
  // The junk file has no .json suffix and is still read as a use receipt, so the listing fails on
  // it.
  const std::string junk = std::string(governance::kUsesDir) + "/junk";
  write_file(junk, "[]");
  auto listed = runtime_->list_uses(meta("r-list"));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(listed.error().message, "corrupt repository record " + junk + ": " +
                                        contract::from_json_text<contract::UseReceipt>("[]").error().text() +
                                        std::string(governance::kNotARecordHint));
  EXPECT_EQ(listed.error().request_id, "r-list");
}

// ---- The dense refresh ----

TEST_F(RuntimeGovernanceTest, WritesThatChangeWhatSearchSeesRefreshTheProjections) {
  // The deterministic bundle supplies an embedder; without one no projections are made.
  open(ProviderBundle::deterministic(), std::nullopt);
  EXPECT_TRUE(projections().empty());

  MemoryRecord m = propose(proposal("Use tabs"));
  EXPECT_TRUE(projections().empty()) << "no refresh after a propose";
  apply(m.memory_id, 1, true);
  const std::string memory = "projection://memory/" + m.memory_id;
  EXPECT_EQ(projections(), std::set<std::string>{memory});

  // Archiving does not refresh, so the memory's projection stays until the next refresh.
  ASSERT_TRUE(runtime_->archive_memory(meta(), m.memory_id, 2).ok());
  EXPECT_EQ(projections(), std::set<std::string>{memory}) << "no refresh after an archive";

  auto committed = runtime_->commit_episode(episode("s1", "k1", "build it", false));
  ASSERT_TRUE(committed.ok()) << error_text(committed);
  // The commit refreshes: the archived memory's projection goes and the episode's arrives, leaving
  // exactly one.
  const std::string experience = "projection://experience/" + committed->first.episode_id;
  EXPECT_EQ(projections(), std::set<std::string>{experience}) << "the archived memory left, the episode came";

  const std::string candidate = runtime_->propose_skill_candidate(skill({"e1", "e2"})).value().first.candidate_id;
  // Proposing a skill does not refresh; evaluation and projection below each add their own
  // projection.
  EXPECT_EQ(projections().size(), 1u);
  ASSERT_TRUE(runtime_->record_skill_evaluation(evaluation(candidate)).ok());
  EXPECT_EQ(projections().count("projection://skill-candidate/" + candidate), 1u);
  ASSERT_TRUE(runtime_->project_skill({meta(), {"release", "1", "d", {}}}).ok());
  EXPECT_EQ(projections().count("projection://skill/release"), 1u);
}

TEST_F(RuntimeGovernanceTest, FailedRefreshIsOneLineAndNotTheOperationsFailure) {
  const std::string junk = std::string(governance::kMemoriesDir) + "/junk.json";
  // One line on standard error, carrying the same corrupt-record text the listings give.
  const std::string degraded = "[halvex] governed dense projection degraded: corrupt repository record " + junk +
                               ": " + contract::from_json_text<MemoryRecord>("x").error().text() +
                               std::string(governance::kNotARecordHint) + "\n";
  struct Case {
    bool embedder;
    std::string log;  // without an embedder nothing is listed, so nothing fails
  };
  const Case cases[] = {{true, degraded}, {false, ""}};
  for (const Case& c : cases) {
    // Each case opens a fresh partition, so the junk file is planted anew for each.
    open(c.embedder ? std::optional(ProviderBundle::deterministic()) : std::nullopt, std::nullopt);
    write_file(junk, "x");
    ::testing::internal::CaptureStderr();
    auto committed = runtime_->commit_episode(episode("s1", "k1", "build it", false));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The commit succeeds either way: a failed refresh is only logged, never the operation's
    // error.
    ASSERT_TRUE(committed.ok()) << error_text(committed);
    EXPECT_EQ(log, c.log) << c.embedder;
  }
}

}  // namespace
}  // namespace halvex
