#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/os_error.h"
#include "base/parallel.h"
#include "base/text.h"
#include "storage/lexical/state.h"

namespace halvex {

using lexical_store::Database;
using lexical_store::DocumentTable;
using lexical_store::kApplicationId;
using lexical_store::kEverything;
using lexical_store::kInterrupted;
using lexical_store::Query;
using lexical_store::Statement;
using lexical_store::Use;
using lexical_store::write_line;

namespace {

// The open's check of the documents against the partition's maps takes a
// thread of its own per this many documents at least.
constexpr size_t kLookupsPerThread = 4096;
// Files it reads again, a thread of its own per this many at least.
constexpr size_t kReadsPerThread = 16;
// Why the index stays closed when opening it again, after another
// program's lock, failed for another reason; that reason follows.
constexpr std::string_view kReopenFailed = "open failed: ";
// Why the index is rebuilt when a symbolic link, or another file that is
// not a regular one, stands in place of its database or a journal; its path
// follows.
constexpr std::string_view kLinkAt = "a symbolic link, not followed, at ";
constexpr std::string_view kNotRegularAt = "not a regular file, not opened, at ";
// Told when files another hard link shares were copied: their names come
// between these.
constexpr std::string_view kSharedCopied = "shared with another hard link: ";
constexpr std::string_view kCopiedOwn = "; copied to files of its own, the other link keeps its bytes";
// Told after why such files could not be copied.
constexpr std::string_view kReadAsItStands = "; searched as it stands, not written until a copy can be made";

// How the index's documents stand against the partition's list of them and
// its record of their digests.
struct OutOfStep {
  std::vector<const std::string*> unindexed;  // listed, not indexed
  std::vector<std::string> extra;             // indexed, not listed; in URI order
  // Indexed under another digest than their file's: that file's text.
  std::vector<std::pair<const std::string*, std::string>> changed;
  // How many of the listed documents have a digest recorded.
  size_t with_digest = 0;
};

OutOfStep out_of_step(const DocumentTable& docs, const std::vector<std::string>& uris,
                      const LexicalIndex::Digests& digests, const LexicalIndex::Reader& read) {
  OutOfStep out;
  // Marked by ordinal rather than gathered in a set: the list names every
  // document, and most often the index holds exactly these.
  std::vector<uint8_t> listed(docs.ordinal_limit(), 0);
  // Indexed under a digest the partition does not record for them: a lost
  // write-ahead log can leave a re-sync's new texts behind their rows. A
  // converted document's record is of its source, so its file tells.
  // The look-ups (two per document, in maps just read on other threads) are
  // most of what a large partition's open waits for here: made on a few
  // threads, each into its own part.
  std::vector<const IndexedDocument*> found(uris.size());
  std::vector<uint8_t> differs(uris.size(), 0);
  std::atomic<size_t> with_digest{0};
  base::parallel_parts(uris.size(), kLookupsPerThread, [&](size_t begin, size_t end) {
    size_t recorded_here = 0;
    for (size_t k = begin; k < end; ++k) {
      found[k] = docs.find(uris[k]);
      auto recorded = digests.find(uris[k]);
      recorded_here += recorded != digests.end();
      if (found[k] == nullptr) continue;
      differs[k] = recorded != digests.end() && recorded->second != found[k]->digest;
    }
    with_digest.fetch_add(recorded_here, std::memory_order_relaxed);
  });
  out.with_digest = with_digest.load();
  std::vector<const std::string*> suspects;
  for (size_t k = 0; k < uris.size(); ++k) {
    const IndexedDocument* d = found[k];
    if (d == nullptr) {
      out.unindexed.push_back(&uris[k]);
      continue;
    }
    if (listed[d->ordinal] == 0 && differs[k] != 0) suspects.push_back(&uris[k]);
    listed[d->ordinal] = 1;
  }
  docs.each([&](const IndexedDocument& d) {
    if (listed[d.ordinal] == 0) out.extra.push_back(d.uri);
  });
  std::sort(out.extra.begin(), out.extra.end());
  std::vector<Result<std::optional<std::string>>> texts(suspects.size(), std::optional<std::string>());
  base::parallel_parts(suspects.size(), kReadsPerThread, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      texts[k] = read(*suspects[k]);
      // Still as indexed: nothing to do.
      if (texts[k].ok() && *texts[k] && lexical_store::text_digest(**texts[k]) == docs.find(*suspects[k])->digest) {
        texts[k] = std::optional<std::string>();
      }
    }
  });
  // A file that cannot be read now keeps the rows it has: the partition
  // opens, and the next sync that reads it indexes it again.
  for (size_t k = 0; k < suspects.size(); ++k) {
    if (texts[k].ok() && *texts[k]) out.changed.emplace_back(suspects[k], std::move(**texts[k]));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<LexicalIndex>> LexicalIndex::open(LexicalIndexOwner owner, const std::string& path,
                                                         const std::vector<std::string>& uris,
                                                         const Digests& digests, const Reader& read,
                                                         std::FILE* log) {
  HALVEX_TRY(std::unique_ptr<LexicalIndex> loaded, load(owner, path, lexical_store::kLockWait));
  return open_loaded(owner, std::move(loaded), uris, digests, read, log);
}

Result<std::unique_ptr<LexicalIndex>> LexicalIndex::load(LexicalIndexOwner, const std::string& path,
                                                         std::chrono::milliseconds lock_wait, base::UniqueFd above) {
  std::unique_ptr<LexicalIndex> index(new LexicalIndex(path, lock_wait));
  if (above.get() >= 0) index->health_.folder().take_from(std::move(above));
  HALVEX_TRY_VOID(index->examine());
  return index;
}

Status LexicalIndex::examine() {
  // Held from the first open: every file of the index is reached through it.
  HALVEX_TRY_VOID(health_.folder().hold());
  HALVEX_TRY(std::string unusable, file_unusable());
  if (!unusable.empty()) {
    unusable_ = std::move(unusable);
    return {};
  }
  if (!open_in_place() || !unusable_.empty()) return {};
  read_pending_notes();
  return {};
}

Result<std::string> LexicalIndex::file_unusable() const {
  const lexical_store::Folder& folder = health_.folder();
  // Whatever a link leads to is not ours, and a FIFO would hold the open
  // for good: it is removed, never followed or opened, and the index
  // rebuilt in its place. Without its folder there is no file either.
  if (!folder.held()) return std::string("missing");
  if (const auto stand_in = lexical_store::stand_in_database_file(folder)) {
    return std::string(stand_in->link ? kLinkAt : kNotRegularAt) + stand_in->path;
  }
  if (const auto directory = lexical_store::directory_at_journal(folder)) {
    return std::string(lexical_store::kDirectoryAt) + *directory;
  }
  struct stat st {};
  if (::fstatat(folder.fd(), folder.file().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::string();
  if (errno != ENOENT) return err("lexical index " + path() + ": " + base::os_error_text(errno));
  return std::string("missing");
}

bool LexicalIndex::open_in_place() {
  // SQLite writes its files in place: one another link shares (a backup
  // made by linking every file) would change under that name too.
  lexical_store::Unsharing unshared = lexical_store::unshare_database_files(health_.folder(), health_.lock_wait());
  if (unshared.locked) {
    // Another program's lock, met before SQLite's own: as there.
    health_.note_locked(lexical_store::kBusyText);
    return false;
  }
  // Not copied (a full disk): read as it stands, never written, so that
  // the other name keeps its bytes; searches go on meanwhile.
  if (!unshared.failed.empty()) {
    health_.set_read_only(std::string(lexical_store::kSharedNotCopied) + unshared.failed + ")", unshared.kind);
  }
  unshared_ = std::move(unshared.copied);
  const base::StorageFailures before = health_.failures();
  const uint64_t io_errors = health_.io_errors();
  auto opened = open_existing();
  if (opened.ok()) return true;
  using Kind = OpenProblem::Kind;
  const OpenProblem& problem = opened.error();
  const std::string_view why = lexical_store::without_prefix(problem.text, path());
  const base::FailureKind met = health_.failures().since(before);
  if (health_.damaged()) {
    unusable_ = health_.damage();
  } else if (health_.must_reopen()) {
    // Another program's lock: the file stays as it is.
    return false;
  } else if (met == base::FailureKind::StorageFault && health_.io_errors() != io_errors) {
    // The disk refused a read (EIO), as it may refuse one of the open
    // index: no damage, so the file stays, opened again by the next
    // operation; each answer meanwhile is the disk's failure.
    health_.set_reopen(std::string(kReopenFailed) + std::string(why), met);
    return false;
  } else if (problem.kind == Kind::Interrupted || problem.kind == Kind::OtherFormat) {
    unusable_ = problem.text;
  } else if (problem.kind == Kind::Unopened) {
    // A path that cannot be opened (a directory there) is no damage.
    unusable_ = std::string(why);
  } else {
    unusable_ = "damaged (" + std::string(why) + ")";
  }
  return true;
}

void LexicalIndex::read_pending_notes() {
  // Pending notes: everything (an interrupted batch) or single documents.
  std::vector<std::string>& pending = pending_at_open_;
  const Database& db = state_->db;
  Query all;
  if (db.prepare_once(all, "SELECT uri FROM pending").ok()) {
    Use q(all);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) pending.emplace_back(q.column_text(0));
    if (rc != SQLITE_DONE) (void)db.fail("pending");
  }
  noted_at_open_.clear();
  for (const std::string& uri : pending) {
    if (uri != kEverything) noted_at_open_.push_back(uri);
  }
  if (std::find(pending.begin(), pending.end(), kEverything) != pending.end()) {
    unusable_ = "writes were interrupted";
  } else {
    unusable_ = health_.damage();
  }
}

Result<void, LexicalIndex::OpenProblem> LexicalIndex::open_existing() {
  using Kind = OpenProblem::Kind;
  const auto unread = [](Status failed) { return Err{OpenProblem{Kind::Unread, std::move(failed).error()}}; };
  State& s = *state_;
  if (Status opened = s.db.open(false); !opened.ok()) {
    return Err{OpenProblem{s.db.is_open() ? Kind::Unread : Kind::Unopened, std::move(opened).error()}};
  }
  int64_t app = 0, version = 0, tables = 0;
  {
    Statement header;
    if (Status prepared = s.db.prepare_once(header,
                                            "SELECT (SELECT application_id FROM pragma_application_id),"
                                            " (SELECT user_version FROM pragma_user_version),"
                                            " (SELECT count(*) FROM sqlite_master)");
        !prepared.ok()) {
      return unread(std::move(prepared));
    }
    Use q(header);
    if (q.step() != SQLITE_ROW) return unread(s.db.fail("header"));
    app = q.column_int(0);
    version = q.column_int(1);
    tables = q.column_int(2);
  }
  // A rebuild marks the file as ours first and sets the format with its
  // last row: stopped halfway, it leaves ours without a format (or, stopped
  // at once, an empty database).
  if (version == 0 && (app == kApplicationId || (app == 0 && tables == 0))) {
    return Err{OpenProblem{Kind::Interrupted, std::string(kInterrupted)}};
  }
  if (app != kApplicationId || version != kFormat) {
    return Err{OpenProblem{Kind::OtherFormat,
                           "format " + std::to_string(version) + ", expected " + std::to_string(kFormat)}};
  }
  if (Status prepared = s.prepare(); !prepared.ok()) return unread(std::move(prepared));
  int64_t next_term = 0;
  if (Status loaded = s.lists.load_counts(s.db, next_term); !loaded.ok()) return unread(std::move(loaded));
  s.vocabulary.set_next(next_term);
  if (Status loaded = s.docs.load(s.db); !loaded.ok()) return unread(std::move(loaded));
  return {};
}

Result<std::unique_ptr<LexicalIndex>> LexicalIndex::open_loaded(LexicalIndexOwner,
                                                                std::unique_ptr<LexicalIndex> index,
                                                                const std::vector<std::string>& uris,
                                                                const Digests& digests, const Reader& read,
                                                                std::FILE* log) {
  HALVEX_TRY_VOID(index->settle(uris, digests, read, log));
  return index;
}

Status LexicalIndex::settle(const std::vector<std::string>& uris, const Digests& digests, const Reader& read,
                            std::FILE* log) {
  std::string reason = std::move(unusable_);
  std::vector<std::string> pending = std::move(pending_at_open_);
  unusable_.clear();
  pending_at_open_.clear();
  if (!unshared_.empty()) {
    write_line(log, "[halvex] lexical index " + path() + ": " + std::string(kSharedCopied) +
                        base::join(unshared_, ", ") + std::string(kCopiedOwn) + "\n");
    unshared_.clear();
  }
  // Held by another program: neither read nor rebuilt (which would take the
  // file from under it), only told.
  if (health_.must_reopen()) {
    write_line(log, "[halvex] lexical index " + path() + ": " + health_.reopen_reason() + "\n");
    return {};
  }
  // Told once, however often the copy is tried.
  if (health_.read_only() && health_.read_only_reason() != told_read_only_) {
    write_line(log, "[halvex] lexical index " + path() + ": " + health_.read_only_reason() +
                        std::string(kReadAsItStands) + "\n");
  }
  told_read_only_ = health_.read_only_reason();
  if (reason.empty()) {
    // Bringing the index in step writes it: not while it is read as it
    // stands, which then answers as it was last written.
    if (!health_.read_only()) {
      for (const auto& uri : pending) {
        auto text = read(uri);
        if (!text.ok()) {
          findings_.unread.emplace_back(uri, std::move(text).error());
          continue;
        }
        HALVEX_TRY_VOID(*text ? put(uri, **text) : remove(uri));
      }
      if (!health_.damaged()) HALVEX_TRY_VOID(reconcile(uris, digests, read, log));
    }
    reason = health_.damage();
    if (reason.empty()) {
      health_.note_file();
      return {};
    }
  }
  // A new partition has nothing to rebuild: its index is simply created. A
  // rebuild that fails (a full disk, the path taken by a directory) is told
  // and leaves the index in doubt: the partition opens, reads of the index
  // answer why, and each operation tries the rebuild again.
  (void)rebuild_logged(reason, uris, read, log, !(reason == "missing" && uris.empty()));
  return {};
}

Status LexicalIndex::reopen(const std::vector<std::string>& uris, const Digests& digests, const Reader& read,
                            std::FILE* log) {
  const std::string before = health_.reopen_reason();
  new_state();
  health_.set_reopen({});
  health_.set_read_only({});
  Status opened = examine();
  if (opened.ok() && !health_.must_reopen()) opened = settle(uris, digests, read, log);
  if (!opened.ok()) {
    // Whatever kept the open from its end (a full disk; a document that
    // cannot be read only waits in the findings) keeps the index closed and
    // its file as it is.
    new_state();
    if (!health_.must_reopen()) {
      std::string_view why = opened.error();
      why = lexical_store::without_prefix(why, path());
      health_.set_reopen(std::string(kReopenFailed) + std::string(why));
    }
  }
  if (health_.must_reopen()) {
    // Told once, however often tried.
    if (health_.reopen_reason() != before) {
      write_line(log, "[halvex] lexical index " + path() + ": " + health_.reopen_reason() + "\n");
    }
    return err(health_.reopen_error());
  }
  if (health_.damaged()) return err(health_.damage_error());
  return {};
}

Status LexicalIndex::reconcile(const std::vector<std::string>& uris, const Digests& digests, const Reader& read,
                               std::FILE* log) {
  State& s = *state_;
  OutOfStep out = out_of_step(s.docs, uris, digests, read);
  findings_.with_digest = out.with_digest;
  const size_t damaged = s.docs.damaged().size();
  if (out.unindexed.empty() && out.extra.empty() && out.changed.empty() && damaged == 0) return {};
  size_t again = 0;
  Findings found;
  found.unread = std::move(findings_.unread);
  size_t forgotten = 0;
  Status done = transaction([&]() -> Status {
    // Their documents, no longer loaded, are among the unindexed.
    for (const lexical_store::DamagedRow& row : s.docs.damaged()) HALVEX_TRY_VOID(s.drop_damaged(row));
    for (const std::string* uri : out.unindexed) {
      // Listed twice: indexed the first time.
      if (s.docs.find(*uri) != nullptr) continue;
      auto read_now = read(*uri);
      if (!read_now.ok()) {
        found.unread.emplace_back(*uri, std::move(read_now).error());
        continue;
      }
      std::optional<std::string> text = std::move(read_now).value();
      if (!text) {
        // Listed, and neither indexed nor there: a removal that stopped
        // before the list followed it. The caller unlists it.
        found.vanished.push_back(*uri);
        continue;
      }
      HALVEX_TRY_VOID(put_rows(*uri, *text));
      ++again;
    }
    for (const auto& [uri, text] : out.changed) {
      HALVEX_TRY_VOID(put_rows(*uri, text));
      ++again;
    }
    // Indexed, not listed: a write that stopped before the list followed
    // it. What its file holds is stored, so it is kept (as the file holds
    // it) and the caller lists it; only rows without a file go.
    for (const auto& uri : out.extra) {
      auto read_now = read(uri);
      if (!read_now.ok()) {
        // Its rows stay as they are until its file can be read.
        found.unread.emplace_back(uri, std::move(read_now).error());
        continue;
      }
      std::optional<std::string> text = std::move(read_now).value();
      if (!text) {
        HALVEX_TRY_VOID(remove_rows(uri));
        ++forgotten;
        continue;
      }
      const IndexedDocument* held = s.docs.find(uri);
      if (held == nullptr || held->digest != lexical_store::text_digest(*text)) HALVEX_TRY_VOID(put_rows(uri, *text));
      found.unlisted.push_back(uri);
    }
    return {};
  });
  if (!done.ok()) return settled(std::move(done));
  s.docs.clear_damaged();
  const size_t listed = found.unlisted.size();
  found.with_digest = findings_.with_digest;
  findings_ = std::move(found);
  if (again + listed + forgotten + damaged == 0) return {};
  const std::string rows = damaged == 0 ? "" : std::to_string(damaged) + " rows failed their check; ";
  const std::string kept = listed == 0 ? "" : std::to_string(listed) + " kept as their files hold them, ";
  write_line(log, "[halvex] lexical index " + path() + ": " + rows + "out of step with the id map; " +
                      std::to_string(again) + " documents indexed again, " + kept + std::to_string(forgotten) +
                      " forgotten\n");
  return {};
}

}  // namespace halvex
