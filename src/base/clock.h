// The injectable clock: production code asks a Clock for the time so tests
// can pin it.
#pragma once

#include <cstdint>
#include <string>

namespace halvex::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch; 0 for times before it.
  virtual uint64_t now_unix_ms() const = 0;
  // Nanoseconds since the Unix epoch; 0 for times before it.
  virtual unsigned __int128 now_unix_ns() const = 0;
};

// The wall clock.
const Clock& system_clock();

// A clock that reads a settable value (tests).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t ms = 0) : ns_(static_cast<unsigned __int128>(ms) * 1000000) {}
  uint64_t now_unix_ms() const override { return static_cast<uint64_t>(ns_ / 1000000); }
  unsigned __int128 now_unix_ns() const override { return ns_; }
  void set_ms(uint64_t ms) { ns_ = static_cast<unsigned __int128>(ms) * 1000000; }
  void advance_ms(uint64_t ms) { ns_ += static_cast<unsigned __int128>(ms) * 1000000; }

 private:
  unsigned __int128 ns_;
};

// Decimal text of a u128 (Rust prints u128 nanoseconds in several ids).
std::string u128_to_string(unsigned __int128 v);

}  // namespace halvex::base
