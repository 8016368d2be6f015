// The small JSON files kept beside a partition's documents: the id map and
// the content-hash map under repositories/, and the vector index manifest.
// They are written crash-safely (temporary file, flush, rename, flush of the
// directory) and read tolerantly (a missing file is an empty map). None is
// ever opened through a symbolic link, nor as a FIFO or device: another
// program's link must not lead a partition's reads or writes elsewhere, and
// opening a FIFO waits for a writer, for good.
//
// Locks: none of their own. Each call touches only its arguments and the
// file or directory they name; a partition's maps and vector manifest are
// written only by its Store, under the Store's lock (store.h), so two
// writers never meet.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/failure.h"
#include "base/fd_io.h"
#include "base/result.h"
#include "contract/json_mapping.h"

namespace halvex::index_files {

// Labels under which the partition store reads its files.
inline constexpr std::string_view kIdMapLabel = "id map";
inline constexpr std::string_view kContentHashLabel = "content hash repository";
inline constexpr std::string_view kVectorManifestLabel = "vector index manifest";

// indexes/vector/manifest.json of a partition.
struct VectorManifest {
  uint32_t schema_version = 0;
  uint64_t dimension = 0;
  std::string model_id;
  uint64_t generation = 0;

  static constexpr std::string_view kJsonName = "VectorManifest";
  static constexpr auto json_fields() {
    using contract::field;
    return std::tuple{
        field("schema_version", &VectorManifest::schema_version),
        field("dimension", &VectorManifest::dimension),
        field("model_id", &VectorManifest::model_id),
        field("generation", &VectorManifest::generation),
    };
  }
};

// Why a file is refused for what stands at its path.
inline constexpr std::string_view kSymbolicLinkText = "a symbolic link, not followed";
inline constexpr std::string_view kNotRegularText = "not a regular file";

// Why a file or directory was not opened: the system's error (`errnum`, 0
// when it was refused for what it is) and the text that says so.
struct OpenFailure {
  int errnum = 0;
  std::string why;
};

// A file of a partition as the Store reaches it: `below` (names joined by
// "/", none of them a link) below the partition's folder, open as `folder`
// (the folder the writer lock holds), which `folder_path` names in texts. A
// swap or a move of any folder above it changes nothing read or written.
struct Below {
  int folder;
  const std::string& folder_path;
  std::string below;
  std::string path() const { return folder_path + "/" + below; }
};

// Opens `name` in `dir_fd` (AT_FDCWD for a path) to read it, without
// following a symbolic link at it and without waiting on a FIFO; anything
// but a regular file is refused. A missing file fails with ENOENT.
Result<base::UniqueFd, OpenFailure> open_regular_file(int dir_fd, const std::string& name);
// Reads what `fd` holds, up to `limit` bytes; a longer file is refused.
Result<std::string, OpenFailure> read_bounded(int fd, size_t limit);

// Replaces `path` with the map as compact JSON and a newline. The id map is
// written in key order; a hash map is written sorted, so equal maps give
// equal files. The directory holding `path` is opened from its own parent
// without following a link (the parent may be reached through links), and
// the file is made and renamed within it: a link put in place of that
// directory is refused, never written through. A failure is the server's
// (StorageFault), or a full disk (StorageFull), and names the file.
Result<void, base::Failure> write_json_atomic(const std::string& path, const std::map<std::string, std::string>& map);
Result<void, base::Failure> write_json_atomic(const std::string& path,
                                              const std::unordered_map<std::string, std::string>& map);
// The same for a partition's file below its folder: each of its directories
// is opened from the one before it, the first from the folder.
Result<void, base::Failure> write_json_atomic(const Below& file, const std::map<std::string, std::string>& map);
Result<void, base::Failure> write_json_atomic(const Below& file,
                                              const std::unordered_map<std::string, std::string>& map);
// The map in `path`, empty when the file or its directory does not exist; a
// key given twice keeps its last value. Opened as it is written: a link at
// the file or its directory, or a file that is not a regular one, is refused.
// A file larger than `limit` bytes is refused before it is read, naming its
// size (`too_large`, when given, tells that refusal from the others).
Result<std::map<std::string, std::string>> read_optional_json(const std::string& path, std::string_view label,
                                                              size_t limit = SIZE_MAX - 1,
                                                              bool* too_large = nullptr);
Result<std::map<std::string, std::string>> read_optional_json(const Below& file, std::string_view label,
                                                              size_t limit = SIZE_MAX - 1,
                                                              bool* too_large = nullptr);
// "{dir}/.{file name}.{ns since the epoch}.tmp" beside `path`.
std::string temporary_path(const std::string& path);
// Whether a file name has the form temporary_path gives it, for any target.
bool is_temporary_name(std::string_view name);
// Creates the manifest when missing; otherwise requires schema version 1 and
// the same dimension and model id. A stored manifest is never rewritten.
// `dir` and its parent (a partition's indexes/vector and indexes) are each
// opened without following a link, as is the manifest.
Status ensure_vector_manifest(const std::string& dir, uint64_t dimension, std::string_view model_id);
// The same for the partition's `dir_below` ("indexes/vector"), below its
// folder as Below reaches a file.
Status ensure_vector_manifest(int folder, const std::string& folder_path, std::string_view dir_below,
                              uint64_t dimension, std::string_view model_id);

}  // namespace halvex::index_files
