#include "storage/lexical/posting_lists.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace halvex::lexical_store {

namespace {

// A list is stored in pieces of about this many bytes, each keyed by its
// first row: a longer one would spill past its page into pages of its own,
// half of whose room is lost on average.
constexpr size_t kListPiece = 1800;
// What a compaction holds in memory before writing it.
constexpr size_t kCompactionBytes = size_t{16} << 20;
// A compaction runs once dead postings pass half the live ones, or the lists
// added since the last one pass the number of tokens; never for fewer than
// these.
constexpr uint64_t kMinDead = uint64_t{1} << 16;
constexpr uint64_t kMinAddedLists = uint64_t{1} << 16;

}  // namespace

Status PostingLists::prepare(Database& db) {
  HALVEX_TRY_VOID(db.prepare(of_token_, "SELECT first, list FROM lists WHERE number = ?1"));
  HALVEX_TRY_VOID(db.prepare(insert_, "INSERT INTO lists(number, first, list) VALUES (?1, ?2, ?3)"));
  HALVEX_TRY_VOID(db.prepare(delete_, "DELETE FROM lists WHERE number = ?1"));
  HALVEX_TRY_VOID(db.prepare(after_, "SELECT number, first, list FROM lists WHERE number > ?1"));
  return db.prepare(store_count_, "INSERT OR REPLACE INTO counts(name, value) VALUES (?1, ?2)");
}

Status PostingLists::load_counts(const Database& db, int64_t& next_term) {
  dead_ = added_ = 0;
  changed_ = false;
  // The next term number is counted too; where it is not, the largest one
  // takes a walk of the whole terms table, left to the first write.
  next_term = 0;
  Query s;
  HALVEX_TRY_VOID(db.prepare_once(s,
                                  "SELECT (SELECT value FROM counts WHERE name = 'dead'),"
                                  " (SELECT value FROM counts WHERE name = 'lists'),"
                                  " (SELECT value FROM counts WHERE name = 'terms')"));
  Use q(s);
  if (q.step() != SQLITE_ROW) return db.fail("counts");
  dead_ = static_cast<uint64_t>(q.column_int(0));
  added_ = static_cast<uint64_t>(q.column_int(1));
  if (q.column_is_integer(2)) next_term = std::max<int64_t>(q.column_int(2), 1);
  return {};
}

Status PostingLists::insert(Database& db, int64_t number, int64_t first, std::string_view list) {
  const auto put = [&](int64_t from, std::string_view piece) -> Status {
    Use q(insert_);
    q.integer(1, number).integer(2, from).blob(3, piece);
    if (q.step() != SQLITE_DONE) return db.fail("insert list");
    return {};
  };
  if (list.size() <= kListPiece) return put(first, list);
  // Each piece begins at a posting, its row then counted from itself.
  std::string piece;
  auto row = static_cast<uint64_t>(first);
  int64_t from = first;
  for (size_t pos = 0; pos < list.size();) {
    uint64_t delta = 0, count = 0;
    if (!get_varint(list, pos, delta) || !get_varint(list, pos, count)) {
      return db.fail("insert list: a malformed list");
    }
    row += delta;
    if (piece.size() >= kListPiece) {
      HALVEX_TRY_VOID(put(from, piece));
      piece.clear();
    }
    if (piece.empty()) {
      from = static_cast<int64_t>(row);
      delta = 0;
    }
    put_posting(piece, delta, count);
  }
  return piece.empty() ? Status{} : put(from, piece);
}

bool PostingLists::compaction_due(uint64_t live, int64_t tokens) const {
  return dead_ > live / 2 + kMinDead || added_ > std::max(kMinAddedLists, static_cast<uint64_t>(tokens));
}

Status PostingLists::compact(Database& db, const DocumentTable& docs) {
  struct Merged {
    int64_t number = 0;
    bool rewrite = false;
    size_t last_piece = 0;  // bytes of its list read last
    std::vector<std::pair<int64_t, uint32_t>> postings;
  };
  int64_t after = 0;
  for (bool more = true; more;) {
    std::vector<Merged> merged;
    size_t held = 0;
    more = false;
    {
      Use q(after_);
      q.integer(1, after);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        const int64_t number = q.column_int(0);
        if (merged.empty() || merged.back().number != number) {
          // Whole tokens only: stop between two once enough is held.
          if (held > kCompactionBytes) {
            more = true;
            break;
          }
          merged.push_back(Merged{number, false, 0, {}});
        }
        Merged& m = merged.back();
        // A list after one shorter than a piece means a rewrite (lists of
        // several writes), as does a dead row.
        if (m.last_piece > 0 && m.last_piece < kListPiece) m.rewrite = true;
        m.last_piece = q.column_blob(2).size();
        const bool whole = decode_list(q.column_blob(2), q.column_int(1), [&](int64_t row, uint32_t n) {
          if (docs.at_row(row) == nullptr) {
            m.rewrite = true;
          } else {
            m.postings.emplace_back(row, n);
          }
        });
        if (!whole) return db.fail("compact: a malformed list");
        held += m.postings.size() * sizeof(m.postings[0]);
      }
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) return db.fail("compact");
    }
    for (const Merged& m : merged) {
      after = m.number;
      if (!m.rewrite) continue;
      {
        Use q(delete_);
        q.integer(1, m.number);
        if (q.step() != SQLITE_DONE) return db.fail("compact");
      }
      if (m.postings.empty()) continue;
      std::string list;
      int64_t last = m.postings.front().first;
      for (const auto& [row, n] : m.postings) {
        put_posting(list, static_cast<uint64_t>(row - last), n);
        last = row;
      }
      HALVEX_TRY_VOID(insert(db, m.number, m.postings.front().first, list));
    }
  }
  dead_ = added_ = 0;
  changed_ = true;
  return {};
}

Status PostingLists::store_counts(Database& db, int64_t next_term) {
  if (!changed_) return {};
  for (const auto& [name, value] : {std::pair<const char*, uint64_t>{"dead", dead_},
                                     {"lists", added_},
                                     {"terms", static_cast<uint64_t>(next_term)}}) {
    if (value == 0 && std::string_view(name) == "terms") continue;  // not read yet: unchanged
    Use q(store_count_);
    q.text(1, name).integer(2, static_cast<int64_t>(value));
    if (q.step() != SQLITE_DONE) return db.fail("counts");
  }
  changed_ = false;
  return {};
}

}  // namespace halvex::lexical_store
