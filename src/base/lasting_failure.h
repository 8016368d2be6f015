// A failure that may last (a disk that stays full, so that every write, or
// every reopen, fails again) told on a log without flooding it: once when it
// begins, then at most once a minute while it lasts, counting the failures
// since the last line, and once when it ends.
//
// Locks: none of its own. It is plain state, kept by its owner under the
// owner's lock (the Store's under the partition's Store lock, the runtime's
// under the same): one caller at a time.
#pragma once

#include <cstdint>

namespace halvex::base {

class LastingFailure {
 public:
  static constexpr uint64_t kIntervalMs = 60000;

  // What a failure is told as: the first of a run (Begins), a count of those
  // since the last line once a minute has passed since it (Lasts, `failures`
  // of them, this one included), or not at all.
  struct Tell {
    enum class Kind : uint8_t { Nothing, Begins, Lasts };
    Kind kind = Kind::Nothing;
    uint64_t failures = 0;
  };

  // A failure at `now_ms`, by the caller's clock (a clock set back tells at
  // once).
  Tell failed(uint64_t now_ms) {
    ++run_;
    if (run_ == 1) {
      told_at_ = now_ms;
      return {Tell::Kind::Begins, 1};
    }
    ++untold_;
    if (now_ms >= told_at_ && now_ms - told_at_ < kIntervalMs) return {};
    told_at_ = now_ms;
    const uint64_t failures = untold_;
    untold_ = 0;
    return {Tell::Kind::Lasts, failures};
  }

  // A success: the number of failures of the run it ends, to be told; 0 when
  // none was under way.
  uint64_t succeeded() {
    const uint64_t run = run_;
    run_ = 0;
    untold_ = 0;
    return run;
  }

 private:
  uint64_t run_ = 0;     // failures since the last success
  uint64_t untold_ = 0;  // of them, since the last line
  uint64_t told_at_ = 0;
};

}  // namespace halvex::base
