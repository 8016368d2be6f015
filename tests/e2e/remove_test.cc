// `halvex serve` killed (SIGKILL) while it removes a resource: the next
// start finishes the remove, a second remove answers as an uncut one, and
// the partition searches, lists and maps as one that only ever had the other
// resource.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "contract/json.h"
#include "e2e/serve_calls.h"
#include "support/notes.h"
#include "support/scratch_dir.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;
using contract::Value;
using testing::ScratchDir;
using testing::ServeProcess;
using testing::read_file;

constexpr size_t kRemovedNotes = 300;
constexpr size_t kKeptNotes = 40;
// Dense search too: the vector index's records must go with the documents.
const std::vector<std::string> kServeArgs = {"--test-provider"};

void add_resource(ServeProcess& serve, const std::string& id, const std::string& folder) {
  const std::string source =
      R"({"kind":"directory","external_path":)" + quoted(folder) + R"(,"content_digest":"sha256:1","revision":"1"})";
  const Reply reg = post(serve, "/api/v1/resources/register",
                         R"(,"resource":{"resource_id":)" + quoted(id) + R"(,"kind":"directory","source":)" + source +
                             "}");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const Reply synced = post(serve, "/api/v1/resources/" + id + "/sync", R"(,"content_digest":"d","revision":"2")");
  ASSERT_EQ(synced.status, 200) << synced.body;
}

fsys::path record_path(const std::string& data, const std::string& id) {
  return partition_root(data) / "pellor/queue/resources" / (base::sha256_hex(id) + ".json");
}

// The files of resource `id`'s documents.
size_t document_files(const std::string& data, const std::string& id) {
  size_t n = 0;
  const fsys::path mirror = partition_root(data) / "pellor/resources" / ("resource-" + base::sha256_hex(id));
  for (const auto& e : fsys::recursive_directory_iterator(mirror)) n += e.is_regular_file();
  return n;
}

// What a client and the disk see of the partition: each query's hits (URI
// and score), the documents' files, and both maps. The removed resource's
// record, which stays, and the stamps of the kept one's files (inodes,
// times) are left out.
std::string seen(ServeProcess& serve, const std::string& data, const std::string& removed_id) {
  std::string out;
  for (const char* query : testing::kNoteQueries) {
    const Reply found = post(serve, "/api/v1/search", ",\"query\":" + quoted(query) + ",\"limit\":20");
    out += std::string(query) + ": ";
    auto body = contract::from_json_text<Value>(found.body);
    if (found.status != 200 || !body.ok() || body->find("hits") == nullptr) {
      out += std::to_string(found.status) + " " + found.body + "\n";
      continue;
    }
    for (const Value& hit : body->find("hits")->as_array()) {
      out += hit.find("source")->find("source_id")->as_string() + "=" +
             contract::to_json_compact(*hit.find("score")) + " ";
    }
    out += "\n";
  }
  const fsys::path root = partition_root(data);
  const fsys::path record = record_path(data, removed_id);
  std::vector<std::string> files;
  for (const auto& e : fsys::recursive_directory_iterator(root / "pellor")) {
    if (!e.is_regular_file() || e.path() == record) continue;
    const std::string rel = fsys::relative(e.path(), root).string();
    if (!rel.starts_with("pellor/queue/stamps/")) files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) out += f + "\n";
  out += read_file(root / "repositories/id-map.json");
  out += read_file(root / "repositories/content-hashes.json");
  return out;
}

// How many kills to try: HALVEX_REMOVE_KILL_TRIALS, else a few (the test
// runs under the sanitizers on small machines).
int trials() {
  const char* set = std::getenv("HALVEX_REMOVE_KILL_TRIALS");
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n > 0 ? n : 3;
}

TEST(RemoveE2e, AKilledRemoveIsFinishedByTheNextStartAndASecondRemove) {
  ScratchDir dir;
  testing::write_notes(dir, "removed", kRemovedNotes);
  testing::write_notes(dir, "kept", kKeptNotes);

  // The partition that never had the removed resource.
  std::string expected;
  {
    const std::string data = dir / "fresh";
    ServeProcess serve(data, kServeArgs);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    add_resource(serve, "kept", dir / "kept");
    expected = seen(serve, data, "gone");
    shut_down(serve);
  }
  ASSERT_NE(expected.find("/n3.md="), std::string::npos) << expected;

  // An uncut remove: its answer, its record and how long it takes.
  std::string answer, record;
  double took_ms = 0;
  {
    const std::string data = dir / "uncut";
    ServeProcess serve(data, kServeArgs);
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    add_resource(serve, "gone", dir / "removed");
    add_resource(serve, "kept", dir / "kept");
    const auto t0 = std::chrono::steady_clock::now();
    const Reply removed = post(serve, "/api/v1/resources/gone/remove");
    took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(removed.status, 200) << removed.body;
    answer = removed.body;
    record = read_file(record_path(data, "gone"));
    EXPECT_EQ(seen(serve, data, "gone"), expected);
    shut_down(serve);
  }

  const int n = trials();
  int cut = 0, unbegun = 0;
  size_t files = 0;
  for (int t = 0; t < n; ++t) {
    SCOPED_TRACE("trial " + std::to_string(t));
    const std::string data = dir / ("killed-" + std::to_string(t));
    {
      ServeProcess serve(data, kServeArgs);
      ASSERT_TRUE(serve.started()) << serve.ready_line();
      add_resource(serve, "gone", dir / "removed");
      add_resource(serve, "kept", dir / "kept");
      files = document_files(data, "gone");
      // Killed at points spread over the time an uncut remove takes, less
      // its request's way in and its answer's way out.
      std::thread client([&] { (void)post(serve, "/api/v1/resources/gone/remove"); });
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(took_ms * (0.1 + 0.8 * (t + 0.5) / n)));
      serve.child().signal(SIGKILL);
      client.join();
      ASSERT_EQ(serve.child().wait().status, 128 + SIGKILL);
    }
    // Begun when a document or the record changed; cut while its documents
    // went when some are left.
    const std::string left = read_file(record_path(data, "gone"));
    const size_t files_left = document_files(data, "gone");
    const bool begun = files_left < files || left.find("\"removed\"") != std::string::npos;
    cut += files_left > 0 && files_left < files;
    unbegun += !begun;
    {
      ServeProcess serve(data, kServeArgs);
      ASSERT_TRUE(serve.started()) << serve.ready_line();
      if (begun) {
        // The start has finished it.
        EXPECT_EQ(read_file(record_path(data, "gone")), record);
        EXPECT_EQ(seen(serve, data, "gone"), expected);
      }
      const Reply again = post(serve, "/api/v1/resources/gone/remove");
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.body, answer);
      EXPECT_EQ(read_file(record_path(data, "gone")), record);
      EXPECT_EQ(seen(serve, data, "gone"), expected);
      shut_down(serve);
    }
  }
  std::printf("[ remove  ] of %d kills, %d cut a remove while its files went, %d came before it began (an uncut "
              "one took %.0f ms)\n",
              n, cut, unbegun, took_ms);
}

}  // namespace
}  // namespace halvex::e2e
