#include "base/fair_mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace halvex::base {
namespace {

// Threads that queue up one after another get the lock in that order.
TEST(FairMutex, GrantsInArrivalOrder) {
  FairMutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  m.lock();
  const int n = 8;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&m, &order, i] {
      m.lock();
      order.push_back(i);
      m.unlock();
    });
    // Wait until thread i holds its ticket before the next one starts.
    while (m.contenders() != static_cast<uint64_t>(i) + 2) std::this_thread::yield();
  }
  m.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> expected;
  for (int i = 0; i < n; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(m.contenders(), 0u);
}

TEST(FairMutex, TryLock) {
  FairMutex m;
  ASSERT_TRUE(m.try_lock());
  std::thread other([&m] { EXPECT_FALSE(m.try_lock()); });
  other.join();
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace halvex::base
