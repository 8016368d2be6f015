#include "storage/id_map.h"

#include <utility>

namespace halvex {

IdMap::IdMap(Entries entries) : entries_(std::move(entries)) {
  uris_.reserve(entries_.size());
  for (Entry e = entries_.begin(); e != entries_.end(); ++e) index(e);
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
