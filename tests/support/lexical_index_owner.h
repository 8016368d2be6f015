// The key an open of the lexical index takes, for tests that open an index
// of their own, as the Store opens its: made from the test program's
// GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "storage/lexical/lexical_index.h"

namespace halvex::testing {

class LexicalIndexOwnerForTests {
 public:
  static LexicalIndexOwner owner() { return LexicalIndexOwner(*::testing::UnitTest::GetInstance()); }
};

}  // namespace halvex::testing
