// The operations of an agent host: a search whose hits are excerpts, and a
// local folder added with its problems sorted by reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "base/os_error.h"
#include "base/text.h"
#include "runtime/runtime.h"
#include "support/scratch_dir.h"

namespace halvex {
namespace {

using contract::ContextDomain;
using contract::PartitionKey;
using contract::RequestMeta;

// The one partition that the fixture opens and that meta() names, so requests match the runtime's
// bound partition.
const PartitionKey kKey{"app", "user", std::nullopt};

class RuntimeAgentTest : public ::testing::Test {
 protected:
  // Opening the store writes to stderr, which is captured and discarded. No provider bundle is
  // passed.
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_bundle(dir_ / "data", kKey, std::nullopt, false);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store.ok()) << store.error();
    auto rt = ContextRuntime::initialize(std::move(store).value());
    ASSERT_TRUE(rt.ok()) << rt.error().message;
    rt_ = std::move(rt).value();
  }

  RequestMeta meta() const { return RequestMeta{"req-1", std::nullopt, std::nullopt, kKey}; }
  // The error is either a RuntimeError or a plain string, and both are reported as test failures;
  // an empty ResourceAddition is returned so that the caller's checks fail instead of reading
  // nothing.
  runtime::ResourceAddition add(const std::string& path) {
    auto added = rt_->add_local_resource(meta(), path);
    if (!added.ok()) {
      const auto* e = std::get_if<RuntimeError>(&added.error());
      ADD_FAILURE() << (e != nullptr ? e->message : std::get<std::string>(added.error()));
      return {};
    }
    return std::move(added).value();
  }

  testing::ScratchDir dir_;
  std::shared_ptr<ContextRuntime> rt_;
};

// Calls excerpt_hits directly with a document-frequency function: "zebracrossing" counts 1 and
// every other term 1000, so it is the rarest term and the window is placed around it.
TEST(RuntimeAgentSearch, DocumentAndMemoryHitsBecomeExcerptsAroundTheRarestTerm) {
  std::string long_text;
  while (base::char_count(long_text) < 5000) long_text += "plain filler words é ";
  // The match starts after 3000 characters, so an excerpt of the start could not contain it and
  // the window has to move.
  const std::string with_match = long_text.substr(0, 3000) + "the ZebraCrossing rule " + long_text;
  const std::string short_text = "a short note on zebra crossings";
  contract::SearchResponse response;
  auto hit = [](std::string id, ContextDomain domain, std::string content) {
    contract::SearchHit h;
    h.id = std::move(id);
    h.domain = domain;
    h.content = std::move(content);
    h.source.source_id = "pellor://resources/r/" + h.id + ".md";
    return h;
  };
  response.hits = {hit("match", ContextDomain::Knowledge, with_match), hit("none", ContextDomain::Knowledge, long_text),
                   hit("memory", ContextDomain::Memory, with_match), hit("short", ContextDomain::Knowledge, short_text),
                   hit("episode", ContextDomain::Experience, with_match), hit("skill", ContextDomain::Skill, with_match)};
  // A copy of the hits before the call: sources must be unchanged for every hit, and content
  // unchanged for the hits that are not excerpted.
  const contract::SearchResponse before = response;
  // "how" is in every document, "zebracrossing" in one.
  runtime::excerpt_hits(response, "how does zebracrossing work",
               [](std::string_view term) { return term == "zebracrossing" ? uint64_t{1} : uint64_t{1000}; });

  const std::string ellipsis = "\xE2\x80\xA6";
  // Documents and memories alike.
  for (size_t i : {0u, 2u}) {
    const std::string& excerpt = response.hits[i].content;
    EXPECT_TRUE(excerpt.starts_with(ellipsis)) << excerpt;
    EXPECT_TRUE(excerpt.ends_with(ellipsis)) << excerpt;
    EXPECT_NE(excerpt.find("the ZebraCrossing rule"), std::string::npos) << excerpt;
    // 1200 characters of text plus one ellipsis character at each end.
    EXPECT_EQ(base::char_count(excerpt), 1200u + 2u);
  }
  // Without a match, the start of the text.
  EXPECT_EQ(response.hits[1].content, long_text.substr(0, base::byte_len_of_chars(long_text, 1200)));
  // The short knowledge hit, and the experience and skill hits whatever their length, keep their
  // full content.
  for (size_t i = 3; i < response.hits.size(); ++i) {
    EXPECT_EQ(response.hits[i].content, before.hits[i].content) << response.hits[i].id;
  }
  for (size_t i = 0; i < response.hits.size(); ++i) {
    EXPECT_EQ(response.hits[i].source, before.hits[i].source) << response.hits[i].id;
  }
}

// The rarest term is the partition's: with each term counted alike, the
// longer one ("meadowlark") would win the tie.
TEST_F(RuntimeAgentTest, SearchExcerptsAroundTheTermFewestDocumentsHold) {
  // The word "meadowlark" opens all three files while "plover" is in one, so by the partition's
  // counts "plover" is the rarer term.
  std::string filler;
  while (filler.size() < 3000) filler += "lorem ipsum dolor ";
  const std::string rare = "meadowlark " + filler + "the plover nests here " + filler;
  dir_.write("notes/rare.md", rare);
  dir_.write("notes/b.md", "meadowlark " + filler + filler);
  dir_.write("notes/c.md", "meadowlark " + filler + filler);
  // The counts hold only if all three files were indexed.
  ASSERT_EQ(add(dir_ / "notes").outcome.processed, 3u);

  contract::SearchRequest request;
  request.meta = meta();
  request.query = "meadowlark plover";
  request.limit = 10;
  // The same request runs with excerpts on and off; with them off, the rare.md hit must carry its
  // whole text.
  for (const bool excerpts : {true, false}) {
    auto answer = rt_->search_for_agent(request, excerpts);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    ASSERT_EQ(answer->hits.size(), 3u);
    for (const contract::SearchHit& hit : answer->hits) {
      if (!hit.source.source_id.ends_with("/rare.md")) continue;
      if (excerpts) {
        EXPECT_TRUE(hit.content.starts_with("\xE2\x80\xA6")) << hit.content;
        EXPECT_NE(hit.content.find("the plover nests here"), std::string::npos) << hit.content;
      } else {
        EXPECT_EQ(hit.content, rare);
      }
    }
    for (const auto& [id, code] : answer->trace.rejected) EXPECT_TRUE(id.starts_with("__")) << id;
  }
}

// The entries left out by design are counted per reason, the data directory
// named by the walk itself; a sync found unchanged answers them the same.
TEST_F(RuntimeAgentTest, AddedFolderSortsItsProblems) {
  // The tree holds one of each kind of skipped entry: hidden files and folders at the top and
  // further down, node_modules, a folder holding service-manifest.json, a .bin file, a symlink,
  // and a file that is not UTF-8.
  dir_.write("repo/a.md", "alpha");
  dir_.write("repo/bad.txt", "caf\xe9");
  dir_.write("repo/blob.bin", "x");
  dir_.write("repo/.env", "TOKEN=1");
  dir_.write("repo/.github/ci.md", "on push");
  // Hidden entries deeper down are told apart the same way.
  dir_.write("repo/sub/.cache/x.md", "cached");
  dir_.write("repo/sub/.draft.md", "draft");
  dir_.write("repo/node_modules/lib/index.md", "vendored");
  dir_.write("repo/copy/service-manifest.json", "{}");
  ASSERT_EQ(::symlink("a.md", (dir_ / "repo/link.md").c_str()), 0);

  // Hidden counts two files (.env, sub/.draft.md) and two folders (.github, sub/.cache).
  // excluded_directory counts two folders (node_modules, copy) but lists only copy.
  const std::vector<runtime::SkippedEntries> skipped = {
      {"symlink_excluded", 1, 0, {}},
      {"excluded_directory", 0, 2, {"copy"}},
      {"hidden", 2, 2, {}},
      {"unsupported_extension", 1, 0, {}},
  };
  const std::vector<contract::FileProblem> failed = {
      {"bad.txt", "read_failed", "stream did not contain valid UTF-8"}};
  // The same folder is added twice: the first pass reindexes, and the second finds nothing changed
  // yet must report the same skips and problems.
  for (const auto status : {contract::ResourceSyncStatus::Reindexed, contract::ResourceSyncStatus::Unchanged}) {
    const runtime::ResourceAddition added = add(dir_ / "repo");
    EXPECT_EQ(added.outcome.status, status);
    EXPECT_EQ(added.outcome.problems, std::vector<std::string>{});
    EXPECT_EQ(added.outcome.file_problems, failed);
    EXPECT_EQ(added.skipped, skipped);
  }

  // A path the request names badly is the request's error; one that cannot
  // be resolved is answered as its own text.
  auto with_nul = rt_->add_local_resource(meta(), std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(with_nul.ok());
  ASSERT_TRUE(std::holds_alternative<RuntimeError>(with_nul.error()));
  EXPECT_EQ(std::get<RuntimeError>(with_nul.error()).message, "path" + std::string(contract::kPathNulSuffix));
  // An unresolvable path comes back as the plain-string alternative, carrying the OS text for
  // ENOENT.
  auto missing = rt_->add_local_resource(meta(), dir_ / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::get<std::string>(missing.error()),
            "resolve resource path " + (dir_ / "gone") + ": " + base::os_error_text(ENOENT));
}

}  // namespace
}  // namespace halvex
