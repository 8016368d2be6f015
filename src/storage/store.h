// One open partition: its directory and writer lock, its context file system,
// its vector engine, its model providers and the two repository maps (index
// record id -> URI, and URI -> digest of the text last indexed).
//
// The Store has no lock of its own. Every member REQUIRES the partition's
// lock held: the runtime's store lock (ContextRuntime::with_store), or sole
// ownership of the Store (while opening, and in tests). A const member may
// be called by a thread working for the operation that holds the lock.
// The members that can reopen the vector engine (heal_vectors, and every
// write of the engine: put_document, the deletions, the projections) swap
// the engine's handle, so no other call may run beside them.
#pragma once

#include <cstdint>
#include <experimental/propagate_const>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/failure.h"
#include "base/lasting_failure.h"
#include "base/result.h"
#include "contract/partition.h"
#include "engine_shim/engine.h"
#include "models/model_config.h"
#include "storage/data_root.h"
#include "storage/id_map.h"
#include "storage/index_files.h"
#include "storage/lexical/lexical_index.h"
#include "storage/operation_boundary.h"
#include "storage/pellor_fs.h"
#include "storage/write_gate.h"

namespace halvex {

// The indexed documents the id map names, in its order (a URI once for every
// record id naming it), with their ids in id order, laid out one after the
// other: what a search walks, and the order its trace is written in.
struct IdMapDocuments {
  std::vector<const IndexedDocument*> docs;
  // Of each of docs, what a search reads of every document, side by side:
  // the documents themselves lie apart in memory.
  struct Brief {
    uint32_t ordinal = 0;
    uint32_t length = 0;  // tokens
    contract::ContextDomain domain = contract::ContextDomain::Knowledge;
    bool overview = false;
    bool abstract = false;
  };
  std::vector<Brief> briefs;
  // The lowered URIs of docs, in their order, one after the other, and
  // where each ends: an anchor is looked for in all of them at once.
  std::string lowered_uris;
  std::vector<uint32_t> lowered_uri_end;
  std::vector<uint32_t> by_id;   // positions in docs, in order of (id, position)
  std::string ids;               // the ids in id order
  std::vector<uint32_t> id_end;  // where the id at each place of that order ends in `ids`
  // The id at `place` in id order.
  std::string_view id_at(uint32_t place) const {
    const uint32_t begin = place == 0 ? 0 : id_end[place - 1];
    return std::string_view(ids).substr(begin, id_end[place] - begin);
  }
};

// Before the URI and why of a document stored whose index entries a start
// or an operation could not finish.
inline constexpr std::string_view kNotFinished = "document stored, its index entries not yet: ";

class Store {
 public:
  // Work of the caller's that only reads the context file system, run
  // beside the rest of the open once that file system is open.
  using Beside = std::function<void(const pellor::PellorFs&)>;

  // The providers are `bundle`, or those of the partition's configuration
  // when it has none. A failure's kind is PartitionLocked when another
  // process holds the partition's writer lock.
  static Result<Store, base::Failure> open_partition(const std::string& data_root, contract::PartitionKey key,
                                                     std::optional<ProviderBundle> bundle, bool require_inference,
                                                     const Beside& beside = {});
  // open_partition, its failure as text.
  static Result<Store> open_partition_with_bundle(const std::string& data_root, contract::PartitionKey key,
                                                  std::optional<ProviderBundle> bundle, bool require_inference,
                                                  const Beside& beside = {});
  static Result<Store> open_partition_with_providers(const std::string& data_root, contract::PartitionKey key,
                                                     ProviderBundle bundle, const Beside& beside = {});

  Store(Store&&) = default;
  Store& operator=(Store&&) = default;

  // A document's steps. Every write and removal of a document takes them in
  // this order, and every roll-forward of one that stopped halfway (a kill,
  // a power cut, a refused step) takes the rest of them from what its file
  // holds:
  //
  //   write:    note, file, vector, lists, rows
  //   removal:  note, vector, file, lists, rows
  //
  //   note    its URI noted pending in the lexical index (durably); from
  //           here on a stop leaves the note, and its file decides the rest
  //   file    its bytes put in place, or its file removed (PellorFs)
  //   vector  its vector embeds the file's text, or its vectors removed: a
  //           removal takes them before the file, so that a file that
  //           cannot be removed gets them back at once (keep_vectors)
  //   lists   the id map lists it, or the id map and the content-hash map
  //           forget it
  //   rows    its rows in the lexical index, or its rows removed, in the
  //           transaction that clears its note (outside a batch)
  //
  // put_document and delete_document take them one document at a time
  // (follow_file and follow_removal after the file). A forget removes the
  // place its caller names first, a folder whole, so its documents' files
  // go before their vectors; then drop_removed takes the vector, lists and
  // rows of those it removed, under the note of its batch. roll_forward() takes
  // what is left of a document's, as its file now stands, where each
  // operation begins. A batch (a sync, delete_documents) takes each step for
  // its documents in turn under one note for all, and its end flushes the
  // files it wrote, commits the rows with the clearing of that note, and
  // writes the maps. The open rolls the noted documents forward together
  // (roll_forward_at_open): their rows as the index opens, then their lists
  // and their vectors, each note released last. Whatever the order, a note
  // is cleared only once every other step of its document has landed, but
  // for a batch's maps: they are written after its note goes, and a stop
  // between leaves rows the id map does not match, which the next open's
  // check of the index against the id map settles from the files.

  // Writes the document, indexes it when providers are present, and records
  // its id; answers the index record id. `prepared`, when given, is
  // LexicalIndex::prepare(uri, text), made ahead.
  Result<std::string> put_document(const std::string& uri, const std::string& text, const std::string& context_type,
                                   uint8_t level, const LexicalIndex::Prepared* prepared = nullptr);
  Status delete_document(const std::string& uri);
  // delete_document of each of `uris`, done as one batch: the lexical
  // index's rows in one transaction (every document noted pending until it
  // commits), the index records and the files a few hundred at a time (the
  // files on several threads), each map file written once at the end. A
  // file that cannot be deleted stops the batch once the others of its few
  // hundred are deleted; every document deleted stays deleted, its maps
  // written, and the first failure is answered. `gate` is told "delete "
  // and the URI before each document goes and "maps" before the maps are
  // written; a refusal stops there as a process that died would, with
  // nothing more written (the pending note makes the next open rebuild the
  // index, and the maps still name what a new run deletes again). Within a
  // batch of the caller's it joins that batch, whose end writes the maps.
  Status delete_documents(const std::vector<std::string>& uris, const WriteGate& gate = {});
  // delete_documents of documents whose files a removal of the caller's
  // took already: no file is removed here, and one that stands there again
  // (another program's, or one the removal never reached) is left whole,
  // its entries with it.
  Status drop_removed(const std::vector<std::string>& uris);
  Status upsert_search_projection(const std::string& uri, const std::string& text, const std::string& context_type);
  Status delete_search_projection(const std::string& uri);
  // Runs `fn`, whose changes to the maps (the projections' upserts and
  // deletions) write each map file once, after it, rather than once per
  // change: a heal that embeds a thousand memories again writes each map
  // once. They are written whatever `fn` answered, the id map first and the
  // content-hash map only once it is written (so that no hash on disk names
  // a projection the id map on disk lacks), and the first failure is
  // answered. A stop before leaves vectors the id map file does not name,
  // which the next reconcile deletes and the next refresh embeds again.
  // Within a batch, the batch's end writes them.
  Status with_maps_written_once(const std::function<Status()>& fn);
  // Whether `hash` is recorded for `key`. The open drops a digest the id
  // map no longer backs (a removal stopped between the two map files); a
  // sync asks lists() too before it takes a document for stored.
  bool content_hash_known(const std::string& key, const std::string& hash) const;
  // Whether the id map lists `uri` (a document, or a projection's URI).
  bool lists(const std::string& uri) const { return id_map_.names(uri); }
  // The URIs the id map lists at `place`, and below it (under `place` and
  // "/") when `folder`: each once, in order.
  std::vector<std::string> listed_at(const std::string& place, bool folder) const;
  // Rolls forward the documents whose write or removal stopped after its
  // note (a step refused in this process, or one the open could not take):
  // each takes the rest of its steps as its file holds it (follow_file), or
  // as a removal when its file is gone (follow_removal). Runs where each
  // operation begins (the runtime calls it) and costs nothing when none
  // waits; one that fails is told once and keeps none of the others
  // waiting, the first failure is answered, and what is left waits for the
  // next.
  Status roll_forward();
  // The documents noted whose steps roll_forward() has yet to complete,
  // each with why its last try failed (empty before any): the capability
  // report names those that failed.
  const std::map<std::string, std::string>& behind() const { return behind_; }
  Status record_content_hash(const std::string& key, const std::string& hash);
  // Batch mode: while it is on, changes to the id map and the content-hash
  // map stay in memory, and end_batch writes each changed map file once
  // (unless `write_maps` is false). A caller that batches must make a crash
  // before end_batch harmless; the resource sync does, as it runs under a
  // stored transaction that redoes its writes.
  // The lexical index follows the same batch: one transaction, committed by
  // end_batch, its documents marked pending until then.
  void begin_batch();
  Status end_batch(bool write_maps = true);
  // The text's vector from the embedding provider; a failure of the
  // provider is counted by its kind among storage_failures().
  Result<std::vector<float>, base::Failure> embed(const std::string& text);

  const partition::PartitionContext& partition() const { return partition_; }
  const std::string& digest() const { return digest_; }
  const std::string& root() const { return root_; }
  const pellor::PellorFs& fs() const { return fs_; }
  pellor::PellorFs& fs() { return fs_; }
  // REQUIRES the partition's lock, as long as the reference is used: a
  // reopen (heal_vectors) replaces what it refers to.
  const engine_shim::Engine& engine() const { return engine_; }
  const std::optional<ProviderBundle>& providers() const { return providers_; }
  const ModelConfig& config() const { return config_; }
  const std::string& model_id() const { return model_id_; }
  uint32_t dimension() const { return dimension_; }
  bool require_inference() const { return require_inference_; }
  const std::map<std::string, std::string>& id_map() const { return id_map_.entries(); }
  // The lexical index as it stands: while it is in doubt its reads fail.
  const LexicalIndex& lexical() const { return *lexical_; }
  // Whether the lexical index must be rebuilt before its next use: a search
  // that failed on it can be run again once heal_lexical() has.
  bool lexical_in_doubt() const { return !lexical_->doubt().empty(); }
  // Rebuilds the lexical index when it is in doubt (damaged, or changed by
  // another program), or opens it again when another program held its
  // lock or a write met its files shared with another link, not copied. It
  // frees every document found in the index, so it
  // runs only between operations (the runtime calls it before each); within
  // a batch it waits for the batch's end. A rebuild that fails answers the
  // text the index's reads give until the next one succeeds.
  Status heal_lexical(OperationBoundary between);
  // Reopens the vector engine when a write of it failed since it was
  // opened: the rows may hold what a refused write left, and the row store
  // keeps a failed sync's error until it is reopened. The index is reloaded
  // from the rows and reconciled with the id map (reconcile_vectors), so the
  // process answers what a restart would. Runs where each operation begins
  // (the runtime calls it) and before each write of the engine. A reopen
  // that fails leaves the engine closed, its calls answering why, and is
  // tried again by a later heal (paced, see pace_reopens); the failure is
  // answered.
  Status heal_vectors();
  // Paces the reopens of heal_vectors by `clock`: while they fail, one is
  // tried a second at most, and told on standard error when the first
  // fails, then at most once a minute with how many failed since, and when
  // one succeeds again. Without a clock every heal tries one, and only the
  // first failure and the success are told.
  void pace_reopens(const base::Clock* clock) { reopen_clock_ = clock; }
  // Why the vector engine answers no search now: a write of it failed and
  // no reopen has succeeded since (the last reopen's error, or the write's
  // while none was tried). Empty while it works.
  const std::string& vectors_down() const;
  // Whether the governed projections must be brought up to date
  // (refresh_governance_search) since the last call: the engine was
  // reopened, or a projection was found without its vector. Clears it.
  bool take_projection_refresh();
  // How many writes of the vector engine or of the map files (reopens of the
  // engine included) failed since the open: a caller tells a failed write
  // from its other failures by comparing it before and after.
  uint64_t failed_writes() const { return failed_writes_; }
  // The failures of the partition's own storage met since the open, by
  // kind: those writes, the reads, writes and removals of the context file
  // system, and the reads and writes of the lexical index; and those of the
  // embedding provider (embed). An operation that failed while they moved
  // failed for the server's disk, files or provider, whatever the words of
  // its error.
  base::StorageFailures storage_failures() const;
  // Counts a failure of the process itself (no descriptors or memory left)
  // met outside the partition, reading a resource's source, among the
  // faults storage_failures() answers: the operation failed for the
  // server's sake, not for its source's.
  void note_process_failure() { process_failures_.note(base::FailureKind::StorageFault); }
  // Kept until the id map or the lexical index changes.
  const IdMapDocuments& id_map_documents() const;
  // Re-indexes `uri` from its file when the index holds another digest for it
  // (`digest`, hex, is the file's text as read now): a document changed by
  // another program is picked up by the next sync that reads it.
  Status refresh_lexical(const std::string& uri, std::string_view digest);

  // What a higher layer derives from the partition's files and keeps while
  // it is open (the link relations' index, ingest/relations.h): it goes
  // with the Store.
  class Attachment {
   public:
    virtual ~Attachment() = default;
  };
  // A reader may make it (by `make`, at its first use) and read it, which
  // fills it; only a writer may change what it holds. Null until made.
  const Attachment& relation_index(const std::function<std::unique_ptr<Attachment>()>& make) const {
    if (!relation_index_) relation_index_ = make();
    return *relation_index_;
  }
  Attachment* relation_index() { return relation_index_.get(); }

  // The index record's "fields" object for a text at `uri`.
  static contract::Value index_fields(const std::string& digest, const std::string& id, const std::string& uri,
                                      const std::string& text, const std::string& context_type, uint8_t level,
                                      const char* type);

  // Reads a document's text (lossy UTF-8) from its file; nullopt when it
  // has none. A file larger than any document is that document's failure:
  // what rolls a document forward (the index's open and rebuild,
  // roll_forward) leaves it as it is rather than forget it.
  LexicalIndex::Reader document_reader() const;
  // The same for what answers (search, assembly, the vectors embedded
  // again): a file too large has no text there, told once on standard error.
  LexicalIndex::Reader answer_reader() const;

 private:
  Store(partition::PartitionContext partition, pellor::PellorFs fs, engine_shim::Engine engine);
  // The rest of open_partition, once the partition is locked.
  static Result<Store> open_locked(const std::string& data_root, partition::PartitionContext ctx,
                                   std::optional<ProviderBundle> bundle, bool require_inference,
                                   const Beside& beside);

  // What the open reads side by side once the engine is open (the maps,
  // the lexical index, the context file system), and that reading, below
  // the partition folder open as `folder`; `embeds`: the vectors' digest
  // of the id map is worked out too.
  struct OpenParts;
  static OpenParts read_parts(int folder, const std::string& root, bool embeds, const Beside& beside);
  // The last of the open, on the Store made of those parts: the noted
  // documents rolled forward, the lexical index checked against the maps,
  // the vectors against the id map. `recovered`: what the engine's recovery
  // replayed, for the log.
  Status settle_index(OpenParts parts, int32_t recovered);
  // What the engine answers for these ids, worked out here.
  static engine_shim::Engine::IdDigest id_digest_of(const std::map<std::string, std::string>& id_map);

  std::vector<std::string> ids_for(const std::string& uri) const { return id_map_.ids_for(uri); }
  Status upsert_record(const std::string& id, const std::string& text, const contract::Value& fields,
                       const char* upsert_prefix);
  // The engine's writes: a failure leaves the engine to be reopened
  // (heal_vectors) and is counted.
  Status upsert_vectors(contract::Value::Array records, const char* upsert_prefix);
  // Counts a failed write of the engine or of the map files: always the
  // server's, a full disk when `kind` says so.
  void note_failed_write(base::FailureKind kind);
  Status remove_vectors(const std::vector<std::string>& ids, const char* prefix);
  // Deletes the engine's records whose ids the id map does not hold, and
  // gives its documents without a record their vector again (and its
  // projections, by forgetting their content hash, at the next
  // refresh_governance_search). One log line when it changed or failed to
  // change anything; answers only a failed write of the engine (an
  // embedding that fails leaves the rest to the next reconcile). `known`:
  // the id map's digest, when the caller made it.
  Status reconcile_vectors(std::optional<engine_shim::Engine::IdDigest> known = std::nullopt);
  // Gives documents (id, URI) whose file a deletion could not remove the
  // vectors it removed first; what cannot be put back now leaves the engine
  // to be reopened and reconciled (heal_vectors), which restores them.
  void keep_vectors(const std::vector<std::pair<std::string, std::string>>& documents);
  // Embeds the documents (id, URI) again and stores their vectors, a group
  // at a time; an embedding that fails stops it, its text in `stopped`.
  Status restore_vectors(const std::vector<std::pair<std::string, std::string>>& documents, size_t& restored,
                         std::string& stopped);
  // delete_documents' phases, over one part of its documents at a time.
  struct Deletion;
  size_t admit_part(Deletion& d, size_t from, size_t to);
  void delete_part(Deletion& d, size_t from);
  Status end_deletion(Deletion& d);
  // Write the map files; within a batch, mark them for end_batch to write.
  // Private: a writer of the Store calls them after changing a map.
  Status persist_map();
  Status persist_hashes();
  // Writes the map files changed while they were held back, the id map
  // first.
  Status write_held_maps();
  // The documents the id map names (projections have no file).
  std::vector<std::string> document_uris() const;
  // The id map lists `uri` (true when it changed); the file is written by
  // persist_map().
  bool list_document(const std::string& uri);
  // The id map and the content-hash map forget `uri` (true when either
  // changed); the files are written by persist_map() and persist_hashes().
  bool unlist_document(const std::string& uri);
  // Lists the noted documents whose file is there and unlists those whose
  // file is gone, in memory: before the lexical index is brought in step
  // with the list. True when the id map changed.
  bool list_as_stored(const std::vector<std::string>& noted);
  // After the lexical index was opened (or opened again): applies what it
  // found against the id map, writes the maps that changed (`changed`: the
  // id map changed before), embeds the noted and the newly listed
  // documents again and releases the notes. What cannot be rolled forward
  // now waits in behind_, named. True when the id map changed: the vectors
  // are then reconciled with it.
  bool roll_forward_at_open(const std::vector<std::string>& noted, bool changed);
  // What a document is stored as where its writer is not known (a
  // roll-forward, a vector embedded again): every writer stores its
  // documents as resources.
  static constexpr std::string_view kDocumentContextType = "resource";
  // roll_forward() of one document.
  Status roll_forward_one(const std::string& uri);
  // The vector, lists and rows of a document whose file holds `text`
  // (lossy UTF-8), as put_document stores it: its context type and level,
  // and `prepared` (LexicalIndex::prepare of it) when made ahead.
  Status follow_file(const std::string& uri, const std::string& text, const std::string& context_type,
                     uint8_t level, const LexicalIndex::Prepared* prepared);
  // The vector, lists and rows of a removal whose file is gone: its vectors
  // unless `vectors_taken` (delete_document takes them before the file),
  // the maps' entries and the rows.
  Status follow_removal(const std::string& uri, bool vectors_taken = false);
  // `uri` is behind its file: rolled forward where the next operation
  // begins (outside a batch, whose own note and record stand for it).
  void fell_behind(const std::string& uri) { behind_.try_emplace(uri); }
  // fell_behind, and why its roll-forward failed: one log line the first
  // time, or when why changed.
  void tell_behind(const std::string& uri, std::string why);
  // Outside a batch: durable notes of the documents behind, so that a stop
  // before the next operation leaves them to the next open.
  void note_behind();
  // delete_documents() (or drop_removed(), without `take_files`) but for
  // what a failure leaves behind.
  Status delete_listed(const std::vector<std::string>& uris, const WriteGate& gate, bool take_files);
  Status delete_in_parts(const std::vector<std::string>& uris, const WriteGate& gate, bool take_files);
  // Drops the content hashes of what the id map does not list (a removal
  // stopped between the two map files), given how many listed documents
  // the lexical index's check found a digest for; true when any went.
  bool drop_unbacked_digests(size_t with_digest);
  // The vector engine's folder by the path the held partition folder has
  // now, checked to lead to the folder below it (the engine opens by path).
  Result<std::string> vectors_now() const;
  // A map file of the partition, below its folder.
  index_files::Below map_file(std::string_view name) const {
    return index_files::Below{folder_.get(), root_, "repositories/" + std::string(name)};
  }
  // document_reader() and answer_reader(), by `answering`.
  Result<std::optional<std::string>> read_document(const std::string& uri, bool answering) const;
  // Whether the lexical index holds `text` as the document at `uri`.
  bool indexed_as(const std::string& uri, std::string_view text) const;

  // Declared first so that it is destroyed last: the writer lock outlives
  // everything else.
  partition::PartitionContext partition_;
  // The folder the writer lock holds (a descriptor of its own): the maps,
  // the vector manifest and the partition's directories are reached below
  // it, never by root_, which only names them.
  base::UniqueFd folder_;
  std::string digest_;
  std::string root_;
  pellor::PellorFs fs_;
  std::optional<ProviderBundle> providers_;
  ModelConfig config_;
  std::string model_id_;
  uint32_t dimension_ = 0;
  bool require_inference_ = false;
  IdMap id_map_;
  uint64_t map_version_ = 0;  // changes with every change of id_map_
  // The only mutable members are what const reads fill: this cache (and the
  // versions it was made at) and the relation index below.
  mutable IdMapDocuments id_map_documents_;
  mutable uint64_t documents_for_map_ = UINT64_MAX;
  mutable uint64_t documents_for_index_ = UINT64_MAX;
  std::unordered_map<std::string, std::string> content_hashes_;
  bool batch_ = false;
  // The map files are written once with_maps_written_once's function ends.
  bool maps_held_ = false;
  // Declared after the PellorFs it reads.
  std::experimental::propagate_const<std::unique_ptr<LexicalIndex>> lexical_;
  // A map file is behind the memory (changed within a batch or while held
  // back or, for the id map, a write failed): end_batch writes it.
  bool map_dirty_ = false;
  bool hashes_dirty_ = false;
  // A write of the engine failed (or its reopen did): heal_vectors reopens it.
  bool engine_stale_ = false;
  // The engine's text for the write that left it stale.
  std::string stale_write_;
  bool projections_due_ = false;
  uint64_t failed_writes_ = 0;
  base::StorageFailures write_failures_;  // of failed_writes_, by kind
  base::StorageFailures process_failures_;
  base::StorageFailures provider_failures_;  // of the embedding provider, by kind
  // The pacing of heal_vectors' reopens: the clock, when the last failed
  // one was tried and why it failed, and the run of those that failed, as
  // the log tells it.
  const base::Clock* reopen_clock_ = nullptr;
  uint64_t reopen_tried_at_ = 0;
  std::string reopen_failure_;
  base::FailureKind reopen_kind_ = base::FailureKind::StorageFault;
  base::LastingFailure failed_reopens_;
  // Made by its first reader.
  mutable std::unique_ptr<Attachment> relation_index_;
  // Documents noted pending whose steps did not all complete, with why the
  // last roll-forward failed; their notes stay until roll_forward()
  // completes them.
  std::map<std::string, std::string> behind_;
  // Declared last so that it is closed first.
  engine_shim::Engine engine_;
};

}  // namespace halvex
