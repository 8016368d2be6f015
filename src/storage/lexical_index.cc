#include "storage/lexical_index.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "base/os_error.h"
#include "base/text.h"
#include "storage/ids.h"
#include "tokens/lexical.h"

namespace halvex {
namespace {

// "HVLX": tells our database from any other SQLite file at that path.
constexpr int kApplicationId = 0x48564c58;
constexpr std::string_view kEverything = "*";
// A substring test asks the trigram table for at most this many of the
// needle's trigrams; the exact check does the rest.
constexpr size_t kMaxTrigrams = 24;

// Past this share of the documents (1 in kScanShare) a substring test reads
// every text in storage order instead of looking each candidate up.
constexpr size_t kScanShare = 8;
// Postings written in one transaction wait in memory, up to this many, and
// are then written in term order: one pass over the postings table instead of
// a jump per posting.
constexpr size_t kDeferredPostings = size_t{1} << 20;
constexpr std::string_view kPrefix = "lexical index: ";
constexpr std::string_view kChangedElsewhere = "changed by another program";
constexpr std::string_view kInterrupted = "interrupted rebuild";

// The lowered texts live in a table of their own: the trigram table indexes
// them without a second copy, and a scan of them reads nothing else.
constexpr const char* kSchema =
    "CREATE TABLE docs(row INTEGER PRIMARY KEY, uri TEXT NOT NULL UNIQUE, id TEXT NOT NULL, digest TEXT NOT NULL,"
    " bytes INTEGER NOT NULL, length INTEGER NOT NULL);"
    "CREATE TABLE doc_terms(row INTEGER PRIMARY KEY, terms BLOB NOT NULL);"
    "CREATE TABLE terms(term TEXT NOT NULL, doc INTEGER NOT NULL, tf INTEGER NOT NULL, PRIMARY KEY(term, doc))"
    " WITHOUT ROWID;"
    "CREATE TABLE texts(row INTEGER PRIMARY KEY, lowered TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE grams USING fts5(lowered, content='texts', content_rowid='row',"
    " tokenize='trigram case_sensitive 1', detail='none');"
    "CREATE TABLE pending(uri TEXT PRIMARY KEY) WITHOUT ROWID;";

std::string sqlite_error(sqlite3* db, std::string_view what) {
  return std::string(kPrefix) + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// What SQLite answers when the file does not hold what it wrote: damage to
// heal, whoever caused it.
bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || code == SQLITE_IOERR_SHORT_READ;
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Resets the statement and clears its bindings when the scope ends.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use& text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& blob(int i, std::string_view v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& integer(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  std::string_view column_text(int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string_view();
  }
  std::string_view column_blob(int i) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string_view();
  }
  int64_t column_int(int i) { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3_stmt* s_;
};

// What the index stores of one text.
struct Analysed {
  std::string content;  // lossy UTF-8
  std::string lowered;
  std::string id;
  std::string digest;
  uint32_t length = 0;
  std::vector<std::pair<std::string, uint32_t>> counts;  // by token
  std::string terms;  // the distinct tokens, NUL-separated
};

Analysed analyse(std::string_view uri, std::string_view text) {
  Analysed a;
  a.content = base::from_utf8_lossy(text);
  a.digest = base::sha256_hex(a.content);
  base::Sha256 h;
  h.update(uri);
  h.update(std::string_view("\0", 1));
  h.update(a.content);
  a.id = "ctx-" + h.finish_hex();
  const std::vector<std::string> toks = lexical::tokens(a.content);
  a.length = static_cast<uint32_t>(toks.size());
  std::unordered_map<std::string_view, uint32_t> counted;
  counted.reserve(toks.size());
  for (const auto& t : toks) ++counted[t];
  a.counts.reserve(counted.size());
  for (const auto& [t, n] : counted) a.counts.emplace_back(std::string(t), n);
  std::sort(a.counts.begin(), a.counts.end());
  for (const auto& [t, n] : a.counts) {
    a.terms += t;
    a.terms += '\0';
  }
  a.lowered = base::to_lowercase(a.content);
  return a;
}

// The FTS5 query asking for documents holding every chosen trigram of
// `needle`: trigrams side by side that cover it, the last one ending with it,
// at most kMaxTrigrams of them evenly spread (first and last included), so a
// long needle costs no table of its own. Overlapping ones would add little
// but cost a list each. Trigrams holding a NUL are left out (FTS5's query
// syntax cannot carry one); empty when none is left.
std::string trigram_query(std::string_view needle) {
  const size_t chars = base::char_count(needle);
  if (chars < 3) return {};
  const size_t side_by_side = (chars - 3) / 3 + 1;
  const size_t starts = side_by_side + ((chars - 3) % 3 != 0 ? 1 : 0);
  const size_t chosen = std::min(starts, kMaxTrigrams);
  std::vector<std::string> grams;
  std::set<std::string> seen;
  size_t pos = 0;
  size_t at = 0;  // the character at `pos`
  for (size_t k = 0; k < chosen; ++k) {
    const size_t nth = chosen == starts ? k : k * (starts - 1) / (kMaxTrigrams - 1);
    const size_t first = nth < side_by_side ? 3 * nth : chars - 3;
    for (; at < first; ++at) base::next_char(needle, pos);
    size_t end = pos;
    for (int c = 0; c < 3; ++c) base::next_char(needle, end);
    std::string g(needle.substr(pos, end - pos));
    if (g.find('\0') == std::string::npos && seen.insert(g).second) grams.push_back(std::move(g));
  }
  std::string q;
  for (const auto& g : grams) {
    if (!q.empty()) q += " AND ";
    q += '"';
    for (char c : g) {
      if (c == '"') q += '"';
      q += c;
    }
    q += '"';
  }
  return q;
}

// What the trigram table indexes of a lowered text: FTS5's trigram tokenizer
// stops at a NUL, so each becomes a space. A trigram of the text without a NUL
// is then one of this too; the other way round the exact test decides.
std::string gram_text(std::string_view lowered) {
  std::string out(lowered);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

void remove_database_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

}  // namespace

struct LexicalIndex::Statements {
  Stmt insert_doc, update_doc, delete_doc, doc_of_uri, terms_of_row, insert_doc_terms, delete_doc_terms, insert_term,
      delete_term, insert_text, delete_text, insert_gram, delete_gram, postings, grams_matching, text_of_row, all_texts,
      insert_pending, delete_pending, delete_all_pending;
};

LexicalIndex::~LexicalIndex() { close(); }

void LexicalIndex::close() {
  st_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status LexicalIndex::configure() {
  sqlite3_extended_result_codes(db_, 1);
  // One process owns the partition: with the lock held for good, the WAL
  // needs no shared-memory file (which SQLite would map). Nothing is mapped.
  return exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA mmap_size=0");
}

Status LexicalIndex::exec(const char* sql) const {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    if (is_damage(sqlite3_extended_errcode(db_))) note_damage(text);
    if (!damage_.empty()) return err(damage_error());
    return err(std::string(kPrefix) + text);
  }
  return {};
}

Status LexicalIndex::fail(std::string_view what) const {
  std::string text = sqlite_error(db_, what);
  if (db_ != nullptr && is_damage(sqlite3_extended_errcode(db_))) note_damage(sqlite3_errmsg(db_));
  if (!damage_.empty()) return err(damage_error());
  return err(std::move(text));
}

void LexicalIndex::note_damage(std::string_view message) const {
  if (!damage_.empty()) return;
  damage_ = "damaged (" + std::string(message) + ")";
  // Gone at once: a process that stops before healing rebuilds at its next
  // open instead of trusting what is left. The connection goes on with the
  // unlinked files until the rebuild closes it.
  remove_database_files(path_);
}

std::string LexicalIndex::damage_error() const {
  return "lexical index " + path_ + ": " + damage_ + "; it is rebuilt before its next use";
}

void LexicalIndex::note_file() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    file_.reset();
    return;
  }
  file_ = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       static_cast<uint64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string LexicalIndex::doubt() const {
  if (!damage_.empty()) return damage_;
  struct stat st {};
  const bool found = ::stat(path_.c_str(), &st) == 0;
  const FileIdentity now{found ? static_cast<uint64_t>(st.st_dev) : 0, found ? static_cast<uint64_t>(st.st_ino) : 0,
                         found ? static_cast<uint64_t>(st.st_size) : 0,
                         found ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0};
  if (!found || !file_ || !(now == *file_)) return std::string(kChangedElsewhere);
  return {};
}

Status LexicalIndex::heal(const std::vector<std::string>& uris, const Reader& read, std::FILE* log) {
  const std::string reason = doubt();
  if (reason.empty()) return {};
  return rebuild_logged(reason, uris, read, log);
}

Status LexicalIndex::transaction(const std::function<Status()>& body) {
  if (in_batch_) {
    Status s = body();
    if (!s.ok()) batch_failed_ = true;
    return s;
  }
  HALVEX_TRY_VOID(exec("BEGIN IMMEDIATE"));
  Status s = body();
  if (s.ok()) s = exec("COMMIT");
  if (!s.ok()) (void)exec("ROLLBACK");
  return s;
}

Result<std::unique_ptr<LexicalIndex>> LexicalIndex::open(const std::string& path, const std::vector<std::string>& uris,
                                                         const Reader& read, std::FILE* log) {
  std::unique_ptr<LexicalIndex> index(new LexicalIndex());
  index->path_ = path;
  std::string reason;
  if (::access(path.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return err("lexical index " + path + ": " + base::os_error_text(errno));
    reason = "missing";
  } else if (Status opened = index->open_existing(); !opened.ok()) {
    std::string_view why = opened.error();
    if (!index->damage_.empty()) {
      reason = index->damage_;
    } else if (why.starts_with("format ") || why == kInterrupted) {
      reason = std::string(why);
    } else {
      if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
      reason = "damaged (" + std::string(why) + ")";
    }
  }
  if (reason.empty()) {
    // Pending notes: everything (an interrupted batch) or single documents.
    std::vector<std::string> pending;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(index->db_, "SELECT uri FROM pending", -1, &s, nullptr) != SQLITE_OK) {
      (void)index->fail("pending");
    } else {
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        pending.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                             static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      }
      if (rc != SQLITE_DONE) (void)index->fail("pending");
      sqlite3_finalize(s);
    }
    if (std::find(pending.begin(), pending.end(), kEverything) != pending.end()) {
      reason = "writes were interrupted";
    } else if (index->damage_.empty()) {
      for (const auto& uri : pending) HALVEX_TRY_VOID(index->refresh(uri, read));
      if (index->damage_.empty()) HALVEX_TRY_VOID(index->reconcile(uris, read, log));
    }
    if (reason.empty()) reason = index->damage_;
    if (reason.empty()) {
      index->note_file();
      return index;
    }
  }
  // A new partition has nothing to rebuild: its index is simply created.
  HALVEX_TRY_VOID(index->rebuild_logged(reason, uris, read, reason == "missing" && uris.empty() ? nullptr : log));
  return index;
}

Status LexicalIndex::rebuild_logged(const std::string& reason, const std::vector<std::string>& uris,
                                    const Reader& read, std::FILE* log) {
  close();
  remove_database_files(path_);
  in_batch_ = false;
  defer_postings_ = false;
  deferred_.clear();
  deferred_generation_.clear();
  damage_.clear();
  if (Status built = rebuild(uris, read); !built.ok()) {
    // Whatever was written goes: the next use or open tries again.
    close();
    remove_database_files(path_);
    clear_memory();
    damage_ = reason + "; rebuild failed: " + built.error();
    return built;
  }
  note_file();
  if (log == nullptr) return {};
  std::string line = "[halvex] lexical index " + path_ + ": " + reason + "; rebuilt from " + std::to_string(size()) +
                     " documents\n";
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
  return {};
}

Status LexicalIndex::reconcile(const std::vector<std::string>& uris, const Reader& read, std::FILE* log) {
  const std::unordered_set<std::string_view> listed(uris.begin(), uris.end());
  std::vector<std::string> extra;
  for (const auto& [uri, doc] : by_uri_) {
    if (listed.count(uri) == 0) extra.emplace_back(uri);
  }
  size_t missing = 0;
  Status s = transaction([&]() -> Status {
    for (const auto& uri : uris) {
      if (by_uri_.count(uri) > 0) continue;
      HALVEX_TRY(std::optional<std::string> text, read(uri));
      if (!text) continue;
      HALVEX_TRY_VOID(put_rows(uri, *text));
      ++missing;
    }
    for (const auto& uri : extra) HALVEX_TRY_VOID(remove_rows(uri));
    return {};
  });
  if (!s.ok()) {
    if (!damage_.empty()) return {};
    (void)load_documents();
    return s;
  }
  if (missing + extra.size() == 0) return {};
  std::string line = "[halvex] lexical index " + path_ + ": out of step with the id map; " + std::to_string(missing) +
                     " documents indexed again, " + std::to_string(extra.size()) + " forgotten\n";
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
  return {};
}

Status LexicalIndex::open_existing() {
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return fail("open " + path_);
  }
  HALVEX_TRY_VOID(configure());
  int64_t app = 0, version = 0, tables = 0;
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT (SELECT application_id FROM pragma_application_id),"
                                " (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)",
                           -1, &s, nullptr) != SQLITE_OK) {
      return fail("header");
    }
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      app = sqlite3_column_int64(s, 0);
      version = sqlite3_column_int64(s, 1);
      tables = sqlite3_column_int64(s, 2);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return fail("header");
  }
  // A rebuild marks the file as ours first and sets the format with its
  // last row: stopped halfway, it leaves ours without a format (or, stopped
  // at once, an empty database).
  if (version == 0 && (app == kApplicationId || (app == 0 && tables == 0))) return err(std::string(kInterrupted));
  if (app != kApplicationId || version != kFormat) {
    return err("format " + std::to_string(version) + ", expected " + std::to_string(kFormat));
  }
  HALVEX_TRY_VOID(create_schema());
  return load_documents();
}

// Prepares the statements (the tables exist).
Status LexicalIndex::create_schema() {
  st_ = std::make_unique<Statements>();
  const auto prep = [&](Stmt& s, const char* sql) -> Status {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s.s, nullptr) != SQLITE_OK) {
      return fail("prepare");
    }
    return {};
  };
  HALVEX_TRY_VOID(prep(st_->insert_doc,
                       "INSERT INTO docs(uri, id, digest, bytes, length) VALUES (?1, ?2, ?3, ?4, ?5)"));
  HALVEX_TRY_VOID(prep(st_->update_doc,
                       "UPDATE docs SET id = ?2, digest = ?3, bytes = ?4, length = ?5 WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->delete_doc, "DELETE FROM docs WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->doc_of_uri, "SELECT row FROM docs WHERE uri = ?1"));
  HALVEX_TRY_VOID(prep(st_->terms_of_row, "SELECT terms FROM doc_terms WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->insert_doc_terms, "INSERT OR REPLACE INTO doc_terms(row, terms) VALUES (?1, ?2)"));
  HALVEX_TRY_VOID(prep(st_->delete_doc_terms, "DELETE FROM doc_terms WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->insert_term, "INSERT INTO terms(term, doc, tf) VALUES (?1, ?2, ?3)"));
  HALVEX_TRY_VOID(prep(st_->delete_term, "DELETE FROM terms WHERE term = ?1 AND doc = ?2"));
  HALVEX_TRY_VOID(prep(st_->insert_text, "INSERT OR REPLACE INTO texts(row, lowered) VALUES (?1, ?2)"));
  HALVEX_TRY_VOID(prep(st_->delete_text, "DELETE FROM texts WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->insert_gram, "INSERT INTO grams(rowid, lowered) VALUES (?1, ?2)"));
  // The trigram table forgets a text by being given what it indexed once more.
  HALVEX_TRY_VOID(prep(st_->delete_gram, "INSERT INTO grams(grams, rowid, lowered) VALUES ('delete', ?1, ?2)"));
  HALVEX_TRY_VOID(prep(st_->postings, "SELECT doc, tf FROM terms WHERE term = ?1"));
  HALVEX_TRY_VOID(prep(st_->grams_matching, "SELECT rowid FROM grams WHERE grams MATCH ?1"));
  HALVEX_TRY_VOID(prep(st_->text_of_row, "SELECT lowered FROM texts WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->all_texts, "SELECT row, lowered FROM texts"));
  HALVEX_TRY_VOID(prep(st_->insert_pending, "INSERT OR IGNORE INTO pending(uri) VALUES (?1)"));
  HALVEX_TRY_VOID(prep(st_->delete_pending, "DELETE FROM pending WHERE uri = ?1"));
  HALVEX_TRY_VOID(prep(st_->delete_all_pending, "DELETE FROM pending"));
  return {};
}

void LexicalIndex::clear_memory() {
  by_uri_.clear();
  by_row_.clear();
  by_ordinal_.clear();
  free_ordinals_.clear();
  ++version_;
}

Status LexicalIndex::load_documents() {
  clear_memory();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT row, uri, id, digest, bytes, length FROM docs", -1, &s, nullptr) != SQLITE_OK) {
    return fail("load");
  }
  std::string error;
  {
    Use q(s);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      IndexedDocument d;
      d.row = q.column_int(0);
      d.uri = std::string(q.column_text(1));
      d.id = std::string(q.column_text(2));
      d.digest = std::string(q.column_text(3));
      d.bytes = static_cast<uint64_t>(q.column_int(4));
      d.length = static_cast<uint32_t>(q.column_int(5));
      remember(std::move(d));
    }
    if (rc != SQLITE_DONE) error = sqlite_error(db_, "load");
  }
  sqlite3_finalize(s);
  if (!error.empty()) return err(std::move(error));
  return {};
}

IndexedDocument& LexicalIndex::remember(IndexedDocument doc) {
  forget(doc.uri);
  if (free_ordinals_.empty()) {
    doc.ordinal = static_cast<uint32_t>(by_ordinal_.size());
    by_ordinal_.emplace_back();
  } else {
    doc.ordinal = free_ordinals_.back();
    free_ordinals_.pop_back();
  }
  doc.lowered_uri = base::to_lowercase(doc.uri);
  doc.domain = ids::domain_of(doc.uri);
  doc.overview = doc.uri.ends_with(ids::kOverviewSuffix);
  doc.abstract = doc.uri.ends_with(ids::kAbstractSuffix);
  const auto row = static_cast<size_t>(doc.row);
  auto& owned = by_ordinal_[doc.ordinal];
  owned = std::make_unique<IndexedDocument>(std::move(doc));
  IndexedDocument* p = owned.get();
  by_uri_[p->uri] = p;
  if (row >= by_row_.size()) by_row_.resize(row + 1, nullptr);
  by_row_[row] = p;
  ++version_;
  return *p;
}

void LexicalIndex::forget(const std::string& uri) {
  auto it = by_uri_.find(uri);
  if (it == by_uri_.end()) return;
  IndexedDocument* p = it->second;
  by_uri_.erase(it);
  by_row_[static_cast<size_t>(p->row)] = nullptr;
  free_ordinals_.push_back(p->ordinal);
  by_ordinal_[p->ordinal].reset();
  ++version_;
}

Status LexicalIndex::rebuild(const std::vector<std::string>& uris, const Reader& read) {
  clear_memory();
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return fail("create " + path_);
  }
  HALVEX_TRY_VOID(configure());
  HALVEX_TRY_VOID(exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str()));
  // Schema, rows and format number in one transaction: an interrupted
  // rebuild leaves a database of format 0, rebuilt again.
  HALVEX_TRY_VOID(exec("BEGIN IMMEDIATE"));
  Status built = [&]() -> Status {
    HALVEX_TRY_VOID(exec(kSchema));
    HALVEX_TRY_VOID(create_schema());
    defer_postings_ = true;
    for (const auto& uri : uris) {
      if (by_uri_.count(uri) > 0) continue;
      HALVEX_TRY(std::optional<std::string> text, read(uri));
      if (text) HALVEX_TRY_VOID(put_rows(uri, *text));
    }
    defer_postings_ = false;
    HALVEX_TRY_VOID(write_deferred());
    const std::string version = "PRAGMA user_version = " + std::to_string(kFormat);
    HALVEX_TRY_VOID(exec(version.c_str()));
    return exec("COMMIT");
  }();
  if (!built.ok()) {
    defer_postings_ = false;
    deferred_.clear();
    (void)exec("ROLLBACK");
    return built;
  }
  return {};
}

Status LexicalIndex::write_deferred() const {
  if (deferred_.empty()) return {};
  std::vector<Deferred> postings = std::move(deferred_);
  deferred_.clear();
  std::unordered_map<int64_t, uint32_t> current = std::move(deferred_generation_);
  deferred_generation_.clear();
  std::sort(postings.begin(), postings.end(), [](const Deferred& a, const Deferred& b) {
    if (const int c = a.term.compare(b.term); c != 0) return c < 0;
    return a.doc < b.doc;
  });
  for (const Deferred& d : postings) {
    // Rows rewritten or removed since were given a new generation.
    if (current[d.doc] != d.generation) continue;
    Use q(st_->insert_term.s);
    q.text(1, d.term).integer(2, d.doc).integer(3, d.tf);
    if (q.step() != SQLITE_DONE) {
      // The postings taken out are lost to this batch: it must not count as
      // complete, so that the next open rebuilds.
      batch_failed_ = true;
      return fail("insert term");
    }
  }
  return {};
}

Status LexicalIndex::delete_postings(int64_t row) {
  if (auto it = deferred_generation_.find(row); it != deferred_generation_.end()) ++it->second;
  std::string terms;
  {
    Use q(st_->terms_of_row.s);
    q.integer(1, row);
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
      terms = std::string(q.column_blob(0));
    } else if (rc != SQLITE_DONE) {
      return fail("find terms");
    }
  }
  const std::string_view list = terms;
  for (size_t start = 0; start < list.size();) {
    const size_t end = list.find('\0', start);
    Use q(st_->delete_term.s);
    q.text(1, list.substr(start, end - start)).integer(2, row);
    if (q.step() != SQLITE_DONE) return fail("delete term");
    start = end + 1;
  }
  // The trigram rows go first: they are found through the text.
  std::optional<std::string> indexed;
  {
    Use q(st_->text_of_row.s);
    q.integer(1, row);
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
      indexed = gram_text(q.column_text(0));
    } else if (rc != SQLITE_DONE) {
      return fail("find text");
    }
  }
  if (indexed) {
    Use q(st_->delete_gram.s);
    q.integer(1, row).text(2, *indexed);
    if (q.step() != SQLITE_DONE) return fail("delete text");
  }
  for (Stmt* st : {&st_->delete_doc_terms, &st_->delete_text}) {
    Use q(st->s);
    q.integer(1, row);
    if (q.step() != SQLITE_DONE) return fail("delete text");
  }
  return {};
}

Status LexicalIndex::put_rows(const std::string& uri, std::string_view text) {
  Analysed a = analyse(uri, text);
  const IndexedDocument* known = find(uri);
  if (known != nullptr && known->digest == a.digest && known->id == a.id) return {};
  HALVEX_TRY(std::optional<int64_t> existing, row_of(uri));
  int64_t row = existing.value_or(0);
  if (existing) {
    HALVEX_TRY_VOID(delete_postings(row));
    Use q(st_->update_doc.s);
    q.integer(1, row).text(2, a.id).text(3, a.digest).integer(4, static_cast<int64_t>(a.content.size()));
    q.integer(5, a.length);
    if (q.step() != SQLITE_DONE) return fail("update");
  } else {
    Use q(st_->insert_doc.s);
    q.text(1, uri).text(2, a.id).text(3, a.digest).integer(4, static_cast<int64_t>(a.content.size()));
    q.integer(5, a.length);
    if (q.step() != SQLITE_DONE) return fail("insert");
    row = sqlite3_last_insert_rowid(db_);
  }
  {
    Use q(st_->insert_doc_terms.s);
    q.integer(1, row).blob(2, a.terms);
    if (q.step() != SQLITE_DONE) return fail("insert terms");
  }
  if (defer_postings_) {
    const uint32_t generation = ++deferred_generation_[row];
    for (auto& [term, n] : a.counts) deferred_.push_back(Deferred{term, row, n, generation});
    if (deferred_.size() >= kDeferredPostings) HALVEX_TRY_VOID(write_deferred());
  } else {
    for (const auto& [term, n] : a.counts) {
      Use q(st_->insert_term.s);
      q.text(1, term).integer(2, row).integer(3, n);
      if (q.step() != SQLITE_DONE) return fail("insert term");
    }
  }
  {
    Use q(st_->insert_text.s);
    q.integer(1, row).text(2, a.lowered);
    if (q.step() != SQLITE_DONE) return fail("insert text");
  }
  {
    const std::string indexed = gram_text(a.lowered);
    Use q(st_->insert_gram.s);
    q.integer(1, row).text(2, indexed);
    if (q.step() != SQLITE_DONE) return fail("insert text");
  }
  IndexedDocument d;
  d.row = row;
  d.uri = uri;
  d.id = std::move(a.id);
  d.digest = std::move(a.digest);
  d.bytes = a.content.size();
  d.length = a.length;
  remember(std::move(d));
  return {};
}

Result<std::optional<int64_t>> LexicalIndex::row_of(const std::string& uri) {
  Use q(st_->doc_of_uri.s);
  q.text(1, uri);
  const int rc = q.step();
  if (rc == SQLITE_ROW) return std::optional<int64_t>(q.column_int(0));
  if (rc != SQLITE_DONE) return Err{fail("find").error()};
  return std::optional<int64_t>();
}

Status LexicalIndex::remove_rows(const std::string& uri) {
  HALVEX_TRY(std::optional<int64_t> row, row_of(uri));
  if (!row) {
    forget(uri);
    return {};
  }
  HALVEX_TRY_VOID(delete_postings(*row));
  Use q(st_->delete_doc.s);
  q.integer(1, *row);
  if (q.step() != SQLITE_DONE) return fail("delete");
  forget(uri);
  return {};
}

// While damaged, writes change nothing and succeed: the rebuild that heals
// the index reads every document as it is then.

Status LexicalIndex::mark_pending(const std::string& uri) {
  if (in_batch_ || !damage_.empty()) return {};
  Use q(st_->insert_pending.s);
  q.text(1, uri);
  if (q.step() != SQLITE_DONE) return settled(fail("mark pending"));
  note_file();
  return {};
}

Status LexicalIndex::put(const std::string& uri, std::string_view text) {
  if (!damage_.empty()) return {};
  // In memory only once the rows are committed: a failed transaction
  // reloads the table.
  Status s = transaction([&]() -> Status {
    HALVEX_TRY_VOID(put_rows(uri, text));
    if (in_batch_) return {};
    Use q(st_->delete_pending.s);
    q.text(1, uri);
    if (q.step() != SQLITE_DONE) return fail("clear pending");
    return {};
  });
  return after_write(std::move(s));
}

Status LexicalIndex::remove(const std::string& uri) {
  if (!damage_.empty()) return {};
  Status s = transaction([&]() -> Status {
    HALVEX_TRY_VOID(remove_rows(uri));
    if (in_batch_) return {};
    Use q(st_->delete_pending.s);
    q.text(1, uri);
    if (q.step() != SQLITE_DONE) return fail("clear pending");
    return {};
  });
  return after_write(std::move(s));
}

Status LexicalIndex::after_write(Status s) {
  if (!damage_.empty()) return {};
  if (in_batch_) return s;
  if (!s.ok()) {
    (void)load_documents();
    return settled(std::move(s));
  }
  note_file();
  return s;
}

Status LexicalIndex::settled(Status s) const { return damage_.empty() ? s : Status{}; }

Status LexicalIndex::refresh(const std::string& uri, const Reader& read) {
  if (!damage_.empty()) return {};
  HALVEX_TRY(std::optional<std::string> text, read(uri));
  return text ? put(uri, *text) : remove(uri);
}

Status LexicalIndex::begin_batch() {
  if (in_batch_ || !damage_.empty()) return {};
  {
    Use q(st_->insert_pending.s);
    q.text(1, kEverything);
    if (q.step() != SQLITE_DONE) return settled(fail("mark pending"));
  }
  note_file();
  if (Status s = exec("BEGIN IMMEDIATE"); !s.ok()) return settled(std::move(s));
  in_batch_ = true;
  batch_failed_ = false;
  defer_postings_ = true;
  return {};
}

Status LexicalIndex::end_batch(bool complete) {
  if (!in_batch_) return {};
  in_batch_ = false;
  defer_postings_ = false;
  // The batch's transaction goes with the connection when the index heals.
  if (!damage_.empty()) return {};
  // Written whatever the outcome: the rows in memory hold them.
  Status s = write_deferred();
  if (s.ok() && complete && !batch_failed_) {
    Use q(st_->delete_all_pending.s);
    if (q.step() != SQLITE_DONE) s = fail("clear pending");
  }
  if (s.ok()) s = exec("COMMIT");
  if (!s.ok()) {
    deferred_.clear();
    deferred_generation_.clear();
    if (!damage_.empty()) return {};
    (void)exec("ROLLBACK");
    (void)load_documents();
    return settled(std::move(s));
  }
  note_file();
  return s;
}

std::vector<const IndexedDocument*> LexicalIndex::documents() const {
  std::vector<const IndexedDocument*> out;
  out.reserve(by_uri_.size());
  for (const auto& [uri, d] : by_uri_) out.push_back(d);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->uri < b->uri; });
  return out;
}

const IndexedDocument* LexicalIndex::find(std::string_view uri) const {
  auto it = by_uri_.find(uri);
  return it == by_uri_.end() ? nullptr : it->second;
}

Status LexicalIndex::postings(std::string_view term,
                              const std::function<void(const IndexedDocument&, uint32_t)>& f) const {
  if (!damage_.empty()) return err(damage_error());
  // Within a batch: what waits is written first (into its transaction).
  HALVEX_TRY_VOID(write_deferred());
  Use q(st_->postings.s);
  q.text(1, term);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    if (const IndexedDocument* d = at_row(q.column_int(0))) f(*d, static_cast<uint32_t>(q.column_int(1)));
  }
  if (rc != SQLITE_DONE) return fail("postings");
  return {};
}

Result<std::vector<const IndexedDocument*>> LexicalIndex::containing(std::string_view lowered, bool common) const {
  if (!damage_.empty()) return err(damage_error());
  std::vector<const IndexedDocument*> out;
  if (lowered.empty()) {
    for (const auto& d : by_ordinal_) {
      if (d) out.push_back(d.get());
    }
    return out;
  }
  // The trigram table names the documents that may hold the needle; they
  // are then checked where their texts lie.
  std::vector<const IndexedDocument*> maybe;
  const std::string query = common ? std::string() : trigram_query(lowered);
  if (!query.empty()) {
    Use q(st_->grams_matching.s);
    q.text(1, query);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      if (const IndexedDocument* d = at_row(q.column_int(0))) maybe.push_back(d);
    }
    if (rc != SQLITE_DONE) return Err{fail("substring").error()};
    if (maybe.empty()) return out;
  }
  const bool scan = maybe.empty() || maybe.size() * kScanShare > size();
  if (!scan) {
    for (const IndexedDocument* d : maybe) {
      Use q(st_->text_of_row.s);
      q.integer(1, d->row);
      const int rc = q.step();
      if (rc == SQLITE_ROW) {
        if (base::contains(q.column_text(0), lowered)) out.push_back(d);
      } else if (rc != SQLITE_DONE) {
        return Err{fail("substring").error()};
      }
    }
    return out;
  }
  // Most documents may hold it: every text, in storage order.
  std::vector<uint8_t> candidate;
  if (!maybe.empty()) {
    candidate.assign(by_row_.size(), 0);
    for (const IndexedDocument* d : maybe) candidate[static_cast<size_t>(d->row)] = 1;
  }
  Use q(st_->all_texts.s);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const int64_t row = q.column_int(0);
    const IndexedDocument* d = at_row(row);
    if (d == nullptr || (!candidate.empty() && candidate[static_cast<size_t>(row)] == 0)) continue;
    if (base::contains(q.column_text(1), lowered)) out.push_back(d);
  }
  if (rc != SQLITE_DONE) return Err{fail("substring").error()};
  return out;
}

}  // namespace halvex
