// A seam on the writes of a resource sync. Production passes an empty gate;
// crash tests fail the Nth write and every later one, as a process that died
// there would, and then reopen the partition.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvex {

struct WriteGate {
  // Told what is about to be written: a URI, "delete " or "hash " and a URI,
  // "record", "maps" or "relations".
  std::function<Status(std::string_view what)> before_write;

  // An error stands for that write's failure.
  Status check(std::string_view what) const { return before_write ? before_write(what) : Status{}; }
};

}  // namespace halvex
