/*
 * Wraps libzip over a zip held in memory. open() reads the central directory into a list of entry
 * names and a map from name to index. read() looks a name up, checks its declared size against the
 * per-entry limit and the archive's running total, then inflates it in bounded chunks. The running
 * total lives in the Archive and grows only on successful reads, so every read spends from the
 * same archive budget. libzip errors become one-line texts, prefixed as invalid or unsupported.
 */
#include "convert/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace halvex::zip {
namespace {

// Error prefixes; describe() picks one from the libzip error code.
constexpr std::string_view kInvalid = "invalid Zip archive: ";
constexpr std::string_view kUnsupported = "unsupported Zip archive: ";
// Largest single read handed to libzip.
constexpr uint64_t kChunk = 1 << 20;

// Fills the first two "{}" of templ with a and b in order; templ must hold two of them.
std::string replace_two(std::string_view templ, std::string_view a, std::string_view b) {
  std::string out;
  size_t first = templ.find("{}");
  size_t second = templ.find("{}", first + 2);
  out.append(templ.substr(0, first));
  out.append(a);
  out.append(templ.substr(first + 2, second - first - 2));
  out.append(b);
  out.append(templ.substr(second + 2));
  return out;
}

// Fills the first "{}" of templ with a; templ must hold one.
std::string replace_one(std::string_view templ, std::string_view a) {
  size_t at = templ.find("{}");
  std::string out(templ.substr(0, at));
  out.append(a);
  out.append(templ.substr(at + 2));
  return out;
}

// Codes for archives that may be well formed but use a compression method, encryption, password or
// multi-disk layout that is not handled.
bool unsupported(int code) {
  return code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD ||
         code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_MULTIDISK || code == ZIP_ER_OPNOTSUPP;
}

// "invalid …" or "unsupported …" with libzip's own one-line description.
std::string describe(zip_error_t* e) {
  std::string text(zip_error_strerror(e));
  return std::string(unsupported(zip_error_code_zip(e)) ? kUnsupported : kInvalid) + text;
}

// Pairs zip_error_init with zip_error_fini; copying is deleted so one error is never finalised
// twice.
struct ZipErrorOwner {
  zip_error_t e;
  ZipErrorOwner() { zip_error_init(&e); }
  ~ZipErrorOwner() { zip_error_fini(&e); }
  ZipErrorOwner(const ZipErrorOwner&) = delete;
  ZipErrorOwner& operator=(const ZipErrorOwner&) = delete;
};

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// zip_discard closes the archive without writing anything back.
void Archive::Closer::operator()(::zip* z) const { zip_discard(z); }

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::open(std::string_view bytes, Limits limits) {
  // libzip opens an empty buffer as an empty archive; empty bytes are no
  // archive at all.
  if (bytes.empty()) return err(std::string(kInvalid) + "Not a zip archive");
  ZipErrorOwner error;
  // The flag 0 means libzip never frees the buffer, so the caller's bytes stay the caller's.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error.e);
  if (src == nullptr) return err(describe(&error.e));
  ::zip* z = zip_open_from_source(src, ZIP_RDONLY, &error.e);
  if (z == nullptr) {
    // After a failed open the source still belongs to the caller and must be freed here.
    zip_source_free(src);
    return err(describe(&error.e));
  }
  Archive a;
  a.zip_.reset(z);
  a.limits_ = limits;
  zip_int64_t count = zip_get_num_entries(z, 0);
  // A negative count means libzip found the directory unreadable.
  if (count < 0) return err(std::string(kInvalid) + "Zip archive inconsistent");
  a.names_.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
    if (name == nullptr) return err(describe(zip_get_error(z)));
    a.names_.push_back(base::from_utf8_lossy(name));
    // emplace leaves an existing key untouched, so a repeated name maps to its first entry.
    a.index_.emplace(a.names_.back(), static_cast<uint64_t>(i));
  }
  return a;
}

Result<std::string, EntryError> Archive::read(std::string_view name) {
  auto found = index_.find(std::string(name));
  if (found == index_.end()) return Err{EntryError{EntryError::kLookup, std::string(kNotFound)}};
  zip_uint64_t idx = found->second;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return Err{EntryError{EntryError::kLookup, describe(zip_get_error(zip_.get()))}};
  }
  auto limit = [&](bool entry) {
    std::string text = entry ? replace_two(kEntryTooLarge, name, std::to_string(limits_.entry_bytes))
                             : replace_one(kArchiveTooLarge, std::to_string(limits_.archive_bytes));
    return Err{EntryError{EntryError::kLimit, std::move(text)}};
  };
  const uint64_t declared = st.size;
  // Both limits are checked on the declared size before any inflating.
  if (declared > limits_.entry_bytes) return limit(true);
  // Example: with 100 MiB already read, a declared 40 MiB makes 140 MiB, which passes the default
  // 128 MiB, so the entry is refused.
  if (inflated_total_ + declared > limits_.archive_bytes) return limit(false);
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip_.get(), idx, 0));
  if (!file) {
    EntryError e{EntryError::kLookup, describe(zip_get_error(zip_.get()))};
    // The text is taken before clearing, so a later describe() on this archive does not report
    // this error again.
    zip_error_clear(zip_.get());
    return Err{std::move(e)};
  }
  auto mismatch = [&] { return Err{EntryError{EntryError::kData, replace_one(kSizeMismatch, name)}}; };
  auto failed = [&] {
    return Err{EntryError{EntryError::kData, std::string(zip_error_strerror(zip_file_get_error(file.get())))}};
  };
  // Inflate straight into the result, grown as data arrives (a lying header
  // does not get its declared size allocated up front), then ask for one byte
  // more: a lying header shows as a short read or as that extra byte, and the
  // end-of-data read is where the checksum is verified.
  std::string out(static_cast<size_t>(std::min<uint64_t>(declared, kChunk)), '\0');
  uint64_t got = 0;
  while (got < declared) {
    // The buffer doubles when it is full, capped at the declared size: a 3 MiB entry grows to 1,
    // then 2, then 3 MiB.
    if (got == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(declared, 2 * got)));
    zip_int64_t n = zip_fread(file.get(), out.data() + got, std::min<uint64_t>(out.size() - got, kChunk));
    if (n < 0) return failed();
    // The data ended before the declared size, which counts as a size mismatch.
    if (n == 0) return mismatch();
    got += static_cast<uint64_t>(n);
  }
  char extra;
  zip_int64_t n = zip_fread(file.get(), &extra, 1);
  if (n < 0) return failed();
  if (n > 0) return mismatch();
  // The total grows only after the whole entry has passed every check.
  inflated_total_ += declared;
  return out;
}

}  // namespace halvex::zip
