// What the lexical index's façade keeps of one database, shared by its
// source files (lexical_index.cc: healing, writes, reads; opening.cc: the
// open and its checks). Not for use outside the index.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "storage/lexical/database.h"
#include "storage/lexical/documents.h"
#include "storage/lexical/lexical_index.h"
#include "storage/lexical/posting_lists.h"
#include "storage/lexical/stored_texts.h"
#include "storage/lexical/substring.h"
#include "storage/lexical/text_cache.h"
#include "storage/lexical/vocabulary.h"
#include "storage/lexical/waiting_lists.h"

namespace halvex {

namespace lexical_store {

// "HVLX": tells our database from any other SQLite file at that path.
constexpr int kApplicationId = 0x48564c58;
constexpr std::string_view kEverything = "*";
constexpr std::string_view kInterrupted = "interrupted rebuild";

inline void write_line(std::FILE* log, const std::string& line) {
  if (log == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
}

}  // namespace lexical_store

// One connection and all that is read from it. The connection is declared
// first, so that the statements of the parts are finalized before it closes.
struct LexicalIndex::State {
  explicit State(lexical_store::Health& health) : db(health) {}

  Status prepare() {
    HALVEX_TRY_VOID(docs.prepare(db));
    HALVEX_TRY_VOID(vocabulary.prepare(db));
    HALVEX_TRY_VOID(lists.prepare(db));
    HALVEX_TRY_VOID(texts.prepare(db));
    HALVEX_TRY_VOID(db.prepare(insert_pending, "INSERT OR IGNORE INTO pending(uri) VALUES (?1)"));
    return db.prepare(delete_pending, "DELETE FROM pending WHERE uri = ?1");
  }
  lexical_store::SubstringParts substring_parts() const {
    return lexical_store::SubstringParts{db, docs, vocabulary, lists, waiting, texts, large_texts};
  }
  // A durable note that `uri` ("*": every document) may be ahead of its rows.
  Status note_pending(std::string_view uri) {
    lexical_store::Use q(insert_pending);
    q.text(1, uri);
    if (q.step() != SQLITE_DONE) return db.fail("mark pending");
    return {};
  }
  Status clear_pending(const std::string& uri) {
    lexical_store::Use q(delete_pending);
    q.text(1, uri);
    if (q.step() != SQLITE_DONE) return db.fail("clear pending");
    return {};
  }
  // A document's rows go; its postings become dead, its caches go with it.
  Status drop_rows(const IndexedDocument& doc) {
    HALVEX_TRY_VOID(docs.delete_row(db, doc.row));
    HALVEX_TRY_VOID(texts.remove(db, doc.row));
    lists.note_dead(docs.distinct(doc.ordinal));
    texts.forget(doc.ordinal);
    large_texts.forget(doc.row);
    docs.forget(doc.uri);
    return {};
  }
  // A row the table did not load (its check failed) goes; its postings are
  // dead.
  Status drop_damaged(const lexical_store::DamagedRow& damaged) {
    HALVEX_TRY_VOID(docs.delete_row(db, damaged.row));
    HALVEX_TRY_VOID(texts.remove(db, damaged.row));
    lists.note_dead(damaged.distinct);
    return {};
  }

  lexical_store::Database db;
  lexical_store::DocumentTable docs;
  lexical_store::Vocabulary vocabulary;
  lexical_store::PostingLists lists;
  lexical_store::StoredTexts texts;
  lexical_store::WaitingLists waiting;
  lexical_store::TextCache large_texts;
  lexical_store::Statement insert_pending, delete_pending;
  bool in_batch = false;
  bool batch_failed = false;
  // Notes whose documents the caller finished, cleared with the next note.
  std::vector<std::string> released;
};

}  // namespace halvex
