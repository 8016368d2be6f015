// Lets an open that waits at one of some FIFOs go on after a while, so that
// code that opens one fails its test rather than hanging it: a writer that
// comes and goes leaves a reader at the end of the file, and a reader that
// comes and goes lets a writer's open through.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvex::testing {

class FifoWatch {
 public:
  explicit FifoWatch(std::vector<std::string> paths)
      : thread_([this, paths = std::move(paths)] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
          for (const std::string& path : paths) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
          }
        }) {}
  ~FifoWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace halvex::testing
