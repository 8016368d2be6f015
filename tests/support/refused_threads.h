// Threads of the engine refused, as under a thread limit (a pids cgroup,
// RLIMIT_NPROC) or without memory: for as long as it lives, a row store
// opened cannot start its background thread, or the engine's recovery
// cannot start its row reader.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "store/row_store_env.h"

namespace halvex::testing {

class RefusedThreads {
 public:
  // Which thread is refused.
  enum class Of { RowStore, RowReader };

  // `no_memory`: std::thread's std::bad_alloc, else its std::system_error
  // of EAGAIN.
  explicit RefusedThreads(bool no_memory = false, Of of = Of::RowStore) : of_(of) {
    set(of_, [no_memory](std::function<void()>) -> std::thread {
      if (no_memory) throw std::bad_alloc();
      throw std::system_error(EAGAIN, std::generic_category());
    });
  }
  ~RefusedThreads() { set(of_, nullptr); }
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;

 private:
  static void set(Of of, vectordb::ThreadStart start) {
    if (of == Of::RowStore) {
      vectordb::set_row_store_thread_start(std::move(start));
    } else {
      vectordb::set_row_reader_thread_start(std::move(start));
    }
  }

  Of of_;
};

}  // namespace halvex::testing
