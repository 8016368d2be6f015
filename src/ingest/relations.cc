#include "ingest/relations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "base/fd_io.h"
#include "base/hash.h"
#include "base/parallel.h"
#include "base/text.h"
#include "contract/json.h"
#include "storage/ids.h"

namespace halvex::relations {
namespace {

// Overview and abstract files summarise a directory; their links are not the
// documents' own.
bool is_generated_summary(std::string_view uri) {
  return uri.ends_with(ids::kOverviewSuffix) || uri.ends_with(ids::kAbstractSuffix);
}

bool same_link(const contract::EvidenceRelation& a, const contract::EvidenceRelation& b) {
  return a.from_id == b.from_id && a.relation == b.relation && a.to_id == b.to_id;
}

}  // namespace

std::string set_uri(std::string_view resource_id) {
  std::string uri(kRelationsDir);
  uri += '/';
  uri += base::sha256_hex(resource_id);
  uri += ".json";
  return uri;
}

std::vector<std::string> markdown_targets(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("](", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find(')', open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view candidate = base::trim(text.substr(open + 2, close - open - 2));
    if (!candidate.empty()) out.emplace_back(candidate.substr(0, candidate.find('#')));
    pos = close + 1;
  }
  return out;
}

std::optional<std::string> resolve_target(std::string_view source_uri, std::string_view target) {
  if (target.starts_with(pellor::kScheme)) return std::string(target);
  if (target.find("://") != std::string_view::npos) return std::nullopt;
  if (target.empty() || target.front() == '/' || target.front() == '#') return std::nullopt;
  const size_t last = source_uri.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  // The source's directory, one segment per "/"-separated piece ("pellor:",
  // "", the scope, ...); pieces of the target are added or taken away.
  std::string out(source_uri.substr(0, last));
  size_t segments = static_cast<size_t>(std::count(out.begin(), out.end(), '/')) + 1;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view piece = target.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // "pellor:", "", the scope and one more: never climb above a scope's
      // first level.
      if (segments < 4) return std::nullopt;
      out.resize(out.rfind('/'));
      --segments;
      continue;
    }
    out += '/';
    out += piece;
    ++segments;
  }
  return out;
}

DocumentLinks links_of(const std::string& uri, std::string_view text, std::string digest) {
  DocumentLinks out;
  out.digest = digest.empty() ? base::sha256_hex(text) : std::move(digest);
  for (const auto& target : markdown_targets(text)) {
    if (auto to = resolve_target(uri, target)) out.targets.push_back(std::move(*to));
  }
  return out;
}

namespace {

// A document's links read back from disk, nothing (missing, a summary), or
// the failure of its read.
struct ReadLinks {
  enum class State : uint8_t { Missing, Failed, Read } state = State::Missing;
  std::string error;
  DocumentLinks links;
};

ReadLinks read_links(const pellor::PellorFs& fs, const std::string& uri) {
  ReadLinks out;
  auto bytes = fs.read(uri);
  if (!bytes.ok()) {
    // A file too large to be a document, put there by another program,
    // links to nothing: the index passes over it too.
    if (!pellor::is_not_found(bytes.error()) && bytes.error().fault != pellor::ReadFault::TooLarge) {
      out.state = ReadLinks::State::Failed;
      out.error = std::move(bytes).error();
    }
    return out;
  }
  out.state = ReadLinks::State::Read;
  if (base::is_valid_utf8(*bytes)) {
    out.links = links_of(uri, *bytes);
  } else {
    out.links = links_of(uri, base::from_utf8_lossy(*bytes));
  }
  return out;
}

// One piece of what the set follows from, its length first, so that no two
// sequences of pieces read the same.
void add_input(std::string& out, std::string_view piece) {
  char length[24];
  const char* end = std::to_chars(length, length + sizeof length, piece.size()).ptr;
  out.append(length, static_cast<size_t>(end - length));
  out += ':';
  out += piece;
}

// Documents are taken a batch at a time, those to read back read on a few
// threads, and taken in order, so the set is the one a single pass gives.
constexpr size_t kBatch = 1024;
constexpr size_t kPerThread = 64;

// The documents a set is made of, in order, with their links.
using TakenLinks = std::vector<std::pair<const std::string*, const DocumentLinks*>>;

// Writes the resource's relation set: a relation per link of the documents
// taken, up to the cap, sorted, without repeats.
Status write_set(pellor::PellorFs& fs, std::string_view resource_id, const TakenLinks& taken) {
  std::vector<contract::EvidenceRelation> gathered;
  for (const auto& [uri, links] : taken) {
    if (links->targets.empty()) continue;
    contract::EvidenceRef evidence;
    evidence.kind = contract::EvidenceKind::Source;
    evidence.source_id = *uri;
    evidence.revision_or_digest = "sha256:" + links->digest;
    evidence.locator = *uri;
    evidence.observed_at_unix_ms = 0;
    for (const std::string& to : links->targets) {
      if (gathered.size() >= kMaxRelations) break;
      gathered.push_back(contract::EvidenceRelation{*uri, std::string(kLinksTo), to, evidence});
    }
  }
  auto before = [](const contract::EvidenceRelation& a, const contract::EvidenceRelation& b) {
    return std::tie(a.from_id, a.relation, a.to_id) < std::tie(b.from_id, b.relation, b.to_id);
  };
  // Sorted URIs with one link each come in order already.
  if (!std::is_sorted(gathered.begin(), gathered.end(), before)) {
    std::stable_sort(gathered.begin(), gathered.end(), before);
  }
  gathered.erase(std::unique(gathered.begin(), gathered.end(), same_link), gathered.end());

  // The pretty text of the set, written into a buffer reserved up front: a
  // relation's text is its strings plus about 250 bytes of keys and indents.
  size_t estimate = 64 + resource_id.size();
  for (const auto& r : gathered) {
    estimate += 256 + r.from_id.size() + r.to_id.size() + r.evidence.source_id.size() +
                r.evidence.revision_or_digest.size() + (r.evidence.locator ? r.evidence.locator->size() : 0);
  }
  RelationSet set{std::string(resource_id), std::move(gathered)};
  std::string body;
  body.reserve(estimate);
  {
    contract::TextWriter w(body, contract::TextWriter::Style::Pretty);
    contract::json_write(w, set);
  }
  body += '\n';
  return fs.write(set_uri(resource_id), body);
}

}  // namespace

Status rebuild(pellor::PellorFs& fs, std::string_view resource_id, const std::vector<std::string>& uris,
               const KnownLinks* known, const ReadBack& read_back, const StoredFor& stored_for,
               std::string* inputs) {
  // The documents taken, in order, with their links (known, or read back and
  // kept in `read`), up to the one that reaches the cap.
  TakenLinks taken;
  std::deque<DocumentLinks> read;
  std::string input;  // what the set follows from, hashed at the end
  add_input(input, resource_id);
  size_t relation_count = 0;
  std::vector<const DocumentLinks*> batch;
  std::vector<size_t> to_read;
  std::vector<ReadLinks> reads;
  for (size_t first = 0; first < uris.size() && relation_count < kMaxRelations; first += kBatch) {
    const size_t count = std::min(kBatch, uris.size() - first);
    batch.assign(count, nullptr);
    to_read.clear();
    for (size_t i = 0; i < count; ++i) {
      const std::string& uri = uris[first + i];
      if (is_generated_summary(uri)) continue;
      if (known != nullptr) {
        if (auto found = known->find(uri); found != known->end()) {
          batch[i] = &found->second;
          continue;
        }
      }
      to_read.push_back(i);
    }
    reads.assign(to_read.size(), ReadLinks{});
    base::parallel_parts(to_read.size(), kPerThread, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) reads[k] = read_links(fs, uris[first + to_read[k]]);
    });
    for (size_t k = 0; k < to_read.size(); ++k) {
      if (reads[k].state == ReadLinks::State::Failed) {
        // Reported in order: only when no earlier document reached the cap.
        size_t limit = relation_count;
        for (size_t i = 0; i < to_read[k] && limit < kMaxRelations; ++i) {
          if (batch[i] != nullptr) limit += batch[i]->targets.size();
        }
        if (limit < kMaxRelations) return Err{std::move(reads[k].error)};
        break;
      }
      if (reads[k].state == ReadLinks::State::Read) batch[to_read[k]] = &read.emplace_back(std::move(reads[k].links));
    }
    for (size_t i = 0; i < count && relation_count < kMaxRelations; ++i) {
      if (batch[i] == nullptr) continue;
      const std::string& uri = uris[first + i];
      const DocumentLinks& links = *batch[i];
      if (read_back) HALVEX_TRY_VOID(read_back(uri, links.digest));
      add_input(input, uri);
      add_input(input, links.digest);
      for (const std::string& to : links.targets) add_input(input, to);
      input += '\n';
      taken.emplace_back(&uri, &links);
      relation_count += links.targets.size();
    }
  }
  const std::string digest = base::sha256_hex(input);
  if (inputs != nullptr) *inputs = digest;
  if (stored_for && stored_for(digest)) return {};

  return write_set(fs, resource_id, taken);
}

// Noted unfit in `fs`, for the readiness report.
static std::string corrupt_set(const pellor::PellorFs& fs, const std::string& uri, const contract::JsonError& error) {
  std::string text = "corrupt relation set " + uri + ": " + error.text();
  fs.note_unfit(uri);
  return text;
}

Result<std::vector<contract::EvidenceRelation>> list(const pellor::PellorFs& fs) {
  std::vector<contract::EvidenceRelation> out;
  auto entries = fs.list(kRelationsDir);
  if (!entries.ok()) {
    if (pellor::is_not_found(entries.error())) return out;
    return Err{std::move(entries).error()};
  }
  for (const auto& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    std::string uri(kRelationsDir);
    uri += '/';
    uri += entry.name;
    HALVEX_TRY(std::string bytes, fs.read_record(uri));
    auto set = contract::from_json_text<RelationSet>(bytes);
    if (!set.ok()) return err(corrupt_set(fs, uri, set.error()));
    for (auto& r : set->relations) out.push_back(std::move(r));
  }
  return out;
}

Status remove(pellor::PellorFs& fs, std::string_view resource_id) {
  const std::string uri = set_uri(resource_id);
  if (!fs.stat(uri).ok()) return {};
  HALVEX_TRY_VOID(fs.remove(uri, false));
  return {};
}

namespace {

// Where one relation's object stands in its set file.
struct Span {
  uint64_t offset = 0;
  uint64_t length = 0;
};

uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The relations of a set as the index keeps them: their spans in stored
// order, and (hash of an id, relation number) for the ids each links,
// sorted.
struct SetLayout {
  std::vector<Span> spans;
  std::vector<std::pair<uint64_t, uint32_t>> keys;
};

// Device, inode, size and times: a set file that keeps them holds the same
// bytes (a writer replaces it by renaming a new file over it, and a write in
// place moves the change time).
struct Identity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

int64_t nanoseconds(const struct ::timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

struct IndexedSet {
  Identity identity;
  SetLayout layout;
};

// Adds the relation whose object is `bytes` when it links from or to one
// of `ids` (a hash match may be another id's).
Status take_if_touching(std::string_view bytes, const std::set<std::string_view>& ids,
                        std::vector<contract::EvidenceRelation>& out) {
  auto relation = contract::from_json_text<contract::EvidenceRelation>(bytes);
  if (!relation.ok()) return err(relation.error().text());
  if (ids.count(relation->from_id) > 0 || ids.count(relation->to_id) > 0) out.push_back(std::move(relation).value());
  return {};
}

// The identity of the regular file at `uri`, opened into `fd` without
// following a link at it; none when that fails.
std::optional<Identity> open_set(const pellor::PellorFs& fs, const std::string& uri, base::UniqueFd& fd) {
  auto opened = fs.open_document(uri);
  if (!opened.ok()) return std::nullopt;
  fd = std::move(opened).value();
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The numbers of the relations whose ids hash like one of `ids`, ascending.
std::vector<uint32_t> candidates(const SetLayout& layout, const std::vector<uint64_t>& hashes) {
  std::vector<uint32_t> out;
  for (uint64_t h : hashes) {
    auto at = std::lower_bound(layout.keys.begin(), layout.keys.end(), std::pair<uint64_t, uint32_t>{h, 0});
    for (; at != layout.keys.end() && at->first == h; ++at) out.push_back(at->second);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Reads `length` bytes at `offset`; false when the file holds fewer.
bool read_at(int fd, uint64_t offset, uint64_t length, std::string& out) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = base::read_some_at(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A set file read from its start a piece at a time into one small buffer:
// a fresh buffer the size of the file costs more in page faults than all
// the reading does.
class Pieces {
 public:
  explicit Pieces(int fd) : fd_(fd), buffer_(kPiece, '\0') {}

  // What is read and not yet taken.
  std::string_view window() const { return std::string_view(buffer_).substr(begin_, end_ - begin_); }
  // The file offset of the window's first byte.
  uint64_t offset() const { return base_ + begin_; }
  void take(size_t n) { begin_ += n; }
  // Reads more after the window, keeping it; false at the end of the file
  // or on a failure.
  bool more() {
    if (end_of_file_ || failed_) return false;
    if (begin_ > 0) {
      std::copy(buffer_.begin() + static_cast<ptrdiff_t>(begin_), buffer_.begin() + static_cast<ptrdiff_t>(end_),
                buffer_.begin());
      base_ += begin_;
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    while (true) {
      const ssize_t n = base::read_some(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n <= 0) {
        end_of_file_ = n == 0;
        return false;
      }
      end_ += static_cast<size_t>(n);
      return true;
    }
  }
  // Skips whitespace; the next byte, or -1 at the end of the file.
  int peek() {
    while (true) {
      while (begin_ < end_ && is_space(buffer_[begin_])) ++begin_;
      if (begin_ < end_) return static_cast<unsigned char>(buffer_[begin_]);
      if (!more()) return -1;
    }
  }
  // Runs `step` on a Reader over the window until it succeeds, reading more
  // after each failure that reached the window's end; takes what it read.
  // False once it fails short of the end, where more of the file would not
  // help (a file that is no set is not read on to its end), or once the
  // whole rest of the file fails it.
  template <class Step>
  bool read(const Step& step) {
    while (true) {
      contract::Reader r(window());
      if (step(r)) {
        take(r.offset());
        return true;
      }
      if (r.offset() < end_ - begin_ || !more()) return false;
    }
  }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kPiece = size_t{256} << 10;
  int fd_;
  std::string buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t base_ = 0;
  bool end_of_file_ = false, failed_ = false;
};

// Lays out the set in the file open as `fd` (at its start) and adds the
// relations touching `ids` to `out`. Only the form rebuild writes is taken
// ({"resource_id": ..., "relations": [...]}, any whitespace), each relation
// read as the set's decoding reads it; false for anything else (and for a
// failed read): the whole set's decoding then takes it.
bool stream_set(int fd, const std::set<std::string_view>& ids, SetLayout& layout,
                std::vector<contract::EvidenceRelation>& out) {
  Pieces in(fd);
  const auto head = [](contract::Reader& r) {
    if (r.peek_ws() != '{' || !r.enter()) return false;
    bool first = true, more = false;
    std::string_view key;
    std::string resource_id;
    if (!r.map_next_key(first, more, key) || !more || key != "resource_id") return false;
    if (!r.object_colon() || !r.read_string(resource_id)) return false;
    if (!r.map_next_key(first, more, key) || !more || key != "relations") return false;
    if (!r.object_colon() || r.peek_ws() != '[') return false;
    r.eat();
    return true;
  };
  if (!in.read(head)) return false;
  contract::EvidenceRelation scratch;
  const auto relation = [&](contract::Reader& r) { return contract::json_read(r, scratch); };
  for (bool first = true;; first = false) {
    int c = in.peek();
    if (c == ']') {
      in.take(1);
      break;
    }
    if (!first) {
      if (c != ',') return false;
      in.take(1);
      if (in.peek() == ']') return false;  // a trailing comma
    }
    const uint64_t begin = in.offset();
    if (!in.read(relation)) return false;
    const auto number = static_cast<uint32_t>(layout.spans.size());
    layout.spans.push_back(Span{begin, in.offset() - begin});
    layout.keys.emplace_back(id_hash(scratch.from_id), number);
    if (scratch.to_id != scratch.from_id) layout.keys.emplace_back(id_hash(scratch.to_id), number);
    if (ids.count(scratch.from_id) > 0 || ids.count(scratch.to_id) > 0) out.push_back(scratch);
  }
  if (in.peek() != '}') return false;
  in.take(1);
  if (in.peek() != -1 || in.failed()) return false;
  std::sort(layout.keys.begin(), layout.keys.end());
  return true;
}

}  // namespace

struct RelationIndex::Sets {
  std::unordered_map<std::string, IndexedSet> by_name;  // file name in kRelationsDir
};

RelationIndex::RelationIndex() : sets_(std::make_unique<Sets>()) {}
RelationIndex::~RelationIndex() = default;

void RelationIndex::forget(std::string_view resource_id) {
  const std::string uri = set_uri(resource_id);
  std::lock_guard<std::mutex> lock(mutex_);
  sets_->by_name.erase(uri.substr(kRelationsDir.size() + 1));
}

Result<std::vector<contract::EvidenceRelation>> RelationIndex::touching(const pellor::PellorFs& fs,
                                                                        const std::set<std::string_view>& ids) const {
  std::vector<contract::EvidenceRelation> out;
  std::lock_guard<std::mutex> lock(mutex_);
  auto entries = fs.list(kRelationsDir);
  if (!entries.ok()) {
    if (pellor::is_not_found(entries.error())) {
      sets_->by_name.clear();
      return out;
    }
    return Err{std::move(entries).error()};
  }
  std::vector<uint64_t> hashes;
  hashes.reserve(ids.size());
  for (std::string_view id : ids) hashes.push_back(id_hash(id));
  std::unordered_set<std::string> listed;
  std::string bytes;
  for (const auto& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    std::string uri(kRelationsDir);
    uri += '/';
    uri += entry.name;
    listed.insert(entry.name);
    base::UniqueFd fd;
    std::optional<Identity> identity = open_set(fs, uri, fd);
    if (auto found = sets_->by_name.find(entry.name);
        identity && found != sets_->by_name.end() && found->second.identity == *identity) {
      // Read back where the index points; anything amiss (a change it could
      // not see) sends the set to be read whole again.
      const size_t before = out.size();
      bool read_back = true;
      for (uint32_t number : candidates(found->second.layout, hashes)) {
        const Span& span = found->second.layout.spans[number];
        if (!read_at(fd.get(), span.offset, span.length, bytes) || !take_if_touching(bytes, ids, out).ok()) {
          read_back = false;
          break;
        }
      }
      if (read_back) continue;
      out.resize(before);
      sets_->by_name.erase(found);
    }
    if (identity) {
      const size_t before = out.size();
      SetLayout layout;
      if (stream_set(fd.get(), ids, layout, out)) {
        sets_->by_name.insert_or_assign(entry.name, IndexedSet{*identity, std::move(layout)});
        continue;
      }
      out.resize(before);
    }
    // Any other form, any damage, and whatever stands there instead of a
    // file (a link, a file gone) are read as list() reads them.
    sets_->by_name.erase(entry.name);
    auto read = fs.read_record(uri);
    // Gone since the listing: as if it had not been listed.
    if (!read.ok() && pellor::is_not_found(read.error())) continue;
    if (!read.ok()) return Err{std::move(read).error()};
    bytes = std::move(read).value();
    auto set = contract::from_json_text<RelationSet>(bytes);
    if (!set.ok()) return err(corrupt_set(fs, uri, set.error()));
    for (auto& r : set->relations) {
      if (ids.count(r.from_id) > 0 || ids.count(r.to_id) > 0) out.push_back(std::move(r));
    }
  }
  std::erase_if(sets_->by_name, [&](const auto& set) { return listed.count(set.first) == 0; });
  return out;
}

Result<std::vector<contract::EvidenceRelation>> touching(const Store& store, const std::set<std::string_view>& ids) {
  const Store::Attachment& index = store.relation_index([] { return std::make_unique<RelationIndex>(); });
  return static_cast<const RelationIndex&>(index).touching(store.fs(), ids);
}

void forget(Store& store, std::string_view resource_id) {
  if (Store::Attachment* index = store.relation_index()) static_cast<RelationIndex&>(*index).forget(resource_id);
}

}  // namespace halvex::relations
