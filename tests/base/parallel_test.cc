#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

namespace halvex::base {
namespace {

TEST(ParallelParts, EveryItemOnceInItsOwnPart) {
  std::vector<int> seen(1000, 0);
  parallel_parts(seen.size(), 10, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) ++seen[i];
  });
  EXPECT_EQ(std::vector<int>(1000, 1), seen);
}

// A part that throws, on a helper thread or on the caller's: the others
// still run to their end, and the caller receives the exception.
TEST(ParallelParts, WhatAPartThrowsReachesTheCallerAfterEveryPart) {
  if (parallel_width() < 2) GTEST_SKIP() << "one thread: no helper to throw on";
  for (const size_t throwing_item : {size_t{0}, size_t{999}}) {
    std::atomic<size_t> done{0};
    bool caught = false;
    try {
      parallel_parts(1000, 10, [&](size_t begin, size_t end) {
        if (throwing_item >= begin && throwing_item < end) throw std::bad_alloc();
        done += end - begin;
      });
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    EXPECT_TRUE(caught) << throwing_item;
    EXPECT_GT(done.load(), 0u) << "the other parts ran";
    EXPECT_LT(done.load(), 1000u);
  }
}

}  // namespace
}  // namespace halvex::base
