/*
 * Keeps each document's lowered text and its sketch in two tables, and finds which kept texts hold
 * a lowered needle. Sketches are cached in memory by ordinal as row, offset and size records
 * pointing into one byte buffer. keep_sketch appends to that buffer and compacts it, while forget
 * and drop_sketches invalidate entries. holding first decides whether to reload every sketch, then
 * uses the sketches to rule candidates out. It reads the rest either one row at a time in row
 * order or in one scan of the whole table. insert and remove change only the tables; added and
 * forget keep the cache in step with them.
 */
#include "storage/lexical/stored_texts.h"

#include <algorithm>

#include "storage/lexical/packed_text.h"

namespace halvex::lexical_store {

namespace {

// Past this share of the documents (1 in kScanShare) whose sketches are not
// in memory, a substring test reads every sketch.
constexpr size_t kScanShare = 8;
// Sketches written over are dropped from memory once their bytes pass the
// live ones' and this much.
constexpr size_t kSketchSlack = size_t{256} << 10;
// The damage note used both when a stored sketch is empty and when a kept text cannot be decoded.
constexpr std::string_view kMalformed = "a malformed text";

}  // namespace

// Every other member steps these prepared statements, so this runs first.
Status StoredTexts::prepare(Database& db) {
  HALVEX_TRY_VOID(db.prepare(insert_text_, "INSERT INTO texts(row, lowered) VALUES (?1, ?2)"));
  HALVEX_TRY_VOID(db.prepare(delete_text_, "DELETE FROM texts WHERE row = ?1"));
  HALVEX_TRY_VOID(db.prepare(text_of_row_, "SELECT lowered FROM texts WHERE row = ?1"));
  HALVEX_TRY_VOID(db.prepare(all_texts_, "SELECT row, lowered FROM texts"));
  HALVEX_TRY_VOID(db.prepare(insert_sketch_, "INSERT INTO sketches(row, bits) VALUES (?1, ?2)"));
  HALVEX_TRY_VOID(db.prepare(delete_sketch_, "DELETE FROM sketches WHERE row = ?1"));
  return db.prepare(all_sketches_, "SELECT row, bits FROM sketches");
}

// The text row is written before the sketch row, so a failed sketch insert returns after the text
// insert has already run. The in-memory cache is left to added().
Status StoredTexts::insert(Database& db, int64_t row, std::string_view packed, std::string_view sketch) {
  {
    Use q(insert_text_);
    q.integer(1, row).blob(2, packed);
    if (q.step() != SQLITE_DONE) return db.fail("insert text");
  }
  {
    Use q(insert_sketch_);
    q.integer(1, row).blob(2, sketch);
    if (q.step() != SQLITE_DONE) return db.fail("insert text");
  }
  return {};
}

Status StoredTexts::remove(Database& db, int64_t row) {
  // Deletes the text, then the sketch, and stops at the first failure. A row with nothing to
  // delete still steps to SQLITE_DONE, so it is no error.
  for (Statement* st : {&delete_text_, &delete_sketch_}) {
    Use q(*st);
    q.integer(1, row);
    if (q.step() != SQLITE_DONE) return db.fail("delete");
  }
  return {};
}

void StoredTexts::forget(uint32_t ordinal) const {
  // Ordinals beyond the cache, including any ordinal while it is empty, are ignored.
  if (ordinal >= sketches_.size()) return;
  live_bytes_ -= sketches_[ordinal].size;
  // Row 0 marks the slot as empty; its bytes stay in bytes_ as dead space until the next
  // compaction.
  sketches_[ordinal] = Sketch{};
}

void StoredTexts::drop_sketches() const {
  // Swapping with empty containers releases their capacity, which clear() would keep.
  std::vector<Sketch>().swap(sketches_);
  std::string().swap(bytes_);
  live_bytes_ = 0;
}

void StoredTexts::keep_sketch(uint32_t ordinal, int64_t row, std::string_view bits) const {
  if (sketches_.size() <= ordinal) sketches_.resize(ordinal + 1);
  // Forgetting first stops a rewritten ordinal's old bytes from counting as live before the
  // compaction test.
  forget(ordinal);
  // Compacts when dead bytes exceed the live ones plus the slack. With 100 KiB live, a 500 KiB
  // buffer compacts because 500 > 200 + 256, while a 450 KiB buffer does not.
  if (bytes_.size() > 2 * live_bytes_ + kSketchSlack) {
    std::string live;
    // Reserves room for the new bits too, since they are appended right after the swap.
    live.reserve(live_bytes_ + bits.size());
    for (Sketch& k : sketches_) {
      // Only slots with a nonzero row are copied; each one's offset is rewritten to its new
      // position.
      if (k.row == 0) continue;
      const size_t at = live.size();
      live.append(bytes_, k.offset, k.size);
      k.offset = at;
    }
    bytes_ = std::move(live);
  }
  // Takes the offset before appending, so it points at the bits about to be added.
  sketches_[ordinal] = Sketch{row, bytes_.size(), static_cast<uint32_t>(bits.size())};
  bytes_ += bits;
  live_bytes_ += bits.size();
}

Status StoredTexts::load_sketches(const Database& db, const DocumentTable& docs) const {
  // Sizing to ordinal_limit gives every current ordinal a slot, even one whose sketch row is
  // missing.
  drop_sketches();
  sketches_.resize(docs.ordinal_limit());
  Use q(all_sketches_);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const IndexedDocument* d = docs.at_row(q.column_int(0));
    // Sketch rows of documents unknown to docs are skipped.
    if (d == nullptr) continue;
    const std::string_view sketch = q.column_blob(1);
    if (sketch.empty()) {
      // Any failure empties the cache rather than leaving it partly filled. sketched() is then
      // false everywhere, so texts are read without sketch filtering.
      drop_sketches();
      db.health().note_damage(kMalformed);
      return err(db.health().damage_error());
    }
    keep_sketch(d->ordinal, d->row, sketch);
  }
  if (rc != SQLITE_DONE) {
    drop_sketches();
    return db.fail("substring");
  }
  return {};
}

Status StoredTexts::holding(const Database& db, const DocumentTable& docs, std::string_view lowered,
                            const std::vector<uint8_t>* candidates, bool common,
                            std::vector<const IndexedDocument*>& out) const {
  const auto candidate = [&](const IndexedDocument& d) {
    // Only texts small enough to be kept qualify; large ones are tested elsewhere.
    return d.bytes <= kKeptTextMax && (!candidates || (*candidates)[d.ordinal] != 0);
  };
  const auto malformed = [&]() -> Status {
    db.health().note_damage(kMalformed);
    return err(db.health().damage_error());
  };
  // A kept text is read only when its sketch lets it hold the needle. The
  // sketches are read all at once when many candidates' are not in memory
  // (after an open, or many writes).
  size_t unknown = 0;
  docs.each([&](const IndexedDocument& d) {
    // sketched() also compares rows, so a slot left from another document at the same ordinal
    // counts as unknown.
    if (candidate(d) && !sketched(d)) ++unknown;
  });
  // With 1000 documents, 126 unknown triggers a reload (1008 > 1000), while 125 does not (1000 is
  // not greater than 1000).
  if (unknown * kScanShare > docs.size()) HALVEX_TRY_VOID(load_sketches(db, docs));
  Needle needle(lowered);
  const auto may_hold = [&](const IndexedDocument& d) {
    // A sketch can only rule a text out; a candidate without one is always read.
    return candidate(d) && (!sketched(d) || needle.may_hold(bits(d.ordinal)));
  };
  // When the caller expects most texts to hold the needle, they are read in
  // storage order; otherwise each one that may hold it, in row order.
  if (!common) {
    std::vector<int64_t> rows;
    docs.each([&](const IndexedDocument& d) {
      if (may_hold(d)) rows.push_back(d.row);
    });
    // Sorting the rows makes the per-row lookups follow row order.
    std::sort(rows.begin(), rows.end());
    for (int64_t row : rows) {
      Use q(text_of_row_);
      q.integer(1, row);
      const int rc = q.step();
      // SQLITE_DONE here means the row has no stored text; it is skipped, not an error.
      if (rc == SQLITE_ROW) {
        const std::optional<bool> holds = needle.held_by(q.column_blob(0));
        // held_by gives nullopt when the stored text cannot be decoded, and that is reported as
        // damage.
        if (!holds) return malformed();
        if (*holds) out.push_back(docs.at_row(row));
      } else if (rc != SQLITE_DONE) {
        return db.fail("substring");
      }
    }
    return {};
  }
  Use q(all_texts_);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const IndexedDocument* d = docs.at_row(q.column_int(0));
    // Rows ruled out are skipped before their blob is decoded.
    if (d == nullptr || !may_hold(*d)) continue;
    const std::optional<bool> holds = needle.held_by(q.column_blob(1));
    if (!holds) return malformed();
    if (*holds) out.push_back(d);
  }
  if (rc != SQLITE_DONE) return db.fail("substring");
  return {};
}

}  // namespace halvex::lexical_store
