// The key a heal takes, for tests that heal a Store or an index of their
// own between their own operations, as the runtime does between its.
#pragma once

#include "storage/operation_boundary.h"

namespace halvex::testing {

class OperationBoundaryForTests {
 public:
  static OperationBoundary between() { return OperationBoundary{}; }
};

}  // namespace halvex::testing
