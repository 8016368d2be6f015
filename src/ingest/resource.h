// The resource registry: one record per resource under
// "pellor://queue/resources", the operations on it (register, sync, status,
// remove, recovery of interrupted syncs), the reindex that carries out one
// sync, and the digest a client states for a source.
//
// A sync is restartable: from its first record write until its last, the
// record on disk holds the transaction, so a stopped process or a failed step
// leaves a record that the next sync or the next recovery runs again.
//
// Locks: the calls given a Store or a PellorFs REQUIRE the Store lock
// (ContextRuntime::with_store), or sole ownership of the Store as the start
// has it (pending_resources also runs beside the rest of the open). The
// others read only their arguments or the source folder and need none:
// add_resource runs refuse_data_directory, without a Store, and
// source_digest (open_source without one) before it takes the lock, and
// open_source again, to look at the entries its sync skipped, after.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/failure.h"
#include "base/result.h"
#include "contract/json_mapping.h"
#include "contract/resources.h"
#include "ingest/ingest.h"
#include "storage/store.h"
#include "storage/write_gate.h"

namespace halvex::resource {

inline constexpr std::string_view kQueueDir = "pellor://queue/resources";
inline constexpr std::string_view kResourcesPrefix = pellor::kResourcesPrefix;
inline constexpr std::string_view kParserId = "registry";
inline constexpr std::string_view kParserVersion = "1";

inline constexpr std::string_view kRequiredMessage =
    "resource_id, source.external_path, source.content_digest and source.revision are required";
inline constexpr std::string_view kInvalidIdMessage = "resource_id is invalid";
inline constexpr std::string_view kNotAbsolutePrefix = "source.external_path must be absolute: ";
inline constexpr std::string_view kNotReadablePrefix = "source.external_path is not a readable ";
inline constexpr std::string_view kSyncRequiresMessage = "sync requires content_digest and revision";
inline constexpr std::string_view kCorruptPrefix = "corrupt resource record ";
inline constexpr std::string_view kOnlyDirectoriesSuffix =
    ": only directory sources can be indexed; register the containing directory";
// The refusal of a source folder that is or lies inside a data directory,
// in three pieces around the folder and the data directory.
inline constexpr std::string_view kInDataDirectoryPrefix = "source folder ";
inline constexpr std::string_view kInDataDirectoryMiddle = " is or lies inside the halvex data directory ";
inline constexpr std::string_view kInDataDirectorySuffix = "; a data directory is never synced";
// Standard-error lines of a recovery that went on past a resource.
inline constexpr std::string_view kRecoveryFailedLog = "[halvex] resource recovery failed: ";
inline constexpr std::string_view kRecoverySkippedLog = "[halvex] resource recovery skipped a record: ";
// The records could not be listed for what stands in their place; why follows.
inline constexpr std::string_view kRecoveryUnlistedLog = "[halvex] resource recovery found no records: ";

// One sync of a resource.
struct SyncTransaction {
  uint64_t generation = 0;
  std::vector<std::string> previous_uris;
  std::string content_digest;
  std::string revision;

  static constexpr std::string_view kJsonName = "SyncTransaction";
  static constexpr auto json_fields() {
    using contract::field;
    return std::tuple{
        field("generation", &SyncTransaction::generation),
        field("previous_uris", &SyncTransaction::previous_uris),
        field("content_digest", &SyncTransaction::content_digest),
        field("revision", &SyncTransaction::revision),
    };
  }
  friend bool operator==(const SyncTransaction&, const SyncTransaction&) = default;
};

// The stored record of one resource.
struct ResourceRecord {
  contract::ResourceSpec spec;
  contract::ResourceStatus status;
  // Every URI the resource owns after its last complete sync, sorted.
  std::vector<std::string> uris;
  std::optional<std::string> indexed_digest;
  std::optional<SyncTransaction> pending;
  // The excluded directories of the last complete sync that are data
  // directories (IngestReport::data_directories): an unchanged sync answers
  // them as the walk found them.
  std::vector<std::string> data_directories;

  static constexpr std::string_view kJsonName = "ResourceRecord";
  static constexpr auto json_fields() {
    using contract::field;
    return std::tuple{
        field("spec", &ResourceRecord::spec),
        field("status", &ResourceRecord::status),
        field("uris", &ResourceRecord::uris),
        field("indexed_digest", &ResourceRecord::indexed_digest, contract::optional),
        field("pending", &ResourceRecord::pending, contract::optional),
        field("data_directories", &ResourceRecord::data_directories, contract::or_default, contract::omit_empty),
    };
  }
  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

// What a sync may vary besides its arguments.
struct SyncOptions {
  const base::Clock* clock = &base::system_clock();
  WriteGate gate;
};

// "resource-" + hex SHA-256 of the id.
std::string storage_name(std::string_view id);
// kResourcesPrefix + storage_name(id).
std::string index_root(std::string_view id);
// "pellor://queue/resources/" + hex SHA-256 of the id + ".json".
std::string record_uri(std::string_view id);
uint64_t now_ms(const base::Clock& clock = base::system_clock());

Status validate_spec(const contract::ResourceSpec& spec);
// Refuses a source folder that is or lies inside a data directory: the one
// `store` has open (when given) or any directory holding a service
// manifest, compared by real paths (links of the folder resolved). Its walk
// would index the partitions' own mirrors and records, its own one level
// deeper at each sync and other principals' beside it. A folder that cannot
// be resolved passes: its walk tells why. Checked at register, at every sync
// and at the recovery, since a link may change where a path leads.
Status refuse_data_directory(const std::string& folder, const Store* store = nullptr);
// The resource's record; a resource without one fails with kind Missing, as
// do sync_with_report, sync, status and remove.
Result<ResourceRecord, base::Failure> read_record(const Store& store, std::string_view id);
// The source folder of a sync or a digest, opened by ingest::open_folder
// (at its real path, following no link) and refused as
// refuse_data_directory refuses a folder, by the real path it was opened
// at: so what is read is what was checked, however links change meanwhile.
// With `store`, a folder that is one of its data directory's
// (ingest::data_folders, reached through a mount) is refused as well.
Result<ingest::OpenFolder, base::Failure> open_source(const std::string& folder, const Store* store = nullptr);
Status write_record(Store& store, const ResourceRecord& record);

// Registers or re-registers a resource; an existing record keeps everything
// but its spec. Nothing is indexed until a sync.
Result<contract::ResourceRegistration> register_resource(Store& store, const contract::ResourceSpec& spec);
// A sync's outcome and what its walk told that the outcome's wire form does
// not carry.
struct SyncReport {
  contract::ResourceSyncOutcome outcome;
  // The excluded directories that are data directories, sorted.
  std::vector<std::string> data_directories;
};

// Resumes a pending transaction (ignoring the requested digest and revision),
// answers unchanged for a ready resource whose indexed digest is the
// requested one, else runs a new transaction.
Result<SyncReport, base::Failure> sync_with_report(Store& store, std::string_view id,
                                                   std::string_view content_digest, std::string_view revision,
                                                   const SyncOptions& options = {});
// sync_with_report's outcome.
Result<contract::ResourceSyncOutcome, base::Failure> sync(Store& store, std::string_view id,
                                                          std::string_view content_digest, std::string_view revision,
                                                          const SyncOptions& options = {});
// The stored status of a resource. With `finishing` (the running process
// will run the syncs left pending again, as a start would), a resource
// whose sync is left pending is answered as syncing, its figures still
// those of its last complete sync as during any sync, its problems why the
// last run stopped.
Result<contract::ResourceStatus, base::Failure> status(const Store& store, std::string_view id,
                                                       bool finishing = false);
// The id of a registered resource whose source is `external_path`, compared
// with each stored path as written and in its canonical form; none when no
// record names it. A resource that is not removed comes before a removed
// one, then ids in byte order. Records that cannot be read are passed over.
Result<std::optional<std::string>> find_by_source(const Store& store, std::string_view external_path);
// Deletes the resource's documents and relation set and resets its record
// to `removed`. The record says so first, still listing the documents, so
// that a remove cut short is finished by the next remove or by
// recover_pending; any other failure puts the record back as it was, less
// the documents deleted before it (they stay deleted): it lists and counts
// only those still stored, and no longer holds the digest it was synced at,
// so that the next sync of the unchanged folder writes them again rather
// than answer unchanged. `gate` as for a sync.
Result<contract::ResourceStatus, base::Failure> remove(Store& store, std::string_view id,
                                                       const WriteGate& gate = {});
// Finishes every sync left pending, and every remove cut short. A resource
// whose sync fails again is marked failed (its transaction kept), one whose
// remove fails again is left as it is, and a corrupt or unreadable record is
// skipped, each with one "[halvex] " line on standard error, so that one bad
// resource never keeps the partition from opening. Fails only when the queue
// directory exists and cannot be listed.
Status recover_pending(Store& store, const SyncOptions& options = {});
// How recover_resources tells that a resource's recovery failed again: its
// id and why (what follows "<id>: " on the kRecoveryFailedLog line, which
// is written when none is given).
using RecoveryFailed = std::function<void(const std::string& id, const std::string& why)>;
// recover_pending in two steps: the ids of the resources whose sync is left
// pending or whose remove was cut short (only reading, with the same lines
// for records skipped), then their recovery, which passes over a resource
// no longer left so and answers why each resource it could not finish
// failed again, in order (each logged too). A failure's kind is that of the
// partition's storage that failed while its own recovery ran (a full disk, a
// fault), Unknown when none did or when its source failed (its folder gone
// or unreadable): only the former may be mended by trying again.
Result<std::vector<std::string>> pending_resources(const pellor::PellorFs& fs);
Result<std::vector<base::Failure>> recover_resources(Store& store, const std::vector<std::string>& due,
                                                     const SyncOptions& options = {},
                                                     const RecoveryFailed& failed = {});

// Carries out one transaction on `record` (a working copy).
Result<SyncReport> reindex(Store& store, ResourceRecord record, SyncTransaction tx, const SyncOptions& options = {});

// "sha256:" + hex SHA-256 of a file's bytes, or of a directory's supported
// files: for each, in byte order of relative path, u64be length + path and
// u64be length + content; links, excluded directories, data directories
// and a folder met again below itself left out. A directory is read from
// the descriptor open_source holds. A failure for want of descriptors or
// memory is a StorageFault, the process's; any other the source's.
Result<std::string, base::Failure> source_digest(const std::string& path);

}  // namespace halvex::resource
