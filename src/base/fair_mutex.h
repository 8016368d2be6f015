// A FIFO (ticket) mutex: waiters acquire in arrival order. std::mutex makes
// no such promise, and the runtime's lock and the runtime pool's lock do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace halvex::base {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> g(m_);
    const uint64_t ticket = next_++;
    cv_.wait(g, [&] { return serving_ == ticket; });
  }
  bool try_lock() {
    std::lock_guard<std::mutex> g(m_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(m_);
      ++serving_;
    }
    cv_.notify_all();
  }
  // Threads holding or waiting for the lock; lets a caller (a test) know that
  // a thread has taken its place in the queue.
  uint64_t contenders() {
    std::lock_guard<std::mutex> g(m_);
    return next_ - serving_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace halvex::base
