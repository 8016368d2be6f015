#include "store/manifest_files.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vectordb {
namespace {

// The log format's blocks, and the head of each fragment in them: a
// checksum (4 bytes), the fragment's length (2, little-endian), its type.
constexpr size_t kBlockSize = 32768;
constexpr size_t kHeaderSize = 7;
enum FragmentType : uint8_t { kZeroType = 0, kFullType = 1, kFirstType = 2, kMiddleType = 3, kLastType = 4 };

// The fields of an edit, each after its tag.
enum Tag : uint32_t {
  kComparator = 1,
  kLogNumber = 2,
  kNextFileNumber = 3,
  kLastSequence = 4,
  kCompactPointer = 5,
  kDeletedFile = 6,
  kNewFile = 7,
  kPrevLogNumber = 9,
};
constexpr uint32_t kLevels = 7;

// An edit's bytes, read from the front; every read answers whether it
// found what it reads.
class Input {
 public:
  explicit Input(std::string_view bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }

  bool varint(uint64_t& value, unsigned last_shift) {
    value = 0;
    for (unsigned shift = 0; shift <= last_shift && !rest_.empty(); shift += 7) {
      const auto byte = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool varint32(uint32_t& value) {
    uint64_t wide = 0;
    const bool read = varint(wide, 28);
    value = static_cast<uint32_t>(wide);
    return read;
  }
  bool varint64(uint64_t& value) { return varint(value, 63); }
  bool level(uint32_t& value) { return varint32(value) && value < kLevels; }
  // Bytes after their count; `least`: the fewest there may be.
  bool slice(uint32_t least = 0) {
    uint32_t size = 0;
    if (!varint32(size) || size < least || size > rest_.size()) return false;
    rest_.remove_prefix(size);
    return true;
  }
  // A key of the store: never empty.
  bool key() { return slice(1); }

 private:
  std::string_view rest_;
};

// The files so far, by level and number, and which of the fields that
// leveldb requires were met.
struct State {
  ManifestFiles files;
  std::set<std::pair<uint32_t, uint64_t>> live;
  bool has_log = false, has_next = false, has_sequence = false;
};

// Applies one edit as leveldb's recovery does: its removals, then its
// additions. False when it is no edit.
bool apply_edit(std::string_view record, State& state) {
  Input in(record);
  std::vector<std::pair<uint32_t, uint64_t>> removed, added;
  while (!in.empty()) {
    uint32_t tag = 0, level = 0;
    uint64_t number = 0, ignored = 0;
    if (!in.varint32(tag)) return false;
    switch (tag) {
      case kComparator:
        if (!in.slice()) return false;
        break;
      case kLogNumber:
        if (!in.varint64(state.files.log_number)) return false;
        state.has_log = true;
        break;
      case kPrevLogNumber:
        if (!in.varint64(ignored)) return false;
        break;
      case kNextFileNumber:
        if (!in.varint64(state.files.next_file)) return false;
        state.has_next = true;
        break;
      case kLastSequence:
        if (!in.varint64(ignored)) return false;
        state.has_sequence = true;
        break;
      case kCompactPointer:
        if (!in.level(level) || !in.key()) return false;
        break;
      case kDeletedFile:
        if (!in.level(level) || !in.varint64(number)) return false;
        removed.emplace_back(level, number);
        break;
      case kNewFile:
        if (!in.level(level) || !in.varint64(number) || !in.varint64(ignored) || !in.key() || !in.key()) return false;
        added.emplace_back(level, number);
        break;
      default:
        return false;
    }
  }
  for (const auto& file : removed) state.live.erase(file);
  for (const auto& file : added) state.live.insert(file);
  return true;
}

// Reads up to a block at `offset`: how many bytes, or -1 with errno set.
ssize_t read_block(int fd, char* to, uint64_t offset) {
  size_t got = 0;
  while (got < kBlockSize) {
    const ssize_t n = ::pread(fd, to + got, kBlockSize - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The records of the log format, put together from their fragments.
class Records {
 public:
  explicit Records(State& state) : state_(state) {}

  // Takes the fragments of one block; `last`: the file ends in it. False
  // once the manifest is found damaged.
  bool take(std::string_view block, bool last) {
    while (block.size() >= kHeaderSize) {
      const size_t length = static_cast<uint8_t>(block[4]) | static_cast<size_t>(static_cast<uint8_t>(block[5])) << 8;
      const auto type = static_cast<uint8_t>(block[6]);
      // Past the end of the file: a write the stop cut short, passed over.
      if (kHeaderSize + length > block.size()) return last;
      const std::string_view body = block.substr(kHeaderSize, length);
      block.remove_prefix(kHeaderSize + length);
      // What a writer that preallocates leaves: the rest of the block.
      if (type == kZeroType && length == 0) {
        if (in_record_) return false;
        break;
      }
      if (!fragment(type, body)) return false;
    }
    return true;
  }

 private:
  bool fragment(uint8_t type, std::string_view body) {
    switch (type) {
      case kFullType:
      case kFirstType:
        // An empty first fragment left at a block's end by old writers is
        // passed over; any other unfinished record is damage.
        if (in_record_ && !record_.empty()) return false;
        record_.assign(body);
        in_record_ = type == kFirstType;
        return in_record_ || apply_edit(record_, state_);
      case kMiddleType:
      case kLastType:
        if (!in_record_) return false;
        record_.append(body);
        in_record_ = type == kMiddleType;
        return in_record_ || apply_edit(record_, state_);
      default:
        return false;
    }
  }

  State& state_;
  std::string record_;
  bool in_record_ = false;
};

}  // namespace

ManifestReading read_manifest_files(int fd) {
  ManifestReading out;
  State state;
  Records records(state);
  std::string block(kBlockSize, '\0');
  for (uint64_t offset = 0;; offset += kBlockSize) {
    const ssize_t got = read_block(fd, block.data(), offset);
    if (got < 0) {
      out.error = errno;
      return out;
    }
    const bool last = static_cast<size_t>(got) < kBlockSize;
    if (!records.take(std::string_view(block.data(), static_cast<size_t>(got)), last)) {
      out.damaged = true;
      return out;
    }
    if (last) break;
  }
  out.damaged = !state.has_log || !state.has_next || !state.has_sequence;
  for (const auto& file : state.live) state.files.tables.insert(file.second);
  out.files = std::move(state.files);
  return out;
}

}  // namespace vectordb
