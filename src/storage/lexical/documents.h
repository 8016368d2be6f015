// The documents the lexical index holds: the `docs` table and its copy in
// memory, by ordinal, row and URI, so that a search walks it without a
// query. The table owns every IndexedDocument; one lives until its
// document is written again, removed, or the table is reloaded or cleared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "storage/lexical/database.h"
#include "storage/lexical/document.h"

namespace halvex::lexical_store {

// A row of the docs table whose check does not hold: not loaded.
struct DamagedRow {
  int64_t row = 0;
  uint32_t distinct = 0;  // as the row says: its postings, to count dead
};

class DocumentTable {
 public:
  Status prepare(Database& db);
  // Replaces what is in memory with the docs table. A row is loaded only
  // when it holds its check (the CRC-32 of its other columns): SQLite sees
  // a byte changed inside a row (bit rot, a torn write) only when it breaks
  // the b-tree. The others are set apart in damaged().
  Status load(const Database& db);
  void clear();
  const std::vector<DamagedRow>& damaged() const { return damaged_; }
  void clear_damaged() { damaged_.clear(); }

  // Inserts the row of a new document and answers its row number.
  Result<int64_t> insert_row(Database& db, const IndexedDocument& doc, uint32_t distinct);
  Status delete_row(Database& db, int64_t row);
  // Keeps `doc` (its row inserted), replacing any document of its URI.
  const IndexedDocument& add(IndexedDocument doc, uint32_t distinct);
  // Frees the document of `uri`, if any.
  void forget(std::string_view uri);

  const IndexedDocument* find(std::string_view uri) const;
  const IndexedDocument* at_row(int64_t row) const {
    return row >= 0 && static_cast<uint64_t>(row) < by_row_.size() ? by_row_[static_cast<size_t>(row)] : nullptr;
  }
  const IndexedDocument* at_ordinal(uint32_t ordinal) const {
    return ordinal < by_ordinal_.size() ? by_ordinal_[ordinal].get() : nullptr;
  }
  size_t size() const { return by_uri_.size(); }
  // One more than the largest ordinal in use.
  uint32_t ordinal_limit() const { return static_cast<uint32_t>(by_ordinal_.size()); }
  // Distinct tokens of the document at `ordinal`.
  uint32_t distinct(uint32_t ordinal) const { return distinct_[ordinal]; }
  // Postings the live documents hold in the lists.
  uint64_t live_postings() const { return live_; }
  // Changes whenever a document is added, changed or forgotten.
  uint64_t version() const { return version_; }
  // Calls `f` with every document, by ordinal.
  template <class F>
  void each(F&& f) const {
    for (const auto& d : by_ordinal_) {
      if (d) f(*d);
    }
  }
  std::vector<const IndexedDocument*> in_uri_order() const;

 private:
  const IndexedDocument& adopt(std::unique_ptr<IndexedDocument> doc, uint32_t distinct);

  Statement insert_, delete_;
  std::vector<std::unique_ptr<IndexedDocument>> by_ordinal_;  // empty where free
  std::vector<uint32_t> distinct_;                            // by ordinal
  std::vector<IndexedDocument*> by_row_;                      // nullptr where none
  std::unordered_map<std::string_view, IndexedDocument*> by_uri_;
  std::vector<uint32_t> free_ordinals_;
  std::vector<DamagedRow> damaged_;
  uint64_t live_ = 0;
  uint64_t version_ = 0;
};

}  // namespace halvex::lexical_store
