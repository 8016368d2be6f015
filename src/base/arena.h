// Bytes copied in by the megabyte and freed all at once, in memory that asks
// the kernel for huge pages: where a first touch of each small page costs a
// fault, filling megabytes at once is far cheaper so.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace halvex::base {

// A block of at least `bytes`, whole huge pages, that asks the kernel for
// huge pages; its size into `size`. Freed with std::free; null without memory.
inline char* huge_page_block(size_t bytes, size_t& size) {
  constexpr size_t kHuge = size_t{2} << 20;
  size = (std::max<size_t>(bytes, 1) + kHuge - 1) / kHuge * kHuge;
  auto* block = static_cast<char*>(std::aligned_alloc(kHuge, size));
  if (block != nullptr) (void)::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

class Arena {
 public:
  Arena() = default;
  ~Arena() { clear(); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&& o) noexcept { swap(o); }
  Arena& operator=(Arena&& o) noexcept {
    clear();
    swap(o);
    return *this;
  }

  // A copy of `bytes` that lives until clear(); empty when no memory was had.
  std::string_view copy(std::string_view bytes) {
    char* at = allocate(bytes.size());
    if (at == nullptr) return {};
    std::memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
  }

  // `n` bytes in one piece that live until clear(); null when no memory was
  // had (or n is 0).
  char* allocate(size_t n) {
    if (n == 0) return nullptr;
    if (static_cast<size_t>(end_ - next_) < n && !grow(n)) return nullptr;
    char* at = next_;
    next_ += n;
    used_ += n;
    return at;
  }

  // Bytes handed out since the last clear().
  size_t used() const { return used_; }

  // When what was handed out passes twice the `live` bytes plus `slack`,
  // moves the live views into fresh memory and frees the rest: `each_live`
  // calls its argument on each live std::string_view&. A view that finds
  // no memory comes out null. True when it moved them.
  template <class F>
  bool compact(size_t live, size_t slack, F&& each_live) {
    if (used_ <= 2 * live + slack) return false;
    Arena fresh;
    each_live([&](std::string_view& v) { v = v.empty() ? v : fresh.copy(v); });
    *this = std::move(fresh);
    return true;
  }

  void clear() {
    for (char* block : blocks_) std::free(block);
    blocks_.clear();
    next_ = end_ = nullptr;
    used_ = 0;
  }

 private:
  bool grow(size_t need) {
    size_t size = 0;
    char* block = huge_page_block(need, size);
    if (block == nullptr) return false;
    blocks_.push_back(block);
    next_ = block;
    end_ = block + size;
    return true;
  }

  void swap(Arena& o) noexcept {
    std::swap(blocks_, o.blocks_);
    std::swap(next_, o.next_);
    std::swap(end_, o.end_);
    std::swap(used_, o.used_);
  }

  std::vector<char*> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t used_ = 0;
};

// For arrays that grow large and are filled at once: from a megabyte up,
// memory that asks for huge pages.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = std::max<size_t>(n * sizeof(T), 1);
    size_t size = 0;
    void* p = bytes >= (size_t{1} << 20) ? huge_page_block(bytes, size) : std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace halvex::base
