#include "ingest/resource.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "contract/json.h"
#include "ingest/ingest.h"
#include "ingest/mirror_stamps.h"
#include "ingest/relations.h"
#include "ingest/walk_journal.h"
#include "storage/data_root.h"
#include "storage/ids.h"

namespace halvex::resource {

namespace {

using contract::ResourceState;
using contract::ResourceStatus;
using contract::ResourceSyncOutcome;

constexpr size_t kMaxIdBytes = 256;

// A record that does not parse is noted unfit in `fs`, for the readiness
// report.
Result<ResourceRecord> parse_record(const pellor::PellorFs& fs, const std::string& uri, const std::string& text) {
  auto parsed = contract::from_json_text<ResourceRecord>(text);
  if (parsed.ok()) return std::move(parsed).value();
  std::string error = std::string(kCorruptPrefix) + uri + ": " + parsed.error().text();
  fs.note_unfit(uri);
  return err(std::move(error));
}

ResourceRecord new_record(const contract::ResourceSpec& spec) {
  ResourceRecord record;
  record.spec = spec;
  record.status.resource_id = spec.resource_id;
  record.status.state = ResourceState::Registered;
  return record;
}

// The next transaction of a record that holds none.
SyncTransaction next_transaction(const ResourceRecord& record, std::string content_digest, std::string revision) {
  SyncTransaction tx;
  tx.generation = record.status.revision ? record.status.revision->generation + 1 : 1;
  tx.previous_uris = record.uris;
  tx.content_digest = std::move(content_digest);
  tx.revision = std::move(revision);
  return tx;
}

void log_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Keeps the two repository maps in memory for the length of a sync and
// writes each once at the end; a sync that stops before then is redone from
// its pending transaction, which rewrites whatever the lost maps held.
class MapBatch {
 public:
  MapBatch(Store& store, const WriteGate& gate) : store_(store), gate_(gate) { store_.begin_batch(); }
  ~MapBatch() {
    if (open_) (void)finish();
  }
  MapBatch(const MapBatch&) = delete;
  MapBatch& operator=(const MapBatch&) = delete;

  Status finish() {
    open_ = false;
    Status allowed = gate_.check("maps");
    Status written = store_.end_batch(allowed.ok());
    if (!allowed.ok()) return allowed;
    return written;
  }

 private:
  Store& store_;
  const WriteGate& gate_;
  bool open_ = true;
};

// Of `candidates`, those that stand in the partition as documents: in the
// id map, or as a file (a directory there is not one the walk wrote).
std::vector<std::string> present(const Store& store, std::vector<std::string> candidates) {
  if (candidates.empty()) return candidates;
  std::unordered_set<std::string_view> named;
  for (const auto& [id, uri] : store.id_map()) named.insert(uri);
  std::erase_if(candidates, [&](const std::string& uri) {
    if (named.contains(uri)) return false;
    auto found = store.fs().stat(uri);
    return !found.ok() || found->is_dir;
  });
  return candidates;
}

// The URIs of the record files, in listing order; none without a queue
// directory.
pellor::ReadResult<std::vector<std::string>> record_uris(const pellor::PellorFs& fs) {
  auto listed = fs.list(kQueueDir);
  if (!listed.ok()) {
    if (pellor::is_not_found(listed.error())) return std::vector<std::string>();
    return Err{std::move(listed).error()};
  }
  std::vector<std::string> uris;
  for (const ghcore::FileInfo& entry : listed.value()) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    uris.push_back(std::string(kQueueDir) + "/" + entry.name);
  }
  return uris;
}

}  // namespace

std::string storage_name(std::string_view id) { return "resource-" + base::sha256_hex(id); }

std::string index_root(std::string_view id) { return std::string(kResourcesPrefix) + storage_name(id); }

std::string record_uri(std::string_view id) {
  return std::string(kQueueDir) + "/" + base::sha256_hex(id) + ".json";
}

uint64_t now_ms(const base::Clock& clock) { return clock.now_unix_ms(); }

Status validate_spec(const contract::ResourceSpec& spec) {
  for (const std::string* s : {&spec.resource_id, &spec.source.external_path, &spec.source.content_digest,
                               &spec.source.revision}) {
    if (base::is_valid_utf8(*s) && base::trim(*s).empty()) return err(std::string(kRequiredMessage));
  }
  const std::string& id = spec.resource_id;
  if (id.size() > kMaxIdBytes || !base::is_valid_utf8(id)) return err(std::string(kInvalidIdMessage));
  for (size_t pos = 0; pos < id.size();) {
    char32_t c = base::next_char(id, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return err(std::string(kInvalidIdMessage));
  }
  const std::string& path = spec.source.external_path;
  if (!path.starts_with("/")) return err(std::string(kNotAbsolutePrefix) + base::cut_input(path));
  struct ::stat st;
  bool is_dir = spec.source.kind == contract::ResourceSourceKind::Directory;
  bool readable = ::stat(path.c_str(), &st) == 0 && (is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  if (!readable) {
    return err(std::string(kNotReadablePrefix) + std::string(contract::display_text(spec.source.kind)) + ": " +
               base::cut_input(path));
  }
  return {};
}

namespace {

Err<std::string> refused(const std::string& folder, const std::string& data) {
  return err(std::string(kInDataDirectoryPrefix) + base::cut_input(folder) + std::string(kInDataDirectoryMiddle) +
             base::from_utf8_lossy(data) + std::string(kInDataDirectorySuffix));
}

// The real path of the data directory `store` lies in, if it resolves:
// above the folder its writer lock holds, wherever its path leads now.
std::optional<std::string> open_data_directory(const Store& store) { return store.partition().data_directory(); }

// refuse_data_directory for the folder at the real path `real`.
Status refuse_real_path(const std::string& folder, const std::string& real, const Store* store) {
  if (store != nullptr) {
    if (const auto data = open_data_directory(*store)) {
      if (real == *data || real.starts_with(*data == "/" ? *data : *data + "/")) return refused(folder, *data);
    }
  }
  // The folder and each directory above it.
  for (std::string dir = real;;) {
    struct ::stat st;
    const std::string manifest = (dir == "/" ? "" : dir) + "/" + std::string(partition::kServiceManifestName);
    if (::lstat(manifest.c_str(), &st) == 0) return refused(folder, dir);
    if (dir == "/") return {};
    const size_t slash = dir.rfind('/');
    dir.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

Status refuse_data_directory(const std::string& folder, const Store* store) {
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return {};
  const std::string real = resolved;
  std::free(resolved);
  return refuse_real_path(folder, real, store);
}

Result<ingest::OpenFolder, base::Failure> open_source(const std::string& folder, const Store* store) {
  auto opened = ingest::open_folder(folder);
  if (!opened.ok()) return opened;
  if (Status outside = refuse_real_path(folder, opened->real, store); !outside.ok()) {
    return Err{base::Failure{{}, std::move(outside).error()}};
  }
  if (store != nullptr) {
    const std::vector<ingest::FolderIdentity> data = ingest::data_folders(*store);
    if (std::find(data.begin(), data.end(), opened->identity) != data.end()) {
      return Err{base::Failure{{}, refused(folder, open_data_directory(*store).value_or(store->root())).error}};
    }
  }
  return opened;
}

Result<ResourceRecord, base::Failure> read_record(const Store& store, std::string_view id) {
  const std::string uri = record_uri(id);
  auto text = store.fs().read_record(uri);
  if (!text.ok()) return Err{pellor::as_failure(std::move(text).error())};
  HALVEX_TRY(ResourceRecord record, parse_record(store.fs(), uri, *text));
  return record;
}

namespace {

std::string record_text(const ResourceRecord& record) {
  // Reserved up front: a record of a large resource lists its URIs up to
  // three times, each on a line of its own.
  size_t estimate = 4096;
  auto add = [&](const std::vector<std::string>& list) {
    for (const std::string& s : list) estimate += s.size() + 16;
  };
  add(record.uris);
  add(record.status.indexed_uris);
  add(record.status.problems);
  add(record.data_directories);
  if (record.pending) add(record.pending->previous_uris);
  estimate += record.status.file_problems.size() * 160;
  std::string text;
  text.reserve(estimate);
  {
    contract::TextWriter w(text, contract::TextWriter::Style::Pretty);
    contract::json_write(w, record);
  }
  text += '\n';
  return text;
}

// The record a refused remove puts back: the one `stored` was, less the
// documents the remove deleted before it was refused. It lists and counts
// them no more, and no longer holds the digest it was synced at, so that
// the next sync of the unchanged folder writes them again rather than
// answer unchanged.
std::string put_back(const Store& store, const std::string& stored, ResourceRecord before) {
  std::vector<std::string> kept = present(store, before.uris);
  if (kept.size() == before.uris.size()) return stored;
  {
    const std::unordered_set<std::string_view> still(kept.begin(), kept.end());
    std::erase_if(before.status.indexed_uris, [&](const std::string& uri) { return !still.contains(uri); });
  }
  before.uris = std::move(kept);
  const auto count = static_cast<uint32_t>(before.status.indexed_uris.size());
  before.status.total = count;
  before.status.indexed = count;
  before.status.unchanged = std::min(before.status.unchanged, count);
  before.indexed_digest.reset();
  return record_text(before);
}

// Reset as a remove leaves it; `uris` is left to the caller.
ResourceRecord removed_record(ResourceRecord record) {
  ResourceStatus reset;
  reset.resource_id = std::move(record.status.resource_id);
  reset.state = ResourceState::Removed;
  record.status = std::move(reset);
  record.indexed_digest.reset();
  record.pending.reset();
  record.data_directories.clear();
  return record;
}

// A removed resource lists no documents but while its remove runs: one
// that does was cut short.
bool remove_cut_short(const ResourceRecord& record) {
  return record.status.state == ResourceState::Removed && !record.uris.empty();
}

// What a recovery finishes: a sync left pending, or a remove cut short.
bool left_pending(const ResourceRecord& record) {
  return record.pending || record.status.state == ResourceState::Syncing || remove_cut_short(record);
}

// Why a transaction stopped. A step's failure (a write, a read of the
// partition) converts from its text; `source` marks the source's own failure
// (its folder gone or unreadable), which no retry by the server mends.
struct SyncStop {
  SyncStop(std::string text) : text(std::move(text)) {}  // NOLINT: a step's error converts
  std::string text;
  bool source = false;
};

Result<SyncReport, SyncStop> run_transaction(Store& store, ResourceRecord record, SyncTransaction tx,
                                             const SyncOptions& options);

}  // namespace

Status write_record(Store& store, const ResourceRecord& record) {
  return store.fs().write(record_uri(record.spec.resource_id), record_text(record));
}

Result<contract::ResourceRegistration> register_resource(Store& store, const contract::ResourceSpec& spec) {
  HALVEX_TRY_VOID(validate_spec(spec));
  if (spec.source.kind == contract::ResourceSourceKind::Directory) {
    HALVEX_TRY_VOID(refuse_data_directory(spec.source.external_path, &store));
  }
  const std::string uri = record_uri(spec.resource_id);
  ResourceRecord record;
  auto text = store.fs().read_record(uri);
  if (text.ok()) {
    HALVEX_TRY(record, parse_record(store.fs(), uri, text.value()));
    record.spec = spec;
  } else if (pellor::is_not_found(text.error())) {
    record = new_record(spec);
  } else {
    return err(text.error());
  }
  HALVEX_TRY_VOID(write_record(store, record));
  return contract::ResourceRegistration{spec.resource_id, spec.source.revision, record.status.state,
                                        index_root(spec.resource_id)};
}

Result<SyncReport, base::Failure> sync_with_report(Store& store, std::string_view id,
                                                   std::string_view content_digest, std::string_view revision,
                                                   const SyncOptions& options) {
  auto blank = [](std::string_view s) { return base::is_valid_utf8(s) && base::trim(s).empty(); };
  if (blank(content_digest) || blank(revision)) return err(std::string(kSyncRequiresMessage));
  HALVEX_TRY(ResourceRecord record, read_record(store, id));
  if (record.pending) {
    SyncTransaction tx = *record.pending;
    HALVEX_TRY(SyncReport report, reindex(store, std::move(record), std::move(tx), options));
    return report;
  }
  if (record.status.state == ResourceState::Ready && record.indexed_digest && *record.indexed_digest == content_digest) {
    HALVEX_TRY_VOID(refuse_data_directory(record.spec.source.external_path, &store));
    record.spec.source.content_digest = std::string(content_digest);
    record.spec.source.revision = std::string(revision);
    record.status.source_revision = std::string(revision);
    HALVEX_TRY_VOID(options.gate.check("record"));
    HALVEX_TRY_VOID(write_record(store, record));
    // Notes that a stopped process left after the record took its last
    // outcome.
    HALVEX_TRY_VOID(journal::WalkJournal::remove(store.fs(), id, options.gate));
    ResourceSyncOutcome out;
    out.status = contract::ResourceSyncStatus::Unchanged;
    out.revision = std::string(revision);
    out.resource_id = std::string(id);
    out.generation = record.status.revision ? record.status.revision->generation : 0;
    out.processed = 0;
    out.unchanged = record.status.total;
    out.removed = 0;
    out.problems = record.status.problems;
    out.file_problems = record.status.file_problems;
    return SyncReport{std::move(out), std::move(record.data_directories)};
  }
  SyncTransaction tx = next_transaction(record, std::string(content_digest), std::string(revision));
  HALVEX_TRY(SyncReport report, reindex(store, std::move(record), std::move(tx), options));
  return report;
}

Result<ResourceSyncOutcome, base::Failure> sync(Store& store, std::string_view id, std::string_view content_digest,
                                                std::string_view revision, const SyncOptions& options) {
  HALVEX_TRY(SyncReport report, sync_with_report(store, id, content_digest, revision, options));
  return std::move(report.outcome);
}

Result<ResourceStatus, base::Failure> status(const Store& store, std::string_view id, bool finishing) {
  HALVEX_TRY(ResourceRecord record, read_record(store, id));
  if (finishing && record.pending) record.status.state = ResourceState::Syncing;
  return std::move(record.status);
}

Result<std::optional<std::string>> find_by_source(const Store& store, std::string_view external_path) {
  HALVEX_TRY(std::vector<std::string> uris, record_uris(store.fs()));
  std::optional<std::pair<bool, std::string>> best;  // (removed, id): the least wins
  for (const std::string& uri : uris) {
    auto text = store.fs().read_record(uri);
    if (!text.ok()) continue;
    auto record = parse_record(store.fs(), uri, text.value());
    if (!record.ok()) continue;
    const std::string& stored = record->spec.source.external_path;
    bool same = stored == external_path;
    if (!same) {
      if (char* real = ::realpath(stored.c_str(), nullptr)) {
        same = base::from_utf8_lossy(real) == external_path;
        std::free(real);
      }
    }
    if (!same) continue;
    std::pair<bool, std::string> key{record->status.state == ResourceState::Removed, record->spec.resource_id};
    if (!best || key < *best) best = std::move(key);
  }
  if (!best) return std::optional<std::string>();
  return std::optional<std::string>(std::move(best->second));
}

Result<ResourceStatus, base::Failure> remove(Store& store, std::string_view id, const WriteGate& gate) {
  const std::string uri = record_uri(id);
  auto read = store.fs().read_record(uri);
  if (!read.ok()) return Err{pellor::as_failure(std::move(read).error())};
  const std::string stored = std::move(read).value();
  HALVEX_TRY(ResourceRecord record, parse_record(store.fs(), uri, stored));
  // The documents go as one batch, after the record says so (reset, still
  // listing them): a remove cut short is finished by the next one or by the
  // next start. A failure puts the record back as it was, less what went.
  ResourceRecord before = record;
  bool cut = false;
  WriteGate watched{[&](std::string_view what) -> Status {
    Status allowed = gate.check(what);
    if (!allowed.ok()) cut = true;
    return allowed;
  }};
  bool marked = false;
  auto failed = [&](std::string error) -> Result<ResourceStatus, base::Failure> {
    if (marked && !cut) (void)store.fs().write(uri, put_back(store, stored, std::move(before)));
    return err(std::move(error));
  };
  if (record.pending) {
    // What a stopped or failed run of the pending sync wrote goes with the
    // resource's own documents.
    HALVEX_TRY(std::vector<std::string> noted,
               journal::WalkJournal::read(store.fs(), id, index_root(id), record.pending->generation));
    // One noted just before the process stopped may never have been written,
    // and an agent may have made a folder there since.
    noted = present(store, std::move(noted));
    if (!noted.empty()) {
      std::sort(record.uris.begin(), record.uris.end());
      std::vector<std::string> both;
      std::set_union(record.uris.begin(), record.uris.end(), noted.begin(), noted.end(), std::back_inserter(both));
      record.uris = std::move(both);
    }
  }
  record = removed_record(std::move(record));
  if (!record.uris.empty()) {
    const std::string removing = record_text(record);
    if (removing != stored) {
      HALVEX_TRY_VOID(watched.check("record"));
      HALVEX_TRY_VOID(store.fs().write(uri, removing));
      marked = true;
    }
  }
  if (Status deleted = store.delete_documents(record.uris, watched); !deleted.ok()) return failed(deleted.error());
  record.uris.clear();
  if (Status s = watched.check("relations"); !s.ok()) return failed(s.error());
  if (Status s = relations::remove(store.fs(), id); !s.ok()) return failed(s.error());
  relations::forget(store, id);
  if (Status s = watched.check("stamps"); !s.ok()) return failed(s.error());
  if (Status s = stamps::MirrorStamps::remove(store.fs(), id); !s.ok()) return failed(s.error());
  if (Status s = journal::WalkJournal::remove(store.fs(), id, watched); !s.ok()) return failed(s.error());
  if (Status s = watched.check("record"); !s.ok()) return failed(s.error());
  HALVEX_TRY_VOID(write_record(store, record));
  return record.status;
}

Result<SyncReport> reindex(Store& store, ResourceRecord record, SyncTransaction tx, const SyncOptions& options) {
  auto done = run_transaction(store, std::move(record), std::move(tx), options);
  if (!done.ok()) return err(std::move(done).error().text);
  return std::move(done).value();
}

namespace {

// Opens the transaction: the record says it is syncing, pending `tx`, before
// the walk writes anything. The journal keeps `tx`'s previous URIs by
// reference.
Result<journal::WalkJournal> begin_transaction(Store& store, ResourceRecord& record, SyncTransaction& tx,
                                               const WriteGate& gate) {
  const std::string& id = record.spec.resource_id;
  if (record.spec.source.kind == contract::ResourceSourceKind::File) {
    return err("resource " + id + std::string(kOnlyDirectoriesSuffix));
  }
  // Refused before anything is written: a recovery leaves the resource
  // failed with the reason, a sync leaves it as it was.
  HALVEX_TRY_VOID(refuse_data_directory(record.spec.source.external_path, &store));

  record.pending = tx;
  // Sorted as written; a record whose list is not is put in order here.
  if (!std::is_sorted(tx.previous_uris.begin(), tx.previous_uris.end())) {
    std::sort(tx.previous_uris.begin(), tx.previous_uris.end());
  }
  HALVEX_TRY(journal::WalkJournal journal,
             journal::WalkJournal::open(store.fs(), id, index_root(id), tx.generation, tx.previous_uris, gate));
  record.status.state = ResourceState::Syncing;
  record.status.problems.clear();
  record.status.file_problems.clear();
  record.data_directories.clear();
  HALVEX_TRY_VOID(gate.check("record"));
  HALVEX_TRY_VOID(write_record(store, record));
  return journal;
}

// How many of the resource's documents the id map lists (its folders'
// generated files left out, as a sync's counts leave them).
size_t stored_documents(const Store& store, const std::string& id) {
  const std::string root = index_root(id) + "/";
  size_t count = 0;
  for (const auto& [record_id, uri] : store.id_map()) {
    if (uri.starts_with(root) && !uri.ends_with(ids::kOverviewSuffix) && !uri.ends_with(ids::kAbstractSuffix)) {
      ++count;
    }
  }
  return count;
}

// Walks the source folder, held open from where it was checked, into the
// mirror.
Result<ingest::IngestReport> walk_held_source(Store& store, const ResourceRecord& record,
                                              stamps::MirrorStamps& mirror, journal::WalkJournal& journal,
                                              const WriteGate& gate) {
  const std::string& folder = record.spec.source.external_path;
  auto source = open_source(folder, &store);
  if (!source.ok()) {
    if (source.error().kind == base::FailureKind::StorageFault) store.note_process_failure();
    return err(std::move(source).error().text);
  }
  return ingest::ingest_local_dir_with_report(store, folder, storage_name(record.spec.resource_id), gate, &mirror,
                                              &journal, source->fd.get());
}

// Walks the source into the mirror; a walk that fails leaves the record
// failed with its reason.
Result<ingest::IngestReport, SyncStop> walk_source(Store& store, ResourceRecord& record,
                                                   stamps::MirrorStamps& mirror, journal::WalkJournal& journal,
                                                   MapBatch& batch, const WriteGate& gate) {
  const base::StorageFailures walking = store.storage_failures();
  auto walked = walk_held_source(store, record, mirror, journal, gate);
  if (!walked.ok()) {
    // The source's failure unless the walk's own writes failed, or the
    // process did (no descriptors or memory left): what the batch's end
    // meets below is not why the sync stopped.
    SyncStop stop(walked.error());
    stop.source = store.storage_failures().since(walking) == base::FailureKind::Unknown;
    (void)batch.finish();
    record.status.state = ResourceState::Failed;
    // What the walk stored before it stopped stays, and search finds it:
    // the status counts it.
    const auto stored = static_cast<uint32_t>(stored_documents(store, record.spec.resource_id));
    record.status.total = stored;
    record.status.indexed = stored;
    record.status.problems = {walked.error()};
    record.status.file_problems.clear();
    HALVEX_TRY_VOID(gate.check("record"));
    HALVEX_TRY_VOID(write_record(store, record));
    return Err{std::move(stop)};
  }
  return std::move(walked).value();
}

// Deletes what the walk no longer produces; how many documents that is.
Result<uint32_t> delete_left_out(Store& store, const SyncTransaction& tx, const journal::WalkJournal& journal,
                                 const ingest::IngestReport& report, const WriteGate& gate) {
  // What goes: the documents of the last sync that this one left out, and
  // those a stopped run of this transaction wrote that this one no longer
  // produces (its notes name them; one noted just before the process
  // stopped may not have been written).
  std::vector<std::string> gone;
  std::set_difference(tx.previous_uris.begin(), tx.previous_uris.end(), report.uris.begin(), report.uris.end(),
                      std::back_inserter(gone));
  const std::vector<std::string> noted = journal.noted();
  std::vector<std::string> left_behind;
  std::set_difference(noted.begin(), noted.end(), report.uris.begin(), report.uris.end(),
                      std::back_inserter(left_behind));
  left_behind = present(store, std::move(left_behind));
  const auto removed = static_cast<uint32_t>(gone.size() + left_behind.size());
  if (!left_behind.empty()) {
    // Noted URIs are never owned ones: the two lists do not meet.
    std::vector<std::string> both;
    both.reserve(removed);
    std::merge(gone.begin(), gone.end(), left_behind.begin(), left_behind.end(), std::back_inserter(both));
    gone = std::move(both);
  }
  HALVEX_TRY_VOID(store.delete_documents(gone, gate));
  return removed;
}

// Rebuilds the resource's relation set from its documents and saves the
// mirror's stamps, trimmed to what the resource now holds.
Status refresh_relations(Store& store, const ResourceRecord& record, const ingest::IngestReport& report,
                         stamps::MirrorStamps& mirror, const WriteGate& gate) {
  const std::string& id = record.spec.resource_id;
  HALVEX_TRY_VOID(gate.check("relations"));
  // Every document's digest, as read back or as the walk found it, is
  // checked against the lexical index: a file changed by another program
  // (its stamp moved, so the walk left it to be read back) is indexed again.
  // The set is stamped with the digest of what it follows from, so an
  // unchanged one is not written again.
  const std::string set_uri = relations::set_uri(id);
  std::string inputs;
  HALVEX_TRY_VOID(relations::rebuild(
      store.fs(), id, record.uris, &report.known,
      [&](const std::string& uri, std::string_view digest) { return store.refresh_lexical(uri, digest); },
      [&](const std::string& digest) {
        const std::string* stamped = mirror.unchanged(set_uri, stamps::stamp_of(store.fs(), set_uri));
        return stamped != nullptr && *stamped == digest;
      },
      &inputs));
  relations::forget(store, id);
  if (auto stamp = stamps::stamp_of(store.fs(), set_uri)) {
    mirror.set(set_uri, *stamp, inputs);
  } else {
    mirror.erase(set_uri);
  }
  mirror.retain([&](const std::string& uri) {
    return uri == set_uri || std::binary_search(record.uris.begin(), record.uris.end(), uri);
  });
  HALVEX_TRY_VOID(gate.check("stamps"));
  HALVEX_TRY_VOID(mirror.save(store.fs(), id));
  return {};
}

// Sets the record ready at the transaction's revision, with what the walk
// found; the indexed URIs and the file problems move out of `report`.
void mark_ready(ResourceRecord& record, const SyncTransaction& tx, ingest::IngestReport& report,
                const base::Clock& clock) {
  const std::string& id = record.spec.resource_id;
  const auto indexed = static_cast<uint32_t>(report.indexed);
  const auto unchanged = static_cast<uint32_t>(report.unchanged);
  record.spec.source.content_digest = tx.content_digest;
  record.spec.source.revision = tx.revision;
  record.indexed_digest = tx.content_digest;
  ResourceStatus done;
  done.resource_id = id;
  done.state = ResourceState::Ready;
  done.revision = contract::ResourceRevision{id, tx.content_digest, std::string(kParserId),
                                             std::string(kParserVersion), tx.generation};
  done.source_revision = tx.revision;
  // Rendered here once: the record keeps the lines, and every answer of
  // this sync or an unchanged one after it takes them from the record.
  done.problems.reserve(report.problems.size());
  for (const contract::FileProblem& p : report.problems) done.problems.push_back(contract::problem_line(p));
  done.total = indexed + unchanged;
  done.indexed = indexed + unchanged;
  done.unchanged = unchanged;
  done.last_synced_at_unix_ms = now_ms(clock);
  done.indexed_uris = std::move(report.indexed_uris);
  done.file_problems = std::move(report.file_problems);
  record.status = std::move(done);
  record.data_directories = report.data_directories;
  record.pending.reset();
}

// The outcome of a sync that ran, its problems moved out of `record` as
// mark_ready left them.
SyncReport reindexed_report(ResourceRecord& record, const SyncTransaction& tx, ingest::IngestReport report,
                            uint32_t removed) {
  const std::string& id = record.spec.resource_id;
  ResourceSyncOutcome out;
  out.status = contract::ResourceSyncStatus::Reindexed;
  out.revision = tx.revision;
  out.resource_id = id;
  out.generation = tx.generation;
  out.processed = static_cast<uint32_t>(report.indexed);
  out.unchanged = static_cast<uint32_t>(report.unchanged);
  out.removed = removed;
  out.problems = std::move(record.status.problems);
  out.file_problems = std::move(record.status.file_problems);
  return SyncReport{std::move(out), std::move(report.data_directories)};
}

Result<SyncReport, SyncStop> run_transaction(Store& store, ResourceRecord record, SyncTransaction tx,
                                             const SyncOptions& options) {
  const WriteGate& gate = options.gate;
  const std::string id = record.spec.resource_id;
  HALVEX_TRY(journal::WalkJournal journal, begin_transaction(store, record, tx, gate));

  stamps::MirrorStamps mirror = stamps::MirrorStamps::load(store.fs(), id, index_root(id));
  MapBatch batch(store, gate);
  HALVEX_TRY(ingest::IngestReport report, walk_source(store, record, mirror, journal, batch, gate));
  HALVEX_TRY(const uint32_t removed, delete_left_out(store, tx, journal, report, gate));
  record.uris = report.uris;
  HALVEX_TRY_VOID(batch.finish());

  HALVEX_TRY_VOID(refresh_relations(store, record, report, mirror, gate));

  mark_ready(record, tx, report, *options.clock);
  HALVEX_TRY_VOID(gate.check("record"));
  HALVEX_TRY_VOID(write_record(store, record));
  // Only now: until the record holds the outcome, a redone run needs the
  // notes. Once it does, they are stale.
  HALVEX_TRY_VOID(journal.discard());
  // The record goes after the run's other state, not ahead of it: freed
  // first, each re-sync of 10,000 notes left some 12 MB more resident.
  return reindexed_report(record, tx, std::move(report), removed);
}

}  // namespace

Status recover_pending(Store& store, const SyncOptions& options) {
  HALVEX_TRY(std::vector<std::string> due, pending_resources(store.fs()));
  HALVEX_TRY_VOID(recover_resources(store, due, options));
  return {};
}

Result<std::vector<std::string>> pending_resources(const pellor::PellorFs& fs) {
  auto listed = record_uris(fs);
  if (!listed.ok()) {
    // Something other than a folder there, or a link out of the partition,
    // holds no record to finish: the start goes on, and the readiness
    // report names it until forget has removed it.
    const pellor::ReadFault fault = listed.error().fault;
    if (fault != pellor::ReadFault::NotRegular && fault != pellor::ReadFault::Escapes) {
      return err(std::move(listed).error());
    }
    log_line(std::string(kRecoveryUnlistedLog) + listed.error().text);
    return std::vector<std::string>();
  }
  std::vector<std::string> uris = std::move(listed).value();
  std::vector<std::string> due;
  for (const std::string& uri : uris) {
    auto text = fs.read_record(uri);
    if (!text.ok()) {
      log_line(std::string(kRecoverySkippedLog) + text.error().text);
      continue;
    }
    auto record = parse_record(fs, uri, text.value());
    if (!record.ok()) {
      log_line(std::string(kRecoverySkippedLog) + record.error());
      continue;
    }
    if (left_pending(*record)) due.push_back(record->spec.resource_id);
  }
  return due;
}

Result<std::vector<base::Failure>> recover_resources(Store& store, const std::vector<std::string>& due,
                                                     const SyncOptions& options, const RecoveryFailed& told) {
  const RecoveryFailed logged = [](const std::string& id, const std::string& why) {
    log_line(std::string(kRecoveryFailedLog) + id + ": " + why);
  };
  const RecoveryFailed& tell = told ? told : logged;
  std::vector<base::Failure> failures;
  for (const std::string& id : due) {
    auto record = read_record(store, id);
    if (!record.ok()) {
      log_line(std::string(kRecoverySkippedLog) + record.error().text);
      continue;
    }
    // Finished, or removed, since it was found pending.
    if (!left_pending(*record)) continue;
    // What failed the partition's storage while this resource's recovery
    // ran tells its failure's kind; nothing there makes it the source's.
    const base::StorageFailures before = store.storage_failures();
    if (remove_cut_short(*record)) {
      // Left as it is when it fails again, for the next start or remove.
      if (auto removed = remove(store, id, options.gate); !removed.ok()) {
        tell(id, removed.error().text);
        failures.push_back({store.storage_failures().since(before), std::move(removed).error().text});
      }
      continue;
    }
    SyncTransaction tx = record->pending
                             ? *record->pending
                             : next_transaction(*record, record->spec.source.content_digest,
                                                record->spec.source.revision);
    auto outcome = run_transaction(store, *record, tx, options);
    if (outcome.ok()) continue;
    SyncStop stop = std::move(outcome).error();
    // Taken before the write below, whose failure is only logged.
    const base::FailureKind kind =
        stop.source ? base::FailureKind::Unknown : store.storage_failures().since(before);
    // Left failed with its transaction, for the user to re-sync or remove.
    ResourceRecord failed = std::move(record).value();
    if (auto latest = read_record(store, id); latest.ok()) failed = std::move(latest).value();
    failed.status.state = ResourceState::Failed;
    failed.status.problems = {stop.text};
    failed.status.file_problems.clear();
    failed.data_directories.clear();
    failed.pending = tx;
    std::string why = stop.text;
    Status marked = options.gate.check("record");
    if (marked.ok()) marked = write_record(store, failed);
    if (!marked.ok()) why += " (record not updated: " + marked.error() + ")";
    tell(id, why);
    failures.push_back({kind, std::move(stop.text)});
  }
  return failures;
}

}  // namespace halvex::resource
