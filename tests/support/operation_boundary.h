// The key a heal takes, for tests that heal a Store or an index of their
// own between their own operations, as the runtime does between its: made
// from the test program's GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "storage/operation_boundary.h"

namespace halvex::testing {

class OperationBoundaryForTests {
 public:
  static OperationBoundary between() { return OperationBoundary(*::testing::UnitTest::GetInstance()); }
};

}  // namespace halvex::testing
