/*
 * Exercises the governance layer against a real on-disk partition. It covers memory records, task
 * episodes, use and outcome receipts, recall ledgers, learned patterns and skill candidates, each
 * stored as a JSON file under pellor/. Each test builds a fresh Partition, drives the public calls
 * with a pinned ManualClock, and checks both the returned record or MutationReceipt and the bytes
 * on disk. Refusals are checked by comparing whole-tree snapshots taken before and after, so a
 * refused call must write nothing at all. Helpers at the top build proposals, episodes and
 * receipts with fixed defaults, which individual cases then mutate.
 */
#include "governance/governance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/hash.h"
#include "contract/json.h"
#include "support/owner_keys.h"
#include "support/scratch_dir.h"

namespace halvex::governance {
namespace {

using contract::EvalCase;
using contract::EvidenceKind;
using contract::MemoryActivation;
using contract::RecallLedgerEntry;
using contract::SkillCandidateState;
using contract::Value;
using halvex::testing::ScratchDir;

// Each error_text overload turns a status or result into comparable text. A success gives "<ok>",
// so a failed EXPECT_EQ shows that the call unexpectedly succeeded. A failure gives the plain
// error string.
std::string error_text(const Status& s) { return s.ok() ? std::string("<ok>") : s.error(); }
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}
// Chosen for results whose error is a base::Failure, so the comparison sees only the message text
// and not the kind.
template <class T>
std::string error_text(const Result<T, base::Failure>& r) {
  return r.ok() ? std::string("<ok>") : r.error().text;
}
// The failure with its kind; a success is "<ok>".
template <class T, class E>
base::Failure failure_of(const Result<T, E>& r) {
  // A success becomes a Failure built from the "<ok>" text. Table-driven tests that compare text
  // and kind then report a clear mismatch instead of reading an error that does not exist.
  if (r.ok()) return std::string("<ok>");
  return base::Failure(r.error());
}

// A temporary partition directory with its PellorFs and a pinned clock.
struct Partition {
  // Members are initialized in declaration order, so dir must stay above fs, because the PellorFs
  // is opened inside the scratch directory. The clock starts at 1'000 ms, which is why freshly
  // proposed records show 1000 timestamps.
  ScratchDir dir;
  base::ManualClock clock{1'000};
  // value() is taken directly, so a partition that cannot be opened stops the test at construction
  // instead of yielding an unusable fs.
  pellor::PellorFs fs = pellor::PellorFs::open(halvex::testing::pellor_fs_owner(), dir / "pellor").value();

  // Relative path below pellor/ of a record's file.
  static std::string rel(std::string_view record_dir, std::string_view id) {
    std::string uri = entity_uri(record_dir, id);
    return uri.substr(std::string_view("pellor://").size());
  }
  std::string file(std::string_view record_dir, std::string_view id) const {
    return dir.read("pellor/" + rel(record_dir, id));
  }
  bool has(std::string_view record_dir, std::string_view id) const {
    return dir.exists("pellor/" + rel(record_dir, id));
  }
  // Every regular file below pellor/ with its bytes.
  std::map<std::string, std::string> snapshot() const {
    // Keys are paths relative to pellor/, and std::map keeps them sorted. Two snapshots therefore
    // compare equal only when every file and every byte match, which is how tests prove that
    // refused calls leave the tree untouched.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "pellor")) {
      if (!e.is_regular_file()) continue;
      std::string rel = std::filesystem::relative(e.path(), dir / "pellor").string();
      files[rel] = dir.read("pellor/" + rel);
    }
    return files;
  }
};

std::vector<std::string> new_files(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after) {
  // Because after is a sorted map, the returned paths come out in sorted order. That is why
  // callers sort their expected lists before comparing.
  std::vector<std::string> added;
  for (const auto& [path, bytes] : after) {
    if (!before.count(path)) added.push_back(path);
  }
  return added;
}

MemoryProposal proposal(std::string content, std::string scope = "user", std::string subject = "indent",
                        MemoryKind kind = MemoryKind::Preference) {
  // The defaults give a Preference about "indent" in scope "user" for partition app/me. Tests vary
  // content, scope, subject or kind to change the derived memory id.
  MemoryProposal p;
  p.meta.request_id = "r1";
  p.meta.partition = {"app", "me", std::nullopt};
  p.kind = kind;
  p.content = std::move(content);
  p.scope = std::move(scope);
  p.subject = std::move(subject);
  return p;
}

MemoryRecord propose(Partition& p, const MemoryProposal& proposal) {
  // Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros can only return from
  // void functions. On failure a default MemoryRecord is returned, and later checks fail on its
  // empty fields.
  auto made = propose_memory(p.fs, proposal, p.clock);
  EXPECT_TRUE(made.ok()) << error_text(made);
  return made.ok() ? made->first : MemoryRecord{};
}

MemoryRecord stored_memory(const Partition& p, std::string_view id) {
  // Reads the file directly rather than through get_memory, so it shows the stored state and not a
  // state derived from the clock, such as Stale.
  return read_json<MemoryRecord>(p.fs, entity_uri(kMemoriesDir, id)).value();
}

TaskEpisode episode(std::string session, std::string intent, Value succeeded = Value(true)) {
  // "caller-id" is expected to be replaced by commit_episode with an id derived from the session
  // and idempotency key. succeeded defaults to the boolean true, so the episode counts toward
  // learning.
  TaskEpisode e;
  e.episode_id = "caller-id";
  e.session_id = std::move(session);
  e.intent = std::move(intent);
  e.host_attested = true;
  e.acceptance = {"tests pass"};
  e.actions = {"ran it"};
  e.outcome["succeeded"] = std::move(succeeded);
  return e;
}

std::vector<RecallLedgerEntry> items(int first, int count) {
  std::vector<RecallLedgerEntry> out;
  // Builds count consecutive entries starting at item-first, each carrying its index as the
  // number. So items(2, 500) is exactly the tail of items(0, 502).
  for (int i = first; i < first + count; ++i) out.push_back({"item-" + std::to_string(i), "r", uint64_t(i)});
  return out;
}

UseReceipt use_receipt(std::string id, std::optional<std::string> session, std::vector<RecallLedgerEntry> used) {
  // Builds an attested receipt with a non-empty bundle request and a fixed observed time of 7.
  // Changing any field later makes a resend under the same id a different receipt.
  UseReceipt r;
  r.receipt_id = std::move(id);
  r.request_id = "req";
  r.bundle_request_id = "bundle";
  r.host_attested = true;
  r.used_items = std::move(used);
  r.observed_at_unix_ms = 7;
  r.session_id = std::move(session);
  return r;
}

// ---- Record store ----

TEST(GovernanceStore, EntityUriHashesTheIdByteForByte) {
  // The file name is the SHA-256 hex of the id, not the id itself, and the id is hashed exactly as
  // given, so a leading space yields a different file.
  EXPECT_EQ(entity_uri(kMemoriesDir, "a"), "pellor://user/memories/records/" + base::sha256_hex("a") + ".json");
  EXPECT_NE(entity_uri(kMemoriesDir, "a"), entity_uri(kMemoriesDir, " a"));
  EXPECT_EQ(digest("a"), base::sha256_hex("a"));
}

TEST(GovernanceStore, ProposedMemoryFileIsPrettyJsonWithNewline) {
  Partition p;
  // The expected text pins the pretty-printed form: two-space indentation, fields in declaration
  // order, floats with a decimal point, empty arrays as [] and a trailing newline.
  MemoryRecord record = propose(p, proposal("Use tabs"));
  EXPECT_EQ(p.file(kMemoriesDir, record.memory_id),
            "{\n"
            "  \"memory_id\": \"" + record.memory_id + "\",\n"
            "  \"kind\": \"preference\",\n"
            "  \"state\": \"candidate\",\n"
            "  \"content\": \"Use tabs\",\n"
            "  \"scope\": \"user\",\n"
            "  \"subject\": \"indent\",\n"
            "  \"activation\": \"explicit\",\n"
            "  \"revision\": 1,\n"
            "  \"authority\": 0.25,\n"
            "  \"freshness\": 1.0,\n"
            "  \"sensitive\": false,\n"
            "  \"verified\": false,\n"
            "  \"created_at_unix_ms\": 1000,\n"
            "  \"updated_at_unix_ms\": 1000,\n"
            "  \"supports\": [],\n"
            "  \"contradicts\": []\n"
            "}\n");
  // The id is "mem-" plus the hash of kind name, scope, subject and content joined by NUL bytes.
  // The explicit length 31 (10 + 1 + 4 + 1 + 6 + 1 + 8) is needed because a plain literal would
  // stop at the first NUL.
  EXPECT_EQ(record.memory_id,
            "mem-" + base::sha256_hex(std::string("Preference\0user\0indent\0Use tabs", 31)));
}

TEST(GovernanceStore, ListingMissingEmptyAndForeignFiles) {
  Partition p;
  // A records directory that does not exist yet lists as empty rather than failing.
  EXPECT_TRUE(list_memories(p.fs, 0).value().empty()) << "missing directory";
  p.dir.mkdir("pellor/user/memories/records");
  EXPECT_TRUE(list_memories(p.fs, 0).value().empty()) << "empty directory";

  MemoryRecord record = propose(p, proposal("Use tabs"));
  // A dot-file is skipped even though it is not JSON, while the dot-directory below it is walked.
  // Its copy of the record is therefore listed too, bringing the count to 2.
  p.dir.write("pellor/user/memories/records/.notes", "not json");
  p.dir.write("pellor/user/memories/records/.hidden/inner.json", p.file(kMemoriesDir, record.memory_id));
  auto listed = list_memories(p.fs, 0);
  ASSERT_TRUE(listed.ok()) << error_text(listed);
  ASSERT_EQ(listed->size(), 2u) << "hidden files are skipped, hidden directories walked";

  // A visible non-JSON file makes the whole listing fail. The error carries the parser's own text
  // followed by kNotARecordHint.
  p.dir.write("pellor/user/memories/records/notes.txt", "not json");
  auto reader = contract::from_json_text<MemoryRecord>("not json");
  EXPECT_EQ(error_text(list_memories(p.fs, 0)),
            "corrupt repository record pellor://user/memories/records/notes.txt: " + reader.error().text() +
                std::string(kNotARecordHint));
}

TEST(GovernanceStore, ListingFailsUnlessTheDirectoryIsMissing) {
  Partition p;
  // A record directory that leads out of the partition is not "no records".
  ScratchDir outside;
  p.dir.mkdir("pellor/session");
  // The symlink points at a directory outside the partition, and the listing must report the
  // escape instead of treating the directory as missing.
  std::filesystem::create_directory_symlink(outside.path(), p.dir / "pellor/session/episodes");
  EXPECT_EQ(error_text(list_episodes(p.fs)),
            "pellor URI escapes its partition through a symlink: pellor://session/episodes");
  // A file where the directory should be cannot be walked.
  p.dir.write("pellor/agent/skills/candidates", "x");
  EXPECT_FALSE(list_skill_candidates(p.fs).ok());
}

TEST(GovernanceStore, ListMemoriesDerivesStaleAndSortsStably) {
  Partition p;
  struct Case {
    std::string content;
    MemoryState stored;
    std::optional<uint64_t> expires;
    uint64_t updated;
    MemoryState listed;
  };
  const uint64_t now = 5'000;
  // Expiry derives Stale only for Active and Conflicted records whose expiry is at or before now,
  // so expires == now counts. Candidate, Archived and Tombstoned keep their state however old the
  // expiry.
  const Case cases[] = {
      {"expires now", MemoryState::Active, now, 10, MemoryState::Stale},
      {"conflicted, expired", MemoryState::Conflicted, now - 1, 10, MemoryState::Stale},
      {"not yet", MemoryState::Active, now + 1, 30, MemoryState::Active},
      {"candidate, expired", MemoryState::Candidate, 1, 20, MemoryState::Candidate},
      {"archived, expired", MemoryState::Archived, 1, 10, MemoryState::Archived},
      {"tombstoned, expired", MemoryState::Tombstoned, 1, 10, MemoryState::Tombstoned},
  };
  std::map<std::string, const Case*> by_id;
  for (const Case& c : cases) {
    MemoryRecord r = propose(p, proposal(c.content));
    r.state = c.stored;
    r.expires_at_unix_ms = c.expires;
    r.updated_at_unix_ms = c.updated;
    // The mutated record is written straight over the proposed file, to set up states that no
    // single public call reaches from a proposal.
    ASSERT_TRUE(write_json(p.fs, entity_uri(kMemoriesDir, r.memory_id), r).ok());
    by_id[r.memory_id] = &c;
  }
  auto listed = list_memories(p.fs, now).value();
  ASSERT_EQ(listed.size(), std::size(cases));
  // Newest first; equal times in file-name order.
  std::vector<std::pair<uint64_t, std::string>> keyed;
  // The sort key mirrors the listing order: newest updated_at first, then ascending file name,
  // where the file name is the SHA-256 of the id.
  for (const auto& [id, c] : by_id) keyed.emplace_back(c->updated, base::sha256_hex(id));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(base::sha256_hex(listed[i].memory_id), keyed[i].second);
    EXPECT_EQ(listed[i].state, by_id[listed[i].memory_id]->listed) << by_id[listed[i].memory_id]->content;
    // The file keeps its stored state.
    EXPECT_EQ(stored_memory(p, listed[i].memory_id).state, by_id[listed[i].memory_id]->stored);
  }
}

TEST(GovernanceStore, ReadOptionalAndLedgerLoading) {
  Partition p;
  const std::string uri = entity_uri(kSkillCandidatesDir, "c");
  // A missing record reads as an empty optional, while a present but corrupt one is an error
  // rather than an empty optional.
  EXPECT_FALSE(read_optional<SkillCandidate>(p.fs, uri).value().has_value());
  p.dir.write("pellor/" + Partition::rel(kSkillCandidatesDir, "c"), "{");
  auto reader = contract::from_json_text<SkillCandidate>("{");
  EXPECT_EQ(error_text(read_optional<SkillCandidate>(p.fs, uri)),
            "corrupt repository record " + uri + ": " + reader.error().text() + std::string(kNotARecordHint));

  // Loading the ledger of an unknown session returns an empty ledger tagged with that session. The
  // check below shows it creates no directory.
  auto ledger = load_recall_ledger(p.fs, "s1");
  ASSERT_TRUE(ledger.ok()) << error_text(ledger);
  EXPECT_EQ(*ledger, (RecallLedger{"s1", {}}));
  EXPECT_FALSE(p.dir.exists("pellor/session"));
}

// ---- Memory lifecycle ----

// One rival R (same scope and subject) and the applied memory M.
TEST(GovernanceMemory, ApplyRulesTable) {
  // A rival shares scope and subject with the applied memory. The table shows that only Active or
  // Conflicted memories count as rivals, whatever their kind, and that equal content is not
  // treated as a rival.
  struct Rival {
    std::string content;
    MemoryKind kind;
    MemoryState state;
    bool verified;
  };
  struct Case {
    const char* name;
    std::optional<Rival> rival;
    bool confirmed;
    MemoryState rival_after;  // unchanged file when equal to the rival's state and not a rival
    bool rival_rewritten;
    MemoryState applied;
  };
  // With confirmation, an unverified rival is archived and the applied memory goes Active, but a
  // verified rival forces both to Conflicted. Without confirmation, the applied memory is
  // Conflicted in every case, and the unverified rival shown here is marked Conflicted too.
  const Case cases[] = {
      {"confirmed, no rival", std::nullopt, true, MemoryState::Candidate, false, MemoryState::Active},
      {"confirmed, unverified rival", Rival{"spaces", MemoryKind::Preference, MemoryState::Active, false}, true,
       MemoryState::Archived, true, MemoryState::Active},
      {"confirmed, verified rival", Rival{"spaces", MemoryKind::Preference, MemoryState::Active, true}, true,
       MemoryState::Conflicted, true, MemoryState::Conflicted},
      {"confirmed, conflicted unverified rival", Rival{"spaces", MemoryKind::SemanticFact, MemoryState::Conflicted,
                                                       false},
       true, MemoryState::Archived, true, MemoryState::Active},
      {"unconfirmed, no rival", std::nullopt, false, MemoryState::Candidate, false, MemoryState::Conflicted},
      {"unconfirmed, unverified rival", Rival{"spaces", MemoryKind::Preference, MemoryState::Active, false}, false,
       MemoryState::Conflicted, true, MemoryState::Conflicted},
      {"candidate is no rival", Rival{"spaces", MemoryKind::Preference, MemoryState::Candidate, true}, true,
       MemoryState::Candidate, false, MemoryState::Active},
      {"archived is no rival", Rival{"spaces", MemoryKind::Preference, MemoryState::Archived, true}, true,
       MemoryState::Archived, false, MemoryState::Active},
      {"tombstoned is no rival", Rival{"spaces", MemoryKind::Preference, MemoryState::Tombstoned, true}, true,
       MemoryState::Tombstoned, false, MemoryState::Active},
      {"equal content under another kind", Rival{"Use tabs", MemoryKind::SemanticFact, MemoryState::Active, true},
       true, MemoryState::Active, false, MemoryState::Active},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Partition p;
    std::string rival_id, rival_before;
    if (c.rival) {
      MemoryRecord r = propose(p, proposal(c.rival->content, "user", "indent", c.rival->kind));
      r.state = c.rival->state;
      r.verified = c.rival->verified;
      ASSERT_TRUE(write_json(p.fs, entity_uri(kMemoriesDir, r.memory_id), r).ok());
      rival_id = r.memory_id;
      rival_before = p.file(kMemoriesDir, rival_id);
    }
    MemoryRecord m = propose(p, proposal("Use tabs"));
    // Moving the clock to 2'000 separates the apply timestamp from the 1'000 proposal time, so
    // rewritten records can be told apart by updated_at.
    p.clock.set_ms(2'000);
    auto applied = apply_memory(p.fs, m.memory_id, 1, c.confirmed, p.clock);
    ASSERT_TRUE(applied.ok()) << error_text(applied);
    EXPECT_EQ(applied->first.state, c.applied);
    EXPECT_EQ(applied->first.verified, c.confirmed);
    // Confirmation sets authority to 1.0 and verified to true. An unconfirmed apply gives 0.5, up
    // from the 0.25 a proposal starts with.
    EXPECT_EQ(applied->first.authority, c.confirmed ? 1.0f : 0.5f);
    EXPECT_EQ(applied->first.revision, 2u);
    EXPECT_EQ(applied->first.updated_at_unix_ms, 2'000u);
    // The receipt names the memory, the "apply" operation and the new revision 2, with
    // idempotent_replay false.
    EXPECT_EQ(applied->second, (MutationReceipt{m.memory_id, "apply", 2, false}));
    EXPECT_EQ(stored_memory(p, m.memory_id), applied->first);
    if (!c.rival) continue;
    MemoryRecord r = stored_memory(p, rival_id);
    EXPECT_EQ(r.state, c.rival_after);
    // A rewritten rival moves to revision 2 at the apply time, while an untouched one must keep
    // its exact bytes, not just its state.
    if (c.rival_rewritten) {
      EXPECT_EQ(r.revision, 2u);
      EXPECT_EQ(r.updated_at_unix_ms, 2'000u);
    } else {
      EXPECT_EQ(p.file(kMemoriesDir, rival_id), rival_before);
    }
  }
}

TEST(GovernanceMemory, ProposeReplayAndRefusals) {
  Partition p;
  MemoryRecord m = propose(p, proposal("Use tabs"));
  ASSERT_TRUE(apply_memory(p.fs, m.memory_id, 1, true, p.clock).ok());
  // Proposing the same content again maps to the same id, so it is reported as a replay with
  // revision 1 in the receipt. The returned record is the stored one, already Active at revision
  // 2.
  auto replay = propose_memory(p.fs, proposal("Use tabs"), p.clock);
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->second, (MutationReceipt{m.memory_id, "propose", 1, true}));
  EXPECT_EQ(replay->first.state, MemoryState::Active);
  EXPECT_EQ(replay->first.revision, 2u);

  ASSERT_TRUE(transition_memory(p.fs, m.memory_id, 2, "delete", MemoryState::Tombstoned, p.clock).ok());
  replay = propose_memory(p.fs, proposal("Use tabs"), p.clock);
  ASSERT_TRUE(replay.ok());
  // Even after deletion, the replay returns the tombstoned record rather than creating a fresh
  // candidate.
  EXPECT_EQ(replay->second, (MutationReceipt{m.memory_id, "propose", 1, true}));
  EXPECT_EQ(replay->first.state, MemoryState::Tombstoned) << "a replay does not revive a deleted memory";

  EXPECT_NE(propose(p, proposal(" Use tabs")).memory_id, m.memory_id) << "content is not trimmed";

  MemoryProposal bad_partition = proposal("x");
  bad_partition.meta.partition.app_id = "";
  struct Case {
    MemoryProposal proposal;
    std::string error;
  };
  // Content, scope and subject must each hold non-whitespace, and U+3000 counts as whitespace. NUL
  // bytes in scope or subject get their own message, and the explicit lengths keep those NULs
  // inside the strings.
  const Case cases[] = {
      {proposal(" \t"), std::string(kMemoryRequiredMessage)},
      {proposal("x", "\u3000"), std::string(kMemoryRequiredMessage)},
      {proposal("x", "user", "   "), std::string(kMemoryRequiredMessage)},
      {proposal("x", std::string("a\0b", 3)), std::string(contract::kMemoryNulMessage)},
      {proposal("x", "user", std::string("s\0", 2)), std::string(contract::kMemoryNulMessage)},
      {bad_partition, "app_id must contain between 1 and 256 bytes"},
  };
  auto before = p.snapshot();
  // Each refusal is checked by text, then the snapshot proves that none of them wrote a file.
  for (const Case& c : cases) EXPECT_EQ(error_text(propose_memory(p.fs, c.proposal, p.clock)), c.error);
  EXPECT_EQ(p.snapshot(), before);
}

TEST(GovernanceMemory, RevisionStateAndMissingErrors) {
  Partition p;
  MemoryRecord m = propose(p, proposal("Use tabs"));
  ASSERT_TRUE(apply_memory(p.fs, m.memory_id, 1, true, p.clock).ok());
  const std::string missing = "mem-missing";
  const std::string missing_text = "not found: " + entity_uri(kMemoriesDir, missing);
  using base::FailureKind;
  struct Case {
    const char* name;
    std::function<base::Failure()> run;
    FailureKind kind;
    std::string error;
  };
  // The first case shows the revision check runs before the state check: revision 5 against actual
  // 2 reports a Conflict, even though an Active memory could not be applied anyway.
  const Case cases[] = {
      {"wrong revision and wrong state", [&] { return failure_of(apply_memory(p.fs, m.memory_id, 5, true, p.clock)); },
       FailureKind::Conflict, "memory revision conflict: expected 5, actual 2"},
      {"right revision, active", [&] { return failure_of(apply_memory(p.fs, m.memory_id, 2, true, p.clock)); },
       FailureKind::Unknown, "memory " + m.memory_id + " cannot be applied from its current state"},
      {"archive with a stale revision",
       [&] { return failure_of(transition_memory(p.fs, m.memory_id, 1, "archive", MemoryState::Archived, p.clock)); },
       FailureKind::Conflict, "memory revision conflict: expected 1, actual 2"},
      {"apply missing", [&] { return failure_of(apply_memory(p.fs, missing, 1, true, p.clock)); },
       FailureKind::Missing, missing_text},
      {"delete missing",
       [&] { return failure_of(transition_memory(p.fs, missing, 1, "delete", MemoryState::Tombstoned, p.clock)); },
       FailureKind::Missing, missing_text},
      {"get missing", [&] { return failure_of(get_memory(p.fs, missing, p.clock)); }, FailureKind::Missing,
       missing_text},
      {"get blank", [&] { return failure_of(get_memory(p.fs, " \n", p.clock)); }, FailureKind::Unknown,
       std::string(kMemoryIdRequiredMessage)},
  };
  // Missing ids report FailureKind::Missing with the record URI. A blank id is refused with kind
  // Unknown and its own message.
  auto before = p.snapshot();
  for (const Case& c : cases) {
    const base::Failure failure = c.run();
    EXPECT_EQ(failure.text, c.error) << c.name;
    EXPECT_EQ(failure.kind, c.kind) << c.name;
  }
  EXPECT_EQ(p.snapshot(), before);
}

TEST(GovernanceMemory, TransitionsAndExpiry) {
  Partition p;
  MemoryProposal expiring = proposal("Use tabs");
  // The expiry is set at 3'000 and the clock is moved to exactly 3'000 below, so the memory is
  // already expired when read.
  expiring.expires_at_unix_ms = 3'000;
  MemoryRecord m = propose(p, expiring);
  ASSERT_TRUE(apply_memory(p.fs, m.memory_id, 1, true, p.clock).ok());
  p.clock.set_ms(3'000);
  auto got = get_memory(p.fs, m.memory_id, p.clock);
  ASSERT_TRUE(got.ok()) << error_text(got);
  // get_memory derives Stale on read while the stored file stays Active, and the apply that
  // follows is refused.
  EXPECT_EQ(got->state, MemoryState::Stale);
  EXPECT_EQ(stored_memory(p, m.memory_id).state, MemoryState::Active);
  EXPECT_EQ(error_text(apply_memory(p.fs, m.memory_id, 2, true, p.clock)),
            "memory " + m.memory_id + " cannot be applied from its current state");

  // Delete works on the expired memory at revision 2, and archive then works on the tombstoned
  // one. Each step bumps the revision by one: 2 to 3, then 3 to 4.
  auto deleted = transition_memory(p.fs, m.memory_id, 2, "delete", MemoryState::Tombstoned, p.clock);
  EXPECT_EQ(deleted.value(), (MutationReceipt{m.memory_id, "delete", 3, false}));
  auto archived = transition_memory(p.fs, m.memory_id, 3, "archive", MemoryState::Archived, p.clock);
  EXPECT_EQ(archived.value(), (MutationReceipt{m.memory_id, "archive", 4, false}));
  EXPECT_EQ(get_memory(p.fs, m.memory_id, p.clock).value().state, MemoryState::Archived);
}

// ---- Episodes and receipts ----

TEST(GovernanceEpisodes, CommitIdsReplaysAndRefusals) {
  Partition p;
  auto first = commit_episode(p.fs, episode("s1", "build"), "k1", kUserScope, p.clock);
  ASSERT_TRUE(first.ok()) << error_text(first);
  // The episode id hashes session and idempotency key joined by a NUL, 5 bytes for "s1", NUL,
  // "k1". The same hash names the idempotency file, whose content is the id as a JSON string plus
  // a newline.
  const std::string id = "episode-" + base::sha256_hex(std::string("s1\0k1", 5));
  EXPECT_EQ(first->first.episode_id, id) << "the caller's id is replaced";
  EXPECT_EQ(first->second, (MutationReceipt{id, "commit_episode", 1, false}));
  EXPECT_EQ(p.file(kIdempotencyDir, base::sha256_hex(std::string("s1\0k1", 5))), "\"" + id + "\"\n");
  EXPECT_EQ(read_json<TaskEpisode>(p.fs, entity_uri(kEpisodesDir, id)).value(), first->first);

  auto before = p.snapshot();
  // A replay with the same session and key returns the first episode unchanged, even though the
  // intent differs, and writes no file.
  auto replay = commit_episode(p.fs, episode("s1", "something else"), "k1", kUserScope, p.clock);
  ASSERT_TRUE(replay.ok()) << error_text(replay);
  EXPECT_EQ(replay->first, first->first);
  EXPECT_EQ(replay->second, (MutationReceipt{id, "commit_episode", 1, true}));
  EXPECT_EQ(p.snapshot(), before);

  // Changing the session, or adding a trailing space to the key, yields a new id, so keys are not
  // trimmed.
  EXPECT_NE(commit_episode(p.fs, episode("s2", "build"), "k1", kUserScope, p.clock).value().first.episode_id, id);
  EXPECT_NE(commit_episode(p.fs, episode("s1", "build"), "k1 ", kUserScope, p.clock).value().first.episode_id, id);

  TaskEpisode unattested = episode("s1", "build");
  unattested.host_attested = false;
  TaskEpisode bare = episode("s3", "");
  bare.evidence.clear();
  // An empty intent and no evidence are accepted. A blank session, a blank key or an unattested
  // episode are refused without writing.
  EXPECT_TRUE(commit_episode(p.fs, bare, "k", kUserScope, p.clock).ok()) << "no evidence, empty intent";
  before = p.snapshot();
  EXPECT_EQ(error_text(commit_episode(p.fs, episode("  ", "build"), "k9", kUserScope, p.clock)),
            kEpisodeRequiredMessage);
  EXPECT_EQ(error_text(commit_episode(p.fs, episode("s1", "build"), "\t", kUserScope, p.clock)),
            kEpisodeRequiredMessage);
  EXPECT_EQ(error_text(commit_episode(p.fs, unattested, "k9", kUserScope, p.clock)), kEpisodeAttestedMessage);
  EXPECT_EQ(p.snapshot(), before);
}

TEST(GovernanceEpisodes, LearningRunsAgainOnReplay) {
  Partition p;
  ASSERT_TRUE(commit_episode(p.fs, episode("s1", "deploy the app"), "k1", kUserScope, p.clock).ok());
  ASSERT_TRUE(commit_episode(p.fs, episode("s1", "Deploy  the APP"), "k2", kUserScope, p.clock).ok());
  // The two intents differ only in case and spacing, so they share one normalized signature.
  // Together they produce the learned memory whose id embeds the digest of that signature.
  const std::string learned = "mem-learned-" + digest("deploy the app");
  ASSERT_TRUE(p.has(kMemoriesDir, learned));
  // Removing the user tree deletes the learned memory, and the replay of key k2 must still run
  // learning and write it again.
  std::filesystem::remove_all(p.dir / "pellor/user");
  ASSERT_TRUE(commit_episode(p.fs, episode("s1", "ignored"), "k2", kUserScope, p.clock).value().second.idempotent_replay);
  EXPECT_TRUE(p.has(kMemoriesDir, learned));
}

TEST(GovernanceReceipts, UseReceiptsAndLedger) {
  Partition p;
  const UseReceipt r = use_receipt("u1", "s1", items(0, 2));
  // The second identical send is an idempotent replay and, as the ledger check shows, appends
  // nothing.
  EXPECT_EQ(record_use(p.fs, r).value(), (MutationReceipt{"u1", "record_use", 1, false}));
  EXPECT_EQ(record_use(p.fs, r).value(), (MutationReceipt{"u1", "record_use", 1, true}));
  EXPECT_EQ(load_recall_ledger(p.fs, "s1").value().entries, items(0, 2)) << "a replay appends nothing";
  UseReceipt changed = r;
  changed.observed_at_unix_ms = 8;
  // The same receipt id with any field changed is refused as a different receipt rather than
  // replayed.
  EXPECT_EQ(error_text(record_use(p.fs, changed)), kUseDifferentMessage);

  UseReceipt no_session = use_receipt("u2", std::nullopt, items(0, 1));
  UseReceipt no_items = use_receipt("u3", "s1", {});
  UseReceipt blank_bundle = use_receipt("u3", "s1", items(0, 1));
  blank_bundle.bundle_request_id = " ";
  UseReceipt unattested = use_receipt("u3", "s1", items(0, 1));
  unattested.host_attested = false;
  auto before = p.snapshot();
  ASSERT_TRUE(record_use(p.fs, no_session).ok());
  // A receipt without a session stores only its own file, and no ledger is created.
  EXPECT_EQ(new_files(before, p.snapshot()), std::vector<std::string>{Partition::rel(kUsesDir, "u2")})
      << "no ledger without a session";

  before = p.snapshot();
  EXPECT_EQ(error_text(record_use(p.fs, no_items)), kUseRequiredMessage);
  EXPECT_EQ(error_text(record_use(p.fs, blank_bundle)), kUseRequiredMessage);
  EXPECT_EQ(error_text(record_use(p.fs, unattested)), kUseAttestedMessage);
  // A session of only spaces is refused with its own message, distinct from the missing-field
  // message used for empty items or a blank bundle request.
  EXPECT_EQ(error_text(record_use(p.fs, use_receipt("u3", "  ", items(0, 1)))), kUseSessionMessage);
  EXPECT_EQ(p.snapshot(), before) << "refused receipts write nothing";
}

TEST(GovernanceReceipts, LedgerKeepsTheNewest500) {
  Partition p;
  // 499 plus 3 entries make 502, and only the newest 500 survive, items 2 through 501. A single
  // receipt of 600 keeps items 100 through 599.
  ASSERT_TRUE(record_use(p.fs, use_receipt("u1", "s1", items(0, 499))).ok());
  ASSERT_TRUE(record_use(p.fs, use_receipt("u2", "s1", items(499, 3))).ok());
  EXPECT_EQ(load_recall_ledger(p.fs, "s1").value().entries, items(2, 500));
  ASSERT_TRUE(record_use(p.fs, use_receipt("u3", "s2", items(0, 600))).ok());
  EXPECT_EQ(load_recall_ledger(p.fs, "s2").value().entries, items(100, 500));
}

TEST(GovernanceReceipts, FailedLedgerUpdateStoresNoReceipt) {
  Partition p;
  const std::string ledger_uri = entity_uri(kRecallLedgersDir, "s1");
  // A stored ledger whose session field is blank makes the update fail, and the receipt must not
  // be stored ahead of its ledger entries.
  ASSERT_TRUE(write_json(p.fs, ledger_uri, RecallLedger{" ", items(0, 1)}).ok());
  const UseReceipt r = use_receipt("u1", "s1", items(1, 1));
  EXPECT_EQ(error_text(record_use(p.fs, r)), kLedgerSessionMessage);
  EXPECT_FALSE(p.has(kUsesDir, "u1"));
  // Once the ledger is sound, the retry records the receipt and the items.
  ASSERT_TRUE(write_json(p.fs, ledger_uri, RecallLedger{"s1", items(0, 1)}).ok());
  EXPECT_EQ(record_use(p.fs, r).value(), (MutationReceipt{"u1", "record_use", 1, false}));
  EXPECT_EQ(load_recall_ledger(p.fs, "s1").value().entries, items(0, 2));
}

TEST(GovernanceReceipts, OutcomeReceipts) {
  Partition p;
  auto outcome = [](std::string id, std::optional<std::string> bundle, std::optional<std::string> skill) {
    OutcomeReceipt r;
    r.receipt_id = std::move(id);
    r.request_id = "req";
    r.bundle_id = std::move(bundle);
    r.skill_digest = std::move(skill);
    r.host_attested = true;
    r.succeeded = true;
    r.metrics = {{"a", 1.0}, {"b", 2.5}};
    r.corrections = {"x", "y"};
    return r;
  };
  EXPECT_EQ(record_outcome(p.fs, outcome("o1", std::nullopt, "sha")).value(),
            (MutationReceipt{"o1", "record_outcome", 1, false}));
  // An empty-string bundle id still counts as a target, because presence rather than content is
  // checked.
  EXPECT_TRUE(record_outcome(p.fs, outcome("o2", "", std::nullopt)).ok()) << "an empty bundle id is present";
  // The resent JSON omits bundle_id and lists metrics in another key order, yet it matches the
  // stored receipt and is a replay. Reversing corrections, below, gives a different receipt, so
  // list order matters where map order does not.
  auto resent = contract::from_json_text<OutcomeReceipt>(
      R"({"receipt_id":"o1","request_id":"req","skill_digest":"sha","host_attested":true,"succeeded":true,)"
      R"("metrics":{"b":2.5,"a":1},"corrections":["x","y"]})");
  EXPECT_EQ(record_outcome(p.fs, resent.value()).value(), (MutationReceipt{"o1", "record_outcome", 1, true}));
  OutcomeReceipt reordered = outcome("o1", std::nullopt, "sha");
  reordered.corrections = {"y", "x"};
  OutcomeReceipt unattested = outcome("o3", "b", std::nullopt);
  unattested.host_attested = false;
  auto before = p.snapshot();
  EXPECT_EQ(error_text(record_outcome(p.fs, reordered)), kOutcomeDifferentMessage);
  EXPECT_EQ(error_text(record_outcome(p.fs, outcome("o3", std::nullopt, std::nullopt))), kOutcomeTargetMessage);
  EXPECT_EQ(error_text(record_outcome(p.fs, outcome(" ", "b", std::nullopt))), kOutcomeRequiredMessage);
  EXPECT_EQ(error_text(record_outcome(p.fs, unattested)), kOutcomeAttestedMessage);
  EXPECT_EQ(p.snapshot(), before);
  // Only o1 and o2 were ever stored; the refused calls added nothing.
  EXPECT_EQ(list_outcome_receipts(p.fs).value().size(), 2u);
}

// ---- Learning ----

TEST(GovernanceLearning, SignatureTable) {
  const std::string nul(1, '\0');
  struct Case {
    std::string intent;
    std::string signature;
  };
  // Intents are lowercased, with whitespace runs collapsed and trimmed. With at least two distinct
  // backtick literals, the signature becomes "literals:" plus the sorted, deduplicated, normalized
  // literals joined by NUL. A single literal, equal literals or empty literals leave the
  // normalized intent. An unclosed trailing backtick still yields a literal, and Greek capitals
  // lowercase letter by letter, so the last letter stays σ.
  const Case cases[] = {
      {"Run the   Tests\tnow ", "run the tests now"},
      {"  run THE tests\nnow", "run the tests now"},
      {"run `make test` and `make lint`", "literals:make lint" + nul + "make test"},
      {"`make lint` then `make test` please", "literals:make lint" + nul + "make test"},
      {"` Make   Lint ` and `make test` and `MAKE LINT`", "literals:make lint" + nul + "make test"},
      {"run `make test` now", "run `make test` now"},
      {"`a` and `a`", "`a` and `a`"},
      {"`a`b`c`", "literals:a" + nul + "c"},
      {"x `a` y `b", "literals:a" + nul + "b"},
      {"`` and ` `", "`` and ` `"},
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},
      {" \t\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(learning_signature(c.intent), c.signature) << c.intent;
  // U+2003 counts as whitespace for normalization, just like ASCII spaces.
  EXPECT_EQ(normalize_intent("ΟΔΟΣ\u2003X"), "οδος x");
}

TEST(GovernanceLearning, SucceededNeedsTheBooleanTrue) {
  struct Case {
    const char* name;
    std::optional<Value> succeeded;
    bool attested;
    bool expected;
  };
  // Only an attested episode whose outcome holds the boolean true counts. The string "true", the
  // number 1 or a missing field do not.
  const Case cases[] = {
      {"boolean true", Value(true), true, true},
      {"not attested", Value(true), false, false},
      {"boolean false", Value(false), true, false},
      {"text true", Value("true"), true, false},
      {"number 1", Value(1), true, false},
      {"missing", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    TaskEpisode e = episode("s", "x");
    e.outcome.clear();
    if (c.succeeded) e.outcome["succeeded"] = *c.succeeded;
    e.host_attested = c.attested;
    EXPECT_EQ(episode_succeeded(e), c.expected) << c.name;
  }
}

TEST(GovernanceLearning, OnlySucceededEpisodesCount) {
  Partition p;
  ASSERT_TRUE(commit_episode(p.fs, episode("s1", "ship it"), "k1", kWorkspaceScope, p.clock).ok());
  auto before = p.snapshot();
  // These two commits are stored but not counted as successes, so the first episode stays alone
  // and nothing is learned. The four new files are two episodes and their two idempotency keys.
  ASSERT_TRUE(commit_episode(p.fs, episode("s1", "ship it", Value("true")), "k2", kWorkspaceScope, p.clock).ok());
  ASSERT_TRUE(commit_episode(p.fs, episode("s1", "ship it", Value(false)), "k3", kWorkspaceScope, p.clock).ok());
  EXPECT_EQ(new_files(before, p.snapshot()).size(), 4u) << "two episodes with their keys, nothing learned";
  // The second success comes from another session with different spacing. The learned memory takes
  // the scope passed to commit_episode and quotes this latest intent as written, double space
  // included.
  ASSERT_TRUE(commit_episode(p.fs, episode("s2", "Ship  it"), "k1", kWorkspaceScope, p.clock).ok());
  MemoryRecord learned = stored_memory(p, "mem-learned-" + digest("ship it"));
  EXPECT_EQ(learned.scope, "workspace");
  EXPECT_EQ(learned.content, "Repeated successful task pattern, pending user confirmation: Ship  it");
}

TEST(GovernanceLearning, MissingCandidateIsWrittenBesideAnExistingMemory) {
  Partition p;
  ASSERT_TRUE(commit_episode(p.fs, episode("s1", "ship it"), "k1", kUserScope, p.clock).ok());
  ASSERT_TRUE(commit_episode(p.fs, episode("s1", "ship it"), "k2", kUserScope, p.clock).ok());
  const std::string memory_id = "mem-learned-" + digest("ship it");
  const std::string candidate_id = "skill-candidate-learned-" + digest("ship it");
  // Applying the learned memory moves it off its first revision, so its bytes can show whether the
  // third commit rewrites it.
  ASSERT_TRUE(apply_memory(p.fs, memory_id, 1, true, p.clock).ok());
  const std::string memory_bytes = p.file(kMemoriesDir, memory_id);
  std::filesystem::remove_all(p.dir / "pellor/agent");
  // With the agent tree removed, the third success recreates the skill candidate and its
  // evaluation from all three matching episodes, while the memory file is left byte for byte.
  ASSERT_TRUE(commit_episode(p.fs, episode("s1", "ship it"), "k3", kUserScope, p.clock).ok());
  EXPECT_EQ(p.file(kMemoriesDir, memory_id), memory_bytes) << "an existing learned memory is left alone";
  auto candidate = read_json<SkillCandidate>(p.fs, entity_uri(kSkillCandidatesDir, candidate_id)).value();
  EXPECT_EQ(candidate.episode_ids.size(), 3u);
  EXPECT_EQ(read_json<EvalReport>(p.fs, entity_uri(kSkillEvaluationsDir, candidate_id)).value().passed, 3u);
}

// ---- Skills ----

SkillCandidateProposal skill(std::vector<std::string> episode_ids, bool explicit_request = false,
                             std::string title = "Release") {
  // Builds a default candidate titled "Release" for partition app/me. explicit_user_request
  // defaults to false, and in that case at least two distinct episodes are required.
  SkillCandidateProposal s;
  s.meta.request_id = "r";
  s.meta.partition = {"app", "me", std::nullopt};
  s.title = std::move(title);
  s.body = "Tag, build, publish.";
  s.episode_ids = std::move(episode_ids);
  s.explicit_user_request = explicit_request;
  return s;
}

EvalReport report_for(std::string candidate_id, uint32_t passed = 1, uint32_t failed = 0) {
  // Builds a passing, attested report with one case. The refusals below show that an unattested
  // report, or one with no cases, is rejected.
  EvalReport r;
  r.candidate_id = std::move(candidate_id);
  r.cases = {EvalCase{"c1", "manual", "do it", {"ok"}}};
  r.passed = passed;
  r.failed = failed;
  r.host_attested = true;
  return r;
}

TEST(GovernanceSkills, CandidateIdsAndReplays) {
  Partition p;
  // Episode ids are sorted and deduplicated before hashing and storing, so {"e2","e1","e1"}
  // becomes {"e1","e2"}. The id hashes title, body and ids joined by NULs: 7 + 1 + 20 + 1 + 2 + 1
  // + 2 = 34 bytes.
  auto made = propose_skill_candidate(p.fs, skill({"e2", "e1", "e1"}));
  ASSERT_TRUE(made.ok()) << error_text(made);
  const std::string id =
      "skill-candidate-" + base::sha256_hex(std::string("Release\0Tag, build, publish.\0e1\0e2", 34));
  EXPECT_EQ(made->first.candidate_id, id);
  EXPECT_EQ(made->first.episode_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(made->first.state, SkillCandidateState::Candidate);
  EXPECT_EQ(made->second, (MutationReceipt{id, "propose_skill", 1, false}));
  EXPECT_EQ(skill_candidate_id("Release", "Tag, build, publish.", {"e2", "e1"}), id);

  ASSERT_TRUE(record_skill_evaluation(p.fs, report_for(id)).ok());
  SkillCandidateProposal other_tools = skill({"e1", "e2"});
  other_tools.tools = {"git"};
  // Reproposing after evaluation is a replay. The receipt keeps revision 1, the returned candidate
  // is the stored one at revision 2, and the new tools list is ignored.
  auto replay = propose_skill_candidate(p.fs, other_tools);
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->second, (MutationReceipt{id, "propose_skill", 1, true}));
  EXPECT_EQ(replay->first.revision, 2u);
  EXPECT_TRUE(replay->first.tools.empty()) << "the stored lists stay";

  // An explicit user request allows no episodes at all. The id then hashes only title and body
  // with their trailing NUL, 29 bytes.
  auto lone = propose_skill_candidate(p.fs, skill({}, true));
  ASSERT_TRUE(lone.ok()) << error_text(lone);
  EXPECT_EQ(lone->first.candidate_id,
            "skill-candidate-" + base::sha256_hex(std::string("Release\0Tag, build, publish.\0", 29)));
  // A leading space in the title changes the id, so titles are not trimmed.
  EXPECT_NE(propose_skill_candidate(p.fs, skill({"e1", "e2"}, false, " Release")).value().first.candidate_id, id);

  SkillCandidateProposal blank_body = skill({"e1", "e2"});
  blank_body.body = "\t";
  SkillCandidateProposal bad_partition = skill({"e1", "e2"});
  bad_partition.meta.partition.principal_id = "a\nb";
  auto before = p.snapshot();
  // Duplicates collapse before counting, so {"e1","e1"} is as short as {"e1"}.
  EXPECT_EQ(error_text(propose_skill_candidate(p.fs, skill({"e1", "e1"}))), kSkillEpisodesMessage);
  EXPECT_EQ(error_text(propose_skill_candidate(p.fs, skill({"e1"}))), kSkillEpisodesMessage);
  EXPECT_EQ(error_text(propose_skill_candidate(p.fs, blank_body)), kSkillRequiredMessage);
  EXPECT_EQ(error_text(propose_skill_candidate(p.fs, skill({"e1", "e2"}, false, "  "))), kSkillRequiredMessage);
  EXPECT_EQ(error_text(propose_skill_candidate(p.fs, bad_partition)), "principal_id must not contain control characters");
  EXPECT_EQ(p.snapshot(), before);
}

TEST(GovernanceSkills, EvaluationAndDecisions) {
  Partition p;
  const std::string id = propose_skill_candidate(p.fs, skill({"e1", "e2"})).value().first.candidate_id;
  const std::string missing_text = "not found: " + entity_uri(kSkillCandidatesDir, "nope");
  EvalReport unattested = report_for(id);
  unattested.host_attested = false;
  EvalReport no_cases = report_for(id);
  no_cases.cases.clear();
  using base::FailureKind;
  struct Case {
    const char* name;
    std::function<base::Failure()> run;
    FailureKind kind;
    std::string error;
  };
  // An unconfirmed decision is refused before the id is looked up, and a missing id reports
  // Missing. A wrong revision is reported before the state, and rejecting a fresh Candidate is
  // refused.
  const Case refused[] = {
      {"not attested", [&] { return failure_of(record_skill_evaluation(p.fs, unattested)); }, FailureKind::Unknown,
       std::string(kSkillEvaluationMessage)},
      {"no cases", [&] { return failure_of(record_skill_evaluation(p.fs, no_cases)); }, FailureKind::Unknown,
       std::string(kSkillEvaluationMessage)},
      {"evaluate missing", [&] { return failure_of(record_skill_evaluation(p.fs, report_for("nope"))); },
       FailureKind::Missing, missing_text},
      {"unconfirmed, missing id", [&] { return failure_of(decide_skill_candidate(p.fs, "nope", 1, false, true)); },
       FailureKind::Unknown, std::string(kSkillConfirmMessage)},
      {"decide missing", [&] { return failure_of(decide_skill_candidate(p.fs, "nope", 1, true, true)); },
       FailureKind::Missing, missing_text},
      {"wrong revision before state", [&] { return failure_of(decide_skill_candidate(p.fs, id, 7, true, true)); },
       FailureKind::Conflict, "skill candidate revision conflict: expected 7, actual 1"},
      {"reject a candidate", [&] { return failure_of(decide_skill_candidate(p.fs, id, 1, true, false)); },
       FailureKind::Unknown, std::string(kSkillDecideStateMessage)},
  };
  auto before = p.snapshot();
  for (const Case& c : refused) {
    const base::Failure failure = c.run();
    EXPECT_EQ(failure.text, c.error) << c.name;
    EXPECT_EQ(failure.kind, c.kind) << c.name;
  }
  EXPECT_EQ(p.snapshot(), before);

  // A report with 0 passed and 5 failed is still accepted and moves the candidate to Evaluated at
  // revision 2. The report file holds exactly record_bytes of the report.
  const EvalReport report = report_for(id, 0, 5);
  auto evaluated = record_skill_evaluation(p.fs, report);
  ASSERT_TRUE(evaluated.ok()) << error_text(evaluated);
  EXPECT_EQ(evaluated->first.state, SkillCandidateState::Evaluated);
  EXPECT_EQ(evaluated->second, (MutationReceipt{id, "evaluate_skill", 2, false}));
  EXPECT_EQ(p.file(kSkillEvaluationsDir, id), record_bytes(report));
  before = p.snapshot();
  // A second evaluation of an already evaluated candidate is refused and writes nothing.
  EXPECT_EQ(error_text(record_skill_evaluation(p.fs, report_for(id))), kSkillEvaluateStateMessage);
  EXPECT_EQ(p.snapshot(), before);

  // Rejecting is allowed from Evaluated and bumps the revision to 3. A Rejected candidate cannot
  // then be approved.
  auto rejected = decide_skill_candidate(p.fs, id, 2, true, false);
  ASSERT_TRUE(rejected.ok()) << error_text(rejected);
  EXPECT_EQ(rejected->first.state, SkillCandidateState::Rejected);
  EXPECT_EQ(rejected->second, (MutationReceipt{id, "reject_skill", 3, false}));
  EXPECT_EQ(error_text(decide_skill_candidate(p.fs, id, 3, true, true)), kSkillDecideStateMessage);
}

TEST(GovernanceSkills, FailedReportLeavesTheCandidateUnevaluated) {
  Partition p;
  const std::string id = propose_skill_candidate(p.fs, skill({"e1", "e2"})).value().first.candidate_id;
  // A file where the evaluations directory belongs makes the report write fail. The candidate must
  // stay Candidate so the evaluation can be retried once the path is cleared.
  p.dir.write("pellor/agent/skills/evaluations", "a file where the directory belongs");
  EXPECT_FALSE(record_skill_evaluation(p.fs, report_for(id)).ok());
  EXPECT_EQ(read_json<SkillCandidate>(p.fs, entity_uri(kSkillCandidatesDir, id)).value().state,
            SkillCandidateState::Candidate);
  std::filesystem::remove(p.dir / "pellor/agent/skills/evaluations");
  EXPECT_TRUE(record_skill_evaluation(p.fs, report_for(id)).ok()) << "the evaluation can be sent again";
}

TEST(GovernanceSkills, ProjectionsReplaceWhateverTheVersion) {
  Partition p;
  ASSERT_TRUE(project_skill(p.fs, SkillProjection{"s", "1", "d1", {"git"}}).ok());
  // A later projection of the same skill replaces the earlier one even with a lower version, so
  // versions are not compared.
  ASSERT_TRUE(project_skill(p.fs, SkillProjection{"s", "0", "d0", {}}).ok());
  EXPECT_EQ(list_skill_projections(p.fs).value(), (std::vector<SkillProjection>{{"s", "0", "d0", {}}}));
  // A blank digest and an empty name are both refused with the same message.
  EXPECT_EQ(error_text(project_skill(p.fs, SkillProjection{"t", "1", " ", {}})), kSkillProjectionMessage);
  EXPECT_EQ(error_text(project_skill(p.fs, SkillProjection{"", "1", "d", {}})), kSkillProjectionMessage);
}

// ---- The whole road ----

TEST(GovernanceScenario, ProposeLearnApproveAndRepeat) {
  Partition p;
  MemoryRecord proposed = propose(p, proposal("Use tabs"));
  // Memory files live under user/memories/records/, are named by the SHA-256 of the id, and end
  // with a newline.
  const std::string memory_file = "user/memories/records/" + base::sha256_hex(proposed.memory_id) + ".json";
  auto files = p.snapshot();
  ASSERT_EQ(files.count(memory_file), 1u);
  EXPECT_EQ(files[memory_file].back(), '\n');

  p.clock.set_ms(2'000);
  // Two episodes in different sessions, at different times, share the same literal pair in their
  // intents, so learning fires on the second commit.
  auto e1 = commit_episode(p.fs, episode("s1", "run `make test` and `make lint`"), "k1", kUserScope, p.clock);
  ASSERT_TRUE(e1.ok()) << error_text(e1);
  auto before = p.snapshot();
  p.clock.set_ms(3'000);
  auto e2 = commit_episode(p.fs, episode("s2", "`make lint` then `make test` please"), "k2", kUserScope, p.clock);
  ASSERT_TRUE(e2.ok()) << error_text(e2);
  auto after = p.snapshot();

  // The pattern is the digest of the literal signature: 9 + 9 + 1 + 9 = 28 bytes, including the
  // NUL.
  const std::string pattern = digest(std::string("literals:make lint\0make test", 28));
  const std::string memory_id = "mem-learned-" + pattern;
  const std::string candidate_id = "skill-candidate-learned-" + pattern;
  std::vector<std::string> expected_new = {
      Partition::rel(kEpisodesDir, e2->first.episode_id),
      Partition::rel(kIdempotencyDir, digest(std::string("s2\0k2", 5))),
      Partition::rel(kMemoriesDir, memory_id),
      Partition::rel(kSkillCandidatesDir, candidate_id),
      Partition::rel(kSkillEvaluationsDir, candidate_id),
  };
  std::sort(expected_new.begin(), expected_new.end());
  // The second commit writes five files: the episode, its idempotency key, and the learned memory,
  // skill candidate and evaluation.
  EXPECT_EQ(new_files(before, after), expected_new) << "the episode, its key, and three learned records";

  // Matching order is by episode id.
  std::vector<TaskEpisode> matched = {e1->first, e2->first};
  // Learned records list their episodes in ascending episode-id order, not commit order, so the
  // expected ids are sorted the same way.
  std::sort(matched.begin(), matched.end(),
            [](const TaskEpisode& a, const TaskEpisode& b) { return a.episode_id < b.episode_id; });
  const std::vector<std::string> ids = {matched[0].episode_id, matched[1].episode_id};

  MemoryRecord learned = stored_memory(p, memory_id);
  EXPECT_EQ(learned.kind, MemoryKind::EpisodicLesson);
  // An automatically learned memory is Conflicted at authority 0.5, like an unconfirmed apply, and
  // is created at the second commit's time of 3'000.
  EXPECT_EQ(learned.state, MemoryState::Conflicted);
  EXPECT_EQ(learned.activation, MemoryActivation::Automatic);
  EXPECT_EQ(learned.content,
            "Repeated successful task pattern, pending user confirmation: `make lint` then `make test` please");
  EXPECT_EQ(learned.scope, "user");
  EXPECT_EQ(learned.subject, "task-pattern:" + pattern);
  EXPECT_EQ(learned.revision, 1u);
  EXPECT_EQ(learned.authority, 0.5f);
  EXPECT_EQ(learned.freshness, 1.0f);
  EXPECT_EQ(learned.created_at_unix_ms, 3'000u);
  ASSERT_EQ(learned.supports.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string stored = p.file(kEpisodesDir, ids[i]);
    TaskEpisode e = contract::from_json_text<TaskEpisode>(stored).value();
    EXPECT_EQ(learned.supports[i],
              (contract::EvidenceRef{EvidenceKind::TaskEpisode, ids[i],
                                     "sha256:" + base::sha256_hex(contract::to_json_compact(e)),
                                     "session://" + e.session_id, 3'000, std::nullopt}));
  }

  SkillCandidate candidate = read_json<SkillCandidate>(p.fs, entity_uri(kSkillCandidatesDir, candidate_id)).value();
  // The candidate is stored already Evaluated at revision 2. Its host-attested replay report holds
  // one passing case per episode, each built from the episode's intent and acceptance.
  EXPECT_EQ(candidate.state, SkillCandidateState::Evaluated);
  EXPECT_EQ(candidate.revision, 2u);
  EXPECT_EQ(candidate.title, "Repeatable workflow for `make lint` then `make test` please");
  EXPECT_EQ(candidate.body, "Use the workflow evidenced by episodes " + ids[0] + ", " + ids[1] +
                                " when the same task intent recurs.");
  EXPECT_EQ(candidate.episode_ids, ids);
  EvalReport report = read_json<EvalReport>(p.fs, entity_uri(kSkillEvaluationsDir, candidate_id)).value();
  EXPECT_EQ(report.passed, 2u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_TRUE(report.host_attested);
  ASSERT_EQ(report.cases.size(), 2u);
  EXPECT_EQ(report.cases[0], (EvalCase{ids[0], "host_attested_replay", matched[0].intent, {"tests pass"}}));

  // Approval with confirmation from revision 2 moves the candidate to Approved at revision 3.
  auto approved = decide_skill_candidate(p.fs, candidate_id, 2, true, true);
  ASSERT_TRUE(approved.ok()) << error_text(approved);
  EXPECT_EQ(approved->first.state, SkillCandidateState::Approved);
  EXPECT_EQ(approved->second, (MutationReceipt{candidate_id, "approve_skill", 3, false}));

  // A third matching success changes nothing already stored.
  before = p.snapshot();
  p.clock.set_ms(4'000);
  // The third intent's literals differ in case and order but normalize to the same signature. The
  // checks below show that no stored file changes and only the new episode and its key appear.
  auto e3 = commit_episode(p.fs, episode("s3", "please `MAKE TEST`, `make lint`"), "k3", kUserScope, p.clock);
  ASSERT_TRUE(e3.ok()) << error_text(e3);
  after = p.snapshot();
  for (const auto& [path, bytes] : before) EXPECT_EQ(after[path], bytes) << path;
  EXPECT_EQ(new_files(before, after).size(), 2u) << "only the third episode and its key";
}

}  // namespace
}  // namespace halvex::governance
