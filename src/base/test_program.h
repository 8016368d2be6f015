// What only a test program (the tests, the benchmarks) has: GoogleTest's
// UnitTest, a class the program itself neither defines nor links. An owner's
// key (see storage/) that can also be made from one lets those programs do
// what only the owner may do in the program, on files of their own, without
// a friend that any code could define by its name.
#pragma once

namespace testing {
class UnitTest;
}
