/*
 * The default scan_range: pages of seek_range_page, each starting just past the last key the page
 * before it answered, until a short page or visit answers false.
 */
#include "store/kv_store.h"

#include <limits>

namespace vectordb {

void KVStore::scan_range(const std::string& begin, const std::string& end, uint64_t page,
                         const std::function<bool(std::string_view key, std::string_view value)>& visit) {
  // A page of 0 would answer nothing, and the loop would never end.
  if (page == 0) page = 1;
  std::string from = begin;
  bool skip_begin = false;
  for (;;) {
    const auto entries = seek_range_page(from, end, page, std::numeric_limits<uint64_t>::max(), skip_begin);
    for (const auto& [key, value] : entries)
      if (!visit(key, value)) return;
    if (entries.size() < page) return;
    from = entries.back().first;
    skip_begin = true;
  }
}

}  // namespace vectordb
