// `halvex mcp` and `serve` started with standard descriptors closed: what
// they would have written there must not land in a file they open.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/process.h"
#include "storage/data_root.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"
#include "support/serve_process.h"

namespace halvex::e2e {
namespace {

// Runs `halvex mcp` and `serve` with some of descriptors 0 to 2 closed and checks that each still
// exits 0 and leaves the partition's writer lock empty; lock_file gives that lock's path for
// partition a/p under the scratch data directory. POSIX gives a newly opened file the lowest free
// descriptor, so the lock could take a closed standard number.
std::string lock_file(const testing::ScratchDir& dir) {
  return dir / ("data/locks/" + partition::partition_digest({"a", "p", std::nullopt}) + ".writer.lock");
}

TEST(StandardDescriptors, McpStartedWithoutThemWritesNothingIntoThePartition) {
  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  for (const std::vector<int>& closed : {std::vector<int>{1}, {2}, {0, 1, 2}}) {
    testing::ScratchDir dir;
    Child mcp({"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", dir / "data", "--test-provider",
               "deterministic"},
              Spawn{{}, closed, 0});
    // Only the {0, 1, 2} case starts with 0, so that run gets no ping.
    const bool has_stdin = closed.front() != 0;
    if (has_stdin) mcp.write_stdin(ping);
    mcp.close_stdin();
    Output o = mcp.wait();
    EXPECT_EQ(o.status, 0) << closed.size() << o.err;
    ASSERT_TRUE(std::filesystem::exists(lock_file(dir))) << closed.size();
    EXPECT_EQ(std::filesystem::file_size(lock_file(dir)), 0u) << closed.size();
    // Only with standard output open can the ping's answer be read back.
    if (closed == std::vector<int>{2}) {
      EXPECT_EQ(o.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    }
    // Standard output closed: the open's log line must still reach standard error.
    if (closed == std::vector<int>{1}) {
      EXPECT_NE(o.err.find("[halvex] partition store open"), std::string::npos);
    }
  }
}

TEST(StandardDescriptors, ServeStartedWithoutStandardErrorWritesNothingIntoThePartition) {
  testing::ScratchDir dir;
  testing::ServeProcess serve(dir / "data", {}, Spawn{{}, {2}, 0});
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  // This 404 makes serve log while descriptor 2 is closed.
  EXPECT_EQ(testing::http("GET", serve.url("/nowhere")).status, 404);  // logged on standard error
  EXPECT_EQ(testing::http("POST", serve.url("/shutdown"), {"Authorization: Bearer " + serve.token()}).status, 202);
  EXPECT_EQ(serve.child().wait().status, 0);
  EXPECT_EQ(std::filesystem::file_size(lock_file(dir)), 0u);
}

}  // namespace
}  // namespace halvex::e2e
