// The stored postings (the `lists` table) and what their compaction is
// decided on (the `counts` table). A token has one list per batch of
// writes that used it, each stored in pieces of about a page keyed by
// their first row, so a write adds lists without rewriting any; rows of
// documents written again or removed stay in the lists, skipped by
// readers, until a compaction merges each token's lists without them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "storage/lexical/database.h"
#include "storage/lexical/documents.h"
#include "storage/lexical/posting_codec.h"

namespace halvex::lexical_store {

class PostingLists {
 public:
  Status prepare(Database& db);
  // Reads the counts; the next term number into `next_term` (0 when the
  // counts do not hold it).
  Status load_counts(const Database& db, int64_t& next_term);
  void reset_counts() { dead_ = added_ = 0; }

  // Stores a token's list, in pieces when it is long.
  Status insert(Database& db, int64_t number, int64_t first, std::string_view list);
  // Calls `f(doc, count)` for every posting of token `number` whose row a
  // document of `docs` holds. A malformed list is damage.
  template <class F>
  Status each(const Database& db, const DocumentTable& docs, int64_t number, F&& f) const;

  // A document's rows went: its postings are dead in the lists.
  void note_dead(uint64_t postings) {
    dead_ += postings;
    changed_ = true;
  }
  void note_added(uint64_t lists) {
    added_ += lists;
    changed_ = true;
  }
  // Whether the dead postings (against `live`) or the lists added since the
  // last compaction (against the number of tokens) call for one.
  bool compaction_due(uint64_t live, int64_t tokens) const;
  // Rewrites every token's lists as one, without the postings of documents
  // `docs` no longer holds.
  Status compact(Database& db, const DocumentTable& docs);
  // Writes the counts when they changed, with the next term number (unless
  // it is 0: not known, so unchanged).
  Status store_counts(Database& db, int64_t next_term);

 private:
  Query of_token_, after_;
  Statement insert_, delete_, store_count_;
  uint64_t dead_ = 0;   // postings of gone rows left in the lists
  uint64_t added_ = 0;  // lists added since the last compaction
  bool changed_ = false;
};

template <class F>
Status PostingLists::each(const Database& db, const DocumentTable& docs, int64_t number, F&& f) const {
  Use q(of_token_);
  q.integer(1, number);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const bool whole = decode_list(q.column_blob(1), q.column_int(0), [&](int64_t row, uint32_t n) {
      if (const IndexedDocument* d = docs.at_row(row)) f(*d, n);
    });
    if (!whole) {
      db.health().note_damage("a malformed list");
      return err(db.health().damage_error());
    }
  }
  if (rc != SQLITE_DONE) return db.fail("postings");
  return {};
}

}  // namespace halvex::lexical_store
