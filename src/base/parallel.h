// Splitting a loop over independent items across a few threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvex::base {

// Threads one loop may use, the caller's included.
inline size_t parallel_width() {
  const size_t hardware = std::thread::hardware_concurrency();
  return std::clamp<size_t>(hardware, 1, 4);
}

// A few threads kept for the life of the process, so that a loop of a
// millisecond does not pay for starting threads. A loop hands its parts to
// them and takes parts itself until none is left, so it ends even when every
// worker is busy (another loop, or this one nested in a part) or none could
// be started.
class WorkerPool {
 public:
  // Starts a thread that runs `body`; may throw (std::system_error,
  // std::bad_alloc), and the pool then has one worker fewer.
  using Starter = std::function<std::thread(std::function<void()> body)>;

  // The pool every parallel_parts() shares: parallel_width() - 1 workers,
  // started on first use, never stopped.
  static WorkerPool& shared();

  explicit WorkerPool(size_t workers, const Starter& start = {});
  ~WorkerPool();  // waits for the workers to finish what they took
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The workers that started.
  size_t workers() const { return threads_.size(); }

  // Calls part(p) once for each p in [0, parts), on the workers and on the
  // calling thread, and returns when all have returned. `part` must not
  // throw.
  template <class Part>
  void run(size_t parts, Part& part) {
    run(parts, [](void* f, size_t p) { (*static_cast<Part*>(f))(p); }, &part);
  }

 private:
  struct Job {
    void (*call)(void*, size_t);
    void* fn;
    size_t parts;
    size_t next = 0;  // the first part nobody took
    size_t done = 0;
  };
  void run(size_t parts, void (*call)(void*, size_t), void* fn);
  void work();

  std::mutex lock_;
  std::condition_variable waiting_;   // workers, for a job or the end
  std::condition_variable finished_;  // loops, for their parts
  std::deque<Job*> jobs_;             // those with parts nobody took
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

namespace parallel_detail {

// Runs part(p) for each p in [0, parts) on the shared pool; what a part
// throws is thrown again here once every part has ended.
template <class Part>
void run_parts(size_t parts, Part&& part) {
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto guarded = [&](size_t p) {
    try {
      part(p);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  WorkerPool::shared().run(parts, guarded);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace parallel_detail

// Calls fn(begin, end) on contiguous parts of [0, n) of at least `min_part`
// items each (when there is more than one part): on the calling thread and
// the shared pool's workers, all on the calling thread when no worker is
// free. Returns when all are done. `fn` must write only what belongs to its
// own part. What a part throws (a bad_alloc, say) is thrown again on the
// calling thread once every part has ended, as if the loop had run there: no
// helper thread ends the process.
template <class Fn>
void parallel_parts(size_t n, size_t min_part, Fn&& fn) {
  const size_t parts = std::clamp<size_t>(n / std::max<size_t>(min_part, 1), 1, parallel_width());
  if (parts <= 1) {
    fn(size_t{0}, n);
    return;
  }
  const size_t step = (n + parts - 1) / parts;
  parallel_detail::run_parts(parts, [&](size_t p) {
    const size_t begin = std::min(n, p * step), end = std::min(n, begin + step);
    fn(begin, end);
  });
}

// Calls fn(begin, end) on the parts of [0, n) of `chunk` items each (the
// last may be shorter), which the calling thread and the shared pool's
// workers take in turn as each is free: a worker that starts late, or a part
// that takes long, holds up no other part. Otherwise as parallel_parts().
template <class Fn>
void parallel_chunks(size_t n, size_t chunk, Fn&& fn) {
  chunk = std::max<size_t>(chunk, 1);
  const size_t parts = (n + chunk - 1) / chunk;
  if (parts <= 1 || parallel_width() <= 1) {
    fn(size_t{0}, n);
    return;
  }
  parallel_detail::run_parts(parts, [&](size_t p) { fn(p * chunk, std::min(n, p * chunk + chunk)); });
}

// Calls first() on the calling thread while the shared pool's workers take
// the parts of [0, n) of `chunk` items each; once first() returns, the
// calling thread takes parts too, and returns when all are done. For work
// whose inputs are known before a serial step that needs some of it: the
// step runs beside the rest. Otherwise as parallel_chunks().
template <class First, class Fn>
void parallel_chunks_beside(First&& first, size_t n, size_t chunk, Fn&& fn) {
  chunk = std::max<size_t>(chunk, 1);
  // The pool hands the caller the first part before any other (all of them,
  // in order, when it has no worker).
  parallel_detail::run_parts(1 + (n + chunk - 1) / chunk, [&](size_t p) {
    if (p == 0) {
      first();
    } else {
      fn((p - 1) * chunk, std::min(n, (p - 1) * chunk + chunk));
    }
  });
}

// Frees what `garbage` owns on a thread of its own, so that a caller letting
// go of megabytes in many small pieces does not wait for it; on the calling
// thread when no thread can start.
template <class T>
void free_later(T&& garbage) {
  auto box = std::make_unique<std::decay_t<T>>(std::forward<T>(garbage));
  try {
    std::thread([box = std::move(box)]() mutable { box.reset(); }).detach();
  } catch (...) {
    // The lambda, and what it holds, is destroyed here.
  }
}

}  // namespace halvex::base
