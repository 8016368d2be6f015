// Proof that no operation of the partition is running. A heal of the
// lexical index frees every document the index handed out, so it takes
// one; only the runtime can make one, where an operation begins or once an
// operation's search holds nothing of the index any more. Code below the
// runtime (retrieval, context assembly) cannot make one and so cannot heal.
#pragma once

namespace halvex {

class ContextRuntime;
namespace testing {
class OperationBoundaryForTests;
}

class OperationBoundary {
 private:
  constexpr OperationBoundary() = default;
  friend class halvex::ContextRuntime;
  // The tests that heal a Store or an index of their own, between their
  // own operations.
  friend class halvex::testing::OperationBoundaryForTests;
};

}  // namespace halvex
