#include "storage/id_map.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/parallel.h"

namespace halvex {

IdMap::IdMap(Entries entries) : entries_(std::move(entries)) {
  // A partition's open waits for this: the entries are sorted by URI in
  // parts side by side (each URI beside its entry, so that a comparison
  // reads no map node), the tree is then built from the end, beside the
  // hash. Inserting each where it falls took a 50,000-note open 40 ms.
  struct Place {
    std::string_view uri;
    Entry entry;
    bool operator<(const Place& o) const { return uri != o.uri ? uri < o.uri : entry->first < o.entry->first; }
  };
  std::vector<Place> places;
  places.reserve(entries_.size());
  for (Entry e = entries_.begin(); e != entries_.end(); ++e) places.push_back({e->second, e});
  const size_t n = places.size();
  const size_t chunk = std::max<size_t>(4096, (n + base::parallel_width() - 1) / base::parallel_width());
  base::parallel_chunks(n, chunk, [&](size_t begin, size_t end) {
    std::sort(places.begin() + begin, places.begin() + end);
  });
  for (size_t width = chunk; width < n; width *= 2) {
    base::parallel_chunks(n, 2 * width, [&](size_t begin, size_t end) {
      if (begin + width < end) {
        std::inplace_merge(places.begin() + begin, places.begin() + begin + width, places.begin() + end);
      }
    });
  }
  base::parallel_parts(2, 1, [&](size_t begin, size_t end) {
    for (size_t part = begin; part < end; ++part) {
      if (part == 0) {
        for (const Place& p : places) by_uri_.emplace_hint(by_uri_.end(), p.entry);
      } else {
        uris_.reserve(n);
        for (const Place& p : places) uris_.insert(p.entry);
      }
    }
  });
}

void IdMap::index(Entry e) {
  by_uri_.insert(e);
  uris_.insert(e);
}

void IdMap::unindex(Entry e) {
  by_uri_.erase(e);
  auto [from, to] = uris_.equal_range(e);
  for (; from != to; ++from) {
    if (*from == e) {
      uris_.erase(from);
      return;
    }
  }
}

bool IdMap::name(const std::string& id, const std::string& uri) {
  auto [entry, added] = entries_.try_emplace(id, uri);
  if (!added) {
    if (entry->second == uri) return false;
    // Its places by URI move with its URI.
    unindex(entry);
    entry->second = uri;
  }
  index(entry);
  return true;
}

bool IdMap::erase(const std::string& id) {
  auto entry = entries_.find(id);
  if (entry == entries_.end()) return false;
  unindex(entry);
  entries_.erase(entry);
  return true;
}

std::vector<std::string> IdMap::ids_for(std::string_view uri) const {
  std::vector<std::string> ids;
  auto [from, to] = by_uri_.equal_range(uri);
  for (; from != to; ++from) ids.push_back((*from)->first);
  return ids;
}

bool IdMap::names(std::string_view uri) const { return uris_.find(uri) != uris_.end(); }

std::vector<std::string> IdMap::uris_from(std::string_view prefix) const {
  std::vector<std::string> uris;
  for (auto at = by_uri_.lower_bound(prefix); at != by_uri_.end() && (*at)->second.starts_with(prefix); ++at) {
    if (uris.empty() || uris.back() != (*at)->second) uris.push_back((*at)->second);
  }
  return uris;
}

size_t IdMap::count_from(std::string_view prefix) const {
  size_t n = 0;
  for (auto at = by_uri_.lower_bound(prefix); at != by_uri_.end() && (*at)->second.starts_with(prefix); ++at) ++n;
  return n;
}

}  // namespace halvex
