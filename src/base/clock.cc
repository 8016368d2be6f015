/*
 * Serves the wall clock as one shared SystemClock that reads CLOCK_REALTIME in nanoseconds and
 * derives milliseconds from that reading, and prints 128-bit values as decimal text.
 */
#include "base/clock.h"

#include <time.h>

#include <algorithm>

namespace halvex::base {

namespace {
class SystemClock final : public Clock {
 public:
  uint64_t now_unix_ms() const override { return static_cast<uint64_t>(now_unix_ns() / 1000000); }
  unsigned __int128 now_unix_ns() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Times before the epoch give 0, as Clock promises.
    if (ts.tv_sec < 0) return 0;
    // Seconds are widened before the multiply, so the product cannot overflow 64 bits.
    return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + static_cast<unsigned>(ts.tv_nsec);
  }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::string u128_to_string(unsigned __int128 v) {
  // Zero needs its own case, since the loop below would emit no digit at all.
  if (v == 0) return "0";
  std::string s;
  // Digits come out least significant first: 120 gives "021", which the reverse turns into "120".
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace halvex::base
