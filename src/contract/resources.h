// Resources: what a client declares (spec and source), the request bodies
// of the resource operations, the stored status, and the answers of
// registration and sync.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/json_mapping.h"
#include "contract/partition.h"

namespace halvex::contract {

enum class ResourceKind : uint8_t { File, Directory, Document, Repository };
constexpr std::array<std::string_view, 4> json_wire_names(ResourceKind) {
  return {"file", "directory", "document", "repository"};
}

enum class ResourceSourceKind : uint8_t { File, Directory };
constexpr std::array<std::string_view, 2> json_wire_names(ResourceSourceKind) { return {"file", "directory"}; }
// "File" or "Directory": for messages only, never on the wire.
std::string_view display_text(ResourceSourceKind kind);

// A local path reaches the operating system as a C string, which ends at its
// first NUL: a path holding one would be checked as one path and used as
// another, so it is refused before anything is stored.
inline constexpr std::string_view kPathNulSuffix = " must not contain NUL characters";
// "{field} must not contain NUL characters", invalid_argument, not retryable.
Result<void, ContractError> validate_local_path(std::string_view field, std::string_view path);

struct ResourceSource {
  ResourceSourceKind kind = ResourceSourceKind::File;
  std::string external_path;
  std::string content_digest;
  std::string revision;

  static constexpr std::string_view kJsonName = "ResourceSource";
  static constexpr auto json_fields() {
    return std::tuple{
        field("kind", &ResourceSource::kind),
        field("external_path", &ResourceSource::external_path),
        field("content_digest", &ResourceSource::content_digest),
        field("revision", &ResourceSource::revision),
    };
  }
  friend bool operator==(const ResourceSource&, const ResourceSource&) = default;
};

struct ResourceSpec {
  std::string resource_id;
  ResourceKind kind = ResourceKind::File;
  ResourceSource source;
  std::vector<std::string> scopes;

  static constexpr std::string_view kJsonName = "ResourceSpec";
  static constexpr auto json_fields() {
    return std::tuple{
        field("resource_id", &ResourceSpec::resource_id),
        field("kind", &ResourceSpec::kind),
        field("source", &ResourceSpec::source),
        field("scopes", &ResourceSpec::scopes, null_as_empty),
    };
  }
  friend bool operator==(const ResourceSpec&, const ResourceSpec&) = default;
};

struct ResourceCommand {
  RequestMeta meta;
  ResourceSpec resource;

  static constexpr std::string_view kJsonName = "ResourceCommand";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &ResourceCommand::meta),
        field("resource", &ResourceCommand::resource),
    };
  }
};

// The body of a status request and of a removal; the route names the resource.
struct ResourceQuery {
  RequestMeta meta;

  static constexpr std::string_view kJsonName = "ResourceQuery";
  static constexpr auto json_fields() { return std::tuple{field("meta", &ResourceQuery::meta)}; }
};

struct ResourceSyncCommand {
  RequestMeta meta;
  std::string content_digest;
  std::string revision;

  static constexpr std::string_view kJsonName = "ResourceSyncCommand";
  static constexpr auto json_fields() {
    return std::tuple{
        field("meta", &ResourceSyncCommand::meta),
        field("content_digest", &ResourceSyncCommand::content_digest),
        field("revision", &ResourceSyncCommand::revision),
    };
  }
};

enum class ResourceState : uint8_t { Registered, Syncing, Ready, Failed, Removed };
constexpr std::array<std::string_view, 5> json_wire_names(ResourceState) {
  return {"registered", "syncing", "ready", "failed", "removed"};
}

struct ResourceRevision {
  std::string resource_id;
  std::string digest;
  std::string parser_id;
  std::string parser_version;
  uint64_t generation = 0;

  static constexpr std::string_view kJsonName = "ResourceRevision";
  static constexpr auto json_fields() {
    return std::tuple{
        field("resource_id", &ResourceRevision::resource_id),
        field("digest", &ResourceRevision::digest),
        field("parser_id", &ResourceRevision::parser_id),
        field("parser_version", &ResourceRevision::parser_version),
        field("generation", &ResourceRevision::generation),
    };
  }
  friend bool operator==(const ResourceRevision&, const ResourceRevision&) = default;
};

struct FileProblem {
  std::string path;
  std::string reason;  // a snake_case code, an open string
  std::optional<std::string> detail;

  static constexpr std::string_view kJsonName = "FileProblem";
  static constexpr auto json_fields() {
    return std::tuple{
        field("path", &FileProblem::path),
        field("reason", &FileProblem::reason),
        field("detail", &FileProblem::detail, optional),
    };
  }
  friend bool operator==(const FileProblem&, const FileProblem&) = default;
};

// The line by which a status or a sync outcome lists a file's problem in
// `problems`: "reason: path", then ": detail" when it has one.
std::string problem_line(const FileProblem& problem);

struct ResourceStatus {
  std::string resource_id;
  ResourceState state = ResourceState::Registered;
  std::optional<ResourceRevision> revision;
  std::optional<std::string> source_revision;
  // A ready resource's file problems as lines (problem_line), in the order
  // its walk met them; a failed one's single line is why its sync stopped.
  // Stored as they were written; nothing reads them back.
  std::vector<std::string> problems;
  uint32_t total = 0;
  uint32_t indexed = 0;
  uint32_t unchanged = 0;
  std::optional<uint64_t> last_synced_at_unix_ms;
  std::vector<std::string> indexed_uris;
  std::vector<FileProblem> file_problems;

  static constexpr std::string_view kJsonName = "ResourceStatus";
  static constexpr auto json_fields() {
    return std::tuple{
        field("resource_id", &ResourceStatus::resource_id),
        field("state", &ResourceStatus::state),
        field("revision", &ResourceStatus::revision, optional),
        field("source_revision", &ResourceStatus::source_revision, optional),
        field("problems", &ResourceStatus::problems, or_default),
        field("total", &ResourceStatus::total, or_default),
        field("indexed", &ResourceStatus::indexed, or_default),
        field("unchanged", &ResourceStatus::unchanged, or_default),
        field("last_synced_at_unix_ms", &ResourceStatus::last_synced_at_unix_ms, optional),
        field("indexed_uris", &ResourceStatus::indexed_uris, or_default, omit_empty),
        field("file_problems", &ResourceStatus::file_problems, or_default, omit_empty),
    };
  }
  friend bool operator==(const ResourceStatus&, const ResourceStatus&) = default;
};

enum class ResourceSyncStatus : uint8_t { Unchanged, Reindexed };
constexpr std::array<std::string_view, 2> json_wire_names(ResourceSyncStatus) { return {"unchanged", "reindexed"}; }

// Written only (HTTP body).
struct ResourceRegistration {
  std::string resource_id;
  std::string revision;  // the source's revision, a plain string
  ResourceState state = ResourceState::Registered;
  std::string index_root;

  static constexpr std::string_view kJsonName = "ResourceRegistration";
  static constexpr auto json_fields() {
    return std::tuple{
        field("resource_id", &ResourceRegistration::resource_id),
        field("revision", &ResourceRegistration::revision),
        field("state", &ResourceRegistration::state),
        field("index_root", &ResourceRegistration::index_root),
    };
  }
  friend bool operator==(const ResourceRegistration&, const ResourceRegistration&) = default;
};

// Written only: HTTP body, and the JSON value form for the MCP tool.
struct ResourceSyncOutcome {
  ResourceSyncStatus status = ResourceSyncStatus::Unchanged;
  std::string revision;
  std::string resource_id;
  uint64_t generation = 0;
  uint32_t processed = 0;
  uint32_t unchanged = 0;
  uint32_t removed = 0;
  // As ResourceStatus has them: lines in walk order, and the same problems
  // as values by path.
  std::vector<std::string> problems;
  std::vector<FileProblem> file_problems;

  static constexpr std::string_view kJsonName = "ResourceSyncOutcome";
  static constexpr auto json_fields() {
    return std::tuple{
        field("status", &ResourceSyncOutcome::status),
        field("revision", &ResourceSyncOutcome::revision),
        field("resource_id", &ResourceSyncOutcome::resource_id),
        field("generation", &ResourceSyncOutcome::generation),
        field("processed", &ResourceSyncOutcome::processed),
        field("unchanged", &ResourceSyncOutcome::unchanged),
        field("removed", &ResourceSyncOutcome::removed),
        field("problems", &ResourceSyncOutcome::problems),
        field("file_problems", &ResourceSyncOutcome::file_problems, required, omit_empty),
    };
  }
  friend bool operator==(const ResourceSyncOutcome&, const ResourceSyncOutcome&) = default;
};

}  // namespace halvex::contract
