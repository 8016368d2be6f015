// The layout of the data root: the service manifest, partition digests, the
// per-partition writer lock, the partition directories and the partition
// manifest that binds a directory to its key.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/fd_io.h"
#include "base/hash.h"
#include "base/held_folder.h"
#include "base/result.h"
#include "contract/json_mapping.h"
#include "contract/partition.h"

namespace halvex::partition {

// The file that marks a directory as a data root.
inline constexpr std::string_view kServiceManifestName = "service-manifest.json";

struct ServiceManifest {
  uint32_t schema_version = 1;
  uint32_t data_format_version = 1;
  std::string product = "halvex";

  static constexpr std::string_view kJsonName = "ServiceManifest";
  static constexpr auto json_fields() {
    using contract::field;
    return std::tuple{
        field("schema_version", &ServiceManifest::schema_version),
        field("data_format_version", &ServiceManifest::data_format_version),
        field("product", &ServiceManifest::product),
    };
  }
  friend bool operator==(const ServiceManifest&, const ServiceManifest&) = default;
};

enum class MigrationState : uint8_t { Ready, Migrating, Failed };
constexpr std::array<std::string_view, 3> json_wire_names(MigrationState) {
  return {"ready", "migrating", "failed"};
}

struct PartitionManifest {
  uint32_t schema_version = 1;
  uint32_t data_format_version = 1;
  std::string partition_digest;
  contract::PartitionKey partition;
  uint64_t active_generation = 0;
  MigrationState migration = MigrationState::Ready;
  std::map<std::string, bool> feature_flags;

  static constexpr std::string_view kJsonName = "PartitionManifest";
  static constexpr auto json_fields() {
    using contract::field;
    return std::tuple{
        field("schema_version", &PartitionManifest::schema_version),
        field("data_format_version", &PartitionManifest::data_format_version),
        field("partition_digest", &PartitionManifest::partition_digest),
        field("partition", &PartitionManifest::partition),
        field("active_generation", &PartitionManifest::active_generation),
        field("migration", &PartitionManifest::migration),
        field("feature_flags", &PartitionManifest::feature_flags),
    };
  }
};

// The error of PartitionContext::open; `text` is its display text. Locked:
// another holder has the partition's writer lock.
struct PartitionError {
  enum class Kind : uint8_t { InvalidKey, Io, Json, Locked, Incompatible };
  Kind kind;
  std::string text;
};

// Holds the exclusive flocks of one partition, on its directory and on its
// writer lock file; releases them when destroyed. It holds the data
// directory and its partitions/ too (for their place alone), as they were
// when the partition was opened, wherever they are moved since. Its
// descriptors never leave it: a const Store hands out its partition, and a
// closed descriptor would free the partition for a second process.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(WriterLock&& o) noexcept
      : dir_fd_(o.dir_fd_), file_fd_(o.file_fd_), data_fd_(std::move(o.data_fd_)),
        partitions_fd_(std::move(o.partitions_fd_)) {
    o.dir_fd_ = o.file_fd_ = -1;
  }
  WriterLock& operator=(WriterLock&& o) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

 private:
  friend struct PartitionContext;
  // Unlocks and closes the two locked descriptors.
  void release();
  int dir_fd_ = -1;
  int file_fd_ = -1;
  base::UniqueFd data_fd_;
  base::UniqueFd partitions_fd_;
};

// One partition, open under its writer lock. Its files are reached below
// the folder the lock holds, never by `root`, which only names them: a swap
// or a move of any folder above it (a link put in its place, a data
// directory moved with a link left behind) changes nothing read or written.
//
// Locks: a PartitionContext is its Store's, and its calls REQUIRE what the
// Store's do (store.h); data_folders only reads and may be called by a
// thread working for the operation that holds it.
struct PartitionContext {
  contract::PartitionKey key;
  std::string digest;
  std::string root;  // <data root>/partitions/<digest>, as the partition was opened
  WriterLock writer_lock;
  // The folder the writer lock holds, as it was opened through `root`.
  base::FolderIdentity folder;

  static Result<PartitionContext, PartitionError> open(const std::string& data_root, contract::PartitionKey key);
  // A descriptor of the folder the writer lock holds, a duplicate that
  // leaves the lock held when closed: the partition's files are reached
  // below it. Not const: a const Store hands out its partition, and nothing
  // it hands out may write. -1 (errno set) when none could be made.
  base::UniqueFd folder_fd();
  // The folders a source may never be walked into, by device and inode,
  // found from the folders held wherever their paths lead now: the data
  // directory, its partitions/, and every partition's folder and its
  // pellor/ (which may be reached through links).
  std::vector<base::FolderIdentity> data_folders() const;
  // The real path the data directory held has now; nullopt when it cannot
  // be told.
  std::optional<std::string> data_directory() const;
};

// ".{file name}.{pid}.{ns since the epoch}.tmp" beside a manifest at `path`:
// where its content is written before it is linked into place.
std::string manifest_temp_path(const std::string& path);
// Whether a file name has the form manifest_temp_path gives it.
bool is_manifest_temp_name(std::string_view name);
// How long a temporary file of that form must have stood unchanged, its
// writer's pid gone, before it is taken for one that a stopped process left.
// The pid alone cannot tell: a writer in another pid namespace (a container
// sharing the data directory) is alive under a pid unknown here, and its
// file stands for the moment between its creation and its rename.
inline constexpr std::chrono::seconds kAbandonedTempAge{600};
// Removes from the directory `dir_fd` the temporary files of earlier writes
// of `name` (manifest_temp_path's form) that their writers left: regular
// files that have not changed for kAbandonedTempAge by `clock`, and whose
// pid is not alive here, is pid 1 (alive in every namespace), or is this
// process's while the file changed before it started. Links and anything
// else are left alone. Answers how many went.
size_t remove_abandoned_temps(int dir_fd, std::string_view name, const base::Clock& clock);

// "p-" + hex SHA-256 of the length-prefixed key fields. Does not validate.
std::string partition_digest(const contract::PartitionKey& key);
// Feeds one field: its byte length as u64 big-endian, then its bytes.
void push_identity(base::Sha256& hasher, std::string_view field);

// Told when the partition's writer lock file was shared with another hard
// link (a data directory copied by links) and replaced by a file of its
// own: "[halvex] partition writer lock {path}: " and this.
inline constexpr std::string_view kLockUnshared =
    "shared with another hard link; replaced by a file of its own, the other link is left as it is";

// "partition directory {path}" and one of these: a directory the partition
// needs where something else stands.
inline constexpr std::string_view kPartitionDirectory = "partition directory ";
inline constexpr std::string_view kIsALink = " is a symbolic link, not followed";
inline constexpr std::string_view kNotADirectory = " is not a directory";

// Makes whichever of the directories halvex keeps inside the partition
// folder open as `folder` (at `partition_dir`, which texts name) is
// missing. One that is a symbolic link, or no directory, stops the
// partition with an error that names it: nothing is made, read or written
// through it.
Result<void, PartitionError> ensure_partition_dirs(int folder, const std::string& partition_dir);
// The same check, making nothing (a missing one passes): before an open
// partition's lexical index or vector engine is opened again or rebuilt.
Status check_partition_dirs(int folder, const std::string& partition_dir);

Result<void, PartitionError> ensure_partition_manifest(const std::string& partition_dir,
                                                       const contract::PartitionKey& key,
                                                       const std::string& digest);

}  // namespace halvex::partition
