/*
 * Tests how ContextRuntime turns failures into RuntimeError codes and how it gates requests. The
 * RuntimeError tests show that the code comes from the failure's kind and never from its text, and
 * how storage_failure revises a finished error by what storage met. The fixture opens a store with
 * no provider bundle in a per-test temp directory, under a ManualClock set to 1,000,000, so
 * deadline checks are repeatable. Other tests hold the runtime's mutex to show that malformed
 * search and assemble requests are refused before taking it, and that waiters are served in
 * arrival order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/os_error.h"
#include "runtime/runtime.h"

namespace halvex {
namespace {

namespace fsys = std::filesystem;
using contract::ErrorCode;
using contract::PartitionKey;
using contract::RequestMeta;

class RuntimeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps each test's directory apart, and remove_all drops whatever a
    // previous run left.
    root_ = fsys::temp_directory_path() / ("halvex-runtime-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_bundle(root_.string(), PartitionKey{"app", "user", std::nullopt},
                                                   std::nullopt, false);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store.ok()) << store.error();
    // The runtime reads time from clock_, which these tests do not advance, so deadlines are
    // compared against 1,000,000.
    auto rt = ContextRuntime::initialize(std::move(store).value(), clock_);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(rt).value();
  }
  void TearDown() override {
    // The fixture releases its hold on the runtime before the directory under it is removed.
    runtime_.reset();
    fsys::remove_all(root_);
  }

  fsys::path root_;
  // The fixed "now" that the deadline cases are placed around.
  base::ManualClock clock_{1'000'000};
  std::shared_ptr<ContextRuntime> runtime_;
};

// The code of a domain error comes from the kind its failure carries, never
// from its words: a caller's URI or id may hold any of them.
TEST(RuntimeError, DomainCodeFollowsTheKind) {
  using base::FailureKind;
  struct Case {
    FailureKind kind;
    std::string text;
    ErrorCode code;
    bool retryable;
  };
  // Its words speak of a lock and of retrying, yet with kind Unknown it stays InvalidArgument and
  // not retryable; only with IndexUnavailable does it become Unavailable and retryable.
  const std::string held =
      "lexical index /d/indexes/lexical.sqlite: another program holds its lock (database is locked); the operation"
      " can be retried: the next one opens it again";
  const Case cases[] = {
      {FailureKind::Conflict, "memory revision conflict: expected 1, actual 2", ErrorCode::Conflict, false},
      {FailureKind::Missing, "not found: pellor://user/x.md", ErrorCode::NotFound, false},
      // The words decide nothing.
      {FailureKind::Missing, "not found: pellor://user/revision conflict.md", ErrorCode::NotFound, false},
      {FailureKind::Unknown, "memory revision conflict: expected 1, actual 2", ErrorCode::InvalidArgument, false},
      {FailureKind::Unknown, "not found: pellor://user/x.md", ErrorCode::InvalidArgument, false},
      {FailureKind::Unknown, "invalid pellor scope: nosuch not found", ErrorCode::InvalidArgument, false},
      {FailureKind::Unknown, "anything else", ErrorCode::InvalidArgument, false},
      {FailureKind::Unknown, "plugin error: failed to write: " + base::os_error_text(ENOSPC),
       ErrorCode::InvalidArgument, false},
      {FailureKind::Unknown, held, ErrorCode::InvalidArgument, false},
      // The storage kinds, as runtime::storage_failure gives them.
      {FailureKind::StorageFull, "x", ErrorCode::Unavailable, true},
      {FailureKind::StorageFault, "x", ErrorCode::Internal, false},
      {FailureKind::IndexUnavailable, held, ErrorCode::Unavailable, true},
      {FailureKind::PartitionLocked, "x", ErrorCode::PartitionLocked, false},
  };
  for (const Case& c : cases) {
    // domain keeps the message and request id unchanged and takes the code and retryable from the
    // kind alone.
    RuntimeError e = RuntimeError::domain({c.kind, c.text}, "r1");
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.retryable, c.retryable) << c.text;
    EXPECT_EQ(e.request_id, "r1");
  }
  // A text alone is a failure of kind Unknown.
  EXPECT_EQ(RuntimeError::domain(std::string("revision conflict, not found"), "r1").code, ErrorCode::InvalidArgument);
  // An absent request id stays absent rather than becoming an empty string.
  EXPECT_EQ(RuntimeError::domain(std::string("x"), std::nullopt).request_id, std::nullopt);
  EXPECT_EQ(contract::http_status(ErrorCode::Unavailable), 503);
  // The search and assembly pipelines' failures stay internal, whatever
  // their words.
  for (const std::string& text :
       {std::string("not found: x"), "decision record: " + base::os_error_text(ENOSPC), held}) {
    // internal ignores the text: a not-found message, an ENOSPC message or the lock-held text all
    // give Internal and not retryable.
    RuntimeError internal = RuntimeError::internal(text, "r2");
    EXPECT_EQ(internal.code, ErrorCode::Internal) << text;
    EXPECT_FALSE(internal.retryable);
    EXPECT_EQ(internal.message, text);
    EXPECT_EQ(internal.request_id, "r2");
  }
}

// What the partition's own storage met decides an operation's failure: a
// full disk is unavailable and retryable, any other fault internal, whatever
// code the words gave; nothing met leaves it, and a retryable answer stays.
TEST(RuntimeError, TheKindOfAStorageFailureDecides) {
  using base::FailureKind;
  struct Case {
    RuntimeError error;
    FailureKind met;
    ErrorCode code;
    bool retryable;
  };
  const RuntimeError bad = RuntimeError::invalid("plugin error: failed to read file: not a regular file", "r1");
  const RuntimeError missing = RuntimeError::domain({FailureKind::Missing, "not found: pellor://user/x.md"}, "r1");
  const RuntimeError internal = RuntimeError::internal("search failed", "r1");
  const RuntimeError busy{ErrorCode::Unavailable, "the index is busy", true, std::nullopt, "r1"};
  const RuntimeError denied{ErrorCode::PermissionDenied, "no", false, std::nullopt, "r1"};
  // StorageFull and IndexUnavailable turn the error into Unavailable and retryable, and
  // StorageFault turns it into Internal. Unknown leaves the error as it was. An error that is
  // already retryable (busy) stays Unavailable even after a StorageFault, and PermissionDenied is
  // kept.
  const Case cases[] = {
      {bad, FailureKind::StorageFull, ErrorCode::Unavailable, true},
      {bad, FailureKind::StorageFault, ErrorCode::Internal, false},
      {bad, FailureKind::IndexUnavailable, ErrorCode::Unavailable, true},
      {bad, FailureKind::Unknown, ErrorCode::InvalidArgument, false},
      {missing, FailureKind::StorageFault, ErrorCode::Internal, false},
      {missing, FailureKind::IndexUnavailable, ErrorCode::Unavailable, true},
      {internal, FailureKind::IndexUnavailable, ErrorCode::Unavailable, true},
      {internal, FailureKind::StorageFull, ErrorCode::Unavailable, true},
      {busy, FailureKind::StorageFault, ErrorCode::Unavailable, true},
      {denied, FailureKind::StorageFault, ErrorCode::PermissionDenied, false},
  };
  for (const Case& c : cases) {
    RuntimeError e = c.error;
    runtime::storage_failure(e, c.met);
    EXPECT_EQ(e.code, c.code) << c.error.message << " " << static_cast<int>(c.met);
    EXPECT_EQ(e.retryable, c.retryable) << c.error.message << " " << static_cast<int>(c.met);
    // The message is left untouched in every case.
    EXPECT_EQ(e.message, c.error.message);
  }
}

TEST_F(RuntimeCoreTest, EnsureRequestChecksInOrder) {
  struct Case {
    const char* name;
    RequestMeta meta;
    std::optional<ErrorCode> code;  // nullopt: passes
    const char* message;
    std::optional<std::string> request_id;
  };
  const PartitionKey key{"app", "user", std::nullopt};
  // One tick past the clock passes, while a deadline equal to it or zero has elapsed. The
  // partition is checked before the request id, so an empty app_id is reported first and with no
  // request id. A blank id made of ASCII and ideographic spaces is refused, and the error carries
  // an empty id. A workspace on one side only, or a principal differing only in case, is a
  // mismatch.
  const Case cases[] = {
      {"ok", {"r", std::nullopt, std::nullopt, key}, std::nullopt, "", std::nullopt},
      {"future deadline", {"r", std::nullopt, 1'000'001, key}, std::nullopt, "", std::nullopt},
      {"deadline now", {"r", std::nullopt, 1'000'000, key}, ErrorCode::DeadlineExceeded,
       "request deadline has elapsed", "r"},
      {"deadline zero", {"r", std::nullopt, 0, key}, ErrorCode::DeadlineExceeded, "request deadline has elapsed", "r"},
      {"blank id", {" \u3000 ", std::nullopt, std::nullopt, key}, ErrorCode::InvalidArgument, "request_id is required",
       ""},
      {"empty app before blank id", {" ", std::nullopt, std::nullopt, PartitionKey{"", "user", std::nullopt}},
       ErrorCode::InvalidArgument, "app_id must contain between 1 and 256 bytes", std::nullopt},
      {"workspace on one side", {"r", std::nullopt, std::nullopt, PartitionKey{"app", "user", "w"}},
       ErrorCode::PermissionDenied, "request partition does not match the bound runtime partition", "r"},
      {"other principal", {"r", std::nullopt, std::nullopt, PartitionKey{"app", "User", std::nullopt}},
       ErrorCode::PermissionDenied, "request partition does not match the bound runtime partition", "r"},
  };
  for (const Case& c : cases) {
    // ensure_request runs inside with_store, against the store the runtime is bound to.
    auto r = runtime_->with_store([&](Store& s) { return runtime::ensure_request(s, c.meta, clock_); });
    if (!c.code) {
      EXPECT_TRUE(r.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, *c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().request_id, c.request_id) << c.name;
  }
}

TEST(ValidateSearch, QueryAndLimit) {
  struct Case {
    const char* query;
    uint32_t limit;
    bool ok;
  };
  // The limits 1 and 1000 are inclusive, and a whitespace-only query fails like an empty one.
  const Case cases[] = {{"q", 1, true}, {"q", 1000, true}, {"q", 0, false}, {"q", 1001, false}, {" \t", 5, false}};
  for (const Case& c : cases) {
    contract::SearchRequest req;
    req.meta = RequestMeta{"r", std::nullopt, std::nullopt, PartitionKey{"a", "p", std::nullopt}};
    req.query = c.query;
    req.limit = c.limit;
    auto r = runtime::validate_search(req);
    EXPECT_EQ(r.ok(), c.ok) << c.query << " " << c.limit;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "query must be non-empty and limit must be between 1 and 1000");
      EXPECT_EQ(r.error().request_id, "r");
    }
  }
}

TEST_F(RuntimeCoreTest, SearchChecksFirstAndReportsPipelineFailuresAsInternal) {
  contract::SearchRequest req;
  req.meta = RequestMeta{"r9", std::nullopt, std::nullopt, PartitionKey{"app", "user", std::nullopt}};
  req.query = "alpha";
  req.limit = 0;
  // This thread holds the lock, so a search that took the lock before validating would hang here;
  // getting an answer shows the check comes first.
  runtime_->mutex().lock();  // a malformed search must not wait for the partition
  auto refused = runtime_->search(req);
  runtime_->mutex().unlock();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);

  req.limit = 10;
  // An empty partition gives an empty hit list, not an error.
  auto empty = runtime_->search(req);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->hits.empty());

  runtime_->with_store([](Store& store) {
    // A malformed relation set written straight to storage makes the search pipeline fail. That
    // failure is reported as Internal and not retryable, and it keeps the request id.
    ASSERT_TRUE(store.fs().write_with_receipt("pellor://queue/relations/x.json", "{").ok());
  });
  auto failed = runtime_->search(req);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::Internal);
  EXPECT_EQ(failed.error().message.rfind("corrupt relation set pellor://queue/relations/x.json: ", 0), 0u)
      << failed.error().message;
  EXPECT_EQ(failed.error().request_id, "r9");
  EXPECT_FALSE(failed.error().retryable);
}

TEST_F(RuntimeCoreTest, AssembleChecksBeforeTheLock) {
  struct Case {
    const char* name;
    std::string app;
    std::string intent;
    uint32_t max_tokens;
    uint32_t reserved;
    std::string tokenizer;
    std::string message;  // empty: passes the checks
  };
  const std::string intent_text = "intent must be non-empty and max_tokens must be positive";
  const std::string reserved_text = "reserved_response_tokens must be smaller than max_tokens";
  const std::string unsupported = "unsupported context tokenizer \"CL100K_BASE\"; supported values are cl100k_base and o200k_base";
  // An intent or token error comes before the tokenizer check, tokenizer names must match exactly
  // in case, and reserved must be strictly below max_tokens (99 of 100 passes, 100 fails). The
  // partition error comes first and carries no request id. The o200k case passes and really
  // assembles under "r5".
  const Case cases[] = {
      {"blank intent", "app", "   ", 100, 0, "cl100k_base", intent_text},
      {"no tokens", "app", "fix it", 0, 0, "cl100k_base", intent_text},
      {"reserved equal", "app", "fix it", 100, 100, "cl100k_base", reserved_text},
      {"capital tokenizer", "app", "fix it", 100, 99, "CL100K_BASE", unsupported},
      {"partition first", "", "", 100, 0, "cl100k_base", "app_id must contain between 1 and 256 bytes"},
      {"o200k", "app", "fix it", 100, 99, "o200k_base", ""},
  };
  for (const Case& c : cases) {
    contract::ContextRequest req;
    req.meta = RequestMeta{"r5", std::nullopt, std::nullopt, PartitionKey{c.app, "user", std::nullopt}};
    req.intent = c.intent;
    req.budget = {c.max_tokens, c.reserved, c.tokenizer};
    // A passing case runs without the lock held and must assemble no items from the empty
    // partition.
    if (c.message.empty()) {
      auto ok = runtime_->assemble(req);
      ASSERT_TRUE(ok.ok()) << c.name << ": " << ok.error().message;
      EXPECT_TRUE(ok->items.empty());
      continue;
    }
    runtime_->mutex().lock();  // refused without waiting for the partition
    auto r = runtime_->assemble(req);
    runtime_->mutex().unlock();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    const bool partition_error = std::string(c.name) == "partition first";
    EXPECT_EQ(r.error().request_id, partition_error ? std::nullopt : std::optional<std::string>("r5")) << c.name;
  }

  // The request id above now holds a decision: another intent under it is
  // an internal failure, not a conflict.
  contract::ContextRequest again;
  again.meta = RequestMeta{"r5", std::nullopt, std::nullopt, PartitionKey{"app", "user", std::nullopt}};
  again.intent = "something else";
  again.budget = {100, 0, "cl100k_base"};
  auto refused = runtime_->assemble(again);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::Internal);
  EXPECT_EQ(refused.error().message, "retrieval decision request id already contains different evidence");
  EXPECT_EQ(refused.error().request_id, "r5");
}

// Eight threads queue on the mutex while the test holds it; once it is released, with_store must
// run them in the order 0 to 7.
TEST_F(RuntimeCoreTest, WaitersAreServedInArrivalOrder) {
  std::vector<int> order;
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  runtime_->mutex().lock();  // hold the lock while the waiters line up
  // Before the next thread starts, the loop below waits until contenders reaches i + 2, that is
  // the test's own hold plus threads 0 to i, so the waiters take their places in index order.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // order needs no lock of its own, because every push runs inside with_store, one at a time.
      arrived++;
      runtime_->with_store([&](Store&) { order.push_back(i); });
    });
    // Let thread i take its ticket before the next one starts.
    while (runtime_->mutex().contenders() < static_cast<size_t>(i + 2)) std::this_thread::yield();
  }
  runtime_->mutex().unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace halvex
