// Calls to a `halvex serve` child (tests/support/serve_process.h) as the
// owner of its partition a/p, and where that partition lies on disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "contract/json.h"
#include "e2e/process.h"
#include "support/http_client.h"
#include "support/serve_process.h"

namespace halvex::e2e {

using testing::Reply;

// Far beyond what any call of these tests takes: one that is not answered
// by then fails the test rather than hanging it.
inline constexpr long kServeCallMs = 60000;

// `s` as a JSON string.
inline std::string quoted(const std::string& s) { return contract::to_json_compact(contract::Value(s)); }

// `fields` go into the request object after its meta.
inline Reply post(testing::ServeProcess& serve, const std::string& path, const std::string& fields = "") {
  return testing::http(
      "POST", serve.url(path), {"Authorization: Bearer " + serve.token(), "Content-Type: application/json"},
      R"({"meta":{"request_id":"q","partition":{"app_id":"a","principal_id":"p"}})" + fields + "}", kServeCallMs);
}

// A search of the partition for `query`, ten hits at most.
inline Reply search(testing::ServeProcess& serve, const std::string& query) {
  return post(serve, "/api/v1/search", ",\"query\":" + quoted(query) + ",\"limit\":10");
}

// Stops the server through its shutdown route and waits for it: it must
// end cleanly. What it wrote is returned for further checks.
inline Output shut_down(testing::ServeProcess& serve) {
  const Reply stopping =
      testing::http("POST", serve.url("/shutdown"), {"Authorization: Bearer " + serve.token()}, "", kServeCallMs);
  EXPECT_EQ(stopping.status, 202) << stopping.body;
  Output done = serve.child().wait();
  EXPECT_EQ(done.status, 0) << done.err;
  return done;
}

// The folder of the partition under the data directory `data` (the one
// holding "pellor"); empty when there is none yet.
inline std::filesystem::path partition_root(const std::string& data) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.path().filename() == "pellor" && e.is_directory()) return e.path().parent_path();
  }
  return {};
}

}  // namespace halvex::e2e
