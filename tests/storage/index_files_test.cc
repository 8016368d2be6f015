#include "storage/index_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/os_error.h"
#include "contract/json.h"
#include "storage/ids.h"
#include "support/scratch_dir.h"

namespace halvex::index_files {
namespace {

using halvex::testing::ScratchDir;

std::string error_text(const Status& s) { return s.ok() ? std::string("<ok>") : s.error(); }
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

// The JSON reader's own text for `bytes` read as a map of texts.
std::string map_reader_text(const std::string& bytes) {
  auto r = contract::from_json_text<std::map<std::string, std::string>>(bytes);
  return r.ok() ? std::string("<ok>") : r.error().text();
}
std::string manifest_reader_text(const std::string& bytes) {
  auto r = contract::from_json_text<VectorManifest>(bytes);
  return r.ok() ? std::string("<ok>") : r.error().text();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(RepositoryRead, Table) {
  ScratchDir dir;
  const std::string path = dir / "id-map.json";
  struct Case {
    const char* name;
    std::string content;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"trailing newline", "{\"b\":\"2\",\"a\":\"1\"}\n", {{"a", "1"}, {"b", "2"}}},
      {"white space around", "  {\"a\" : \"1\"}  \n\n", {{"a", "1"}}},
      {"repeated key keeps the last", "{\"a\":\"1\",\"a\":\"2\"}", {{"a", "2"}}},
      {"empty object", "{}", {}},
  };
  for (const auto& c : cases) {
    dir.write("id-map.json", c.content);
    auto r = read_optional_json(path, kIdMapLabel);
    ASSERT_TRUE(r.ok()) << c.name << ": " << error_text(r);
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  for (std::string bad : {"", "[]", "{\"a\":1}", "{\"a\":\"1\"} x"}) {
    dir.write("id-map.json", bad);
    EXPECT_EQ(error_text(read_optional_json(path, kIdMapLabel)),
              "corrupt id map at " + path + ": " + map_reader_text(bad))
        << bad;
  }
  auto missing = read_optional_json(dir / "none.json", kContentHashLabel);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  dir.mkdir("isdir.json");
  EXPECT_EQ(error_text(read_optional_json(dir / "isdir.json", kContentHashLabel)),
            "read content hash repository at " + (dir / "isdir.json") + ": " + base::os_error_text(EISDIR));
}

TEST(RepositoryWrite, WritesCompactSortedJsonAtomically) {
  ScratchDir dir;
  const std::string path = dir / "part/repositories/id-map.json";  // repositories/ is missing
  ASSERT_TRUE(write_json_atomic(path, std::map<std::string, std::string>{}).ok());
  EXPECT_EQ(dir.read("part/repositories/id-map.json"), "{}\n");
  std::map<std::string, std::string> ids = {{"b", "pellor://user/b"}, {"a", "x\"y\n\xC3\xA9"}, {"B", "z"}};
  ASSERT_TRUE(write_json_atomic(path, ids).ok());
  EXPECT_EQ(dir.read("part/repositories/id-map.json"),
            "{\"B\":\"z\",\"a\":\"x\\\"y\\n\xC3\xA9\",\"b\":\"pellor://user/b\"}\n");
  std::unordered_map<std::string, std::string> hashes;
  for (int i = 9; i >= 0; --i) hashes["k" + std::to_string(i)] = std::to_string(i);
  const std::string hpath = dir / "part/repositories/content-hashes.json";
  ASSERT_TRUE(write_json_atomic(hpath, hashes).ok());
  EXPECT_EQ(dir.read("part/repositories/content-hashes.json"),
            "{\"k0\":\"0\",\"k1\":\"1\",\"k2\":\"2\",\"k3\":\"3\",\"k4\":\"4\",\"k5\":\"5\",\"k6\":\"6\",\"k7\":\"7\","
            "\"k8\":\"8\",\"k9\":\"9\"}\n");
  auto back = read_optional_json(path, kIdMapLabel);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ids);
  std::vector<std::string> names = entries(dir / "part/repositories");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"content-hashes.json", "id-map.json"}));  // no temporary file left
}

TEST(RepositoryWrite, Failures) {
  ScratchDir dir;
  dir.write("file", "x");
  EXPECT_EQ(error_text(write_json_atomic(dir / "file/sub/m.json", std::map<std::string, std::string>{})),
            "create repository " + (dir / "file/sub") + ": " + base::os_error_text(ENOTDIR));
  EXPECT_EQ(error_text(write_json_atomic("/", std::map<std::string, std::string>{})), "path / has no parent");
  // A directory at the target: the rename fails and the temporary file goes.
  dir.mkdir("d/m.json/inner");
  EXPECT_EQ(error_text(write_json_atomic(dir / "d/m.json", std::map<std::string, std::string>{})),
            "persist " + (dir / "d/m.json") + ": " + base::os_error_text(EISDIR));
  EXPECT_EQ(entries(dir / "d"), std::vector<std::string>{"m.json"});
}

TEST(RepositoryWrite, TemporaryPath) {
  const std::string t = temporary_path("/data/repositories/id-map.json");
  const std::string head = "/data/repositories/.id-map.json.";
  ASSERT_EQ(t.substr(0, head.size()), head);
  ASSERT_EQ(t.substr(t.size() - 4), ".tmp");
  const std::string digits = t.substr(head.size(), t.size() - head.size() - 4);
  EXPECT_GE(digits.size(), 19u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(temporary_path("/d/\xFF").substr(0, 14), "/d/.repository");
}

TEST(VectorManifest, CreatesOnceAndChecksIdentity) {
  ScratchDir dir;
  const std::string vdir = dir / "indexes/vector";
  const std::string path = vdir + "/manifest.json";
  const std::string required = "vector index dimension and model identity are required";
  EXPECT_EQ(error_text(ensure_vector_manifest(vdir, 0, "m")), required);
  EXPECT_EQ(error_text(ensure_vector_manifest(vdir, 8, " \t ")), required);
  EXPECT_EQ(error_text(ensure_vector_manifest(vdir, 8, "")), required);
  EXPECT_FALSE(dir.exists("indexes"));

  ASSERT_TRUE(ensure_vector_manifest(vdir, 1024, "m").ok());
  EXPECT_EQ(dir.read("indexes/vector/manifest.json"),
            "{\"schema_version\":1,\"dimension\":1024,\"model_id\":\"m\",\"generation\":1}\n");
  EXPECT_EQ(entries(vdir), std::vector<std::string>{"manifest.json"});
  EXPECT_TRUE(ensure_vector_manifest(vdir, 1024, "m").ok());

  struct Case {
    std::string stored;  // manifest content, or empty for the one written above
    uint64_t dimension;
    std::string model;
    std::string expected;  // "" for success
  };
  const std::string migration = "vector index migration required: stored model=";
  const Case cases[] = {
      {"", 512, "m", migration + "\"m\" dimension=1024, requested model=\"m\" dimension=512"},
      {"", 1024, "m2", migration + "\"m\" dimension=1024, requested model=\"m2\" dimension=1024"},
      {"", 1024, "m ", migration + "\"m\" dimension=1024, requested model=\"m \" dimension=1024"},
      {"{\"schema_version\":2,\"dimension\":1024,\"model_id\":\"m\",\"generation\":1}", 1024, "m",
       migration + "\"m\" dimension=1024, requested model=\"m\" dimension=1024"},
      {"{\"schema_version\":1,\"dimension\":4,\"model_id\":\"a\\\"b\\\\\",\"generation\":1}", 4, "x",
       migration + "\"a\\\"b\\\\\" dimension=4, requested model=\"x\" dimension=4"},
      {"{\"generation\":7,\"model_id\":\"m\",\"extra\":[1],\"dimension\":1024,\"schema_version\":1}", 1024, "m", ""},
      {"[1,1024,\"m\",3]", 1024, "m", ""},
  };
  for (const auto& c : cases) {
    if (!c.stored.empty()) dir.write("indexes/vector/manifest.json", c.stored);
    EXPECT_EQ(error_text(ensure_vector_manifest(vdir, c.dimension, c.model)), c.expected.empty() ? "<ok>" : c.expected)
        << c.stored;
    if (!c.stored.empty()) {
      EXPECT_EQ(dir.read("indexes/vector/manifest.json"), c.stored);  // never rewritten
    }
  }
  for (std::string bad : {"{\"schema_version\":1,\"dimension\":1,\"dimension\":1,\"model_id\":\"m\",\"generation\":1}",
                          "{\"schema_version\":1,\"dimension\":1,\"model_id\":\"m\"}", ""}) {
    dir.write("indexes/vector/manifest.json", bad);
    EXPECT_EQ(error_text(ensure_vector_manifest(vdir, 1, "m")),
              "corrupt vector index manifest at " + path + ": " + manifest_reader_text(bad))
        << bad;
  }
}

TEST(RecordIds, SeedUriAndRecordId) {
  struct Case {
    const char* uri;
    uint8_t level;
    const char* expected;
  };
  const Case cases[] = {
      {"pellor://resources/r/.abstract.md", 0, "pellor://resources/r/.abstract.md"},
      {"pellor://resources/r", 0, "pellor://resources/r/.abstract.md"},
      {"pellor://resources/r/.abstract.md", 1, "pellor://resources/r/.abstract.md/.overview.md"},
      {"pellor://resources/r/.overview.md", 1, "pellor://resources/r/.overview.md"},
      {"pellor://resources/r/a.md", 2, "pellor://resources/r/a.md"},
      {"x.abstract.md", 0, "x.abstract.md/.abstract.md"},
      {"projection://memory/m1", 0, "projection://memory/m1/.abstract.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids::seed_uri(c.uri, c.level), c.expected) << c.uri;
  // md5("p-1:projection://memory/m1/.abstract.md")
  EXPECT_EQ(ids::record_id("p-1", "projection://memory/m1", 0), "2cd9fbcc1848049b4c44578471cac808");
  EXPECT_EQ(ids::record_id("p-1", "pellor://user/a.md", 2), ids::record_id("p-1", "pellor://user/a.md", 2));
  EXPECT_NE(ids::record_id("p-1", "pellor://user/a.md", 2), ids::record_id("p-2", "pellor://user/a.md", 2));
}

}  // namespace
}  // namespace halvex::index_files
