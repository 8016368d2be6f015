#include "storage/sqlite_memory.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace halvex::sqlite_memory {

namespace {

// Every block begins with its size and where it came from; 16 bytes keep
// the caller's part aligned as malloc's is.
struct Header {
  uint64_t size;
  uint64_t pooled;
};
static_assert(sizeof(Header) == 16);

// Blocks of these sizes (a page and its header, for any page size SQLite
// uses here) come from the regions.
constexpr size_t kPooledMin = 2048;
constexpr size_t kPooledMax = 70 * 1024;
// Populated a region at a time: large enough that its one call costs little
// beside the pages, small enough that the last one's unused part is too.
constexpr size_t kRegion = size_t{4} << 20;

size_t rounded(int n) { return (static_cast<size_t>(n > 0 ? n : 1) + 15) & ~size_t{15}; }

Header* header_of(void* p) { return reinterpret_cast<Header*>(static_cast<char*>(p) - sizeof(Header)); }

constexpr size_t kTouchStride = 4096;

// A region of fresh pages. `touched`: each page written once already, so
// that none costs a fault later (populating alone does not spare them all
// on every machine).
char* new_region(bool touched) {
  void* region = ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  auto* bytes = static_cast<volatile char*>(region);
  if (touched) {
    for (size_t at = 0; at < kRegion; at += kTouchStride) bytes[at] = 0;
  }
  return static_cast<char*>(region);
}

// The regions and the blocks freed in them, by size. A freed block holds
// the next free block of its size in its first bytes.
class Pool {
 public:
  void prepare(size_t bytes) {
    std::lock_guard<std::mutex> g(mu_);
    wanted_ = std::max(wanted_, held_ + bytes);
    if (preparing_ || held_ + prepared_.size() * kRegion >= wanted_) return;
    preparing_ = true;
    // Ends once the regions are ready; it touches nothing but them.
    std::thread([this] { prepare_regions(); }).detach();
  }

  void* take(size_t size) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = free_.find(size);
    if (it != free_.end() && it->second != nullptr) {
      void* block = it->second;
      std::memcpy(&it->second, block, sizeof(void*));
      return block;
    }
    const size_t need = sizeof(Header) + size;
    if (static_cast<size_t>(end_ - next_) < need) {
      char* region = nullptr;
      if (!prepared_.empty()) {
        region = prepared_.back();
        prepared_.pop_back();
      } else {
        region = new_region(false);
        if (region == nullptr) return nullptr;
      }
      next_ = region;
      end_ = next_ + kRegion;
      held_ += kRegion;
    }
    auto* h = reinterpret_cast<Header*>(next_);
    next_ += need;
    h->size = size;
    h->pooled = 1;
    return h + 1;
  }

  void give(void* block, size_t size) {
    std::lock_guard<std::mutex> g(mu_);
    void*& head = free_[size];
    std::memcpy(block, &head, sizeof(void*));
    head = block;
  }

  size_t held() {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }

 private:
  void prepare_regions() {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (held_ + prepared_.size() * kRegion >= wanted_) {
          preparing_ = false;
          return;
        }
      }
      char* region = new_region(true);
      std::lock_guard<std::mutex> g(mu_);
      if (region == nullptr) {
        preparing_ = false;
        return;
      }
      prepared_.push_back(region);
    }
  }

  std::mutex mu_;
  std::vector<char*> prepared_;  // ready regions not yet used
  size_t wanted_ = 0;            // held and prepared, once preparing is done
  bool preparing_ = false;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t held_ = 0;
  std::unordered_map<size_t, void*> free_;
};

// Never destroyed: SQLite may free blocks while the process ends.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void* allocate(int n) {
  const size_t size = rounded(n);
  if (size >= kPooledMin && size <= kPooledMax) return pool().take(size);
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  h->pooled = 0;
  return h + 1;
}

void release(void* p) {
  if (p == nullptr) return;
  Header* h = header_of(p);
  if (h->pooled != 0) {
    pool().give(p, h->size);
  } else {
    std::free(h);
  }
}

int size_of(void* p) { return p == nullptr ? 0 : static_cast<int>(header_of(p)->size); }

void* reallocate(void* p, int n) {
  if (p == nullptr) return allocate(n);
  const size_t size = rounded(n);
  Header* h = header_of(p);
  if (h->pooled == 0 && (size < kPooledMin || size > kPooledMax)) {
    auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
    if (moved == nullptr) return nullptr;
    moved->size = size;
    return moved + 1;
  }
  void* fresh = allocate(n);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, p, std::min<size_t>(h->size, size));
  release(p);
  return fresh;
}

int roundup(int n) { return static_cast<int>(rounded(n)); }
int init(void*) { return SQLITE_OK; }
void shutdown(void*) {}

}  // namespace

bool install() {
  static const bool installed = [] {
    static const sqlite3_mem_methods methods = {allocate, release, reallocate, size_of, roundup, init, shutdown,
                                                nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
  }();
  return installed;
}

void prepare(size_t bytes) {
  if (install()) pool().prepare(bytes);
}

size_t pooled_bytes() { return pool().held(); }

}  // namespace halvex::sqlite_memory
