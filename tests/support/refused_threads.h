// The row stores' background threads refused, as under a thread limit (a
// pids cgroup, RLIMIT_NPROC) or without memory: for as long as it lives, a
// row store opened cannot start its thread.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "store/row_store_env.h"

namespace halvex::testing {

class RefusedThreads {
 public:
  // `no_memory`: std::thread's std::bad_alloc, else its std::system_error
  // of EAGAIN.
  explicit RefusedThreads(bool no_memory = false) {
    vectordb::set_row_store_thread_start([no_memory](std::function<void()>) -> std::thread {
      if (no_memory) throw std::bad_alloc();
      throw std::system_error(EAGAIN, std::generic_category());
    });
  }
  ~RefusedThreads() { vectordb::set_row_store_thread_start(nullptr); }
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;
};

}  // namespace halvex::testing
