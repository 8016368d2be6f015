// The lexical index of one partition: what search needs of every indexed
// document without reading it. One SQLite database (WAL) under the
// partition's indexes/ directory holds
// - docs: each document's URI, stable id, content digest, byte size, token
//   count and distinct tokens;
// - terms: (token, document) -> how often the token occurs, the postings
//   BM25 reads for the query's terms;
// - grams: the lowercased text under an FTS5 trigram table (rowids only), a
//   pre-filter for the substring tests of phrases and anchors, whose exact
//   check runs on the stored lowercased text;
// - pending: documents whose file may have changed without their index rows
//   ("*": any document), written durably before the change and cleared with
//   the rows that follow it, so a crash at any point is repaired when the
//   partition opens again.
// A missing, damaged or older database is rebuilt from the documents.
//
// The document table is kept in memory as well, so a search walks it without
// a query. The caller serialises every use (the Store lock).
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
};

class LexicalIndex {
 public:
  // Raised when the stored layout changes: an older database is rebuilt.
  static constexpr int kFormat = 1;
  // The text of a document (read as lossy UTF-8), nullopt when it does not
  // exist; any other failure is an error.
  using Reader = std::function<Result<std::optional<std::string>>(const std::string& uri)>;

  ~LexicalIndex();
  LexicalIndex(const LexicalIndex&) = delete;
  LexicalIndex& operator=(const LexicalIndex&) = delete;

  // Opens the index at `path`, rebuilding it from `uris` through `read` when
  // it is missing, damaged or of another format (one "[halvex] " line on
  // `log` saying why), and re-reading the documents a crash left pending.
  static Result<std::unique_ptr<LexicalIndex>> open(const std::string& path, const std::vector<std::string>& uris,
                                                    const Reader& read, std::FILE* log);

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
  // Calls `f` with every document holding `term` and its count there.
  Status postings(std::string_view term, const std::function<void(const IndexedDocument&, uint32_t)>& f) const;
  // The documents whose lowercased text holds `lowered` (exactly).
  Result<std::vector<const IndexedDocument*>> containing(std::string_view lowered) const;
  // Where the database lives.
  const std::string& path() const { return path_; }

 private:
  LexicalIndex() = default;
  struct Statements;
  Status open_existing();
  Status create_schema();
  Status load_documents();
  Status rebuild(const std::vector<std::string>& uris, const Reader& read);
  Status put_rows(const std::string& uri, std::string_view text);
  Status remove_rows(const std::string& uri);
  // Deletes a document's postings (its distinct tokens, NUL-separated) and
  // its text row.
  Status delete_postings(int64_t row, std::string_view terms);
  Status exec(const char* sql) const;
  Status transaction(const std::function<Status()>& body);
  void forget(const std::string& uri);
  void clear_memory();
  IndexedDocument& remember(IndexedDocument doc);
  void close();

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> st_;
  std::unordered_map<int64_t, std::unique_ptr<IndexedDocument>> by_row_;
  std::unordered_map<std::string_view, IndexedDocument*> by_uri_;
  std::vector<IndexedDocument*> by_ordinal_;  // nullptr where free
  std::vector<uint32_t> free_ordinals_;
  bool in_batch_ = false;
  bool batch_failed_ = false;
};

}  // namespace halvex
