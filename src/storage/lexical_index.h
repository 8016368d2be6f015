// The lexical index of one partition: what search needs of every indexed
// document without reading it. One SQLite database (WAL) under the
// partition's indexes/ directory holds
// - docs: each document's URI, stable id, content digest, byte size, token
//   count and number of distinct tokens; a row number is never used twice,
//   so a document written again gets a new one;
// - texts: each document's lowercased text, deflated behind a sketch that
//   tells most texts a needle is not in, for the exact substring tests of
//   phrases and anchors, unless it is over 16 KiB (few documents, but most
//   of the bytes: such a text is read from its file when a test needs it);
// - terms: every token ever indexed, with a number of its own;
// - lists: a token's postings, packed: (row, count) pairs in row order, as
//   varints of the row's distance to the one before, in pieces of a page
//   or less. A token has one list per batch of writes that used it, keyed
//   (each piece) by its first row, so a write adds lists without rewriting
//   any; rows of documents written again or removed stay in the lists,
//   skipped by readers, until a compaction merges each token's lists and
//   drops them;
// - counts: what the compaction is decided on (dead postings, lists added);
// - pending: documents whose file may have changed without their index rows
//   ("*": any document), written durably before the change and cleared with
//   the rows that follow it, so a crash at any point is repaired when the
//   partition opens again.
// A missing, damaged or older database is rebuilt from the documents, and so
// is one that a read or write finds damaged, or that another program changed
// (see doubt()). At open, the documents are checked against the caller's list.
//
// Substring tests start from the tokens: a needle made of word characters
// lies within one word of a text, so the documents holding a token that
// contains it are exactly the answer; a longer needle narrows its candidates
// by the words it must touch, and only their texts are read.
//
// The document table is kept in memory as well, so a search walks it without
// a query. The database is read through SQLite's own calls, never mapped: a
// file changed under the process is damage to heal, not a fault. The caller
// serialises every use (the Store lock).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/arena.h"
#include "base/result.h"
#include "contract/search.h"

struct sqlite3;

namespace halvex {

// One indexed document as search sees it.
struct IndexedDocument {
  int64_t row = 0;
  // Dense and stable while the document stays indexed: a search's tables
  // are indexed by it.
  uint32_t ordinal = 0;
  std::string uri;
  std::string lowered_uri;
  std::string id;      // "ctx-" + hex SHA-256 of URI, NUL, text
  std::string digest;  // hex SHA-256 of the text
  uint64_t bytes = 0;  // of the text
  uint32_t length = 0;  // tokens of the text
  contract::ContextDomain domain = contract::ContextDomain::Knowledge;  // from the URI
  // Whether the URI names a directory's generated overview or abstract.
  bool overview = false;
  bool abstract = false;
};

class LexicalIndex {
 public:
  // Raised when the stored layout changes: an older database is rebuilt.
  static constexpr int kFormat = 5;
  // The text of a document (read as lossy UTF-8), nullopt when it does not
  // exist; any other failure is an error. It may be called from several
  // threads at once.
  using Reader = std::function<Result<std::optional<std::string>>(const std::string& uri)>;

  ~LexicalIndex();
  LexicalIndex(const LexicalIndex&) = delete;
  LexicalIndex& operator=(const LexicalIndex&) = delete;

  // Opens the index at `path`, rebuilding it from `uris` through `read` when
  // it is missing, damaged or of another format (one "[halvex] " line on
  // `log` saying why), re-reading the documents a crash left pending, and
  // bringing it in step with `uris` (the documents it lacks are indexed, the
  // ones not listed forgotten, with one line on `log`).
  static Result<std::unique_ptr<LexicalIndex>> open(const std::string& path, const std::vector<std::string>& uris,
                                                    const Reader& read, std::FILE* log);
  // open() in two steps: load() opens the database and reads what it holds
  // (or notes why it must be rebuilt), which needs nothing of the caller and
  // can go on beside other work; finish_open() does the rest.
  static Result<std::unique_ptr<LexicalIndex>> load(const std::string& path);
  static Result<std::unique_ptr<LexicalIndex>> finish_open(std::unique_ptr<LexicalIndex> loaded,
                                                           const std::vector<std::string>& uris, const Reader& read,
                                                           std::FILE* log);

  // ---- Healing ----
  // Why the index must be rebuilt before it is used again, empty when it is
  // sound: a read or write met damage (its files are then removed, so that a
  // process that stops before healing rebuilds at the next open), or another
  // program changed the database file. While in doubt, reads fail with a
  // text that says so and writes change nothing (the rebuild reads every
  // document again).
  std::string doubt() const;
  // When in doubt, rebuilds the index from `uris` through `read` and writes
  // one "[halvex] " line on `log`. Documents found before are no longer valid.
  Status heal(const std::vector<std::string>& uris, const Reader& read, std::FILE* log);

  // ---- Writes ----
  // Before `uri` changes on disk outside a batch: a durable note that its
  // rows may be stale until put() or remove() clears it.
  Status mark_pending(const std::string& uri);
  // What put() works out from a text before it writes (its tokens, digest
  // and id): made ahead, on any thread, it spares the writer the work.
  struct Prepared {
    std::string uri;
    size_t text_bytes = 0;     // as given
    size_t content_bytes = 0;  // read as lossy UTF-8
    std::string packed;        // lowered, of a text the index keeps
    std::string sketch;        // of that text
    std::string id;
    std::string digest;
    uint32_t length = 0;
    std::vector<std::pair<std::string, uint32_t>> counts;  // by token
    std::vector<uint64_t> hashes;                          // of the tokens, by term_hash()
  };
  static std::unique_ptr<Prepared> prepare(std::string_view uri, std::string_view text);
  static uint64_t term_hash(std::string_view term) { return std::hash<std::string_view>{}(term); }
  // Indexes `text` (read as lossy UTF-8) as the document at `uri`, replacing what was
  // there, and clears its pending note. `prepared`, when given, is
  // prepare(uri, text).
  Status put(const std::string& uri, std::string_view text, const Prepared* prepared = nullptr);
  // Forgets `uri` and clears its pending note.
  Status remove(const std::string& uri);
  // Indexes what `read` finds at `uri` now (removes it when missing).
  Status refresh(const std::string& uri, const Reader& read);
  // A batch marks every document pending, then holds one transaction until
  // end_batch, which commits it and clears the mark when `complete` and no
  // write of the batch failed (otherwise the next open rebuilds).
  Status begin_batch();
  Status end_batch(bool complete);
  // Every indexed document, in URI order.
  std::vector<const IndexedDocument*> documents() const;

  // ---- Reads ----
  const IndexedDocument* find(std::string_view uri) const;
  size_t size() const { return by_uri_.size(); }
  // One more than the largest ordinal in use.
  uint32_t ordinal_limit() const { return static_cast<uint32_t>(by_ordinal_.size()); }
  // Changes whenever a document is added, changed or forgotten.
  uint64_t version() const { return version_; }
  // Calls `f` with every document holding `term` and its count there.
  Status postings(std::string_view term, const std::function<void(const IndexedDocument&, uint32_t)>& f) const;
  // The documents whose lowercased text holds `lowered` (exactly). With
  // `common`, the caller expects most documents to hold it: every text is
  // read unless the tokens alone give the answer. The answer is the same.
  // A text too large to be kept in the index is read with `read`.
  Result<std::vector<const IndexedDocument*>> containing(std::string_view lowered, bool common,
                                                         const Reader& read) const;
  // Where the database lives.
  const std::string& path() const { return path_; }

 private:
  LexicalIndex() = default;
  struct Statements;
  struct Vocabulary;
  // A token's postings written by the current transaction, not yet stored.
  struct Waiting {
    std::string list;  // as stored
    int64_t first = 0, last = 0;
  };

  Status open_existing();
  Status prepare_statements();
  Status load_documents();
  Status load_counts();
  // Reads the next term number when it is not known yet.
  Status read_next_term() const;
  Status rebuild(const std::vector<std::string>& uris, const Reader& read);
  // Closes the database, removes its files and rebuilds it, with the line
  // on `log` naming `reason`.
  Status rebuild_logged(const std::string& reason, const std::vector<std::string>& uris, const Reader& read,
                        std::FILE* log);
  // Indexes the listed documents the index lacks and forgets the ones it
  // holds unlisted.
  Status reconcile(const std::vector<std::string>& uris, const Reader& read, std::FILE* log);
  // An error of the last SQLite call, `what` saying where; SQLite's
  // corruption codes also mark the index damaged.
  Status fail(std::string_view what) const;
  // Marks the index damaged, saying why, and removes its files.
  void note_damage(std::string_view message) const;
  // What a read answers while the index is damaged.
  std::string damage_error() const;
  // The identity of the database file after our own writes, to tell a
  // change by another program.
  void note_file();
  // What a write answers: nothing more once the index is damaged (the
  // rebuild takes over); otherwise the table in memory follows a failure.
  Status after_write(Status s);
  // `s`, or success once the index is damaged.
  Status settled(Status s) const;

  Status put_rows(const std::string& uri, std::string_view text, const Prepared* prepared = nullptr);
  Status remove_rows(const std::string& uri);
  // Deletes a document's rows; its postings become dead.
  Status drop_rows(const IndexedDocument& doc);
  // Stores the waiting postings as one new list per token, then, when the
  // dead postings or the lists added call for it, compacts.
  Status store_waiting() const;
  Status store_counts() const;
  // Stores a token's list, in pieces when it is long.
  Status insert_list(int64_t number, int64_t first, std::string_view list) const;
  Status compact() const;
  // The number of `term`, or 0 when it has none (never indexed).
  Result<int64_t> term_number(std::string_view term) const;
  // Calls `f` with every live (row, count) of the stored lists of term
  // number `number`.
  Status stored_postings(int64_t number, const std::function<void(const IndexedDocument&, uint32_t)>& f) const;
  // The same with `f` called directly, for the loops that read many lists.
  template <class F>
  Status each_stored_posting(int64_t number, F&& f) const;
  // The numbers of the tokens that hold `part` exactly, begin with it, end
  // with it or contain it; nullopt when more than `limit` do.
  enum class Affix { Exact, Prefix, Suffix, Infix };
  Result<std::optional<std::vector<int64_t>>> terms_matching(std::string_view part, Affix affix, size_t limit) const;
  Status load_vocabulary() const;
  // The candidates for holding `lowered`, by ordinal, into `candidates`:
  // false when the tokens narrow nothing; `exact` is set when they are the
  // answer.
  Result<bool> narrowed(std::string_view lowered, std::vector<uint8_t>& candidates, bool& exact) const;
  // Whether the text of `d`, too large to keep, holds `lowered`: read with
  // `read` the first time, then from memory while room lasts.
  Result<bool> file_holds(const IndexedDocument& d, std::string_view lowered, const Reader& read) const;
  // Reads every stored sketch into memory.
  Status load_sketches() const;
  // Into `out`, the documents whose kept texts hold `lowered`, of the
  // `candidates` (by ordinal; all when null).
  Status kept_holding(std::string_view lowered, const std::vector<uint8_t>* candidates, bool common,
                      std::vector<const IndexedDocument*>& out) const;
  // Reads and lowers, on a few threads, those of `large` not yet in memory,
  // while room lasts; a read that fails is left to file_holds().
  void lower_files(const std::vector<const IndexedDocument*>& large, const Reader& read) const;

  Status configure();
  Status exec(const char* sql) const;
  const IndexedDocument* at_row(int64_t row) const {
    return row >= 0 && static_cast<uint64_t>(row) < by_row_.size() ? by_row_[static_cast<size_t>(row)] : nullptr;
  }
  Status transaction(const std::function<Status()>& body);
  // Rolls back what a failed transaction left in memory.
  void forget_transaction() const;
  void forget(const std::string& uri);
  void clear_memory();
  IndexedDocument& remember(IndexedDocument doc, uint32_t distinct);
  // remember() of a document whose URI is already described.
  IndexedDocument& adopt(std::unique_ptr<IndexedDocument> doc, uint32_t distinct);
  void close();

  std::string path_;
  // Between load() and finish_open(): why the file cannot be used as it is
  // (empty when it can), and the documents noted pending in it.
  std::string unusable_;
  std::vector<std::string> pending_at_open_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> st_;
  std::vector<std::unique_ptr<IndexedDocument>> by_ordinal_;  // empty where free
  std::vector<uint32_t> distinct_;                            // distinct tokens, by ordinal
  std::vector<IndexedDocument*> by_row_;                      // by SQLite row; nullptr where none
  std::unordered_map<std::string_view, IndexedDocument*> by_uri_;
  std::vector<uint32_t> free_ordinals_;
  uint64_t version_ = 0;
  // Postings held by live documents and left by dead ones in the lists, and
  // the lists added since the last compaction.
  uint64_t live_ = 0;
  mutable uint64_t dead_ = 0;
  mutable uint64_t added_lists_ = 0;
  mutable bool counts_changed_ = false;
  mutable int64_t next_term_ = 1;  // 0 until read_next_term()
  // Postings of this transaction, by token, until stored: a table of open
  // addressing over the entries in the order they came, so that a write
  // touches few cache lines per token.
  class WaitingLists {
   public:
    using value_type = std::pair<std::string, Waiting>;
    template <class T>
    using Array = std::vector<T, base::HugePageAllocator<T>>;
    using const_iterator = Array<value_type>::const_iterator;
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear();
    const_iterator find(std::string_view term) const;
    // Brings the memory at(term, hash) will touch into the cache: step 0
    // its slot, step 1 its entry (once the slot is there), step 2 the end of
    // its list (once the entry is).
    void prefetch(uint64_t hash, int step) const;
    // The entry of `term` (whose hash is term_hash(term)), added with
    // `first` when there is none; `added` tells which.
    value_type& at(std::string_view term, uint64_t hash, int64_t first, bool& added);

   private:
    // Where `term` is or would go.
    size_t slot_of(std::string_view term, uint64_t hash) const;
    void grow();
    // Tens of megabytes for a large sync, filled at once.
    Array<value_type> entries_;
    Array<uint64_t> hashes_;  // of the entries
    // The entry's position + 1 in the low half, the top of its hash in the
    // high half; 0 where free.
    Array<uint64_t> slots_;
  };
  mutable WaitingLists waiting_;
  mutable size_t waiting_bytes_ = 0;
  // The tokens in memory, loaded by the first substring test that needs
  // them and kept in step with the terms table.
  mutable std::unique_ptr<Vocabulary> vocabulary_;
  // The lowered texts too large to keep, by row, as file_holds() read them:
  // a row is never used again, so an entry stays right while its row lives.
  mutable std::unordered_map<int64_t, std::string_view> lowered_files_;  // in lowered_bytes_
  mutable base::Arena lowered_bytes_;
  mutable size_t lowered_files_bytes_ = 0;  // of the texts in lowered_files_
  // Keeps the lowered text of the document at `row`, copied in already as
  // `kept` when given; false when there is no room or memory for it.
  bool keep_lowered(int64_t row, std::string_view text, std::optional<std::string_view> kept = std::nullopt) const;
  // The sketches of the kept texts, by ordinal, each with its row: read all
  // at once by a substring test that needs many, then kept in step with the
  // writes. A test reads only the texts whose sketches may hold its needle.
  struct Sketch {
    int64_t row = 0;
    std::string_view bits;  // in sketch_bytes_
  };
  mutable std::vector<Sketch> sketches_;
  mutable base::Arena sketch_bytes_;
  mutable size_t live_sketch_bytes_ = 0;  // of the sketches in sketches_
  // Keeps the sketch `bits` of the document at `row` (ordinal `ordinal`).
  void keep_sketch(uint32_t ordinal, int64_t row, std::string_view bits) const;
  bool in_batch_ = false;
  mutable bool batch_failed_ = false;
  // Why the index is damaged, empty while it is not.
  mutable std::string damage_;
  struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  std::optional<FileIdentity> file_;
  // The database file's identity now; nullopt when it is gone.
  std::optional<FileIdentity> identity() const;
};

}  // namespace halvex
