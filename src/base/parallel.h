// Splitting a loop over independent items across a few threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace halvex::base {

// Threads one loop may use, the caller's included.
inline size_t parallel_width() {
  const size_t hardware = std::thread::hardware_concurrency();
  return std::clamp<size_t>(hardware, 1, 4);
}

// Calls fn(begin, end) on contiguous parts of [0, n) of at least `min_part`
// items each (when there is more than one part): the first on the calling
// thread, the others on threads of their own (or on the calling thread when
// none can be started). Returns when all are done. `fn` must write only what
// belongs to its own part. What a part throws (a bad_alloc, say) is thrown
// again on the calling thread once every part has ended, as if the loop had
// run there: no helper thread ends the process.
template <class Fn>
void parallel_parts(size_t n, size_t min_part, Fn&& fn) {
  const size_t parts = std::clamp<size_t>(n / std::max<size_t>(min_part, 1), 1, parallel_width());
  if (parts <= 1) {
    fn(size_t{0}, n);
    return;
  }
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto guarded = [&fn, &failure_lock, &failure](size_t begin, size_t end) {
    try {
      fn(begin, end);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  const size_t step = (n + parts - 1) / parts;
  std::vector<std::thread> helpers;
  helpers.reserve(parts - 1);
  for (size_t p = 1; p < parts; ++p) {
    const size_t begin = std::min(n, p * step), end = std::min(n, begin + step);
    try {
      helpers.emplace_back([&guarded, begin, end] { guarded(begin, end); });
    } catch (const std::system_error&) {
      guarded(begin, end);  // no thread to be had: this one does the part
    }
  }
  guarded(size_t{0}, std::min(n, step));
  for (auto& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halvex::base
