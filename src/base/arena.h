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

  void clear() {
    for (char* block : blocks_) std::free(block);
    blocks_.clear();
    next_ = end_ = nullptr;
    used_ = 0;
  }

 private:
  static constexpr size_t kBlock = size_t{2} << 20;  // a huge page

  bool grow(size_t need) {
    const size_t size = (std::max(need, kBlock) + kBlock - 1) / kBlock * kBlock;
    auto* block = static_cast<char*>(std::aligned_alloc(kBlock, size));
    if (block == nullptr) return false;
    (void)::madvise(block, size, MADV_HUGEPAGE);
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
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t bytes = std::max<size_t>(n * sizeof(T), 1);
    void* p = nullptr;
    if (bytes >= kHuge / 2) {
      const size_t size = (bytes + kHuge - 1) / kHuge * kHuge;
      p = std::aligned_alloc(kHuge, size);
      if (p != nullptr) (void)::madvise(p, size, MADV_HUGEPAGE);
    } else {
      p = std::malloc(bytes);
    }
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
