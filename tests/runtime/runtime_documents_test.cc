// Documents and context files through the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_io.h"
#include "governance/governance.h"
#include "runtime/record_files.h"
#include "runtime/runtime.h"
#include "support/failing_writes.h"
#include "support/scratch_dir.h"
#include "support/undeletable.h"

namespace halvex {
namespace {

using contract::PartitionKey;
using contract::RequestMeta;
using testing::files_below;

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

// The fence judges where a path leads in the partition: through a link that
// another program made inside it to a directory of records, or to one of
// its records, every write and forget is refused as through the
// directory's own name, naming the URI sent, and nothing changes.
TEST(RuntimeDocuments, TheFenceJudgesWhereAPathLeads) {
  namespace fsys = std::filesystem;
  testing::ScratchDir dir;
  const std::shared_ptr<ContextRuntime> rt = open_runtime(dir);
  ASSERT_NE(rt, nullptr);
  const RequestMeta meta{"r1", std::nullopt, std::nullopt, kKey};
  const std::string root = rt->with_store([](Store& s) { return s.fs().root(); });
  const std::string record = std::string(64, 'a') + ".json";
  struct Case {
    std::string sent;
    std::string expected;  // the refusal's message
  };
  std::vector<Case> cases;
  int n = 0;
  for (const runtime::RecordDirectory& d : runtime::record_directories()) {
    const std::string rel(d.uri.substr(pellor::kScheme.size()));
    fsys::create_directories(root + "/" + rel);
    std::ofstream(root + "/" + rel + "/" + record) << R"({"planted":")" << rel << R"("})";
    const std::string in_queue = d.uri.starts_with("pellor://queue") ? "pellor://queue" : "";
    const std::string area = in_queue.empty() ? std::string(d.uri) : in_queue;
    const std::string tail = ": " + std::string(d.records) + " change only through " + std::string(d.changed_by);
    const auto lies_in = [&](const std::string& sent) {
      return Case{sent, sent + " lies in " + area + ", which the halvex runtime keeps" + tail};
    };
    // A directory link, relative as another program may make it, and a
    // file link.
    const std::string linked = "user/notes/dir-" + std::to_string(++n);
    fsys::create_directories(root + "/user/notes");
    fsys::create_directory_symlink(fsys::relative(root + "/" + rel, root + "/user/notes"), root + "/" + linked);
    const std::string file_link = "user/notes/file-" + std::to_string(n);
    fsys::create_symlink(root + "/" + rel + "/" + record, root + "/" + file_link);
    cases.push_back(lies_in("pellor://" + linked + "/" + record));
    cases.push_back(lies_in("pellor://" + linked + "/./new.json"));
    cases.push_back(lies_in("pellor://" + file_link));
    const std::string at = "pellor://" + linked;
    cases.push_back(in_queue.empty() ? Case{at, at + " is kept by the halvex runtime" + tail} : lies_in(at));
  }
  const std::map<std::string, std::string> before = files_below(root);
  using Mode = ContextRuntime::WriteMode;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    for (const Mode mode : {Mode::Replace, Mode::Append, Mode::Create}) {
      auto written = rt->write_document(meta, c.sent, "{}", "user", mode);
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().code, contract::ErrorCode::InvalidArgument);
      EXPECT_EQ(written.error().message, c.expected);
    }
    for (const bool recursive : {false, true}) {
      auto forgotten = rt->fs_delete(meta, c.sent, recursive);
      ASSERT_FALSE(forgotten.ok());
      EXPECT_EQ(forgotten.error().code, contract::ErrorCode::InvalidArgument);
      EXPECT_EQ(forgotten.error().message, c.expected);
    }
  }
  EXPECT_EQ(files_below(root), before);

  // A directory of records that is itself a link: the folder it leads to is
  // fenced, by its own name.
  fsys::rename(root + "/user/memories/records", root + "/user/notes/kept");
  fsys::create_directory_symlink("../notes/kept", root + "/user/memories/records");
  const std::string kept = "pellor://user/notes/kept/" + record;
  const std::string refused = kept + " lies in pellor://user/memories/records, which the halvex runtime keeps: " +
                              "memories change only through remember and the /api/v1/memories routes";
  // The message of a failed call, or "<ok>".
  const auto message = [](const auto& result) { return result.ok() ? std::string("<ok>") : result.error().message; };
  EXPECT_EQ(message(rt->write_document(meta, kept, "{}", "user")), refused);
  EXPECT_EQ(message(rt->fs_delete(meta, kept, false)), refused);
  // A link to a scope's root is no place for a file; one elsewhere is a
  // way as any other.
  fsys::create_directory_symlink("../../temp", root + "/user/notes/scratch");
  fsys::create_directories(root + "/temp");
  EXPECT_EQ(message(rt->write_document(meta, "pellor://user/notes/scratch", "x", "user")),
            "a scope's root is a folder, never a file: pellor://user/notes/scratch");
  const std::map<std::string, std::string> linked = files_below(root);
  EXPECT_EQ(message(rt->write_document(meta, "pellor://user/notes/scratch/a.md", "x", "user")), "<ok>");
  EXPECT_EQ(files_below(root).at("temp/a.md"), "x");
  EXPECT_EQ(message(rt->fs_delete(meta, "pellor://user/notes/scratch/a.md", false)), "<ok>");
  EXPECT_EQ(files_below(root), linked);
}

// A note another program made larger than any document (a sparse file of a
// gigabyte, which takes no disk) is never read: searches and assemblies
// answer the other notes and name it once on standard error, read and
// append refuse naming its size, and each way the index meets it passes
// over it: a search of the index as it was, the roll-forward of a write
// stopped before its maps (where the next operation begins, or at the
// next open), and a rebuild.
TEST(RuntimeDocuments, ANoteTooLargeToReadIsPassedOverAndNamed) {
  enum class Met : uint8_t { Searched, NextOperation, Reopened, Rebuilt };
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const std::string big = "pellor://user/notes/big.md";
  const std::string too_large = "document too large to read: " + big + ": 1073741824 bytes, more than 16777216";
  for (const Met met : {Met::Searched, Met::NextOperation, Met::Reopened, Met::Rebuilt}) {
    SCOPED_TRACE(static_cast<int>(met));
    testing::ScratchDir dir;
    std::shared_ptr<ContextRuntime> rt = open_runtime(dir);
    ASSERT_NE(rt, nullptr);
    const RequestMeta meta{"r1", std::nullopt, std::nullopt, kKey};
    // Asked first: an operation finishes what a write left.
    const std::string root = rt->with_store([](Store& s) { return s.root(); });
    for (const std::string name : {"a", "b"}) {
      ASSERT_TRUE(rt->write_document(meta, "pellor://user/notes/" + name + ".md", "meadowlark " + name, "user").ok());
    }
    {
      // Stored, its maps refused: finished where the next operation begins,
      // or by the next open.
      std::optional<testing::FailingWrites> refused;
      if (met == Met::NextOperation || met == Met::Reopened) refused.emplace("/repositories/", ENOSPC);
      ::testing::internal::CaptureStderr();
      auto written = rt->write_document(meta, big, "meadowlark big", "user");
      const std::string told = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(written.ok()) << written.error().message;
      // The refusal fired: the maps are what the roll-forward has to do.
      if (refused) {
        EXPECT_NE(told.find("its index entries not yet: " + big), std::string::npos) << told;
      }
    }
    std::filesystem::resize_file(root + "/pellor/user/notes/big.md", kGiB);
    ::testing::internal::CaptureStderr();
    if (met == Met::Reopened || met == Met::Rebuilt) {
      rt.reset();
      if (met == Met::Rebuilt) {
        ASSERT_TRUE(std::filesystem::remove(root + "/indexes/lexical.sqlite"));
      }
      auto store = Store::open_partition_with_bundle(dir.path(), kKey, std::nullopt, false);
      ASSERT_TRUE(store.ok()) << store.error();
      auto opened = ContextRuntime::initialize(std::move(store).value());
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      rt = std::move(opened).value();
    }
    contract::SearchRequest search;
    search.meta = meta;
    search.query = "meadowlark";
    search.limit = 10;
    for (const bool excerpts : {false, true}) {
      auto found = excerpts ? rt->search_for_agent(search, true) : rt->search(search);
      ASSERT_TRUE(found.ok()) << found.error().message;
      std::vector<std::string> sources;
      for (const auto& hit : found->hits) sources.push_back(hit.source.source_id);
      std::sort(sources.begin(), sources.end());
      EXPECT_EQ(sources, (std::vector<std::string>{"pellor://user/notes/a.md", "pellor://user/notes/b.md"}));
    }
    contract::ContextRequest assembly;
    assembly.meta = meta;
    assembly.intent = "meadowlark";
    assembly.budget = {4000, 0, "cl100k_base"};
    auto bundle = rt->assemble(assembly);
    ASSERT_TRUE(bundle.ok()) << bundle.error().message;
    for (const auto& item : bundle->items) EXPECT_NE(item.source.source_id, big);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Told once, however often met.
    const size_t told = log.find(too_large);
    EXPECT_NE(told, std::string::npos) << log;
    EXPECT_EQ(log.find(too_large, told + 1), std::string::npos) << log;

    for (const ContextRuntime::WriteMode mode : {ContextRuntime::WriteMode::Replace, ContextRuntime::WriteMode::Append}) {
      auto refused = mode == ContextRuntime::WriteMode::Replace ? rt->fs_read(meta, big)
                                                                : rt->write_document(meta, big, "more", "user", mode);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().code, contract::ErrorCode::InvalidArgument);
      EXPECT_EQ(refused.error().message, too_large);
    }
    EXPECT_EQ(std::filesystem::file_size(root + "/pellor/user/notes/big.md"), kGiB);
  }
}

// A write that would leave a document larger than any is read back is
// refused before anything is stored, whether it sends that much or appends
// it.
TEST(RuntimeDocuments, AWriteLargerThanAnyDocumentIsRefused) {
  testing::ScratchDir dir;
  const std::shared_ptr<ContextRuntime> rt = open_runtime(dir);
  ASSERT_NE(rt, nullptr);
  const RequestMeta meta{"r1", std::nullopt, std::nullopt, kKey};
  const std::string uri = "pellor://user/notes/a.md";
  const std::string most(16777216 - 1, 'x');
  ASSERT_TRUE(rt->write_document(meta, uri, most, "user").ok());
  using Mode = ContextRuntime::WriteMode;
  struct Case {
    Mode mode;
    std::string content;
    uint64_t size;  // what the document would hold
  };
  const Case cases[] = {
      {Mode::Replace, most + "xy", 16777217},
      {Mode::Append, "xy", 16777217},
      {Mode::Create, most + "xy", 16777217},
  };
  for (const Case& c : cases) {
    const std::string target = c.mode == Mode::Create ? "pellor://user/notes/new.md" : uri;
    auto id = rt->write_document(meta, target, c.content, "user", c.mode);
    ASSERT_FALSE(id.ok()) << static_cast<int>(c.mode);
    EXPECT_EQ(id.error().code, contract::ErrorCode::InvalidArgument);
    EXPECT_EQ(id.error().message, "document too large to write: " + target + ": " + std::to_string(c.size) +
                                      " bytes, more than 16777216");
  }
  EXPECT_EQ(rt->fs_read(meta, uri).value(), most);
  EXPECT_FALSE(rt->fs_read(meta, "pellor://user/notes/new.md").ok());
  // One byte to the bound is a document as any.
  EXPECT_TRUE(rt->write_document(meta, uri, "x", "user", Mode::Append).ok());
  EXPECT_EQ(rt->fs_read(meta, uri)->size(), 16777216u);
}

// Opens names one by one as openat(2) does, but throws (as an allocation
// may) at a folder named "sub" while armed.
std::atomic<bool> g_throw_at_sub{false};
int throwing_openat(int dir, const char* path, int flags, mode_t mode) {
  if (g_throw_at_sub && std::string_view(path) == "sub") throw std::bad_alloc();
  return ::openat(dir, path, flags, mode);
}

// A forget that throws halfway (after its folder's removal stopped) ends
// its batch as a stop there would: a note written after it is stored as any
// (its maps written, its rows committed), and found after a restart.
TEST(RuntimeDocuments, AForgetThatThrowsLeavesNoBatchOpen) {
  testing::ScratchDir dir;
  std::shared_ptr<ContextRuntime> rt = open_runtime(dir);
  ASSERT_NE(rt, nullptr);
  const RequestMeta meta{"r1", std::nullopt, std::nullopt, kKey};
  for (const std::string name : {"old/c.md", "old/sub/a.md"}) {
    ASSERT_TRUE(rt->write_document(meta, "pellor://user/notes/" + name, "words of " + name, "user").ok());
  }
  const std::string root = rt->with_store([](Store& s) { return s.root(); });
  {
    testing::Undeletable held(root + "/pellor/user/notes/old/sub");
    if (!held.held()) GTEST_SKIP() << "no way to make a folder's entries undeletable here";
    base::set_read_calls({nullptr, nullptr, nullptr, &throwing_openat});
    g_throw_at_sub = true;
    EXPECT_THROW((void)rt->fs_delete(meta, "pellor://user/notes/old", true), std::bad_alloc);
    g_throw_at_sub = false;
    base::set_read_calls({});
  }
  const std::string later = "pellor://user/notes/later.md";
  ASSERT_TRUE(rt->write_document(meta, later, "meadowlark sings later", "user").ok());
  std::ifstream id_map(root + "/repositories/id-map.json");
  const std::string on_disk((std::istreambuf_iterator<char>(id_map)), std::istreambuf_iterator<char>());
  EXPECT_NE(on_disk.find(later), std::string::npos) << on_disk;
  rt.reset();
  rt = open_runtime(dir);
  ASSERT_NE(rt, nullptr);
  contract::SearchRequest search;
  search.meta = meta;
  search.query = "meadowlark";
  search.limit = 10;
  auto found = rt->search(search);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->hits[0].source.source_id, later);
}

}  // namespace
}  // namespace halvex
