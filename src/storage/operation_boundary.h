// Proof that no operation of the partition is running. A heal of the
// lexical index frees every document the index handed out, so it takes
// one; only the runtime can make one, where an operation begins or once an
// operation's search holds nothing of the index any more. Code below the
// runtime (retrieval, context assembly) cannot make one and so cannot heal.
#pragma once

#include "base/test_program.h"

namespace halvex {

class ContextRuntime;

class OperationBoundary {
 public:
  // A test program's, healing a Store or an index of its own between its
  // own operations (base/test_program.h).
  explicit constexpr OperationBoundary(const ::testing::UnitTest&) {}

 private:
  constexpr OperationBoundary() = default;
  friend class halvex::ContextRuntime;
};

}  // namespace halvex
