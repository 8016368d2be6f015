/*
 * Holds the postings the current transaction has gathered, one growing list per token, in a vector
 * kept in arrival order and found through an open-addressing table. add() keeps the table at most
 * half full, finds or creates the token's entry through slot_of(), then appends a row-delta
 * posting. find() and prefetch() probe the same table, and hashes_ runs alongside entries_ so that
 * grow() can re-place slots without hashing tokens again.
 */
#include "storage/lexical/waiting_lists.h"

#include <algorithm>

#include "storage/lexical/posting_codec.h"

namespace halvex::lexical_store {

namespace {
// The hash's high half, kept in a slot so most mismatches are told apart without reading the
// entry.
constexpr uint64_t kTagMask = ~uint64_t{0xffffffff};
// The entry's position plus one, so that 0 marks a free slot.
constexpr uint64_t kPlaceMask = 0xffffffff;
}  // namespace

void WaitingLists::clear() {
  // Given back: a large sync leaves tens of megabytes here.
  std::vector<value_type>().swap(entries_);
  std::vector<uint64_t>().swap(hashes_);
  std::vector<uint64_t>().swap(slots_);
  bytes_ = 0;
}

size_t WaitingLists::slot_of(std::string_view term, uint64_t hash) const {
  // Sizes are 1024 times a power of two, so the mask wraps the probe, and the loop ends because
  // add() leaves at least half the slots free.
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = hash & kTagMask;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot & kTagMask) == tag && entries_[(slot & kPlaceMask) - 1].first == term) return i;
  }
}

void WaitingLists::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    // Placed by the stored hash, so no token is read.
    size_t i = static_cast<size_t>(hashes_[(slot & kPlaceMask) - 1]) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void WaitingLists::prefetch(uint64_t hash, int step) const {
  if (slots_.empty()) return;
  const uint64_t* slot = &slots_[static_cast<size_t>(hash) & (slots_.size() - 1)];
  if (step == 0) {
    __builtin_prefetch(slot);
    return;
  }
  // Steps 1 and 2 follow only the home slot; a token pushed further along by probing is not
  // fetched.
  if (*slot == 0 || (*slot & kTagMask) != (hash & kTagMask)) return;
  const value_type& entry = entries_[(*slot & kPlaceMask) - 1];
  if (step == 1) {
    __builtin_prefetch(&entry);
    __builtin_prefetch(reinterpret_cast<const char*>(&entry) + sizeof(entry) - 1);
  } else {
    __builtin_prefetch(entry.second.list.data() + entry.second.list.size());
  }
}

WaitingLists::const_iterator WaitingLists::find(std::string_view term) const {
  if (slots_.empty()) return entries_.end();
  const uint64_t slot = slots_[slot_of(term, term_hash(term))];
  return slot == 0 ? entries_.end() : entries_.begin() + static_cast<ptrdiff_t>((slot & kPlaceMask) - 1);
}

void WaitingLists::add(std::string_view term, uint64_t hash, int64_t row, uint32_t count) {
  // At most half full.
  if (2 * (entries_.size() + 1) > slots_.size()) grow();
  uint64_t& slot = slots_[slot_of(term, hash)];
  if (slot == 0) {
    entries_.emplace_back(std::string(term), Waiting{{}, row, row});
    hashes_.push_back(hash);
    // Right after emplace_back, size() is the new entry's position plus one.
    slot = (hash & kTagMask) | entries_.size();
    bytes_ += term.size() + sizeof(value_type) + 3 * sizeof(uint64_t);
  }
  Waiting& w = entries_[(slot & kPlaceMask) - 1].second;
  const size_t before = w.list.size();
  // A new entry starts with last equal to row, so its first delta is 0; rows 5 then 9 store deltas
  // 0 and 4.
  put_posting(w.list, static_cast<uint64_t>(row - w.last), count);
  w.last = row;
  bytes_ += w.list.size() - before;
}

}  // namespace halvex::lexical_store
