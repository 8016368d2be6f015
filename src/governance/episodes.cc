// Task episodes, use and outcome receipts, and recall ledgers.
#include <string>

#include "base/text.h"
#include "governance/governance.h"

namespace halvex::governance {

namespace {

// A text that trims to nothing, such as "" or "  ", counts as missing in every required-field
// check below.
bool is_blank(std::string_view text) { return base::trim(text).empty(); }

// Episodes and receipts are never revised, so every receipt this file answers names revision 1;
// `replay` tells the caller whether a stored record was answered instead of a new one written.
MutationReceipt make_receipt(std::string entity_id, std::string_view operation, bool replay) {
  return MutationReceipt{std::move(entity_id), std::string(operation), 1, replay};
}

}  // namespace

Result<std::pair<TaskEpisode, MutationReceipt>, base::Failure> commit_episode(pellor::PellorFs& fs,
                                                                              TaskEpisode episode,
                                                                              std::string_view idempotency_key,
                                                                              std::string_view learning_scope,
                                                                              const base::Clock& clock) {
  // Both checks run before anything is read or written, so a refused episode touches no file.
  if (is_blank(idempotency_key) || is_blank(episode.session_id)) return err(std::string(kEpisodeRequiredMessage));
  if (!episode.host_attested) return err(std::string(kEpisodeAttestedMessage));

  // The NUL between the parts keeps pairs apart that would otherwise run together: ("ab", "c") and
  // ("a", "bc") give different digests.
  std::string key_text = episode.session_id;
  key_text += '\0';
  key_text += idempotency_key;
  const std::string key_digest = digest(key_text);
  // The same digest names both the idempotency record and, below, the episode ("episode-" +
  // digest), so one (session_id, key) pair always yields one episode id.
  const std::string key_uri = entity_uri(kIdempotencyDir, key_digest);

  auto stored_key = fs.read_record(key_uri);
  if (stored_key.ok()) {
    // The idempotency record holds just the episode id as a JSON string; a file that does not
    // parse is noted unfit and its error returned.
    HALVEX_TRY(std::string stored_id, parse_stored<std::string>(fs, key_uri, *stored_key));
    HALVEX_TRY(TaskEpisode stored, read_json<TaskEpisode>(fs, entity_uri(kEpisodesDir, stored_id)));
    // Learning runs again on a replay; it writes each learned record only once, so rerunning it is
    // harmless.
    HALVEX_TRY_VOID(learn_from_repeated_success(fs, learning_scope, stored, clock));
    // The stored episode is answered, not the caller's: fields that differ in the repeated request
    // are dropped.
    return std::pair{std::move(stored), make_receipt(std::move(stored_id), "commit_episode", true)};
  }
  // Any read failure other than a missing file ends the commit before anything is written.
  if (!pellor::is_not_found(stored_key.error())) return err(std::move(stored_key).error());

  // Whatever episode_id the caller sent is replaced by the derived one.
  episode.episode_id = "episode-" + key_digest;
  // The episode before its key: if the key write fails, a retry rewrites the same episode file
  // under the same derived id, whereas the reverse order could leave a key pointing at no episode.
  HALVEX_TRY_VOID(write_json(fs, entity_uri(kEpisodesDir, episode.episode_id), episode));
  HALVEX_TRY_VOID(write_json(fs, key_uri, episode.episode_id));
  // Both files are on disk by now, so the episode listing inside learning already counts this
  // episode.
  HALVEX_TRY_VOID(learn_from_repeated_success(fs, learning_scope, episode, clock));
  MutationReceipt receipt = make_receipt(episode.episode_id, "commit_episode", false);
  return std::pair{std::move(episode), std::move(receipt)};
}

Result<MutationReceipt> record_use(pellor::PellorFs& fs, const UseReceipt& receipt) {
  if (is_blank(receipt.receipt_id) || is_blank(receipt.request_id) || is_blank(receipt.bundle_request_id) ||
      receipt.used_items.empty()) {
    return err(std::string(kUseRequiredMessage));
  }
  if (!receipt.host_attested) return err(std::string(kUseAttestedMessage));
  // Checked before anything is written, so a refused receipt leaves no file.
  if (receipt.session_id && is_blank(*receipt.session_id)) return err(std::string(kUseSessionMessage));

  const std::string uri = entity_uri(kUsesDir, receipt.receipt_id);
  HALVEX_TRY(std::optional<UseReceipt> stored, read_optional<UseReceipt>(fs, uri));
  if (stored) {
    // A replay only when the stored receipt compares equal to the new one; a different receipt
    // under the same id is refused and nothing is written.
    if (*stored == receipt) return make_receipt(receipt.receipt_id, "record_use", true);
    return err(std::string(kUseDifferentMessage));
  }

  // The ledger first: once the receipt is stored, a retry is a replay that
  // never touches the ledger again.
  if (receipt.session_id) {
    HALVEX_TRY(RecallLedger ledger, load_recall_ledger(fs, *receipt.session_id));
    // All used items are appended in order, then the oldest are cut from the front: 498 stored
    // entries plus 5 new ones make 503, so the first 3 are erased and 500 remain.
    ledger.entries.insert(ledger.entries.end(), receipt.used_items.begin(), receipt.used_items.end());
    if (ledger.entries.size() > kRecallLedgerLimit) {
      ledger.entries.erase(ledger.entries.begin(),
                           ledger.entries.begin() + static_cast<std::ptrdiff_t>(ledger.entries.size() -
                                                                                kRecallLedgerLimit));
    }
    // Refused before any write, the ledger's and the receipt's alike.
    if (is_blank(ledger.session_id)) return err(std::string(kLedgerSessionMessage));
    HALVEX_TRY_VOID(write_json(fs, entity_uri(kRecallLedgersDir, ledger.session_id), ledger));
  }
  // Written last, after the ledger, for the reason the header gives.
  HALVEX_TRY_VOID(write_json(fs, uri, receipt));
  return make_receipt(receipt.receipt_id, "record_use", false);
}

Result<MutationReceipt> record_outcome(pellor::PellorFs& fs, const OutcomeReceipt& receipt) {
  if (is_blank(receipt.receipt_id) || is_blank(receipt.request_id)) return err(std::string(kOutcomeRequiredMessage));
  if (!receipt.host_attested) return err(std::string(kOutcomeAttestedMessage));
  // Either target is enough; only a receipt naming neither is refused.
  if (!receipt.bundle_id && !receipt.skill_digest) return err(std::string(kOutcomeTargetMessage));

  const std::string uri = entity_uri(kOutcomesDir, receipt.receipt_id);
  HALVEX_TRY(std::optional<OutcomeReceipt> stored, read_optional<OutcomeReceipt>(fs, uri));
  if (stored) {
    if (*stored == receipt) return make_receipt(receipt.receipt_id, "record_outcome", true);
    return err(std::string(kOutcomeDifferentMessage));
  }
  // Unlike record_use, no ledger is touched: the receipt file is the only write.
  HALVEX_TRY_VOID(write_json(fs, uri, receipt));
  return make_receipt(receipt.receipt_id, "record_outcome", false);
}

}  // namespace halvex::governance
