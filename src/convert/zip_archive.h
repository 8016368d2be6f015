// Read-only access to a zip archive held in memory, for the document
// converters. Input is untrusted: entries are inflated through a bounded
// buffer and refused once they pass a per-entry or a per-archive limit, so a
// small archive that inflates to gigabytes fails quickly with an error text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

struct zip;

namespace halvex::zip {

// Inflated bytes allowed for one entry and for all entries read through one
// opened Archive together.
inline constexpr uint64_t kMaxEntryBytes = 64ull << 20;
inline constexpr uint64_t kMaxArchiveBytes = 128ull << 20;
struct Limits {
  uint64_t entry_bytes = kMaxEntryBytes;
  uint64_t archive_bytes = kMaxArchiveBytes;
};

// Error texts of the limits: entry name and limit; limit.
inline constexpr std::string_view kEntryTooLarge = "zip entry {}: inflates beyond {} bytes";
inline constexpr std::string_view kArchiveTooLarge = "zip: entries inflate beyond {} bytes in total";
// An entry that inflates to another size than its directory entry says.
inline constexpr std::string_view kSizeMismatch = "zip entry {}: inflated size differs from the declared size";
// Lookup of a name the central directory does not hold.
inline constexpr std::string_view kNotFound = "specified file not found in archive";

// Why reading an entry failed, with a one-line text.
struct EntryError {
  enum Kind {
    kLookup,  // not found, or cannot be opened (unsupported compression, encrypted)
    kData,    // its data could not be inflated (corrupt stream, checksum, sizes)
    kLimit,   // refused: it passed kMaxEntryBytes or kMaxArchiveBytes
  };
  Kind kind = kLookup;
  std::string text;
};

class Archive {
 public:
  // Reads the central directory of `bytes`, which must outlive the Archive.
  // Errors read "invalid Zip archive: {}" or "unsupported Zip archive: {}".
  static Result<Archive> open(std::string_view bytes, Limits limits = {});
  static Result<Archive> open(std::string&&, Limits = {}) = delete;  // would dangle

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // Entry names in central-directory order, as UTF-8 (names without the
  // UTF-8 flag are read as CP437; invalid UTF-8 is replaced by U+FFFD).
  const std::vector<std::string>& names() const { return names_; }

  // The whole inflated content of the entry with exactly this name (the
  // first one when a name repeats), as raw bytes. The content must have the
  // size the directory declares; a declared size over a limit is refused
  // before anything is inflated. Each call counts towards the archive's limit.
  Result<std::string, EntryError> read(std::string_view name);

  // Inflated bytes handed out so far by read().
  uint64_t inflated_total() const { return inflated_total_; }

 private:
  struct Closer {
    void operator()(::zip* z) const;
  };
  Archive() = default;

  std::unique_ptr<::zip, Closer> zip_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint64_t> index_;
  Limits limits_;
  uint64_t inflated_total_ = 0;
};

}  // namespace halvex::zip
