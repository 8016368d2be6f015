// Rejections: the candidates a search or an assembly dropped, by id, each
// with the code of the rule that dropped it, read in id (byte) order.
//
// A search writes one for nearly every document it weighed, mostly in id
// order and in a few runs (one per rule), so the entries are a log over one
// buffer: writing appends, and the first read puts the log in order by
// merging its runs. Of entries with one key, the last written holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::contract {

class Rejections {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Rejections::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const { return owner_->at_position(at_); }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class Rejections;
    const_iterator(const Rejections* owner, size_t at) : owner_(owner), at_(at) {}
    const Rejections* owner_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = const_iterator;

  // What `rejections[key] = reason` writes through.
  class Assign {
   public:
    Assign& operator=(std::string_view reason) {
      owner_.set(key_, reason);
      return *this;
    }

   private:
    friend class Rejections;
    Assign(Rejections& owner, std::string_view key) : owner_(owner), key_(key) {}
    Rejections& owner_;
    std::string_view key_;
  };

  Rejections() = default;
  Rejections(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  // Writes `key`'s reason, over any written before.
  void set(std::string_view key, std::string_view reason);
  // Writes `key`'s reason unless it has one; whether it was written.
  bool set_if_absent(std::string_view key, std::string_view reason);
  Assign operator[](std::string_view key) { return Assign(*this, key); }
  // As std::map's: the hint is not needed, and the answer is only good as
  // the next hint.
  const_iterator insert_or_assign(const_iterator hint, std::string_view key, std::string_view reason);
  std::pair<const_iterator, bool> try_emplace(std::string_view key, std::string_view reason);

  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  size_t size() const;
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const;
  const_iterator end() const { return const_iterator(this, size()); }  // size() orders the log

  // Drops the entries `drop` (given a value_type) holds for.
  template <class Drop>
  size_t erase_if(Drop drop) {
    order();
    size_t kept = 0;
    for (size_t k = 0; k < entries_.size(); ++k) {
      if (!drop(at_position(k))) entries_[kept++] = entries_[k];
    }
    const size_t dropped = entries_.size() - kept;
    entries_.resize(kept);
    ordered_ = kept;
    if (kept == 0) text_.clear();
    return dropped;
  }

  std::map<std::string, std::string> to_map() const;

  friend bool operator==(const Rejections& a, const Rejections& b);
  friend bool operator==(const Rejections& a, const std::map<std::string, std::string>& b);

 private:
  struct Entry {
    uint32_t key_at = 0, key_size = 0, reason_at = 0, reason_size = 0;
  };
  std::string_view key_of(const Entry& e) const { return std::string_view(text_).substr(e.key_at, e.key_size); }
  std::string_view reason_of(const Entry& e) const {
    return std::string_view(text_).substr(e.reason_at, e.reason_size);
  }
  value_type at_position(size_t k) const { return {key_of(entries_[k]), reason_of(entries_[k])}; }
  void append(std::string_view key, std::string_view reason);
  // Puts the log in key order, one entry per key.
  void order() const;
  // Whether `key` has an entry; orders the log first unless what follows
  // the ordered part is short.
  bool holds(std::string_view key) const;

  // Keys and reasons, side by side; a reason equal to the one before is
  // shared.
  std::string text_;
  mutable std::vector<Entry> entries_;
  // entries_[0, ordered_) are in key order, one per key.
  mutable size_t ordered_ = 0;
};

inline Rejections::const_iterator Rejections::insert_or_assign(const_iterator, std::string_view key,
                                                              std::string_view reason) {
  set(key, reason);
  return const_iterator(this, entries_.size());
}

template <class Drop>
size_t erase_if(Rejections& r, Drop drop) {
  return r.erase_if(std::move(drop));
}

template <class W>
void json_write(W& w, const Rejections& v) {
  w.begin_object();
  for (const auto& [key, reason] : v) {
    w.key(key);
    w.string(reason);
  }
  w.end_object();
}

}  // namespace halvex::contract
