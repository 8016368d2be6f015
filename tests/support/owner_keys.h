// The keys that in the program only an owner makes (the Store opens its
// PellorFs, which creates its LocalFileSystem), for tests and benchmarks
// that open a file system on a directory of their own: made from the test
// program's GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "ghcore/plugins/localfs/localfs.h"
#include "storage/pellor_fs.h"

namespace halvex::testing {

inline pellor::PellorFsOwner pellor_fs_owner() { return pellor::PellorFsOwner(*::testing::UnitTest::GetInstance()); }
inline ghcore::LocalFileSystemOwner local_fs_owner() {
  return ghcore::LocalFileSystemOwner(*::testing::UnitTest::GetInstance());
}

}  // namespace halvex::testing
