// Linked by CTest, never run: the keys a test program makes from GoogleTest
// are out of reach of a program that does not link it, as halvex does not.
// Linked once without GoogleTest, which must fail, and once with it, which
// must link.
#include <gtest/gtest.h>

#include "storage/lexical/lexical_index.h"

int main() {
  const halvex::LexicalIndexOwner owner(*::testing::UnitTest::GetInstance());
  (void)owner;
  return 0;
}
