// The key an open of the lexical index takes, for tests that open an index
// of their own, as the Store opens its.
#pragma once

#include "storage/lexical/lexical_index.h"

namespace halvex::testing {

class LexicalIndexOwnerForTests {
 public:
  static LexicalIndexOwner owner() { return LexicalIndexOwner{}; }
};

}  // namespace halvex::testing
