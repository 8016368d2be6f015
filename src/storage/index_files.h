// The small JSON files kept beside a partition's documents: the id map and
// the content-hash map under repositories/, and the vector index manifest.
// They are written crash-safely (temporary file, flush, rename, flush of the
// directory) and read tolerantly (a missing file is an empty map).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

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

// Replaces `path` with the map as compact JSON and a newline. The id map is
// written in key order; a hash map is written sorted, so equal maps give
// equal files.
Status write_json_atomic(const std::string& path, const std::map<std::string, std::string>& map);
Status write_json_atomic(const std::string& path, const std::unordered_map<std::string, std::string>& map);
// The map in `path`, empty when the file does not exist; a key given twice
// keeps its last value.
Result<std::map<std::string, std::string>> read_optional_json(const std::string& path, std::string_view label);
// "{dir}/.{file name}.{ns since the epoch}.tmp" beside `path`.
std::string temporary_path(const std::string& path);
// Whether a file name has the form temporary_path gives it, for any target.
bool is_temporary_name(std::string_view name);
// Flushes a directory to stable storage: 0 or the errno of the failure.
int sync_parent_dir(const std::string& dir);
// Creates the manifest when missing; otherwise requires schema version 1 and
// the same dimension and model id. A stored manifest is never rewritten.
Status ensure_vector_manifest(const std::string& dir, uint64_t dimension, std::string_view model_id);

}  // namespace halvex::index_files
