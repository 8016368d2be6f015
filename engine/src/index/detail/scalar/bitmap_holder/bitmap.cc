/*
 * Implements both forms of Bitmap. Members start in small_set_ and move into roaring_ once the set
 * grows past kSmallSetMax; use_roaring_ says which form is live, and only that form holds data.
 * Every mutator first drops the cached count, so the next get_count recomputes it. Set operations
 * choose a path from the forms of the two operands, and an operand that is this bitmap itself gets
 * its own handling. Serialization always writes the roaring image, and parsing moves small results
 * back into the set.
 */
#include "index/detail/scalar/bitmap_holder/bitmap.h"

#include <algorithm>
#include <stdexcept>

namespace vectordb {
namespace {

constexpr const char* kUnreadableImage = "bitmap image cannot be read";

}  // namespace

void Bitmap::promote() {
  // Does nothing once compressed. Otherwise it copies every small member into roaring_ and empties
  // the set, so the members never exist in both forms.
  if (use_roaring_) return;
  for (uint32_t v : small_set_) roaring_.add(v);
  small_set_.clear();
  use_roaring_ = true;
}

void Bitmap::Set(uint32_t offset) {
  invalidate_count();
  if (use_roaring_) {
    roaring_.add(offset);
    return;
  }
  small_set_.insert(offset);
  // At 32 members the set stays small, and the 33rd distinct member promotes it. Adding a
  // duplicate does not grow the set, so it never triggers promotion.
  if (small_set_.size() > kSmallSetMax) promote();
}

void Bitmap::SetRange(uint32_t begin, uint32_t end) {
  invalidate_count();
  promote();
  // end is exclusive, so the closed range is [begin, end-1]. When begin >= end nothing is added,
  // but the bitmap is still promoted.
  if (begin < end) roaring_adapter::add_range_closed(roaring_, begin, end - 1);
}

void Bitmap::SetMany(const std::vector<uint32_t>& offsets) {
  invalidate_count();
  if (offsets.empty()) return;
  promote();
  roaring_adapter::add_many(roaring_, offsets.data(), offsets.size());
}

void Bitmap::Unset(uint32_t offset) {
  invalidate_count();
  if (use_roaring_) {
    roaring_.remove(offset);
  } else {
    small_set_.erase(offset);
  }
}

bool Bitmap::Isset(uint32_t offset) const {
  return use_roaring_ ? roaring_.contains(offset) : small_set_.count(offset) > 0;
}

uint32_t Bitmap::get_count() {
  if (!count_cached_) {
    cached_count_ = use_roaring_ ? static_cast<uint32_t>(roaring_.cardinality())
                                 : static_cast<uint32_t>(small_set_.size());
    count_cached_ = true;
  }
  return cached_count_;
}

// Only one form holds members at a time, so checking both gives the right answer in either form.
bool Bitmap::empty() const { return roaring_.isEmpty() && small_set_.empty(); }

void Bitmap::clear() {
  roaring_adapter::clear(roaring_);
  small_set_.clear();
  // Puts the bitmap back in the small form, whatever it was before.
  use_roaring_ = false;
  invalidate_count();
}

void Bitmap::copy(const Bitmap& other) {
  if (&other == this) return;
  invalidate_count();
  roaring_ = other.roaring_;  // the library throws on a failed allocation
  small_set_ = other.small_set_;
  use_roaring_ = other.use_roaring_;
}

void Bitmap::Union(const Bitmap& other) {
  if (&other == this) return;
  invalidate_count();
  if (other.use_roaring_) {
    promote();
    roaring_ |= other.roaring_;
    return;
  }
  // A small operand is added one member at a time through Set, which may promote this bitmap
  // partway through.
  for (uint32_t v : other.small_set_) Set(v);
}

void Bitmap::Union(const Bitmap* other) {
  if (other != nullptr) Union(*other);
}

void Bitmap::FastUnion(std::vector<const Bitmap*>& others) {
  if (others.empty()) return;
  if (others.size() == 1) {
    Union(others[0]);
    return;
  }
  invalidate_count();
  promote();
  // Records whether any lazy OR ran, so the repair step runs only when it is needed.
  bool lazy = false;
  size_t i = 0;
  while (i < others.size()) {
    const Bitmap* b = others[i];
    if (b != nullptr && b->use_roaring_) {
      // This bitmap was promoted above, so an entry pointing to itself is removed from the list
      // without being ORed into itself.
      if (b != this) {
        roaring_adapter::lazy_or_inplace(roaring_, b->roaring_);
        lazy = true;
      }
      // Removes the entry by swapping in the last one, without advancing i, so the moved entry is
      // examined next. For example, [A(roaring), B(small), C(roaring)] becomes [C, B] and then
      // [B].
      others[i] = others.back();
      others.pop_back();
    } else {
      ++i;
    }
  }
  // The small inputs are gathered, sorted and added as one bitmap: adding
  // their members one by one would insert into the middle of containers.
  std::vector<uint32_t> small_members;
  for (const Bitmap* b : others) {
    if (b != nullptr && b != this) small_members.insert(small_members.end(), b->small_set_.begin(), b->small_set_.end());
  }
  if (!small_members.empty()) {
    std::sort(small_members.begin(), small_members.end());
    roaring_adapter::RoaringBitmap gathered;
    roaring_adapter::add_many(gathered, small_members.data(), small_members.size());
    roaring_adapter::lazy_or_inplace(roaring_, gathered);
    lazy = true;
  }
  // The lazy ORs leave the roaring data unrepaired, and a single repair after all of them makes it
  // consistent again.
  if (lazy) roaring_adapter::repair_after_lazy(roaring_);
}

void Bitmap::Intersect(const Bitmap& other) {
  if (&other == this) return;
  invalidate_count();
  if (use_roaring_ && other.use_roaring_) {
    roaring_ &= other.roaring_;
    return;
  }
  if (use_roaring_) {
    // When this bitmap is compressed and the other is small, the result is a subset of the small
    // operand. It is therefore rebuilt as a small set, and clear() switches the form back to
    // small.
    std::set<uint32_t> kept;
    for (uint32_t v : other.small_set_) {
      if (roaring_.contains(v)) kept.insert(v);
    }
    clear();
    small_set_ = std::move(kept);
    return;
  }
  for (auto it = small_set_.begin(); it != small_set_.end();) {
    // This bitmap is small, so each member is tested against the other bitmap in whichever form
    // that bitmap has.
    it = other.Isset(*it) ? std::next(it) : small_set_.erase(it);
  }
}

void Bitmap::Intersect(const Bitmap* other) {
  if (other != nullptr) Intersect(*other);
}

void Bitmap::Exclude(const Bitmap& other) {
  invalidate_count();
  if (&other == this) {
    // Removing a set from itself empties it; the form stays.
    if (use_roaring_) {
      roaring_adapter::clear(roaring_);
    } else {
      small_set_.clear();
    }
    return;
  }
  if (other.use_roaring_) {
    if (use_roaring_) {
      roaring_ -= other.roaring_;
    } else {
      for (auto it = small_set_.begin(); it != small_set_.end();) {
        it = other.roaring_.contains(*it) ? small_set_.erase(it) : std::next(it);
      }
    }
    return;
  }
  for (uint32_t v : other.small_set_) {
    if (use_roaring_) {
      roaring_.remove(v);
    } else {
      small_set_.erase(v);
    }
  }
}

void Bitmap::Exclude(const Bitmap* other) {
  if (other != nullptr) Exclude(*other);
}

void Bitmap::get_set_list(std::vector<uint32_t>& out) const {
  if (use_roaring_) {
    // toUint32Array fills the buffer in ascending order, sized beforehand by the cardinality.
    out.resize(roaring_.cardinality());
    if (!out.empty()) roaring_.toUint32Array(out.data());
    return;
  }
  out.assign(small_set_.begin(), small_set_.end());
}

void Bitmap::to_set() {
  if (!use_roaring_) return;
  std::vector<uint32_t> members;
  get_set_list(members);
  roaring_adapter::clear(roaring_);
  use_roaring_ = false;
  small_set_.clear();
  small_set_.insert(members.begin(), members.end());
  invalidate_count();
}

void Bitmap::SerializeToString(std::string& out) {
  promote();
  // The promotion is permanent, so the bitmap stays compressed after it has been serialized.
  out = roaring_adapter::portable_image(roaring_);
}

void Bitmap::ParseFromString(const std::string& bytes, bool portable) {
  // Clearing first means that if the image cannot be read and the call throws, the bitmap is left
  // empty.
  clear();
  auto read = roaring_adapter::read_image(bytes, portable);
  if (!read) throw std::runtime_error(kUnreadableImage);
  roaring_ = std::move(*read);
  use_roaring_ = true;
  // A result with 20 members returns to the small set, while one with 33 members stays compressed.
  if (roaring_.cardinality() <= kSmallSetMax) to_set();
}

}  // namespace vectordb
