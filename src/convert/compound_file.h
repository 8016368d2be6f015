// Cfb: a reader of compound files (the container of legacy doc, ppt and xls
// documents). The whole file is held in memory; every offset, length and chain
// read from it is checked, so a damaged file gives an error text or a short
// stream, never an over-read or a hang.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvex::binary_office {

inline constexpr std::string_view kNotCfbMessage = "非 CFB（magic D0CF11E0 不符）";
inline constexpr std::string_view kNoRootMessage = "无根目录项";
inline constexpr std::string_view kNoStreamPrefix = "CFB 流不存在: ";

// Streams smaller than this live in the mini stream.
inline constexpr uint64_t kMiniStreamCutoff = 4096;
// A mini chain never yields more mini sectors than this.
inline constexpr uint64_t kMaxMiniSectors = 1'000'000;

// One directory record.
struct DirEntry {
  std::string name;
  uint8_t object_type = 0;  // 2 stream, 5 root; others are listed but never looked up
  uint32_t start_sector = 0;
  uint64_t size = 0;
};

class Cfb {
 public:
  // Reads the FAT from the 109 sector numbers of the header only: FAT sectors
  // named by the DIFAT sector chain are not read, so in large files sectors
  // past the header's reach end their chains.
  static Result<Cfb> open(std::string_view bytes);
  // Also follows the DIFAT sector chain (used for workbooks).
  static Result<Cfb> open_full(std::string_view bytes);

  // The bytes of the first stream entry of that exact name.
  Result<std::string> stream(std::string_view name) const;

  const std::vector<DirEntry>& entries() const { return entries_; }

 private:
  static Result<Cfb> open_impl(std::string_view bytes, bool full_difat);
  // Byte offset of regular sector `n`, or npos when it overflows or lies
  // outside the data.
  uint64_t sector_offset(uint32_t n) const;
  // Follows a FAT chain from `first`, stopping once `want` bytes are
  // gathered (the caller cuts the result); bounded by the number of sectors
  // the data can hold, so a loop ends.
  std::string read_chain(uint32_t first, uint64_t want) const;
  void append_fat_sector(uint32_t n);
  std::string read_mini(uint32_t first, uint64_t size) const;

  std::string data_;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> mini_fat_;
  std::vector<DirEntry> entries_;
  uint32_t root_start_ = 0;
  uint64_t root_size_ = 0;
  uint16_t sector_shift_ = 9;
  uint16_t mini_sector_shift_ = 6;
};

// UTF-16LE bytes to UTF-8; unpaired surrogates become U+FFFD. A trailing odd
// byte is ignored.
std::string utf16le_lossy(std::string_view bytes);

}  // namespace halvex::binary_office
