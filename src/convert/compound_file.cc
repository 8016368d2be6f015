/*
 * Reads compound files held wholly in memory. open_impl checks the signature and copies the bytes.
 * It builds the FAT from the header's sector list (and, for open_full, from the DIFAT chain too),
 * reads the directory chain into DirEntry records, loads the mini FAT and records the root entry's
 * start and size. stream then picks how to read a stream by its size: below kMiniStreamCutoff it
 * follows the mini FAT inside the root's mini stream, otherwise the FAT over regular sectors.
 * Every chain walk is bounded by a count derived from the data size, and sector_offset rejects
 * offsets past the end.
 */
#include "convert/compound_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "convert/le_bytes.h"

namespace halvex::binary_office {
namespace {

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t kHeaderSize = 512;
constexpr size_t kHeaderDifatSlots = 109;
constexpr size_t kDirRecordSize = 128;
// The name field of a directory record; a larger stated length is clamped.
constexpr size_t kDirNameField = 64;
// Sector numbers at or above this end a chain (and mark free DIFAT slots).
constexpr uint32_t kMaxRegularSector = 0xFFFFFFF0;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint64_t kNpos = std::numeric_limits<uint64_t>::max();


// Takes whole 4-byte little-endian words only, so a trailing one to three bytes are dropped. It
// stops once `out` holds `cap` entries.
void append_u32s(std::vector<uint32_t>& out, std::string_view bytes, size_t cap) {
  for (size_t i = 0; i + 4 <= bytes.size() && out.size() < cap; i += 4) out.push_back(le_u32(bytes, i));
}

}  // namespace

std::string utf16le_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t n = bytes.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    char32_t u = le_u16(bytes, 2 * i);
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char32_t lo = le_u16(bytes, 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // Any surrogate reaching here is unpaired: a lone low unit, a high unit not followed by a low
    // one, or a high unit in the last position.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    base::append_utf8(out, u);
  }
  return out;
}

Result<Cfb> Cfb::open(std::string_view bytes) { return open_impl(bytes, false); }
Result<Cfb> Cfb::open_full(std::string_view bytes) { return open_impl(bytes, true); }

uint64_t Cfb::sector_offset(uint32_t n) const {
  // Masking keeps the shift below 64, so a damaged header value cannot make the shift undefined.
  unsigned shift = sector_shift_ & 63;
  // The header fills the first sector-sized block, so sector n starts at (n + 1) sector sizes:
  // with shift 9, sector 0 is at byte 512 and sector 3 at byte 2048. Widening first lets n =
  // 0xFFFFFFFF add one without wrapping.
  uint64_t index = static_cast<uint64_t>(n) + 1;
  if (index > (std::numeric_limits<uint64_t>::max() >> shift)) return kNpos;
  uint64_t off = index << shift;
  return off < data_.size() ? off : kNpos;
}

void Cfb::append_fat_sector(uint32_t n) {
  // Entries past the last sector the data holds are never consulted, so the
  // FAT is capped there: a header naming one huge sector 109 times cannot
  // build a FAT far larger than the file.
  size_t cap = static_cast<size_t>((data_.size() >> (sector_shift_ & 63)) + 1);
  uint64_t off = sector_offset(n);
  if (off == kNpos || fat_.size() >= cap) return;
  // The last sector may be cut short by the end of the file; only its whole entries are taken.
  uint64_t len = std::min<uint64_t>(uint64_t{1} << (sector_shift_ & 63), data_.size() - off);
  append_u32s(fat_, std::string_view(data_).substr(off, len), cap);
}

std::string Cfb::read_chain(uint32_t first, uint64_t want) const {
  std::string out;
  const uint64_t sector_size = uint64_t{1} << (sector_shift_ & 63);
  // More steps than the data has sectors, plus slack, can only come from a cycle in the FAT, so
  // the budget ends such a loop.
  const uint64_t budget = (data_.size() >> (sector_shift_ & 63)) + 3;
  uint32_t sector = first;
  for (uint64_t n = 0; n < budget && sector < kMaxRegularSector && out.size() < want; ++n) {
    uint64_t off = sector_offset(sector);
    if (off == kNpos) break;
    // A sector at the end of the file may be partial; its shorter tail is appended as it is.
    out.append(data_, off, std::min<uint64_t>(sector_size, data_.size() - off));
    // A sector number beyond the FAT ends the chain instead of indexing past it.
    if (sector >= fat_.size()) break;
    sector = fat_[sector];
  }
  return out;
}

std::string Cfb::read_mini(uint32_t first, uint64_t size) const {
  // The mini stream is the root entry's regular chain, cut to the root's size; it is rebuilt on
  // every call.
  std::string mini = read_chain(root_start_, root_size_);
  if (mini.size() > root_size_) mini.resize(root_size_);
  const unsigned shift = mini_sector_shift_ & 63;
  const uint64_t mini_size = uint64_t{1} << shift;
  std::string out;
  uint32_t sector = first;
  // A looping mini FAT is stopped by kMaxMiniSectors; the end-of-chain mark, or any number past
  // the mini FAT, also ends the walk.
  for (uint64_t n = 0; n < kMaxMiniSectors && out.size() < size; ++n) {
    uint64_t off;
    // A large stated mini shift can make sector times size overflow 64 bits; that ends the walk.
    if (__builtin_mul_overflow(static_cast<uint64_t>(sector), mini_size, &off)) break;
    // Only whole mini sectors are copied; a chain pointing past the mini stream's end stops here.
    if (off > mini.size() || mini.size() - off < mini_size) break;
    out.append(mini, off, mini_size);
    if (sector >= mini_fat_.size()) break;
    sector = mini_fat_[sector];
    if (sector == kEndOfChain) break;
  }
  return out;
}

Result<Cfb> Cfb::open_impl(std::string_view bytes, bool full_difat) {
  // Input shorter than the header, or without the signature, is rejected before any field is read,
  // so the fixed header offsets below are in range.
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) {
    return err(std::string(kNotCfbMessage));
  }
  Cfb c;
  c.data_.assign(bytes);
  c.sector_shift_ = le_u16(bytes, 0x1E);
  c.mini_sector_shift_ = le_u16(bytes, 0x20);
  const uint32_t fat_sectors = le_u32(bytes, 0x2C);
  const uint32_t dir_start = le_u32(bytes, 0x30);
  const uint32_t mini_fat_start = le_u32(bytes, 0x3C);

  // The header holds at most 109 FAT sector numbers. A larger count means the rest are listed in
  // DIFAT sectors, which only open_full reads.
  const size_t header_slots = std::min<size_t>(fat_sectors, kHeaderDifatSlots);
  for (size_t i = 0; i < header_slots; ++i) {
    uint32_t s = le_u32(bytes, 0x4C + 4 * i);
    if (s < kMaxRegularSector) c.append_fat_sector(s);
  }
  if (full_difat) {
    // The DIFAT sector chain: each sector lists FAT sectors and ends with the
    // number of the next DIFAT sector. Bounded like any chain, so a loop ends.
    const uint64_t sector_size = uint64_t{1} << (c.sector_shift_ & 63);
    const uint64_t budget = (c.data_.size() >> (c.sector_shift_ & 63)) + 3;
    uint32_t difat = le_u32(bytes, 0x44);
    for (uint64_t n = 0; n < budget && difat < kMaxRegularSector; ++n) {
      uint64_t off = c.sector_offset(difat);
      if (off == kNpos || sector_size < 8) break;
      uint64_t len = std::min<uint64_t>(sector_size, c.data_.size() - off);
      // A partial sector at the end of the file is cut to whole words. It is read for its entries
      // but not followed further.
      if (len < sector_size) len -= len % 4;
      std::string_view sec = std::string_view(c.data_).substr(off, len);
      size_t slots = sec.size() / 4;
      bool whole = len == sector_size;
      // The last slot of a whole sector is the link to the next one.
      for (size_t i = 0; i + (whole ? 1 : 0) < slots; ++i) {
        uint32_t s = le_u32(sec, 4 * i);
        if (s < kMaxRegularSector) c.append_fat_sector(s);
      }
      if (!whole) break;
      // The last word of a whole sector is the next DIFAT sector.
      difat = le_u32(sec, 4 * (slots - 1));
    }
  }

  // kNpos asks for the whole chain; the walk's sector budget is then its only limit.
  std::string dir = c.read_chain(dir_start, kNpos);
  // Only whole 128-byte records are read, and a trailing partial record is dropped. off stays at
  // or below the size, so the subtraction cannot wrap.
  for (size_t off = 0; dir.size() - off >= kDirRecordSize; off += kDirRecordSize) {
    std::string_view rec = std::string_view(dir).substr(off, kDirRecordSize);
    size_t name_len = le_u16(rec, 0x40);
    // A record whose stated name length is under 2 is skipped and left out of entries_.
    if (name_len < 2) continue;
    // The stated length counts a two-byte terminator. It is clamped to the 64-byte field, the
    // terminator is dropped and the rest is cut to whole UTF-16 units: a stated 18 gives 16 bytes
    // (8 characters), and a stated 200 gives 62 bytes.
    name_len = std::min(name_len, kDirNameField) - 2;
    name_len -= name_len % 2;
    DirEntry e;
    e.name = utf16le_lossy(rec.substr(0, name_len));
    e.object_type = static_cast<uint8_t>(rec[0x42]);
    e.start_sector = le_u32(rec, 0x74);
    e.size = le_u64(rec, 0x78);
    c.entries_.push_back(std::move(e));
  }

  std::string mini_fat = c.read_chain(mini_fat_start, kNpos);
  append_u32s(c.mini_fat_, mini_fat, std::numeric_limits<size_t>::max());

  // The first record of type 5 is taken as the root; its chain holds the mini stream that
  // read_mini uses.
  auto root = std::find_if(c.entries_.begin(), c.entries_.end(),
                           [](const DirEntry& e) { return e.object_type == 5; });
  if (root == c.entries_.end()) return err(std::string(kNoRootMessage));
  c.root_start_ = root->start_sector;
  c.root_size_ = root->size;
  return c;
}

Result<std::string> Cfb::stream(std::string_view name) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const DirEntry& e) { return e.object_type == 2 && e.name == name; });
  if (it == entries_.end()) return err(std::string(kNoStreamPrefix) + std::string(name));
  // The size decides the storage: a 4095-byte stream is read through the mini FAT, and a 4096-byte
  // one through the FAT.
  std::string out = it->size < kMiniStreamCutoff ? read_mini(it->start_sector, it->size)
                                                 : read_chain(it->start_sector, it->size);
  // Chains come back in whole sectors, so the last sector's padding is cut to the stated size. A
  // broken chain leaves the stream shorter instead.
  if (out.size() > it->size) out.resize(it->size);
  return out;
}

}  // namespace halvex::binary_office
