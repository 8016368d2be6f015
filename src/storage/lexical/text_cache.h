// The lowered texts of documents too large to keep in the index, read from
// their files by the substring tests and kept in memory while room lasts
// (room for the overviews of some 50,000 notes, which every phrase test of
// a common word reads, and which cost far more to read and lower again).
// Each text is a string of its own, owned by the cache and freed when its
// document is forgotten; no view of one leaves the cache.
//
// Locks: the cache has no lock of its own, and its const members still
// fill it: every member REQUIRES the partition's Store lock (it belongs to
// the lexical index), one caller at a time. The threads a Lowering starts
// never touch the cache; finish() keeps what they read, on the caller's
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "storage/lexical/document.h"

namespace halvex::lexical_store {

class TextCache {
 public:
  // Texts being read and lowered on threads of their own. The threads touch
  // only `read` and the slots of their own texts, never the cache; they are
  // joined by TextCache::finish() or, at the latest, by the destructor.
  class Lowering {
   public:
    struct Job {
      int64_t row = 0;
      std::string uri;
      Result<std::optional<std::string>> text = std::optional<std::string>();
      enum class Threw : uint8_t { No, NoMemory, Other } threw = Threw::No;
    };
    Lowering(std::vector<Job> jobs, Reader read);
    ~Lowering();
    Lowering(const Lowering&) = delete;
    Lowering& operator=(const Lowering&) = delete;
    // Waits for the threads, doing any job none took; the jobs then.
    std::vector<Job>& join();

   private:
    void work();

    std::vector<Job> jobs_;
    const Reader read_;
    std::atomic<size_t> next_{0};
    std::vector<std::thread> threads_;
  };

  TextCache();
  ~TextCache();

  // Starts reading and lowering those of `large` not kept yet, while room
  // lasts, on up to four threads; null when fewer than two are missing (one
  // is read by holds() as it comes), so no thread is started for none.
  std::unique_ptr<Lowering> start(const std::vector<const IndexedDocument*>& large, const Reader& read) const;
  // Waits for the lowering's threads and keeps what they lowered; a read
  // that failed (or memory that ran out) on one of them is the error.
  Status finish(std::unique_ptr<Lowering> lowering) const;
  // Whether the text of `d` holds `lowered`: from memory when kept, else
  // read with `read`, lowered, and kept while room lasts.
  Result<bool> holds(const IndexedDocument& d, std::string_view lowered, const Reader& read) const;
  void forget(int64_t row);
  void clear();

 private:
  bool keep(int64_t row, std::string&& text) const;

  // By row: a row is never used again, so an entry stays right while its
  // row lives. A cache: reads fill it.
  mutable std::unordered_map<int64_t, std::string> texts_;
  mutable size_t bytes_ = 0;
};

}  // namespace halvex::lexical_store
