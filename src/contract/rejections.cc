/*
 * Keeps a log of key and reason pairs as offsets into one shared text buffer, appended in write
 * order, so a write never searches or moves earlier entries. Reads that need order (find, size,
 * begin, equality) first call order(), which merges the unsorted tail into the sorted prefix and
 * keeps only the last write per key. holds avoids that while the tail is short by scanning it
 * linearly and binary-searching the prefix.
 */
#include "contract/rejections.h"

#include <algorithm>

namespace halvex::contract {

namespace {
// A key is looked for in the unordered part of the log while it is this
// short; past it the log is ordered first.
constexpr size_t kShortTail = 64;
}  // namespace

Rejections::Rejections(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [key, reason] : entries) set(key, reason);
}

void Rejections::append(std::string_view key, std::string_view reason) {
  Entry e;
  e.key_at = static_cast<uint32_t>(text_.size());
  e.key_size = static_cast<uint32_t>(key.size());
  text_ += key;
  // Consecutive writes with the same reason share one copy: set("a","x") then set("b","x") stores
  // "x" once.
  if (!entries_.empty() && reason_of(entries_.back()) == reason) {
    e.reason_at = entries_.back().reason_at;
  } else {
    e.reason_at = static_cast<uint32_t>(text_.size());
    text_ += reason;
  }
  e.reason_size = static_cast<uint32_t>(reason.size());
  entries_.push_back(e);
}

// A repeated key is appended, not replaced; order() later keeps the newest.
void Rejections::set(std::string_view key, std::string_view reason) { append(key, reason); }

bool Rejections::set_if_absent(std::string_view key, std::string_view reason) {
  if (holds(key)) return false;
  append(key, reason);
  return true;
}

std::pair<Rejections::const_iterator, bool> Rejections::try_emplace(std::string_view key, std::string_view reason) {
  const bool written = set_if_absent(key, reason);
  // find runs after the write and orders the log, so the iterator points into the sorted entries
  // whether or not this call wrote.
  return {find(key), written};
}

void Rejections::order() const {
  const size_t n = entries_.size();
  if (ordered_ == n) return;
  const auto less = [this](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); };
  // The runs: the ordered part, then each stretch written in key order.
  std::vector<size_t> bounds{0};
  // The ordered prefix is one run, even when its last key is above the first tail key.
  if (ordered_ > 0) bounds.push_back(ordered_);
  for (size_t k = ordered_ + 1; k < n; ++k) {
    // E.g. tail keys b, d, a, c from index 0 give bounds 0, 2, 4: runs [b,d] and [a,c].
    if (less(entries_[k], entries_[k - 1])) bounds.push_back(k);
  }
  bounds.push_back(n);
  // Merged two by two; of equal keys, the earlier run's come first, so
  // entries with one key stay in the order they were written.
  if (bounds.size() > 2) {
    std::vector<Entry> merged(n);
    while (bounds.size() > 2) {
      std::vector<size_t> next{0};
      for (size_t r = 0; r + 1 < bounds.size(); r += 2) {
        // With an odd number of runs the last pairs with an empty range (c equals b) and is copied
        // through.
        const size_t a = bounds[r], b = bounds[r + 1], c = r + 2 < bounds.size() ? bounds[r + 2] : b;
        std::merge(entries_.begin() + static_cast<std::ptrdiff_t>(a), entries_.begin() + static_cast<std::ptrdiff_t>(b),
                   entries_.begin() + static_cast<std::ptrdiff_t>(b), entries_.begin() + static_cast<std::ptrdiff_t>(c),
                   merged.begin() + static_cast<std::ptrdiff_t>(a), less);
        next.push_back(c);
      }
      entries_.swap(merged);
      bounds = std::move(next);
    }
  }
  // The last written of each key holds.
  size_t kept = 0;
  for (size_t k = 0; k < n; ++k) {
    // Equal keys sit together in write order, so only the last of each group survives: k=x then
    // k=y keeps y.
    if (k + 1 < n && key_of(entries_[k]) == key_of(entries_[k + 1])) continue;
    entries_[kept++] = entries_[k];
  }
  entries_.resize(kept);
  ordered_ = kept;
}

bool Rejections::holds(std::string_view key) const {
  if (entries_.size() - ordered_ > kShortTail) order();
  for (size_t k = ordered_; k < entries_.size(); ++k) {
    if (key_of(entries_[k]) == key) return true;
  }
  const auto first = entries_.begin(), last = entries_.begin() + static_cast<std::ptrdiff_t>(ordered_);
  const auto at = std::lower_bound(first, last, key, [this](const Entry& e, std::string_view k) { return key_of(e) < k; });
  return at != last && key_of(*at) == key;
}

Rejections::const_iterator Rejections::find(std::string_view key) const {
  order();
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [this](const Entry& e, std::string_view k) { return key_of(e) < k; });
  if (at == entries_.end() || key_of(*at) != key) return end();
  return const_iterator(this, static_cast<size_t>(at - entries_.begin()));
}

size_t Rejections::size() const {
  order();
  return entries_.size();
}

Rejections::const_iterator Rejections::begin() const {
  order();
  return const_iterator(this, 0);
}

std::map<std::string, std::string> Rejections::to_map() const {
  std::map<std::string, std::string> out;
  // Keys arrive ascending and unique, so each insert at the end hint is constant time.
  for (const auto& [key, reason] : *this) out.emplace_hint(out.end(), key, reason);
  return out;
}

bool operator==(const Rejections& a, const Rejections& b) {
  if (a.size() != b.size()) return false;
  // size() has just ordered both logs, so positions hold sorted, unique keys.
  for (size_t k = 0; k < a.entries_.size(); ++k) {
    if (a.at_position(k) != b.at_position(k)) return false;
  }
  return true;
}

bool operator==(const Rejections& a, const std::map<std::string, std::string>& b) {
  if (a.size() != b.size()) return false;
  size_t k = 0;
  for (const auto& [key, reason] : b) {
    const auto [mine, why] = a.at_position(k++);
    if (mine != key || why != reason) return false;
  }
  return true;
}

}  // namespace halvex::contract
