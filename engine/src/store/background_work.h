// The thread that runs what leveldb schedules for one row store (its
// compactions). leveldb's own layer starts one for the process at its first
// schedule, while the database's mutex is held: a thread that cannot start
// then (a thread limit) throws through leveldb, leaves its mutex held and the
// compaction marked scheduled, and the store's close waits for good. Here
// the thread is started before leveldb is handed the store, and a store
// whose thread cannot start is not opened; a schedule only queues.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace vectordb {

class BackgroundWork {
 public:
  // Starts the thread (through the process's thread start, row_store_env.h).
  BackgroundWork();
  // Runs what is still queued, then ends the thread.
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // 0 once the thread runs, else the errno of why it could not start.
  int failure() const { return failure_; }
  // The errno of the first failure of the file layer (take_os_error) that
  // the work run here met, or 0: leveldb keeps a compaction's first failure
  // and answers it to every later write.
  int first_os_error() const { return first_os_error_.load(std::memory_order_relaxed); }
  // Queues `work(arg)` for the thread, which runs each in turn.
  void schedule(void (*work)(void*), void* arg);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable woken_;
  std::deque<std::pair<void (*)(void*), void*>> queue_;
  bool ending_ = false;
  int failure_ = 0;
  std::atomic<int> first_os_error_{0};
  std::thread thread_;
};

}  // namespace vectordb
