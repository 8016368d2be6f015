#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <utility>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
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

// The serial step runs on the calling thread, before that thread takes any
// part, while the workers may take parts; every part runs once, and what the
// step throws reaches the caller after every part.
TEST(ParallelChunksBeside, TheStepRunsOnTheCallerBesideTheParts) {
  for (const bool step_throws : {false, true}) {
    std::vector<std::atomic<int>> seen(203);
    std::atomic<bool> stepped{false};
    std::atomic<size_t> caller_parts_before_step{0};
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id step_thread;
    bool caught = false;
    try {
      parallel_chunks_beside(
          [&] {
            step_thread = std::this_thread::get_id();
            stepped = true;
            if (step_throws) throw std::runtime_error("step");
          },
          seen.size(), 4, [&](size_t begin, size_t end) {
            if (std::this_thread::get_id() == caller && !stepped) ++caller_parts_before_step;
            for (size_t i = begin; i < end; ++i) ++seen[i];
          });
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_EQ(caught, step_throws);
    EXPECT_EQ(step_thread, caller);
    EXPECT_EQ(caller_parts_before_step.load(), 0u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i;
  }
}

// What is handed over is destroyed once, on a thread of its own.
TEST(FreeLater, DestroysOnceElsewhere) {
  struct Flag {
    std::promise<std::thread::id>* destroyed;
    explicit Flag(std::promise<std::thread::id>* p) : destroyed(p) {}
    Flag(Flag&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
    ~Flag() {
      if (destroyed != nullptr) destroyed->set_value(std::this_thread::get_id());
    }
  };
  std::promise<std::thread::id> destroyed;
  std::future<std::thread::id> when = destroyed.get_future();
  free_later(Flag(&destroyed));
  ASSERT_EQ(when.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(when.get(), std::this_thread::get_id());
}

// A worker that cannot start (no memory, a thread limit) costs the loops its
// help, never the process: every part still runs once, on the threads that
// did start, the caller's at least.
TEST(WorkerPool, ThreadsThatCannotStartLeaveTheirPartsToTheOthers) {
  struct Case {
    const char* name;
    size_t starting;  // workers that start before one fails
    bool bad_alloc;   // else a system_error
  };
  const Case cases[] = {
      {"no memory for the first", 0, true},
      {"no memory for the second", 1, true},
      {"thread limit at the third", 2, false},
      {"every one", 3, true},
  };
  for (const Case& c : cases) {
    size_t started = 0;
    WorkerPool pool(3, [&](std::function<void()> body) {
      if (started == c.starting) {
        if (c.bad_alloc) throw std::bad_alloc();
        throw std::system_error(EAGAIN, std::generic_category());
      }
      ++started;
      return std::thread(std::move(body));
    });
    EXPECT_EQ(pool.workers(), c.starting) << c.name;
    std::vector<std::atomic<int>> seen(16);
    auto part = [&](size_t p) { ++seen[p]; };
    pool.run(seen.size(), part);
    for (size_t p = 0; p < seen.size(); ++p) EXPECT_EQ(seen[p].load(), 1) << c.name << " part " << p;
  }
}

// Loops from several threads at once, each part running a loop of its own,
// all end with every item done once, however busy the shared workers are.
TEST(WorkerPool, ConcurrentAndNestedLoopsEnd) {
  constexpr size_t kItems = 64, kRounds = 50, kCallers = 4;
  std::atomic<size_t> items{0};
  std::vector<std::thread> callers;
  for (size_t t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (size_t round = 0; round < kRounds; ++round) {
        parallel_parts(kItems, 8, [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) {
            parallel_parts(kItems, 8, [&](size_t b, size_t e) { items += e - b; });
          }
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(items.load(), kCallers * kRounds * kItems * kItems);
}

}  // namespace
}  // namespace halvex::base
