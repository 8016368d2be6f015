// Postings written by the current transaction, by token, until they are
// stored as one new list per token: a table of open addressing over the
// entries in the order they came, so that a write touches few cache lines
// per token. Plain memory of its own; nothing outside holds into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::lexical_store {

// The hash the table places a token by; analysis makes it ahead.
inline uint64_t term_hash(std::string_view term) { return std::hash<std::string_view>{}(term); }

// One token's waiting postings, packed as stored.
struct Waiting {
  std::string list;
  int64_t first = 0, last = 0;  // rows
};

class WaitingLists {
 public:
  using value_type = std::pair<std::string, Waiting>;
  using const_iterator = std::vector<value_type>::const_iterator;
  // In the order the tokens came.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // About the memory held, to tell when to store.
  size_t bytes() const { return bytes_; }
  void clear();
  const_iterator find(std::string_view term) const;
  // Adds the posting (row, count) to `term`'s list; `hash` is
  // term_hash(term), and rows come in increasing order.
  void add(std::string_view term, uint64_t hash, int64_t row, uint32_t count);
  // Brings the memory add(term, hash) will touch into the cache: step 0 its
  // slot, step 1 its entry (once the slot is there), step 2 the end of its
  // list (once the entry is).
  void prefetch(uint64_t hash, int step) const;

 private:
  // Where `term` is or would go.
  size_t slot_of(std::string_view term, uint64_t hash) const;
  void grow();

  std::vector<value_type> entries_;
  std::vector<uint64_t> hashes_;  // of the entries
  // The entry's position + 1 in the low half, the top of its hash in the
  // high half; 0 where free.
  std::vector<uint64_t> slots_;
  size_t bytes_ = 0;
};

}  // namespace halvex::lexical_store
