/*
 * Keeps the docs table and its copy in memory in step. load reads every row once, checks each
 * against its CRC-32, builds the documents on several threads and adopts the sound ones in row
 * order, setting the rest apart as damaged. A writer calls insert_row or delete_row on the
 * database, then add or forget in memory. adopt and forget keep the ordinal, row and URI indexes,
 * the distinct counts and live_ in agreement, and each change bumps version_. prepare must run
 * before insert_row or delete_row, which step the statements it makes.
 */
#include "storage/lexical/documents.h"

#include <zlib.h>

#include <algorithm>

#include "base/parallel.h"
#include "base/text.h"
#include "storage/ids.h"

namespace halvex::lexical_store {

namespace {

// Documents loaded at open are made on a thread of their own by the
// thousands at least.
constexpr size_t kDocumentsPerThread = 2048;

// What a document's URI tells of it.
void describe(IndexedDocument& doc) {
  // Everything here comes from uri alone and none of it is stored in the table, so it runs once
  // uri is set: in load and in add.
  doc.lowered_uri = base::to_lowercase(doc.uri);
  doc.domain = ids::domain_of(doc.uri);
  doc.overview = doc.uri.ends_with(ids::kOverviewSuffix);
  doc.abstract = doc.uri.ends_with(ids::kAbstractSuffix);
}

// The check of a row: the CRC-32 of its other columns, the numbers as 8
// bytes, least significant first.
int64_t row_check(std::string_view uri, std::string_view id, std::string_view digest, uint64_t bytes,
                  uint32_t length, uint32_t distinct) {
  // A NUL byte follows each text, so bytes moved from one field to the next still change the sum:
  // "ab","c" and "a","bc" give different input.
  uLong crc = crc32_z(0, nullptr, 0);
  for (std::string_view text : {uri, id, digest}) {
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(""), 1);
  }
  // Each number goes in as 8 bytes, least significant first, so the check is the same on any host
  // byte order.
  unsigned char numbers[24];
  for (size_t k = 0; k < 8; ++k) {
    numbers[k] = static_cast<unsigned char>(bytes >> (8 * k));
    numbers[8 + k] = static_cast<unsigned char>(uint64_t{length} >> (8 * k));
    numbers[16 + k] = static_cast<unsigned char>(uint64_t{distinct} >> (8 * k));
  }
  return static_cast<int64_t>(crc32_z(crc, numbers, sizeof numbers));
}

}  // namespace

Status DocumentTable::prepare(Database& db) {
  HALVEX_TRY_VOID(db.prepare(insert_,
                             "INSERT INTO docs(uri, id, digest, bytes, length, distinct_terms, checksum)"
                             " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  return db.prepare(delete_, "DELETE FROM docs WHERE row = ?1");
}

void DocumentTable::clear() {
  by_uri_.clear();
  by_row_.clear();
  by_ordinal_.clear();
  distinct_.clear();
  free_ordinals_.clear();
  damaged_.clear();
  live_ = 0;
  ++version_;
}

Status DocumentTable::load(const Database& db) {
  // Clearing first means a load that fails below leaves an empty table, not old documents mixed
  // with new ones.
  clear();
  Query all;
  HALVEX_TRY_VOID(
      db.prepare_once(all, "SELECT row, uri, id, digest, bytes, length, distinct_terms, checksum FROM docs"));
  // The rows are read here, one after the other; the documents, which are
  // mostly fresh memory, are made on a few threads, then taken in row order.
  struct Row {
    int64_t row = 0;
    uint64_t bytes = 0;
    uint32_t length = 0, distinct = 0;
    int64_t check = 0;
    size_t uri_end = 0, id_end = 0, digest_end = 0;  // in `texts`
  };
  std::vector<Row> rows;
  std::string texts;
  {
    Use q(all);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      Row r;
      r.row = q.column_int(0);
      // Column views last only until the next step, so every row's texts are copied into one
      // string and only end offsets are kept. A row's uri starts where the previous row's digest
      // ended.
      texts += q.column_text(1);
      r.uri_end = texts.size();
      texts += q.column_text(2);
      r.id_end = texts.size();
      texts += q.column_text(3);
      r.digest_end = texts.size();
      r.bytes = static_cast<uint64_t>(q.column_int(4));
      r.length = static_cast<uint32_t>(q.column_int(5));
      r.distinct = static_cast<uint32_t>(q.column_int(6));
      r.check = q.column_int(7);
      rows.push_back(r);
    }
    if (rc != SQLITE_DONE) return db.fail("load");
  }
  std::vector<std::unique_ptr<IndexedDocument>> made(rows.size());
  // Each worker writes only its own made[k] and only reads rows and texts, so no lock is needed.
  base::parallel_parts(rows.size(), kDocumentsPerThread, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const Row& r = rows[k];
      // For example, rows ("a","b","c") and ("dd","e","f") give row 0 ends 1, 2, 3, so row 1's uri
      // starts at 3 and ends at 5.
      const size_t start = k == 0 ? 0 : rows[k - 1].digest_end;
      const std::string_view all = texts;
      if (row_check(all.substr(start, r.uri_end - start), all.substr(r.uri_end, r.id_end - r.uri_end),
                    all.substr(r.id_end, r.digest_end - r.id_end), r.bytes, r.length, r.distinct) != r.check) {
        // A row that fails its check leaves made[k] null, and is recorded as damaged below.
        continue;
      }
      auto d = std::make_unique<IndexedDocument>();
      d->row = r.row;
      d->uri.assign(texts, start, r.uri_end - start);
      d->id.assign(texts, r.uri_end, r.id_end - r.uri_end);
      d->digest.assign(texts, r.id_end, r.digest_end - r.id_end);
      d->bytes = r.bytes;
      d->length = r.length;
      describe(*d);
      made[k] = std::move(d);
    }
  });
  by_ordinal_.reserve(rows.size());
  distinct_.reserve(rows.size());
  by_uri_.reserve(rows.size());
  // clear() emptied free_ordinals_, so sound rows get ordinals 0, 1, 2… in row order. If two rows
  // share a URI, adopt forgets the earlier one and the later row wins.
  for (size_t k = 0; k < rows.size(); ++k) {
    if (made[k]) {
      adopt(std::move(made[k]), rows[k].distinct);
    } else {
      damaged_.push_back(DamagedRow{rows[k].row, rows[k].distinct});
    }
  }
  return {};
}

Result<int64_t> DocumentTable::insert_row(Database& db, const IndexedDocument& doc, uint32_t distinct) {
  Use q(insert_);
  q.text(1, doc.uri).text(2, doc.id).text(3, doc.digest).integer(4, static_cast<int64_t>(doc.bytes));
  q.integer(5, doc.length).integer(6, distinct);
  // The checksum is computed from the same values bound above, so load's check holds for this row
  // when it is read back.
  q.integer(7, row_check(doc.uri, doc.id, doc.digest, doc.bytes, doc.length, distinct));
  if (q.step() != SQLITE_DONE) return Err{db.fail("insert").error()};
  // The row SQLite assigned; add expects the document to carry it as row.
  return db.last_row();
}

Status DocumentTable::delete_row(Database& db, int64_t row) {
  Use q(delete_);
  q.integer(1, row);
  if (q.step() != SQLITE_DONE) return db.fail("delete");
  return {};
}

const IndexedDocument& DocumentTable::add(IndexedDocument doc, uint32_t distinct) {
  describe(doc);
  return adopt(std::make_unique<IndexedDocument>(std::move(doc)), distinct);
}

const IndexedDocument& DocumentTable::adopt(std::unique_ptr<IndexedDocument> doc, uint32_t distinct) {
  // Forgetting first frees a replaced URI's ordinal and takes its count out of live_ before the
  // new ones are added. It also drops the map key, which views the old document's uri.
  forget(doc->uri);
  // Freed ordinals are reused last-freed first, so ordinal_limit grows only when none is free:
  // with 0, 1, 2 in use and 1 forgotten, the next document gets 1.
  if (free_ordinals_.empty()) {
    doc->ordinal = static_cast<uint32_t>(by_ordinal_.size());
    by_ordinal_.emplace_back();
    distinct_.push_back(0);
  } else {
    doc->ordinal = free_ordinals_.back();
    free_ordinals_.pop_back();
  }
  const auto row = static_cast<size_t>(doc->row);
  distinct_[doc->ordinal] = distinct;
  live_ += distinct;
  auto& owned = by_ordinal_[doc->ordinal];
  owned = std::move(doc);
  IndexedDocument* p = owned.get();
  by_uri_[p->uri] = p;
  // by_row_ is indexed directly by row number and grows with nulls up to the largest row seen.
  if (row >= by_row_.size()) by_row_.resize(row + 1, nullptr);
  by_row_[row] = p;
  ++version_;
  return *p;
}

// An unknown URI changes nothing, version_ included. The distinct_ entry stays but leaves live_
// and is overwritten when the ordinal is reused.
void DocumentTable::forget(std::string_view uri) {
  auto it = by_uri_.find(uri);
  if (it == by_uri_.end()) return;
  IndexedDocument* p = it->second;
  by_uri_.erase(it);
  by_row_[static_cast<size_t>(p->row)] = nullptr;
  live_ -= distinct_[p->ordinal];
  free_ordinals_.push_back(p->ordinal);
  // The map entry is erased before the reset, because its key views this document's uri.
  by_ordinal_[p->ordinal].reset();
  ++version_;
}

const IndexedDocument* DocumentTable::find(std::string_view uri) const {
  auto it = by_uri_.find(uri);
  return it == by_uri_.end() ? nullptr : it->second;
}

std::vector<const IndexedDocument*> DocumentTable::in_uri_order() const {
  std::vector<const IndexedDocument*> out;
  out.reserve(by_uri_.size());
  for (const auto& [uri, d] : by_uri_) out.push_back(d);
  // by_uri_ has no order, so the documents are sorted by URI, bytewise.
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->uri < b->uri; });
  return out;
}

}  // namespace halvex::lexical_store
