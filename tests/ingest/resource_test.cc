#include "ingest/resource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "base/fd_io.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"
#include "convert/office.h"
#include "ingest/file_times.h"
#include "ingest/mirror_stamps.h"
#include "ingest/relations.h"
#include "search/retrieval.h"
#include "tokens/lexical.h"
#include "support/office_zip.h"
#include "support/undeletable.h"
#include "support/partition_scratch.h"

namespace halvex {
namespace {

using contract::ResourceSourceKind;
using contract::ResourceSpec;
using contract::ResourceState;
using contract::ResourceSyncStatus;
using resource::ResourceRecord;
using resource::SyncOptions;
using testing::PartitionScratch;
using testing::ScratchDir;

ResourceSpec spec_for(const std::string& id, const std::string& path,
                      ResourceSourceKind kind = ResourceSourceKind::Directory) {
  ResourceSpec spec;
  spec.resource_id = id;
  spec.kind = contract::ResourceKind::Directory;
  spec.source = {kind, path, "sha256:0", "rev-0"};
  return spec;
}

// ---- validation ------------------------------------------------------------------

TEST(ResourceValidateTest, Table) {
  ScratchDir dir;
  dir.write("file.md", "x");
  const std::string required(resource::kRequiredMessage);
  const std::string invalid(resource::kInvalidIdMessage);
  struct Case {
    const char* name;
    ResourceSpec spec;
    std::string error;  // empty: accepted
  };
  auto with = [&](auto change) {
    ResourceSpec s = spec_for("r", dir.path());
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"valid", spec_for("r", dir.path()), ""},
      {"id of spaces", with([](ResourceSpec& s) { s.resource_id = "  "; }), required},
      {"blank digest", with([](ResourceSpec& s) { s.source.content_digest = "\u3000"; }), required},
      {"empty revision", with([](ResourceSpec& s) { s.source.revision = ""; }), required},
      {"blank path comes before the id check",
       with([](ResourceSpec& s) {
         s.resource_id = "a\tb";
         s.source.external_path = " ";
       }),
       required},
      {"id with spaces around", with([](ResourceSpec& s) { s.resource_id = " r "; }), ""},
      {"id of 256 bytes", with([](ResourceSpec& s) { s.resource_id = std::string(254, 'a') + "é"; }), ""},
      {"id of 257 bytes", with([](ResourceSpec& s) { s.resource_id = std::string(255, 'a') + "é"; }), invalid},
      {"tab in id", with([](ResourceSpec& s) { s.resource_id = "a\tb"; }), invalid},
      {"U+0085 in id", with([](ResourceSpec& s) { s.resource_id = "a\u0085b"; }), invalid},
      {"U+007F in id", with([](ResourceSpec& s) { s.resource_id = "a\x7f"; }), invalid},
      {"U+00A0 in id", with([](ResourceSpec& s) { s.resource_id = "a\u00a0b"; }), ""},
      {"relative path", with([](ResourceSpec& s) { s.source.external_path = "docs"; }),
       "source.external_path must be absolute: docs"},
      {"directory that is a file", with([&](ResourceSpec& s) { s.source.external_path = dir / "file.md"; }),
       "source.external_path is not a readable Directory: " + (dir / "file.md")},
      {"missing directory", with([&](ResourceSpec& s) { s.source.external_path = dir / "gone"; }),
       "source.external_path is not a readable Directory: " + (dir / "gone")},
      {"file that is a directory", with([&](ResourceSpec& s) { s.source.kind = ResourceSourceKind::File; }),
       "source.external_path is not a readable File: " + dir.path()},
      {"file", with([&](ResourceSpec& s) {
         s.source.kind = ResourceSourceKind::File;
         s.source.external_path = dir / "file.md";
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = resource::validate_spec(c.spec);
    EXPECT_EQ(got.ok() ? std::string() : got.error(), c.error);
  }
}

TEST(ResourceNamesTest, DerivedFromTheIdHash) {
  const std::string hex = base::sha256_hex(" r ");
  EXPECT_EQ(resource::storage_name(" r "), "resource-" + hex);
  EXPECT_EQ(resource::index_root(" r "), "pellor://resources/resource-" + hex);
  EXPECT_EQ(resource::record_uri(" r "), "pellor://queue/resources/" + hex + ".json");
}

// ---- registry --------------------------------------------------------------------

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_.write("a.md", "# A\nsee [b](sub/b.md)\n");
    src_.write("sub/b.md", "# B\n");
  }
  Store& store() { return partition_.store(); }
  void register_dir(const std::string& id = "r1") {
    auto reg = resource::register_resource(store(), spec_for(id, src_.path()));
    ASSERT_TRUE(reg.ok()) << reg.error();
  }
  Result<contract::ResourceSyncOutcome, base::Failure> sync(const std::string& digest, const std::string& revision,
                                                            const std::string& id = "r1") {
    return resource::sync(store(), id, digest, revision, options_);
  }
  ResourceRecord record(const std::string& id = "r1") {
    auto r = resource::read_record(store(), id);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? r.value() : ResourceRecord{};
  }

  base::ManualClock clock_{1700000000123};
  SyncOptions options_{&clock_, {}};
  PartitionScratch partition_;
  ScratchDir src_;
};

TEST_F(ResourceTest, RegisterWritesANewRecordAndKeepsStateOnReRegistration) {
  auto reg = resource::register_resource(store(), spec_for("r1", src_.path()));
  ASSERT_TRUE(reg.ok()) << reg.error();
  EXPECT_EQ(contract::to_json_compact(reg.value()),
            "{\"resource_id\":\"r1\",\"revision\":\"rev-0\",\"state\":\"registered\",\"index_root\":\"" +
                resource::index_root("r1") + "\"}");
  const std::string stored = store().fs().read(resource::record_uri("r1")).value();
  EXPECT_EQ(stored, contract::to_json_pretty(record()) + "\n");
  EXPECT_NE(stored.find("\"status\": {\n    \"resource_id\": \"r1\",\n    \"state\": \"registered\",\n    \"problems\": "
                        "[],\n    \"total\": 0,\n    \"indexed\": 0,\n    \"unchanged\": 0\n  },\n  \"uris\": []\n}\n"),
            std::string::npos)
      << stored;

  ASSERT_TRUE(sync("d1", "v1").ok());
  ScratchDir other;
  ResourceSpec again = spec_for("r1", other.path());
  again.source.revision = "rev-9";
  auto second = resource::register_resource(store(), again);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->state, ResourceState::Ready);
  EXPECT_EQ(second->revision, "rev-9");
  ResourceRecord after = record();
  EXPECT_EQ(after.spec, again);
  EXPECT_EQ(after.indexed_digest, "d1");
  EXPECT_EQ(after.status.state, ResourceState::Ready);
  EXPECT_FALSE(after.uris.empty());
}

TEST_F(ResourceTest, MissingAndCorruptRecords) {
  auto st = resource::status(store(), "nobody");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "not found: " + resource::record_uri("nobody"));
  EXPECT_EQ(st.error().kind, base::FailureKind::Missing);
  for (const auto& other : {resource::remove(store(), "nobody").error(), sync("d", "v", "nobody").error()}) {
    EXPECT_EQ(other.text, st.error().text);
    EXPECT_EQ(other.kind, base::FailureKind::Missing);
  }
  // Blank digests are refused before the record is read.
  for (auto [digest, revision] : {std::pair{" ", "v"}, std::pair{"d", ""}}) {
    EXPECT_EQ(sync(digest, revision, "nobody").error().text, "sync requires content_digest and revision");
    EXPECT_EQ(sync(digest, revision, "nobody").error().kind, base::FailureKind::Unknown);
  }

  ASSERT_TRUE(store().fs().write_with_receipt(resource::record_uri("bad"), "{\"spec\": 1}").ok());
  const std::string corrupt = "corrupt resource record " + resource::record_uri("bad") + ": ";
  EXPECT_EQ(resource::status(store(), "bad").error().text.rfind(corrupt, 0), 0u);
  EXPECT_EQ(resource::status(store(), "bad").error().kind, base::FailureKind::Unknown);
  EXPECT_EQ(resource::register_resource(store(), spec_for("bad", src_.path())).error().rfind(corrupt, 0), 0u);
}

TEST_F(ResourceTest, SyncGenerationsUnchangedAndRemovals) {
  register_dir();
  const std::string root = resource::index_root("r1");
  auto first = sync("d1", "v1");
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(contract::to_json_compact(first.value()),
            "{\"status\":\"reindexed\",\"revision\":\"v1\",\"resource_id\":\"r1\",\"generation\":1,\"processed\":2,"
            "\"unchanged\":0,\"removed\":0,\"problems\":[]}");
  ResourceRecord r = record();
  EXPECT_EQ(r.status.state, ResourceState::Ready);
  EXPECT_EQ(r.status.total, 2u);
  EXPECT_EQ(r.status.indexed, 2u);
  EXPECT_EQ(r.status.last_synced_at_unix_ms, 1700000000123u);
  EXPECT_EQ(r.status.revision, (contract::ResourceRevision{"r1", "d1", "registry", "1", 1}));
  EXPECT_EQ(r.status.source_revision, "v1");
  EXPECT_EQ(r.indexed_digest, "d1");
  EXPECT_EQ(r.spec.source.content_digest, "d1");
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.uris, (std::vector<std::string>{root + "/.abstract.md", root + "/.overview.md", root + "/a.md",
                                              root + "/sub/.abstract.md", root + "/sub/.overview.md",
                                              root + "/sub/b.md"}));

  // The indexed digest with a new revision: unchanged, and the revision kept.
  clock_.advance_ms(5);
  auto same = sync("d1", "v2");
  ASSERT_TRUE(same.ok()) << same.error().text;
  EXPECT_EQ(same->status, ResourceSyncStatus::Unchanged);
  EXPECT_EQ(same->generation, 1u);
  EXPECT_EQ(same->unchanged, 2u);
  EXPECT_EQ(same->processed, 0u);
  EXPECT_EQ(same->revision, "v2");
  r = record();
  EXPECT_EQ(r.spec.source.revision, "v2");
  EXPECT_EQ(r.status.source_revision, "v2");
  EXPECT_EQ(r.status.last_synced_at_unix_ms, 1700000000123u);

  // A file gone: its document and the sidecars of the emptied directory.
  std::filesystem::remove_all(src_ / "sub");
  src_.write("c.md", "# C\n");
  auto next = sync("d2", "v3");
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(next->generation, 2u);
  EXPECT_EQ(next->processed, 1u);
  EXPECT_EQ(next->unchanged, 1u);
  EXPECT_EQ(next->removed, 3u);
  EXPECT_FALSE(store().fs().read(root + "/sub/b.md").ok());
  EXPECT_EQ(record().status.total, 2u);
  EXPECT_EQ(record().status.unchanged, 1u);
}

// The files a re-sync deletes (their source removed or renamed) are no
// entries of the overview and abstract files it writes: they read as a
// fresh partition's given the folder as it is now.
TEST_F(ResourceTest, TheOverviewLeavesOutWhatTheSyncDeletes) {
  src_.write("gone.md", "# Gone\nquokkaesque\n");
  register_dir();
  ASSERT_TRUE(sync("d1", "v1").ok());
  std::filesystem::remove(src_ / "gone.md");
  std::filesystem::rename(src_ / "sub/b.md", src_ / "sub/renamed.md");
  auto again = sync("d2", "v2");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->removed, 2u);
  PartitionScratch fresh;
  ASSERT_TRUE(resource::register_resource(fresh.store(), spec_for("r1", src_.path())).ok());
  ASSERT_TRUE(resource::sync(fresh.store(), "r1", "d2", "v2", options_).ok());
  const std::string root = resource::index_root("r1");
  for (const std::string& file : {root + "/.overview.md", root + "/.abstract.md", root + "/sub/.overview.md",
                                  root + "/sub/.abstract.md"}) {
    SCOPED_TRACE(file);
    const std::string text = store().fs().read(file).value();
    EXPECT_EQ(text, fresh.store().fs().read(file).value());
    EXPECT_EQ(text.find("gone.md"), std::string::npos) << text;
  }
  EXPECT_EQ(store().fs().read(root + "/sub/.overview.md").value().find("b.md"), std::string::npos);
}

TEST_F(ResourceTest, EverySyncRebuildsTheRelationSet) {
  register_dir();
  const std::string root = resource::index_root("r1");
  auto links = [&] {
    std::vector<std::string> out;
    auto all = relations::list(store().fs());
    EXPECT_TRUE(all.ok()) << all.error();
    if (all.ok()) {
      for (const auto& r : all.value()) out.push_back(r.from_id + " " + r.relation + " " + r.to_id);
    }
    return out;
  };
  ASSERT_TRUE(sync("d1", "v1").ok());
  EXPECT_EQ(links(), std::vector<std::string>{root + "/a.md links_to " + root + "/sub/b.md"});
  src_.write("a.md", "# A\n[c](c.md) and [b](sub/b.md#top)\n");
  src_.write("c.md", "# C\n[a](./a.md)\n");
  ASSERT_TRUE(sync("d2", "v2").ok());
  EXPECT_EQ(links(), (std::vector<std::string>{root + "/a.md links_to " + root + "/c.md",
                                               root + "/a.md links_to " + root + "/sub/b.md",
                                               root + "/c.md links_to " + root + "/a.md"}));
  ASSERT_TRUE(resource::remove(store(), "r1").ok());
  EXPECT_TRUE(links().empty());
}

TEST_F(ResourceTest, ResyncsFollowWhichFileKeepsASharedUri) {
  register_dir();
  const std::string root = resource::index_root("r1");
  const std::string csv = "a,b\n1,2\n";
  const std::string docx = office_test::make_zip(
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml",
        "<?xml version=\"1.0\"?><w:document><w:body><w:p><w:r><w:t>Plan</w:t></w:r></w:p></w:body></w:document>"}});
  const std::string csv_text = office::to_markdown("report.csv", csv).value();
  const std::string docx_text = office::to_markdown("report.docx", docx).value();
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string text;                    // of report.md in the mirror
    std::vector<std::string> problems;  // of the sync
  };
  const std::vector<Step> steps = {
      {"a converted file alone", [&] { src_.write("report.docx", docx); }, docx_text, {}},
      {"an earlier name appears", [&] { src_.write("report.csv", csv); }, csv_text,
       {"uri_collision: report.docx: URI kept by report.csv"}},
      {"the file of that path appears", [&] { src_.write("report.md", "# Own\n"); }, "# Own\n",
       {"uri_collision: report.csv: URI kept by report.md", "uri_collision: report.docx: URI kept by report.md"}},
      {"the file of that path goes", [&] { std::filesystem::remove(src_ / "report.md"); }, csv_text,
       {"uri_collision: report.docx: URI kept by report.csv"}},
      {"the keeper goes", [&] { std::filesystem::remove(src_ / "report.csv"); }, docx_text, {}},
  };
  int generation = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto out = sync("d" + std::to_string(++generation), "v");
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(out->problems, step.problems);
    EXPECT_EQ(record().status.problems, step.problems);
    EXPECT_EQ(out->file_problems.size(), step.problems.size());
    EXPECT_EQ(store().fs().read(root + "/report.md").value(), step.text);
    // What search ranks is what the file holds.
    const IndexedDocument* indexed = store().lexical().find(root + "/report.md");
    ASSERT_NE(indexed, nullptr);
    EXPECT_EQ(indexed->digest, base::sha256_hex(step.text));
    const std::vector<std::string> owned = record().uris;
    EXPECT_EQ(std::count(owned.begin(), owned.end(), root + "/report.md"), 1);
  }
}

TEST_F(ResourceTest, MirrorChangedBehindTheStoreIsReadAgainAtTheNextSync) {
  // Same sizes as the texts they replace.
  const std::string tampered = "# Z\nsee [c](sub/c.md)\n";
  ASSERT_EQ(tampered.size(), src_.read("a.md").size());
  struct Case {
    const char* name;
    std::function<void(const std::string& id, const std::string& path)> change;
  };
  ScratchDir scratch;
  const std::vector<Case> cases = {
      {"rewritten in place", [&](const std::string&, const std::string& path) {
         testing::rewrite_in_place(scratch, path, tampered);
       }},
      {"replaced", [&](const std::string&, const std::string& path) {
         testing::replace_keeping_time(scratch, path, tampered);
       }},
      {"stamps lost", [&](const std::string& id, const std::string& path) {
         ASSERT_TRUE(store().fs().write(stamps::stamps_uri(id), "damaged").ok());
         testing::rewrite_in_place(scratch, path, tampered);
       }},
  };
  auto links = [&](const std::string& id) {
    std::vector<std::string> out;
    auto all = relations::list(store().fs());
    for (const auto& r : all.value()) {
      if (r.from_id.starts_with(resource::index_root(id) + "/")) out.push_back(r.from_id + " " + r.to_id);
    }
    return out;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = "t" + std::to_string(i);
    const std::string root = resource::index_root(id);
    register_dir(id);
    ASSERT_TRUE(sync("d1", "v", id).ok());
    const std::string doc = root + "/a.md";
    const std::string overview = root + "/.overview.md";
    const std::string overview_text = store().fs().read(overview).value();
    cases[i].change(id, store().fs().local_path(doc).value());
    // The overview changed behind the store as well, keeping its size.
    testing::rewrite_in_place(scratch, store().fs().local_path(overview).value(),
                              std::string(overview_text.size(), 'x'));

    // The source did not change: the document keeps what the file holds
    // now, and search and the relations follow it; the overview, made from
    // the sources, is written again.
    ASSERT_TRUE(sync("d2", "v", id).ok());
    EXPECT_EQ(store().fs().read(doc).value(), tampered);
    EXPECT_EQ(store().lexical().find(doc)->digest, base::sha256_hex(tampered));
    EXPECT_EQ(links(id), std::vector<std::string>{doc + " " + root + "/sub/c.md"});
    EXPECT_EQ(store().fs().read(overview).value(), overview_text);
    EXPECT_EQ(store().lexical().find(overview)->digest, base::sha256_hex(overview_text));
  }
}

TEST_F(ResourceTest, FailedWalkKeepsItsTransactionForTheNextSync) {
  register_dir();
  ASSERT_TRUE(sync("d1", "v1").ok());
  const std::string path = src_.path();
  ScratchDir holder;
  std::filesystem::rename(path, holder / "moved");
  auto failed = sync("d2", "v2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "resource source is not a directory: " + path);
  ResourceRecord r = record();
  EXPECT_EQ(r.status.state, ResourceState::Failed);
  EXPECT_EQ(r.status.problems, std::vector<std::string>{failed.error().text});
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(r.pending->generation, 2u);
  EXPECT_EQ(r.pending->revision, "v2");
  EXPECT_EQ(r.pending->previous_uris, r.uris);

  // The next sync resumes it whatever it asks for.
  std::filesystem::rename(holder / "moved", path);
  auto resumed = sync("d3", "v3");
  ASSERT_TRUE(resumed.ok()) << resumed.error().text;
  EXPECT_EQ(resumed->revision, "v2");
  EXPECT_EQ(resumed->generation, 2u);
  EXPECT_EQ(resumed->unchanged, 2u);
  EXPECT_EQ(record().indexed_digest, "d2");
  EXPECT_FALSE(record().pending);
}

TEST_F(ResourceTest, FileSourceIsRefusedWithoutWriting) {
  auto reg = resource::register_resource(store(), spec_for("f", src_ / "a.md", ResourceSourceKind::File));
  ASSERT_TRUE(reg.ok()) << reg.error();
  const std::string before = store().fs().read(resource::record_uri("f")).value();
  auto refused = sync("d", "v", "f");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "resource f: only directory sources can be indexed; register the containing directory");
  EXPECT_EQ(store().fs().read(resource::record_uri("f")).value(), before);
}

TEST_F(ResourceTest, RemoveDeletesDocumentsAndResetsTheStatusTwice) {
  register_dir();
  ASSERT_TRUE(sync("d1", "v1").ok());
  for (int round = 0; round < 2; ++round) {
    auto st = resource::remove(store(), "r1");
    ASSERT_TRUE(st.ok()) << st.error().text;
    EXPECT_EQ(contract::to_json_compact(st.value()),
              "{\"resource_id\":\"r1\",\"state\":\"removed\",\"problems\":[],\"total\":0,\"indexed\":0,"
              "\"unchanged\":0}");
  }
  EXPECT_TRUE(store().id_map().empty());
  ResourceRecord r = record();
  EXPECT_TRUE(r.uris.empty());
  EXPECT_FALSE(r.indexed_digest);
  // A removed resource syncs afresh from generation 1.
  auto again = sync("d1", "v1");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->generation, 1u);
  EXPECT_EQ(again->processed, 2u);
}

TEST_F(ResourceTest, ARemoveThatFailsKeepsTheRecordAndWhatItDeleted) {
  register_dir();
  ASSERT_TRUE(sync("d1", "v1").ok());
  const std::string before = store().fs().read(resource::record_uri("r1")).value();
  const std::vector<std::string> uris = record().uris;
  ASSERT_GE(uris.size(), 3u);
  // A document whose file cannot be deleted: its delete fails.
  const size_t stuck = uris.size() / 2;
  const std::string path = store().fs().local_path(uris[stuck]).value();
  auto held = std::make_unique<testing::Undeletable>(path);
  if (!held->held()) GTEST_SKIP() << "no way to make a file undeletable here";
  auto removed = resource::remove(store(), "r1");
  ASSERT_FALSE(removed.ok());
  auto direct = store().fs().remove(uris[stuck], false);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(removed.error().text, direct.error().text);
  EXPECT_TRUE(direct.error().text.ends_with(": " + uris[stuck])) << direct.error().text;
  // Put back as it was, less what went: it lists and counts only what is
  // still stored, and holds no digest, so the next sync writes the rest.
  ResourceRecord expected = contract::from_json_text<ResourceRecord>(before).value();
  expected.uris = {uris[stuck]};
  std::erase_if(expected.status.indexed_uris, [&](const std::string& uri) { return uri != uris[stuck]; });
  const auto kept = static_cast<uint32_t>(expected.status.indexed_uris.size());
  expected.status.total = kept;
  expected.status.indexed = kept;
  expected.status.unchanged = std::min(expected.status.unchanged, kept);
  expected.indexed_digest.reset();
  EXPECT_EQ(record(), expected);
  // As the next start finds them: the others, deleted beside it, are gone
  // from the files, the maps and the index; it stays in the maps.
  partition_.reopen();
  for (size_t i = 0; i < uris.size(); ++i) {
    SCOPED_TRACE(uris[i]);
    const bool gone = i != stuck;
    size_t named = 0;
    for (const auto& [id, uri] : store().id_map()) named += uri == uris[i];
    EXPECT_EQ(named == 0, gone);
    if (!gone) continue;
    EXPECT_EQ(store().lexical().find(uris[i]), nullptr);
    EXPECT_FALSE(store().fs().stat(uris[i]).ok());
  }
  held.reset();
  auto again = resource::remove(store(), "r1");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_TRUE(store().id_map().empty());
  EXPECT_EQ(store().lexical().size(), 0u);
}

TEST_F(ResourceTest, AFileThatCannotBeDeletedIsNamed) {
  register_dir();
  ASSERT_TRUE(sync("d1", "v1").ok());
  const std::string uri = resource::index_root("r1") + "/sub/b.md";
  testing::Undeletable stuck(store().fs().local_path(uri).value());
  if (!stuck.held()) GTEST_SKIP() << "no way to make a file undeletable here";
  // The file layer's failure with the system's reason, then the document.
  auto named = [&](const std::string& error) {
    return error.starts_with("plugin error: failed to remove: ") && error.find(" (os error ") != std::string::npos &&
           error.ends_with(": " + uri);
  };
  // By a sync that no longer finds it, and by a remove.
  std::filesystem::remove_all(src_ / "sub");
  auto synced = sync("d2", "v2");
  ASSERT_FALSE(synced.ok());
  EXPECT_TRUE(named(synced.error().text)) << synced.error().text;
  auto removed = resource::remove(store(), "r1");
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(named(removed.error().text)) << removed.error().text;
}

// What an agent (or another program) put where a document of the resource
// is or would be, where a generated file of its folder goes, or where the
// folder of a document would be: a folder, a FIFO, a link into the
// partition or out of it, or a file or a link at a folder's place, the
// resource's own folder and the folder of all mirrors (pellor://resources)
// included. It stays as it is (never followed, opened or removed), the
// document is forgotten (a uri_collision problem names the place), search
// answers without it, and the sync and the remove go on with the rest; once
// the entry is gone, the next sync writes the document again.
TEST(AgentsFolderTest, AFolderAtADocumentsPathStaysAndTheResourceGoesOn) {
  enum class Where {
    NotedByAFailedWalk,
    NewSourceFile,
    ChangedDocument,
    UnchangedDocument,
    Overview,
    Abstract,
    // Every document: the entry is at the resource's folder, or at the
    // folder of every resource's.
    ResourceFolder,
    ResourcesFolder
  };
  enum class Entry { Folder, FileAtItsFolder, LinkAtItsFolder, Fifo, Socket, LinkInside, LinkOutside };
  struct Row {
    Where where;
    Entry entry;
  };
  for (const Row row : {Row{Where::NotedByAFailedWalk, Entry::Folder}, Row{Where::NewSourceFile, Entry::Folder},
                        Row{Where::ChangedDocument, Entry::Folder}, Row{Where::UnchangedDocument, Entry::Folder},
                        Row{Where::ChangedDocument, Entry::FileAtItsFolder},
                        Row{Where::UnchangedDocument, Entry::FileAtItsFolder},
                        Row{Where::ChangedDocument, Entry::LinkAtItsFolder}, Row{Where::Overview, Entry::Folder},
                        Row{Where::Abstract, Entry::Folder}, Row{Where::UnchangedDocument, Entry::Fifo},
                        Row{Where::ChangedDocument, Entry::Fifo}, Row{Where::UnchangedDocument, Entry::Socket},
                        Row{Where::ChangedDocument, Entry::LinkInside},
                        Row{Where::UnchangedDocument, Entry::LinkOutside},
                        Row{Where::Overview, Entry::LinkOutside}, Row{Where::ResourceFolder, Entry::LinkAtItsFolder},
                        Row{Where::ResourceFolder, Entry::FileAtItsFolder},
                        Row{Where::ResourcesFolder, Entry::FileAtItsFolder}}) {
    const Where where = row.where;
    const Entry entry = row.entry;
    SCOPED_TRACE(::testing::Message() << static_cast<int>(where) << " " << static_cast<int>(entry));
    PartitionScratch p;
    ScratchDir src;
    // What a link out of the partition leads to.
    ScratchDir outside;
    const std::string outside_text = "# Outside\nokapi\n";
    outside.write("target.md", outside_text);
    src.write("a.md", "# A\n");
    src.write("w.md", "# W\nokapi\n");
    const bool whole = where == Where::ResourceFolder || where == Where::ResourcesFolder;
    const bool at_folder = !whole && (entry == Entry::FileAtItsFolder || entry == Entry::LinkAtItsFolder);
    const bool in_sub = at_folder || where == Where::Overview || where == Where::Abstract;
    if (in_sub) src.write("sub/s.md", "# S\nokapi\n");
    base::ManualClock clock{42};
    auto sync = [&](const char* digest, WriteGate gate = {}) {
      return resource::sync(p.store(), "r1", digest, digest, SyncOptions{&clock, std::move(gate)});
    };
    ASSERT_TRUE(resource::register_resource(p.store(), spec_for("r1", src.path())).ok());
    const std::string root = resource::index_root("r1");
    const std::string rel = where == Where::NewSourceFile    ? "x.md"
                            : where == Where::Overview       ? "sub/.overview.md"
                            : where == Where::Abstract       ? "sub/.abstract.md"
                            : at_folder                      ? "sub/s.md"
                                                             : "w.md";
    const std::string doc = root + "/" + rel;
    // The agent's entry: where the document, or its folder, is or would be.
    const std::string at = where == Where::ResourceFolder    ? root
                           : where == Where::ResourcesFolder ? std::string(pellor::kResourcesRoot)
                           : at_folder                       ? root + "/sub"
                                                             : doc;
    // The agent's document that search finds: in its folder, as its file, or
    // beside the resource.
    const std::string mine = entry == Entry::Folder            ? doc + "/mine.md"
                             : entry == Entry::FileAtItsFolder ? at
                                                               : "pellor://resources/notes/mine.md";
    // Local paths, whatever stands there.
    auto path_of = [&](const std::string& uri) {
      return p.store().fs().root() + uri.substr(std::string_view("pellor:/").size());
    };
    const std::string link_target = entry == Entry::LinkInside        ? path_of(mine)
                                    : entry == Entry::LinkAtItsFolder ? outside.path()
                                                                      : outside / "target.md";
    if (entry != Entry::Folder && entry != Entry::FileAtItsFolder) {
      ASSERT_TRUE(p.store().put_document(mine, "# Mine\nokapi\n", "resource", 2).ok());
    }
    auto make_entry = [&] {
      if (p.store().fs().stat(at).ok()) {
        ASSERT_TRUE(p.store().fs().remove(at, true).ok());
      }
      switch (entry) {
        case Entry::Folder:
        case Entry::FileAtItsFolder:
          ASSERT_TRUE(p.store().put_document(mine, "# Mine\nokapi\n", "resource", 2).ok());
          break;
        case Entry::Fifo:
          ASSERT_EQ(::mkfifo(path_of(at).c_str(), 0600), 0) << base::os_error_text(errno);
          break;
        case Entry::Socket: {
          // Bound where its name is short enough, then moved into place.
          const std::string bound = src.path() + "/.s";
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          ASSERT_LT(bound.size(), sizeof(addr.sun_path));
          bound.copy(addr.sun_path, bound.size());
          base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
          ASSERT_GE(sock.get(), 0) << base::os_error_text(errno);
          ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0)
              << base::os_error_text(errno);
          ASSERT_EQ(::rename(bound.c_str(), path_of(at).c_str()), 0) << base::os_error_text(errno);
          break;
        }
        case Entry::LinkAtItsFolder:
        case Entry::LinkInside:
        case Entry::LinkOutside:
          ASSERT_EQ(::symlink(link_target.c_str(), path_of(at).c_str()), 0) << base::os_error_text(errno);
          break;
      }
    };
    auto clear_entry = [&] {
      if (entry == Entry::Folder || entry == Entry::FileAtItsFolder) {
        ASSERT_TRUE(p.store().delete_document(mine).ok());
        if (entry == Entry::Folder) {
          ASSERT_TRUE(p.store().fs().remove(at, true).ok());
        }
      } else {
        ASSERT_EQ(::unlink(path_of(at).c_str()), 0) << base::os_error_text(errno);
      }
    };
    // The entry as the agent made it, and what a link leads to, untouched.
    auto entry_stays = [&] {
      struct ::stat st;
      ASSERT_EQ(::lstat(path_of(at).c_str(), &st), 0) << base::os_error_text(errno);
      switch (entry) {
        case Entry::Folder: EXPECT_TRUE(S_ISDIR(st.st_mode)); break;
        case Entry::FileAtItsFolder: EXPECT_TRUE(S_ISREG(st.st_mode)); break;
        case Entry::Fifo: EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
        case Entry::Socket: EXPECT_TRUE(S_ISSOCK(st.st_mode)); break;
        case Entry::LinkAtItsFolder:
        case Entry::LinkInside:
        case Entry::LinkOutside:
          ASSERT_TRUE(S_ISLNK(st.st_mode));
          EXPECT_EQ(std::filesystem::read_symlink(path_of(at)).string(), link_target);
          break;
      }
      auto text = p.store().fs().read(mine);
      ASSERT_TRUE(text.ok()) << text.error().text;
      EXPECT_EQ(*text, "# Mine\nokapi\n");
      EXPECT_EQ(outside.read("target.md"), outside_text);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
    };

    // The agent's text is found, the forgotten document's is not.
    auto searched = [&] {
      contract::SearchRequest request;
      request.query = "okapi mine";
      request.limit = 20;
      auto found = retrieval::execute_search(p.store(), request, {});
      ASSERT_TRUE(found.ok()) << found.error();
      std::vector<std::string> hits;
      for (const auto& h : found->response.hits) hits.push_back(h.source.source_id);
      EXPECT_NE(std::find(hits.begin(), hits.end(), mine), hits.end()) << ::testing::PrintToString(hits);
      EXPECT_EQ(std::find(hits.begin(), hits.end(), doc), hits.end()) << ::testing::PrintToString(hits);
    };
    if (where == Where::NotedByAFailedWalk) {
      // The walk writes w.md, then fails on z.md: its id map is written.
      src.write("z.md", "# Z\n");
      auto failed = sync("d1", WriteGate{[&](std::string_view what) -> Status {
                           if (what == root + "/z.md") return err("injected failure");
                           return {};
                         }});
      ASSERT_FALSE(failed.ok());
      std::filesystem::remove(src / "z.md");
    } else {
      ASSERT_TRUE(sync("d1").ok());
    }
    make_entry();
    // Before the next sync too: what stands at the document's path is not
    // its text, nor read through.
    searched();
    if (where == Where::NotedByAFailedWalk) std::filesystem::remove(src / "w.md");
    if (where == Where::NewSourceFile) src.write("x.md", "# X\nokapi\n");
    if (where == Where::ChangedDocument) src.write(rel, rel == "w.md" ? "# W2\nokapi\n" : "# S2\nokapi\n");
    const std::string keeper = entry == Entry::Folder                         ? "a folder at "
                               : entry == Entry::FileAtItsFolder              ? "a file at "
                               : entry == Entry::Fifo || entry == Entry::Socket ? "a special file at "
                                                                              : "a link at ";
    // A sync that meets the entry: ready, with the problem, and the
    // document forgotten everywhere.
    auto kept_out = [&](const char* digest) {
      auto synced = sync(digest);
      ASSERT_TRUE(synced.ok()) << synced.error().text;
      if (where != Where::NotedByAFailedWalk) {
        std::vector<contract::FileProblem> kept;
        for (const std::string& file : whole ? std::vector<std::string>{"a.md", "w.md"} : std::vector<std::string>{rel}) {
          kept.push_back({file, "uri_collision", "URI kept by " + keeper + at});
        }
        EXPECT_EQ(synced->file_problems, kept);
      }
      EXPECT_EQ(resource::read_record(p.store(), "r1")->status.state, ResourceState::Ready);
      entry_stays();
      for (const auto& [id, uri] : p.store().id_map()) EXPECT_NE(uri, doc);
      EXPECT_EQ(p.store().lexical().find(doc), nullptr);
      EXPECT_EQ(p.snapshot()["repositories/content-hashes.json"].find('"' + doc + '"'), std::string::npos);
      const std::string dir = doc.substr(0, doc.rfind('/'));
      const stamps::MirrorStamps loaded = stamps::MirrorStamps::load(p.store().fs(), "r1", root);
      const stamps::MirrorStamps::Directory* stamped = loaded.directory(dir);
      EXPECT_TRUE(stamped == nullptr || !stamped->contains(doc.substr(dir.size() + 1)));
      searched();
    };
    kept_out("d2");
    kept_out("d3");

    // Once the entry is gone, the document is written again.
    clear_entry();
    auto back = sync("d4");
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_TRUE(back->file_problems.empty()) << ::testing::PrintToString(back->file_problems);
    if (where != Where::NotedByAFailedWalk) {
      struct ::stat st;
      ASSERT_EQ(::lstat(path_of(doc).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_NE(p.store().lexical().find(doc), nullptr);
      EXPECT_TRUE(std::any_of(p.store().id_map().begin(), p.store().id_map().end(),
                              [&](const auto& named) { return named.second == doc; }));
    }

    // Made again, it stays through another sync and the remove.
    make_entry();
    kept_out("d5");
    auto removed = resource::remove(p.store(), "r1");
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    entry_stays();
    EXPECT_FALSE(p.store().fs().stat(root + "/a.md").ok());
    searched();
  }
}

bool is_sidecar(const std::string& path) {
  return path.ends_with("/.overview.md") || path.ends_with("/.abstract.md");
}

// An agent forgets the mirrors' folder, a resource's mirror or one of its
// folders, and a source file is deleted: the next sync deletes that
// document (its file is gone already), makes the mirror's folder again and
// leaves the resource ready, after a restart too. The documents forgotten
// with the folder are written again from their sources, which still hold
// them, as a fresh partition given the folder would hold them.
TEST(AgentsFolderTest, AForgottenMirrorIsMadeAgainAndItsSyncsGoOn) {
  const std::string root = resource::index_root("r1");
  for (const std::string& forgotten : {std::string(pellor::kResourcesRoot), root, root + "/sub"}) {
    SCOPED_TRACE(forgotten);
    PartitionScratch p;
    ScratchDir src;
    src.write("a.md", "# A\n");
    src.write("w.md", "# W\nokapi\n");
    src.write("sub/s.md", "# S\n");
    src.write("sub/t.md", "# T\n");
    base::ManualClock clock{42};
    auto sync = [&](const char* digest) {
      return resource::sync(p.store(), "r1", digest, digest, SyncOptions{&clock, {}});
    };
    auto ready = [&] { EXPECT_EQ(resource::read_record(p.store(), "r1")->status.state, ResourceState::Ready); };
    // The documents a search finds (no overview), below the resource's
    // folder.
    auto found = [&](const std::string& query) {
      contract::SearchRequest request;
      request.query = query;
      request.limit = 20;
      auto searched = retrieval::execute_search(p.store(), request, {});
      EXPECT_TRUE(searched.ok()) << searched.error();
      std::vector<std::string> hits;
      if (!searched.ok()) return hits;
      for (const auto& h : searched->response.hits) {
        if (!is_sidecar(h.source.source_id)) hits.push_back(h.source.source_id.substr(root.size() + 1));
      }
      std::sort(hits.begin(), hits.end());
      return hits;
    };
    ASSERT_TRUE(resource::register_resource(p.store(), spec_for("r1", src.path())).ok());
    ASSERT_TRUE(sync("d1").ok());
    ASSERT_TRUE(p.store().fs().remove(forgotten, true).ok());
    std::filesystem::remove(src / "sub/t.md");

    auto deleted = sync("d2");
    ASSERT_TRUE(deleted.ok()) << deleted.error().text;
    EXPECT_EQ(deleted->removed, 1u);
    EXPECT_TRUE(deleted->file_problems.empty()) << ::testing::PrintToString(deleted->file_problems);
    ready();
    for (const auto& [id, uri] : p.store().id_map()) EXPECT_NE(uri, root + "/sub/t.md");
    struct ::stat st;
    ASSERT_EQ(::lstat((p.store().fs().root() + root.substr(std::string_view("pellor:/").size())).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    p.reopen();
    ASSERT_TRUE(resource::recover_pending(p.store()).ok());
    ready();

    // A new file and a changed one are written and found, as is every
    // document forgotten with the folder.
    src.write("x.md", "# X\nokapi\n");
    src.write("sub/s.md", "# S2\nokapi\n");
    auto changed = sync("d3");
    ASSERT_TRUE(changed.ok()) << changed.error().text;
    EXPECT_TRUE(changed->file_problems.empty()) << ::testing::PrintToString(changed->file_problems);
    ready();
    EXPECT_EQ(found("okapi"), (std::vector<std::string>{"sub/s.md", "w.md", "x.md"}));
    EXPECT_TRUE(resource::remove(p.store(), "r1").ok());
    EXPECT_EQ(found("okapi"), std::vector<std::string>{});
  }
}

// A source folder that is, or lies in, a data directory (the open one, or
// any holding a service manifest), however a link reaches it, is refused at
// register with its path and the data directory's; a link changed since
// makes every later sync refused (the record left as it was) and a recovery
// leave the resource failed with that reason; once the link leads out
// again, the next sync finishes the transaction.
TEST_F(ResourceTest, ASourceInADataDirectoryIsRefused) {
  namespace fsys = std::filesystem;
  const std::string data = fsys::canonical(partition_.dir().path()).string();
  const std::string own = fsys::canonical(store().root()).string();
  ScratchDir other;
  other.write("service-manifest.json", "{}");
  other.write("partitions/x/notes.md", "# Notes\n");
  const std::string other_data = fsys::canonical(other.path()).string();
  ASSERT_TRUE(store().put_document("pellor://user/notes/n.md", "# N\n", "resource", 2).ok());
  ScratchDir links;
  auto refusal = [](const std::string& folder, const std::string& in) {
    return "source folder " + folder + " is or lies inside the halvex data directory " + in +
           "; a data directory is never synced";
  };
  const std::string inside[][2] = {
      {data, data},
      {data + "/partitions", data},
      {own, data},
      {own + "/pellor", data},
      {own + "/pellor/user/notes", data},
      {other.path(), other_data},
      {other / "partitions/x", other_data},
  };
  for (size_t i = 0; i < std::size(inside); ++i) {
    const std::string& folder = inside[i][0];
    const std::string& in = inside[i][1];
    const std::string link = links / ("to-" + std::to_string(i));
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    for (const std::string& named : {folder, link, folder + "/."}) {
      SCOPED_TRACE(named);
      auto registered = resource::register_resource(store(), spec_for("in", named));
      ASSERT_FALSE(registered.ok());
      EXPECT_EQ(registered.error(), refusal(named, in));
    }
  }
  EXPECT_FALSE(store().fs().stat(resource::record_uri("in")).ok());

  // Registered through a link that later leads into the data directory.
  const std::string link = links / "source";
  ASSERT_EQ(::symlink(src_.path().c_str(), link.c_str()), 0);
  ASSERT_TRUE(resource::register_resource(store(), spec_for("r1", link)).ok());
  ASSERT_TRUE(sync("d1", "v1").ok());
  auto lead = [&](const std::string& to) {
    fsys::remove(link);
    ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);
  };
  lead(own + "/pellor");
  const std::string before = store().fs().read(resource::record_uri("r1")).value();
  for (const char* digest : {"d1", "d2"}) {
    auto synced = sync(digest, "v2");
    ASSERT_FALSE(synced.ok()) << digest;
    EXPECT_EQ(synced.error().text, refusal(link, data));
    EXPECT_EQ(store().fs().read(resource::record_uri("r1")).value(), before);
  }
  ResourceRecord syncing = record();
  syncing.status.state = ResourceState::Syncing;
  ASSERT_TRUE(resource::write_record(store(), syncing).ok());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(resource::recover_pending(store(), options_).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[halvex] resource recovery failed: r1: " + refusal(link, data) + "\n");
  ResourceRecord failed = record();
  EXPECT_EQ(failed.status.state, ResourceState::Failed);
  EXPECT_EQ(failed.status.problems, std::vector<std::string>{refusal(link, data)});
  ASSERT_TRUE(failed.pending);
  EXPECT_EQ(failed.pending->generation, 2u);

  lead(src_.path());
  auto resumed = sync("d3", "v3");
  ASSERT_TRUE(resumed.ok()) << resumed.error().text;
  EXPECT_EQ(resumed->generation, 2u);
  EXPECT_EQ(record().status.state, ResourceState::Ready);
  for (const auto& [id, uri] : store().id_map()) EXPECT_EQ(uri.find("/pellor/"), std::string::npos) << uri;
}

TEST_F(ResourceTest, FindBySourceNamesOneRegisteredResource) {
  auto found = [&](const std::string& path) {
    auto id = resource::find_by_source(store(), path);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? id.value() : std::optional<std::string>("error");
  };
  EXPECT_EQ(found(src_.path()), std::nullopt);  // no registry yet
  ScratchDir other;
  register_dir("r2");
  register_dir("r1");
  ASSERT_TRUE(resource::register_resource(store(), spec_for("other", other.path())).ok());
  ASSERT_TRUE(store().fs().write_with_receipt("pellor://queue/resources/bad.json", "{").ok());
  EXPECT_EQ(found(src_.path()), "r1");
  EXPECT_EQ(found(other.path()), "other");
  EXPECT_EQ(found(src_.path() + "/sub"), std::nullopt);

  // A path stored in another spelling names the same directory.
  ASSERT_TRUE(resource::register_resource(store(), spec_for("r0", src_.path() + "/sub/..")).ok());
  EXPECT_EQ(found(src_.path()), "r0");
  // A resource that is not removed comes first.
  ASSERT_TRUE(resource::remove(store(), "r0").ok());
  EXPECT_EQ(found(src_.path()), "r1");
  ASSERT_TRUE(resource::remove(store(), "r1").ok());
  ASSERT_TRUE(resource::remove(store(), "r2").ok());
  EXPECT_EQ(found(src_.path()), "r0");
}

// Fails the Nth write and every later one, as a process that died there.
WriteGate crash_at(size_t n) {
  return WriteGate{[n, count = size_t{0}](std::string_view) mutable -> Status {
    return ++count >= n ? Status(err("injected crash")) : Status{};
  }};
}

// ---- recovery --------------------------------------------------------------------

TEST_F(ResourceTest, RecoveryRunsSyncingRecordsAndSkipsTheRest) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(resource::recover_pending(store(), options_).ok());  // no queue directory
  register_dir("ready");
  ASSERT_TRUE(sync("d1", "v1", "ready").ok());
  register_dir("stuck");
  ResourceRecord stuck = record("stuck");
  stuck.status.state = ResourceState::Syncing;
  ASSERT_TRUE(resource::write_record(store(), stuck).ok());
  ASSERT_TRUE(store().fs().write_with_receipt("pellor://queue/resources/sub/x.json", "{").ok());
  // A writer's leftover: no client write may take that name, so it is planted.
  std::ofstream(store().fs().root() + "/queue/resources/.halvex-1-2.tmp") << "{";
  const std::string ready_before = store().fs().read(resource::record_uri("ready")).value();
  ASSERT_TRUE(resource::recover_pending(store(), options_).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store().fs().read(resource::record_uri("ready")).value(), ready_before);
  ResourceRecord done = record("stuck");
  EXPECT_EQ(done.status.state, ResourceState::Ready);
  EXPECT_EQ(done.status.revision->generation, 1u);
  EXPECT_EQ(done.indexed_digest, "sha256:0");
}

TEST_F(ResourceTest, RecoveryGoesOnPastACorruptRecordAndAVanishedSource) {
  register_dir();
  options_.gate = crash_at(3);
  ASSERT_FALSE(sync("d1", "v1").ok());
  options_.gate = {};
  ASSERT_TRUE(store().fs().write_with_receipt("pellor://queue/resources/0.json", "{\"spec\":").ok());
  const std::string path = src_.path();
  std::filesystem::remove_all(path);

  partition_.reopen();
  ::testing::internal::CaptureStderr();
  Status recovered = resource::recover_pending(store(), options_);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  auto corrupt = contract::from_json_text<ResourceRecord>("{\"spec\":").error().text();
  EXPECT_EQ(log, "[halvex] resource recovery skipped a record: corrupt resource record "
                 "pellor://queue/resources/0.json: " + corrupt + "\n"
                 "[halvex] resource recovery failed: r1: resource source is not a directory: " + path + "\n");
  ResourceRecord r = record();
  EXPECT_EQ(r.status.state, ResourceState::Failed);
  EXPECT_EQ(r.status.problems, std::vector<std::string>{"resource source is not a directory: " + path});
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(r.pending->generation, 1u);
  // The user can still remove it.
  EXPECT_TRUE(resource::remove(store(), "r1").ok());
}

// ---- crash safety ----------------------------------------------------------------

// Files, maps and record as they compare between runs: a redone sync counts
// the documents its first attempt stored as unchanged.
std::map<std::string, std::string> comparable(PartitionScratch& p, const std::string& id) {
  auto snap = p.snapshot();
  ResourceRecord r = resource::read_record(p.store(), id).value();
  r.status.unchanged = 0;
  snap.erase("pellor/queue/resources/" + base::sha256_hex(id) + ".json");
  // The stamps name inodes and times, which differ from run to run.
  snap.erase("pellor/queue/stamps/" + base::sha256_hex(id));
  snap["record"] = contract::to_json_pretty(r);
  // Whether the lexical index says of each listed document what its file
  // holds (search trusts it without reading).
  std::string lexical;
  for (const auto& [record_id, uri] : p.store().id_map()) {
    const IndexedDocument* d = p.store().lexical().find(uri);
    auto bytes = p.store().fs().read(uri);
    std::string state = "in step";
    if (!bytes.ok()) {
      state = d == nullptr ? "in step (no file)" : "indexed without a file";
    } else if (d == nullptr) {
      state = "missing from the index";
    } else if (d->digest != base::sha256_hex(base::from_utf8_lossy(*bytes)) ||
               d->length != lexical::tokens(base::from_utf8_lossy(*bytes)).size()) {
      state = "stale";
    } else if (is_sidecar(uri) && !p.store().content_hash_known(uri, d->digest)) {
      // The open checks the index against the recorded digest.
      state = "recorded under another digest";
    }
    lexical += uri + ": " + state + "\n";
  }
  snap["lexical index"] = lexical;
  return snap;
}

class CrashTest : public ::testing::Test {
 protected:
  void write_base() {
    std::filesystem::remove_all(src_.path());
    std::filesystem::create_directories(src_.path());
    src_.write("a.md", "# A\nsee [b](sub/b.md)\n");
    src_.write("sub/b.md", "# B\n");
    src_.write("docs/gone.md", "# Gone\n");
  }
  void change() {
    src_.write("a.md", "# A2\n");
    src_.write("new/n.md", "# N\n");
    std::filesystem::remove_all(src_ / "docs");
  }
  SyncOptions options(WriteGate gate = {}) { return SyncOptions{&clock_, std::move(gate)}; }
  // Registers the base tree (and syncs it, then changes it, for a `second`
  // sync), then runs the sync under test with `gate`.
  Result<contract::ResourceSyncOutcome, base::Failure> run(PartitionScratch& p, bool second, WriteGate gate) {
    write_base();
    EXPECT_TRUE(resource::register_resource(p.store(), spec_for("r1", src_.path())).ok());
    if (second) {
      EXPECT_TRUE(resource::sync(p.store(), "r1", "d1", "v1", options()).ok());
      change();
    }
    return resource::sync(p.store(), "r1", digest(second), "v", options(std::move(gate)));
  }
  static std::string digest(bool second) { return second ? "d2" : "d1"; }
  // An agent's documents in the resource's folder, beside the source's and
  // in a folder of their own: no sync's to remove.
  std::vector<std::string> own() const {
    const std::string root = resource::index_root("r1");
    return {root + "/NOTES.md", root + "/notes/n.md"};
  }
  void write_own(PartitionScratch& p) const {
    for (const std::string& uri : own()) ASSERT_TRUE(p.store().put_document(uri, "# Own\n", "resource", 2).ok());
  }
  // Fails the first write that `at` picks and every later one, as crash_at.
  static WriteGate stop_at(std::function<bool(std::string_view what)> at) {
    return WriteGate{[at = std::move(at), stopped = false](std::string_view what) mutable -> Status {
      stopped = stopped || at(what);
      return stopped ? Status(err("injected crash")) : Status{};
    }};
  }

  base::ManualClock clock_{42};
  ScratchDir src_;
};

TEST_F(CrashTest, InterruptedSyncConvergesAfterRecovery) {
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "sync with changes" : "first sync");
    PartitionScratch reference;
    write_own(reference);
    std::vector<std::string> writes;
    ASSERT_TRUE(run(reference, second, WriteGate{[&](std::string_view what) {
                      writes.emplace_back(what);
                      return Status{};
                    }})
                    .ok());
    const auto expected = comparable(reference, "r1");
    size_t first_delete = writes.size();
    for (size_t i = 0; i < writes.size() && first_delete == writes.size(); ++i) {
      if (writes[i].starts_with("delete ")) first_delete = i;
    }
    PartitionScratch p;
    for (size_t n = 1; n <= writes.size(); ++n) {
      SCOPED_TRACE("crash before " + writes[n - 1]);
      p.wipe();
      write_own(p);
      ASSERT_FALSE(run(p, second, crash_at(n)).ok());
      p.reopen();
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(resource::recover_pending(p.store(), options()).ok());
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      // The client's next sync: unchanged once the recovery has finished the
      // transaction; a crash before the record held it left nothing pending.
      auto again = resource::sync(p.store(), "r1", digest(second), "v", options());
      ASSERT_TRUE(again.ok()) << again.error().text;
      EXPECT_EQ(again->status, n == 1 ? ResourceSyncStatus::Reindexed : ResourceSyncStatus::Unchanged);
      for (const std::string& uri : own()) EXPECT_TRUE(p.store().fs().stat(uri).ok()) << uri;
      auto got = comparable(p, "r1");
      auto want = expected;
      if (n > first_delete + 1) {
        // Once a vanished document is deleted, the redone walk summarises
        // the mirror without it, where the uninterrupted one still listed it.
        for (auto* snap : {&got, &want}) {
          for (auto& [path, text] : *snap) {
            if (is_sidecar(path)) text.clear();
          }
          // And so do the digests recorded of them.
          std::string& hashes = (*snap)["repositories/content-hashes.json"];
          auto map = contract::from_json_text<contract::Value>(hashes);
          ASSERT_TRUE(map.ok()) << hashes;
          for (auto& [uri, digest] : map->as_object()) {
            if (is_sidecar(uri)) digest = contract::Value("");
          }
          hashes = contract::to_json_compact(*map);
        }
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(CrashTest, SourceChangedBeforeRecoveryLeavesNoOrphans) {
  const std::string root = resource::index_root("r1");
  PartitionScratch reference;
  write_own(reference);
  write_base();
  std::filesystem::remove_all(src_ / "docs");
  ASSERT_TRUE(resource::register_resource(reference.store(), spec_for("r1", src_.path())).ok());
  ASSERT_TRUE(resource::sync(reference.store(), "r1", "d1", "v", options()).ok());
  auto files_of = [](PartitionScratch& p) {
    std::vector<std::string> names;
    for (const auto& [name, text] : p.snapshot()) names.push_back(name);
    return names;
  };
  const auto expected_files = files_of(reference);
  const auto expected_ids = reference.store().id_map();
  for (const std::string& uri : own()) EXPECT_TRUE(reference.store().fs().stat(uri).ok()) << uri;
  // Where the walk stores docs/gone.md: crash after it was noted, after its
  // document, after its hash, and after the first overview. The run that
  // finishes the sync (at the next start, or the client's next sync) counts
  // what it removes.
  std::vector<std::string> writes;
  {
    PartitionScratch p;
    write_own(p);
    ASSERT_TRUE(run(p, false, WriteGate{[&](std::string_view what) {
                      writes.emplace_back(what);
                      return Status{};
                    }})
                    .ok());
  }
  auto before = [&](const std::string& what) {
    return static_cast<size_t>(std::find(writes.begin(), writes.end(), what) - writes.begin()) + 1;
  };
  const std::string gone = root + "/docs/gone.md";
  const std::vector<std::pair<size_t, uint32_t>> crashes = {  // (write, documents left behind)
      {before(gone), 0},
      {before("hash " + gone), 1},
      {before(root + "/docs/.overview.md"), 1},
      {before(root + "/docs/.abstract.md"), 2}};
  PartitionScratch p;
  for (bool by_start : {true, false}) {
    for (const auto& [n, left] : crashes) {
      ASSERT_LE(n, writes.size());
      SCOPED_TRACE(std::string(by_start ? "start" : "sync") + " after a crash before " + writes[n - 1]);
      p.wipe();
      write_own(p);
      ASSERT_FALSE(run(p, false, crash_at(n)).ok());
      std::filesystem::remove_all(src_ / "docs");
      p.reopen();
      if (by_start) {
        ASSERT_TRUE(resource::recover_pending(p.store(), options()).ok());
      } else {
        auto finished = resource::sync(p.store(), "r1", "d9", "v9", options());
        ASSERT_TRUE(finished.ok()) << finished.error().text;
        EXPECT_EQ(finished->removed, left);
      }
      EXPECT_EQ(files_of(p), expected_files);
      EXPECT_EQ(p.store().id_map(), expected_ids);
    }
  }
}

// A URI noted just before the process stopped, never written, where an
// agent has since made a folder of its own: not the walk's to remove, by the
// sync that completes the transaction or by a remove.
TEST_F(CrashTest, ANotedPathThatBecameAnAgentsFolderStays) {
  for (const bool by_remove : {false, true}) {
    SCOPED_TRACE(by_remove ? "remove" : "sync");
    PartitionScratch p;
    const std::string root = resource::index_root("r1");
    const std::string gone = root + "/docs/gone.md";
    ASSERT_FALSE(run(p, false, stop_at([&](std::string_view what) { return what == gone; })).ok());
    p.reopen();
    ASSERT_FALSE(p.store().fs().stat(gone).ok());
    const std::string inside = gone + "/own.md";
    ASSERT_TRUE(p.store().put_document(inside, "# Own\n", "resource", 2).ok());
    if (by_remove) {
      auto removed = resource::remove(p.store(), "r1");
      ASSERT_TRUE(removed.ok()) << removed.error().text;
    } else {
      std::filesystem::remove_all(src_ / "docs");
      auto finished = resource::sync(p.store(), "r1", "d9", "v9", options());
      ASSERT_TRUE(finished.ok()) << finished.error().text;
      EXPECT_EQ(finished->removed, 0u);
    }
    EXPECT_TRUE(p.store().fs().stat(inside).ok());
  }
}

// A remove after a sync that stopped takes what the stopped walk wrote, and
// its notes, with the resource's documents; an agent's own documents stay.
TEST_F(CrashTest, RemoveAfterAStoppedSyncTakesWhatItsWalkWrote) {
  PartitionScratch p;
  const std::string root = resource::index_root("r1");
  write_own(p);
  // The second sync stops once its walk has written the new folder's
  // document and files, before it removes anything.
  ASSERT_FALSE(run(p, true, stop_at([](std::string_view what) { return what.starts_with("delete "); })).ok());
  p.reopen();
  for (const char* name : {"/new/n.md", "/new/.overview.md", "/new/.abstract.md"}) {
    ASSERT_TRUE(p.store().fs().stat(root + name).ok()) << name;
  }
  auto removed = resource::remove(p.store(), "r1");
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  std::vector<std::string> left;
  for (const auto& [path, text] : p.snapshot()) {
    if (path.starts_with("pellor/resources/") || path.starts_with("pellor/queue/walks/")) left.push_back(path);
  }
  const std::string mirror = "pellor/resources/" + resource::storage_name("r1");
  EXPECT_EQ(left, (std::vector<std::string>{mirror + "/NOTES.md", mirror + "/notes/n.md"}));
  std::vector<std::string> named;
  for (const auto& [id, uri] : p.store().id_map()) named.push_back(uri);
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, own());
}

// A remove cut short at each of its writes, as a process that died there,
// is finished by the next start (recover_pending) or by a second remove, to
// the partition of an uncut remove: one that never had the resource but
// for its record.
TEST_F(CrashTest, InterruptedRemoveIsFinishedByTheNextStartOrRemove) {
  ScratchDir other;
  other.write("o.md", "# O\n[a](a.md)\n");
  other.write("a.md", "# A\n");
  auto add_other = [&](PartitionScratch& p) {
    ASSERT_TRUE(resource::register_resource(p.store(), spec_for("r2", other.path())).ok());
    ASSERT_TRUE(resource::sync(p.store(), "r2", "d", "v", options()).ok());
  };
  auto set_up = [&](PartitionScratch& p) {
    ASSERT_TRUE(run(p, false, {}).ok());
    add_other(p);
  };
  const std::string record_file = "pellor/queue/resources/" + base::sha256_hex("r1") + ".json";
  // Files and maps, and what the index holds; the other resource's stamps
  // (inodes, times) left out.
  auto state = [](PartitionScratch& p) {
    auto snap = p.snapshot();
    snap.erase("pellor/queue/stamps/" + base::sha256_hex("r2"));
    std::string indexed;
    for (const IndexedDocument* d : p.store().lexical().documents()) indexed += d->uri + " " + d->digest + "\n";
    snap["lexical index"] = indexed;
    return snap;
  };
  PartitionScratch reference;
  set_up(reference);
  std::vector<std::string> writes;
  auto answer = resource::remove(reference.store(), "r1", WriteGate{[&](std::string_view what) {
                                   writes.emplace_back(what);
                                   return Status{};
                                 }});
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  const auto expected = state(reference);
  {
    PartitionScratch never;
    add_other(never);
    auto without_record = expected;
    without_record.erase(record_file);
    EXPECT_EQ(state(never), without_record);
  }
  ASSERT_GE(writes.size(), 5u);  // the record, the documents, the maps, ...
  PartitionScratch p;
  for (bool by_start : {true, false}) {
    for (size_t n = 1; n <= writes.size(); ++n) {
      SCOPED_TRACE(std::string(by_start ? "start" : "remove") + " after a crash before " + writes[n - 1]);
      p.wipe();
      set_up(p);
      const std::string synced = p.snapshot()[record_file];
      ASSERT_FALSE(resource::remove(p.store(), "r1", crash_at(n)).ok());
      p.reopen();
      if (by_start) {
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(resource::recover_pending(p.store(), options()).ok());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        if (n == 1) {
          // Nothing was begun.
          EXPECT_EQ(p.snapshot()[record_file], synced);
          continue;
        }
      } else {
        auto again = resource::remove(p.store(), "r1");
        ASSERT_TRUE(again.ok()) << again.error().text;
        EXPECT_EQ(contract::to_json_compact(again.value()), contract::to_json_compact(answer.value()));
      }
      EXPECT_EQ(state(p), expected);
    }
  }
}

// ---- source digest ---------------------------------------------------------------

std::string framed(const std::vector<std::pair<std::string, std::string>>& files) {
  base::Sha256 sha;
  for (const auto& [rel, content] : files) {
    sha.update_u64_be(rel.size());
    sha.update(rel);
    sha.update_u64_be(content.size());
    sha.update(content);
  }
  return "sha256:" + sha.finish_hex();
}

TEST(SourceDigestTest, GoldenBytes) {
  ScratchDir one;
  one.write("a.md", "x");
  const std::string golden = std::string("\0\0\0\0\0\0\0\x04" "a.md" "\0\0\0\0\0\0\0\x01" "x", 21);
  EXPECT_EQ(resource::source_digest(one.path()).value(), "sha256:" + base::sha256_hex(golden));

  ScratchDir order;
  order.write("a.md", "1");
  order.write("B.md", "2");
  order.write("docs2/a.md", "3");
  order.write("docs/z.md", "4");
  EXPECT_EQ(resource::source_digest(order.path()).value(),
            framed({{"B.md", "2"}, {"a.md", "1"}, {"docs/z.md", "4"}, {"docs2/a.md", "3"}}));
}

TEST(SourceDigestTest, WhatTheDigestCovers) {
  ScratchDir d;
  d.write("a.md", "x");
  d.write(".notes.md", "hidden");
  d.write(".github/ci.md", "ci");
  d.write("image.png", "skipped");
  for (const char* excluded : {".git", "dist", "target", "vendor", "node_modules"}) {
    d.write(std::string(excluded) + "/x.md", "excluded");
  }
  d.write("halvex-data/service-manifest.json", "{}");
  d.write("halvex-data/partitions/p/pellor/a.md", "mirror");
  ASSERT_EQ(::symlink((d / "a.md").c_str(), (d / "link.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "pipe.md").c_str(), 0644), 0);
  EXPECT_EQ(resource::source_digest(d.path()).value(),
            framed({{".github/ci.md", "ci"}, {".notes.md", "hidden"}, {"a.md", "x"}}));

  EXPECT_EQ(resource::source_digest(d / "a.md").value(), "sha256:" + base::sha256_hex("x"));
  ScratchDir empty;
  EXPECT_EQ(resource::source_digest(empty.path()).value(), "sha256:" + base::sha256_hex(""));
  auto missing = resource::source_digest(empty / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, std::string(ingest::kNotADirectory) + (empty / "nope"));
  EXPECT_EQ(missing.error().kind, base::FailureKind::Unknown);
}

}  // namespace
}  // namespace halvex
