// A seam on the writes of a resource sync. Production passes an empty gate;
// crash tests fail the Nth write and every later one, as a process that died
// there would, and then reopen the partition.
#pragma once

#include <functional>

#include "base/result.h"

namespace halvex {

struct WriteGate {
  std::function<Status()> before_write;

  // Asked before every write; an error stands for that write's failure.
  Status check() const { return before_write ? before_write() : Status{}; }
};

}  // namespace halvex
