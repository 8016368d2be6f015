// The runtime pool's opening of a partition, as an authenticated request
// meets it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/os_error.h"
#include "server/state.h"
#include "storage/data_root.h"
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
    EXPECT_EQ(locked->message, "partition " + partition::partition_digest(key) + " in data directory " + data +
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

}  // namespace
}  // namespace halvex::server
