// Compiled by CTest, never linked: a heal of the lexical index from the
// code an operation runs (retrieval and context assembly get the Store) must
// not compile, while the runtime's own code does, and a test program's.
// Built once per case with that case's macro defined, which must fail to
// compile, and once with ALLOWED, which must compile.
#include <gtest/gtest.h>

#include "storage/store.h"

namespace halvex {

#if defined(ALLOWED)
// The runtime, which may heal between operations.
class ContextRuntime {
 public:
  static Status between_operations(Store& store) { return store.heal_lexical(OperationBoundary{}); }
};
// A test program, between its own operations, with the key it makes from
// its GoogleTest.
Status heal_in_test(Store& store) {
  return store.heal_lexical(OperationBoundary(*::testing::UnitTest::GetInstance()));
}
#elif defined(HEAL_FROM_ASSEMBLY)
// What context assembly holds: a writable Store.
Status assemble_and_heal(Store& store) { return store.heal_lexical(OperationBoundary{}); }
#elif defined(HEAL_FROM_RETRIEVAL)
// What a search holds: a const Store; even a copied key would not do.
Status search_and_heal(const Store& store) { return const_cast<Store&>(store).heal_lexical({}); }
// A class named as the tests' helper that makes their key, outside them.
#elif defined(BOUNDARY_FOR_TESTS)
namespace testing {
class OperationBoundaryForTests {
 public:
  static OperationBoundary between() { return OperationBoundary{}; }
};
}  // namespace testing
Status assemble_and_heal(Store& store) { return store.heal_lexical(testing::OperationBoundaryForTests::between()); }
#endif

}  // namespace halvex
