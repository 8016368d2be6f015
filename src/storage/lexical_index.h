// The lexical index of one partition: what search needs of every indexed
// document without reading it. One SQLite database (WAL) under the
// partition's indexes/ directory holds
// - docs: each document's URI, stable id, content digest, byte size, token
//   count and distinct tokens;
// - terms: (token, document) -> how often the token occurs, the postings
//   BM25 reads for the query's terms;
// - texts: each document's lowercased text, for the exact substring tests of
//   phrases and anchors;
// - grams: an FTS5 trigram table over texts (rowids only), their pre-filter;
// - pending: documents whose file may have changed without their index rows
//   ("*": any document), written durably before the change and cleared with
//   the rows that follow it, so a crash at any point is repaired when the
//   partition opens again.
// A missing, damaged or older database is rebuilt from the documents, and so
// is one that a read or write finds damaged, or that another program changed
// (see doubt()). At open, the documents are checked against the caller's list.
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
  static constexpr int kFormat = 2;
  // The text of a document (read as lossy UTF-8), nullopt when it does not
  // exist; any other failure is an error.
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
  // Indexes `text` (read as lossy UTF-8) as the document at `uri`, replacing what was
  // there, and clears its pending note.
  Status put(const std::string& uri, std::string_view text);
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
  // read without asking the trigram table first. The answer is the same.
  Result<std::vector<const IndexedDocument*>> containing(std::string_view lowered, bool common = false) const;
  // Where the database lives.
  const std::string& path() const { return path_; }

 private:
  LexicalIndex() = default;
  struct Statements;
  Status open_existing();
  Status create_schema();
  Status load_documents();
  Status rebuild(const std::vector<std::string>& uris, const Reader& read);
  // Closes the database, removes its files and rebuilds it, with the line
  // on `log` naming `reason`.
  Status rebuild_logged(const std::string& reason, const std::vector<std::string>& uris, const Reader& read,
                        std::FILE* log);
  // Indexes the listed documents the index lacks and forgets the ones it
  // holds unlisted.
  Status reconcile(const std::vector<std::string>& uris, const Reader& read, std::FILE* log);
  // What a write answers: nothing more once the index is damaged (the
  // rebuild takes over); otherwise the table in memory follows a failure.
  Status after_write(Status s);
  // `s`, or success once the index is damaged.
  Status settled(Status s) const;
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
  Status put_rows(const std::string& uri, std::string_view text);
  Status remove_rows(const std::string& uri);
  Result<std::optional<int64_t>> row_of(const std::string& uri);
  // Deletes a document's postings, its list of terms and its text.
  Status delete_postings(int64_t row);
  // Writes the postings waiting in memory, in term order.
  Status write_deferred() const;
  Status configure();
  Status exec(const char* sql) const;
  const IndexedDocument* at_row(int64_t row) const {
    return row >= 0 && static_cast<uint64_t>(row) < by_row_.size() ? by_row_[static_cast<size_t>(row)] : nullptr;
  }
  Status transaction(const std::function<Status()>& body);
  void forget(const std::string& uri);
  void clear_memory();
  IndexedDocument& remember(IndexedDocument doc);
  void close();

  std::string path_;
  sqlite3* db_ = nullptr;
  // Why the index is damaged, empty while it is not.
  mutable std::string damage_;
  struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  std::optional<FileIdentity> file_;
  std::unique_ptr<Statements> st_;
  std::vector<std::unique_ptr<IndexedDocument>> by_ordinal_;  // empty where free
  std::vector<IndexedDocument*> by_row_;                      // by SQLite row; nullptr where none
  std::unordered_map<std::string_view, IndexedDocument*> by_uri_;
  std::vector<uint32_t> free_ordinals_;
  uint64_t version_ = 0;
  // While a batch or rebuild writes, postings wait in `deferred_`; a row's
  // postings count only while their generation is the row's latest.
  struct Deferred {
    std::string term;
    int64_t doc;
    uint32_t tf;
    uint32_t generation;
  };
  bool defer_postings_ = false;
  mutable std::vector<Deferred> deferred_;
  mutable std::unordered_map<int64_t, uint32_t> deferred_generation_;
  bool in_batch_ = false;
  mutable bool batch_failed_ = false;
};

}  // namespace halvex
