#include "storage/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/hash.h"
#include "base/os_error.h"
#include "base/parallel.h"
#include "base/text.h"
#include "storage/ids.h"
#include "storage/index_files.h"

namespace halvex {

namespace {

using contract::Value;

constexpr const char* kNoEmbedderRequired =
    "inference is required but no embedding provider is configured: set config.json /embedding or HALVEX_EMBED_* "
    "before enabling --require-inference";
constexpr const char* kNoRerankRequired =
    "inference is required but no rerank provider is configured: set config.json /rerank or HALVEX_RERANK_* before "
    "enabling --require-inference";

std::string last_segment(const std::string& uri) {
  size_t slash = uri.rfind('/');
  return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

// The documents an id map names (projections have no file).
std::vector<std::string> document_uris_of(const std::map<std::string, std::string>& id_map) {
  std::vector<std::string> uris;
  uris.reserve(id_map.size());
  for (const auto& [record_id, uri] : id_map) {
    if (!uri.starts_with(ids::kProjectionPrefix)) uris.push_back(uri);
  }
  return uris;
}

// What a map file may hold before its size alone refuses it, read before
// anything tells how many documents the partition has: some 250,000
// documents' entries.
constexpr size_t kMapBytesAhead = size_t{64} << 20;
// Beyond that, what one document's entry may take (a URI of the longest
// path, and the rest), times the documents the lexical index holds: no real
// map comes near it, and a file far above it is refused before it is read.
constexpr size_t kMapBytesPerDocument = size_t{8} << 10;

size_t map_bound(size_t documents) { return kMapBytesAhead + kMapBytesPerDocument * documents; }

// The id map `file`, each of its URIs checked: one that is no pellor://
// URI (nor a projection's) names no document, and every search and rebuild
// would trip over it.
Result<std::map<std::string, std::string>> read_id_map(const index_files::Below& file, size_t limit,
                                                       bool* too_large) {
  const std::string path = file.path();
  HALVEX_TRY(auto id_map, index_files::read_optional_json(file, index_files::kIdMapLabel, limit, too_large));
  for (const auto& [id, uri] : id_map) {
    if (uri.starts_with(ids::kProjectionPrefix) || pellor::PellorUri::parses(uri)) continue;
    return err("corrupt " + std::string(index_files::kIdMapLabel) + " at " + path + ": " +
               pellor::PellorUri::parse(uri).error());
  }
  return id_map;
}

// The content-hash map, as the Store keeps it.
Result<std::unordered_map<std::string, std::string>> read_hashes(const index_files::Below& file, size_t limit,
                                                                 bool* too_large) {
  HALVEX_TRY(auto sorted,
             index_files::read_optional_json(file, index_files::kContentHashLabel, limit, too_large));
  // Moved node by node: copies of some 20,000 strings were a good part of
  // what opening costs.
  std::unordered_map<std::string, std::string> hashes;
  hashes.reserve(sorted.size());
  while (!sorted.empty()) {
    auto node = sorted.extract(sorted.begin());
    hashes.emplace(std::move(node.key()), std::move(node.mapped()));
  }
  return hashes;
}

// Documents deleted at a time: their index records go in one call to the
// engine (which writes each call durably), their files on threads of their
// own.
constexpr size_t kDeletedPerPart = 512;

// Freeing a file's blocks waits on the device (a discard, on some disks):
// the unlinks of a part overlap their waits, many at once.
constexpr size_t kUnlinkThreads = 16;

// Calls fn(k) for every k in [0, n) on up to kUnlinkThreads threads, the
// caller's included; what one throws is thrown again here once all are done.
template <class Fn>
void overlapped(size_t n, const Fn& fn) {
  std::atomic<size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (size_t k; (k = next.fetch_add(1)) < n;) fn(k);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(n, kUnlinkThreads); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (...) {
      // No thread (a thread limit, or no memory for one): those started,
      // and this one, do the rest. Nothing may leave with one unjoined.
      break;
    }
  }
  work();
  for (auto& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}

// Whether a document's file is to be deleted: only a regular file at its
// path, a link there not followed. Anything else put there since (a folder
// an agent made, a link, a FIFO) is not the document's, which is gone
// already.
bool has_file(const pellor::PellorFs& fs, const std::string& uri) {
  auto kind = fs.entry_kind(uri);
  return kind.ok() && *kind == pellor::PellorFs::EntryKind::File;
}

}  // namespace

Store::Store(partition::PartitionContext partition, pellor::PellorFs fs, engine_shim::Engine engine)
    : partition_(std::move(partition)), fs_(std::move(fs)), engine_(std::move(engine)) {}

Result<Store> Store::open_partition_with_providers(const std::string& data_root, contract::PartitionKey key,
                                                   ProviderBundle bundle, const Beside& beside) {
  return open_partition_with_bundle(data_root, std::move(key), std::move(bundle), false, beside);
}

Result<Store> Store::open_partition_with_bundle(const std::string& data_root, contract::PartitionKey key,
                                                std::optional<ProviderBundle> bundle, bool require_inference,
                                                const Beside& beside) {
  auto store = open_partition(data_root, std::move(key), std::move(bundle), require_inference, beside);
  if (!store.ok()) return err(std::move(store).error().text);
  return std::move(store).value();
}

Result<Store, base::Failure> Store::open_partition(const std::string& data_root, contract::PartitionKey key,
                                                   std::optional<ProviderBundle> bundle, bool require_inference,
                                                   const Beside& beside) {
  auto ctx = partition::PartitionContext::open(data_root, std::move(key));
  if (!ctx.ok()) {
    const bool locked = ctx.error().kind == partition::PartitionError::Kind::Locked;
    return Err{base::Failure{locked ? base::FailureKind::PartitionLocked : base::FailureKind::Unknown,
                             std::move(ctx).error().text}};
  }
  auto store = open_locked(data_root, std::move(ctx).value(), std::move(bundle), require_inference, beside);
  if (!store.ok()) return Err{base::Failure{base::FailureKind::Unknown, std::move(store).error()}};
  return std::move(store).value();
}

// What the open reads side by side once the engine is open.
struct Store::OpenParts {
  // Indexed by URI as it is read, beside the other parts.
  std::optional<Result<IdMap>> id_map;
  std::vector<std::string> uris;         // the documents the id map names
  engine_shim::Engine::IdDigest known;   // of the id map, for the reconcile
  std::optional<Result<std::unordered_map<std::string, std::string>>> hashes;
  std::optional<Result<pellor::PellorFs>> pellor_fs;
  std::optional<Result<std::unique_ptr<LexicalIndex>>> lexical;
};

Result<Store> Store::open_locked(const std::string& data_root, partition::PartitionContext ctx,
                                 std::optional<ProviderBundle> bundle, bool require_inference,
                                 const Beside& beside) {
  const std::string root = ctx.root;
  // Every file below is reached from the folder the writer lock holds.
  base::UniqueFd folder = ctx.folder_fd();
  if (folder.get() < 0) return err("open partition directory " + root + ": " + base::os_error_text(errno));
  HALVEX_TRY(ModelConfig config, ModelConfig::load(data_root));
  std::optional<ProviderBundle> providers = bundle ? std::move(bundle) : config.provider_bundle();
  if (require_inference) {
    if (!providers) return err(kNoEmbedderRequired);
    if (!providers->rerank) return err(kNoRerankRequired);
  }
  uint32_t dimension = 0;
  std::string model_id;
  if (providers) {
    dimension = providers->embedder->dimension();
    model_id = providers->name;
  } else {
    dimension = config.embedding_dimension ? static_cast<uint32_t>(*config.embedding_dimension) : 1024;
    model_id = config.embedding.model ? *config.embedding.model : "unconfigured-" + std::to_string(dimension);
  }
  HALVEX_TRY_VOID(index_files::ensure_vector_manifest(folder.get(), root, "indexes/vector", dimension, model_id));
  // Made and checked with the partition's other directories.
  auto engine = engine_shim::Engine::open(root + "/indexes/vector", Value::object({{"dimension", uint64_t{dimension}}}));
  if (!engine.ok()) return err("engine open: " + engine.error());
  auto recovered = engine->recover();
  if (!recovered.ok()) return err("recover: " + recovered.error());
  OpenParts parts = read_parts(folder.get(), root, providers.has_value(), beside);
  HALVEX_TRY(auto ids, std::move(*parts.id_map));
  HALVEX_TRY(auto hash_map, std::move(*parts.hashes));
  HALVEX_TRY(pellor::PellorFs pellor, std::move(*parts.pellor_fs));
  Store store(std::move(ctx), std::move(pellor), std::move(engine).value());
  store.folder_ = std::move(folder);
  store.digest_ = store.partition_.digest;
  store.root_ = root;
  store.providers_ = std::move(providers);
  store.config_ = std::move(config);
  store.model_id_ = std::move(model_id);
  store.dimension_ = dimension;
  store.require_inference_ = require_inference;
  store.id_map_ = std::move(ids);
  store.content_hashes_ = std::move(hash_map);
  HALVEX_TRY_VOID(store.settle_index(std::move(parts), recovered.value()));
  return store;
}

Store::OpenParts Store::read_parts(int folder, const std::string& root, bool embeds, const Beside& beside) {
  const index_files::Below id_map_file{folder, root, "repositories/id-map.json"};
  const index_files::Below hashes_file{folder, root, "repositories/content-hashes.json"};
  const auto held = [folder] { return base::UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0)); };
  base::UniqueFd for_lexical = held(), for_pellor = held();
  OpenParts parts;
  const auto take_id_map = [&](size_t limit, bool* deferred) {
    auto read = read_id_map(id_map_file, limit, deferred);
    if (!read.ok()) {
      parts.id_map = Err{std::move(read).error()};
      return;
    }
    parts.uris = document_uris_of(read.value());
    if (embeds) parts.known = Store::id_digest_of(read.value());
    parts.id_map = IdMap(std::move(read).value());
  };
  // A map larger than what is read ahead is read once the lexical index
  // tells how many documents there are.
  bool id_map_deferred = false;
  bool hashes_deferred = false;
  // The two maps, the lexical index and the context file system (which
  // looks for a grep program, then serves the caller's work) are opened side
  // by side: the first three are mostly the page faults of their fresh
  // memory.
  base::parallel_parts(4, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (i == 0) {
        parts.lexical = LexicalIndex::load(LexicalIndexOwner{}, root + "/indexes/lexical.sqlite",
                                           lexical_store::kLockWait, std::move(for_lexical));
      } else if (i == 1) {
        take_id_map(kMapBytesAhead, &id_map_deferred);
      } else if (i == 2) {
        parts.hashes = read_hashes(hashes_file, kMapBytesAhead, &hashes_deferred);
      } else {
        parts.pellor_fs =
            pellor::PellorFs::open_in(pellor::PellorFsOwner{}, std::move(for_pellor), "pellor", root + "/pellor");
        if (beside && parts.pellor_fs->ok()) beside(parts.pellor_fs->value());
      }
    }
  });
  if (id_map_deferred || hashes_deferred) {
    const size_t documents = parts.lexical->ok() ? parts.lexical->value()->size() : 0;
    if (hashes_deferred) parts.hashes = read_hashes(hashes_file, map_bound(documents), nullptr);
    if (id_map_deferred) take_id_map(map_bound(documents), nullptr);
  }
  return parts;
}

Status Store::settle_index(OpenParts parts, int32_t recovered) {
  HALVEX_TRY(std::unique_ptr<LexicalIndex> loaded, std::move(*parts.lexical));
  // What a stopped write or removal noted is rolled forward as its file
  // stands, before the index is checked against the list.
  const std::vector<std::string> noted = loaded->take_noted_at_open();
  const bool relisted = list_as_stored(noted);
  if (relisted) parts.uris = document_uris();
  HALVEX_TRY(lexical_, LexicalIndex::open_loaded(LexicalIndexOwner{}, std::move(loaded), parts.uris, content_hashes_,
                                                 document_reader(), stderr));
  const std::string line = "[halvex] partition store open: partition=" + digest_ +
                           " recover=" + std::to_string(recovered) + " known=" + std::to_string(id_map_.size()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  const bool changed = roll_forward_at_open(noted, relisted);
  // A failed write is logged; the engine is reopened before the next one.
  (void)reconcile_vectors(changed ? std::nullopt : std::optional(parts.known));
  return {};
}

Value Store::index_fields(const std::string& digest, const std::string& id, const std::string& uri,
                          const std::string& text, const std::string& context_type, uint8_t level, const char* type) {
  return Value::object({
      {"abstract", text.substr(0, base::byte_len_of_chars(text, 120))},
      {"account_id", digest},
      {"context_type", context_type},
      {"id", id},
      {"level", uint64_t{level}},
      {"name", last_segment(uri)},
      {"tags", ""},
      {"type", type},
      {"uri", uri},
  });
}

LexicalIndex::Reader Store::document_reader() const {
  return [this](const std::string& uri) { return read_document(uri, false); };
}

LexicalIndex::Reader Store::answer_reader() const {
  return [this](const std::string& uri) { return read_document(uri, true); };
}

Result<std::optional<std::string>> Store::read_document(const std::string& uri, bool answering) const {
  std::string text;
  auto bytes = fs_.read_document_into(uri, text);
  if (!bytes.ok()) {
    // A path that holds no regular file any more has no text: an agent
    // may make a folder where it forgot a document, and another program
    // may put anything there, a link included, which is never read
    // through. A name the file system cannot take holds no file either.
    // Only a refusal of the system (EIO, EACCES), met on a regular file, is
    // a failure; and a folder on the way that leads out of the partition,
    // for a roll-forward: a program flipping a folder with a link for a
    // moment must not make it forget what the folder holds.
    const pellor::ReadFault fault = bytes.error().fault;
    if (fault == pellor::ReadFault::Missing || fault == pellor::ReadFault::Directory ||
        fault == pellor::ReadFault::NotRegular || (fault == pellor::ReadFault::Escapes && answering) ||
        bytes.error().os_error == ENAMETOOLONG) {
      return std::optional<std::string>();
    }
    // A file larger than a document is never read, such as another program
    // may put there. An answer goes on without it, told once, as every
    // search may meet it; a roll-forward leaves that document as it is,
    // named, rather than forget it.
    if (fault == pellor::ReadFault::TooLarge && answering) {
      if (fs_.first_too_large(uri, bytes.error().size)) {
        const std::string line =
            "[halvex] partition " + digest_ + ": " + bytes.error().text + "; left out as a document with no text\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
      return std::optional<std::string>();
    }
    return Err{std::move(bytes).error().text};
  }
  text.resize(bytes->size());
  // A valid text is its own lossy reading: no copy of it is made.
  if (base::is_valid_utf8(text)) return std::optional<std::string>(std::move(text));
  return std::optional<std::string>(base::from_utf8_lossy(text));
}

std::vector<std::string> Store::document_uris() const { return document_uris_of(id_map_.entries()); }

Status Store::heal_lexical(OperationBoundary between) {
  if (batch_ || !lexical_->heal_due()) return {};
  // A link put at one of the partition's directories since it was opened
  // would take the rebuild into whatever it leads to.
  HALVEX_TRY_VOID(partition::check_partition_dirs(folder_.get(), root_));
  Status healed = lexical_->heal(between, document_uris(), content_hashes_, document_reader(), stderr);
  // An index opened again read its notes and its rows afresh.
  if (roll_forward_at_open(lexical_->take_noted_at_open(), false)) (void)reconcile_vectors();
  return healed;
}

const IdMapDocuments& Store::id_map_documents() const {
  if (documents_for_map_ == map_version_ && documents_for_index_ == lexical_->version()) return id_map_documents_;
  IdMapDocuments m;
  m.docs.reserve(lexical_->size());
  m.briefs.reserve(lexical_->size());
  m.lowered_uri_end.reserve(lexical_->size());
  for (const auto& [record_id, uri] : id_map_.entries()) {
    // A URI the index does not hold has no file (projections never do).
    const IndexedDocument* doc = lexical_->find(uri);
    if (doc == nullptr) continue;
    m.docs.push_back(doc);
    m.briefs.push_back(IdMapDocuments::Brief{doc->ordinal, doc->length, doc->domain, doc->overview, doc->abstract});
    m.lowered_uris += doc->lowered_uri;
    m.lowered_uri_end.push_back(static_cast<uint32_t>(m.lowered_uris.size()));
  }
  std::vector<std::string_view> ids;
  ids.reserve(m.docs.size());
  size_t total = 0;
  for (const IndexedDocument* d : m.docs) {
    ids.push_back(d->id);
    total += d->id.size();
  }
  m.by_id = base::positions_in_byte_order(ids);
  m.id_end.reserve(m.by_id.size());
  m.ids.reserve(total);
  for (uint32_t at : m.by_id) {
    m.ids += ids[at];
    m.id_end.push_back(static_cast<uint32_t>(m.ids.size()));
  }
  id_map_documents_ = std::move(m);
  documents_for_map_ = map_version_;
  documents_for_index_ = lexical_->version();
  return id_map_documents_;
}

Status Store::refresh_lexical(const std::string& uri, std::string_view digest) {
  const IndexedDocument* known = lexical_->find(uri);
  if (known != nullptr && known->digest == digest) return {};
  HALVEX_TRY_VOID(lexical_->mark_pending(uri));
  // Its vector, too, embeds the text the sync wrote, not this one.
  if (Status rolled = roll_forward_one(uri); !rolled.ok()) {
    fell_behind(uri);
    return rolled;
  }
  behind_.erase(uri);
  return {};
}

bool Store::indexed_as(const std::string& uri, std::string_view text) const {
  // The index digests the lossy UTF-8 reading of a text, which is the text
  // itself only when it is valid.
  const IndexedDocument* known = lexical_->find(uri);
  return known != nullptr && base::is_valid_utf8(text) && known->digest == base::sha256_hex(text);
}

void Store::begin_batch() {
  batch_ = true;
  // Without a batch of its own the index notes each document pending in turn.
  (void)lexical_->begin_batch();
}

Result<std::string> Store::put_document(const std::string& uri, const std::string& text,
                                        const std::string& context_type, uint8_t level,
                                        const LexicalIndex::Prepared* prepared) {
  // Refused before anything is noted: a note of a file that can never be
  // made would wait for good.
  {
    HALVEX_TRY(pellor::PellorUri parsed, pellor::PellorUri::parse_for_write(uri));
    HALVEX_TRY_VOID(fs_.fits(parsed));
  }
  HALVEX_TRY_VOID(heal_vectors());
  // The note; within a batch the batch's own note stands for it.
  HALVEX_TRY_VOID(lexical_->mark_pending(uri));
  // The file. A sync's batch flushes its documents once, before anything
  // names them; a document written alone is flushed before it answers,
  // wherever it lies.
  const auto flush = batch_ ? pellor::PellorFs::Flush::ByPlace : pellor::PellorFs::Flush::Now;
  if (auto written = fs_.write(uri, text, flush); !written.ok()) {
    // The file is as it was: the rest is made to follow that.
    if (!batch_) fell_behind(uri);
    return err(written.error());
  }
  Status derived = follow_file(uri, text, context_type, level, prepared);
  if (batch_) {
    // The sync that batches redoes its writes from its own record.
    if (!derived.ok()) return err(std::move(derived).error());
  } else if (!derived.ok()) {
    // The document is stored: the rest of its steps are taken where the
    // next operation begins, and by the next open after a stop.
    fell_behind(uri);
    const std::string line = "[halvex] " + std::string(kNotFinished) + uri + ": " + derived.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else {
    behind_.erase(uri);
  }
  return ids::record_id(digest_, uri, level);
}

std::vector<std::string> Store::listed_at(const std::string& place, bool folder) const {
  std::vector<std::string> listed;
  if (id_map_.names(place)) listed.push_back(place);
  if (!folder) return listed;
  // Every URI below the folder sorts after the folder's own.
  std::vector<std::string> below = id_map_.uris_from(place + "/");
  listed.insert(listed.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  return listed;
}

Status Store::delete_document(const std::string& uri) {
  HALVEX_TRY_VOID(heal_vectors());
  std::vector<std::string> ids = ids_for(uri);
  // The note: an index that refuses it (locked, full) must refuse before
  // any part of the document is gone.
  HALVEX_TRY_VOID(lexical_->mark_pending(uri));
  Status done = [&]() -> Status {
    // The vector, then the file: a file that stays gets its vectors back.
    if (!ids.empty()) HALVEX_TRY_VOID(remove_vectors(ids, "delete index records: "));
    if (has_file(fs_, uri)) {
      if (auto r = fs_.remove(uri, false); !r.ok()) {
        std::vector<std::pair<std::string, std::string>> stays;
        for (const auto& id : ids) stays.emplace_back(id, uri);
        keep_vectors(stays);
        return err(std::move(r).error());
      }
    }
    return follow_removal(uri, true);
  }();
  // Whatever stopped it, the next operation follows what the file holds.
  if (!done.ok()) {
    if (!batch_) fell_behind(uri);
    return done;
  }
  behind_.erase(uri);
  return {};
}

// What a batch of deletions carries from part to part.
struct Store::Deletion {
  const std::vector<std::string>& uris;
  const WriteGate& gate;
  std::vector<std::vector<std::string>> ids;  // each URI's ids, in id order
  Status failed;
  bool cut = false;  // a gate refused: the batch stops as a process that died there
  bool take_files = true;  // false: the files are gone already, and none is removed
  std::vector<std::optional<std::string>> unlinked;  // per document of a part: why its file stayed
  std::vector<char> stands;  // per document of a part: its file stands, and it stays whole
};

Status Store::delete_documents(const std::vector<std::string>& uris, const WriteGate& gate) {
  return delete_listed(uris, gate, true);
}

Status Store::drop_removed(const std::vector<std::string>& uris) { return delete_listed(uris, {}, false); }

Status Store::delete_listed(const std::vector<std::string>& uris, const WriteGate& gate, bool take_files) {
  if (uris.empty()) return {};
  Status done = delete_in_parts(uris, gate, take_files);
  if (!done.ok()) {
    // What was not taken whole is finished as its file stands where the
    // next operation begins, and noted for the next open (once a caller's
    // batch ends, whose own note goes when it ends well).
    for (const std::string& uri : uris) {
      if (lists(uri) || lexical_->find(uri) != nullptr) fell_behind(uri);
    }
    note_behind();
  }
  return done;
}

Status Store::delete_in_parts(const std::vector<std::string>& uris, const WriteGate& gate, bool take_files) {
  HALVEX_TRY_VOID(heal_vectors());
  Deletion d{uris, gate, std::vector<std::vector<std::string>>(uris.size()), {}, false, take_files, {}, {}};
  // Each URI's ids, in id order as delete_document finds them.
  for (size_t i = 0; i < uris.size(); ++i) d.ids[i] = ids_for(uris[i]);
  const bool own_batch = !batch_;
  if (own_batch) {
    // Noted first, as for one document: an index that refuses the note
    // (locked, full) refuses before any document is gone.
    HALVEX_TRY_VOID(lexical_->begin_batch());
    batch_ = true;
  }
  // What leaves by an exception (a bad_alloc) ends the batch as a process
  // that died there would: the pending note stays.
  struct Unwound {
    Store& store;
    bool armed;
    ~Unwound() {
      if (!armed) return;
      store.batch_ = false;
      (void)store.lexical_->end_batch(false);
    }
  } unwound{*this, own_batch};
  for (size_t from = 0; from < uris.size() && d.failed.ok(); from += kDeletedPerPart) delete_part(d, from);
  unwound.armed = false;
  if (!own_batch) return std::move(d.failed);
  return end_deletion(d);
}

void Store::note_behind() {
  if (batch_ || behind_.empty()) return;
  // A note that cannot be written leaves the next operation to roll them
  // forward; only a stop before it loses that.
  std::vector<std::string> uris;
  uris.reserve(behind_.size());
  for (const auto& [uri, why] : behind_) uris.push_back(uri);
  (void)lexical_->mark_pending(uris);
}

size_t Store::admit_part(Deletion& d, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (Status allowed = d.gate.check("delete " + d.uris[i]); !allowed.ok()) {
      d.failed = std::move(allowed);
      d.cut = true;
      return i;
    }
    // Within the index's batch this costs nothing; in a caller's batch
    // whose index could not open one, each document is noted in turn, as
    // delete_document notes it, before any part of it is gone.
    if (Status noted = lexical_->mark_pending(d.uris[i]); !noted.ok()) {
      d.failed = std::move(noted);
      return i;
    }
  }
  return to;
}

void Store::delete_part(Deletion& d, size_t from) {
  const size_t to = admit_part(d, from, std::min(d.uris.size(), from + kDeletedPerPart));
  std::vector<std::string> records;
  for (size_t i = from; i < to; ++i) records.insert(records.end(), d.ids[i].begin(), d.ids[i].end());
  if (!records.empty()) {
    if (Status removed = remove_vectors(records, "delete index records: "); !removed.ok()) {
      d.failed = std::move(removed);
      return;
    }
  }
  d.unlinked.assign(to - from, std::nullopt);
  d.stands.assign(to - from, 0);
  overlapped(to - from, [&](size_t k) {
    const std::string& uri = d.uris[from + k];
    if (!has_file(fs_, uri)) return;
    if (!d.take_files) {
      d.stands[k] = 1;
      return;
    }
    if (auto r = fs_.remove(uri, false); !r.ok()) d.unlinked[k] = std::move(r).error();
  });
  // The batch's transaction still holds the rows of a document whose file
  // stays; its vectors went with the others, and are put back.
  std::vector<std::pair<std::string, std::string>> stays;
  for (size_t i = from; i < to; ++i) {
    if (!d.unlinked[i - from] && d.stands[i - from] == 0) continue;
    for (const auto& id : d.ids[i]) stays.emplace_back(id, d.uris[i]);
  }
  keep_vectors(stays);
  for (size_t i = from; i < to; ++i) {
    if (d.stands[i - from] != 0) continue;
    if (auto& stayed = d.unlinked[i - from]) {
      if (d.failed.ok()) d.failed = err(std::move(*stayed));
      continue;
    }
    if (Status dropped = lexical_->remove(d.uris[i]); !dropped.ok()) {
      if (d.failed.ok()) d.failed = std::move(dropped);
      break;
    }
    for (const auto& id : d.ids[i]) id_map_.erase(id);
    ++map_version_;
    map_dirty_ = true;
    // Only a synced document has a digest: a note's forget leaves that map
    // file as it is.
    if (content_hashes_.erase(d.uris[i]) > 0) hashes_dirty_ = true;
  }
}

Status Store::end_deletion(Deletion& d) {
  batch_ = false;
  if (!d.cut) {
    if (Status allowed = d.gate.check("maps"); !allowed.ok()) {
      d.failed = std::move(allowed);
      d.cut = true;
    }
  }
  if (d.cut) {
    // As a process that died here: the rows follow the files, the pending
    // note stays and the map files are left as they were.
    (void)lexical_->end_batch(false);
    return std::move(d.failed);
  }
  // Whatever stopped the batch, the documents deleted stay deleted: their
  // rows are committed and the maps written.
  Status ended = lexical_->end_batch(true);
  Status map = map_dirty_ ? persist_map() : Status{};
  Status hashes = hashes_dirty_ ? persist_hashes() : Status{};
  if (hashes.ok()) hashes_dirty_ = false;
  for (Status* s : {&d.failed, &ended, &map, &hashes}) {
    if (!s->ok()) return std::move(*s);
  }
  return {};
}

Status Store::upsert_search_projection(const std::string& uri, const std::string& text,
                                       const std::string& context_type) {
  if (!providers_) return {};
  HALVEX_TRY_VOID(heal_vectors());
  std::string hash = base::sha256_hex(text);
  if (content_hash_known(uri, hash)) return {};
  std::string id = ids::record_id(digest_, uri, 0);
  Value fields = index_fields(digest_, id, uri, text, context_type, 0, "governed_projection");
  HALVEX_TRY_VOID(upsert_record(id, text, fields, "upsert search projection: "));
  id_map_.name(id, uri);
  ++map_version_;
  HALVEX_TRY_VOID(persist_map());
  return record_content_hash(uri, hash);
}

Status Store::delete_search_projection(const std::string& uri) {
  HALVEX_TRY_VOID(heal_vectors());
  std::vector<std::string> ids = ids_for(uri);
  if (!ids.empty()) HALVEX_TRY_VOID(remove_vectors(ids, "delete search projection: "));
  for (const auto& id : ids) id_map_.erase(id);
  ++map_version_;
  content_hashes_.erase(uri);
  HALVEX_TRY_VOID(persist_map());
  return persist_hashes();
}

Status Store::with_maps_written_once(const std::function<Status()>& fn) {
  if (batch_ || maps_held_) return fn();
  Status done;
  {
    // Let go however `fn` leaves: after a throw the next change writes them.
    struct Held {
      bool& held;
      ~Held() { held = false; }
    } held{maps_held_};
    maps_held_ = true;
    done = fn();
  }
  Status written = write_held_maps();
  return done.ok() ? std::move(written) : std::move(done);
}

Status Store::write_held_maps() {
  if (map_dirty_) HALVEX_TRY_VOID(persist_map());
  if (hashes_dirty_) {
    HALVEX_TRY_VOID(persist_hashes());
    hashes_dirty_ = false;
  }
  return {};
}

bool Store::content_hash_known(const std::string& key, const std::string& hash) const {
  auto it = content_hashes_.find(key);
  return it != content_hashes_.end() && it->second == hash;
}

Status Store::record_content_hash(const std::string& key, const std::string& hash) {
  content_hashes_[key] = hash;
  return persist_hashes();
}

void Store::note_failed_write(base::FailureKind kind) {
  ++failed_writes_;
  write_failures_.note(kind == base::FailureKind::StorageFull ? kind : base::FailureKind::StorageFault);
}

base::StorageFailures Store::storage_failures() const {
  base::StorageFailures met = write_failures_;
  met += process_failures_;
  met += provider_failures_;
  met += fs_.failures();
  met += lexical_->failures();
  return met;
}

Status Store::persist_map() {
  if (batch_ || maps_held_) {
    map_dirty_ = true;
    return {};
  }
  // No map names a document whose bytes may not be on the disk yet.
  if (Status owed = fs_.flush_owed(); !owed.ok()) {
    map_dirty_ = true;
    return owed;
  }
  auto written = index_files::write_json_atomic(map_file("id-map.json"), id_map_.entries());
  // A failed write leaves the file behind the memory: the next batch writes it.
  map_dirty_ = !written.ok();
  if (written.ok()) return {};
  note_failed_write(written.error().kind);
  return err(std::move(written).error().text);
}

Status Store::persist_hashes() {
  if (batch_ || maps_held_) {
    hashes_dirty_ = true;
    return {};
  }
  if (Status owed = fs_.flush_owed(); !owed.ok()) {
    hashes_dirty_ = true;
    return owed;
  }
  auto written = index_files::write_json_atomic(map_file("content-hashes.json"), content_hashes_);
  // A failed write leaves the file behind the memory, as for the id map.
  hashes_dirty_ = !written.ok();
  if (written.ok()) return {};
  note_failed_write(written.error().kind);
  return err(std::move(written).error().text);
}

Status Store::end_batch(bool write_maps) {
  batch_ = false;
  // The batch's documents reach the disk before the rows and the maps that
  // name them: a power cut must not leave a map calling known a document
  // the disk holds empty. Unflushed, they end the batch as a stop would.
  Status flushed = fs_.flush_owed();
  // Committed either way: the rows follow the files already written. A batch
  // stopped before its maps keeps its pending mark, as a crash would.
  if (!write_maps || !flushed.ok()) {
    (void)lexical_->end_batch(false);
    return flushed;
  }
  HALVEX_TRY_VOID(lexical_->end_batch(true));
  note_behind();
  if (map_dirty_) {
    HALVEX_TRY_VOID(persist_map());
    map_dirty_ = false;
  }
  if (hashes_dirty_) {
    HALVEX_TRY_VOID(persist_hashes());
    hashes_dirty_ = false;
  }
  return {};
}

}  // namespace halvex
