#include "storage/lexical/text_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace halvex::lexical_store {
namespace {

IndexedDocument large(int64_t row, std::string uri) {
  IndexedDocument d;
  d.row = row;
  d.uri = std::move(uri);
  d.bytes = 20 * 1024;
  return d;
}

// The texts of large documents are read on the lowering's threads: what a
// read answers there, a failure included, reaches the caller; what was read
// is kept and later tests read nothing again.
TEST(TextCacheTest, LoweringThreadsReportTheirFailures) {
  std::atomic<int> reads{0};
  const Reader read = [&](const std::string& uri) -> Result<std::optional<std::string>> {
    ++reads;
    if (uri == "broken") return err("read broken: Permission denied (os error 13)");
    if (uri == "throws") throw std::bad_alloc();
    if (uri == "gone") return std::optional<std::string>();
    return std::optional<std::string>("Text of " + uri + " IN CAPITALS");
  };
  const IndexedDocument a = large(1, "a"), b = large(2, "b"), broken = large(3, "broken"), gone = large(4, "gone");
  TextCache cache;
  {
    auto lowering = cache.start({&a, &b, &broken, &gone}, read);
    ASSERT_NE(lowering, nullptr);
    Status s = cache.finish(std::move(lowering));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "read broken: Permission denied (os error 13)");
  }
  EXPECT_EQ(reads.load(), 4);
  for (const IndexedDocument* d : {&a, &b}) {
    auto holds = cache.holds(*d, "in capitals", read);
    ASSERT_TRUE(holds.ok());
    EXPECT_TRUE(*holds) << d->uri;
  }
  EXPECT_EQ(reads.load(), 4);
  auto missing = cache.holds(gone, "text", read);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  // Nothing thrown on a thread leaves it: it is that text's failure.
  {
    const IndexedDocument throws = large(5, "throws"), e = large(6, "e");
    Status s = cache.finish(cache.start({&throws, &e}, read));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "lexical index: out of memory reading throws");
    reads -= 2;
  }
  // Kept texts start no thread; nor does a single missing one.
  EXPECT_EQ(cache.start({&a, &b}, read), nullptr);
  EXPECT_EQ(cache.start({&a, &b, &gone}, read), nullptr);
  // A text forgotten is read again.
  cache.forget(a.row);
  ASSERT_TRUE(cache.holds(a, "text of a", read).ok());
  EXPECT_EQ(reads.load(), 6);
}

}  // namespace
}  // namespace halvex::lexical_store
