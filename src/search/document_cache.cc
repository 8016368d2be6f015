// The document cache of search (declared in retrieval.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/parallel.h"
#include "base/text.h"
#include "search/retrieval.h"

namespace halvex::retrieval {
namespace {

// What identifies one version of a file without reading it.
struct Signature {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;

  Signature() = default;
  explicit Signature(const struct ::stat& st)
      : dev(st.st_dev),
        ino(st.st_ino),
        size(st.st_size),
        mtime_sec(st.st_mtim.tv_sec),
        mtime_nsec(st.st_mtim.tv_nsec),
        ctime_sec(st.st_ctim.tv_sec),
        ctime_nsec(st.st_ctim.tv_nsec) {}
  friend bool operator==(const Signature&, const Signature&) = default;
};

size_t footprint(const DocumentAnalysis& a) {
  return sizeof(DocumentAnalysis) + sizeof(TextAnalysis) + a.content.capacity() + a.id.capacity() +
         a.source.source_id.capacity() + a.source.revision_or_digest.capacity() +
         (a.source.locator ? a.source.locator->capacity() : 0) + a.lowered_uri.capacity() + a.text->lowered.capacity() +
         a.text->counts.memory_bytes();
}

struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Directories (relative to the root) already seen, during one walk, to be
// real directories or not.
struct DocumentCache::DirectoryMap : std::unordered_map<std::string, bool, PathHash, std::equal_to<>> {};
using DirectoryMap = DocumentCache::DirectoryMap;

namespace {

// Stats `rel` below the root when it is a regular file reached through real
// directories only: anything else is left to the file system's own checks.
bool stat_plain_file(int root_fd, const std::string& rel, DirectoryMap& directories, struct ::stat& st) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string_view dir(rel.data(), slash);
    auto known = directories.find(dir);
    if (known == directories.end()) {
      const std::string dir_text(dir);
      const bool real =
          ::fstatat(root_fd, dir_text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      known = directories.emplace(dir_text, real).first;
    }
    if (!known->second) return false;
  }
  return ::fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The URI's path below the partition's root; empty when it has none.
std::string relative_path(std::string_view uri) {
  auto parsed = pellor::PellorUri::parse(uri);
  if (!parsed.ok()) return {};
  std::string_view rel = parsed->path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return std::string(rel);
}

}  // namespace

struct DocumentCache::Partition {
  struct Entry {
    std::string path;  // below the partition's root
    Signature signature;
    // The change time was kSettleMs old when the file was last read.
    bool settled = false;
    std::shared_ptr<const DocumentAnalysis> analysis;
    size_t bytes = 0;
    uint64_t pass = 0;
  };

  std::mutex mu;  // held by a walk for its whole length
  std::unordered_map<std::string, Entry> entries;
  uint64_t pass = 0;
  std::atomic<size_t> bytes{0};
  uint64_t last_used = 0;  // under Impl::mu
  uint64_t changes = 0;    // entries added or dropped so far

  void drop(Impl& impl, std::unordered_map<std::string, Entry>::iterator it);
};

struct DocumentCache::Impl {
  const base::Clock* clock;
  size_t budget;
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> documents{0};
  mutable std::mutex mu;
  std::map<std::string, std::unique_ptr<Partition>> partitions;  // by PellorFs root
  uint64_t uses = 0;  // under mu

  // Empties the partitions used longest ago, other than `current` and those
  // being walked, until `need` more bytes fit or none is left.
  bool make_room(const Partition* current, size_t need);
};

void DocumentCache::Partition::drop(Impl& impl, std::unordered_map<std::string, Entry>::iterator it) {
  impl.bytes -= it->second.bytes;
  bytes -= it->second.bytes;
  --impl.documents;
  entries.erase(it);
  ++changes;
}

bool DocumentCache::Impl::make_room(const Partition* current, size_t need) {
  const auto fits = [&] { return bytes.load() + need <= budget; };
  if (fits()) return true;
  if (need > budget) return false;
  std::vector<std::pair<uint64_t, Partition*>> others;
  {
    std::lock_guard<std::mutex> guard(mu);
    for (auto& [root, p] : partitions) {
      if (p.get() != current && p->bytes.load() > 0) others.emplace_back(p->last_used, p.get());
    }
  }
  std::sort(others.begin(), others.end());
  for (auto& [used, p] : others) {
    if (fits()) break;
    std::unique_lock<std::mutex> walk(p->mu, std::try_to_lock);
    if (!walk.owns_lock()) continue;
    while (!p->entries.empty()) p->drop(*this, p->entries.begin());
  }
  return fits();
}

struct DocumentCache::Pass::State {
  DocumentCache* cache;
  const pellor::PellorFs* fs;
  Partition* partition;
  std::unique_lock<std::mutex> lock;
  // Entries marked as seen by this walk.
  size_t seen = 0;
  // The partition's root, opened for this walk only.
  int root_fd = -1;
  DirectoryMap directories;
};

DocumentCache::DocumentCache(const base::Clock& clock, size_t byte_budget) : impl_(std::make_unique<Impl>()) {
  impl_->clock = &clock;
  impl_->budget = byte_budget;
}

DocumentCache::~DocumentCache() = default;

DocumentCache& DocumentCache::shared() {
  static DocumentCache cache;
  return cache;
}

size_t DocumentCache::documents() const { return impl_->documents.load(); }
size_t DocumentCache::bytes() const { return impl_->bytes.load(); }

DocumentCache::Pass DocumentCache::begin(const pellor::PellorFs& fs) {
  Partition* partition;
  {
    std::lock_guard<std::mutex> guard(impl_->mu);
    auto& slot = impl_->partitions[fs.root()];
    if (!slot) slot = std::make_unique<Partition>();
    partition = slot.get();
    partition->last_used = ++impl_->uses;
  }
  return Pass(*this, fs, partition);
}

DocumentCache::Pass::Pass(DocumentCache& cache, const pellor::PellorFs& fs, Partition* partition)
    : state_(std::make_unique<State>()) {
  state_->cache = &cache;
  state_->fs = &fs;
  state_->partition = partition;
  state_->lock = std::unique_lock<std::mutex>(partition->mu);
  state_->root_fd = ::open(fs.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ++partition->pass;
}

DocumentCache::Pass::Pass(Pass&&) noexcept = default;

DocumentCache::Pass::~Pass() {
  if (state_ && state_->root_fd >= 0) ::close(state_->root_fd);
}

// What a walk learned of one document, before the cache is changed: the
// answer and what to do with the document's entry.
struct DocumentCache::Pass::Loaded {
  enum class Action { Keep, Forget, Refresh, Replace };
  Result<std::shared_ptr<const DocumentAnalysis>> answer = Err{std::string()};
  Action action = Action::Forget;
  // The entry found, valid while the partition's changes stay as counted.
  Partition::Entry* entry = nullptr;
  uint64_t changes = 0;
  std::string path;  // for a new entry
  Signature signature;
  bool settled = false;
};

DocumentCache::Pass::Loaded DocumentCache::Pass::load(const std::string& uri, DirectoryMap& directories) const {
  using Action = Loaded::Action;
  Partition& part = *state_->partition;
  const pellor::PellorFs& fs = *state_->fs;
  Loaded out;
  out.changes = part.changes;
  // The road without the cache: read and analyse, and forget the entry.
  const auto read_through = [&]() -> Loaded {
    out.action = Action::Forget;
    auto bytes = fs.read(uri);
    out.answer = bytes.ok() ? Result<std::shared_ptr<const DocumentAnalysis>>(
                                  DocumentAnalysis::of(uri, base::from_utf8_lossy(*bytes)))
                            : Err{std::move(bytes).error()};
    return std::move(out);
  };

  if (state_->root_fd < 0) return read_through();
  const auto it = part.entries.find(uri);
  Partition::Entry* entry = it == part.entries.end() ? nullptr : &it->second;
  out.entry = entry;
  // A kept entry knows its path; a new one is parsed (and anything the parser
  // refuses is the file system's to answer).
  if (entry == nullptr) {
    out.path = relative_path(uri);
    if (out.path.empty()) return read_through();
  }
  // Taken before the stat: a file counts as settled only if it was already
  // old before anything below could have seen it.
  const unsigned __int128 now = state_->cache->impl_->clock->now_unix_ns();
  struct ::stat st;
  if (!stat_plain_file(state_->root_fd, entry != nullptr ? entry->path : out.path, directories, st)) {
    return read_through();
  }
  out.signature = Signature(st);
  if (entry != nullptr && entry->settled && entry->signature == out.signature) {
    out.action = Action::Keep;
    out.answer = entry->analysis;
    return out;
  }

  // Read after the stat: a change in between makes the kept signature older
  // than the text, which the next search sees as a change.
  auto bytes = fs.read(uri);
  if (!bytes.ok()) {
    out.action = Action::Forget;
    out.answer = Err{std::move(bytes).error()};
    return out;
  }
  std::string content = base::from_utf8_lossy(*bytes);
  const unsigned __int128 changed = st.st_ctim.tv_sec < 0 ? 0
                                    : static_cast<unsigned __int128>(st.st_ctim.tv_sec) * 1000000000u +
                                          static_cast<unsigned __int128>(st.st_ctim.tv_nsec);
  out.settled = now > changed && now - changed >= static_cast<unsigned __int128>(kSettleMs) * 1000000u;
  if (entry != nullptr && entry->analysis->content == content) {
    out.action = Action::Refresh;
    out.answer = entry->analysis;
    return out;
  }
  out.action = Action::Replace;
  if (entry != nullptr) out.path = entry->path;
  out.answer = DocumentAnalysis::of(uri, std::move(content));
  return out;
}

Result<std::shared_ptr<const DocumentAnalysis>> DocumentCache::Pass::commit(const std::string& uri, Loaded loaded) {
  using Action = Loaded::Action;
  Partition& part = *state_->partition;
  Impl& impl = *state_->cache->impl_;
  // The entry as found by the load, or found again when entries have come or
  // gone since.
  Partition::Entry* entry = loaded.entry;
  if (loaded.changes != part.changes) {
    auto it = part.entries.find(uri);
    entry = it == part.entries.end() ? nullptr : &it->second;
  }
  // An entry replaced since the load (the same document asked for twice)
  // no longer holds the loaded text.
  const bool same_entry = entry != nullptr && loaded.answer.ok() && entry->analysis == *loaded.answer;
  if ((loaded.action == Action::Keep || loaded.action == Action::Refresh) && !same_entry) {
    loaded.action = Action::Replace;
  }
  const auto mark_seen = [&](Partition::Entry& e) {
    if (e.pass != part.pass) {
      e.pass = part.pass;
      ++state_->seen;
    }
  };
  switch (loaded.action) {
    case Action::Keep:
      mark_seen(*entry);
      break;
    case Action::Refresh:
      entry->signature = loaded.signature;
      entry->settled = loaded.settled;
      mark_seen(*entry);
      break;
    case Action::Forget:
    case Action::Replace:
      if (entry != nullptr) {
        if (entry->pass == part.pass) --state_->seen;
        part.drop(impl, part.entries.find(uri));
      }
      if (loaded.action == Action::Forget) break;
      // A load that found an entry (since replaced) did not keep its path.
      if (loaded.path.empty()) loaded.path = relative_path(uri);
      if (loaded.path.empty()) break;
      const auto& analysis = *loaded.answer;
      const size_t bytes_needed = footprint(*analysis) + sizeof(Partition::Entry) + 2 * uri.size();
      if (!impl.make_room(&part, bytes_needed)) break;
      impl.bytes += bytes_needed;
      part.bytes += bytes_needed;
      ++impl.documents;
      part.entries.emplace(uri, Partition::Entry{std::move(loaded.path), loaded.signature, loaded.settled, analysis,
                                                 bytes_needed, part.pass});
      ++part.changes;
      ++state_->seen;
      break;
  }
  return std::move(loaded.answer);
}

Result<std::shared_ptr<const DocumentAnalysis>> DocumentCache::Pass::analyze(const std::string& uri) {
  return commit(uri, load(uri, state_->directories));
}

std::vector<Result<std::shared_ptr<const DocumentAnalysis>>> DocumentCache::Pass::analyze_all(
    const std::vector<const std::string*>& uris) {
  // Loaded on several threads, the entries only read meanwhile (find counts
  // as a read); then the cache changed here, in order.
  std::vector<Loaded> loaded(uris.size());
  base::parallel_parts(uris.size(), kParallelPart, [&](size_t begin, size_t end) {
    DirectoryMap directories;
    for (size_t i = begin; i < end; ++i) loaded[i] = load(*uris[i], directories);
  });
  std::vector<Result<std::shared_ptr<const DocumentAnalysis>>> out;
  out.reserve(uris.size());
  for (size_t i = 0; i < uris.size(); ++i) out.push_back(commit(*uris[i], std::move(loaded[i])));
  return out;
}

void DocumentCache::Pass::complete_full_walk() {
  Partition& part = *state_->partition;
  Impl& impl = *state_->cache->impl_;
  if (state_->seen == part.entries.size()) return;
  for (auto it = part.entries.begin(); it != part.entries.end();) {
    const auto next = std::next(it);
    if (it->second.pass != part.pass) part.drop(impl, it);
    it = next;
  }
}

}  // namespace halvex::retrieval
