// A small compound-file writer for tests: streams below 4096 bytes go to the
// mini stream, larger ones to regular sectors. Hooks let a test damage the
// FAT or a directory record before the bytes are laid out.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvex::binary_office::testing {

// Name and bytes of one stream; declared_size lets a test write a directory size that disagrees
// with the bytes actually laid out.
struct CfbStreamSpec {
  CfbStreamSpec(std::string n, std::string d, std::optional<uint64_t> declared = std::nullopt)
      : name(std::move(n)), data(std::move(d)), declared_size(declared) {}
  std::string name;
  std::string data;
  std::optional<uint64_t> declared_size;  // the size written to the directory, if not data.size()
};

// Each start is a mini sector index for data under 4096 bytes, a regular sector index for larger
// data, or kEnd for empty data; patch_fat receives it so a hook can find a stream's chain.
struct CfbLayout {
  std::vector<uint32_t> stream_starts;  // per stream, in spec order
};

// Both shifts are base-2 logarithms: 9 gives 512-byte sectors, 6 gives 64-byte mini sectors;
// write_cfb rejects a sector_shift below 9.
struct CfbSpec {
  uint16_t sector_shift = 9;
  uint16_t mini_shift = 6;
  std::vector<CfbStreamSpec> streams;
  // List every FAT sector in DIFAT sectors instead of the header's slots.
  bool fat_in_difat = false;
  // Called once with the FAT already holding the FAT and DIFAT markers and padded to whole FAT
  // sectors; the FAT sector count is fixed before the call, so only entries within that padded
  // length are written out.
  std::function<void(std::vector<uint32_t>& fat, const CfbLayout&)> patch_fat;
  // Called for each 128-byte directory record (index 0 is the root).
  std::function<void(size_t index, std::string& record)> patch_dir;
};

// Leaves mini_shift at 6, fat_in_difat false and both hooks empty.
inline CfbSpec cfb_spec(std::vector<CfbStreamSpec> streams, uint16_t sector_shift = 9) {
  CfbSpec spec;
  spec.streams = std::move(streams);
  spec.sector_shift = sector_shift;
  return spec;
}
// A compound file holding the given streams, laid out without damage.
inline std::string write_cfb(const CfbSpec& spec);
inline std::string cfb_of(std::vector<CfbStreamSpec> streams) { return write_cfb(cfb_spec(std::move(streams))); }

// Writes low byte first through operator[], so the caller must size the string beforehand; nothing
// is appended.
inline void put_u16(std::string& s, size_t off, uint16_t v) {
  s[off] = static_cast<char>(v & 0xFF);
  s[off + 1] = static_cast<char>(v >> 8);
}
inline void put_u32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Low 32 bits at off, high 32 bits at off + 4.
inline void put_u64(std::string& s, size_t off, uint64_t v) {
  put_u32(s, off, static_cast<uint32_t>(v));
  put_u32(s, off + 4, static_cast<uint32_t>(v >> 32));
}

// Each UTF-16 code unit becomes two bytes, low byte first, with no byte-order mark.
inline std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}
// Widens each byte by appending a zero byte, so "ab" becomes a,0,b,0; only ASCII names come out as
// correct UTF-16.
inline std::string utf16le_ascii(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    out += static_cast<char>(c);
    out += '\0';
  }
  return out;
}

// Sectors are appended in a fixed order: large streams, mini stream, mini FAT, directory, FAT,
// DIFAT. A sector's number is its index in sectors, and the header is prepended afterwards, so
// sector n lands at byte (n + 1) * ss.
inline std::string write_cfb(const CfbSpec& spec) {
  constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;
  if (spec.sector_shift < 9) throw std::invalid_argument("sector shift below 9");
  const size_t ss = size_t{1} << spec.sector_shift, ms = size_t{1} << spec.mini_shift;
  std::vector<std::string> sectors;
  std::vector<uint32_t> fat;
  // Splits bytes into ss-sized sectors, zero-pads the last, and pushes one FAT entry per sector,
  // keeping fat and sectors the same length so an entry's index is its sector's number. Example,
  // ss 512 and 1300 bytes: three sectors with entries first+1, first+2, kEnd. Empty input takes no
  // sector and returns kEnd.
  auto alloc = [&](const std::string& bytes) -> uint32_t {
    if (bytes.empty()) return kEnd;
    uint32_t first = static_cast<uint32_t>(sectors.size());
    for (size_t off = 0; off < bytes.size(); off += ss) {
      std::string sec = bytes.substr(off, ss);
      sec.resize(ss, '\0');
      sectors.push_back(sec);
      // The sector was already pushed, so sectors.size() is the next sector's number; at off 1024
      // with 1300 bytes, 1536 is not below 1300, giving kEnd.
      fat.push_back(off + ss < bytes.size() ? static_cast<uint32_t>(sectors.size()) : kEnd);
    }
    return first;
  };
  std::string mini;
  std::vector<uint32_t> mini_fat;
  CfbLayout layout;
  for (const auto& s : spec.streams) {
    // The same 4096 is written as the header's cutoff at 0x38.
    if (s.data.size() < 4096) {
      // An empty stream takes no mini sector; its record gets start kEnd and size 0 unless a size
      // is declared.
      if (s.data.empty()) {
        layout.stream_starts.push_back(kEnd);
        continue;
      }
      // Every mini sector gets one mini FAT entry, so mini_fat.size() is the next free mini
      // sector. Example with ms 64 and 100 bytes: n is 2, the entries are first+1 then kEnd, and
      // the data is padded to 128 bytes.
      uint32_t first = static_cast<uint32_t>(mini_fat.size());
      size_t n = (s.data.size() + ms - 1) / ms;
      for (size_t i = 0; i < n; ++i) mini_fat.push_back(i + 1 < n ? first + static_cast<uint32_t>(i) + 1 : kEnd);
      std::string padded = s.data;
      padded.resize(n * ms, '\0');
      mini += padded;
      layout.stream_starts.push_back(first);
    } else {
      layout.stream_starts.push_back(alloc(s.data));
    }
  }
  // The mini stream is stored as an ordinary chain whose start and size go in the root record;
  // with no small streams it is empty and the start is kEnd.
  const uint32_t root_start = alloc(mini);
  // The header's mini FAT sector count at 0x40 rounds this byte length up to whole sectors.
  std::string mini_fat_bytes(mini_fat.size() * 4, '\0');
  for (size_t i = 0; i < mini_fat.size(); ++i) put_u32(mini_fat_bytes, 4 * i, mini_fat[i]);
  const uint32_t mini_fat_start = alloc(mini_fat_bytes);

  // Builds one 128-byte record from zeros. The name is cut to 62 bytes, so bytes 62 and 63 stay
  // zero and end it with a zero code unit, which the length at 0x40 counts.
  auto record = [](const std::string& name, uint8_t type, uint32_t start, uint64_t size) {
    std::string r(128, '\0');
    std::string n = utf16le_ascii(name);
    r.replace(0, std::min<size_t>(n.size(), 62), n.substr(0, 62));
    put_u16(r, 0x40, static_cast<uint16_t>(std::min<size_t>(n.size(), 62) + 2));
    r[0x42] = static_cast<char>(type);
    put_u32(r, 0x44, 0xFFFFFFFF);
    put_u32(r, 0x48, 0xFFFFFFFF);
    put_u32(r, 0x4C, 0xFFFFFFFF);
    put_u32(r, 0x74, start);
    put_u64(r, 0x78, size);
    return r;
  };
  // The root is record 0, so stream i of the spec becomes record i + 1.
  std::string dir = record("Root Entry", 5, root_start, mini.size());
  for (size_t i = 0; i < spec.streams.size(); ++i) {
    const auto& s = spec.streams[i];
    // declared_size changes only the directory; the laid-out bytes still follow data.
    dir += record(s.name, 2, layout.stream_starts[i], s.declared_size.value_or(s.data.size()));
  }
  // Runs before the directory is allocated, so edits reach the written sectors; replace writes r
  // back over 128 bytes whatever its new length, so a resized r shifts every later record.
  if (spec.patch_dir) {
    for (size_t i = 0; i * 128 < dir.size(); ++i) {
      std::string r = dir.substr(i * 128, 128);
      spec.patch_dir(i, r);
      dir.replace(i * 128, 128, r);
    }
  }
  // Its first sector goes to the header at 0x30.
  const uint32_t dir_start = alloc(dir);

  // FAT and DIFAT sectors: grow until the FAT covers every sector.
  const size_t per_fat = ss / 4, per_difat = ss / 4 - 1;
  // Finds the smallest FAT sector count f whose entries cover all sectors so far plus the f FAT
  // and d DIFAT sectors themselves; the header lists 109 FAT sectors and each DIFAT sector ss/4 -
  // 1. Example, ss 512 with 200 sectors: f 1 gives 128 < 201, f 2 gives 256 >= 202, so d stays 0.
  size_t f = 1, d = 0;
  for (;;) {
    size_t listed_in_difat = spec.fat_in_difat ? f : (f > 109 ? f - 109 : 0);
    d = (listed_in_difat + per_difat - 1) / per_difat;
    if (f * per_fat >= sectors.size() + f + d) break;
    ++f;
  }
  // fat and sectors have the same length here, so FAT sectors take the next numbers and DIFAT
  // sectors follow at fat.size() after the FAT markers.
  const uint32_t fat_first = static_cast<uint32_t>(sectors.size());
  for (size_t i = 0; i < f; ++i) fat.push_back(kFatSect);
  const uint32_t difat_first = static_cast<uint32_t>(fat.size());
  for (size_t i = 0; i < d; ++i) fat.push_back(kDifSect);
  // The loop guarantees f * per_fat is at least the entry count, so this only pads with kFree.
  fat.resize(f * per_fat, kFree);
  // Runs after the markers are in place, so a hook may overwrite any entry, markers included.
  if (spec.patch_fat) spec.patch_fat(fat, layout);
  for (size_t i = 0; i < f; ++i) {
    std::string sec(ss, '\0');
    for (size_t k = 0; k < per_fat; ++k) put_u32(sec, 4 * k, fat[i * per_fat + k]);
    sectors.push_back(sec);
  }
  std::vector<uint32_t> in_difat;
  // The header fills a whole sector, so with shift 12 it is 4096 bytes and sector 0 starts at
  // offset ss.
  std::string header(std::max<size_t>(512, ss), '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header.data(), sig, 8);
  put_u16(header, 0x18, 0x3E);
  put_u16(header, 0x1A, spec.sector_shift == 12 ? 4 : 3);
  put_u16(header, 0x1C, 0xFFFE);
  put_u16(header, 0x1E, spec.sector_shift);
  put_u16(header, 0x20, spec.mini_shift);
  put_u32(header, 0x2C, static_cast<uint32_t>(f));
  put_u32(header, 0x30, dir_start);
  put_u32(header, 0x38, 4096);
  put_u32(header, 0x3C, mini_fat_start);
  put_u32(header, 0x40, static_cast<uint32_t>((mini_fat_bytes.size() + ss - 1) / ss));
  put_u32(header, 0x44, d ? difat_first : kEnd);
  put_u32(header, 0x48, static_cast<uint32_t>(d));
  // Unused slots get kFree; with fat_in_difat every slot does.
  for (size_t i = 0; i < 109; ++i) {
    bool in_header = !spec.fat_in_difat && i < f;
    put_u32(header, 0x4C + 4 * i, in_header ? fat_first + static_cast<uint32_t>(i) : kFree);
  }
  // FAT sectors past the header's 109 slots, or all of them when fat_in_difat is set, are listed
  // in DIFAT sectors in order.
  for (size_t i = 0; i < f; ++i) {
    if (spec.fat_in_difat || i >= 109) in_difat.push_back(fat_first + static_cast<uint32_t>(i));
  }
  // Each DIFAT sector holds per_difat FAT sector numbers, padded with kFree, and its last slot
  // links to the next DIFAT sector or holds kEnd.
  for (size_t k = 0; k < d; ++k) {
    std::string sec(ss, '\0');
    for (size_t j = 0; j < per_difat; ++j) {
      size_t idx = k * per_difat + j;
      put_u32(sec, 4 * j, idx < in_difat.size() ? in_difat[idx] : kFree);
    }
    put_u32(sec, 4 * per_difat, k + 1 < d ? difat_first + static_cast<uint32_t>(k) + 1 : kEnd);
    sectors.push_back(sec);
  }
  std::string out = header;
  for (const auto& s : sectors) out += s;
  return out;
}

}  // namespace halvex::binary_office::testing
