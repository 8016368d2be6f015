// Documents and context files through the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "governance/governance.h"
#include "runtime/record_files.h"
#include "runtime/runtime.h"
#include "support/scratch_dir.h"

namespace halvex {
namespace {

using contract::PartitionKey;
using contract::RequestMeta;

const PartitionKey kKey{"app", "user", std::nullopt};

std::shared_ptr<ContextRuntime> open_runtime(const testing::ScratchDir& dir) {
  ::testing::internal::CaptureStderr();
  auto store = Store::open_partition_with_bundle(dir.path(), kKey, std::nullopt, false);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store.ok()) << store.error();
  if (!store.ok()) return nullptr;
  auto rt = ContextRuntime::initialize(std::move(store).value());
  EXPECT_TRUE(rt.ok());
  return rt.ok() ? std::move(rt).value() : nullptr;
}

TEST(RuntimeDocuments, WrittenDocumentIsFoundByACaseSensitiveGrep) {
  testing::ScratchDir dir;
  const std::shared_ptr<ContextRuntime> rt = open_runtime(dir);
  ASSERT_NE(rt, nullptr);
  const RequestMeta meta{"r1", std::nullopt, std::nullopt, kKey};
  auto id = rt->write_document(meta, "pellor://user/notes/a.md", "Foo", "user");
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(rt->fs_read(meta, "pellor://user/notes/a.md").value(), "Foo");

  auto upper = rt->fs_grep(meta, "pellor://user/notes", {"Foo"}, std::nullopt);
  ASSERT_TRUE(upper.ok()) << upper.error().message;
  ASSERT_EQ(upper->count, 1u);
  EXPECT_EQ(upper->matches[0].line, 1u);
  EXPECT_EQ(upper->matches[0].content, "Foo");
  auto lower = rt->fs_grep(meta, "pellor://user/notes", {"foo"}, std::nullopt);
  ASSERT_TRUE(lower.ok()) << lower.error().message;
  EXPECT_EQ(lower->count, 0u);
}

// Every governed directory is one the fence knows, with its own texts.
TEST(RuntimeDocuments, EveryGovernedDirectoryIsFenced) {
  for (std::string_view dir : governance::kRecordDirs) {
    SCOPED_TRACE(dir);
    const auto known = runtime::record_directories();
    EXPECT_TRUE(std::any_of(known.begin(), known.end(), [&](const auto& d) { return d.uri == dir; }));
    const auto refused = runtime::records_refusal(std::string(dir) + "/x.json", "r1");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find(" lies in " + std::string(dir) + ","), std::string::npos) << refused->message;
  }
}

TEST(RuntimeDocuments, RefusedWritesStoreNothing) {
  testing::ScratchDir dir;
  const std::shared_ptr<ContextRuntime> rt = open_runtime(dir);
  ASSERT_NE(rt, nullptr);
  const RequestMeta meta{"r1", std::nullopt, std::nullopt, kKey};
  const size_t mapped = rt->with_store([](Store& s) { return s.id_map().size(); });
  // A scope's root is the folder the syncs and the records write into: a
  // file there once made every later sync fail.
  const std::string scope_root = "a scope's root is a folder, never a file: ";
  const std::string refused[][2] = {
      {"pellor://user/notes/.halvex-1-2.tmp", "pellor URI may not name a temporary file: "},
      {"pellor://user/notes/.halvex-4242-1733900000123000000.tmp", "pellor URI may not name a temporary file: "},
      {std::string("pellor://user/notes/a\0b.md", 26), "invalid pellor URI: "},
      {"pellor://resources", scope_root},
      {"pellor://user", scope_root},
      {"pellor://agent", scope_root},
      {"pellor://session", scope_root},
      {"pellor://queue", scope_root},
      {"pellor://temp", scope_root},
      {"pellor://upload", scope_root},
  };
  using Mode = ContextRuntime::WriteMode;
  for (const auto& [uri, prefix] : refused) {
    for (const Mode mode : {Mode::Replace, Mode::Append, Mode::Create}) {
      auto id = rt->write_document(meta, uri, "Foo", "user", mode);
      ASSERT_FALSE(id.ok()) << uri;
      EXPECT_EQ(id.error().code, contract::ErrorCode::InvalidArgument);
      EXPECT_EQ(id.error().message, prefix + uri);
      EXPECT_FALSE(id.error().retryable);
      EXPECT_EQ(id.error().request_id, "r1");
    }
  }
  EXPECT_EQ(rt->with_store([](Store& s) { return s.id_map().size(); }), mapped);
  const std::string root = rt->with_store([](Store& s) { return s.fs().root(); });
  EXPECT_FALSE(std::filesystem::exists(root + "/user/notes"));
  for (const char* scope : {"resources", "user", "agent", "session", "queue", "temp", "upload"}) {
    EXPECT_FALSE(std::filesystem::is_regular_file(root + "/" + scope)) << scope;
  }
  // Below a scope's root a file is written as anywhere.
  ASSERT_TRUE(rt->write_document(meta, "pellor://resources/mine.md", "Foo", "user").ok());
}

}  // namespace
}  // namespace halvex
