// The lexical index of one partition: what search needs of every indexed
// document without reading it. One SQLite database (WAL) under the
// partition's indexes/ directory, made of the parts in this directory:
// - documents: each document's URI, stable id, content digest, byte size,
//   token count and number of distinct tokens, with a checksum of the row
//   (`docs`), also held in memory; a row number is never used twice, so a
//   document written again gets a new one;
// - vocabulary: every token ever indexed, with a number (`terms`);
// - posting_lists: each token's postings, packed (posting_codec), one list
//   per batch of writes, merged by a compaction (`lists`, `counts`);
// - waiting_lists: the postings of the current transaction, until stored;
// - stored_texts: the lowered text of every document up to 16 KiB and its
//   sketch (`texts`, `sketches`; packed_text);
// - substring: the exact test of phrases and anchors, which reads the above
//   and, for larger texts, their files (text_cache);
// - health: damage met, changes of the file by another program, and
//   another program's lock on it (waited for a bounded time once, then
//   answered as a retryable error at once; the file is never removed for
//   it);
// - pending: documents whose file may have changed without their rows, or
//   without what the Store derives from it ("*": any document), written
//   durably before the change and cleared once the Store has finished the
//   document, so a crash at any point is repaired when the partition opens
//   again.
//
// Ownership: the index owns one State, the connection and everything read
// from it. An IndexedDocument, and any answer holding one, stays valid
// until the next write to the index (non-const) or heal(). Reads are const:
// they may fill the State's caches (the vocabulary's copy, the sketches,
// the large texts) but never free or move what a caller holds. A heal
// builds a new State in place of the old one, so it runs only between
// operations: while in doubt, reads fail with a text that says so (the
// operation can be run again once healed) and writes change nothing (the
// rebuild reads every document again).
//
// The database is read through SQLite's own calls, never mapped: a file
// changed under the process is damage to heal, not a fault. The caller
// serialises every use (the Store lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <experimental/propagate_const>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/test_program.h"
#include "storage/lexical/analysis.h"
#include "storage/lexical/document.h"
#include "storage/lexical/health.h"
#include "storage/operation_boundary.h"

namespace halvex {

class Store;

// Proof that the caller owns the index it opens: in the program only the
// Store can make one. An index opened beside the Store's on the same file
// would heal it under the Store (a rebuild removes the file), so nothing
// else opens one.
class LexicalIndexOwner {
 public:
  // A test program's, for an index of its own (base/test_program.h).
  explicit constexpr LexicalIndexOwner(const ::testing::UnitTest&) {}

 private:
  constexpr LexicalIndexOwner() = default;
  friend class halvex::Store;
};

class LexicalIndex {
 public:
  // Raised when the stored layout changes: an older database is rebuilt.
  static constexpr int kFormat = 6;
  // The text of a document (read as lossy UTF-8), nullopt when it does not
  // exist; any other failure is an error. It may be called from several
  // threads at once.
  using Reader = lexical_store::Reader;
  // The partition's record of its documents' contents: URI -> hex SHA-256.
  using Digests = std::unordered_map<std::string, std::string>;
  using Prepared = lexical_store::Prepared;

  ~LexicalIndex();
  LexicalIndex(const LexicalIndex&) = delete;
  LexicalIndex& operator=(const LexicalIndex&) = delete;

  // Opens the index at `path`, rebuilding it from `uris` through `read` when
  // it is missing, damaged or of another format (one "[halvex] " line on
  // `log` saying why), re-reading the documents a crash left pending, and
  // bringing it in step with `uris` (the documents it lacks are indexed, the
  // ones not listed forgotten, and those whose indexed digest is neither
  // their entry in `digests`, when they have one, nor their file's are
  // indexed again; one line on `log`). A rebuild that fails leaves the index
  // open and in doubt, as a failed heal() does.
  static Result<std::unique_ptr<LexicalIndex>> open(LexicalIndexOwner owner, const std::string& path,
                                                    const std::vector<std::string>& uris, const Digests& digests,
                                                    const Reader& read, std::FILE* log);
  // open() in two steps: load() opens the database and reads what it holds
  // (or notes why it must be rebuilt), which needs nothing of the caller and
  // can go on beside other work; open_loaded() does the rest. Another
  // program's lock on the file is waited for up to `lock_wait` where it is
  // first met; past it, the index is left closed and its file untouched:
  // reads and writes answer that another program holds its lock, and each
  // heal() tries to open it again without waiting, until one does. A
  // symbolic link at the database's path or a journal's is removed, never
  // followed, and the index rebuilt. With `above` (the partition's folder,
  // taken), the database's folder is taken by its name below it, not by its
  // path (lexical_store::Folder::take_from).
  static Result<std::unique_ptr<LexicalIndex>> load(LexicalIndexOwner owner, const std::string& path,
                                                    std::chrono::milliseconds lock_wait = lexical_store::kLockWait,
                                                    base::UniqueFd above = {});
  static Result<std::unique_ptr<LexicalIndex>> open_loaded(LexicalIndexOwner owner,
                                                           std::unique_ptr<LexicalIndex> loaded,
                                                           const std::vector<std::string>& uris,
                                                           const Digests& digests, const Reader& read,
                                                           std::FILE* log);

  // ---- Healing ----
  // Why the index must be rebuilt or opened again before it is used again,
  // empty when it is sound: a read or write met damage (its files are then
  // removed, so that a process that stops before healing rebuilds at the
  // next open), another program changed the database file or put something
  // else at its path, or another program held its lock.
  std::string doubt() const { return health_.doubt(); }
  // Whether it waits to be opened again because the disk refused to read
  // its file: a failure of the server's disk, not the index unavailable.
  bool unreadable() const { return health_.unreadable(); }
  // Whether heal() has anything to do: the index is in doubt, or it is read
  // as it stands (its files shared with another hard link that could not
  // be copied) and a write was refused since the copy was last tried.
  bool heal_due() const { return !doubt().empty() || health_.copy_due(); }
  // When in doubt, rebuilds the index from `uris` through `read` and writes
  // one "[halvex] " line on `log`; when another program held its lock, or a
  // copy of files another link shares is due, opens the same file again as
  // open() does (`digests` as there) instead. Every
  // IndexedDocument found before is freed: call it only between operations.
  // A rebuild or open that fails leaves the index in doubt (reads answer
  // why) and answers the text reads give; the next heal tries again.
  Status heal(OperationBoundary between, const std::vector<std::string>& uris, const Digests& digests,
              const Reader& read, std::FILE* log);

  // ---- Writes (each may free documents found before) ----
  // Before `uri` changes on disk outside a batch: a durable note that the
  // document's write or removal may be unfinished (its rows, and whatever
  // the caller derives from its file) until the caller release()s it. The
  // notes released since the last one are cleared in the same transaction.
  Status mark_pending(const std::string& uri);
  // mark_pending() of each of `uris`, in one transaction.
  Status mark_pending(const std::vector<std::string>& uris);
  // The caller finished what it noted of `uri`: the note is cleared by the
  // next mark_pending() or flush_released(). Until then a stop leaves it,
  // and the next open finishes the document again, which changes nothing.
  void release(const std::string& uri);
  // Clears the notes released so far, in one transaction.
  Status flush_released();
  // The single documents noted pending when the index was last opened
  // (load(), or a reopen), before they were refreshed, taken once: their
  // notes stay until released.
  std::vector<std::string> take_noted_at_open() { return std::exchange(noted_at_open_, {}); }
  // What the last open's check against the caller's list found, taken
  // once: documents indexed but not listed whose file is there (indexed
  // from that file and kept), and documents listed whose file is gone.
  struct Findings {
    std::vector<std::string> unlisted;
    std::vector<std::string> vanished;
    // Documents whose file `read` could not read (a refusal of the system,
    // a file too large), each with why: left as they were, neither indexed
    // again nor forgotten, for the caller to finish later. One document
    // never stops the open.
    std::vector<std::pair<std::string, std::string>> unread;
    // How many of the listed documents `digests` has an entry for, when
    // the check ran (a rebuild makes none).
    std::optional<size_t> with_digest;
  };
  Findings take_findings() { return std::exchange(findings_, {}); }
  static std::unique_ptr<Prepared> prepare(std::string_view uri, std::string_view text);
  // Indexes `text` (read as lossy UTF-8) as the document at `uri`, replacing
  // what was there. `prepared`, when given, is prepare(uri, text). With
  // `finished` (the caller's last step of the document, outside a batch),
  // the same transaction clears its note and those released.
  Status put(const std::string& uri, std::string_view text, const Prepared* prepared = nullptr,
             bool finished = false);
  // Forgets `uri`; `finished` as for put().
  Status remove(const std::string& uri, bool finished = false);
  // Indexes what `read` finds at `uri` now (removes it when missing).
  Status refresh(const std::string& uri, const Reader& read);
  // A batch marks every document pending, then holds one transaction until
  // end_batch, which commits it and clears the mark when `complete` and no
  // write of the batch failed (otherwise the next open rebuilds).
  Status begin_batch();
  Status end_batch(bool complete);

  // ---- Reads ----
  // Held while anything found in the index may be in use (a search holds
  // one from its start to its answer). In builds with assertions a heal,
  // or the reload that rolls back a failed write, with a view alive ends
  // the process with a message: either frees every document the view's
  // holder may read.
  class ReadView {
   public:
    explicit ReadView(const LexicalIndex& index) : views_(&index.views_) { views_->fetch_add(1); }
    ~ReadView() { views_->fetch_sub(1); }
    ReadView(const ReadView&) = delete;
    ReadView& operator=(const ReadView&) = delete;

   private:
    std::atomic<uint32_t>* views_;
  };
  // Every indexed document, in URI order.
  std::vector<const IndexedDocument*> documents() const;
  const IndexedDocument* find(std::string_view uri) const;
  size_t size() const;
  // One more than the largest ordinal in use.
  uint32_t ordinal_limit() const;
  // Changes whenever a document is added, changed or forgotten, and with
  // every heal.
  uint64_t version() const;
  // Calls `f` with every document holding `term` and its count there.
  Status postings(std::string_view term, const std::function<void(const IndexedDocument&, uint32_t)>& f) const;
  // The documents whose lowercased text holds `lowered` (exactly). With
  // `common`, the caller expects most documents to hold it: every text is
  // read unless the tokens alone give the answer. The answer is the same.
  // A text too large to be kept in the index is read with `read`.
  Result<std::vector<const IndexedDocument*>> containing(std::string_view lowered, bool common,
                                                         const Reader& read) const;
  // Where the database lives.
  const std::string& path() const { return health_.path(); }
  // Whether the file's identity comes from the connection's own descriptor
  // (lexical_store::Health::identity_from_descriptor).
  bool identity_from_descriptor() const { return health_.identity_from_descriptor(); }
  // The failures of the disk or the files under the database that reads and
  // writes met since the open, by kind (a full disk, or another).
  const base::StorageFailures& failures() const { return health_.failures(); }

 private:
  struct State;
  LexicalIndex(const std::string& path, std::chrono::milliseconds lock_wait);

  // Replaces the State by an empty one, closing the connection.
  void new_state();
  // What load() does with the new index: opens the database and notes why
  // it must be rebuilt (unusable_), or opened again (Health).
  Status examine();
  // Why the database file cannot be opened where it stands, empty when it
  // can: no file (or no folder for it), or something else in its place.
  Result<std::string> file_unusable() const;
  // Opens the database in place, its files unshared first; false when it
  // is left closed (another program's lock, a read the disk refused), else
  // why it must be rebuilt goes to unusable_.
  bool open_in_place();
  // The documents the opened database notes pending, and what they make of
  // unusable_.
  void read_pending_notes();
  // What open_loaded() does with it.
  Status settle(const std::vector<std::string>& uris, const Digests& digests, const Reader& read, std::FILE* log);
  // Opens the file another program held locked again, as load() and
  // open_loaded() do.
  Status reopen(const std::vector<std::string>& uris, const Digests& digests, const Reader& read, std::FILE* log);
  // Why an existing database is not used as it stands, told by the step
  // that failed: its open (a directory at the path), a rebuild left
  // halfway, another format, or anything met reading it (damage).
  struct OpenProblem {
    enum class Kind : uint8_t { Unopened, Interrupted, OtherFormat, Unread };
    Kind kind;
    std::string text;
  };
  Result<void, OpenProblem> open_existing();
  Status rebuild(const std::vector<std::string>& uris, const Reader& read);
  // Removes the database files and rebuilds them, with the line on `log`
  // naming `reason` (a success is told only when `tell_rebuilt`).
  Status rebuild_logged(const std::string& reason, const std::vector<std::string>& uris, const Reader& read,
                        std::FILE* log, bool tell_rebuilt = true);
  Status reconcile(const std::vector<std::string>& uris, const Digests& digests, const Reader& read,
                   std::FILE* log);
  Status transaction(const std::function<Status()>& body);
  // Rolls back what a failed transaction left in memory.
  Status reload();
  // In builds with assertions, ends the process with a message when a
  // ReadView is alive: `change` ("healed", "reloaded") is about to free
  // every document.
  void no_views_alive(const char* change) const;
  // What a write answers: nothing more once the index is damaged (the
  // rebuild takes over).
  Status after_write(Status s);
  Status settled(Status s) const { return health_.damaged() ? Status{} : s; }
  Status put_rows(const std::string& uri, std::string_view text, const Prepared* prepared = nullptr);
  // Within a write's transaction: clears the note of `uri` and those
  // released (outside a batch).
  Status clear_notes(const std::string& uri);
  Status remove_rows(const std::string& uri);
  // Stores the waiting postings as one new list per token, then, when the
  // dead postings or the lists added call for it, compacts.
  Status store_waiting();

  // Declared first: the State's connection reports to it.
  lexical_store::Health health_;
  // The ReadViews alive: a count, not a cache of the index's contents.
  mutable std::atomic<uint32_t> views_{0};
  // A const read reaches only a const State: what reads may fill is marked
  // mutable there, and nothing else.
  std::experimental::propagate_const<std::unique_ptr<State>> state_;
  // Versions of the States replaced, so version() never repeats.
  uint64_t version_base_ = 0;
  // Between load() and open_loaded(): why the file cannot be used as it is
  // (empty when it can), and the documents noted pending in it.
  std::string unusable_;
  std::vector<std::string> pending_at_open_;
  std::vector<std::string> noted_at_open_;
  Findings findings_;
  // The files copied since another hard link shared them, to be told.
  std::vector<std::string> unshared_;
  // Why the index was last told to be read as it stands (empty: it was not).
  std::string told_read_only_;
};

}  // namespace halvex
