// Directory ingest: walks a resource's source directory into documents of the
// partition under the resource's root URI, skipping files whose content is
// already stored, and has the overview and abstract files written.
//
// Locks: ingest_local_dir_with_report (which writes through the Store) and
// data_folders take a Store and REQUIRE its lock
// (ContextRuntime::with_store), or sole ownership of the Store as the
// start's recovery has it; the files a walk reads ahead on threads of its
// own touch no Store. The other calls touch only their arguments (and the
// entry or folder they name) and need none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "base/failure.h"
#include "base/fd_io.h"
#include "base/result.h"
#include "contract/resources.h"
#include "ingest/mirror_stamps.h"
#include "ingest/relations.h"
#include "ingest/walk_journal.h"
#include "storage/pellor_fs.h"
#include "storage/store.h"
#include "storage/write_gate.h"

namespace halvex::ingest {

// The largest file ingest reads, as large as a document is ever read; a
// larger one is a file problem.
inline constexpr uint64_t kMaxBytes = pellor::kMaxDocumentBytes;
static_assert(kMaxBytes == 16777216);
inline constexpr std::array<std::string_view, 5> kExcludedDirs = {".git", "dist", "target", "vendor", "node_modules"};
inline constexpr std::string_view kContextType = "resource";

// Reason words of a file problem.
inline constexpr std::string_view kSymlinkExcluded = "symlink_excluded";
inline constexpr std::string_view kExcludedDirectory = "excluded_directory";
inline constexpr std::string_view kHidden = "hidden";
inline constexpr std::string_view kUnsupportedExtension = "unsupported_extension";
inline constexpr std::string_view kReadFailed = "read_failed";
inline constexpr std::string_view kExceedsMaxBytes = "exceeds_max_bytes";
// The detail of an exceeds_max_bytes of a converted file within the bound
// whose Markdown is not, before the Markdown's size.
inline constexpr std::string_view kMarkdownSize = "Markdown ";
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
// Before a folder of the source, ": " and why it could not be opened or
// listed.
inline constexpr std::string_view kReadFolder = "read resource folder ";
// Before a file of the source, ": " and why it could not be read for want
// of descriptors or memory.
inline constexpr std::string_view kReadFile = "read resource file ";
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
  // The files left out or that failed, in walk order: values, which the
  // resource record renders as its lines (contract::problem_line).
  std::vector<contract::FileProblem> problems;
  // The same, sorted by path.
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

// Whether a failed call failed for want of descriptors or memory: the
// process's own trouble, which passes, never the source's.
bool for_want_of_process(int errnum);

// A folder by device and inode, whatever path or mount reaches it.
struct FolderIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};
// The folders of the data directory `store` lies in that no walk enters:
// the data directory, its partitions/, each partition's own folder and its
// pellor/ (a bind mount of one reaches the mirrors themselves).
std::vector<FolderIdentity> data_folders(const Store& store);

// A source folder held open: what a walk or a digest reads, whatever links
// on its path change meanwhile.
struct OpenFolder {
  base::UniqueFd fd;
  std::string real;  // the real path it was opened at
  FolderIdentity identity;
};
// Opens `folder` at its real path without following any link on the way,
// so that what is read is the folder at that path. A folder that is gone or
// no folder fails with kNotADirectory; another failure names it
// (kReadFolder), a StorageFault when it is the process's
// (for_want_of_process).
Result<OpenFolder, base::Failure> open_folder(const std::string& folder);

// Walks `source_dir` (absolute) into documents under
// "pellor://resources/{storage_name}": the folder open as `source_fd`, or
// when none is given, `source_dir` opened by open_folder. Every folder below
// is opened from it, following no link, so no link changed meanwhile leads
// the walk elsewhere. Per-file trouble becomes a problem of the report; the
// whole ingest fails when the source or one of its directories cannot be
// opened, listed or inspected (the error naming it), when a file cannot be
// read for want of descriptors or memory (noted as the process's failure
// on the store, Store::note_process_failure), or when a store write fails.
// Data directories (data_folders, and any holding a service manifest) are
// skipped as excluded directories, named in `data_directories`, and so is
// a folder that is one of its own ancestors (a bind mount). Two files that map to one URI: a file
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
                                                  journal::WalkJournal* journal = nullptr, int source_fd = -1);

}  // namespace halvex::ingest
