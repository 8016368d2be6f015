#include "storage/lexical_index.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/hash.h"
#include "base/os_error.h"
#include "base/parallel.h"
#include "base/text.h"
#include "storage/ids.h"
#include "storage/sqlite_memory.h"
#include "tokens/lexical.h"

namespace halvex {
namespace {

// "HVLX": tells our database from any other SQLite file at that path.
constexpr int kApplicationId = 0x48564c58;
constexpr std::string_view kEverything = "*";
constexpr std::string_view kPrefix = "lexical index: ";
constexpr std::string_view kChangedElsewhere = "changed by another program";
constexpr std::string_view kInterrupted = "interrupted rebuild";

// Memory made ready for the pages of the document rows, before they are
// read; the sketches' pages (about a quarter of the kept texts' bytes, room
// on the pages included) follow once the rows tell how large they are.
constexpr size_t kDocumentPages = size_t{16} << 20;
// Documents loaded at open are made on a thread of their own by the
// thousands at least.
constexpr size_t kDocumentsPerThread = 2048;
// Texts of 1 to 3 KB share pages of this size with little room left over.
constexpr int kPageSize = 8192;
// SQLite's page cache, in KiB: room for the texts a substring test reads
// again and again, so that they are not copied in from the file each time.
constexpr int kCacheKiB = 256 * 1024;
// Texts up to this size are kept lowered in the index for the substring
// tests; a larger one (few documents, but most of the bytes where a folder's
// overview gathers its files) is read from its file when a test needs it.
constexpr size_t kKeptTextMax = 16 * 1024;
// Such texts, lowered, stay in memory once read, up to this much in all:
// room for the overviews of some 50,000 notes, which every phrase test of
// a common word reads, and which cost far more to read and lower again.
constexpr size_t kLoweredFilesMax = size_t{128} << 20;
// Past this share of the documents (1 in kScanShare) whose sketches are not
// in memory, a substring test reads every sketch.
constexpr size_t kScanShare = 8;
// Postings of one transaction wait in memory up to this size; past it they
// are stored as lists of their own, to be merged by a compaction.
constexpr size_t kWaitingBytes = size_t{64} << 20;
// A compaction runs once dead postings pass half the live ones, or the lists
// added since the last one pass the number of tokens; never for fewer than
// these.
constexpr uint64_t kMinDead = uint64_t{1} << 16;
constexpr uint64_t kMinAddedLists = uint64_t{1} << 16;
// A list is stored in pieces of about this many bytes, each keyed by its
// first row: a longer one would spill past its page into pages of its own,
// half of whose room is lost on average.
constexpr size_t kListPiece = 1800;
// What a compaction holds in memory before writing it.
constexpr size_t kCompactionBytes = size_t{16} << 20;
// A substring test asks for the tokens of at most this many of the needle's
// words, and gives a word up when more tokens than this hold it.
constexpr size_t kMaxWords = 8;
constexpr size_t kMaxTermsPerWord = 256;

constexpr const char* kSchema =
    "CREATE TABLE docs(row INTEGER PRIMARY KEY AUTOINCREMENT, uri TEXT NOT NULL, id TEXT NOT NULL,"
    " digest TEXT NOT NULL, bytes INTEGER NOT NULL, length INTEGER NOT NULL, distinct_terms INTEGER NOT NULL);"
    "CREATE TABLE texts(row INTEGER PRIMARY KEY, lowered BLOB NOT NULL);"
    "CREATE TABLE sketches(row INTEGER PRIMARY KEY, bits BLOB NOT NULL);"
    "CREATE TABLE terms(term BLOB PRIMARY KEY, number INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE lists(number INTEGER NOT NULL, first INTEGER NOT NULL, list BLOB NOT NULL,"
    " PRIMARY KEY(number, first)) WITHOUT ROWID;"
    "CREATE TABLE counts(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE pending(uri TEXT PRIMARY KEY) WITHOUT ROWID;";

// Words no query term or document token is made of (tokens/lexical.h): a
// needle inside one of them may lie in a word the index holds no token for.
constexpr std::array<std::string_view, 17> kStopwords = {
    "a",   "an",  "or",  "to",  "of",   "in",   "on",     "is",     "be",
    "the", "and", "for", "are", "this", "that", "please", "current",
};

std::string sqlite_error(sqlite3* db, std::string_view what) {
  return std::string(kPrefix) + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// What SQLite answers when the file does not hold what it wrote: damage to
// heal, whoever caused it.
bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || code == SQLITE_IOERR_SHORT_READ;
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Resets the statement and clears its bindings when the scope ends.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use& text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& blob(int i, std::string_view v) {
    // A zero-length blob is still a blob, not NULL.
    sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& integer(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  std::string_view column_text(int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string_view("");
  }
  std::string_view column_blob(int i) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string_view("");
  }
  int64_t column_int(int i) { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3_stmt* s_;
};

size_t encode_varint(char* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

void put_varint(std::string& out, uint64_t v) {
  char buf[10];
  out.append(buf, encode_varint(buf, v));
}

// One posting: the row's distance to the one before, and the count.
void put_posting(std::string& out, uint64_t delta, uint64_t count) {
  char buf[20];
  const size_t n = encode_varint(buf, delta);
  out.append(buf, n + encode_varint(buf + n, count));
}

// False on a truncated or overlong varint.
bool get_varint(std::string_view in, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(in[pos++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// Calls `f(row, count)` for each posting of a list whose first row is
// `first`; false when the list is malformed.
template <class F>
bool decode_list(std::string_view list, int64_t first, F&& f) {
  auto row = static_cast<uint64_t>(first);
  for (size_t pos = 0; pos < list.size();) {
    uint64_t delta = 0, count = 0;
    if (!get_varint(list, pos, delta) || !get_varint(list, pos, count)) return false;
    row += delta;
    f(static_cast<int64_t>(row), static_cast<uint32_t>(count));
  }
  return true;
}

// A kept text is stored packed: a varint of its length times two, plus one
// when it is deflated; then the raw deflate stream of the text (at the
// fastest level), or the text as it is. Deflated, the texts take about half
// their pages, and they are most of the database. Its sketch, in a table of
// its own, spares a substring test reading and inflating most texts that do
// not hold its needle: it has a bit set (by a hash) for each five bytes
// running in the text that are not all word bytes, and every such five
// bytes of the needle must have theirs set. Those bytes are what the tokens
// cannot tell: the documents holding a needle's words are its candidates
// already, but only the text says whether the words meet. The sketches are
// an eighth of the texts' size: a first test after an open reads them all,
// not the texts.
constexpr int kDeflateLevel = 1;
// A stored length past this is damage (lowercasing grows a text a little).
constexpr size_t kPackedTextMax = 4 * kKeptTextMax;
// A sketch has this many bits for each four times five bytes it is made of
// (repeats included: about one in nine is one; a third of the bits are set
// then), at least 64.
constexpr size_t kSketchBitsPerFourGrams = 7;
constexpr size_t kSketchMinBits = 64;
constexpr size_t kGram = 5;

constexpr std::array<bool, 256> kNotWord = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[b] = !((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_');
  return t;
}();

// The hash of each five bytes running in `text` that are not all word
// bytes. A sketch of m bits sets bit (hash * m) >> 32.
template <class F>
void each_gram(std::string_view text, F&& f) {
  if (text.size() < kGram) return;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t window = 0;
  size_t last_other = static_cast<size_t>(-1);  // of a byte that is not a word byte
  for (size_t i = 0; i < text.size(); ++i) {
    window = (window << 8 | p[i]) & 0xff'ffff'ffff;
    if (kNotWord[p[i]]) last_other = i;
    if (i + 1 >= kGram && last_other != static_cast<size_t>(-1) && last_other + kGram > i) {
      f(static_cast<uint32_t>((window * 0x9e3779b97f4a7c15ull) >> 32));
    }
  }
}

uint64_t sketch_bit(uint32_t hash, uint64_t bits) { return (hash * bits) >> 32; }

class Deflater {
 public:
  Deflater() { ready_ = deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The packed text, and its sketch into `sketch`.
  std::string pack(std::string_view text, std::string& sketch) {
    size_t grams = 0;
    each_gram(text, [&](uint32_t) { ++grams; });
    const size_t bytes = (std::max(kSketchMinBits, grams * kSketchBitsPerFourGrams / 4) + 7) / 8;
    sketch.assign(bytes, '\0');
    each_gram(text, [&](uint32_t h) {
      const uint64_t bit = sketch_bit(h, bytes * 8);
      sketch[bit >> 3] = static_cast<char>(static_cast<unsigned char>(sketch[bit >> 3]) | 1u << (bit & 7));
    });
    std::string out;
    put_varint(out, static_cast<uint64_t>(text.size()) << 1 | 1);
    const size_t head = out.size();
    if (ready_ && deflateReset(&z_) == Z_OK) {
      out.resize(head + deflateBound(&z_, static_cast<uLong>(text.size())));
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z_.avail_in = static_cast<uInt>(text.size());
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + head);
      z_.avail_out = static_cast<uInt>(out.size() - head);
      if (deflate(&z_, Z_FINISH) == Z_STREAM_END && z_.avail_out > out.size() - head - text.size()) {
        out.resize(out.size() - z_.avail_out);
        return out;
      }
    }
    // Nothing gained, or no memory for the stream: kept as it is.
    out.resize(head);
    out[0] = static_cast<char>(out[0] & ~1);
    out += text;
    return out;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

// A packed text taken apart; nullopt when it is malformed.
struct Packed {
  size_t size = 0;  // of the text
  bool deflated = false;
  std::string_view rest;  // the deflate stream, or the text
};
std::optional<Packed> parse_packed(std::string_view stored) {
  size_t pos = 0;
  uint64_t head = 0;
  if (!get_varint(stored, pos, head) || (head >> 1) > kPackedTextMax) return std::nullopt;
  return Packed{static_cast<size_t>(head >> 1), (head & 1) != 0, stored.substr(pos)};
}

// Unpacks the texts that may hold one needle.
class Unpacker {
 public:
  explicit Unpacker(std::string_view needle) {
    ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    each_gram(needle, [&](uint32_t h) { needle_.push_back(h); });
    std::sort(needle_.begin(), needle_.end());
    needle_.erase(std::unique(needle_.begin(), needle_.end()), needle_.end());
  }
  ~Unpacker() {
    if (ready_) inflateEnd(&z_);
  }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Whether a text with this sketch (never empty) may hold the needle.
  bool may_hold(std::string_view sketch) const {
    const auto* bits = reinterpret_cast<const unsigned char*>(sketch.data());
    for (uint32_t h : needle_) {
      const uint64_t bit = sketch_bit(h, sketch.size() * 8);
      if ((bits[bit >> 3] & 1u << (bit & 7)) == 0) return false;
    }
    return true;
  }

  // The text packed in `stored`, nullopt when it is malformed (or no memory
  // was had for the stream).
  std::optional<std::string_view> unpack(std::string_view stored) {
    const std::optional<Packed> packed = parse_packed(stored);
    if (!packed) return std::nullopt;
    const size_t size = packed->size;
    const std::string_view rest = packed->rest;
    if (!packed->deflated) return rest.size() == size ? std::optional(rest) : std::nullopt;
    if (!ready_ || inflateReset(&z_) != Z_OK) return std::nullopt;
    text_.resize(size);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    z_.avail_in = static_cast<uInt>(rest.size());
    z_.next_out = reinterpret_cast<Bytef*>(text_.data());
    z_.avail_out = static_cast<uInt>(size);
    if (inflate(&z_, Z_FINISH) != Z_STREAM_END || z_.avail_out != 0 || z_.avail_in != 0) return std::nullopt;
    return std::string_view(text_);
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  std::vector<uint32_t> needle_;
  std::string text_;
};

LexicalIndex::Prepared analyse(std::string_view uri, std::string_view text) {
  LexicalIndex::Prepared a;
  a.uri = uri;
  a.text_bytes = text.size();
  // A valid text is its own lossy reading: no copy of it is made.
  std::string lossy;
  std::string_view content = text;
  if (!base::is_valid_utf8(text)) {
    lossy = base::from_utf8_lossy(text);
    content = lossy;
  }
  a.content_bytes = content.size();
  a.digest = base::sha256_hex(content);
  base::Sha256 h;
  h.update(uri);
  h.update(std::string_view("\0", 1));
  h.update(content);
  a.id = "ctx-" + h.finish_hex();
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> counted;
  lexical::each_token(content, [&](std::string_view t) {
    ++a.length;
    if (auto it = counted.find(t); it != counted.end()) {
      ++it->second;
    } else {
      counted.emplace(t, 1);
    }
  });
  a.counts.reserve(counted.size());
  a.hashes.reserve(counted.size());
  while (!counted.empty()) {
    auto node = counted.extract(counted.begin());
    a.hashes.push_back(LexicalIndex::term_hash(node.key()));
    a.counts.emplace_back(std::move(node.key()), node.mapped());
  }
  if (content.size() <= kKeptTextMax) {
    thread_local Deflater deflater;
    a.packed = deflater.pack(base::to_lowercase(content), a.sketch);
  }
  return a;
}

void remove_database_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

// A character of a word as the lexical tokens see one in ASCII: a letter,
// a digit or an inner separator.
bool is_word_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == '/' || b == '_';
}

// Whether some stop word, whose word the index holds no token for, could
// hold `part` where the affix says.
bool stopword_may_hold(std::string_view part, bool at_start, bool at_end) {
  for (std::string_view w : kStopwords) {
    if (at_start && at_end ? w == part
        : at_start         ? w.starts_with(part)
        : at_end           ? w.ends_with(part)
                           : w.find(part) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// What a document's URI tells of it.
void describe(IndexedDocument& doc) {
  doc.lowered_uri = base::to_lowercase(doc.uri);
  doc.domain = ids::domain_of(doc.uri);
  doc.overview = doc.uri.ends_with(ids::kOverviewSuffix);
  doc.abstract = doc.uri.ends_with(ids::kAbstractSuffix);
}

}  // namespace

// The tokens, sorted, each between two newlines (no token holds one), so a
// token beginning, ending or holding a part is found with one search of the
// whole text; and those added since, in the order they came.
struct LexicalIndex::Vocabulary {
  std::string text = "\n";
  std::vector<uint32_t> starts;
  std::vector<int64_t> numbers;
  std::vector<std::pair<std::string, int64_t>> added;
};

struct LexicalIndex::Statements {
  Stmt insert_doc, delete_doc, insert_text, delete_text, text_of_row, all_texts, insert_sketch, delete_sketch,
      all_sketches, term_number, insert_term,
      terms_from, lists_of, insert_list, delete_lists, all_lists, store_count, insert_pending, delete_pending,
      delete_all_pending;
};

LexicalIndex::~LexicalIndex() { close(); }

void LexicalIndex::close() {
  st_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status LexicalIndex::configure() {
  sqlite3_extended_result_codes(db_, 1);
  // One process owns the partition: with the lock held for good, the WAL
  // needs no shared-memory file (which SQLite would map). Nothing is mapped.
  // The page size applies to a new database only.
  const std::string pragmas = "PRAGMA page_size=" + std::to_string(kPageSize) +
                              "; PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                              " PRAGMA mmap_size=0; PRAGMA cache_size=-" +
                              std::to_string(kCacheKiB);
  return exec(pragmas.c_str());
}

Status LexicalIndex::exec(const char* sql) const {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    if (is_damage(sqlite3_extended_errcode(db_))) note_damage(text);
    if (!damage_.empty()) return err(damage_error());
    return err(std::string(kPrefix) + text);
  }
  return {};
}

Status LexicalIndex::fail(std::string_view what) const {
  std::string text = sqlite_error(db_, what);
  if (db_ != nullptr && is_damage(sqlite3_extended_errcode(db_))) note_damage(sqlite3_errmsg(db_));
  if (!damage_.empty()) return err(damage_error());
  return err(std::move(text));
}

void LexicalIndex::note_damage(std::string_view message) const {
  if (!damage_.empty()) return;
  damage_ = "damaged (" + std::string(message) + ")";
  // Gone at once: a process that stops before healing rebuilds at its next
  // open instead of trusting what is left. The connection goes on with the
  // unlinked files until the rebuild closes it.
  remove_database_files(path_);
}

std::string LexicalIndex::damage_error() const {
  return "lexical index " + path_ + ": " + damage_ + "; it is rebuilt before its next use";
}

std::optional<LexicalIndex::FileIdentity> LexicalIndex::identity() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void LexicalIndex::note_file() { file_ = identity(); }

std::string LexicalIndex::doubt() const {
  if (!damage_.empty()) return damage_;
  const std::optional<FileIdentity> now = identity();
  if (!now || !file_ || !(*now == *file_)) return std::string(kChangedElsewhere);
  return {};
}

Status LexicalIndex::heal(const std::vector<std::string>& uris, const Reader& read, std::FILE* log) {
  const std::string reason = doubt();
  if (reason.empty()) return {};
  return rebuild_logged(reason, uris, read, log);
}

Status LexicalIndex::transaction(const std::function<Status()>& body) {
  if (in_batch_) {
    Status s = body();
    if (!s.ok()) batch_failed_ = true;
    return s;
  }
  HALVEX_TRY_VOID(exec("BEGIN IMMEDIATE"));
  Status s = body();
  if (s.ok()) s = store_waiting();
  if (s.ok()) s = exec("COMMIT");
  if (!s.ok() && damage_.empty()) {
    (void)exec("ROLLBACK");
    forget_transaction();
    (void)load_documents();
  }
  return s;
}

void LexicalIndex::forget_transaction() const {
  waiting_.clear();
  waiting_bytes_ = 0;
  vocabulary_.reset();
}

Result<std::unique_ptr<LexicalIndex>> LexicalIndex::open(const std::string& path, const std::vector<std::string>& uris,
                                                         const Reader& read, std::FILE* log) {
  HALVEX_TRY(std::unique_ptr<LexicalIndex> loaded, load(path));
  return finish_open(std::move(loaded), uris, read, log);
}

Result<std::unique_ptr<LexicalIndex>> LexicalIndex::load(const std::string& path) {
  sqlite_memory::install();
  std::unique_ptr<LexicalIndex> index(new LexicalIndex());
  index->path_ = path;
  std::string& reason = index->unusable_;
  if (::access(path.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return err("lexical index " + path + ": " + base::os_error_text(errno));
    reason = "missing";
  } else if (Status opened = index->open_existing(); !opened.ok()) {
    std::string_view why = opened.error();
    if (!index->damage_.empty()) {
      reason = index->damage_;
    } else if (why.starts_with("format ") || why == kInterrupted) {
      reason = std::string(why);
    } else {
      if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
      reason = "damaged (" + std::string(why) + ")";
    }
  }
  if (!reason.empty()) return index;
  // Pending notes: everything (an interrupted batch) or single documents.
  std::vector<std::string>& pending = index->pending_at_open_;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(index->db_, "SELECT uri FROM pending", -1, &s, nullptr) != SQLITE_OK) {
    (void)index->fail("pending");
  } else {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      pending.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                           static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    if (rc != SQLITE_DONE) (void)index->fail("pending");
    sqlite3_finalize(s);
  }
  if (std::find(pending.begin(), pending.end(), kEverything) != pending.end()) {
    reason = "writes were interrupted";
  } else {
    reason = index->damage_;
  }
  return index;
}

Result<std::unique_ptr<LexicalIndex>> LexicalIndex::finish_open(std::unique_ptr<LexicalIndex> index,
                                                                const std::vector<std::string>& uris,
                                                                const Reader& read, std::FILE* log) {
  std::string reason = std::move(index->unusable_);
  std::vector<std::string> pending = std::move(index->pending_at_open_);
  index->unusable_.clear();
  index->pending_at_open_.clear();
  if (reason.empty()) {
    for (const auto& uri : pending) HALVEX_TRY_VOID(index->refresh(uri, read));
    if (index->damage_.empty()) HALVEX_TRY_VOID(index->reconcile(uris, read, log));
    reason = index->damage_;
    if (reason.empty()) {
      index->note_file();
      return index;
    }
  }
  // A new partition has nothing to rebuild: its index is simply created.
  HALVEX_TRY_VOID(index->rebuild_logged(reason, uris, read, reason == "missing" && uris.empty() ? nullptr : log));
  return index;
}

Status LexicalIndex::rebuild_logged(const std::string& reason, const std::vector<std::string>& uris,
                                    const Reader& read, std::FILE* log) {
  close();
  remove_database_files(path_);
  in_batch_ = false;
  forget_transaction();
  damage_.clear();
  if (Status built = rebuild(uris, read); !built.ok()) {
    // Whatever was written goes: the next use or open tries again.
    close();
    remove_database_files(path_);
    clear_memory();
    damage_ = reason + "; rebuild failed: " + built.error();
    return built;
  }
  note_file();
  if (log == nullptr) return {};
  std::string line = "[halvex] lexical index " + path_ + ": " + reason + "; rebuilt from " + std::to_string(size()) +
                     " documents\n";
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
  return {};
}

Status LexicalIndex::reconcile(const std::vector<std::string>& uris, const Reader& read, std::FILE* log) {
  // Marked by ordinal rather than gathered in a set: the list names every
  // document, and most often the index holds exactly these.
  std::vector<uint8_t> listed(by_ordinal_.size(), 0);
  std::vector<const std::string*> unindexed;
  for (const auto& uri : uris) {
    if (const IndexedDocument* d = find(uri)) {
      listed[d->ordinal] = 1;
    } else {
      unindexed.push_back(&uri);
    }
  }
  std::vector<std::string> extra;
  for (const auto& d : by_ordinal_) {
    if (d && listed[d->ordinal] == 0) extra.push_back(d->uri);
  }
  // Forgotten in URI order.
  std::sort(extra.begin(), extra.end());
  if (unindexed.empty() && extra.empty()) return {};
  size_t missing = 0;
  Status s = transaction([&]() -> Status {
    for (const std::string* uri : unindexed) {
      // Listed twice: indexed the first time.
      if (by_uri_.count(*uri) > 0) continue;
      HALVEX_TRY(std::optional<std::string> text, read(*uri));
      if (!text) continue;
      HALVEX_TRY_VOID(put_rows(*uri, *text));
      ++missing;
    }
    for (const auto& uri : extra) HALVEX_TRY_VOID(remove_rows(uri));
    return {};
  });
  if (!s.ok()) return settled(std::move(s));
  if (missing + extra.size() == 0) return {};
  std::string line = "[halvex] lexical index " + path_ + ": out of step with the id map; " + std::to_string(missing) +
                     " documents indexed again, " + std::to_string(extra.size()) + " forgotten\n";
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
  return {};
}

Status LexicalIndex::open_existing() {
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return fail("open " + path_);
  }
  HALVEX_TRY_VOID(configure());
  // Memory for the page cache is made ready meanwhile: first for the
  // document rows, then (below) for the texts the first substring test reads.
  const auto file = identity();
  const size_t file_bytes = file ? file->size : 0;
  sqlite_memory::prepare(std::min(file_bytes, kDocumentPages));
  int64_t app = 0, version = 0, tables = 0;
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT (SELECT application_id FROM pragma_application_id),"
                                " (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)",
                           -1, &s, nullptr) != SQLITE_OK) {
      return fail("header");
    }
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      app = sqlite3_column_int64(s, 0);
      version = sqlite3_column_int64(s, 1);
      tables = sqlite3_column_int64(s, 2);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return fail("header");
  }
  // A rebuild marks the file as ours first and sets the format with its
  // last row: stopped halfway, it leaves ours without a format (or, stopped
  // at once, an empty database).
  if (version == 0 && (app == kApplicationId || (app == 0 && tables == 0))) return err(std::string(kInterrupted));
  if (app != kApplicationId || version != kFormat) {
    return err("format " + std::to_string(version) + ", expected " + std::to_string(kFormat));
  }
  HALVEX_TRY_VOID(prepare_statements());
  HALVEX_TRY_VOID(load_counts());
  HALVEX_TRY_VOID(load_documents());
  uint64_t kept = 0;
  for (const auto& d : by_ordinal_) {
    if (d && d->bytes <= kKeptTextMax) kept += d->bytes;
  }
  sqlite_memory::prepare(std::min({file_bytes, kDocumentPages + kept / 4, size_t{kCacheKiB} * 1024}));
  return {};
}

// Prepares the statements (the tables exist).
Status LexicalIndex::prepare_statements() {
  st_ = std::make_unique<Statements>();
  const auto prep = [&](Stmt& s, const char* sql) -> Status {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s.s, nullptr) != SQLITE_OK) {
      return fail("prepare");
    }
    return {};
  };
  HALVEX_TRY_VOID(prep(st_->insert_doc,
                       "INSERT INTO docs(uri, id, digest, bytes, length, distinct_terms)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  HALVEX_TRY_VOID(prep(st_->delete_doc, "DELETE FROM docs WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->insert_text, "INSERT INTO texts(row, lowered) VALUES (?1, ?2)"));
  HALVEX_TRY_VOID(prep(st_->delete_text, "DELETE FROM texts WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->text_of_row, "SELECT lowered FROM texts WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->all_texts, "SELECT row, lowered FROM texts"));
  HALVEX_TRY_VOID(prep(st_->insert_sketch, "INSERT INTO sketches(row, bits) VALUES (?1, ?2)"));
  HALVEX_TRY_VOID(prep(st_->delete_sketch, "DELETE FROM sketches WHERE row = ?1"));
  HALVEX_TRY_VOID(prep(st_->all_sketches, "SELECT row, bits FROM sketches"));
  HALVEX_TRY_VOID(prep(st_->term_number, "SELECT number FROM terms WHERE term = ?1"));
  HALVEX_TRY_VOID(prep(st_->insert_term, "INSERT INTO terms(term, number) VALUES (?1, ?2)"));
  HALVEX_TRY_VOID(prep(st_->terms_from, "SELECT number FROM terms WHERE term >= ?1 AND term < ?2"));
  HALVEX_TRY_VOID(prep(st_->lists_of, "SELECT first, list FROM lists WHERE number = ?1"));
  HALVEX_TRY_VOID(prep(st_->insert_list, "INSERT INTO lists(number, first, list) VALUES (?1, ?2, ?3)"));
  HALVEX_TRY_VOID(prep(st_->delete_lists, "DELETE FROM lists WHERE number = ?1"));
  HALVEX_TRY_VOID(prep(st_->all_lists, "SELECT number, first, list FROM lists WHERE number > ?1"));
  HALVEX_TRY_VOID(prep(st_->store_count, "INSERT OR REPLACE INTO counts(name, value) VALUES (?1, ?2)"));
  HALVEX_TRY_VOID(prep(st_->insert_pending, "INSERT OR IGNORE INTO pending(uri) VALUES (?1)"));
  HALVEX_TRY_VOID(prep(st_->delete_pending, "DELETE FROM pending WHERE uri = ?1"));
  HALVEX_TRY_VOID(prep(st_->delete_all_pending, "DELETE FROM pending"));
  return {};
}

void LexicalIndex::clear_memory() {
  by_uri_.clear();
  by_row_.clear();
  by_ordinal_.clear();
  distinct_.clear();
  free_ordinals_.clear();
  lowered_files_.clear();
  lowered_bytes_.clear();
  lowered_files_bytes_ = 0;
  sketches_.clear();
  sketch_bytes_.clear();
  live_sketch_bytes_ = 0;
  live_ = 0;
  ++version_;
}

Status LexicalIndex::load_counts() {
  dead_ = 0;
  added_lists_ = 0;
  counts_changed_ = false;
  // The next term number is counted too; where it is not, the largest one
  // takes a walk of the whole terms table, left to the first write.
  next_term_ = 0;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT (SELECT value FROM counts WHERE name = 'dead'),"
                         " (SELECT value FROM counts WHERE name = 'lists'),"
                         " (SELECT value FROM counts WHERE name = 'terms')",
                         -1, &s, nullptr) != SQLITE_OK) {
    return fail("counts");
  }
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    dead_ = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    added_lists_ = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
    if (sqlite3_column_type(s, 2) == SQLITE_INTEGER) next_term_ = std::max<int64_t>(sqlite3_column_int64(s, 2), 1);
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) return fail("counts");
  return {};
}

Status LexicalIndex::read_next_term() const {
  if (next_term_ != 0) return {};
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT max(number) FROM terms", -1, &s, nullptr) != SQLITE_OK) return fail("counts");
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) next_term_ = sqlite3_column_int64(s, 0) + 1;
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) return fail("counts");
  return {};
}

Status LexicalIndex::load_documents() {
  clear_memory();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT row, uri, id, digest, bytes, length, distinct_terms FROM docs", -1, &s,
                         nullptr) != SQLITE_OK) {
    return fail("load");
  }
  // The rows are read here, one after the other; the documents, which are
  // mostly fresh memory, are made on a few threads, then taken in row order.
  struct Row {
    int64_t row = 0;
    uint64_t bytes = 0;
    uint32_t length = 0, distinct = 0;
    size_t uri_end = 0, id_end = 0, digest_end = 0;  // in `texts`
  };
  std::vector<Row> rows;
  std::string texts;
  Status loaded;
  {
    Use q(s);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      Row r;
      r.row = q.column_int(0);
      texts += q.column_text(1);
      r.uri_end = texts.size();
      texts += q.column_text(2);
      r.id_end = texts.size();
      texts += q.column_text(3);
      r.digest_end = texts.size();
      r.bytes = static_cast<uint64_t>(q.column_int(4));
      r.length = static_cast<uint32_t>(q.column_int(5));
      r.distinct = static_cast<uint32_t>(q.column_int(6));
      rows.push_back(r);
    }
    if (rc != SQLITE_DONE) loaded = fail("load");
  }
  sqlite3_finalize(s);
  if (!loaded.ok()) return loaded;
  std::vector<std::unique_ptr<IndexedDocument>> made(rows.size());
  base::parallel_parts(rows.size(), kDocumentsPerThread, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const Row& r = rows[k];
      const size_t start = k == 0 ? 0 : rows[k - 1].digest_end;
      auto d = std::make_unique<IndexedDocument>();
      d->row = r.row;
      d->uri.assign(texts, start, r.uri_end - start);
      d->id.assign(texts, r.uri_end, r.id_end - r.uri_end);
      d->digest.assign(texts, r.id_end, r.digest_end - r.id_end);
      d->bytes = r.bytes;
      d->length = r.length;
      describe(*d);
      made[k] = std::move(d);
    }
  });
  by_ordinal_.reserve(rows.size());
  distinct_.reserve(rows.size());
  by_uri_.reserve(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) adopt(std::move(made[k]), rows[k].distinct);
  return loaded;
}

IndexedDocument& LexicalIndex::remember(IndexedDocument doc, uint32_t distinct) {
  describe(doc);
  return adopt(std::make_unique<IndexedDocument>(std::move(doc)), distinct);
}

IndexedDocument& LexicalIndex::adopt(std::unique_ptr<IndexedDocument> doc, uint32_t distinct) {
  forget(doc->uri);
  if (free_ordinals_.empty()) {
    doc->ordinal = static_cast<uint32_t>(by_ordinal_.size());
    by_ordinal_.emplace_back();
    distinct_.push_back(0);
  } else {
    doc->ordinal = free_ordinals_.back();
    free_ordinals_.pop_back();
  }
  const auto row = static_cast<size_t>(doc->row);
  distinct_[doc->ordinal] = distinct;
  live_ += distinct;
  auto& owned = by_ordinal_[doc->ordinal];
  owned = std::move(doc);
  IndexedDocument* p = owned.get();
  by_uri_[p->uri] = p;
  if (row >= by_row_.size()) by_row_.resize(row + 1, nullptr);
  by_row_[row] = p;
  ++version_;
  return *p;
}

void LexicalIndex::forget(const std::string& uri) {
  auto it = by_uri_.find(uri);
  if (it == by_uri_.end()) return;
  IndexedDocument* p = it->second;
  by_uri_.erase(it);
  by_row_[static_cast<size_t>(p->row)] = nullptr;
  if (auto kept = lowered_files_.find(p->row); kept != lowered_files_.end()) {
    lowered_files_bytes_ -= kept->second.size();
    lowered_files_.erase(kept);
  }
  if (p->ordinal < sketches_.size()) {
    live_sketch_bytes_ -= sketches_[p->ordinal].bits.size();
    sketches_[p->ordinal] = Sketch{};
  }
  live_ -= distinct_[p->ordinal];
  free_ordinals_.push_back(p->ordinal);
  by_ordinal_[p->ordinal].reset();
  ++version_;
}

Status LexicalIndex::rebuild(const std::vector<std::string>& uris, const Reader& read) {
  clear_memory();
  dead_ = added_lists_ = 0;
  next_term_ = 1;
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return fail("create " + path_);
  }
  HALVEX_TRY_VOID(configure());
  HALVEX_TRY_VOID(exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str()));
  // Schema, rows and format number in one transaction: an interrupted
  // rebuild leaves a database without a format, rebuilt again.
  HALVEX_TRY_VOID(exec("BEGIN IMMEDIATE"));
  Status built = [&]() -> Status {
    HALVEX_TRY_VOID(exec(kSchema));
    HALVEX_TRY_VOID(prepare_statements());
    for (const auto& uri : uris) {
      if (by_uri_.count(uri) > 0) continue;
      HALVEX_TRY(std::optional<std::string> text, read(uri));
      if (text) HALVEX_TRY_VOID(put_rows(uri, *text));
    }
    HALVEX_TRY_VOID(store_waiting());
    HALVEX_TRY_VOID(exec(("PRAGMA user_version = " + std::to_string(kFormat)).c_str()));
    return exec("COMMIT");
  }();
  if (!built.ok()) {
    forget_transaction();
    if (damage_.empty()) (void)exec("ROLLBACK");
    return built;
  }
  return {};
}

// ---- Writing rows ----

Status LexicalIndex::drop_rows(const IndexedDocument& doc) {
  for (Stmt* st : {&st_->delete_doc, &st_->delete_text, &st_->delete_sketch}) {
    Use q(st->s);
    q.integer(1, doc.row);
    if (q.step() != SQLITE_DONE) return fail("delete");
  }
  dead_ += distinct_[doc.ordinal];
  counts_changed_ = true;
  forget(doc.uri);
  return {};
}

std::unique_ptr<LexicalIndex::Prepared> LexicalIndex::prepare(std::string_view uri, std::string_view text) {
  return std::make_unique<Prepared>(analyse(uri, text));
}

Status LexicalIndex::put_rows(const std::string& uri, std::string_view text, const Prepared* prepared) {
  Prepared made;
  if (prepared == nullptr || prepared->uri != uri || prepared->text_bytes != text.size()) {
    made = analyse(uri, text);
    prepared = &made;
  }
  const Prepared& a = *prepared;
  if (const IndexedDocument* known = find(uri)) {
    if (known->digest == a.digest && known->id == a.id) return {};
    HALVEX_TRY_VOID(drop_rows(*known));
  }
  int64_t row = 0;
  {
    Use q(st_->insert_doc.s);
    q.text(1, uri).text(2, a.id).text(3, a.digest).integer(4, static_cast<int64_t>(a.content_bytes));
    q.integer(5, a.length).integer(6, static_cast<int64_t>(a.counts.size()));
    if (q.step() != SQLITE_DONE) return fail("insert");
    row = sqlite3_last_insert_rowid(db_);
  }
  if (a.content_bytes <= kKeptTextMax) {
    Use q(st_->insert_text.s);
    q.integer(1, row).blob(2, a.packed);
    if (q.step() != SQLITE_DONE) return fail("insert text");
    Use k(st_->insert_sketch.s);
    k.integer(1, row).blob(2, a.sketch);
    if (k.step() != SQLITE_DONE) return fail("insert text");
  }
  const std::vector<uint64_t>& hashes = a.hashes;  // analyse() made one per token
  // Most tokens' entries lie far apart in memory: each is fetched a few
  // tokens ahead of its turn, in three steps.
  constexpr size_t kAhead = 4;
  const size_t tokens = a.counts.size();
  for (size_t k = 0; k < tokens; ++k) {
    if (k + 4 * kAhead < tokens) waiting_.prefetch(hashes[k + 4 * kAhead], 0);
    if (k + 2 * kAhead < tokens) waiting_.prefetch(hashes[k + 2 * kAhead], 1);
    if (k + kAhead < tokens) waiting_.prefetch(hashes[k + kAhead], 2);
    const auto& [term, n] = a.counts[k];
    bool added = false;
    Waiting& w = waiting_.at(term, hashes[k], row, added).second;
    if (added) waiting_bytes_ += term.size() + sizeof(WaitingLists::value_type) + 3 * sizeof(uint64_t);
    const size_t before = w.list.size();
    put_posting(w.list, static_cast<uint64_t>(row - w.last), n);
    w.last = row;
    waiting_bytes_ += w.list.size() - before;
  }
  IndexedDocument d;
  d.row = row;
  d.uri = uri;
  d.id = a.id;
  d.digest = a.digest;
  d.bytes = a.content_bytes;
  d.length = a.length;
  const IndexedDocument& known = remember(std::move(d), static_cast<uint32_t>(a.counts.size()));
  // Sketches read into memory stay in step with the writes.
  if (!sketches_.empty() && a.content_bytes <= kKeptTextMax) keep_sketch(known.ordinal, row, a.sketch);
  if (waiting_bytes_ > kWaitingBytes) return store_waiting();
  return {};
}

void LexicalIndex::WaitingLists::clear() {
  entries_.clear();
  hashes_.clear();
  slots_.clear();
}

size_t LexicalIndex::WaitingLists::slot_of(std::string_view term, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = hash & ~uint64_t{0xffffffff};
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot & ~uint64_t{0xffffffff}) == tag && entries_[(slot & 0xffffffff) - 1].first == term) return i;
  }
}

void LexicalIndex::WaitingLists::grow() {
  Array<uint64_t> old = std::move(slots_);
  slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    size_t i = static_cast<size_t>(hashes_[(slot & 0xffffffff) - 1]) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void LexicalIndex::WaitingLists::prefetch(uint64_t hash, int step) const {
  if (slots_.empty()) return;
  const uint64_t* slot = &slots_[static_cast<size_t>(hash) & (slots_.size() - 1)];
  if (step == 0) {
    __builtin_prefetch(slot);
    return;
  }
  if (*slot == 0 || (*slot & ~uint64_t{0xffffffff}) != (hash & ~uint64_t{0xffffffff})) return;
  const value_type& entry = entries_[(*slot & 0xffffffff) - 1];
  if (step == 1) {
    __builtin_prefetch(&entry);
    __builtin_prefetch(reinterpret_cast<const char*>(&entry) + sizeof(entry) - 1);
  } else {
    __builtin_prefetch(entry.second.list.data() + entry.second.list.size());
  }
}

LexicalIndex::WaitingLists::const_iterator LexicalIndex::WaitingLists::find(std::string_view term) const {
  if (slots_.empty()) return entries_.end();
  const uint64_t slot = slots_[slot_of(term, term_hash(term))];
  return slot == 0 ? entries_.end() : entries_.begin() + static_cast<ptrdiff_t>((slot & 0xffffffff) - 1);
}

LexicalIndex::WaitingLists::value_type& LexicalIndex::WaitingLists::at(std::string_view term, uint64_t hash,
                                                                       int64_t first, bool& added) {
  // At most half full.
  if (2 * (entries_.size() + 1) > slots_.size()) grow();
  uint64_t& slot = slots_[slot_of(term, hash)];
  added = slot == 0;
  if (added) {
    entries_.emplace_back(std::string(term), Waiting{{}, first, first});
    hashes_.push_back(hash);
    slot = (hash & ~uint64_t{0xffffffff}) | entries_.size();
  }
  return entries_[(slot & 0xffffffff) - 1];
}

Status LexicalIndex::remove_rows(const std::string& uri) {
  const IndexedDocument* known = find(uri);
  return known != nullptr ? drop_rows(*known) : Status{};
}

Result<int64_t> LexicalIndex::term_number(std::string_view term) const {
  Use q(st_->term_number.s);
  q.blob(1, term);
  const int rc = q.step();
  if (rc == SQLITE_ROW) return q.column_int(0);
  if (rc != SQLITE_DONE) return Err{fail("term").error()};
  return int64_t{0};
}

Status LexicalIndex::store_waiting() const {
  HALVEX_TRY_VOID(read_next_term());
  // Taken out first: a failure leaves the transaction to be rolled back.
  WaitingLists waiting = std::move(waiting_);
  waiting_.clear();
  waiting_bytes_ = 0;
  // In token order: the terms and lists tables are written front to back.
  // Sorted by each token's first eight bytes as a number, the rest only on
  // a tie: most comparisons then touch no token.
  struct Keyed {
    uint64_t head;
    const WaitingLists::value_type* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(waiting.size());
  for (const auto& entry : waiting) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, entry.first.data(), std::min<size_t>(8, entry.first.size()));
    uint64_t head = 0;
    for (unsigned char b : bytes) head = head << 8 | b;
    keyed.push_back(Keyed{head, &entry});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.head != b.head ? a.head < b.head : a.entry->first < b.entry->first;
  });
  // No token is stored before the first (a new or rebuilt index): none
  // needs looking up.
  const bool none_stored = next_term_ == 1;
  for (const Keyed& k : keyed) {
    const std::string& term = k.entry->first;
    const Waiting& w = k.entry->second;
    int64_t number = 0;
    if (!none_stored) {
      HALVEX_TRY(int64_t stored, term_number(term));
      number = stored;
    }
    if (number == 0) {
      number = next_term_++;
      Use q(st_->insert_term.s);
      q.blob(1, term).integer(2, number);
      if (q.step() != SQLITE_DONE) return fail("insert term");
      if (vocabulary_) vocabulary_->added.emplace_back(term, number);
    }
    HALVEX_TRY_VOID(insert_list(number, w.first, w.list));
  }
  if (!waiting.empty()) {
    added_lists_ += waiting.size();
    counts_changed_ = true;
  }
  if (dead_ > live_ / 2 + kMinDead ||
      added_lists_ > std::max(kMinAddedLists, static_cast<uint64_t>(next_term_))) {
    HALVEX_TRY_VOID(compact());
  }
  return store_counts();
}

Status LexicalIndex::insert_list(int64_t number, int64_t first, std::string_view list) const {
  const auto insert = [&](int64_t from, std::string_view piece) -> Status {
    Use q(st_->insert_list.s);
    q.integer(1, number).integer(2, from).blob(3, piece);
    if (q.step() != SQLITE_DONE) return fail("insert list");
    return {};
  };
  if (list.size() <= kListPiece) return insert(first, list);
  // Each piece begins at a posting, its row then counted from itself.
  std::string piece;
  auto row = static_cast<uint64_t>(first);
  int64_t from = first;
  for (size_t pos = 0; pos < list.size();) {
    uint64_t delta = 0, count = 0;
    if (!get_varint(list, pos, delta) || !get_varint(list, pos, count)) return fail("insert list: a malformed list");
    row += delta;
    if (piece.size() >= kListPiece) {
      HALVEX_TRY_VOID(insert(from, piece));
      piece.clear();
    }
    if (piece.empty()) {
      from = static_cast<int64_t>(row);
      delta = 0;
    }
    put_varint(piece, delta);
    put_varint(piece, count);
  }
  return piece.empty() ? Status{} : insert(from, piece);
}

Status LexicalIndex::store_counts() const {
  if (!counts_changed_) return {};
  for (const auto& [name, value] : {std::pair<const char*, uint64_t>{"dead", dead_},
                                     {"lists", added_lists_},
                                     {"terms", static_cast<uint64_t>(next_term_)}}) {
    if (value == 0 && std::string_view(name) == "terms") continue;  // not read yet: unchanged
    Use q(st_->store_count.s);
    q.text(1, name).integer(2, static_cast<int64_t>(value));
    if (q.step() != SQLITE_DONE) return fail("counts");
  }
  counts_changed_ = false;
  return {};
}

// Rewrites every token's lists as one, without the postings of documents
// gone since.
Status LexicalIndex::compact() const {
  struct Merged {
    int64_t number = 0;
    bool rewrite = false;
    size_t last_piece = 0;  // bytes of its list read last
    std::vector<std::pair<int64_t, uint32_t>> postings;
  };
  int64_t after = 0;
  for (bool more = true; more;) {
    std::vector<Merged> merged;
    size_t held = 0;
    more = false;
    {
      Use q(st_->all_lists.s);
      q.integer(1, after);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        const int64_t number = q.column_int(0);
        if (merged.empty() || merged.back().number != number) {
          // Whole tokens only: stop between two once enough is held.
          if (held > kCompactionBytes) {
            more = true;
            break;
          }
          merged.push_back(Merged{number, false, 0, {}});
        }
        Merged& m = merged.back();
        // A list after one shorter than a piece means a rewrite (lists of
        // several writes), as does a dead row.
        if (m.last_piece > 0 && m.last_piece < kListPiece) m.rewrite = true;
        m.last_piece = q.column_blob(2).size();
        const bool whole = decode_list(q.column_blob(2), q.column_int(1), [&](int64_t row, uint32_t n) {
          if (at_row(row) == nullptr) {
            m.rewrite = true;
          } else {
            m.postings.emplace_back(row, n);
          }
        });
        if (!whole) return fail("compact: a malformed list");
        held += m.postings.size() * sizeof(m.postings[0]);
      }
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail("compact");
    }
    for (const Merged& m : merged) {
      after = m.number;
      if (!m.rewrite) continue;
      {
        Use q(st_->delete_lists.s);
        q.integer(1, m.number);
        if (q.step() != SQLITE_DONE) return fail("compact");
      }
      if (m.postings.empty()) continue;
      std::string list;
      int64_t last = m.postings.front().first;
      for (const auto& [row, n] : m.postings) {
        put_varint(list, static_cast<uint64_t>(row - last));
        put_varint(list, n);
        last = row;
      }
      HALVEX_TRY_VOID(insert_list(m.number, m.postings.front().first, list));
    }
  }
  dead_ = 0;
  added_lists_ = 0;
  counts_changed_ = true;
  return {};
}

// ---- Pending notes and transactions ----

// While damaged, writes change nothing and succeed: the rebuild that heals
// the index reads every document as it is then.

Status LexicalIndex::mark_pending(const std::string& uri) {
  if (in_batch_ || !damage_.empty()) return {};
  Use q(st_->insert_pending.s);
  q.text(1, uri);
  if (q.step() != SQLITE_DONE) return settled(fail("mark pending"));
  note_file();
  return {};
}

Status LexicalIndex::put(const std::string& uri, std::string_view text, const Prepared* prepared) {
  if (!damage_.empty()) return {};
  // In memory only once the rows are committed: a failed transaction
  // reloads the table.
  Status s = transaction([&]() -> Status {
    HALVEX_TRY_VOID(put_rows(uri, text, prepared));
    if (in_batch_) return {};
    Use q(st_->delete_pending.s);
    q.text(1, uri);
    if (q.step() != SQLITE_DONE) return fail("clear pending");
    return {};
  });
  return after_write(std::move(s));
}

Status LexicalIndex::remove(const std::string& uri) {
  if (!damage_.empty()) return {};
  Status s = transaction([&]() -> Status {
    HALVEX_TRY_VOID(remove_rows(uri));
    if (in_batch_) return {};
    Use q(st_->delete_pending.s);
    q.text(1, uri);
    if (q.step() != SQLITE_DONE) return fail("clear pending");
    return {};
  });
  return after_write(std::move(s));
}

Status LexicalIndex::after_write(Status s) {
  if (!damage_.empty()) return {};
  if (in_batch_ || !s.ok()) return s;
  note_file();
  return s;
}

Status LexicalIndex::settled(Status s) const { return damage_.empty() ? s : Status{}; }

Status LexicalIndex::refresh(const std::string& uri, const Reader& read) {
  if (!damage_.empty()) return {};
  HALVEX_TRY(std::optional<std::string> text, read(uri));
  return text ? put(uri, *text) : remove(uri);
}

Status LexicalIndex::begin_batch() {
  if (in_batch_ || !damage_.empty()) return {};
  {
    Use q(st_->insert_pending.s);
    q.text(1, kEverything);
    if (q.step() != SQLITE_DONE) return settled(fail("mark pending"));
  }
  note_file();
  if (Status s = exec("BEGIN IMMEDIATE"); !s.ok()) return settled(std::move(s));
  in_batch_ = true;
  batch_failed_ = false;
  return {};
}

Status LexicalIndex::end_batch(bool complete) {
  if (!in_batch_) return {};
  in_batch_ = false;
  // The batch's transaction goes with the connection when the index heals.
  if (!damage_.empty()) return {};
  // Stored whatever the outcome: the rows in memory hold them.
  Status s = store_waiting();
  if (s.ok() && complete && !batch_failed_) {
    Use q(st_->delete_all_pending.s);
    if (q.step() != SQLITE_DONE) s = fail("clear pending");
  }
  if (s.ok()) s = exec("COMMIT");
  if (!s.ok()) {
    if (!damage_.empty()) return {};
    (void)exec("ROLLBACK");
    forget_transaction();
    (void)load_counts();
    (void)load_documents();
    return s;
  }
  note_file();
  return s;
}

// ---- Reads ----

std::vector<const IndexedDocument*> LexicalIndex::documents() const {
  std::vector<const IndexedDocument*> out;
  out.reserve(by_uri_.size());
  for (const auto& [uri, d] : by_uri_) out.push_back(d);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->uri < b->uri; });
  return out;
}

const IndexedDocument* LexicalIndex::find(std::string_view uri) const {
  auto it = by_uri_.find(uri);
  return it == by_uri_.end() ? nullptr : it->second;
}

template <class F>
Status LexicalIndex::each_stored_posting(int64_t number, F&& f) const {
  Use q(st_->lists_of.s);
  q.integer(1, number);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const bool whole = decode_list(q.column_blob(1), q.column_int(0), [&](int64_t row, uint32_t n) {
      if (const IndexedDocument* d = at_row(row)) f(*d, n);
    });
    if (!whole) {
      note_damage("a malformed list");
      return err(damage_error());
    }
  }
  if (rc != SQLITE_DONE) return fail("postings");
  return {};
}

Status LexicalIndex::stored_postings(int64_t number,
                                     const std::function<void(const IndexedDocument&, uint32_t)>& f) const {
  return each_stored_posting(number, f);
}

Status LexicalIndex::postings(std::string_view term,
                              const std::function<void(const IndexedDocument&, uint32_t)>& f) const {
  if (!damage_.empty()) return err(damage_error());
  HALVEX_TRY(int64_t number, term_number(term));
  if (number != 0) HALVEX_TRY_VOID(stored_postings(number, f));
  // Within a batch, this transaction's postings come last: their rows are
  // the newest.
  if (auto it = waiting_.find(term); it != waiting_.end()) {
    decode_list(it->second.list, it->second.first, [&](int64_t row, uint32_t n) {
      if (const IndexedDocument* d = at_row(row)) f(*d, n);
    });
  }
  return {};
}

Status LexicalIndex::load_vocabulary() const {
  auto v = std::make_unique<Vocabulary>();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT term, number FROM terms", -1, &s, nullptr) != SQLITE_OK) {
    return fail("vocabulary");
  }
  Status loaded;
  {
    Use q(s);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      v->starts.push_back(static_cast<uint32_t>(v->text.size()));
      v->text += q.column_blob(0);
      v->text += '\n';
      v->numbers.push_back(q.column_int(1));
    }
    if (rc != SQLITE_DONE) loaded = fail("vocabulary");
  }
  sqlite3_finalize(s);
  if (loaded.ok()) vocabulary_ = std::move(v);
  return loaded;
}

Result<std::optional<std::vector<int64_t>>> LexicalIndex::terms_matching(std::string_view part, Affix affix,
                                                                       size_t limit) const {
  using Found = std::optional<std::vector<int64_t>>;
  std::vector<int64_t> numbers;
  if (affix == Affix::Exact) {
    HALVEX_TRY(int64_t number, term_number(part));
    if (number != 0) numbers.push_back(number);
    return Found(std::move(numbers));
  }
  if (affix == Affix::Prefix) {
    // The tokens from `part` up to the first one past every extension of it
    // (`part` is ASCII: its last byte has a successor).
    std::string end(part);
    ++end.back();
    Use q(st_->terms_from.s);
    q.blob(1, part).blob(2, end);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      if (numbers.size() == limit) return Found();
      numbers.push_back(q.column_int(0));
    }
    if (rc != SQLITE_DONE) return Err{fail("terms").error()};
    return Found(std::move(numbers));
  }
  if (!vocabulary_) HALVEX_TRY_VOID(load_vocabulary());
  const Vocabulary& v = *vocabulary_;
  std::string pattern(part);
  if (affix == Affix::Suffix) pattern += '\n';
  const std::string_view text = v.text;
  for (size_t at = 0; at < text.size();) {
    const size_t hit = base::find(text.substr(at), pattern);
    if (hit == std::string_view::npos) break;
    const auto offset = static_cast<uint32_t>(at + hit);
    // The token the hit lies in; the search goes on past its end.
    const size_t k = static_cast<size_t>(std::upper_bound(v.starts.begin(), v.starts.end(), offset) - v.starts.begin()) - 1;
    if (numbers.size() == limit) return Found();
    numbers.push_back(v.numbers[k]);
    at = k + 1 < v.starts.size() ? v.starts[k + 1] : text.size();
  }
  for (const auto& [term, number] : v.added) {
    const bool holds = affix == Affix::Suffix ? std::string_view(term).ends_with(part)
                                              : term.find(part) != std::string::npos;
    if (!holds) continue;
    if (numbers.size() == limit) return Found();
    numbers.push_back(number);
  }
  // This transaction's tokens not yet stored are found by the caller.
  return Found(std::move(numbers));
}

Result<bool> LexicalIndex::narrowed(std::string_view lowered, std::vector<uint8_t>& candidates, bool& exact) const {
  exact = false;
  // The needle's words: runs of ASCII word characters. Within a text that
  // holds the needle, a word bounded on a side by an ASCII character (which
  // is then no word character) ends there in the text's word too; a word at
  // the needle's end, or beside a character outside ASCII, may go on. The
  // text's word is then a token that is, begins with, ends with or holds the
  // needle's word, unless the text's word is a stop word.
  struct Word {
    std::string_view part;
    Affix affix;
  };
  std::vector<Word> words;
  const auto* p = reinterpret_cast<const unsigned char*>(lowered.data());
  for (size_t i = 0; i < lowered.size();) {
    if (p[i] >= 0x80 || !is_word_byte(p[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lowered.size() && p[j] < 0x80 && is_word_byte(p[j])) ++j;
    const bool starts = i > 0 && p[i - 1] < 0x80;
    const bool ends = j < lowered.size() && p[j] < 0x80;
    const std::string_view part = lowered.substr(i, j - i);
    i = j;
    if (stopword_may_hold(part, starts, ends)) continue;
    const Affix affix = starts && ends ? Affix::Exact : starts ? Affix::Prefix : ends ? Affix::Suffix : Affix::Infix;
    // Short parts inside tokens match too many of them to narrow anything.
    if (affix != Affix::Exact && part.size() < (affix == Affix::Prefix ? 2u : 3u)) continue;
    words.push_back(Word{part, affix});
  }
  if (words.empty()) return false;
  // The needle is one word and nothing else: the tokens holding it are the
  // answer (a token is a piece of its text's lowercased text).
  const bool whole = words.size() == 1 && words[0].part.size() == lowered.size();
  // Whole tokens first (one list each), then the parts whose tokens the
  // terms table finds in order, then those only the vocabulary finds; the
  // longest first within each.
  const auto rank = [](const Word& w) { return w.affix == Affix::Exact ? 0 : w.affix == Affix::Prefix ? 1 : 2; };
  std::stable_sort(words.begin(), words.end(), [&](const Word& a, const Word& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.part.size() > b.part.size();
  });
  if (words.size() > kMaxWords) words.resize(kMaxWords);
  candidates.clear();
  std::vector<uint8_t> holding(ordinal_limit(), 0);
  bool narrowed_any = false;
  for (const Word& w : words) {
    // Loading the vocabulary (every token) costs a first search more than
    // the candidates another word left cost to test.
    if (rank(w) == 2 && narrowed_any && !vocabulary_) continue;
    HALVEX_TRY(std::optional<std::vector<int64_t>> numbers, terms_matching(w.part, w.affix, kMaxTermsPerWord));
    if (!numbers) continue;
    std::fill(holding.begin(), holding.end(), 0);
    const auto mark = [&](const IndexedDocument& d, uint32_t) { holding[d.ordinal] = 1; };
    for (int64_t number : *numbers) HALVEX_TRY_VOID(each_stored_posting(number, mark));
    // This transaction's postings, stored or not.
    for (const auto& [term, waiting] : waiting_) {
      const std::string_view t = term;
      const bool holds = w.affix == Affix::Exact    ? t == w.part
                         : w.affix == Affix::Prefix ? t.starts_with(w.part)
                         : w.affix == Affix::Suffix ? t.ends_with(w.part)
                                                    : t.find(w.part) != std::string_view::npos;
      if (!holds) continue;
      decode_list(waiting.list, waiting.first, [&](int64_t row, uint32_t n) {
        if (const IndexedDocument* d = at_row(row)) mark(*d, n);
      });
    }
    if (!narrowed_any) {
      candidates = holding;
      narrowed_any = true;
    } else {
      for (size_t k = 0; k < candidates.size(); ++k) candidates[k] &= holding[k];
    }
    if (std::find(candidates.begin(), candidates.end(), 1) == candidates.end()) break;
  }
  if (!narrowed_any) return false;
  exact = whole;
  return true;
}

bool LexicalIndex::keep_lowered(int64_t row, std::string_view text, std::optional<std::string_view> kept) const {
  if (lowered_files_bytes_ + text.size() > kLoweredFilesMax) return false;
  // Texts forgotten leave their bytes behind (a text given as `kept` must
  // not move).
  if (!kept && lowered_bytes_.compact(lowered_files_bytes_, size_t{1} << 20, [&](const auto& move) {
        for (auto& entry : lowered_files_) move(entry.second);
      })) {
    std::erase_if(lowered_files_, [&](const auto& entry) { return entry.second.data() == nullptr; });
    lowered_files_bytes_ = lowered_bytes_.used();
  }
  if (!kept) kept = lowered_bytes_.copy(text);
  if (kept->size() != text.size()) return false;
  lowered_files_bytes_ += text.size();
  lowered_files_.emplace(row, *kept);
  return true;
}

Result<bool> LexicalIndex::file_holds(const IndexedDocument& d, std::string_view lowered, const Reader& read) const {
  if (auto kept = lowered_files_.find(d.row); kept != lowered_files_.end()) {
    return base::contains(kept->second, lowered);
  }
  HALVEX_TRY(std::optional<std::string> text, read(d.uri));
  if (!text) return false;
  base::to_lowercase_in_place(*text);
  (void)keep_lowered(d.row, *text);
  return base::contains(*text, lowered);
}

void LexicalIndex::lower_files(const std::vector<const IndexedDocument*>& large, const Reader& read) const {
  std::vector<const IndexedDocument*> missing;
  size_t room = kLoweredFilesMax - std::min(kLoweredFilesMax, lowered_files_bytes_);
  for (const IndexedDocument* d : large) {
    if (d->bytes > room) break;
    if (lowered_files_.contains(d->row)) continue;
    room -= d->bytes;
    missing.push_back(d);
  }
  if (missing.size() < 2) return;
  // Each text is lowered into a place of its own in one piece of memory,
  // made for their sizes as indexed; one that no longer fits is kept after.
  std::vector<size_t> at(missing.size() + 1, 0);
  for (size_t k = 0; k < missing.size(); ++k) at[k + 1] = at[k] + missing[k]->bytes;
  char* const piece = lowered_bytes_.allocate(at.back());
  if (piece == nullptr) return;
  std::vector<std::optional<std::string_view>> placed(missing.size());
  std::vector<std::string> apart(missing.size());
  base::parallel_parts(missing.size(), 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      Result<std::optional<std::string>> text = read(missing[k]->uri);
      if (!text.ok() || !*text) continue;
      std::string& mine = **text;
      base::to_lowercase_in_place(mine);
      if (mine.size() <= at[k + 1] - at[k]) {
        std::memcpy(piece + at[k], mine.data(), mine.size());
        placed[k] = std::string_view(piece + at[k], mine.size());
      } else {
        apart[k] = std::move(mine);
      }
    }
  });
  // The texts apart come last: keeping one may move every kept text.
  for (size_t k = 0; k < missing.size(); ++k) {
    if (placed[k]) (void)keep_lowered(missing[k]->row, *placed[k], placed[k]);
  }
  for (size_t k = 0; k < missing.size(); ++k) {
    if (!apart[k].empty()) (void)keep_lowered(missing[k]->row, apart[k]);
  }
}

Result<std::vector<const IndexedDocument*>> LexicalIndex::containing(std::string_view lowered, bool common,
                                                                     const Reader& read) const {
  if (!damage_.empty()) return err(damage_error());
  std::vector<const IndexedDocument*> out;
  if (lowered.empty()) {
    for (const auto& d : by_ordinal_) {
      if (d) out.push_back(d.get());
    }
    return out;
  }
  bool exact = false;
  std::vector<uint8_t> narrowed_to;
  HALVEX_TRY(const bool narrows, narrowed(lowered, narrowed_to, exact));
  const std::vector<uint8_t>* candidates = narrows ? &narrowed_to : nullptr;
  if (candidates) {
    size_t count = 0;
    for (size_t k = 0; k < candidates->size(); ++k) {
      if ((*candidates)[k] == 0) continue;
      ++count;
      if (exact) out.push_back(by_ordinal_[k].get());
    }
    if (exact || count == 0) return out;
  }
  // The texts too large to be kept come from their files, lowered on other
  // threads while this one tests the kept texts.
  std::vector<const IndexedDocument*> large;
  for (const auto& d : by_ordinal_) {
    if (d && d->bytes > kKeptTextMax && (!candidates || (*candidates)[d->ordinal] != 0)) large.push_back(d.get());
  }
  std::vector<const IndexedDocument*> kept;
  Status kept_status;
  {
    std::thread lowering;
    try {
      lowering = std::thread([&] { lower_files(large, read); });
    } catch (const std::system_error&) {
      lower_files(large, read);
    }
    kept_status = kept_holding(lowered, candidates, common, kept);
    if (lowering.joinable()) lowering.join();
  }
  for (const IndexedDocument* d : large) {
    HALVEX_TRY(const bool holds, file_holds(*d, lowered, read));
    if (holds) out.push_back(d);
  }
  HALVEX_TRY_VOID(kept_status);
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

void LexicalIndex::keep_sketch(uint32_t ordinal, int64_t row, std::string_view bits) const {
  if (sketches_.size() <= ordinal) sketches_.resize(by_ordinal_.size());
  live_sketch_bytes_ -= sketches_[ordinal].bits.size();
  sketches_[ordinal] = Sketch{};
  // Sketches written over leave their bytes behind.
  if (sketch_bytes_.compact(live_sketch_bytes_, size_t{256} << 10, [&](const auto& move) {
        for (Sketch& k : sketches_) move(k.bits);
      })) {
    for (Sketch& k : sketches_) {
      if (k.bits.empty()) k = Sketch{};
    }
    live_sketch_bytes_ = sketch_bytes_.used();
  }
  // Without memory for it, the text is read instead.
  const std::string_view kept = sketch_bytes_.copy(bits);
  if (kept.empty()) return;
  sketches_[ordinal] = Sketch{row, kept};
  live_sketch_bytes_ += kept.size();
}

Status LexicalIndex::load_sketches() const {
  sketches_.assign(by_ordinal_.size(), Sketch{});
  sketch_bytes_.clear();
  live_sketch_bytes_ = 0;
  Use q(st_->all_sketches.s);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const IndexedDocument* d = at_row(q.column_int(0));
    if (d == nullptr) continue;
    const std::string_view bits = q.column_blob(1);
    if (bits.empty()) {
      note_damage("a malformed text");
      return err(damage_error());
    }
    keep_sketch(d->ordinal, d->row, bits);
  }
  if (rc != SQLITE_DONE) return fail("substring");
  return {};
}

Status LexicalIndex::kept_holding(std::string_view lowered, const std::vector<uint8_t>* candidates, bool common,
                                  std::vector<const IndexedDocument*>& out) const {
  const auto candidate = [&](const IndexedDocument& d) {
    return d.bytes <= kKeptTextMax && (!candidates || (*candidates)[d.ordinal] != 0);
  };
  Unpacker unpacker(lowered);
  const auto malformed = [&]() -> Status {
    note_damage("a malformed text");
    return err(damage_error());
  };
  // A kept text is read only when its sketch lets it hold the needle. The
  // sketches are read all at once when many candidates' are not in memory
  // (after an open, or many writes).
  const auto sketched = [&](const IndexedDocument& d) {
    return d.ordinal < sketches_.size() && sketches_[d.ordinal].row == d.row;
  };
  size_t unknown = 0;
  for (const auto& d : by_ordinal_) {
    if (d && candidate(*d) && !sketched(*d)) ++unknown;
  }
  if (unknown * kScanShare > size()) HALVEX_TRY_VOID(load_sketches());
  const auto may_hold = [&](const IndexedDocument& d) {
    return candidate(d) && (!sketched(d) || unpacker.may_hold(sketches_[d.ordinal].bits));
  };
  // When the caller expects most texts to hold the needle, they are read in
  // storage order; otherwise each one that may hold it, in row order.
  if (!common) {
    std::vector<int64_t> rows;
    for (const auto& d : by_ordinal_) {
      if (d && may_hold(*d)) rows.push_back(d->row);
    }
    std::sort(rows.begin(), rows.end());
    for (int64_t row : rows) {
      Use q(st_->text_of_row.s);
      q.integer(1, row);
      const int rc = q.step();
      if (rc == SQLITE_ROW) {
        const std::optional<std::string_view> text = unpacker.unpack(q.column_blob(0));
        if (!text) return malformed();
        if (base::contains(*text, lowered)) out.push_back(at_row(row));
      } else if (rc != SQLITE_DONE) {
        return fail("substring");
      }
    }
    return {};
  }
  Use q(st_->all_texts.s);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const IndexedDocument* d = at_row(q.column_int(0));
    if (d == nullptr || !may_hold(*d)) continue;
    const std::optional<std::string_view> text = unpacker.unpack(q.column_blob(1));
    if (!text) return malformed();
    if (base::contains(*text, lowered)) out.push_back(d);
  }
  if (rc != SQLITE_DONE) return fail("substring");
  return {};
}

}  // namespace halvex
