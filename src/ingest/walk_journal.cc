#include "ingest/walk_journal.h"

#include <algorithm>

#include "base/hash.h"

namespace halvex::journal {

namespace {

// The first line, then the generation; then each URI ended by a NUL, which
// no URI holds. A URI without its NUL was cut short by a failed append, and
// its document was never written.
constexpr std::string_view kHeader = "halvex walk journal 1 ";

std::string header(uint64_t generation) { return std::string(kHeader) + std::to_string(generation) + "\n"; }

std::vector<std::string> sorted_once(std::vector<std::string> uris) {
  std::sort(uris.begin(), uris.end());
  uris.erase(std::unique(uris.begin(), uris.end()), uris.end());
  return uris;
}

// What the journal at `uri` holds for `generation`; none when it is missing.
Result<std::vector<std::string>> stored_notes(const pellor::PellorFs& fs, const std::string& uri, uint64_t generation,
                                              std::string_view root) {
  auto stored = fs.read_record(uri);
  if (!stored.ok()) {
    if (pellor::is_not_found(stored.error())) return std::vector<std::string>();
    return err(stored.error());
  }
  return WalkJournal::parse(*stored, generation, root);
}

Status remove_at(pellor::PellorFs& fs, const std::string& uri, const WriteGate& gate) {
  if (auto found = fs.stat(uri); !found.ok()) {
    if (pellor::is_not_found(found.error())) return {};
    return err(found.error());
  }
  HALVEX_TRY_VOID(gate.check("journal"));
  HALVEX_TRY_VOID(fs.remove(uri, false));
  return {};
}

}  // namespace

std::string journal_uri(std::string_view resource_id) {
  return std::string(kJournalDir) + "/" + base::sha256_hex(resource_id);
}

std::string WalkJournal::text(uint64_t generation, const std::vector<std::string>& uris) {
  std::string out = header(generation);
  for (const std::string& uri : uris) {
    out += uri;
    out += '\0';
  }
  return out;
}

std::vector<std::string> WalkJournal::parse(std::string_view text, uint64_t generation, std::string_view root) {
  const std::string first = header(generation);
  if (!text.starts_with(first)) return {};
  text.remove_prefix(first.size());
  std::vector<std::string> out;
  for (size_t end; (end = text.find('\0')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    const std::string_view uri = text.substr(0, end);
    if (uri.size() > root.size() && uri.starts_with(root) && uri[root.size()] == '/') out.emplace_back(uri);
  }
  return out;
}

Result<std::vector<std::string>> WalkJournal::read(const pellor::PellorFs& fs, std::string_view resource_id,
                                                   std::string_view root, uint64_t generation) {
  HALVEX_TRY(std::vector<std::string> noted, stored_notes(fs, journal_uri(resource_id), generation, root));
  return sorted_once(std::move(noted));
}

Result<WalkJournal> WalkJournal::open(pellor::PellorFs& fs, std::string_view resource_id, std::string_view root,
                                      uint64_t generation, const std::vector<std::string>& owned,
                                      const WriteGate& gate) {
  WalkJournal journal(fs, journal_uri(resource_id), generation, owned, gate);
  HALVEX_TRY(journal.noted_, stored_notes(fs, journal.uri_, generation, root));
  journal.earlier_ = sorted_once(journal.noted_);
  return journal;
}

Status WalkJournal::note(const std::string& uri) {
  if (std::binary_search(owned_->begin(), owned_->end(), uri)) return {};
  // A run redone after a stop walks what the stopped one noted again.
  if (std::binary_search(earlier_.begin(), earlier_.end(), uri)) return {};
  if (!file_) {
    // Written whole first, so that a URI an earlier append left cut short
    // never joins the next one, and the first line holds this transaction;
    // always to a new file (write() keeps a file of equal bytes), since the
    // appends go to it and must never reach another name of the old one (a
    // backup made by linking every file).
    HALVEX_TRY_VOID(gate_->check("journal"));
    HALVEX_TRY_VOID(fs_->write_with_receipt(uri_, text(generation_, noted_)));
    HALVEX_TRY(file_, fs_->open_append(uri_));
  }
  std::string entry;
  entry.reserve(uri.size() + 1);
  entry += uri;
  entry += '\0';
  if (Status appended = file_->append(entry); !appended.ok()) {
    file_.reset();
    return appended;
  }
  noted_.push_back(uri);
  return {};
}

std::vector<std::string> WalkJournal::noted() const { return sorted_once(noted_); }

Status WalkJournal::discard() {
  file_.reset();
  return remove_at(*fs_, uri_, *gate_);
}

Status WalkJournal::remove(pellor::PellorFs& fs, std::string_view resource_id, const WriteGate& gate) {
  return remove_at(fs, journal_uri(resource_id), gate);
}

}  // namespace halvex::journal
