// Directory ingest: walks a resource's source directory into documents of the
// partition under the resource's root URI, skipping files whose content is
// already stored, and has the overview and abstract files written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "contract/resources.h"
#include "ingest/mirror_stamps.h"
#include "ingest/relations.h"
#include "ingest/walk_journal.h"
#include "storage/store.h"
#include "storage/write_gate.h"

namespace halvex::ingest {

// The largest file ingest reads; a larger one is a file problem.
inline constexpr uint64_t kMaxBytes = 16777216;
inline constexpr std::array<std::string_view, 5> kExcludedDirs = {".git", "dist", "target", "vendor", "node_modules"};
inline constexpr std::string_view kContextType = "resource";

// Reason words of a file problem.
inline constexpr std::string_view kSymlinkExcluded = "symlink_excluded";
inline constexpr std::string_view kExcludedDirectory = "excluded_directory";
inline constexpr std::string_view kHidden = "hidden";
inline constexpr std::string_view kUnsupportedExtension = "unsupported_extension";
inline constexpr std::string_view kReadFailed = "read_failed";
inline constexpr std::string_view kExceedsMaxBytes = "exceeds_max_bytes";
inline constexpr std::string_view kParseFailed = "parse_failed";
// A file whose URI another file of the same sync keeps, or an entry the
// sync did not make; also a generated file's place where such an entry
// stands (its path is that place's below the source folder).
inline constexpr std::string_view kUriCollision = "uri_collision";
// The detail of a uri_collision, before the path of the file that keeps it.
inline constexpr std::string_view kUriKeptBy = "URI kept by ";
// After kUriKeptBy, before the URI, what keeps it: an entry the sync did not
// make (an agent's, or another program's) where a document, a generated
// file or a folder on a document's path would be. It stays as it is, never
// followed, opened or removed; a folder's place kept so keeps out every file
// below it.
// A folder.
inline constexpr std::string_view kFolderAt = "a folder at ";
// A regular file where a folder of the document's path would be (a file
// where a document goes is the sync's own to replace).
inline constexpr std::string_view kFileAt = "a file at ";
// A symbolic link, wherever it leads.
inline constexpr std::string_view kLinkAt = "a link at ";
// A FIFO, a socket or a device.
inline constexpr std::string_view kSpecialFileAt = "a special file at ";

// Failures of the whole ingest.
inline constexpr std::string_view kNotADirectory = "resource source is not a directory: ";
inline constexpr std::string_view kReadEntry = "read resource entry: ";
inline constexpr std::string_view kInspectEntry = "inspect resource entry ";
// The detail of a special file (pipe, socket, device), which is never opened
// for reading: opening a pipe could block the sync.
inline constexpr std::string_view kNotRegular = "open: not a regular file";

struct IngestReport {
  // Every URI the resource owns after the ingest: its documents, and the
  // overview and abstract files of their directories.
  std::vector<std::string> uris;
  // Document URIs written or found unchanged.
  std::vector<std::string> indexed_uris;
  // "reason: path[: detail]", in walk order.
  std::vector<std::string> problems;
  // Sorted by path.
  std::vector<contract::FileProblem> file_problems;
  // The paths of the excluded directories that are data directories, not
  // excluded by name (their file problems say only excluded_directory),
  // sorted.
  std::vector<std::string> data_directories;
  uint64_t indexed = 0;
  uint64_t unchanged = 0;
  // The links of the documents whose stored text the ingest had at hand
  // (written now, or found as the last sync left them), so that they need
  // not be read back; converted documents found unchanged are not among them.
  relations::KnownLinks known;

  void problem(std::string path, std::string_view reason, std::optional<std::string> detail = std::nullopt);
};

// The part after the last "." of a name, or the whole name.
std::string_view extension(std::string_view name);
// Text, office or legacy office extension (exact case).
bool office_or_text(std::string_view name);
// `rel` without "." + the extension of `name` when it ends with it.
std::string office_stem(std::string_view rel, std::string_view name);

// Whether the entry `name` of the directory open as `dfd` holds a service
// manifest: a data directory, which is never part of a source.
bool holds_service_manifest(int dfd, const std::string& name);

// Walks `source_dir` (absolute) into documents under
// "pellor://resources/{storage_name}". Per-file trouble becomes a problem of
// the report; the whole ingest fails only when the source or one of its
// directories cannot be listed or inspected, or a store write fails.
// Data directories (the store's own, and any holding a service manifest)
// are skipped as excluded directories. Two files that map to one URI: a file
// whose URI is its own path (no conversion) keeps it, else the first in walk
// order (names in byte order) that yields a document; each other file is a
// uri_collision problem.
// `stamps` holds the stamps of the mirror's files as the resource's last sync
// left them; the ingest stamps every file it writes or checks there (the
// documents of text files, the overview and abstract files) and drops the
// stamps it finds wrong. `journal` is told every URI before its document is
// written, the overview and abstract files included.
Result<IngestReport> ingest_local_dir_with_report(Store& store, const std::string& source_dir,
                                                  const std::string& storage_name, const WriteGate& gate = {},
                                                  stamps::MirrorStamps* stamps = nullptr,
                                                  journal::WalkJournal* journal = nullptr);

}  // namespace halvex::ingest
