// Compiled by CTest, never linked: only the Store opens the lexical index
// (a second index on its file would heal it under the Store), and a test
// program one of its own. Built once per case with that case's macro
// defined, from code outside the Store, which must fail to compile; and once
// with ALLOWED, as the Store and as a test program, which must compile. Even
// a default-made key would not do.
#include <gtest/gtest.h>

#include "storage/lexical/lexical_index.h"

namespace halvex {

using Opened = Result<std::unique_ptr<LexicalIndex>>;

#if defined(ALLOWED)
// The Store (store.h is not included: this stands in for it).
class Store {
 public:
  static Opened open(const LexicalIndex::Reader& read) {
    return LexicalIndex::open(LexicalIndexOwner{}, "lexical.sqlite", {}, {}, read, nullptr);
  }
  static Opened load() { return LexicalIndex::load(LexicalIndexOwner{}, "lexical.sqlite"); }
  static Opened open_loaded(std::unique_ptr<LexicalIndex> loaded, const LexicalIndex::Reader& read) {
    return LexicalIndex::open_loaded(LexicalIndexOwner{}, std::move(loaded), {}, {}, read, nullptr);
  }
};
// A test program, with the key it makes from its GoogleTest.
Opened open_in_test(const LexicalIndex::Reader& read) {
  return LexicalIndex::open(LexicalIndexOwner(*::testing::UnitTest::GetInstance()), "lexical.sqlite", {}, {}, read,
                            nullptr);
}
#elif defined(OPEN)
Opened open_beside(const LexicalIndex::Reader& read) {
  return LexicalIndex::open(LexicalIndexOwner{}, "lexical.sqlite", {}, {}, read, nullptr);
}
#elif defined(LOAD)
Opened load_beside() { return LexicalIndex::load({}, "lexical.sqlite"); }
#elif defined(FINISH_OPEN)
Opened finish_beside(std::unique_ptr<LexicalIndex> loaded, const LexicalIndex::Reader& read) {
  return LexicalIndex::open_loaded({}, std::move(loaded), {}, {}, read, nullptr);
}
// A class named as the tests' helper that makes their key, outside them.
#elif defined(OWNER_FOR_TESTS)
namespace testing {
class LexicalIndexOwnerForTests {
 public:
  static LexicalIndexOwner owner() { return LexicalIndexOwner{}; }
};
}  // namespace testing
Opened open_beside(const LexicalIndex::Reader& read) {
  return LexicalIndex::open(testing::LexicalIndexOwnerForTests::owner(), "lexical.sqlite", {}, {}, read, nullptr);
}
#endif

}  // namespace halvex
