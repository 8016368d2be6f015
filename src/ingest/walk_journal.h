// What a resource's sync writes under the resource's root that the resource
// did not own before: each URI is noted in the resource's journal before its
// document is written, so that the run that completes the transaction knows
// what a stopped or failed run of it wrote, and removes the documents it no
// longer produces. A document no walk noted (one an agent wrote through the
// file tools) is never a sync's to remove.
//
// The journal belongs to one transaction, whose generation its first line
// holds, and goes once the transaction is complete: a journal of another
// generation is stale (its URIs were owned by the record or removed since)
// and is never read for its URIs.
//
// Locks: a WalkJournal is one sync's and goes through the partition's
// PellorFs: its calls, and read and remove, REQUIRE the Store lock
// (ContextRuntime::with_store), or sole ownership of the Store as the
// start's recovery has it. text and parse touch only their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/pellor_fs.h"
#include "storage/write_gate.h"

namespace halvex::journal {

inline constexpr std::string_view kJournalDir = "pellor://queue/walks";

// "pellor://queue/walks/{sha256 hex of the id}"
std::string journal_uri(std::string_view resource_id);

class WalkJournal {
 public:
  // The journal of the transaction `generation`, holding what an earlier run
  // of it noted below `root` (the resource's; anything else a journal holds
  // is not the walk's to sweep); nothing is written until the first note.
  // `owned`, sorted, are the URIs the resource owned before the transaction:
  // they are never noted. `fs`, `owned` and `gate` must outlive the journal.
  static Result<WalkJournal> open(pellor::PellorFs& fs, std::string_view resource_id, std::string_view root,
                                  uint64_t generation, const std::vector<std::string>& owned, const WriteGate& gate);

  // Notes `uri`, about to be written; an owned URI, or one an earlier run
  // noted, is not noted again. The gate is told "journal" before the file is
  // first written.
  Status note(const std::string& uri);
  // Every URI noted by this run or an earlier one of the transaction:
  // sorted, each once.
  std::vector<std::string> noted() const;
  // The URIs the resource owned before the transaction, sorted.
  const std::vector<std::string>& owned() const { return *owned_; }
  // Deletes the journal when there is one (the gate told "journal" first).
  Status discard();

  // The URIs below `root` that the transaction `generation` noted, from the
  // journal it left (sorted, each once); none when the journal is missing or
  // stale.
  static Result<std::vector<std::string>> read(const pellor::PellorFs& fs, std::string_view resource_id,
                                               std::string_view root, uint64_t generation);
  // Deletes the resource's journal, whatever its transaction; none there is
  // no error.
  static Status remove(pellor::PellorFs& fs, std::string_view resource_id, const WriteGate& gate);

  // The stored text of a journal, and the URIs below `root` it holds for
  // `generation` (in the order noted).
  static std::string text(uint64_t generation, const std::vector<std::string>& uris);
  static std::vector<std::string> parse(std::string_view text, uint64_t generation, std::string_view root);

 private:
  WalkJournal(pellor::PellorFs& fs, std::string uri, uint64_t generation, const std::vector<std::string>& owned,
              const WriteGate& gate)
      : fs_(&fs), uri_(std::move(uri)), generation_(generation), owned_(&owned), gate_(&gate) {}

  pellor::PellorFs* fs_;
  std::string uri_;
  uint64_t generation_;
  const std::vector<std::string>* owned_;
  const WriteGate* gate_;
  std::vector<std::string> noted_;  // in the order noted
  std::vector<std::string> earlier_;  // noted by an earlier run: sorted, each once
  std::optional<pellor::AppendFile> file_;  // open once written whole by this run
};

}  // namespace halvex::journal
