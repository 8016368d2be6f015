/*
 * Tests for the partition store: opening a partition with or without providers, putting and
 * deleting documents and projections, the id and content-hash maps kept on disk, and how the
 * lexical index, the vector index and the files stay in agreement across batches, reopens, held
 * locks and symbolic links. Each StoreTest test gets a fresh directory under the system temp
 * directory, with the provider environment variables cleared so that only the bundle a test passes
 * decides what providers exist. CountingEmbedder lets tests see how many embeddings an open or a
 * put caused. Several tests capture stderr to compare the store's one-line open and reconcile
 * reports exactly.
 */
#include "storage/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "storage/ids.h"
#include "support/operation_boundary.h"
#include "support/other_programs_lock.h"

namespace halvex {
namespace {

namespace fsys = std::filesystem;
using contract::Value;

// The partition key most tests open; a second key differing only in its second field gives a
// neighbouring partition.
contract::PartitionKey app_user() { return contract::PartitionKey{"app", "user", std::nullopt}; }

// Reads a whole file as bytes; a file that cannot be opened yields an empty string, since the
// failed stream's iterator is already at its end.
std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every entry below `top`, in path order: its path, mode, size and
// modification time, and a digest of a file's bytes.
std::string tree_of(const fsys::path& top) {
  // Directory iteration order is unspecified, so entries are gathered and sorted before printing;
  // two snapshots of an unchanged tree then compare equal as strings.
  std::vector<fsys::path> entries;
  for (const auto& e : fsys::recursive_directory_iterator(top)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const fsys::path& p : entries) {
    // lstat rather than stat, so a symbolic link reports itself and not what it leads to.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The modification time carries nanoseconds, so a rewrite that keeps a file's size and bytes
    // still changes the snapshot.
    out += fsys::relative(p, top).string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
           " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // Only regular files are hashed; directories and links add their stat line alone.
    if (S_ISREG(st.st_mode)) out += " " + base::sha256_hex(slurp(p));
    out += "\n";
  }
  return out;
}

// Counts embedding calls and answers the deterministic vectors, or fails
// them all.
class CountingEmbedder final : public EmbedProvider {
 public:
  // Every call counts, failed ones included, so a test can tell an embed that was tried from one
  // that was skipped; `calls` is mutable because embed is const.
  Result<std::vector<float>, base::Failure> embed(const std::string& text) const override {
    ++calls;
    // With `down` set every call fails with this text, which the reconcile report quotes after
    // "embed: ".
    if (down) return err("provider down");
    return embed::embed(text);
  }
  uint32_t dimension() const override { return 1024; }
  mutable int calls = 0;
  bool down = false;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HALVEX_EMBED_API_BASE", "HALVEX_EMBED_API_KEY", "HALVEX_EMBED_MODEL",
                          "HALVEX_EMBED_DIMENSION", "HALVEX_LLM_API_BASE", "HALVEX_LLM_API_KEY", "HALVEX_LLM_MODEL",
                          "HALVEX_RERANK_API_BASE", "HALVEX_RERANK_API_KEY", "HALVEX_RERANK_MODEL",
                          "HALVEX_RERANK_PROVIDER", "HALVEX_PROVIDER_TIMEOUT_MS"}) {
      unsetenv(v);
    }
    // The process id and the test name keep concurrent runs and different tests apart; the
    // directory is removed first in case an earlier run left it behind.
    root_ = fsys::temp_directory_path() / ("halvex-store-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
  }
  void TearDown() override { fsys::remove_all(root_); }

  // A new embedder for every bundle: embedder_ always points at the latest one, so its count
  // covers only what happened since the most recent open. It is a raw pointer and stays valid only
  // while the shared pointer is held.
  ProviderBundle counting_bundle(bool down = false) {
    auto e = std::make_shared<CountingEmbedder>();
    e->down = down;
    embedder_ = e.get();
    return ProviderBundle{"halvex-deterministic-v1", e, nullptr, nullptr};
  }

  fsys::path root_;
  CountingEmbedder* embedder_ = nullptr;
};

// With no bundle and inference not required, the store opens with its placeholder model and keeps
// files and maps, but cannot embed.
TEST_F(StoreTest, WithoutProvidersOnlyFilesAndMaps) {
  ::testing::internal::CaptureStderr();
  auto store = Store::open_partition_with_bundle(root_.string(), app_user(), std::nullopt, false);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.ok()) << store.error();
  // A brand-new partition reports nothing recovered and nothing known.
  EXPECT_EQ(log, "[halvex] partition store open: partition=" + store->digest() + " recover=0 known=0\n");
  EXPECT_EQ(store->model_id(), "unconfigured-1024");
  EXPECT_EQ(store->dimension(), 1024u);

  auto id = store->put_document("pellor://resources/a/b.md", "hello", "resource", 2);
  ASSERT_TRUE(id.ok()) << id.error();
  // The id is derived from the partition digest, the URI and the level, so it can be recomputed
  // without the store.
  EXPECT_EQ(id.value(), ids::record_id(store->digest(), "pellor://resources/a/b.md", 2));
  const fsys::path repo = root_ / "partitions" / store->digest() / "repositories";
  // The map on disk is a JSON object from id to URI, ended by a newline.
  EXPECT_EQ(slurp(repo / "id-map.json"), "{\"" + id.value() + "\":\"pellor://resources/a/b.md\"}\n");
  EXPECT_EQ(store->fs().read("pellor://resources/a/b.md").value(), "hello");
  // Levels 0 and 1 give two ids for one URI; the same level keeps one.
  ASSERT_TRUE(store->put_document("pellor://resources/a/b.md", "hello", "resource", 0).ok());
  // Level 0 put twice: the second put reuses its id, so the map holds one id per level.
  ASSERT_TRUE(store->put_document("pellor://resources/a/b.md", "hello", "resource", 0).ok());
  EXPECT_EQ(store->id_map().size(), 2u);
  // Projections are ignored without providers.
  ASSERT_TRUE(store->upsert_search_projection("projection://memory/m", "text", "memory").ok());
  EXPECT_EQ(store->id_map().size(), 2u);
  EXPECT_EQ(store->embed("x").error().text, "embedding provider is not configured");

  // Deleting by URI drops the ids of both levels, the file, and leaves the map as an empty object.
  ASSERT_TRUE(store->delete_document("pellor://resources/a/b.md").ok());
  EXPECT_TRUE(store->id_map().empty());
  EXPECT_FALSE(store->fs().stat("pellor://resources/a/b.md").ok());
  EXPECT_EQ(slurp(repo / "id-map.json"), "{}\n");
  // No digest was ever recorded: that map is not written for the deletion.
  EXPECT_FALSE(fsys::exists(repo / "content-hashes.json"));
  // Nothing known: succeeds.
  ASSERT_TRUE(store->delete_document("pellor://resources/none.md").ok());
}

// A map grown far beyond what the partition's documents need (a gigabyte,
// sparse) is refused by its size before a byte is read, naming the file:
// the open answers at once rather than read it whole.
TEST_F(StoreTest, AMapFarLargerThanItsDocumentsNeedIsRefusedUnread) {
  std::string digest;
  {
    auto store = Store::open_partition_with_bundle(root_.string(), app_user(), std::nullopt, false);
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(store->put_document("pellor://user/notes/a.md", "hello", "resource", 2).ok());
    digest = store->digest();
  }
  const fsys::path repo = root_ / "partitions" / digest / "repositories";
  for (const char* name : {"id-map.json", "content-hashes.json"}) {
    SCOPED_TRACE(name);
    const fsys::path map = repo / name;
    // Without providers no content digest is ever recorded, so the second map may not exist yet;
    // it is created as an empty object so it can be enlarged too.
    if (!fsys::exists(map)) std::ofstream(map) << "{}\n";
    const std::string kept = slurp(map);
    // One gigabyte, 1073741824 bytes, the figure the error must quote; truncate extends the file
    // sparsely, so no gigabyte is actually written.
    constexpr off_t kHuge = off_t{1} << 30;
    ASSERT_EQ(::truncate(map.c_str(), kHuge), 0);
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_bundle(root_.string(), app_user(), std::nullopt, false);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().find(map.string() + ": larger than "), std::string::npos) << store.error();
    EXPECT_NE(store.error().find(" bytes (1073741824 bytes)"), std::string::npos) << store.error();
    // The original bytes are written back so the next map in the loop, and the final open, meet a
    // valid file.
    std::ofstream(map, std::ios::trunc) << kept;
  }
  // Once both maps are restored the open succeeds, so a refused open leaves nothing behind that
  // blocks the next.
  EXPECT_TRUE(Store::open_partition_with_bundle(root_.string(), app_user(), std::nullopt, false).ok());
}

// A batch rewrites documents the index may already hold: the file and the
// index must both end up holding the text given last, whatever the file
// held meanwhile.
TEST_F(StoreTest, BatchRewritesKeepFileAndIndexInStep) {
  ::testing::internal::CaptureStderr();
  auto store = Store::open_partition_with_bundle(root_.string(), app_user(), std::nullopt, false);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.ok()) << store.error();
  const std::string uri = "pellor://resources/r/a.md";
  // The digest the lexical index holds for the URI, or "(none)" when it has no entry; each step
  // compares it with the SHA-256 of the text just put.
  auto indexed_digest = [&] {
    const IndexedDocument* d = store->lexical().find(uri);
    return d ? d->digest : std::string("(none)");
  };
  store->begin_batch();
  ASSERT_TRUE(store->put_document(uri, "alpha beta", "resource", 2).ok());
  ASSERT_TRUE(store->end_batch().ok());
  // Changed behind the store: the same text put again restores the file.
  ASSERT_TRUE(store->fs().write(uri, "tampered").ok());
  const struct {
    const char* text;
    const char* why;
  } cases[] = {{"alpha beta", "same text"}, {"gamma", "new text"}, {"gamma", "same again"}, {"alpha beta", "back"}};
  store->begin_batch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(store->put_document(uri, c.text, "resource", 2).ok());
    EXPECT_EQ(store->fs().read(uri).value(), c.text);
    // Checked inside the batch: the index follows each put at once, not only at end_batch.
    EXPECT_EQ(indexed_digest(), base::sha256_hex(c.text));
  }
  ASSERT_TRUE(store->end_batch().ok());
  EXPECT_EQ(indexed_digest(), base::sha256_hex("alpha beta"));
  // The final entry describes "alpha beta", two words, rather than "gamma", put earlier in the
  // same batch.
  EXPECT_EQ(store->lexical().find(uri)->length, 2u);
}

TEST_F(StoreTest, DocumentsSurviveReopenAndAreSearchable) {
  std::string second_id;
  {
    auto store = Store::open_partition_with_providers(root_.string(), app_user(), counting_bundle());
    ASSERT_TRUE(store.ok()) << store.error();
    for (const char* name : {"one", "two", "three"}) {
      auto id = store->put_document(std::string("pellor://resources/") + name + ".md", std::string("text ") + name,
                                    "resource", 2);
      ASSERT_TRUE(id.ok()) << id.error();
      if (std::string(name) == "two") second_id = id.value();
    }
    // One embedding per new document.
    EXPECT_EQ(embedder_->calls, 3);
  }
  ::testing::internal::CaptureStderr();
  auto store = Store::open_partition_with_providers(root_.string(), app_user(), counting_bundle());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.ok()) << store.error();
  // The reopen recovers all three records and knows three ids.
  EXPECT_EQ(log, "[halvex] partition store open: partition=" + store->digest() + " recover=3 known=3\n");
  Value::Array query;
  // The query is exactly the embedding of "text two", converted to doubles for Value, so the
  // nearest hit must be that document.
  for (float f : embed::embed("text two")) query.emplace_back(static_cast<double>(f));
  auto hits = store->engine().search(Value::object({{"vector", Value(std::move(query))}, {"topk", uint64_t{3}}}));
  ASSERT_TRUE(hits.ok()) << hits.error();
  const Value& first = hits->find("results")->as_array().at(0);
  EXPECT_EQ(first.find("id")->as_string(), second_id);
}

// What a caller's removal took has only its entries dropped: a document
// whose file stands (one the removal never reached, or another program put
// back) stays whole, file, id, rows and vector; one whose file is gone
// goes whole, and nothing else is removed.
TEST_F(StoreTest, DroppingRemovedDocumentsTakesNoFileThatStands) {
  auto store = Store::open_partition_with_providers(root_.string(), app_user(), counting_bundle());
  ASSERT_TRUE(store.ok()) << store.error();
  const std::string stands = "pellor://user/notes/stands.md", gone = "pellor://user/notes/gone.md";
  for (const std::string& uri : {stands, gone}) {
    ASSERT_TRUE(store->put_document(uri, "text of " + uri, "resource", 2).ok());
  }
  ASSERT_TRUE(store->fs().remove(gone, false).ok());
  ASSERT_TRUE(store->drop_removed({stands, gone}).ok());
  EXPECT_EQ(store->fs().read(stands).value(), "text of " + stands);
  EXPECT_TRUE(store->lists(stands));
  EXPECT_NE(store->lexical().find(stands), nullptr);
  EXPECT_FALSE(store->lists(gone));
  EXPECT_EQ(store->lexical().find(gone), nullptr);
  // The vector index keeps only the standing document's record; the removed one's vector went with
  // its entries.
  std::vector<std::string> held = store->engine().ids().value();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, std::vector<std::string>{ids::record_id(store->digest(), stands, 2)});
  EXPECT_TRUE(store->behind().empty());
}

// Another program holds the lexical index's lock past the open's wait: a
// delete is refused before any part of the document is gone (its vector
// records, file and id), and goes through once the lock is let go.
TEST_F(StoreTest, ADeleteALockedIndexRefusesLeavesTheDocumentWhole) {
  const std::string uri = "pellor://resources/r/a.md";
  std::string id;
  std::string index;
  {
    auto store = Store::open_partition_with_providers(root_.string(), app_user(), counting_bundle());
    ASSERT_TRUE(store.ok()) << store.error();
    auto put = store->put_document(uri, "text one", "resource", 2);
    ASSERT_TRUE(put.ok()) << put.error();
    id = put.value();
    index = store->root() + "/indexes/lexical.sqlite";
  }
  // Ids of up to ten vectors nearest the embedding of "text one"; with one document stored it is
  // that id or nothing.
  auto dense_ids = [](const Store& store) {
    Value::Array query;
    for (float f : embed::embed("text one")) query.emplace_back(static_cast<double>(f));
    auto hits = store.engine().search(Value::object({{"vector", Value(std::move(query))}, {"topk", uint64_t{10}}}));
    std::vector<std::string> out;
    EXPECT_TRUE(hits.ok()) << hits.error();
    if (hits.ok()) {
      for (const Value& hit : hits->find("results")->as_array()) out.push_back(hit.find("id")->as_string());
    }
    return out;
  };
  auto open = [&] {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_providers(root_.string(), app_user(), counting_bundle());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.ok()) << store.error();
    return std::move(store).value();
  };
  {
    // The lock is held until this block ends; the open still succeeds but marks the lexical index
    // as in doubt.
    testing::OtherProgramsLock other(index);
    Store store = open();
    ASSERT_TRUE(store.lexical_in_doubt());
    const Status deleted = store.delete_document(uri);
    // The refusal names the index path and says the next operation reopens it.
    EXPECT_EQ(deleted.ok() ? "" : deleted.error(),
              "lexical index " + index +
                  ": another program holds its lock (database is locked); the operation can be retried: the next "
                  "one opens it again");
    // The refused delete kept the vector record, the file and the id.
    EXPECT_EQ(dense_ids(store), std::vector<std::string>{id});
    EXPECT_EQ(store.fs().read(uri).value(), "text one");
    EXPECT_EQ(store.id_map().count(id), 1u);
  }
  // The other program's lock was released at the end of the block, so this open finds the index
  // usable.
  Store store = open();
  ASSERT_FALSE(store.lexical_in_doubt());
  EXPECT_EQ(dense_ids(store), std::vector<std::string>{id});
  ASSERT_TRUE(store.delete_document(uri).ok());
  EXPECT_EQ(dense_ids(store), std::vector<std::string>{});
  EXPECT_FALSE(store.fs().stat(uri).ok());
  EXPECT_TRUE(store.id_map().empty());
}

// Putting the same text again embeds nothing; a changed text embeds once and replaces the recorded
// hash rather than adding an id.
TEST_F(StoreTest, ProjectionsEmbedOncePerText) {
  auto store = Store::open_partition_with_providers(root_.string(), app_user(), counting_bundle());
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->upsert_search_projection("projection://memory/m", "text", "memory").ok());
  ASSERT_TRUE(store->upsert_search_projection("projection://memory/m", "text", "memory").ok());
  EXPECT_EQ(embedder_->calls, 1);
  ASSERT_TRUE(store->upsert_search_projection("projection://memory/m", "changed", "memory").ok());
  EXPECT_EQ(embedder_->calls, 2);
  EXPECT_EQ(store->id_map().size(), 1u);
  EXPECT_TRUE(store->content_hash_known("projection://memory/m", base::sha256_hex("changed")));
  EXPECT_FALSE(store->content_hash_known("projection://memory/m", base::sha256_hex("text")));
  ASSERT_TRUE(store->delete_search_projection("projection://memory/m").ok());
  EXPECT_TRUE(store->id_map().empty());
  // Deleting the projection forgets its hash as well as its id.
  EXPECT_FALSE(store->content_hash_known("projection://memory/m", base::sha256_hex("changed")));
}

// A document whose vector is missing gets it again when the partition
// opens; an embedder that fails then does not fail the open, and the next
// open tries again.
TEST_F(StoreTest, AVectorTheOpenCannotRestoreWaitsForTheNextOpen) {
  std::string vector_dir, digest, kept, lost;
  {
    auto store = Store::open_partition_with_providers(root_.string(), app_user(), counting_bundle());
    ASSERT_TRUE(store.ok()) << store.error();
    kept = store->put_document("pellor://resources/r/kept.md", "text kept", "resource", 2).value();
    // The overview level for a file named .overview.md; its vector is the one removed below.
    lost = store->put_document("pellor://resources/r/.overview.md", "text lost", "resource", ids::kOverviewLevel).value();
    vector_dir = store->root() + "/indexes/vector";
    digest = store->digest();
  }
  {
    // The vector engine is opened directly and dropped before the store reopens, leaving a
    // document the id map knows but the vector index lacks.
    auto engine = engine_shim::Engine::open(vector_dir, Value::object({{"dimension", uint64_t{1024}}}));
    ASSERT_TRUE(engine.ok()) << engine.error();
    ASSERT_TRUE(engine->recover().ok());
    ASSERT_TRUE(engine->remove({lost}).ok());
  }
  int calls = 0;
  auto open = [&](bool down, std::string& log) {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_providers(root_.string(), app_user(), counting_bundle(down));
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.ok()) << store.error();
    // Read right after the open, so it counts only embeds the open itself made.
    calls = embedder_->calls;
    std::vector<std::string> held = store.ok() ? store->engine().ids().value() : std::vector<std::string>{};
    std::sort(held.begin(), held.end());
    return held;
  };
  const std::string opened = "[halvex] partition store open: partition=" + digest + " recover=";
  const std::string reconciled = "[halvex] vector index reconciled: partition=" + digest;
  std::string log;
  // With the embedder down the open still succeeds: one record recovered of two known, nothing
  // restored, and the report ends with the embed failure.
  EXPECT_EQ(open(true, log), std::vector<std::string>{kept});
  EXPECT_EQ(log, opened + "1 known=2\n" + reconciled +
                     " deleted=0 restored=0 projections=0 unfinished: embed: provider down\n");
  std::vector<std::string> both = {kept, lost};
  std::sort(both.begin(), both.end());
  // A working embedder restores the missing vector with a single call.
  EXPECT_EQ(open(false, log), both);
  EXPECT_EQ(log, opened + "1 known=2\n" + reconciled + " deleted=0 restored=1 projections=0\n");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(open(false, log), both);
  // Nothing is missing now, so the open reports two recovered and prints no reconcile line.
  EXPECT_EQ(log, opened + "2 known=2\n");
}

TEST_F(StoreTest, IndexFieldsAndOpenChecks) {
  std::string text;
  // 200 characters of two UTF-8 bytes each, 400 bytes.
  for (int i = 0; i < 200; ++i) text += "é";
  Value f = Store::index_fields("p-d", "id1", "pellor://resources/a/", text, "resource", 3, "text");
  // The abstract is cut to 120 characters, 240 bytes, not mid-character.
  EXPECT_EQ(f.find("abstract")->as_string().size(), 240u);  // 120 two-byte characters
  EXPECT_EQ(f.find("name")->as_string(), "");
  // A text shorter than the limit is kept whole.
  EXPECT_EQ(Store::index_fields("p", "i", "x", "abcde", "c", 0, "t").find("abstract")->as_string(), "abcde");

  // Inference required with no bundle at all: refused, naming the embedding settings.
  auto required = Store::open_partition_with_bundle(root_.string(), app_user(), std::nullopt, true);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error(),
            "inference is required but no embedding provider is configured: set config.json /embedding or "
            "HALVEX_EMBED_* before enabling --require-inference");
  // The deterministic bundle has no rerank provider, so requiring inference still fails.
  auto no_rerank = Store::open_partition_with_bundle(root_.string(), app_user(), ProviderBundle::deterministic(), true);
  ASSERT_FALSE(no_rerank.ok());
  EXPECT_EQ(no_rerank.error(),
            "inference is required but no rerank provider is configured: set config.json /rerank or "
            "HALVEX_RERANK_* before enabling --require-inference");

  { ASSERT_TRUE(Store::open_partition_with_bundle(root_.string(), app_user(), std::nullopt, false).ok()); }
  // The partition was first opened unconfigured, so its stored model differs from the requested
  // one at the same dimension and the open asks for migration.
  auto migrated = Store::open_partition_with_providers(root_.string(), app_user(), ProviderBundle::deterministic());
  ASSERT_FALSE(migrated.ok());
  EXPECT_EQ(migrated.error(),
            "vector index migration required: stored model=\"unconfigured-1024\" dimension=1024, requested "
            "model=\"halvex-deterministic-v1\" dimension=1024");
  // The failed open released the lock.
  EXPECT_TRUE(Store::open_partition_with_bundle(root_.string(), app_user(), std::nullopt, false).ok());
}

// A link at one of the directories a partition keeps, to another
// partition's same directory or to a plain one, stops the partition with an
// error that names the link, and nothing it leads to changes: at the open,
// and put there while the partition is open, at the next rebuild of its
// lexical index.
TEST_F(StoreTest, ALinkAtAPartitionDirectoryStopsThePartition) {
  const contract::PartitionKey other{"app", "other", std::nullopt};
  std::string root;
  std::string neighbour;
  for (const contract::PartitionKey& key : {app_user(), other}) {
    auto store = Store::open_partition_with_providers(root_.string(), key, ProviderBundle::deterministic());
    ASSERT_TRUE(store.ok()) << store.error();
    for (const char* name : {"river", "stone", "field"}) {
      auto id = store->put_document(std::string("pellor://resources/r/") + name + ".md", std::string("the ") + name,
                                    "resource", 2);
      ASSERT_TRUE(id.ok()) << id.error();
    }
    (key == other ? neighbour : root) = store->root();
  }
  // A plain directory outside any partition, holding a file, as the second kind of link target.
  const fsys::path plain = root_ / "plain";
  fsys::create_directories(plain);
  std::ofstream(plain / "kept.txt") << "kept";
  auto open = [&] {
    ::testing::internal::CaptureStderr();
    auto store = Store::open_partition_with_providers(root_.string(), app_user(), ProviderBundle::deterministic());
    (void)::testing::internal::GetCapturedStderr();
    return store;
  };
  // The directory set aside and a link to `target` put in its place, until
  // put back.
  auto link_at = [&](const std::string& sub, const fsys::path& target) {
    // The real directory is renamed aside, not removed, so put_back can restore it unchanged.
    fsys::rename(root + "/" + sub, root + "/" + sub + ".aside");
    fsys::create_directory_symlink(target, root + "/" + sub);
  };
  auto put_back = [&](const std::string& sub) {
    fsys::remove(root + "/" + sub);
    fsys::rename(root + "/" + sub + ".aside", root + "/" + sub);
  };
  auto refused = [&](const std::string& sub) {
    return "partition directory " + root + "/" + sub + " is a symbolic link, not followed";
  };
  // The nested indexes/vector is checked too, not only top-level directories.
  const char* subs[] = {"pellor", "indexes", "indexes/vector", "journal", "repositories", "snapshots"};
  for (const char* sub : subs) {
    for (const fsys::path& target : {fsys::path(neighbour) / sub, plain}) {
      SCOPED_TRACE(std::string("at open: ") + sub + " -> " + target.string());
      const std::string before = tree_of(target);
      link_at(sub, target);
      auto opened = open();
      EXPECT_EQ(opened.ok() ? "opened" : opened.error(), refused(sub));
      // The refusal happened before anything was written through the link.
      EXPECT_EQ(tree_of(target), before);
      put_back(sub);
    }
  }
  auto store = open();
  ASSERT_TRUE(store.ok()) << store.error();
  const std::string index = root + "/indexes/lexical.sqlite";
  // The same boundary serves every heal below.
  const auto between = testing::OperationBoundaryForTests::between();
  for (const char* sub : subs) {
    for (const fsys::path& target : {fsys::path(neighbour) / sub, plain}) {
      SCOPED_TRACE(std::string("at a rebuild: ") + sub + " -> " + target.string());
      const std::string before = tree_of(target);
      // Another program's change: the index is rebuilt before its next use.
      const timespec times[2] = {{978307200, 0}, {978307200, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
      link_at(sub, target);
      ASSERT_TRUE(store->lexical_in_doubt());
      // The rebuild checks the partition's directories again and refuses on the link, naming it.
      const Status healed = store->heal_lexical(between);
      EXPECT_EQ(healed.ok() ? "healed" : healed.error(), refused(sub));
      EXPECT_EQ(tree_of(target), before);
      put_back(sub);
      ::testing::internal::CaptureStderr();
      // With the directory back the rebuild succeeds and clears the doubt; its report is captured
      // and discarded.
      EXPECT_TRUE(store->heal_lexical(between).ok());
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(store->lexical_in_doubt());
    }
  }
  // After every refusal and heal the index still holds the three documents.
  EXPECT_EQ(store->lexical().size(), 3u);
}

}  // namespace
}  // namespace halvex
