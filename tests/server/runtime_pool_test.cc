// The runtime pool's opening of a partition, as an authenticated request
// meets it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/os_error.h"
#include "contract/json.h"
#include "server/http.h"
#include "server/state.h"
#include "storage/data_root.h"
#include "support/failing_writes.h"
#include "support/scratch_dir.h"

namespace halvex::server {
namespace {

namespace fsys = std::filesystem;

// Whether an opening failed on the writer lock is told by the failure's
// kind: a partition another holder has locked answers partition_locked
// (409, retryable), any other failure of the opening unavailable (503,
// retryable), even when its words read like the lock's.
TEST(RuntimePool, AnOpeningFailureIsToldByItsKindNotItsWords) {
  testing::ScratchDir dir;
  // The data directory's name holds the words of the lock's refusal, so
  // every failure that names it does too.
  const std::string data = dir.path() + "/already has a writer";
  const contract::PartitionKey key{"app", "user", std::nullopt};
  AppState state;
  state.pool = std::make_shared<RuntimePool>(data, true, false);
  state.default_partition = key;
  state.local_token = "token";
  state.shutdown = std::make_shared<Notifier>();
  HttpRequest request;
  request.headers = {{"authorization", "Bearer token"}};
  const auto refusal = [&]() -> std::optional<contract::ErrorEnvelope> {
    ::testing::internal::CaptureStderr();
    auto granted = authenticated_runtime(state, request);
    (void)::testing::internal::GetCapturedStderr();
    if (granted.ok()) return std::nullopt;
    return std::move(granted).error();
  };

  {
    // Held as another process would hold it: a lock on an open file of its own.
    auto holder = partition::PartitionContext::open(data, key);
    ASSERT_TRUE(holder.ok()) << holder.error().text;
    const auto locked = refusal();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->code, contract::ErrorCode::PartitionLocked);
    EXPECT_TRUE(locked->retryable);
    EXPECT_EQ(locked->message, "partition " + partition::partition_digest(key) + " (app app, principal user) in data directory " + data +
                                   " already has a writer: " + base::os_error_text(EWOULDBLOCK));
  }
  const std::string manifest = data + "/" + std::string(partition::kServiceManifestName);
  const std::string moved = dir.path() + "/moved.json";
  fsys::rename(manifest, moved);
  fsys::create_symlink(moved, manifest);
  const auto linked = refusal();
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->code, contract::ErrorCode::Unavailable);
  EXPECT_TRUE(linked->retryable);
  EXPECT_EQ(linked->message, "open manifest " + manifest + ": a symbolic link, not followed");

  fsys::remove(manifest);
  fsys::rename(moved, manifest);
  EXPECT_FALSE(refusal());
}

// The routes over a pool of its own, as one serving process has them.
struct Served {
  explicit Served(const std::string& data) {
    state.pool = std::make_shared<RuntimePool>(data, true, false);
    state.default_partition = contract::PartitionKey{"app", "user", std::nullopt};
    state.local_token = "token";
    state.shutdown = std::make_shared<Notifier>();
    http::add_routes(router, state);
  }
  // Posts the request meta and `fields` to `path`; what it logged goes to
  // `log`.
  HttpResponse post(const std::string& path, const std::string& fields, std::string& log) const {
    HttpRequest request;
    request.method = "POST";
    request.target = path;
    request.path = path;
    request.headers = {{"authorization", "Bearer token"}, {"content-type", "application/json"}};
    const std::string body =
        R"({"meta":{"request_id":"q","partition":{"app_id":"app","principal_id":"user"}})" + fields + "}";
    request.body_reader = [body](size_t) -> Result<std::string, BodyError> { return body; };
    ::testing::internal::CaptureStderr();
    HttpResponse response = router.dispatch(request);
    log = ::testing::internal::GetCapturedStderr();
    return response;
  }

  AppState state;
  Router router;
};

// Whatever throws on the way to an answer, the opening of the partition,
// the recovery that opening runs or the operation, is answered 500 internal
// and told in one line; the connection is not cut. A sync that a throw
// stopped is left to the recovery: the next operation finishes it, or, in
// a process that stopped meanwhile, the next opening.
TEST(RuntimePool, WhatThrowsIsAnswered500AndTheSyncItStoppedIsFinished) {
  using testing::ThrowingCalls;
  testing::ScratchDir dir;
  dir.write("folder/a.md", "alpha");
  const std::string data = dir.path() + "/data";
  // A pointer rather than a std::optional, whose reset and emplace GCC 12
  // at -O3 takes the routes' std::function for uninitialised in.
  auto served = std::make_unique<Served>(data);
  std::string log;
  const auto sync = [&](const std::string& digest) {
    return served->post("/api/v1/resources/r1/sync",
                        R"(,"content_digest":")" + digest + R"(","revision":")" + digest + "\"", log);
  };
  const auto status = [&] { return served->post("/api/v1/resources/r1/status", "", log); };
  const auto state_of = [](const HttpResponse& answer) {
    auto body = contract::from_json_text<contract::Value>(answer.body);
    const contract::Value* state = body.ok() ? body->find("state") : nullptr;
    return state != nullptr && state->is_string() ? state->as_string() : answer.body;
  };
  // The answer and the log line of what threw, with the request's id once
  // the request was bound to its partition.
  const auto expect_thrown = [&](const HttpResponse& answer, std::optional<std::string> request_id) {
    const RuntimeError thrown = runtime::thrown_failure(ThrowingCalls::kThrown, std::move(request_id));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, contract::to_json_compact(thrown.to_envelope()));
    EXPECT_NE(log.find("[halvex] " + thrown.message + "\n"), std::string::npos) << log;
  };

  const HttpResponse registered = served->post(
      "/api/v1/resources/register",
      R"(,"resource":{"resource_id":"r1","kind":"directory","source":{"kind":"directory","external_path":")" +
          dir.file("folder") + R"(","content_digest":"sha256:1","revision":"1"}})",
      log);
  ASSERT_EQ(registered.status, 200) << registered.body;
  ASSERT_EQ(sync("sha256:1").status, 200);

  // The operation throws while it writes the mirror.
  dir.write("folder/b.md", "beta");
  {
    ThrowingCalls mirror("/pellor/resources/", ThrowingCalls::At::Write);
    expect_thrown(sync("sha256:2"), "q");
  }
  EXPECT_EQ(state_of(status()), "ready");

  // Stopped again, then the process stops: the next one's opening throws
  // as it reads the resources' records, then its recovery as it writes
  // the mirror.
  dir.write("folder/c.md", "gamma");
  {
    ThrowingCalls mirror("/pellor/resources/", ThrowingCalls::At::Write);
    expect_thrown(sync("sha256:3"), "q");
  }
  served.reset();
  served = std::make_unique<Served>(data);
  {
    ThrowingCalls records("/pellor/queue/resources/", ThrowingCalls::At::Read);
    expect_thrown(status(), std::nullopt);
  }
  {
    ThrowingCalls mirror("/pellor/resources/", ThrowingCalls::At::Write);
    expect_thrown(status(), std::nullopt);
  }
  const HttpResponse finished = status();
  EXPECT_EQ(state_of(finished), "ready");
  const HttpResponse found = served->post("/api/v1/search", R"(,"query":"gamma","limit":5)", log);
  EXPECT_NE(found.body.find("/c.md\""), std::string::npos) << found.body;
}

}  // namespace
}  // namespace halvex::server
