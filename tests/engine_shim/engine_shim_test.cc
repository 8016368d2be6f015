/*
 * Drives the Engine wrapper end to end: open creates the directory and yields an Engine or an
 * error text, and upsert, search, remove, ids, recover and reopen take and return contract::Value
 * JSON. The tests check that records survive closing and reopening, that error texts reach callers
 * unprefixed except for open failures, that paths go through as raw bytes, and how a failed disk
 * sync or reopen is reported by kind and recovered from. take_json turns a status code and a JSON
 * text into a Value.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contract/json.h"
#include "engine_shim/engine.h"
#include "gh_engine.h"
#include "support/full_disk_env.h"
#include "support/scratch_dir.h"

namespace halvex::engine_shim {
namespace {

using contract::Value;

// Minimal open configuration: only the vector dimension.
Value config(uint64_t dimension) { return Value::object({{"dimension", dimension}}); }

Value record(const std::string& id, std::vector<double> v) {
  Value::Array vec;
  for (double x : v) vec.emplace_back(x);
  return Value::object({{"id", id}, {"vector", Value(vec)}, {"fields", Value::object({{"id", id}})}});
}

// The first block removes y and closes the Engine at its closing brace; reopening recovers one
// record, x, and a moved-to Engine keeps serving it, so a search near y still returns x as the
// only record.
TEST(EngineShim, OpenUpsertSearchDeleteRecover) {
  halvex::testing::ScratchDir dir;
  const std::string path = dir / "a/vector";
  {
    auto engine = Engine::open(path, config(2));
    ASSERT_TRUE(engine.ok()) << engine.error();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // recover returns the stored record count, 0 for a fresh directory.
    EXPECT_EQ(engine->recover().value(), 0);
    auto none = engine->upsert(Value::array());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(contract::to_json_compact(*none), R"({"count":0,"labels":[]})");
    auto added = engine->upsert(Value::array({record("x", {1, 0}), record("y", {0, 1})}));
    ASSERT_TRUE(added.ok()) << added.error().text;
    EXPECT_EQ(added->find("count")->as_u64(), 2u);
    auto found = engine->search(Value::object({{"vector", Value::array({1.0, 0.0})}, {"topk", 5}}));
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->find("count")->as_u64(), 2u);
    EXPECT_EQ(found->find("results")->as_array()[0].find("id")->as_string(), "x");
    EXPECT_EQ(found->find("extra")->as_string(), "");
    ASSERT_TRUE(engine->remove({}).ok());
    ASSERT_TRUE(engine->remove({"y"}).ok());
  }
  // The handle was closed with the Engine: the directory opens again.
  auto engine = Engine::open(path, config(2));
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_EQ(engine->recover().value(), 1);
  Engine moved = std::move(*engine);
  auto found = moved.search(Value::object({{"vector", Value::array({0.0, 1.0})}, {"topk", 5}}));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(contract::to_json_compact(*found->find("results")->as_array()[0].find("id")), R"("x")");
}

// Engine texts arrive without a prefix and also become last_error(); only open failures gain the
// open: prefix.
TEST(EngineShim, EngineTextsPassThroughUnprefixed) {
  halvex::testing::ScratchDir dir;
  auto engine = Engine::open(dir / "v", config(2));
  ASSERT_TRUE(engine.ok());
  auto bad = engine->upsert(Value::array({Value::object({{"id", "x"}})}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "record requires string id and vector array");
  auto wrong = engine->upsert(Value::object());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text, "records_json must be an array");
  EXPECT_EQ(last_error(), "records_json must be an array");

  auto refused = Engine::open(dir / "w", Value::object({{"quant", "int4"}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "open: Unknown quantization type: int4");
  EXPECT_TRUE(engine->search(Value::array()).ok());  // a failed call leaves the Engine usable
}

// A nul byte is refused with its offset within the whole path, here after the scratch directory
// prefix.
TEST(EngineShim, PathsGoOverAsTheirBytes) {
  halvex::testing::ScratchDir dir;
  const std::string nul = dir / std::string("ab\0c", 4);
  auto refused = Engine::open(nul, config(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "nul byte found in provided data at position: " + std::to_string(nul.find('\0')));

  // Bytes that are not UTF-8 reach the file system unchanged.
  const std::string odd = dir / std::string("caf\xe9\xff");
  auto engine = Engine::open(odd, config(2));
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_TRUE(std::filesystem::is_directory(odd));
  EXPECT_FALSE(std::filesystem::exists(dir / "caf\xef\xbf\xbd\xef\xbf\xbd"));
}

// ids() order is not relied on, so the ids are sorted; a failed call is recorded as a test failure
// and yields an empty list.
std::vector<std::string> sorted_ids(const Engine& engine) {
  auto ids = engine.ids();
  EXPECT_TRUE(ids.ok()) << ids.error();
  std::vector<std::string> out = ids.ok() ? *ids : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// A failed sync's error stays with the row store until it is reopened, and
// the reopen finds what the refused write left; a reopen while the disk is
// full leaves the Engine closed, every call saying why, until one succeeds.
// Each failure of a write or a reopen carries its kind from the errno the
// row store's file layer met, never from its words: a full disk, or
// another failure of the disk.
TEST(EngineShim, ReopenAfterAFailedSync) {
  struct Case {
    int error;
    base::FailureKind kind;
  };
  // ENOSPC must surface as StorageFull and EIO as StorageFault, with the text ending in strerror's
  // words for that errno.
  for (const Case c : {Case{ENOSPC, base::FailureKind::StorageFull}, Case{EIO, base::FailureKind::StorageFault}}) {
    SCOPED_TRACE(c.error);
    halvex::testing::ScratchDir dir;
    halvex::testing::FullDiskEnv disk;
    auto engine = Engine::open(dir / "vector", config(2));
    ASSERT_TRUE(engine.ok()) << engine.error();
    ASSERT_TRUE(engine->upsert(Value::array({record("x", {1, 0})})).ok());
    const std::string words = std::strerror(c.error);

    // From here each sync fails with the chosen errno, so the next upsert is refused.
    disk.fill(halvex::testing::FullDiskEnv::Mode::Syncs, c.error);
    auto refused = engine->upsert(Value::array({record("y", {0, 1})}));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text, ::testing::EndsWith(words));
    EXPECT_EQ(refused.error().kind, c.kind);
    disk.free_space();
    // Refused again for the same failure, which leveldb keeps.
    auto still = engine->upsert(Value::array({record("z", {1, 1})}));
    ASSERT_FALSE(still.ok());
    EXPECT_THAT(still.error().text, ::testing::EndsWith(words));
    EXPECT_EQ(still.error().kind, c.kind);
    // reopen clears the kept failure and replays what was written, so ids list x and y afterwards.
    auto reopened = engine->reopen();
    ASSERT_TRUE(reopened.ok()) << reopened.error().text;
    EXPECT_EQ(*reopened, 2);  // the refused record was in the log
    EXPECT_EQ(sorted_ids(*engine), (std::vector<std::string>{"x", "y"}));
    ASSERT_TRUE(engine->upsert(Value::array({record("z", {1, 1})})).ok());

    // With appends failing, the reopen itself fails and leaves the Engine closed.
    disk.fill(halvex::testing::FullDiskEnv::Mode::Appends, c.error);
    auto closed = engine->reopen();
    ASSERT_FALSE(closed.ok());
    EXPECT_THAT(closed.error().text, ::testing::StartsWith("vector index closed: open: IO error: "));
    EXPECT_THAT(closed.error().text, ::testing::EndsWith(words));
    EXPECT_EQ(closed.error().kind, c.kind);
    EXPECT_EQ(engine->search(Value::object()).error(), closed.error().text);
    // upsert and remove are checked for kind as well as text; search, ids and recover by text
    // only.
    for (const base::Failure& failed : {engine->upsert(Value::array()).error(), engine->remove({"x"}).error()}) {
      EXPECT_EQ(failed.text, closed.error().text);
      EXPECT_EQ(failed.kind, c.kind);
    }
    EXPECT_EQ(engine->ids().error(), closed.error().text);
    EXPECT_EQ(engine->recover().error(), closed.error().text);
    disk.free_space();
    // Once space is freed a reopen succeeds and x, y and z, the last from the upsert after the
    // first reopen, are all back.
    reopened = engine->reopen();
    ASSERT_TRUE(reopened.ok()) << reopened.error().text;
    EXPECT_EQ(*reopened, 3);
    EXPECT_EQ(sorted_ids(*engine), (std::vector<std::string>{"x", "y", "z"}));
  }
}

// Code 0 with no text gives null, code 0 with text parses it, and unparsable text gives a bad out
// json error. A negative code gives an error whose text, here null handle, follows the
// gh_engine_recover(nullptr) call made just before. The malloc'd buffers are handed to take_json
// and not freed here.
TEST(EngineShim, TakeJson) {
  auto null_answer = Engine::take_json(0, nullptr);
  ASSERT_TRUE(null_answer.ok());
  EXPECT_TRUE(null_answer->is_null());
  char* text = static_cast<char*>(std::malloc(8));
  std::memcpy(text, "{\"a\":1}", 8);
  auto parsed = Engine::take_json(0, text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->find("a")->as_u64(), 1u);
  char* broken = static_cast<char*>(std::malloc(5));
  std::memcpy(broken, "{\"a\"", 5);
  auto bad = Engine::take_json(0, broken);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bad out json: EOF while parsing an object at line 1 column 4");
  gh_engine_recover(nullptr);
  auto failed = Engine::take_json(-1, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "null handle");
}

}  // namespace
}  // namespace halvex::engine_shim
