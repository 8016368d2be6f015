// A partition's id map (index record id -> URI) beside its entries in URI
// order: what names one URI, and what lies below a folder, is found without
// walking every id, so that a change of one document costs what its own
// entries cost. Every change goes through here, which keeps both in step.
//
// Locks: none of its own; the Store's (store.h).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace halvex {

class IdMap {
 public:
  using Entries = std::map<std::string, std::string>;

  IdMap() = default;
  explicit IdMap(Entries entries);
  // Moved only: the URI order holds places in this map's own entries.
  IdMap(IdMap&&) = default;
  IdMap& operator=(IdMap&&) = default;
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;

  const Entries& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

  // `id` names `uri` from now on; true when that changed anything.
  bool name(const std::string& id, const std::string& uri);
  // True when `id` was there.
  bool erase(const std::string& id);

  // The ids naming `uri`, in id order.
  std::vector<std::string> ids_for(std::string_view uri) const;
  // Whether any id names `uri`.
  bool names(std::string_view uri) const;
  // The URIs named that begin with `prefix`, each once, in order.
  std::vector<std::string> uris_from(std::string_view prefix) const;
  // How many entries name a URI that begins with `prefix`.
  size_t count_from(std::string_view prefix) const;

 private:
  using Entry = Entries::const_iterator;
  // By URI, then id; a URI alone finds all of its entries.
  struct ByUri {
    using is_transparent = void;
    bool operator()(Entry a, Entry b) const {
      return a->second != b->second ? a->second < b->second : a->first < b->first;
    }
    bool operator()(Entry a, std::string_view uri) const { return a->second < uri; }
    bool operator()(std::string_view uri, Entry b) const { return uri < b->second; }
  };
  // By URI alone, for the question a sync asks of every file it finds
  // unchanged: comparing long URIs down a tree cost more than hashing one.
  struct UriHash {
    using is_transparent = void;
    size_t operator()(Entry e) const { return std::hash<std::string_view>()(e->second); }
    size_t operator()(std::string_view uri) const { return std::hash<std::string_view>()(uri); }
  };
  struct SameUri {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return uri_of(a) == uri_of(b);
    }
    static std::string_view uri_of(Entry e) { return e->second; }
    static std::string_view uri_of(std::string_view uri) { return uri; }
  };
  void index(Entry e);
  void unindex(Entry e);

  Entries entries_;
  std::set<Entry, ByUri> by_uri_;
  std::unordered_multiset<Entry, UriHash, SameUri> uris_;
};

}  // namespace halvex
