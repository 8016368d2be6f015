#include "storage/lexical/lexical_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "storage/lexical/state.h"

namespace halvex {

using lexical_store::kApplicationId;
using lexical_store::kEverything;
using lexical_store::kRebuildFailed;
using lexical_store::Use;
using lexical_store::write_line;

namespace {

// Postings of one transaction wait in memory up to this size; past it they
// are stored as lists of their own, to be merged by a compaction.
constexpr size_t kWaitingBytes = size_t{64} << 20;

constexpr const char* kSchema =
    "CREATE TABLE docs(row INTEGER PRIMARY KEY AUTOINCREMENT, uri TEXT NOT NULL, id TEXT NOT NULL,"
    " digest TEXT NOT NULL, bytes INTEGER NOT NULL, length INTEGER NOT NULL, distinct_terms INTEGER NOT NULL,"
    " checksum INTEGER NOT NULL);"
    "CREATE TABLE texts(row INTEGER PRIMARY KEY, lowered BLOB NOT NULL);"
    "CREATE TABLE sketches(row INTEGER PRIMARY KEY, bits BLOB NOT NULL);"
    "CREATE TABLE terms(term BLOB PRIMARY KEY, number INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE lists(number INTEGER NOT NULL, first INTEGER NOT NULL, list BLOB NOT NULL,"
    " PRIMARY KEY(number, first)) WITHOUT ROWID;"
    "CREATE TABLE counts(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE pending(uri TEXT PRIMARY KEY) WITHOUT ROWID;";


}  // namespace

LexicalIndex::LexicalIndex(const std::string& path, std::chrono::milliseconds lock_wait)
    : health_(path, lock_wait), state_(std::make_unique<State>(health_)) {}

LexicalIndex::~LexicalIndex() = default;

void LexicalIndex::new_state() {
  version_base_ += state_->docs.version() + 1;
  state_ = nullptr;
  state_ = std::make_unique<State>(health_);
}

std::unique_ptr<LexicalIndex::Prepared> LexicalIndex::prepare(std::string_view uri, std::string_view text) {
  return std::make_unique<Prepared>(lexical_store::analyse(uri, text));
}

// ---- Healing ----

Status LexicalIndex::heal(OperationBoundary, const std::vector<std::string>& uris, const Digests& digests,
                          const Reader& read, std::FILE* log) {
  const std::string reason = doubt();
  // A copy that cannot fit is not tried: it stays due for when it can.
  if (reason.empty() && (!health_.copy_due() || !lexical_store::room_to_unshare(health_.folder()))) return {};
  // While the path leads into another folder (another partition's files),
  // nothing is opened, copied, rebuilt or removed there: refused, not healed.
  HALVEX_TRY_VOID(health_.folder().hold());
  no_views_alive("healed");
  // Another program's lock is no damage, nor files that could not be
  // copied: the same file is opened again.
  if (reason.empty() || (!health_.damaged() && health_.must_reopen())) return reopen(uris, digests, read, log);
  return rebuild_logged(reason, uris, read, log);
}

void LexicalIndex::no_views_alive([[maybe_unused]] const char* change) const {
#ifndef NDEBUG
  constexpr const char* kFreedUnderViews = "[halvex] lexical index %s while %u read views are alive\n";
  if (const uint32_t alive = views_.load(); alive != 0) {
    std::fprintf(stderr, kFreedUnderViews, change, alive);
    std::abort();
  }
#endif
}

Status LexicalIndex::rebuild_logged(const std::string& reason, const std::vector<std::string>& uris,
                                    const Reader& read, std::FILE* log, bool tell_rebuilt) {
  // A rebuild that failed before is tried again for its first cause.
  const std::string cause = reason.substr(0, reason.find(kRebuildFailed));
  new_state();
  lexical_store::remove_database_files(health_.folder());
  health_.set_damage({});
  // The files are new, and of their own: a lock met on them fails the
  // rebuild like any error.
  health_.set_reopen({});
  health_.set_read_only({});
  told_read_only_.clear();
  if (Status built = rebuild(uris, read); !built.ok()) {
    // Damage met on the way is told as such, not as the read's error.
    std::string_view why = health_.damaged() ? std::string_view(health_.damage()) : built.error();
    why = lexical_store::without_prefix(why, path());
    std::string damage = cause + std::string(kRebuildFailed) + std::string(why);
    // Whatever was written goes: the next use or open tries again. A
    // failure is told once, not at every try.
    new_state();
    lexical_store::remove_database_files(health_.folder());
    health_.set_reopen({});
    if (damage != reason) write_line(log, "[halvex] lexical index " + path() + ": " + damage + "\n");
    health_.set_damage(std::move(damage));
    return err(health_.damage_error());
  }
  health_.note_file();
  if (tell_rebuilt) {
    write_line(log, "[halvex] lexical index " + path() + ": " + cause + "; rebuilt from " + std::to_string(size()) +
                        " documents\n");
  }
  return {};
}

Status LexicalIndex::rebuild(const std::vector<std::string>& uris, const Reader& read) {
  State& s = *state_;
  if (const auto directory = lexical_store::directory_at_journal(health_.folder())) {
    return err(lexical_store::error_prefix(path()) + std::string(lexical_store::kDirectoryAt) + *directory);
  }
  s.vocabulary.set_next(1);
  HALVEX_TRY_VOID(s.db.open(true));
  HALVEX_TRY_VOID(s.db.exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str()));
  // Schema, rows and format number in one transaction: an interrupted
  // rebuild leaves a database without a format, rebuilt again.
  HALVEX_TRY_VOID(s.db.exec("BEGIN IMMEDIATE"));
  Status built = [&]() -> Status {
    HALVEX_TRY_VOID(s.db.exec(kSchema));
    HALVEX_TRY_VOID(s.prepare());
    findings_ = {};
    for (const auto& uri : uris) {
      if (s.docs.find(uri) != nullptr) continue;
      auto read_now = read(uri);
      if (!read_now.ok()) {
        findings_.unread.emplace_back(uri, std::move(read_now).error());
        continue;
      }
      std::optional<std::string> text = std::move(read_now).value();
      if (text) {
        HALVEX_TRY_VOID(put_rows(uri, *text));
      } else {
        // Listed without a file: a removal stopped before the list
        // followed it. The caller unlists it.
        findings_.vanished.push_back(uri);
      }
    }
    HALVEX_TRY_VOID(store_waiting());
    HALVEX_TRY_VOID(s.db.exec(("PRAGMA user_version = " + std::to_string(kFormat)).c_str()));
    return s.db.exec("COMMIT");
  }();
  if (!built.ok()) {
    s.waiting.clear();
    if (!health_.damaged()) (void)s.db.exec("ROLLBACK");
  }
  return built;
}

// ---- Writing rows ----

Status LexicalIndex::put_rows(const std::string& uri, std::string_view text, const Prepared* prepared) {
  State& s = *state_;
  Prepared made;
  if (prepared == nullptr || prepared->uri != uri || prepared->text_bytes != text.size()) {
    made = lexical_store::analyse(uri, text);
    prepared = &made;
  }
  const Prepared& a = *prepared;
  if (const IndexedDocument* known = s.docs.find(uri)) {
    if (known->digest == a.digest && known->id == a.id) return {};
    HALVEX_TRY_VOID(s.drop_rows(*known));
  }
  IndexedDocument d;
  d.uri = uri;
  d.id = a.id;
  d.digest = a.digest;
  d.bytes = a.content_bytes;
  d.length = a.length;
  const auto distinct = static_cast<uint32_t>(a.counts.size());
  HALVEX_TRY(d.row, s.docs.insert_row(s.db, d, distinct));
  const int64_t row = d.row;
  const bool kept = a.content_bytes <= lexical_store::kKeptTextMax;
  if (kept) HALVEX_TRY_VOID(s.texts.insert(s.db, row, a.packed, a.sketch));
  // In memory once its rows are written.
  const IndexedDocument& known = s.docs.add(std::move(d), distinct);
  if (kept) s.texts.added(known.ordinal, row, a.sketch);
  // Most tokens' entries lie far apart in memory: each is fetched a few
  // tokens ahead of its turn, in three steps.
  constexpr size_t kAhead = 4;
  const std::vector<uint64_t>& hashes = a.hashes;  // analyse() made one per token
  const size_t tokens = a.counts.size();
  for (size_t k = 0; k < tokens; ++k) {
    if (k + 4 * kAhead < tokens) s.waiting.prefetch(hashes[k + 4 * kAhead], 0);
    if (k + 2 * kAhead < tokens) s.waiting.prefetch(hashes[k + 2 * kAhead], 1);
    if (k + kAhead < tokens) s.waiting.prefetch(hashes[k + kAhead], 2);
    s.waiting.add(a.counts[k].first, hashes[k], row, a.counts[k].second);
  }
  if (s.waiting.bytes() > kWaitingBytes) return store_waiting();
  return {};
}

Status LexicalIndex::remove_rows(const std::string& uri) {
  const IndexedDocument* known = state_->docs.find(uri);
  return known != nullptr ? state_->drop_rows(*known) : Status{};
}

Status LexicalIndex::store_waiting() {
  State& s = *state_;
  HALVEX_TRY_VOID(s.vocabulary.read_next(s.db));
  // Taken out first: a failure leaves the transaction to be rolled back.
  lexical_store::WaitingLists waiting = std::move(s.waiting);
  s.waiting.clear();
  // In token order: the terms and lists tables are written front to back.
  // Sorted by each token's first eight bytes as a number, the rest only on
  // a tie: most comparisons then touch no token.
  struct Keyed {
    uint64_t head;
    const lexical_store::WaitingLists::value_type* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(waiting.size());
  for (const auto& entry : waiting) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, entry.first.data(), std::min<size_t>(8, entry.first.size()));
    uint64_t head = 0;
    for (unsigned char b : bytes) head = head << 8 | b;
    keyed.push_back(Keyed{head, &entry});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.head != b.head ? a.head < b.head : a.entry->first < b.entry->first;
  });
  // No token is stored before the first (a new or rebuilt index): none
  // needs looking up.
  const bool none_stored = s.vocabulary.next() == 1;
  for (const Keyed& k : keyed) {
    const std::string& term = k.entry->first;
    const lexical_store::Waiting& w = k.entry->second;
    int64_t number = 0;
    if (!none_stored) {
      HALVEX_TRY(number, s.vocabulary.number(s.db, term));
    }
    if (number == 0) {
      HALVEX_TRY(number, s.vocabulary.add(s.db, term));
    }
    HALVEX_TRY_VOID(s.lists.insert(s.db, number, w.first, w.list));
  }
  if (!waiting.empty()) s.lists.note_added(waiting.size());
  if (s.lists.compaction_due(s.docs.live_postings(), s.vocabulary.next())) {
    HALVEX_TRY_VOID(s.lists.compact(s.db, s.docs));
  }
  return s.lists.store_counts(s.db, s.vocabulary.next());
}

// ---- Pending notes and transactions ----

// While damaged, writes change nothing and succeed: the rebuild that heals
// the index reads every document as it is then.

Status LexicalIndex::transaction(const std::function<Status()>& body) {
  State& s = *state_;
  if (s.in_batch) {
    Status done = body();
    if (!done.ok()) s.batch_failed = true;
    return done;
  }
  HALVEX_TRY_VOID(s.db.exec("BEGIN IMMEDIATE"));
  Status done = body();
  if (done.ok()) done = store_waiting();
  if (done.ok()) done = s.db.exec("COMMIT");
  // Another program's lock is no damage: the connection goes, the file stays.
  if (!done.ok() && !health_.damaged() && !health_.must_reopen()) {
    (void)s.db.exec("ROLLBACK");
    // A table that could not be read back is no longer the file's: rebuilt.
    if (Status reloaded = reload(); !reloaded.ok() && !health_.damaged() && !health_.must_reopen()) {
      health_.note_damage(reloaded.error());
    }
  }
  return done;
}

Status LexicalIndex::reload() {
  no_views_alive("reloaded");
  State& s = *state_;
  s.waiting.clear();
  s.vocabulary.drop_copy();
  s.texts.drop_sketches();
  s.large_texts.clear();
  int64_t next_term = 0;
  HALVEX_TRY_VOID(s.lists.load_counts(s.db, next_term));
  s.vocabulary.set_next(next_term);
  HALVEX_TRY_VOID(s.docs.load(s.db));
  // Rows the open found sound and no longer are: the file is damaged.
  if (!s.docs.damaged().empty()) health_.note_damage("a row that fails its check");
  return {};
}

// While another program holds the file's lock, writes fail and change
// nothing: the file is opened again as it stands, so none may be lost. So
// they do while its files, shared with another hard link, could not be
// copied: the next operation tries the copy again.

Status LexicalIndex::mark_pending(const std::string& uri) {
  State& s = *state_;
  if (health_.must_reopen()) return err(health_.reopen_error());
  if (health_.read_only()) return err(health_.refuse_write());
  if (s.in_batch || health_.damaged()) return {};
  // Noted anew: a release of it not cleared yet must not clear this note.
  std::erase(s.released, uri);
  Status noted;
  if (s.released.empty()) {
    noted = s.note_pending(uri);
  } else {
    // The released notes go in the same commit: no flush of their own.
    noted = s.db.exec("BEGIN IMMEDIATE");
    if (noted.ok()) noted = s.note_pending(uri);
    for (size_t k = 0; noted.ok() && k < s.released.size(); ++k) noted = s.clear_pending(s.released[k]);
    if (noted.ok()) noted = s.db.exec("COMMIT");
    if (noted.ok()) {
      s.released.clear();
    } else if (!health_.damaged() && !health_.must_reopen()) {
      (void)s.db.exec("ROLLBACK");
    }
  }
  if (!noted.ok()) return settled(std::move(noted));
  health_.note_file();
  return {};
}

Status LexicalIndex::mark_pending(const std::vector<std::string>& uris) {
  State& s = *state_;
  if (health_.must_reopen()) return err(health_.reopen_error());
  if (health_.read_only()) return err(health_.refuse_write());
  if (s.in_batch || health_.damaged() || uris.empty()) return {};
  for (const std::string& uri : uris) std::erase(s.released, uri);
  return after_write(transaction([&]() -> Status {
    for (const std::string& uri : uris) HALVEX_TRY_VOID(state_->note_pending(uri));
    return {};
  }));
}

void LexicalIndex::release(const std::string& uri) {
  State& s = *state_;
  if (health_.damaged() || health_.must_reopen() || health_.read_only()) return;
  if (std::find(s.released.begin(), s.released.end(), uri) == s.released.end()) s.released.push_back(uri);
}

Status LexicalIndex::flush_released() {
  State& s = *state_;
  if (s.released.empty() || s.in_batch || health_.damaged() || health_.must_reopen() || health_.read_only()) {
    return {};
  }
  std::vector<std::string> released = std::move(s.released);
  s.released.clear();
  Status done = transaction([&]() -> Status {
    for (const std::string& uri : released) HALVEX_TRY_VOID(state_->clear_pending(uri));
    return {};
  });
  // Kept for the next try: a note left only makes the next open finish
  // its document again.
  if (!done.ok() && !health_.damaged()) state_->released = std::move(released);
  return after_write(std::move(done));
}

Status LexicalIndex::put(const std::string& uri, std::string_view text, const Prepared* prepared, bool finished) {
  if (health_.must_reopen()) return err(health_.reopen_error());
  if (health_.read_only()) return err(health_.refuse_write());
  if (health_.damaged()) return {};
  // In memory only once the rows are committed: a failed transaction
  // reloads the table.
  Status s = transaction([&]() -> Status {
    HALVEX_TRY_VOID(put_rows(uri, text, prepared));
    return finished ? clear_notes(uri) : Status{};
  });
  if (s.ok() && finished && !state_->in_batch) state_->released.clear();
  return after_write(std::move(s));
}

Status LexicalIndex::remove(const std::string& uri, bool finished) {
  if (health_.must_reopen()) return err(health_.reopen_error());
  if (health_.read_only()) return err(health_.refuse_write());
  if (health_.damaged()) return {};
  Status s = transaction([&]() -> Status {
    HALVEX_TRY_VOID(remove_rows(uri));
    return finished ? clear_notes(uri) : Status{};
  });
  if (s.ok() && finished && !state_->in_batch) state_->released.clear();
  return after_write(std::move(s));
}

Status LexicalIndex::clear_notes(const std::string& uri) {
  State& s = *state_;
  if (s.in_batch) return {};
  HALVEX_TRY_VOID(s.clear_pending(uri));
  for (const std::string& released : s.released) HALVEX_TRY_VOID(s.clear_pending(released));
  return {};
}

Status LexicalIndex::after_write(Status s) {
  if (health_.damaged()) return {};
  if (state_->in_batch || !s.ok()) return s;
  health_.note_file();
  return s;
}

Status LexicalIndex::refresh(const std::string& uri, const Reader& read) {
  if (health_.must_reopen()) return err(health_.reopen_error());
  if (health_.read_only()) return err(health_.refuse_write());
  if (health_.damaged()) return {};
  HALVEX_TRY(std::optional<std::string> text, read(uri));
  return text ? put(uri, *text) : remove(uri);
}

Status LexicalIndex::begin_batch() {
  State& s = *state_;
  if (health_.must_reopen()) return err(health_.reopen_error());
  if (health_.read_only()) return err(health_.refuse_write());
  if (s.in_batch || health_.damaged()) return {};
  if (Status noted = s.note_pending(kEverything); !noted.ok()) return settled(std::move(noted));
  health_.note_file();
  if (Status begun = s.db.exec("BEGIN IMMEDIATE"); !begun.ok()) return settled(std::move(begun));
  s.in_batch = true;
  s.batch_failed = false;
  return {};
}

Status LexicalIndex::end_batch(bool complete) {
  State& s = *state_;
  if (!s.in_batch) return {};
  s.in_batch = false;
  // The batch's transaction goes with the connection when the index heals.
  if (health_.damaged()) return {};
  if (health_.must_reopen()) return err(health_.reopen_error());
  // Stored whatever the outcome: the rows in memory hold them.
  Status done = store_waiting();
  // Only the batch's own note, and those released: a document noted
  // before the batch may still be unfinished.
  if (done.ok() && complete && !s.batch_failed) done = s.clear_pending(std::string(kEverything));
  for (size_t k = 0; done.ok() && complete && !s.batch_failed && k < s.released.size(); ++k) {
    done = s.clear_pending(s.released[k]);
  }
  if (done.ok() && complete && !s.batch_failed) s.released.clear();
  if (done.ok()) done = s.db.exec("COMMIT");
  if (!done.ok()) {
    if (health_.damaged()) return {};
    if (health_.must_reopen()) return done;
    (void)s.db.exec("ROLLBACK");
    // A table that could not be read back is no longer the file's: rebuilt.
    if (Status reloaded = reload(); !reloaded.ok() && !health_.damaged() && !health_.must_reopen()) {
      health_.note_damage(reloaded.error());
    }
    return done;
  }
  health_.note_file();
  return done;
}

// ---- Reads ----

std::vector<const IndexedDocument*> LexicalIndex::documents() const { return state_->docs.in_uri_order(); }

const IndexedDocument* LexicalIndex::find(std::string_view uri) const { return state_->docs.find(uri); }

size_t LexicalIndex::size() const { return state_->docs.size(); }

uint32_t LexicalIndex::ordinal_limit() const { return state_->docs.ordinal_limit(); }

uint64_t LexicalIndex::version() const { return version_base_ + state_->docs.version(); }

Status LexicalIndex::postings(std::string_view term,
                              const std::function<void(const IndexedDocument&, uint32_t)>& f) const {
  if (health_.damaged()) return err(health_.damage_error());
  if (health_.must_reopen()) return err(health_.reopen_error());
  const State& s = *state_;
  HALVEX_TRY(int64_t number, s.vocabulary.number(s.db, term));
  if (number != 0) HALVEX_TRY_VOID(s.lists.each(s.db, s.docs, number, f));
  // Within a batch, this transaction's postings come last: their rows are
  // the newest.
  if (auto it = s.waiting.find(term); it != s.waiting.end()) {
    lexical_store::decode_list(it->second.list, it->second.first, [&](int64_t row, uint32_t n) {
      if (const IndexedDocument* d = s.docs.at_row(row)) f(*d, n);
    });
  }
  return {};
}

Result<std::vector<const IndexedDocument*>> LexicalIndex::containing(std::string_view lowered, bool common,
                                                                     const Reader& read) const {
  if (health_.damaged()) return err(health_.damage_error());
  if (health_.must_reopen()) return err(health_.reopen_error());
  return lexical_store::containing(state_->substring_parts(), lowered, common, read);
}

}  // namespace halvex
