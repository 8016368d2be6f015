// The directories of the partition's own records (the sync's, the governed
// records, the retrieval decisions): what each holds, what changes it and how
// it is read; the refusal of an agent's change there; and the files in them
// that the calls trip over, which the readiness report names.
//
// Locks: the calls that take a PellorFs read the partition and REQUIRE the
// Store lock (ContextRuntime::with_store), which also guards a RecordScans
// kept between reports; the others touch only their arguments and the
// constant list of directories, and need none (the MCP tools refuse a
// write into records before taking the lock).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"

namespace halvex::runtime {

// After why an entry holds no record, in what the report says of it.
inline constexpr std::string_view kForgetRemovesIt = pellor::kForgetRemovesIt;

// How the records of a directory are read.
enum class RecordListing : uint8_t {
  // One at a time, each by the name its id gives: nothing else there is read.
  ByName,
  // As one listing of every file below it but the hidden ones, all or
  // nothing: a file there that is no record fails it.
  EveryFile,
  // As one listing of the ".json" files directly in it, all or nothing.
  JsonFiles,
};

struct RecordDirectory {
  std::string_view uri;
  // What it holds, and the tools and routes that change it, as the refusal
  // of an agent's change names them.
  std::string_view records;
  std::string_view changed_by;
  // The capability report's feature its records serve (none: the report
  // does not look at it, as only the call whose id names a file there reads
  // that file: a resource's sync, an assembly); whether every search lists
  // it.
  std::string_view feature;
  bool searched = false;
  RecordListing listing = RecordListing::ByName;
  // Why `bytes` are not one of its records (the reader's message), or
  // nothing when they are one; null: every regular file there is one.
  std::optional<std::string> (*misread)(std::string_view bytes) = nullptr;
};

// The names on a path below the scheme, "." and empty ones left out.
std::vector<std::string_view> path_names(std::string_view path);

// Every directory of records, the sync's first.
std::span<const RecordDirectory> record_directories();

// The URIs of what the runtime keeps for itself: the queue scope and every
// directory of records (PellorFs::keep_for_server).
std::vector<std::string_view> kept_directories();

// The refusal of a change that an agent's file tools (write, edit, forget)
// would make where the runtime keeps its records: `uri` names, lies in or
// holds such a directory (the whole queue scope is one), "." segments passed
// over. invalid_argument, naming the URI sent, the directory and what
// changes its records; nothing when the URI touches none.
std::optional<RuntimeError> records_refusal(std::string_view uri, const std::string& request_id);

// records_refusal, and the same refusal, naming the URI sent, of a URI that
// leads there through links inside the partition (PellorFs::leads_to, a
// link at the URI's own place followed too), each directory of records
// taken where it leads as well: what an agent's write or edit would change
// is where the path ends, whatever its names.
std::optional<RuntimeError> change_refusal(const pellor::PellorFs& fs, std::string_view uri,
                                           const std::string& request_id);

// What stands at a file's place in a directory of records, looked at as the
// runtime reads its records.
struct RecordCheck {
  enum class State : uint8_t {
    Record,      // one of its records (or any regular file, where any is)
    Gone,        // nothing there
    NotARecord,  // a file that does not parse, or no regular file at all
    Unreadable,  // the system refused to read it
  };
  State state = State::Gone;
  // Why, with State::NotARecord or State::Unreadable, naming the file.
  std::string why;
};
RecordCheck check_record(const pellor::PellorFs& fs, std::string_view uri);

// forget of `uri`: refused (records_refusal) where the runtime keeps its
// records, but for a file lying in a directory of records that is not one
// of them (RecordCheck::State::NotARecord), and for something other than a
// folder at a directory of records or above one: the only way out of what
// another program, or an agent of an earlier version, left there. A URI
// whose names touch no such directory is refused where it leads to one
// (change_refusal).
std::optional<RuntimeError> forget_refusal(const pellor::PellorFs& fs, std::string_view uri,
                                           const std::string& request_id);

// What tripping_file found among the entries of the directories read as one
// listing, by directory: kept while each stands as it was listed, so that
// a report lists a large directory again only once it has changed.
struct RecordScans {
  struct Listed {
    pellor::PellorFs::DirStamp stamp;
    std::vector<std::string> directories;  // the names of its directories
    std::vector<std::string> strays;       // of its files not named as records
    std::vector<std::string> odd;          // of its entries that are no regular file
  };
  std::map<std::string, Listed> by_uri;
};

// The first file in `dir` (in URI order) that a call reading its records
// trips over, with why and how to mend it; nothing when none. Looked at:
// the files reads noted unfit (PellorFs::unfit), looked at again, and for
// a directory read as one listing, every entry that is no regular file and
// every file whose name is not a record's (read again each time); a file
// named as a record is trusted until a read finds otherwise, so that the
// report reads none of a large partition's records. `scans`, when given,
// keeps what the listings found for the next report.
std::optional<std::string> tripping_file(const pellor::PellorFs& fs, const RecordDirectory& dir,
                                         RecordScans* scans = nullptr);

}  // namespace halvex::runtime
