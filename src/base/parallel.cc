#include "base/parallel.h"

#include <utility>

namespace halvex::base {

WorkerPool& WorkerPool::shared() {
  // Never destroyed: a loop may still run on some thread while the process
  // exits, and idle workers hold nothing.
  static WorkerPool* const pool = new WorkerPool(parallel_width() - 1);
  return *pool;
}

WorkerPool::WorkerPool(size_t workers, const Starter& start) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    // A thread that cannot start (no memory, a thread limit) leaves its
    // parts to the threads that did, the caller's at least.
    try {
      std::function<void()> body = [this] { work(); };
      threads_.push_back(start ? start(std::move(body)) : std::thread(std::move(body)));
    } catch (...) {
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  waiting_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::run(size_t parts, void (*call)(void*, size_t), void* fn) {
  if (parts == 0) return;
  // The first part is the caller's, as a loop run here alone would begin.
  Job job{call, fn, parts, 1};
  if (!threads_.empty() && parts > 1) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      jobs_.push_back(&job);
    }
    waiting_.notify_all();
  }
  for (size_t p = 0;;) {
    call(fn, p);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ++job.done;
      if (job.next == job.parts) break;
      p = job.next++;
      if (job.next == job.parts) std::erase(jobs_, &job);
    }
  }
  // Only the parts the workers took are left; the job is no longer queued,
  // so none takes another.
  std::unique_lock<std::mutex> hold(lock_);
  finished_.wait(hold, [&] { return job.done == job.parts; });
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    waiting_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping
    Job* job = jobs_.front();
    const size_t p = job->next++;
    if (job->next == job->parts) jobs_.pop_front();
    hold.unlock();
    job->call(job->fn, p);
    hold.lock();
    if (++job->done == job->parts) finished_.notify_all();
  }
}

}  // namespace halvex::base
