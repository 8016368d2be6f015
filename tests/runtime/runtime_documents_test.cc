// Documents and context files through the runtime.
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "support/scratch_dir.h"

namespace halvex {
namespace {

using contract::PartitionKey;
using contract::RequestMeta;

TEST(RuntimeDocuments, WrittenDocumentIsFoundByACaseSensitiveGrep) {
  testing::ScratchDir dir;
  const PartitionKey key{"app", "user", std::nullopt};
  ::testing::internal::CaptureStderr();
  auto store = Store::open_partition_with_bundle(dir.path(), key, std::nullopt, false);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.ok()) << store.error();
  auto rt = ContextRuntime::initialize(std::move(store).value());
  ASSERT_TRUE(rt.ok());
  const RequestMeta meta{"r1", std::nullopt, std::nullopt, key};
  auto id = (*rt)->write_document(meta, "pellor://user/notes/a.md", "Foo", "user");
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ((*rt)->fs_read(meta, "pellor://user/notes/a.md").value(), "Foo");

  auto upper = (*rt)->fs_grep(meta, "pellor://user/notes", "Foo", std::nullopt);
  ASSERT_TRUE(upper.ok()) << upper.error().message;
  ASSERT_EQ(upper->count, 1u);
  EXPECT_EQ(upper->matches[0].line, 1u);
  EXPECT_EQ(upper->matches[0].content, "Foo");
  auto lower = (*rt)->fs_grep(meta, "pellor://user/notes", "foo", std::nullopt);
  ASSERT_TRUE(lower.ok()) << lower.error().message;
  EXPECT_EQ(lower->count, 0u);
}

}  // namespace
}  // namespace halvex
