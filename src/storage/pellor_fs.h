// The context file system of a partition: pellor:// URIs mapped onto files
// below the partition's pellor/ directory, with atomic writes that answer a
// receipt. Every document and record of a partition is stored through it.
// The directory is held open from the start and every file reached from its
// descriptor, never by a path: links inside the partition are followed
// (by reading them, LocalFileSystem::beneath) while they stay inside it,
// and each open is made without following any, so that a link swapped in
// meanwhile is refused, and a swap or move of a folder above changes
// nothing read or written.
//
// Locks: a PellorFs is its Store's (Store::fs), and every member REQUIRES
// what the Store's do: the runtime's Store lock (ContextRuntime::with_store)
// or sole ownership (while the Store opens, and in tests). Threads working
// for the operation that holds it may call the const members and remove()
// at once (a search's excerpts, the text cache, a deletion's unlinks): the
// failures are counted atomically and the unfit notes take a mutex of their
// own. The free functions touch only their arguments and need no lock.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/failure.h"
#include "base/fd_io.h"
#include "base/result.h"
#include "base/test_program.h"
#include "ghcore/plugins/localfs/localfs.h"

namespace halvex {
class Store;
}

namespace halvex::pellor {

enum class PellorScope : uint8_t { Agent, Queue, Resources, Session, Temp, Upload, User };

// ---- Read failures ----
// Why a read, a listing, a stat or a removal failed, beside its text (which
// names the URI): callers decide by the fault, never by the words.
enum class ReadFault : uint8_t {
  // Nothing at the path.
  Missing,
  // A directory where a file is read.
  Directory,
  // Not what the call takes otherwise: a FIFO, socket or device where a
  // file is read, a file where a directory is listed, or a link where none
  // is followed.
  NotRegular,
  // The system refused an open, a read, a listing or a removal
  // (`os_error`).
  System,
  // The path leads out of the partition through a link.
  Escapes,
  // The URI itself does not parse.
  Refused,
  // A regular file larger than its read takes (kMaxDocumentBytes), told by
  // its size before a byte of it is read.
  TooLarge,
};

struct ReadFailure {
  ReadFault fault = ReadFault::Refused;
  int os_error = 0;  // the system's error number, with System
  std::string text;
  uint64_t size = 0;  // the file's size, with TooLarge

  // The text, for a caller that answers the failure as its own error.
  operator std::string() const& { return text; }  // NOLINT: implicit by design
  operator std::string() && { return std::move(text); }  // NOLINT
};

template <class T>
using ReadResult = Result<T, ReadFailure>;

// A missing file: "nothing there" rather than a failure.
bool is_not_found(const ReadFailure& failure);

// The failure as a layer above answers it: a missing file is
// base::FailureKind::Missing, anything else its text alone (a refusal of the
// disk is counted in failures()).
base::Failure as_failure(ReadFailure failure);

// The word that names a scope in a URI ("agent", "queue", ...).
std::string_view scope_word(PellorScope scope);

// What every context URI begins with.
inline constexpr std::string_view kScheme = "pellor://";
// Where every resource's mirror lies: "pellor://resources/{storage_name}/...".
inline constexpr std::string_view kResourcesPrefix = "pellor://resources/";
// The directory itself, where tree and glob look when no directory is named.
inline constexpr std::string_view kResourcesRoot = kResourcesPrefix.substr(0, kResourcesPrefix.size() - 1);

// The refusal of a URI whose scope word is none of the above; the word
// follows.
inline constexpr std::string_view kInvalidScope = "invalid pellor scope: ";

// The refusal of a write whose file would have the name of a writer's
// temporary file: the sweep when a partition opens removes every such file,
// so no document may carry one.
inline constexpr std::string_view kTempNamePrefix = "pellor URI may not name a temporary file: ";

// The refusals of a write whose file would have a name, or a path, longer
// than the file system takes; the URI, then its length and the limit
// follow ("<uri>: <N> bytes, more than <limit>"). The path is counted from
// the root of the file system, with the partition's folder.
inline constexpr std::string_view kNameTooLong = "pellor URI has a name too long for the file system: ";
inline constexpr std::string_view kPathTooLong = "pellor URI makes a path too long for the file system: ";
// The longest path a file may have (PATH_MAX less its terminating NUL).
inline constexpr size_t kLongestPath = 4095;

// The refusal of a URI whose file, or a folder on its way, is a symbolic
// link that leads out of the partition; the URI follows.
inline constexpr std::string_view kEscapesThroughLink = "pellor URI escapes its partition through a symlink: ";

// The largest file read_record reads, far above any record the server
// writes: a file of gigabytes where a record stands is refused by its size
// rather than read whole into memory. The sync's records, under
// pellor://queue, grow with their resource (a resource's record takes
// about 300 bytes per file, its relation set about 600 per link), so they
// have a bound of their own. The refusal names the file's URI and full
// path, then its size ("<N> bytes, more than <bound>").
inline constexpr uint64_t kMaxRecordBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxSyncRecordBytes = uint64_t{512} << 20;
inline constexpr std::string_view kRecordTooLarge = "record too large to read: ";

// The largest document read: as large as a sync takes a source file. A
// larger file at a document's path, such as another program may put there,
// is refused by its descriptor's size before a byte of it is read
// (ReadFault::TooLarge), so that a sparse file of gigabytes costs a search
// nothing. The refusal names the URI, then the size ("<N> bytes,
// more than <bound>").
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{16} << 20;
inline constexpr std::string_view kDocumentTooLarge = "document too large to read: ";

// After why an entry where a record is kept holds none: the way out.
inline constexpr std::string_view kForgetRemovesIt = "; the MCP tool forget removes it";

// Before the URI (and the full path) of something other than a directory
// where the runtime keeps a directory of its own.
inline constexpr std::string_view kNotADirectoryAt = "not a directory: ";

// Where an assembly records its decisions. Nothing points at them and an
// assembly sent again records a lost one anew, so, as the mirror's
// documents, they are not flushed: a flush would cost every assembly.
inline constexpr std::string_view kDecisionRecordsDir = "pellor://session/retrieval-decisions";

// Whether a directory whose times are these (nanoseconds since the epoch)
// at `now_ns` changed long enough ago that any later change moves them: by
// the granularity its times show (whole seconds, or finer).
bool settled_at(int64_t modified_ns, int64_t changed_ns, int64_t now_ns);

// A parsed pellor://<scope>/<path>. Nothing is decoded or normalised.
struct PellorUri {
  std::string raw;   // the input text
  std::string path;  // "/scope" or "/scope/rest"
  PellorScope scope = PellorScope::Agent;

  // Pure: no file-system access.
  static Result<PellorUri> parse(std::string_view uri);
  // Whether parse() takes `uri`, without making anything: an open checks
  // every URI of the id map with it.
  static bool parses(std::string_view uri);
  // parse, for a URI whose file a write creates or replaces: its last
  // segment must not have the form of a temporary file. Reads and removals
  // take such names, so a file an earlier version stored stays reachable.
  static Result<PellorUri> parse_for_write(std::string_view uri);
};

// The receipt of a write or a deletion.
struct MutationReceipt {
  std::string operation;  // "write" or "delete"
  std::string uri;        // as the caller gave it
  std::optional<std::string> previous_revision;
  std::optional<std::string> revision;
  uint64_t committed_at_unix_ms = 0;
};

// Rust `{:?}` text of a receipt (the MCP tools answer with it).
std::string debug_text(const MutationReceipt& r);

// "sha256:" + the lowercase hex SHA-256 of the bytes.
std::string content_revision(std::string_view bytes);
// "{parent}/.halvex-{pid}-{ns}.tmp": a hidden sibling of `target`, so the
// final rename never crosses a file system.
std::string sibling_temp_path(std::string_view target, const base::Clock& clock = base::system_clock());
// Whether a file name has the form sibling_temp_path gives it.
bool is_sibling_temp_name(std::string_view name);
MutationReceipt receipt(std::string operation, std::string uri, std::optional<std::string> previous_revision,
                        std::optional<std::string> revision, const base::Clock& clock = base::system_clock());

// Proof that the caller owns the directory it opens a PellorFs on: in the
// program only the Store can make one, for its partition. A PellorFs opened
// on a path that a const Store hands out would write beside the Store's.
class PellorFsOwner {
 public:
  // A test program's, for a directory of its own (base/test_program.h).
  explicit constexpr PellorFsOwner(const ::testing::UnitTest&) {}

 private:
  constexpr PellorFsOwner() = default;
  friend class halvex::Store;
};

// A partition's file open for appending, as a journal is: each append lands
// at the file's end before the call returns, with no flush to disk: the
// mirror writes a journal notes are not flushed either. Only a writable
// PellorFs opens one.
class AppendFile {
 public:
  AppendFile(AppendFile&&) = default;
  AppendFile& operator=(AppendFile&&) = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // A failure may leave part of `bytes` at the end, and names the file.
  Status append(std::string_view bytes);

 private:
  friend class PellorFs;
  AppendFile(base::UniqueFd fd, PellorUri uri, base::StorageFailures* failures)
      : fd_(std::move(fd)), uri_(std::move(uri)), failures_(failures) {}
  base::UniqueFd fd_;
  PellorUri uri_;  // named by a failure
  base::StorageFailures* failures_;  // its PellorFs's, which outlives it
};

class PellorFs {
 public:
  // Creates the directory when missing, canonicalises it, holds it open and
  // opens a LocalFileSystem (LocalFileSystem::Links::Confined) on it.
  // `clock` stamps receipts and must outlive the PellorFs.
  static Result<PellorFs> open(PellorFsOwner owner, const std::string& dir,
                               const base::Clock& clock = base::system_clock());
  // The same on the folder `name` of the partition folder open as `folder`
  // (taken: the folder its writer lock holds), made when missing and opened
  // without following a link: `dir`, its path, names it in texts (by the
  // real path it has).
  static Result<PellorFs> open_in(PellorFsOwner owner, base::UniqueFd folder, std::string_view name,
                                  const std::string& dir, const base::Clock& clock = base::system_clock());

  // Moved, never copied: a copy of a const PellorFs (as a const Store hands
  // out) would be a writable one.
  PellorFs(PellorFs&&) = default;
  PellorFs& operator=(PellorFs&&) = default;
  PellorFs(const PellorFs&) = delete;
  PellorFs& operator=(const PellorFs&) = delete;

  // The root's path, as texts name it: nothing is opened by it.
  const std::string& root() const { return root_; }
  // Reads only (grep, glob): the local file system's writers are not const,
  // and it cannot be copied. Confined: it reaches only what lies below the
  // root, from the root's descriptor.
  const ghcore::LocalFileSystem& file_system() const { return local_fs_; }

  // The local path of the URI's file (which may be missing), links inside
  // the partition followed, refused when the URI does not parse or leaves
  // the partition through a symbolic link: for naming it, and for tests.
  // Nothing in the server opens a file by it.
  Result<std::string> local_path(std::string_view uri) const;
  // The parsed URI of a file that exists and lies inside the root; nothing
  // there is ReadFault::Missing.
  ReadResult<PellorUri> resolve_existing(std::string_view uri) const;
  // The parsed URI (by parse_for_write) of a file that may be missing but
  // whose nearest existing ancestor lies inside the root.
  Result<PellorUri> resolve_for_write(std::string_view uri) const;
  // Where `uri` leads in the partition (LocalFileSystem::beneath): its path
  // below the root as PellorUri::path has it ("/user/...", "" for the root
  // itself), every link on the way followed, one at the URI's own place
  // too, and "." pieces gone; names past the last that exists stay as
  // sent. Refused as local_path refuses.
  Result<std::string> leads_to(std::string_view uri) const;

  // Writes and removals are not const: a const PellorFs, as a const Store
  // hands out, only reads. Every failure names the URI, and those of the
  // disk under the partition (failures()) are counted by kind, the reads'
  // included.
  // When a write reaches the disk. ByPlace: before it answers, except in
  // the mirror (pellor://resources/, written by a sync, whose batch flushes
  // them all at once: flush_owed) and kDecisionRecordsDir. Now: before it
  // answers wherever it lies (what an agent writes into a mirror has no
  // source to make it again).
  enum class Flush : uint8_t { ByPlace, Now };
  // Replaces the file atomically (hidden temporary sibling, then rename);
  // creates missing parents. A flushed write flushes the file and its
  // directory (and the directories the write made) before it answers, and
  // first what flush_owed owes: nothing reaches the disk ahead of the
  // mirror's documents written before it. A flush that fails is a failed
  // write. A failure leaves the old file. The URI is read by
  // parse_for_write, and a name or a path longer than the file system takes
  // is refused before anything is made (fits).
  Result<MutationReceipt> write_with_receipt(std::string_view uri, std::string_view bytes, Flush flush = Flush::ByPlace);
  // The same write for callers that keep no receipt: the same checks and
  // failures, without the two content digests; a file that already holds
  // exactly these bytes is left untouched (no temporary file, no rename).
  Status write(std::string_view uri, std::string_view bytes, Flush flush = Flush::ByPlace);
  // Flushes the mirror's documents written unflushed since the last call
  // (the partition's file system, once); nothing when there are none. What
  // names a document as stored (the maps, the index's rows, the stamps, a
  // resource's record) is written only after it. A failure is kept owed
  // and answered, naming the folder.
  Status flush_owed();
  // Whether `uri` (parsed) may be made here: each name at most as long as
  // the file system takes, and the whole path too (the file's and its
  // temporary sibling's); the refusal names the limit. Without a parse:
  // the URI's text and its path (`raw` from pellor:/ on, for a URI that
  // parses as it stands).
  Status fits(const PellorUri& uri) const { return fits(uri.raw, uri.path); }
  Status fits(std::string_view raw, std::string_view path) const;
  // The file's bytes; links are followed as long as they stay inside the
  // root. A file larger than kMaxDocumentBytes is refused unread
  // (ReadFault::TooLarge).
  ReadResult<std::string> read(std::string_view uri) const;
  // read() of a document into `buffer`, whose memory serves the next call
  // too: a loop over many files allocates and fills memory only as the
  // largest file grows. The bytes are a view into `buffer`, valid until it is
  // used again; no more than the first `at_most` + 1 bytes are read (a
  // longer answer means a longer file). A document's text is its own file's:
  // a link at the URI's own path is never followed (it fails as a FIFO there
  // fails, "not a regular file"); links on the way are followed as read()
  // follows them. A file larger than kMaxDocumentBytes is refused unread
  // whatever `at_most` is, as read() refuses it: no reader takes it for a
  // document.
  ReadResult<std::string_view> read_document_into(std::string_view uri, std::string& buffer,
                                                  size_t at_most = SIZE_MAX) const;
  // A file the partition keeps for itself (a record, a relation set, a
  // journal), read as read_document_into reads a document. Only the server
  // writes there, so anything but a regular file at its path, or a link on
  // the way out of the partition, is a fault of the partition's storage,
  // counted as a refusal of the disk is; and every such failure, as every
  // refusal of the system, is noted unfit (note_unfit). So is a file larger
  // than kMaxRecordBytes (kMaxSyncRecordBytes under pellor://queue), told
  // by its descriptor's size before a byte of it is read
  // (ReadFault::System, kRecordTooLarge).
  ReadResult<std::string> read_record(std::string_view uri) const;
  // The regular file at `uri` open for reading, as read_document_into opens
  // it (no link at its own place; the descriptor only reads).
  ReadResult<base::UniqueFd> open_document(std::string_view uri) const;
  // What stands at `uri`, measured without following a link there (only the
  // way to it checked), as entry_kind looks at it.
  ReadResult<struct ::stat> metadata(std::string_view uri) const;
  ReadResult<ghcore::FileInfo> stat(std::string_view uri) const;
  // Direct entries in the default listing order, hidden ones included.
  ReadResult<std::vector<ghcore::FileInfo>> list(std::string_view uri) const;
  // Depth-first, default order; hidden files only with `show_hidden`.
  ReadResult<std::vector<ghcore::TreeEntry>> tree(std::string_view uri, std::optional<size_t> node_limit,
                                                  std::optional<size_t> level_limit, bool show_hidden) const;
  // The direct entries of a directory by name, in no order, with what each
  // is, a link not followed: told by the directory itself, so that a large
  // one is looked over without a stat of each entry.
  enum class EntryKind : uint8_t { File, Directory, Link, Other };
  struct Entry {
    std::string name;
    EntryKind kind = EntryKind::File;
  };
  // What a directory stood as when it was listed.
  struct DirStamp {
    uint64_t device = 0, inode = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    // Changed long enough before that listing that any later change moves
    // its times (settled_at).
    bool settled = false;
    bool same_directory(const DirStamp& other) const {
      return device == other.device && inode == other.inode && modified_ns == other.modified_ns &&
             changed_ns == other.changed_ns;
    }
  };
  // With `seen`, nothing (no listing at all) while the directory stands as
  // `seen` says and was settled then; `seen` becomes what it stands as now.
  ReadResult<std::optional<std::vector<Entry>>> entries(std::string_view uri, DirStamp* seen = nullptr) const;
  // What stands at `uri`, a link there not followed (only the way to it
  // checked).
  ReadResult<EntryKind> entry_kind(std::string_view uri) const;
  // Removes a file or an empty directory; a whole tree with `recursive`. A
  // link at the path is removed itself, never followed. Nothing is flushed:
  // a removal a power loss undoes leaves a file no map misses.
  ReadResult<MutationReceipt> remove(std::string_view uri, bool recursive);
  // Opens the regular file at `uri`, which must exist, for appending; a
  // link there is refused. The URI is read by parse_for_write.
  Result<AppendFile> open_append(std::string_view uri);
  // The folder at `uri` (no link at its own place; the way to it checked),
  // held for looking at its entries from it; -1 where there is none. Not
  // const: a descriptor of a folder could make files there.
  base::UniqueFd hold_directory(std::string_view uri);
  // Makes the folder at `uri` and those missing above it (each with
  // mkdirat, which follows no link); the errno of a failure (EXDEV for a
  // way out of the partition through a link).
  Result<void, int> make_directories(std::string_view uri);

  // The directories the runtime keeps for itself, by URI (the queue scope,
  // the directories of records): only the server writes there and it makes
  // no links, so a write's or a removal's failure there, a way out of the
  // partition through a link, and something other than a directory where
  // one of them is listed are faults of the partition's storage, counted as
  // the disk's refusals are (the call answers 500). That something, or one
  // on the way of a write into them, is named by no_directory_text.
  void keep_for_server(const std::vector<std::string_view>& uris);
  // The URI and, in parentheses, its full path (links not followed).
  std::string named_at(std::string_view uri) const;
  // kNotADirectoryAt, named_at, and the way out (kForgetRemovesIt).
  std::string no_directory_text(std::string_view uri) const;

  // What the disk refused the reads, writes and removals since the open
  // (the appends to the files open_append opened included): a full disk, or
  // another failure of the partition's own files.
  const base::StorageFailures& failures() const { return notes_->failures; }

  // The files the partition keeps for itself that a read found unfit: those
  // read_record could not read, and those its callers found not to hold the
  // record they should (note_unfit). Kept for the readiness report, which
  // looks at each again when asked and clears it once fit or gone. A read
  // notes what it meets, so these are const.
  void note_unfit(std::string_view uri) const;
  void clear_unfit(std::string_view uri) const;
  std::set<std::string> unfit() const;

  // Whether a document refused as too large to read (ReadFault::TooLarge)
  // at this size is news: true the first time each URI is met at a size,
  // so that a file met by every search is told once.
  bool first_too_large(std::string_view uri, uint64_t size) const;

 private:
  PellorFs(std::string root, base::UniqueFd root_fd, ghcore::LocalFileSystem local_fs, const base::Clock& clock)
      : root_(std::move(root)), root_fd_(std::move(root_fd)), local_fs_(std::move(local_fs)), clock_(&clock),
        notes_(std::make_unique<Notes>()) {}
  // A PellorFs on the folder open as `fd`, at `root`.
  static Result<PellorFs> held(PellorFsOwner owner, std::string root, base::UniqueFd fd, const base::Clock& clock);

  // What the reads, writes and removals met.
  struct Notes {
    base::StorageFailures failures;
    // A document of the mirror was written and not flushed since the last
    // flush_owed.
    bool owed = false;
    // What was written owed since the flush last set going ahead.
    size_t owed_bytes = 0;
    // The flush set going ahead of flush_owed while a batch still writes,
    // so that its wait finds most of the batch on the disk already; joined
    // before the next and at the end.
    std::thread ahead;
    std::atomic<bool> ahead_running{false};
    ~Notes() {
      if (ahead.joinable()) ahead.join();
    }
    std::mutex unfit_lock;
    std::set<std::string> unfit;
    // Under unfit_lock too: the documents told too large, with their size.
    std::map<std::string, uint64_t, std::less<>> too_large;
  };

  // Short cuts taken when a path is reached from the root without passing
  // any symbolic link (one kernel walk from its descriptor instead of a
  // resolution name by name): their answers are the ones the full check
  // gives, and whenever a link, a missing parent or any failure shows up
  // they give way to the full path ("no answer"), having left nothing
  // behind.
  bool reached_without_links(const PellorUri& uri, bool allow_missing) const;
  // Sets a flush of the file system going on a thread of its own once a
  // batch has written enough owed since the last; never waits for one.
  void flush_ahead(size_t written);
  // A flushed write that got as far as putting its file in place answers
  // for itself, success or failure.
  std::optional<Result<MutationReceipt>> write_without_links(const PellorUri& uri, std::string_view bytes,
                                                             bool digests, bool flush);
  Result<PellorUri> resolve(std::string_view uri, bool allow_missing) const;
  // Where `uri` leads below the root (local_fs_.beneath), its failure told
  // by its fault and named; an escape is noted (note_kept).
  ReadResult<ghcore::LocalFileSystem::Beneath> way_below(const PellorUri& uri, bool allow_missing) const;
  // The text of beneath()'s failure for `uri`.
  std::string stray_text(const ghcore::LocalFileSystem::Stray& stray, const PellorUri& uri) const;
  // The link-free path below the root of an existing file, its failure told
  // by its fault.
  ReadResult<std::string> checked_existing(const PellorUri& uri) const;
  // The same with only the way to the file checked (its parent directory,
  // as checked_existing checks it) and its own name kept: for a file that
  // is opened or removed without following a link at it.
  ReadResult<std::string> checked_parent(const PellorUri& uri) const;
  // The regular file at `uri` open for reading, a link at its own path
  // followed (inside the root) only with `follow_link`.
  ReadResult<base::UniqueFd> open_regular(const PellorUri& uri, bool follow_link) const;
  // The regular file at `uri` into `buffer` (as read_document_into), as
  // open_regular opens it: the length read. A file larger than
  // `refuse_above` is refused (ReadFault::TooLarge) by its size before a
  // byte is read, and one that grows past it while read, once it has.
  ReadResult<size_t> read_into(const PellorUri& uri, std::string& buffer, size_t at_most, bool follow_link,
                               uint64_t refuse_above) const;
  // A failure of the system (`errnum`) on the file at `uri`, named and
  // counted by its kind.
  ReadFailure refused_read(std::string_view what, int errnum, const PellorUri& uri) const;
  // What a directory measured as `st` stands as now, by the clock.
  DirStamp stamp_of(const struct ::stat& st) const;
  // A failure of the local file system under a read, named and counted.
  ReadFailure failed_read(const ghcore::Error& error, const PellorUri& uri) const;
  // Whether `uri` lies in a directory kept_ names; with `itself`, whether
  // it names one.
  bool kept(const PellorUri& uri, bool itself = false) const;
  // Counts a failure on `uri` as a fault of the storage when it lies in a
  // kept directory and its errno (0: none) did not count it already.
  void note_kept(const PellorUri& uri, int errnum = 0) const;
  // refused() of a write that could not make the file's parents; in a kept
  // directory, naming the first entry on the way that is no directory.
  std::string parents_refused(const ghcore::Error& error, const PellorUri& uri);
  // A receipt without revisions unless `digests`.
  Result<MutationReceipt> replace_file(std::string_view uri, std::string_view bytes, bool digests, Flush flush);
  // The full path of replace_file, when the short cut gave way.
  Result<MutationReceipt> replace_checked(const PellorUri& uri, std::string_view bytes, bool digests, bool flush);
  // The answer to a write without a receipt of the bytes its file already
  // holds, given the errno of the flush of its directory (0: flushed, or
  // not to be): the bytes may be there from a write whose flush failed
  // after it renamed its file over the old one, on a file system that
  // cannot swap them, so it answers success only once they are flushed.
  Result<MutationReceipt> holding_already(const PellorUri& uri, int flush_error);
  // The text of a write's or removal's failure on the file at `uri`, naming
  // it, counted when the disk refused (`error`'s system error).
  std::string refused(const ghcore::Error& error, const PellorUri& uri);
  // A removal's failure on the file at `uri`: refused(), and why.
  ReadFailure removal_refused(const ghcore::Error& error, const PellorUri& uri);

  std::string root_;
  base::UniqueFd root_fd_;
  // The longest name the root's file system takes.
  size_t name_max_ = 255;
  ghcore::LocalFileSystem local_fs_;
  const base::Clock* clock_;
  // The paths ("/queue", ...) keep_for_server was given.
  std::vector<std::string> kept_;
  // On the heap, so that it stays put when the PellorFs moves: the
  // AppendFiles it opened count there too.
  std::unique_ptr<Notes> notes_;
};

}  // namespace halvex::pellor
