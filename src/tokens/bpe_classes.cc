#include "tokens/bpe_classes.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace halvex::bpe::classes {

// Walks the sorted ranges once, block by block; blocks seen before are
// shared. The first block made is that of U+0000..U+00FF, so it sits first.
Table::Table() {
  const std::span<const Range> all = ranges();
  std::unordered_map<std::string, uint16_t> seen;
  uint8_t block[256];
  size_t r = 0;
  constexpr uint32_t kBlocks = (kMaxCodePoint + 1) >> 8;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    const uint32_t base = b << 8;
    const uint32_t top = base + 255;
    std::memset(block, 0, sizeof block);
    while (r < all.size() && all[r].last < base) ++r;
    for (size_t k = r; k < all.size() && all[k].first <= top; ++k) {
      uint32_t lo = std::max(all[k].first, base);
      uint32_t hi = std::min(all[k].last, top);
      std::memset(block + (lo - base), all[k].classes, hi - lo + 1);
    }
    auto [it, fresh] = seen.try_emplace(std::string(reinterpret_cast<const char*>(block), sizeof block),
                                        static_cast<uint16_t>(blocks_.size() >> 8));
    if (fresh) blocks_.insert(blocks_.end(), block, block + sizeof block);
    stage_[b] = it->second;
  }
}

}  // namespace halvex::bpe::classes
