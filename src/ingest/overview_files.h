// The generated ".overview.md" and ".abstract.md" files of every directory of
// a resource's mirror: the directory's entries with the first section of
// each, so that search and context assembly can offer a directory's summary
// instead of its files.
//
// Locks: build_sidecars writes through the Store and REQUIRES its lock
// (ContextRuntime::with_store), as the sync that runs it does; the digests
// and analyses it hands to the shared workers touch no Store. The other
// calls touch only their arguments (held_type and collect_dirs read through
// the PellorFs as its const reads do, the file or folder they name) and
// need nothing else.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "ingest/mirror_stamps.h"
#include "ingest/walk_journal.h"
#include "storage/ids.h"
#include "storage/store.h"
#include "storage/write_gate.h"

namespace halvex::overview {

// Directories more than this many levels below the mirror root get no files.
inline constexpr size_t kMaxDepth = 8;

inline constexpr std::string_view kOverviewName = ids::kOverviewSuffix.substr(1);
inline constexpr std::string_view kAbstractName = ids::kAbstractSuffix.substr(1);
inline constexpr std::string_view kContextType = "resource";
inline constexpr std::string_view kSourceKind = "local";
inline constexpr std::string_view kComponent = "SemanticProcessor";
inline constexpr std::string_view kTrigger = "resource_ingest";

// Entry texts of files the caller has just stored, by directory URI (no "/"
// at the end) and name, so that the builder need not read them back from the
// mirror.
using EntryTexts = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// A generated file's place where an entry the sync did not make stands
// (a folder, a link, a FIFO...): the file is not written there.
struct HeldPlace {
  std::string uri;
  mode_t type = 0;  // the entry's S_IFMT bits
};

// The type (S_IFMT bits) of what stands at `path`, a link there not
// followed, when it is anything but a regular file; 0 when a regular file
// or nothing does.
mode_t held_type(const pellor::PellorFs& fs, const std::string& uri);

// Writes the two files of every directory of the mirror below `root_uri`,
// deepest directories first, so that a parent reads the overview its
// subdirectory has just been given. A file that `stamps` shows standing as
// it was left, holding the very text, is not written again; a file written
// is stamped there. `journal` is told each file's URI before it is written.
// Given `only` (sorted directory URIs, no "/" at the end), the directories
// not among them get no files; given `leaving` (sorted document URIs: those
// the sync deletes once the walk is done), their files are no entries. A
// place where anything but a regular file
// stands is left as it is, its file neither written nor recorded, and
// answered; its directory's entry in the parent's overview is its name.
// Links in the mirror are never followed: a link entry is listed by its
// name, never read or walked into.
Result<std::vector<HeldPlace>> build_sidecars(Store& store, const std::string& root_uri,
                                              const std::string& source_dir, const WriteGate& gate = {},
                                              const EntryTexts* known = nullptr,
                                              stamps::MirrorStamps* stamps = nullptr,
                                              journal::WalkJournal* journal = nullptr,
                                              const std::vector<std::string>* only = nullptr,
                                              const std::vector<std::string>* leaving = nullptr);

// The entry text of a file named `name` in the mirror that holds `text`:
// its skeleton in a fence for a code file, else its first section, else a
// heading of its name.
std::string file_entry_text(const std::string& name, std::string_view text);

// Appends `dir` and its visible subdirectories (not links to one),
// recursively, down to kMaxDepth levels below the directory first given at
// depth 0.
// Entries are taken in name order so that generated files are stable.
// `dir` is a URI of the mirror, by its names as they stand.
Status collect_dirs(const pellor::PellorFs& fs, const std::string& dir, std::vector<std::string>& out, size_t depth);

// The first top-level section: from the first line that begins with "# " up
// to the next line that begins with "# " or "## ", every line ended by LF;
// a leading front matter block is skipped.
std::optional<std::string> first_section(std::string_view text);

// The overview's entry texts joined into the overview and abstract texts.
std::string compose_overview(const std::string& front_matter, std::string_view directory_uri,
                             const std::vector<std::string>& entries);
std::string compose_abstract(const std::string& front_matter, std::string_view overview);

}  // namespace halvex::overview
