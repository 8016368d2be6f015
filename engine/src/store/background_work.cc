/*
 * Gives each BackgroundWork one worker thread that runs queued function-pointer jobs in the order
 * they were queued, and records the first file-layer errno that any job leaves behind. A
 * process-wide thread start, guarded by its own mutex, can take the place of plain std::thread
 * creation. start_thread turns a failed start into an errno instead of letting the exception
 * escape.
 */
#include "store/background_work.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "store/confined_files.h"
#include "store/row_store_env.h"

namespace vectordb {
namespace {

std::mutex g_start_mutex;
ThreadStart g_start;

ThreadStart thread_start() {
  std::lock_guard lock(g_start_mutex);
  return g_start;
}

}  // namespace

void set_row_store_thread_start(ThreadStart start) {
  std::lock_guard lock(g_start_mutex);
  g_start = std::move(start);
}

int start_thread(const ThreadStart& start, std::function<void()> body, std::thread& thread) {
  try {
    thread = start ? start(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    const std::error_category& category = e.code().category();
    const bool an_errno = category == std::generic_category() || category == std::system_category();
    // A generic or system category carries an errno, which is used as it is; any other category,
    // or a zero code, is reported as EAGAIN.
    return an_errno && e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

// When the start fails, thread_ stays unjoinable, so the destructor skips the join.
BackgroundWork::BackgroundWork() { failure_ = start_thread(thread_start(), [this] { run(); }, thread_); }

BackgroundWork::~BackgroundWork() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  woken_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundWork::schedule(void (*work)(void*), void* arg) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(work, arg);
  }
  woken_.notify_one();
}

void BackgroundWork::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    woken_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    // The wait ends on ending_ only once the queue is empty, because queued work still runs first.
    if (queue_.empty()) return;
    const auto [work, arg] = queue_.front();
    queue_.pop_front();
    // The lock is dropped while the work runs, so schedule can queue from any thread without
    // waiting for it.
    lock.unlock();
    work(arg);
    if (const int error = take_os_error(); error != 0) {
      int none = 0;
      // The exchange succeeds only from 0, so the first error is kept and later ones are dropped.
      first_os_error_.compare_exchange_strong(none, error, std::memory_order_relaxed);
    }
    lock.lock();
  }
}

}  // namespace vectordb
