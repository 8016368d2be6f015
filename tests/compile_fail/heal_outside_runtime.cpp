// Compiled by CTest, never linked: a heal of the lexical index from the
// code an operation runs (retrieval and context assembly get the Store) must
// not compile, while the runtime's own code does. Built once per case with
// that case's macro defined, which must fail to compile, and once with
// ALLOWED, which must compile.
#include "storage/store.h"

namespace halvex {

#if defined(ALLOWED)
// The runtime, which may heal between operations.
class ContextRuntime {
 public:
  static Status between_operations(Store& store) { return store.heal_lexical(OperationBoundary{}); }
};
#elif defined(HEAL_FROM_ASSEMBLY)
// What context assembly holds: a writable Store.
Status assemble_and_heal(Store& store) { return store.heal_lexical(OperationBoundary{}); }
#elif defined(HEAL_FROM_RETRIEVAL)
// What a search holds: a const Store; even a copied key would not do.
Status search_and_heal(const Store& store) { return const_cast<Store&>(store).heal_lexical({}); }
#endif

}  // namespace halvex
