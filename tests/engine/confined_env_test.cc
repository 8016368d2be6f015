#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <leveldb/env.h>

#include "store/confined_env.h"
#include "support/scratch_dir.h"

namespace vectordb {
namespace {

using halvex::testing::ScratchDir;

// A layer below that puts a link to `other` at the file it is asked to read,
// just before opening it, as a hand racing the check above would.
class SwappingEnv : public leveldb::EnvWrapper {
 public:
  explicit SwappingEnv(std::string other) : EnvWrapper(leveldb::Env::Default()), other_(std::move(other)) {}
  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) override {
    if (::unlink(name.c_str()) != 0 || ::symlink(other_.c_str(), name.c_str()) != 0) {
      return leveldb::Status::IOError("swap failed");
    }
    return target()->NewRandomAccessFile(name, out);
  }

 private:
  std::string other_;
};

// A file replaced between the check and the open below is not used, and
// from then on the directory is left as it is.
TEST(ConfinedEnv, AFileReplacedWhileOpenedIsNotUsed) {
  ScratchDir dir;
  dir.write("db/000005.ldb", "table");
  dir.write("other", "theirs");
  SwappingEnv below(dir.file("other"));
  ConfinedEnv env(&below, dir.file("db"));
  const std::string table = dir.file("db/000005.ldb");
  leveldb::RandomAccessFile* file = nullptr;
  const leveldb::Status opened = env.NewRandomAccessFile(table, &file);
  const std::string refused = "IO error: " + table + ": replaced while it was opened, not used";
  EXPECT_EQ(opened.ToString(), refused);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(env.refusal().ToString(), refused);

  leveldb::WritableFile* log = nullptr;
  EXPECT_EQ(env.NewWritableFile(dir.file("db/000006.log"), &log).ToString(), refused);
  EXPECT_EQ(log, nullptr);
  EXPECT_FALSE(dir.exists("db/000006.log"));
  EXPECT_EQ(env.RemoveFile(table).ToString(), refused);
  EXPECT_TRUE(dir.exists("db/000005.ldb"));
  EXPECT_EQ(dir.read("other"), "theirs");
}

}  // namespace
}  // namespace vectordb
