// Compiled by CTest, never linked: nothing a const Store hands out becomes a
// writer without a cast. Its file systems are not copied or moved into
// writable ones, none is opened anew on a path it hands out, and its
// partition's writer lock keeps its descriptor. Built once per case with
// that case's macro defined, which must fail to compile; and once with
// ALLOWED, where each case is written as it may be, which must compile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "storage/store.h"

namespace halvex {

#if defined(ALLOWED)

// A writable Store's file system, written through a reference to it.
Status pellor_reference(Store& store) {
  pellor::PellorFs& fs = store.fs();
  return fs.write("pellor://resources/f", "x");
}
// A file system moved from where it was opened, as the Store takes its own.
pellor::PellorFs pellor_move(Result<pellor::PellorFs> opened) { return std::move(opened).value(); }
// A const Store's local file system, read through a reference to it.
ghcore::Result<ghcore::FileInfo> local_reference(const Store& store) {
  const ghcore::LocalFileSystem& fs = store.fs().file_system();
  return fs.stat("f");
}
// A test program opens file systems on directories of its own.
Result<pellor::PellorFs> pellor_open(const std::string& dir) {
  return pellor::PellorFs::open(pellor::PellorFsOwner(*::testing::UnitTest::GetInstance()), dir);
}
ghcore::Result<ghcore::LocalFileSystem> local_create(const std::string& dir) {
  return ghcore::LocalFileSystem::create(ghcore::LocalFileSystemOwner(*::testing::UnitTest::GetInstance()), dir);
}
// What a const Store's partition tells: its key, digest and directory.
const std::string& partition_root(const Store& store) { return store.partition().root; }

#elif defined(PELLOR_COPY)
Status pellor_copy(const Store& store) {
  pellor::PellorFs fs = store.fs();
  return fs.write("pellor://resources/f", "x");
}
#elif defined(PELLOR_MOVE)
Status pellor_move(const Store& store) {
  pellor::PellorFs fs = std::move(store.fs());
  return fs.write("pellor://resources/f", "x");
}
#elif defined(LOCAL_COPY)
ghcore::Status local_copy(const Store& store) {
  ghcore::LocalFileSystem fs = store.fs().file_system();
  return fs.remove_all("d");
}
#elif defined(PELLOR_OPEN)
Status pellor_open(const Store& store) {
  auto fs = pellor::PellorFs::open(store.fs().root());
  return fs->write("pellor://resources/f", "x");
}
// Even a default-made key would not do.
#elif defined(PELLOR_OPEN_KEY)
Status pellor_open_key(const Store& store) {
  auto fs = pellor::PellorFs::open({}, store.fs().root());
  return fs->write("pellor://resources/f", "x");
}
#elif defined(LOCAL_CREATE)
ghcore::Status local_create(const Store& store) {
  auto fs = ghcore::LocalFileSystem::create(store.fs().root());
  return fs->remove_all("d");
}
#elif defined(LOCAL_CREATE_KEY)
ghcore::Status local_create_key(const Store& store) {
  auto fs = ghcore::LocalFileSystem::create({}, store.fs().root());
  return fs->remove_all("d");
}
#elif defined(WRITER_LOCK_CLOSE)
int writer_lock_close(const Store& store) { return ::close(store.partition().writer_lock.fd()); }
#endif

}  // namespace halvex
