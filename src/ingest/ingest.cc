#include "ingest/ingest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "base/fd_io.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/parallel.h"
#include "base/text.h"
#include "convert/binary_office.h"
#include "convert/office.h"
#include "ingest/overview_files.h"
#include "ingest/relations.h"
#include "storage/data_root.h"
#include "storage/ids.h"
#include "storage/lexical/lexical_index.h"
#include "storage/pellor_fs.h"

namespace halvex::ingest {

namespace {

constexpr std::array<std::string_view, 6> kTextExtensions = {"txt", "md", "py", "rs", "go", "ts"};
// Entry texts kept from the walk for the overview files, in total; beyond it
// the builder reads the files back.
constexpr size_t kEntryTextBudget = 64u << 20;

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// A file's content taken ahead of its turn: read and hashed on a worker
// thread, or the problem it gives.
struct Loaded {
  bool failed = false;
  bool process = false;  // for want of descriptors or memory: the walk's failure
  std::exception_ptr thrown;  // what reading it threw
  std::string_view reason;
  std::optional<std::string> detail;
  std::string uri;
  bool converted = false;
  base::UniqueFd fd;  // open when the read waits for the file's turn (a large file)
  size_t size = 0;
  std::string bytes;
  std::string hash;
  bool valid_utf8 = false;
  std::optional<std::string> entry;  // overview entry text of a text file
  std::optional<relations::DocumentLinks> links;  // of a text file
  std::optional<stamps::FileStamp> mirror;  // of a text file's document, taken before its turn
  // The index's work on a text new to the mirror, done ahead.
  std::unique_ptr<LexicalIndex::Prepared> prepared;
};

// One entry of a directory, in walk order: a problem found while listing, a
// file to take, or a failure that ends the ingest.
struct Step {
  enum class Kind : uint8_t { Problem, Take, Fail } kind = Kind::Problem;
  std::string rel;
  std::string name;
  std::string_view reason;
  std::optional<std::string> detail;
  std::string error;
  bool process = false;  // the error is for want of descriptors or memory
  std::string uri;  // of a file to take
  bool own_path = false;  // the URI is the file's own path
  Loaded content;
};

// Files up to this size are read ahead, this many at a time on a few
// threads; larger ones are read in their turn, one at a time.
constexpr size_t kReadAheadBytes = 256u << 10;
constexpr size_t kReadAheadFiles = 128;
// Smaller batches are read by the walk's own thread.
constexpr size_t kMinSharedBatch = 8;

// Threads that help read the files of a directory ahead of their turn,
// started once for a walk. Items are claimed in order from a shared counter,
// by the helpers and by the walk's own thread alike: the walk takes its
// files one by one as they are ready, reads any file no helper has started,
// and while a helper is on the file it needs next it reads the next free
// one. On a machine too busy to run the helpers, the walk costs its own
// work, never a wait for a thread to be started or scheduled. A helper
// wakes the walk only when the walk waits for that very item.
class Helpers {
 public:
  explicit Helpers(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (...) {
        break;  // fewer helpers, or none: the walk does the rest
      }
    }
  }
  ~Helpers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // Hands out fn(0), ..., fn(n - 1) and returns at once; `fn` must not throw
  // and must touch only what belongs to its item. The batch ends with end().
  void start(size_t n, const std::function<void(size_t)>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n > capacity_) {
      state_ = std::make_unique<std::atomic<uint8_t>[]>(n);
      capacity_ = n;
    }
    for (size_t i = 0; i < n; ++i) state_[i].store(kFree, std::memory_order_relaxed);
    fn_ = &fn;
    size_ = n;
    next_.store(0, std::memory_order_relaxed);
    open_ = true;
    wake_.notify_all();
  }

  // Returns once fn(i) is done, calling it here when no helper has.
  void finish(size_t i) {
    for (;;) {
      if (run(i) || state_[i].load(std::memory_order_acquire) == kDone) return;
      // A helper is on it: take on an item nobody has meanwhile.
      const size_t other = next_.fetch_add(1, std::memory_order_relaxed);
      if (other < size_) {
        run(other);
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_for_.store(i, std::memory_order_seq_cst);
      done_.wait(lock, [&] { return state_[i].load(std::memory_order_seq_cst) == kDone; });
      waiting_for_.store(kNobody, std::memory_order_relaxed);
      return;
    }
  }

  // Takes back the items no helper has started and waits for those under
  // way: afterwards no helper touches the batch.
  void end() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;
    next_.store(size_, std::memory_order_relaxed);
    idle_.wait(lock, [this] { return busy_ == 0; });
    fn_ = nullptr;
    size_ = 0;
  }

 private:
  static constexpr uint8_t kFree = 0, kRunning = 1, kDone = 2;
  static constexpr size_t kNobody = static_cast<size_t>(-1);

  // Calls fn(i) unless someone has taken it; whether this call did.
  bool run(size_t i) {
    uint8_t free = kFree;
    if (!state_[i].compare_exchange_strong(free, kRunning, std::memory_order_acq_rel)) return false;
    (*fn_)(i);
    state_[i].store(kDone, std::memory_order_seq_cst);
    if (waiting_for_.load(std::memory_order_seq_cst) == i) {
      // The waiter holds the lock from its last look until it sleeps.
      { std::lock_guard<std::mutex> lock(mutex_); }
      done_.notify_one();
    }
    return true;
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || (open_ && next_.load(std::memory_order_relaxed) < size_); });
      if (stop_) return;
      ++busy_;
      lock.unlock();
      for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < size_;) run(i);
      lock.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::condition_variable idle_;
  const std::function<void(size_t)>* fn_ = nullptr;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  size_t capacity_ = 0;
  size_t size_ = 0;  // items of the batch; set while no helper is busy
  std::atomic<size_t> next_{0};  // the next item to claim
  std::atomic<size_t> waiting_for_{kNobody};  // the item the walk sleeps on
  size_t busy_ = 0;  // helpers on the batch
  bool open_ = false;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Ends a batch of the helpers, however the walk leaves it.
class BatchEnd {
 public:
  explicit BatchEnd(Helpers* helpers) : helpers_(helpers) {}
  ~BatchEnd() {
    if (helpers_ != nullptr) helpers_->end();
  }
  BatchEnd(const BatchEnd&) = delete;
  BatchEnd& operator=(const BatchEnd&) = delete;

 private:
  Helpers* helpers_;
};

// A folder of the walk and the folders above it up to the source, by
// identity: a folder met again below itself (a bind mount) is not entered.
struct Lineage {
  FolderIdentity folder;
  std::shared_ptr<const Lineage> parent;
};

bool in_lineage(const Lineage* lineage, const FolderIdentity& folder) {
  for (; lineage != nullptr; lineage = lineage->parent.get()) {
    if (lineage->folder == folder) return true;
  }
  return false;
}

FolderIdentity identity_of(const struct ::stat& st) { return {st.st_dev, st.st_ino}; }

struct PendingDir {
  std::string path;  // local path, for messages
  std::string rel;   // relative to the source, as text; empty for the source
  std::string below;  // the names from the source to it, as found
  // What stands where the directory's mirror, or an ancestor's, would be
  // and is no directory, and its URI ("a file at <uri>"): empty when
  // nothing does.
  std::string kept_by;
  std::shared_ptr<const Lineage> parent;  // null for the source
  FolderIdentity listed;  // as its parent's listing found it
};

// Two directories have the same text only when names that are not UTF-8
// were read as U+FFFD: files of such directories may share URIs with files
// of another.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// How a uri_collision's detail names an entry of this type that keeps a
// URI.
std::string_view keeper(mode_t type) {
  if (S_ISDIR(type)) return kFolderAt;
  if (S_ISREG(type)) return kFileAt;
  if (S_ISLNK(type)) return kLinkAt;
  return kSpecialFileAt;
}

bool is_excluded(std::string_view name) {
  return std::find(kExcludedDirs.begin(), kExcludedDirs.end(), name) != kExcludedDirs.end();
}

bool is_text(std::string_view name) {
  std::string_view ext = extension(name);
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

std::string join_rel(const std::string& rel, std::string_view name) {
  return rel.empty() ? base::from_utf8_lossy(name) : rel + "/" + base::from_utf8_lossy(name);
}

// Reads the open file: the `size` bytes it had when it was measured, or to
// its end when it is shorter now, at most kMaxBytes + 1 bytes.
int read_capped(int fd, size_t size, std::string& out) {
  out.resize(std::min<size_t>(size, kMaxBytes + 1));
  size_t length = 0;
  while (length < out.size()) {
    ssize_t n = base::read_some(fd, out.data() + length, out.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  out.resize(length);
  return 0;
}

class Walk {
 public:
  Walk(Store& store, const std::string& source_dir, const std::string& storage_name, const WriteGate& gate,
       stamps::MirrorStamps* stamps, journal::WalkJournal* journal, int source_fd)
      : store_(store),
        source_(source_dir),
        root_uri_(std::string(pellor::kResourcesPrefix) + storage_name),
        stamps_(stamps != nullptr ? stamps : &own_stamps_),
        journal_(journal),
        gate_(gate),
        data_folders_(data_folders(store)),
        root_(source_fd) {}

  Result<IngestReport> run() {
    HALVEX_TRY(const FolderIdentity source, hold_source());
    // A re-sync finds about the files the last one stamped.
    report_.known.reserve(stamps_->size());
    std::string top = source_;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    // What is no folder at the mirrors' own place (a file an agent wrote as
    // pellor://resources, a link) keeps out every document: the place as it
    // stands, not through what stands there.
    std::string kept_by;
    if (auto st = store_.fs().metadata(pellor::kResourcesRoot); st.ok() && !S_ISDIR(st->st_mode)) {
      kept_by = std::string(keeper(st->st_mode)) + std::string(pellor::kResourcesRoot);
    }
    std::vector<PendingDir> stack{{top, "", "", std::move(kept_by), nullptr, source}};
    while (!stack.empty()) {
      PendingDir dir = std::move(stack.back());
      stack.pop_back();
      HALVEX_TRY_VOID(visit(dir, stack));
    }
    // Every document is listed in both; the sidecars of the documents'
    // directories join the URIs. No other directory of the mirror is given
    // sidecars: it is an agent's own, or goes with this sync.
    sort_unique(report_.indexed_uris);
    const std::vector<std::string> dirs = document_dirs(report_.indexed_uris);
    std::vector<overview::HeldPlace> held;
    if (!report_.uris.empty()) {
      const std::vector<std::string> leaving = left_out();
      HALVEX_TRY(held, overview::build_sidecars(store_, root_uri_, source_, gate_, &entry_texts_, stamps_, journal_,
                                                &dirs, &leaving));
    }
    std::vector<std::string> sidecars;
    sidecars.reserve(dirs.size() * 2);
    for (const std::string& dir : dirs) {
      sidecars.push_back(dir + "/" + std::string(overview::kOverviewName));
      sidecars.push_back(dir + "/" + std::string(overview::kAbstractName));
    }
    sort_unique(sidecars);
    // A generated file's place that an entry holds is not the resource's:
    // a problem named by that place below the source folder.
    if (!held.empty()) {
      std::vector<std::string> held_uris;
      for (const overview::HeldPlace& place : held) {
        report_.problem(place.uri.substr(root_uri_.size() + 1), kUriCollision,
                        std::string(kUriKeptBy) + std::string(keeper(place.type)) + place.uri);
        held_uris.push_back(place.uri);
      }
      sort_unique(held_uris);
      std::vector<std::string> owned;
      std::set_difference(sidecars.begin(), sidecars.end(), held_uris.begin(), held_uris.end(),
                          std::back_inserter(owned));
      sidecars = std::move(owned);
    }
    report_.uris.clear();
    report_.uris.reserve(report_.indexed_uris.size() + sidecars.size());
    std::merge(report_.indexed_uris.begin(), report_.indexed_uris.end(), std::make_move_iterator(sidecars.begin()),
               std::make_move_iterator(sidecars.end()), std::back_inserter(report_.uris));
    report_.uris.erase(std::unique(report_.uris.begin(), report_.uris.end()), report_.uris.end());
    std::sort(report_.data_directories.begin(), report_.data_directories.end());
    report_.file_problems = report_.problems;
    std::stable_sort(report_.file_problems.begin(), report_.file_problems.end(),
                     [](const contract::FileProblem& a, const contract::FileProblem& b) { return a.path < b.path; });
    return std::move(report_);
  }

 private:
  // The source folder, open as given or opened now: its identity.
  Result<FolderIdentity> hold_source() {
    if (root_ < 0) {
      auto opened = open_folder(source_);
      if (!opened.ok()) {
        if (opened.error().kind == base::FailureKind::StorageFault) store_.note_process_failure();
        return err(std::move(opened).error().text);
      }
      own_root_ = std::move(opened->fd);
      root_ = own_root_.get();
      return opened->identity;
    }
    struct ::stat st;
    if (::fstat(root_, &st) != 0) return folder_failure(source_, errno);
    return identity_of(st);
  }

  // The failure of a folder that could not be opened or listed, the
  // process's when it is for want of descriptors or memory.
  Err<std::string> folder_failure(const std::string& path, int errnum) {
    if (for_want_of_process(errnum)) store_.note_process_failure();
    return err(std::string(kReadFolder) + path + ": " + base::os_error_text(errnum));
  }

  static void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  // The URI of every directory from each document's directory up to the
  // root, sorted.
  std::vector<std::string> document_dirs(const std::vector<std::string>& documents) const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const std::string& uri : documents) {
      size_t slash = uri.rfind('/');
      if (slash == std::string::npos) continue;
      std::string part = uri.substr(0, slash);
      while (part.compare(0, root_uri_.size(), root_uri_) == 0) {
        // Its ancestors were added with it.
        if (!seen.insert(part).second) break;
        out.push_back(part);
        if (part == root_uri_) break;
        slash = part.rfind('/');
        if (slash == std::string::npos) break;
        part.resize(slash);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Opens a folder below the source from the source's descriptor, without
  // following a link, into `dfd` and `folder`: false when it is left out
  // after all, another folder than its parent's listing found.
  Result<bool> open_pending(const PendingDir& dir, base::UniqueFd& dfd, FolderIdentity& folder) {
    dfd.reset(base::open_below(root_, dir.below, O_RDONLY | O_DIRECTORY));
    if (dfd.get() < 0) return folder_failure(dir.path, errno);
    struct ::stat st;
    if (::fstat(dfd.get(), &st) != 0) return folder_failure(dir.path, errno);
    folder = identity_of(st);
    return folder == dir.listed || !left_out(st, dir.parent.get(), dir.rel);
  }

  Status visit(const PendingDir& dir, std::vector<PendingDir>& stack) {
    // Every folder is reached from the source's descriptor: no link, not
    // even one swapped in above it since it was listed, leads elsewhere.
    base::UniqueFd dfd;
    FolderIdentity folder = dir.listed;
    if (dir.parent != nullptr) {
      HALVEX_TRY(const bool entered, open_pending(dir, dfd, folder));
      if (!entered) return {};
    }
    const int at = dir.parent != nullptr ? dfd.get() : root_;
    const auto lineage = std::make_shared<const Lineage>(Lineage{folder, dir.parent});
    HALVEX_TRY(std::vector<DirEntry> entries, read_entries(at, dir.path));
    const std::string dir_uri = dir.rel.empty() ? root_uri_ : root_uri_ + "/" + dir.rel;
    // Something that is no folder (an agent's file) where the mirror's folder
    // would be stays, and keeps out every file below it; a link counts as
    // no folder, as nothing is written through one. A folder held is one.
    base::UniqueFd mirror_dir = store_.fs().hold_directory(dir_uri);
    std::string kept_by = dir.kept_by;
    if (kept_by.empty() && mirror_dir.get() < 0) {
      if (auto st = store_.fs().metadata(dir_uri); st.ok() && !S_ISDIR(st->st_mode)) {
        kept_by = std::string(keeper(st->st_mode)) + dir_uri;
      }
    }
    std::vector<Step> steps = list_steps(at, dir, lineage, entries, kept_by, stack);
    if (!kept_by.empty()) {
      // Not even read: none of them can have a document.
      for (Step& step : steps) {
        if (step.kind != Step::Kind::Take) continue;
        step.kind = Step::Kind::Problem;
        step.reason = kUriCollision;
        step.detail = std::string(kUriKeptBy) + kept_by;
      }
    }
    own_paths_first(steps);
    mirror_dir_ = std::move(mirror_dir);
    made_dir_.reset();
    made_dir_sought_ = mirror_dir_.get() >= 0 || !kept_by.empty();
    mirror_dir_uri_ = dir_uri;
    // What the directory's files are checked against and filed under, found
    // once for all of them.
    stamped_ = stamps_->directory(dir_uri);
    entries_ = &entry_texts_[dir_uri];
    dir_claims_.clear();
    claims_ = dir.rel.find(kReplacementCharacter) != std::string::npos ? &lossy_claims_ : &dir_claims_;
    current_dir_ = &dir.path;
    return run_steps(at, steps);
  }

  static void add_problem(std::vector<Step>& steps, const std::string& rel, std::string_view reason,
                          std::optional<std::string> detail = {}) {
    Step& step = steps.emplace_back();
    step.rel = rel;
    step.reason = reason;
    step.detail = std::move(detail);
  }

  // The step that ends the walk at an entry that could not be looked at.
  static void add_failure(std::vector<Step>& steps, const std::string& path, int errnum) {
    Step& step = steps.emplace_back();
    step.kind = Step::Kind::Fail;
    step.error = std::string(kInspectEntry) + path + ": " + base::os_error_text(errnum);
    step.process = for_want_of_process(errnum);
  }

  // The steps of the directory's entries, in listing order; the directories
  // to walk go on `stack`. A failure to look at an entry ends the list.
  std::vector<Step> list_steps(int dfd, const PendingDir& dir, const std::shared_ptr<const Lineage>& lineage,
                               std::vector<DirEntry>& entries, const std::string& kept_by,
                               std::vector<PendingDir>& stack) {
    std::vector<Step> steps;
    for (DirEntry& e : entries) {
      const std::string path = (dir.path == "/" ? "" : dir.path) + "/" + e.name;
      struct ::stat st;
      // A folder is looked at for what it is, whatever is mounted there.
      const bool have_stat = e.type == DT_UNKNOWN || e.type == DT_DIR;
      if (have_stat) {
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          add_failure(steps, path, errno);
          break;
        }
        e.type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      const std::string rel = join_rel(dir.rel, e.name);
      if (e.type == DT_LNK) {
        add_problem(steps, rel, kSymlinkExcluded);
      } else if (e.type == DT_DIR) {
        PendingDir found{path, rel, dir.below.empty() ? e.name : dir.below + "/" + e.name, kept_by, lineage,
                         identity_of(st)};
        list_subdirectory(dfd, e.name, st, std::move(found), steps, stack);
      } else {
        list_file(dfd, e, path, rel, st, have_stat, steps);
      }
    }
    return steps;
  }

  // A directory found in the walk is walked later, unless it is left out.
  void list_subdirectory(int dfd, const std::string& name, const struct ::stat& st, PendingDir found,
                         std::vector<Step>& steps, std::vector<PendingDir>& stack) {
    const std::string& rel = found.rel;
    if (base::is_valid_utf8(name) && !name.empty()) {
      if (is_excluded(name)) {
        add_problem(steps, rel, kExcludedDirectory);
        return;
      }
      if (name.front() == '.') {
        add_problem(steps, rel, kHidden);
        return;
      }
    }
    // Walking a data directory would index its own mirror of the source,
    // one level deeper with every sync, and other principals' beside it; a
    // folder met below itself, the same without end.
    const Barred why = holds_service_manifest(dfd, name) ? Barred::DataDirectory : barred(st, found.parent.get());
    if (why != Barred::No) {
      add_problem(steps, rel, kExcludedDirectory);
      if (why == Barred::DataDirectory) report_.data_directories.push_back(rel);
      return;
    }
    stack.push_back(std::move(found));
  }

  // Why a folder is never entered: one of the data directory's (by its
  // identity), or one of `lineage`, its own ancestors.
  enum class Barred : uint8_t { No, DataDirectory, Ancestor };
  Barred barred(const struct ::stat& st, const Lineage* lineage) const {
    const FolderIdentity folder = identity_of(st);
    if (std::find(data_folders_.begin(), data_folders_.end(), folder) != data_folders_.end()) {
      return Barred::DataDirectory;
    }
    return in_lineage(lineage, folder) ? Barred::Ancestor : Barred::No;
  }

  // Whether the folder `st`, found where its parent's listing found
  // another, is left out after all; reported when it is.
  bool left_out(const struct ::stat& st, const Lineage* lineage, const std::string& rel) {
    const Barred why = barred(st, lineage);
    if (why == Barred::No) return false;
    report_.problem(rel, kExcludedDirectory);
    if (why == Barred::DataDirectory) report_.data_directories.push_back(rel);
    return true;
  }

  // A file to take, or the problem that keeps it out; `st` is its lstat
  // when `have_stat`, and is filled here when needed.
  void list_file(int dfd, const DirEntry& e, const std::string& path, const std::string& rel, struct ::stat& st,
                 bool have_stat, std::vector<Step>& steps) const {
    if (!base::is_valid_utf8(e.name) || e.name.empty()) return;
    if (e.name.front() == '.') {
      add_problem(steps, rel, kHidden);
      return;
    }
    if (!office_or_text(e.name)) {
      add_problem(steps, rel, kUnsupportedExtension);
      return;
    }
    // A regular file is measured on the opened descriptor; anything else
    // is looked at without being opened.
    if (e.type != DT_REG || have_stat) {
      if (!have_stat && ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (for_want_of_process(errno)) {
          add_failure(steps, path, errno);
        } else {
          add_problem(steps, rel, kReadFailed, "stat: " + base::os_error_text(errno));
        }
        return;
      }
      if (static_cast<uint64_t>(st.st_size) > kMaxBytes) {
        add_problem(steps, rel, kExceedsMaxBytes, too_large_detail(static_cast<uint64_t>(st.st_size)));
        return;
      }
      if (!S_ISREG(st.st_mode)) {
        add_problem(steps, rel, kReadFailed, std::string(kNotRegular));
        return;
      }
    }
    Step& step = steps.emplace_back();
    step.kind = Step::Kind::Take;
    step.rel = rel;
    step.name = e.name;
    step.own_path = is_text(e.name);
    step.uri = uri_of(rel, e.name);
  }

  std::string uri_of(const std::string& rel, std::string_view name) const {
    return root_uri_ + "/" + (is_text(name) ? rel : office_stem(rel, name) + ".md");
  }

  // A converted file that shares its URI with a file of that very path (a
  // "report.docx" beside a "report.md") waits until that file was taken, so
  // the file keeps the URI whichever name sorts first.
  static void own_paths_first(std::vector<Step>& steps) {
    if (std::none_of(steps.begin(), steps.end(),
                     [](const Step& s) { return s.kind == Step::Kind::Take && !s.own_path; })) {
      return;
    }
    std::unordered_map<std::string_view, size_t> own;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].kind == Step::Kind::Take && steps[i].own_path) own.emplace(steps[i].uri, i);
    }
    if (own.empty()) return;
    std::vector<std::pair<size_t, size_t>> keys(steps.size());  // (position, after)
    bool moved = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      keys[i] = {i, 0};
      if (steps[i].kind != Step::Kind::Take || steps[i].own_path) continue;
      auto it = own.find(steps[i].uri);
      if (it != own.end() && it->second > i) {
        keys[i] = {it->second, 1};
        moved = true;
      }
    }
    if (!moved) return;
    std::vector<size_t> order(steps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<Step> sorted;
    sorted.reserve(steps.size());
    for (size_t i : order) sorted.push_back(std::move(steps[i]));
    steps = std::move(sorted);
  }

  // Reports and takes the steps in order; the files are read ahead in
  // batches, and nothing is written before its turn.
  Status run_steps(int dfd, std::vector<Step>& steps) {
    std::vector<Step*> files;
    for (Step& step : steps) {
      if (step.kind == Step::Kind::Take) files.push_back(&step);
    }
    size_t first = 0;  // of the batch
    const std::function<void(size_t)> read = [&](size_t k) {
      Step& file = *files[first + k];
      // What a read throws (no memory left) is the walk's to throw, in the
      // file's turn, never a reader thread's end.
      try {
        file.content = load(dfd, file.name, file.rel);
      } catch (...) {
        file.content = Loaded{};
        file.content.thrown = std::current_exception();
      }
    };
    size_t taken = 0;
    for (size_t begin = 0; begin < steps.size();) {
      // The steps up to the last file of the next batch.
      first = taken;
      const size_t count = std::min(kReadAheadFiles, files.size() - first);
      size_t end = begin;
      for (size_t seen = 0; end < steps.size() && (seen < count || steps[end].kind != Step::Kind::Take); ++end) {
        if (steps[end].kind == Step::Kind::Take) ++seen;
      }
      Helpers* shared = nullptr;
      if (count >= kMinSharedBatch) {
        if (!helpers_) helpers_.emplace(base::parallel_width() - 1);
        shared = &*helpers_;
        shared->start(count, read);
      }
      BatchEnd batch_end(shared);
      for (size_t i = begin; i < end; ++i) {
        Step& step = steps[i];
        switch (step.kind) {
          case Step::Kind::Problem:
            report_.problem(step.rel, step.reason, std::move(step.detail));
            break;
          case Step::Kind::Fail:
            if (step.process) store_.note_process_failure();
            return err(std::move(step.error));
          case Step::Kind::Take: {
            if (shared != nullptr) {
              shared->finish(taken - first);
            } else {
              read(taken - first);
            }
            ++taken;
            HALVEX_TRY_VOID(take(step.name, step.rel, step.content));
            step.content = Loaded{};
            break;
          }
        }
      }
      begin = end;
    }
    return {};
  }

  // Opens, measures and (up to kReadAheadBytes) reads and hashes one file;
  // touches nothing but its result, so it runs on any thread.
  Loaded load(int dfd, const std::string& name, const std::string& rel) const {
    Loaded out;
    auto fail = [&](std::string_view reason, std::optional<std::string> detail) {
      out.failed = true;
      out.reason = reason;
      out.detail = std::move(detail);
      out.fd = base::UniqueFd();
      return std::move(out);
    };
    const auto failed_open = [&](int errnum) {
      out.process = for_want_of_process(errnum);
      return fail(kReadFailed, "open: " + base::os_error_text(errnum));
    };
    out.fd = base::UniqueFd(
        base::open_file_at(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (out.fd.get() < 0) return failed_open(errno);
    struct ::stat opened;
    if (::fstat(out.fd.get(), &opened) != 0) return failed_open(errno);
    if (!S_ISREG(opened.st_mode)) return fail(kReadFailed, std::string(kNotRegular));
    if (static_cast<uint64_t>(opened.st_size) > kMaxBytes) {
      return fail(kExceedsMaxBytes, too_large_detail(static_cast<uint64_t>(opened.st_size)));
    }
    out.converted = !is_text(name);
    out.uri = uri_of(rel, name);
    // Names listed from a directory make valid URIs but for these characters.
    if (out.uri.find_first_of("#?\\") != std::string::npos) {
      if (auto parsed = pellor::PellorUri::parse(out.uri); !parsed.ok()) return fail(kReadFailed, parsed.error());
    }
    // A mirror deeper than its source may take a path the file system
    // cannot: that file alone is left out.
    const std::string_view path = std::string_view(out.uri).substr(pellor::kScheme.size() - 1);
    if (Status fits = store_.fs().fits(out.uri, path); !fits.ok()) return fail(kReadFailed, fits.error());
    // A directory new to the mirror holds no document to check.
    if (!out.converted && mirror_dir_.get() >= 0) out.mirror = stamps::stamp_at(mirror_dir_.get(), name);
    out.size = static_cast<size_t>(opened.st_size);
    if (out.size > kReadAheadBytes) return out;
    if (!read_open_file(out)) return out;
    if (!out.converted && out.valid_utf8) {
      out.entry = overview::file_entry_text(name, out.bytes);
      out.links = relations::links_of(out.uri, out.bytes, out.hash);
      // Only a file new to the mirror is surely written; another is most
      // often unchanged, and its turn finds out.
      if (!out.mirror) out.prepared = LexicalIndex::prepare(out.uri, out.bytes);
    }
    return out;
  }

  // Reads and hashes the file open in `l` and closes it; false when that
  // gave a problem (recorded in `l`).
  static bool read_open_file(Loaded& l) {
    // One read serves both the hash and the conversion, so the text stored
    // is always the content whose hash is recorded.
    int e = read_capped(l.fd.get(), l.size, l.bytes);
    l.fd = base::UniqueFd();
    if (e != 0) {
      l.failed = true;
      l.process = for_want_of_process(e);
      l.reason = kReadFailed;
      l.detail = "read: " + base::os_error_text(e);
      return false;
    }
    if (l.bytes.size() > kMaxBytes) {
      l.failed = true;
      l.reason = kExceedsMaxBytes;
      l.detail = too_large_detail(l.bytes.size());
      return false;
    }
    l.hash = base::sha256_hex(l.bytes);
    l.valid_utf8 = base::is_valid_utf8(l.bytes);
    return true;
  }

  Result<std::vector<DirEntry>> read_entries(int dfd, const std::string& path) {
    int dup = ::dup(dfd);
    if (dup < 0) return folder_failure(path, errno);
    DIR* d = ::fdopendir(dup);
    if (!d) {
      int e = errno;
      ::close(dup);
      return folder_failure(path, e);
    }
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        int code = errno;
        ::closedir(d);
        if (code != 0) return folder_failure(path, code);
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), e->d_type});
    }
    // The platform's order is arbitrary; name order keeps reports and the
    // winner of two files mapped to one URI stable.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  static std::string too_large_detail(uint64_t size) {
    return std::to_string(size) + " > " + std::to_string(kMaxBytes);
  }

  // The Markdown of the converted file `name` (at `rel`), or none when that
  // is a file problem, reported.
  std::optional<std::string> markdown_of(const std::string& name, const std::string& rel, const std::string& bytes) {
    auto md = office::is_office(name) ? office::to_markdown(name, bytes) : binary_office::to_markdown(name, bytes);
    if (!md.ok()) {
      report_.problem(rel, kParseFailed, md.error());
      return std::nullopt;
    }
    // Its Markdown is the document: no larger than a document is read.
    if (md->size() > kMaxBytes) {
      report_.problem(rel, kExceedsMaxBytes, std::string(kMarkdownSize) + too_large_detail(md->size()));
      return std::nullopt;
    }
    return std::move(md).value();
  }

  Status take(const std::string& name, const std::string& rel, Loaded& file) {
    if (file.thrown) std::rethrow_exception(file.thrown);
    if (!file.failed && file.fd.get() >= 0) read_open_file(file);
    if (file.failed && file.process) {
      // Not the file's trouble: the sync is tried again once it passes,
      // rather than leaving out a document it would forget.
      store_.note_process_failure();
      const std::string& dir = *current_dir_;
      return err(std::string(kReadFile) + (dir == "/" ? "" : dir) + "/" + name + ": " + file.detail.value_or(""));
    }
    if (file.failed) {
      report_.problem(rel, file.reason, std::move(file.detail));
      return {};
    }
    std::string& uri = file.uri;
    std::string& bytes = file.bytes;
    const bool converted = file.converted;
    if (auto kept = claims_->find(uri); kept != claims_->end()) {
      report_.problem(rel, kUriCollision, std::string(kUriKeptBy) + kept->second);
      return {};
    }
    // Unchanged only where what was stored for it is still there: its
    // digest, its entry in the id map and a file at its mirror's place (a
    // stopped removal may have taken the file and either map's entry but
    // not the other's). A file there that another program changed stays as
    // it stands, left to the relation rebuild, which indexes it again.
    if (store_.content_hash_known(uri, file.hash) && store_.lists(uri) && mirror_file_there(uri, file)) {
      // A text file is stored as it is, so these are the mirror's bytes,
      // unless another program changed the mirror since.
      const bool held = !converted && file.valid_utf8 && mirror_holds(uri, bytes, file.hash, file.mirror);
      claims_->emplace(uri, rel);
      if (!converted && file.valid_utf8) {
        remember(uri, bytes, std::move(file.entry));
        if (held) know(uri, bytes, file.hash, std::move(file.links));
      }
      report_.uris.push_back(uri);
      report_.indexed_uris.push_back(std::move(uri));
      ++report_.unchanged;
      return {};
    }
    std::string text;
    if (converted) {
      std::optional<std::string> md = markdown_of(name, rel, bytes);
      if (!md) return {};
      text = std::move(*md);
    } else {
      if (!file.valid_utf8) {
        report_.problem(rel, kReadFailed, std::string(office::kInvalidUtf8));
        return {};
      }
      text = std::move(bytes);
    }
    // Never written through a link, nor over anything but a file.
    if (const mode_t type = held_type(uri)) return kept_out(rel, uri, type);
    claims_->emplace(uri, rel);
    if (journal_ != nullptr) HALVEX_TRY_VOID(journal_->note(uri));
    HALVEX_TRY_VOID(gate_.check(uri));
    HALVEX_TRY_VOID(store_.put_document(uri, text, std::string(kContextType), ids::kDocumentLevel,
                                        file.prepared.get()));
    if (!made_dir_sought_) {
      made_dir_sought_ = true;
      made_dir_ = store_.fs().hold_directory(mirror_dir_uri_);
    }
    HALVEX_TRY_VOID(gate_.check("hash " + uri));
    HALVEX_TRY_VOID(store_.record_content_hash(uri, file.hash));
    if (converted) {
      remember(uri, text);
      know(uri, text, base::sha256_hex(text), std::nullopt);
    } else {
      remember(uri, text, std::move(file.entry));
      stamp(uri, file.hash);
      know(uri, text, file.hash, std::move(file.links));
    }
    report_.uris.push_back(uri);
    report_.indexed_uris.push_back(std::move(uri));
    ++report_.indexed;
    return {};
  }

  // Keeps the overview entry of the document `uri` of the directory being
  // walked; `made` is the entry when it was made ahead.
  void remember(const std::string& uri, std::string_view text, std::optional<std::string> made = std::nullopt) {
    std::string name = uri.substr(uri.rfind('/') + 1);
    std::string entry = made ? std::move(*made) : overview::file_entry_text(name, text);
    if (entry_bytes_ + entry.size() > kEntryTextBudget) return;
    entry_bytes_ += entry.size();
    entries_->insert_or_assign(std::move(name), std::move(entry));
  }

  // The mirror's text of `uri` is `text` (hex SHA-256 `digest`): tells the
  // relation rebuild its links, so it need not read the file back.
  void know(const std::string& uri, std::string_view text, const std::string& digest,
            std::optional<relations::DocumentLinks> made) {
    report_.known.insert_or_assign(uri, made ? std::move(*made) : relations::links_of(uri, text, digest));
  }

  // The file whose document's place an entry of `type` holds (an agent's
  // folder, a link, a FIFO...), which the walk keeps: a problem, and no
  // document (one stored before is forgotten with the others that went).
  Status kept_out(const std::string& rel, const std::string& uri, mode_t type) {
    report_.problem(rel, kUriCollision, std::string(kUriKeptBy) + std::string(keeper(type)) + uri);
    return {};
  }

  // The documents the sync deletes once the walk is done, sorted: those the
  // resource owned, or a stopped run of its sync noted, that the walk no
  // longer produces.
  std::vector<std::string> left_out() const {
    if (journal_ == nullptr) return {};
    // Each list is sorted already (the walk's by run(), before this), so
    // that what goes is told without sorting every URI again.
    const std::vector<std::string>& produced = report_.indexed_uris;
    const std::vector<std::string> noted = journal_->noted();
    std::vector<std::string> out;
    for (const std::vector<std::string>* earlier : {&noted, &journal_->owned()}) {
      std::set_difference(earlier->begin(), earlier->end(), produced.begin(), produced.end(),
                          std::back_inserter(out));
    }
    sort_unique(out);
    return out;
  }

  // Whether a regular file stands at the mirror's place of `file`'s
  // document, a link there not followed.
  bool mirror_file_there(const std::string& uri, const Loaded& file) const {
    // A text file's reader stamped it already: a stamp is a regular file's.
    if (file.mirror) return true;
    if (!file.converted && mirror_dir_.get() >= 0) return false;
    if (mirror_dir_.get() >= 0) {
      struct ::stat st;
      const std::string name = uri.substr(uri.rfind('/') + 1);
      return ::fstatat(mirror_dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    auto st = store_.fs().metadata(uri);
    return st.ok() && S_ISREG(st->st_mode);
  }

  // The mirror's folder of the walked directory as the writer finds it:
  // held since the walk came in, or since a write made it; -1 when neither.
  int writers_dir() const { return mirror_dir_.get() >= 0 ? mirror_dir_.get() : made_dir_.get(); }

  // What stands at the mirror's place of `uri` (of the walked directory)
  // that is no regular file: its type, or 0.
  mode_t held_type(const std::string& uri) const {
    const int dir = writers_dir();
    if (dir < 0) return overview::held_type(store_.fs(), uri);
    struct ::stat st;
    const std::string name = uri.substr(uri.rfind('/') + 1);
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return 0;
    return st.st_mode & S_IFMT;
  }

  // Stamps the mirror's file of `uri`, just written with `digest`.
  void stamp(const std::string& uri, const std::string& digest) {
    const int dir = writers_dir();
    const std::string name = uri.substr(uri.rfind('/') + 1);
    if (auto now = dir >= 0 ? stamps::stamp_at(dir, name) : stamps::stamp_of(store_.fs(), uri)) {
      stamps_->set(uri, *now, digest);
    } else {
      stamps_->erase(uri);
    }
  }

  // Whether the mirror's file of a document found unchanged still holds
  // `bytes`: by its stamp `now` when it stands as the last sync left it, else
  // by reading it (after the stamp was taken, so that a change while it is
  // read shows at the next sync). A file that differs is left to the
  // relation rebuild, which reads it and has it indexed again.
  bool mirror_holds(const std::string& uri, std::string_view bytes, const std::string& digest,
                    const std::optional<stamps::FileStamp>& now) {
    const std::string name = uri.substr(uri.rfind('/') + 1);
    if (const std::string* stamped = stamps::MirrorStamps::unchanged(stamped_, name, now);
        stamped != nullptr && *stamped == digest) {
      return true;
    }
    stamps_->erase(uri);
    if (!now) return false;
    // The document's own file: a link there, wherever it leads, is not it.
    std::string buffer;
    auto held = store_.fs().read_document_into(uri, buffer, bytes.size());
    if (!held.ok() || *held != bytes) return false;
    stamps_->set(uri, *now, digest);
    return true;
  }

  Store& store_;
  const std::string source_;
  const std::string root_uri_;
  base::UniqueFd mirror_dir_;  // the mirror's directory of the directory being walked, if it exists
  // The same once the first write into a folder new to the mirror made it:
  // the writer's alone (the threads reading ahead see mirror_dir_), so that
  // the rest of the folder's files are looked at through it, not each found
  // again from the root.
  base::UniqueFd made_dir_;
  bool made_dir_sought_ = false;
  std::string mirror_dir_uri_;
  stamps::MirrorStamps own_stamps_{""};
  stamps::MirrorStamps* stamps_;
  journal::WalkJournal* journal_;
  const WriteGate& gate_;
  const std::vector<FolderIdentity> data_folders_;
  // The source folder: given, or opened by the walk (own_root_).
  int root_;
  base::UniqueFd own_root_;
  const std::string* current_dir_ = nullptr;  // the path of the directory being walked
  // The URIs documents were stored or found under, with the file each came
  // from: of the directory being walked, and of every directory whose text
  // may be another's.
  std::unordered_map<std::string, std::string> dir_claims_;
  std::unordered_map<std::string, std::string> lossy_claims_;
  std::unordered_map<std::string, std::string>* claims_ = &dir_claims_;
  // Of the directory being walked: its files' stamps, and their overview
  // entries.
  const stamps::MirrorStamps::Directory* stamped_ = nullptr;
  std::unordered_map<std::string, std::string>* entries_ = nullptr;
  IngestReport report_;
  overview::EntryTexts entry_texts_;
  size_t entry_bytes_ = 0;
  // Declared last, so that its threads are gone before anything they touch.
  std::optional<Helpers> helpers_;
};

}  // namespace

void IngestReport::problem(std::string path, std::string_view reason, std::optional<std::string> detail) {
  problems.push_back(contract::FileProblem{std::move(path), std::string(reason), std::move(detail)});
}

bool holds_service_manifest(int dfd, const std::string& name) {
  struct ::stat st;
  const std::string manifest = name + "/" + std::string(partition::kServiceManifestName);
  return ::fstatat(dfd, manifest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool for_want_of_process(int errnum) { return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM; }

std::vector<FolderIdentity> data_folders(const Store& store) {
  std::vector<FolderIdentity> out;
  // Found from the partition's held folder: wherever its path leads now.
  for (const base::FolderIdentity& held : store.partition().data_folders()) {
    out.push_back({static_cast<dev_t>(held.device), static_cast<ino_t>(held.inode)});
  }
  return out;
}

Result<OpenFolder, base::Failure> open_folder(const std::string& folder) {
  const auto failed = [&](int errnum) -> Err<base::Failure> {
    if (errnum == ENOENT || errnum == ENOTDIR) return Err{base::Failure{{}, std::string(kNotADirectory) + folder}};
    return Err{base::Failure{for_want_of_process(errnum) ? base::FailureKind::StorageFault : base::FailureKind::Unknown,
                             std::string(kReadFolder) + folder + ": " + base::os_error_text(errnum)}};
  };
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return failed(errno);
  OpenFolder out;
  out.real = resolved;
  std::free(resolved);
  out.fd.reset(base::open_without_links(out.real, O_RDONLY | O_DIRECTORY));
  if (out.fd.get() < 0) return failed(errno);
  struct ::stat st;
  if (::fstat(out.fd.get(), &st) != 0) return failed(errno);
  out.identity = identity_of(st);
  return out;
}

std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool office_or_text(std::string_view name) { return is_text(name) || office::is_office(name) || office::is_legacy(name); }

std::string office_stem(std::string_view rel, std::string_view name) {
  std::string suffix = "." + std::string(extension(name));
  if (rel.size() >= suffix.size() && rel.substr(rel.size() - suffix.size()) == suffix) {
    return std::string(rel.substr(0, rel.size() - suffix.size()));
  }
  return std::string(rel);
}

Result<IngestReport> ingest_local_dir_with_report(Store& store, const std::string& source_dir,
                                                  const std::string& storage_name, const WriteGate& gate,
                                                  stamps::MirrorStamps* stamps, journal::WalkJournal* journal,
                                                  int source_fd) {
  return Walk(store, source_dir, storage_name, gate, stamps, journal, source_fd).run();
}

}  // namespace halvex::ingest
