/*
 * Exercises the partition's small JSON files. It reads the id map and the content-hash repository:
 * a missing file reads as empty, and bad bytes are reported with the JSON reader's own text. It
 * writes them through a temporary file in compact, sorted form. It creates the vector index
 * manifest once and checks its identity on later opens. It refuses links and FIFOs at these files
 * or at their directories, and it derives seed URIs and record ids. Each test makes its own
 * ScratchDir, so no case sees another's files, and the expected error texts are built from the
 * same parts the code reports: a label, the path, then os_error_text or the reader's text.
 */
#include "storage/index_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/os_error.h"
#include "contract/json.h"
#include "storage/ids.h"
#include "support/partition_scratch.h"
#include "support/scratch_dir.h"
#include "support/watched_flushes.h"

namespace halvex::index_files {
namespace {

using halvex::testing::ScratchDir;

// Turns a Status or Result into "<ok>" or its error text, so one EXPECT_EQ checks success and
// failure alike and prints the error when a case goes wrong.
std::string error_text(const Status& s) { return s.ok() ? std::string("<ok>") : s.error(); }
// This overload reads the message from the Failure's text field.
std::string error_text(const Result<void, base::Failure>& s) { return s.ok() ? std::string("<ok>") : s.error().text; }
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

// The JSON reader's own text for `bytes` read as a map of texts.
std::string map_reader_text(const std::string& bytes) {
  // Parses the same bytes with the contract reader itself, so expected "corrupt" messages follow
  // the reader's wording instead of copying it.
  auto r = contract::from_json_text<std::map<std::string, std::string>>(bytes);
  return r.ok() ? std::string("<ok>") : r.error().text();
}
std::string manifest_reader_text(const std::string& bytes) {
  auto r = contract::from_json_text<VectorManifest>(bytes);
  return r.ok() ? std::string("<ok>") : r.error().text();
}

// Names are in directory-iterator order, which is unspecified: callers compare against lists of at
// most one name or sort first.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Every case rewrites the one file and reads it back through read_optional_json, so only the
// content differs between cases.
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
  // Empty text, an array, a non-string value and trailing bytes each fail as "corrupt id map at
  // {path}: " followed by the reader's own text.
  for (std::string bad : {"", "[]", "{\"a\":1}", "{\"a\":\"1\"} x"}) {
    dir.write("id-map.json", bad);
    EXPECT_EQ(error_text(read_optional_json(path, kIdMapLabel)),
              "corrupt id map at " + path + ": " + map_reader_text(bad))
        << bad;
  }
  // A file that does not exist is no error: it reads as an empty map.
  auto missing = read_optional_json(dir / "none.json", kContentHashLabel);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  // A directory at the path fails with EISDIR, and the content-hash label gives the "read content
  // hash repository" wording.
  dir.mkdir("isdir.json");
  EXPECT_EQ(error_text(read_optional_json(dir / "isdir.json", kContentHashLabel)),
            "read content hash repository at " + (dir / "isdir.json") + ": " + base::os_error_text(EISDIR));
}

TEST(RepositoryWrite, WritesCompactSortedJsonAtomically) {
  ScratchDir dir;
  // The write creates the missing parent directories itself.
  const std::string path = dir / "part/repositories/id-map.json";  // repositories/ is missing
  ASSERT_TRUE(write_json_atomic(path, std::map<std::string, std::string>{}).ok());
  EXPECT_EQ(dir.read("part/repositories/id-map.json"), "{}\n");
  // Keys come out in byte order, so "B" (0x42) precedes "a" (0x61). The quote and the newline are
  // escaped, and the UTF-8 bytes of é pass through unescaped.
  std::map<std::string, std::string> ids = {{"b", "pellor://user/b"}, {"a", "x\"y\n\xC3\xA9"}, {"B", "z"}};
  ASSERT_TRUE(write_json_atomic(path, ids).ok());
  EXPECT_EQ(dir.read("part/repositories/id-map.json"),
            "{\"B\":\"z\",\"a\":\"x\\\"y\\n\xC3\xA9\",\"b\":\"pellor://user/b\"}\n");
  // Inserted from k9 down to k0 into an unordered map, the keys are still written sorted from k0
  // to k9.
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
  // The sorted listing holds only the two targets, so each temporary file was renamed away.
  std::vector<std::string> names = entries(dir / "part/repositories");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"content-hashes.json", "id-map.json"}));  // no temporary file left
}

TEST(RepositoryWrite, Failures) {
  ScratchDir dir;
  // A regular file where a directory must be created fails with ENOTDIR, naming the first
  // directory that could not be made.
  dir.write("file", "x");
  EXPECT_EQ(error_text(write_json_atomic(dir / "file/sub/m.json", std::map<std::string, std::string>{})),
            "create repository " + (dir / "file/sub") + ": " + base::os_error_text(ENOTDIR));
  // "/" has no parent directory to hold a temporary file, so the write is refused before touching
  // the disk.
  EXPECT_EQ(error_text(write_json_atomic("/", std::map<std::string, std::string>{})), "path / has no parent");
  // A directory at the target: the rename fails and the temporary file goes.
  dir.mkdir("d/m.json/inner");
  EXPECT_EQ(error_text(write_json_atomic(dir / "d/m.json", std::map<std::string, std::string>{})),
            "persist " + (dir / "d/m.json") + ": " + base::os_error_text(EISDIR));
  // Only the blocking directory remains: the temporary file was removed after the failed rename.
  EXPECT_EQ(entries(dir / "d"), std::vector<std::string>{"m.json"});
}

TEST(RepositoryWrite, TemporaryPath) {
  // The temporary name sits in the target's own directory, so the rename never crosses
  // directories. It is hidden, then at least 19 digits, then ".tmp".
  const std::string t = temporary_path("/data/repositories/id-map.json");
  const std::string head = "/data/repositories/.id-map.json.";
  ASSERT_EQ(t.substr(0, head.size()), head);
  ASSERT_EQ(t.substr(t.size() - 4), ".tmp");
  const std::string digits = t.substr(head.size(), t.size() - head.size() - 4);
  EXPECT_GE(digits.size(), 19u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  // For a name made of the lone byte 0xFF, the prefix is ".repository" instead of the name.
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

  // The first call writes schema version 1 and generation 1, in a fixed key order, with no
  // temporary file left beside it.
  ASSERT_TRUE(ensure_vector_manifest(vdir, 1024, "m").ok());
  EXPECT_EQ(dir.read("indexes/vector/manifest.json"),
            "{\"schema_version\":1,\"dimension\":1024,\"model_id\":\"m\",\"generation\":1}\n");
  EXPECT_EQ(entries(vdir), std::vector<std::string>{"manifest.json"});
  // The same identity again succeeds and leaves the file as written.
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
      // Whether it passes or fails, an existing manifest's bytes stay as they were.
      EXPECT_EQ(dir.read("indexes/vector/manifest.json"), c.stored);  // never rewritten
    }
  }
  // A repeated key, a missing generation and an empty file are all reported as corrupt, with the
  // reader's text.
  for (std::string bad : {"{\"schema_version\":1,\"dimension\":1,\"dimension\":1,\"model_id\":\"m\",\"generation\":1}",
                          "{\"schema_version\":1,\"dimension\":1,\"model_id\":\"m\"}", ""}) {
    dir.write("indexes/vector/manifest.json", bad);
    EXPECT_EQ(error_text(ensure_vector_manifest(vdir, 1, "m")),
              "corrupt vector index manifest at " + path + ": " + manifest_reader_text(bad))
        << bad;
  }
}

// A vector manifest whose first write fails to reach the disk (the file's
// flush, or the directory's after the rename) is refused and leaves no
// manifest, so that the next open writes it again, flushed, rather than
// take an unflushed one for written.
TEST(VectorManifest, AFirstWriteThatFailsItsFlushLeavesNoManifest) {
  // The two texts choose which flush fails with EIO: the temporary file's, or the vector
  // directory's after the rename.
  for (const char* failing : {".tmp", "/indexes/vector"}) {
    SCOPED_TRACE(failing);
    ScratchDir dir;
    const std::string vdir = dir / "indexes/vector";
    {
      halvex::testing::WatchedFlushes watch(failing, EIO);
      EXPECT_EQ(error_text(ensure_vector_manifest(vdir, 8, "m")),
                "persist " + vdir + "/manifest.json: " + base::os_error_text(EIO));
    }
    // After either failure the directory is empty, with neither the manifest nor a temporary file
    // left.
    EXPECT_EQ(entries(vdir), std::vector<std::string>{});
    // A watch with no failure only records the flushed paths. The last one being vdir shows the
    // directory was flushed after the rename.
    halvex::testing::WatchedFlushes watch;
    ASSERT_EQ(error_text(ensure_vector_manifest(vdir, 8, "m")), "<ok>");
    const std::vector<std::string> flushed = watch.paths();
    ASSERT_FALSE(flushed.empty());
    EXPECT_EQ(flushed.back(), vdir);
    EXPECT_EQ(entries(vdir), std::vector<std::string>{"manifest.json"});
  }
}

// What stands at a path, not following a link: its type and, for a link,
// where it leads; for a regular file, its bytes.
std::string standing(const std::string& path) {
  // lstat describes a link itself, not its target. A FIFO is never opened, since opening one for
  // reading can block until a writer appears.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "directory";
  std::ifstream in(path, std::ios::binary);
  return "file " + std::string((std::istreambuf_iterator<char>(in)), {});
}

// Something put at a partition file's path by another program.
struct Planted {
  const char* name;
  // Creates the object at the given path, with the scratch dir used for any file it links to.
  std::function<void(const ScratchDir&, const std::string&)> make;
  std::string why;  // after "{path}: "
};

// The content of the file in "other", checked afterwards to prove it was neither read nor changed.
const std::string kOther = "{\"k\":\"from another partition\"}\n";

std::vector<Planted> planted_files() {
  // The planted objects are a FIFO and three links: to /dev/zero, whose read would never end; to a
  // real file of another partition; and to a path that does not exist. Their reasons come from
  // kNotRegularText and kSymbolicLinkText.
  return {
      {"fifo", [](const ScratchDir&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       std::string(kNotRegularText)},
      {"link to /dev/zero", [](const ScratchDir&, const std::string& at) { std::filesystem::create_symlink("/dev/zero", at); },
       std::string(kSymbolicLinkText)},
      {"link to another partition's file",
       [](const ScratchDir& dir, const std::string& at) {
         dir.write("other/file.json", kOther);
         std::filesystem::create_symlink(dir / "other/file.json", at);
       },
       std::string(kSymbolicLinkText)},
      {"dangling link", [](const ScratchDir& dir, const std::string& at) { std::filesystem::create_symlink(dir / "gone", at); },
       std::string(kSymbolicLinkText)},
  };
}

// A FIFO or a link at a map or at the vector manifest is refused, named, at
// once, and what it leads to is neither read nor changed.
TEST(PartitionFiles, ALinkOrFifoAtAFileIsRefused) {
  for (const Planted& p : planted_files()) {
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    const std::string map = dir / "part/repositories/id-map.json";
    const std::string manifest = dir / "part/indexes/vector/manifest.json";
    dir.mkdir("part/repositories");
    dir.mkdir("part/indexes/vector");
    p.make(dir, map);
    p.make(dir, manifest);
    // These snapshots let the checks below show that a refused read changed nothing at either
    // path.
    const std::string map_before = standing(map);
    const std::string manifest_before = standing(manifest);
    EXPECT_EQ(error_text(read_optional_json(map, kIdMapLabel)), "read id map at " + map + ": " + p.why);
    EXPECT_EQ(error_text(ensure_vector_manifest(dir / "part/indexes/vector", 8, "m")),
              "read vector index manifest at " + manifest + ": " + p.why);
    EXPECT_EQ(standing(map), map_before);
    EXPECT_EQ(standing(manifest), manifest_before);
    if (dir.exists("other")) {
      EXPECT_EQ(dir.read("other/file.json"), kOther);
    }
    // "gone" still does not exist, so no step followed the dangling link and created its target.
    EXPECT_FALSE(dir.exists("gone"));
    // A write replaces whatever stands at the file's own name, never what it
    // leads to.
    ASSERT_TRUE(write_json_atomic(map, std::map<std::string, std::string>{{"a", "b"}}).ok());
    // The rename replaced the link or FIFO itself with a regular file, while the file it led to
    // kept kOther.
    EXPECT_EQ(standing(map), "file {\"a\":\"b\"}\n");
    if (dir.exists("other")) {
      EXPECT_EQ(dir.read("other/file.json"), kOther);
    }
    EXPECT_FALSE(dir.exists("gone"));
  }
}

// A link, or no directory, in place of the directory holding a map or the
// vector manifest: reads and writes are refused, naming it, and nothing is
// read or written where it leads.
TEST(PartitionFiles, ALinkAtTheirDirectoryIsRefused) {
  const std::map<std::string, std::string> ids = {{"a", "b"}};
  struct Case {
    const char* dir;    // below the partition
    const char* file;   // in it
    // True puts a directory link to "other" where the directory should be; false puts a FIFO
    // there.
    bool link;          // a link to another directory, else a FIFO
  };
  const Case cases[] = {
      {"repositories", "id-map.json", true},
      {"repositories", "content-hashes.json", false},
      {"indexes", "vector/manifest.json", true},
      {"indexes/vector", "manifest.json", true},
      {"indexes/vector", "manifest.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + (c.link ? " link" : " fifo"));
    ScratchDir dir;
    dir.mkdir("part");
    dir.mkdir("other/vector");
    // "other" holds files under the same names, so a followed link would find a readable file and
    // show up as a wrong success.
    dir.write("other/" + std::string(c.file), kOther);
    dir.write("other/vector/manifest.json", kOther);
    const std::vector<std::string> other_before = entries(dir / "other");
    const std::string at = dir / ("part/" + std::string(c.dir));
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    if (c.link) {
      std::filesystem::create_directory_symlink(dir / "other", at);
    } else {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    // The reason names the link or FIFO itself, at the directory's level, not the file below it.
    const std::string why = at + (c.link ? " is a symbolic link, not followed" : " is not a directory");
    const std::string path = at + "/" + c.file;
    if (std::string(c.file).ends_with("manifest.json")) {
      // ensure_vector_manifest reports these as "persist", even when the link sits at indexes/
      // above the vector directory.
      EXPECT_EQ(error_text(ensure_vector_manifest(dir / "part/indexes/vector", 8, "m")), "persist " + path + ": " + why);
    } else {
      EXPECT_EQ(error_text(read_optional_json(path, kIdMapLabel)), "read id map at " + path + ": " + why);
      EXPECT_EQ(error_text(write_json_atomic(path, ids)), "persist " + path + ": " + why);
    }
    // The listing and both files of "other" are unchanged, and the link or FIFO still stands at
    // its place.
    EXPECT_EQ(entries(dir / "other"), other_before);
    EXPECT_EQ(dir.read("other/" + std::string(c.file)), kOther);
    EXPECT_EQ(dir.read("other/vector/manifest.json"), kOther);
    EXPECT_EQ(standing(at), c.link ? "link to " + (dir / "other") : "fifo");
  }
}

// A link put at repositories/ while the partition is open is refused at the
// next write of either map, not followed into another partition. (A
// document's write is stored all the same: its entry waits in memory.)
TEST(PartitionFiles, ALinkPutAtRepositoriesWhileOpenIsRefusedAtTheNextWrite) {
  halvex::testing::PartitionScratch scratch;
  Store& store = scratch.store();
  // Recording a hash first makes sure repositories/ exists with content before it is moved aside.
  ASSERT_TRUE(store.record_content_hash("pellor://user/a.md", std::string(64, 'a')).ok());
  const std::string repositories = store.root() + "/repositories";
  const std::string elsewhere = scratch.dir() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The directory goes aside and a link to the empty "elsewhere" takes its name, all while the
  // store stays open.
  std::filesystem::rename(repositories, scratch.dir() / "moved");
  std::filesystem::create_directory_symlink(elsewhere, repositories);
  const std::string why = repositories + " is a symbolic link, not followed";
  ::testing::internal::CaptureStderr();
  // The document write still succeeds; the failed id-map persist is only logged to stderr.
  EXPECT_EQ(error_text(store.put_document("pellor://user/b.md", "b", "resource", 2)), "<ok>");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("persist " + repositories + "/id-map.json: " + why),
            std::string::npos);
  // The document stays listed as behind, waiting in memory for a later write of the map.
  EXPECT_EQ(store.behind(), (std::map<std::string, std::string>{{"pellor://user/b.md", ""}}));
  // A content-hash write, unlike the document write, returns the refusal to its caller.
  EXPECT_EQ(error_text(store.record_content_hash("pellor://user/b.md", std::string(64, 'b'))),
            "persist " + repositories + "/content-hashes.json: " + why);
  EXPECT_TRUE(entries(elsewhere).empty());
}

TEST(RecordIds, SeedUriAndRecordId) {
  struct Case {
    const char* uri;
    uint8_t level;
    const char* expected;
  };
  // At level 0 "/.abstract.md" is added unless the URI already ends in it, and at level 1
  // "/.overview.md" likewise. Level 2 leaves the URI as it is. "x.abstract.md" lacks the slash, so
  // it gets the suffix.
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
  // The same partition, URI and level always give the same id.
  EXPECT_EQ(ids::record_id("p-1", "pellor://user/a.md", 2), ids::record_id("p-1", "pellor://user/a.md", 2));
  // The partition prefix is part of the hashed text, so two partitions give different ids.
  EXPECT_NE(ids::record_id("p-1", "pellor://user/a.md", 2), ids::record_id("p-2", "pellor://user/a.md", 2));
}

}  // namespace
}  // namespace halvex::index_files
