/*
 * Smoke-tests the Engine wrapper in a fresh temporary tree: open creates missing parent
 * directories, an empty upsert reports zero, a record without a vector is refused, and a stored
 * record is found by search and then removed.
 */
#include "engine_shim/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "contract/json.h"

namespace halvex::engine_shim {
namespace {

namespace fsys = std::filesystem;
using contract::Value;

TEST(EngineWrapper, OpensUpsertsSearchesAndDeletes) {
  // The pid keeps concurrent runs apart; removing the tree two levels above before and after means
  // new/dir must really be created.
  fsys::path dir = fsys::temp_directory_path() / ("halvex-shim-" + std::to_string(::getpid())) / "new" / "dir";
  fsys::remove_all(dir.parent_path().parent_path());
  auto engine = Engine::open(dir.string(), Value::object({{"dimension", uint64_t{4}}}));
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_EQ(engine->recover().value(), 0);
  EXPECT_EQ(contract::to_json_compact(engine->upsert(Value::array()).value()), R"({"count":0,"labels":[]})");
  auto bad = engine->upsert(Value::array({Value::object({{"id", "x"}})}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "record requires string id and vector array");
  auto added = engine->upsert(Value::array({Value::object(
      {{"id", "abc"}, {"vector", Value::array({1.0, 0.0, 0.0, 0.0})}, {"fields", Value::object({{"id", "abc"}})}})}));
  ASSERT_TRUE(added.ok()) << added.error().text;
  EXPECT_EQ(contract::to_json_compact(added.value()), R"({"count":1,"labels":[4952883123889572249]})");
  auto hits = engine->search(Value::object({{"vector", Value::array({1.0, 0.0, 0.0, 0.0})}, {"topk", uint64_t{5}}}));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->find("results")->as_array().at(0).find("id")->as_string(), "abc");
  EXPECT_TRUE(engine->remove({}).ok());
  EXPECT_TRUE(engine->remove({"abc"}).ok());
  fsys::remove_all(dir.parent_path().parent_path());
}

TEST(EngineWrapper, PathsWithNulAreRefused) {
  // /tmp/a is six bytes, so the nul sits at offset 6; the explicit length keeps the nul and b in
  // the string.
  auto r = Engine::open(std::string("/tmp/a\0b", 8), Value::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nul byte found in provided data at position: 6");
}

}  // namespace
}  // namespace halvex::engine_shim
