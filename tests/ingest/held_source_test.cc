// A sync holds to the source folder it checked: every folder of its walk is
// opened from that folder's descriptor, following no link, so a link that
// changes meanwhile (the folder, or one above it, swapped for a link into
// another principal's partition) leads it nowhere else, and it never
// enters a folder of the data directory or one of its own ancestors, however
// a mount reaches them. A folder that goes while the walk reads it is named.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "ingest/ingest.h"
#include "ingest/resource.h"
#include "storage/ids.h"
#include "support/partition_scratch.h"
#include "support/scratch_dir.h"

namespace halvex {
namespace {

namespace fsys = std::filesystem;
using contract::FileProblem;
using testing::PartitionScratch;
using testing::ScratchDir;

// Another principal's note, which no sync of this principal may store.
constexpr std::string_view kPrivate = "q private salary note platypus";
constexpr std::string_view kPrivateWord = "platypus";
// The folders a source laid out like a partition holds, each with its notes.
const std::vector<std::string> kLaidOut = {"pellor/user/notes", "user/notes", "indexes", "repositories"};

// `from` mounted at `at` for as long as it lives, where the test may mount.
class BindMount {
 public:
  BindMount(const std::string& from, const std::string& at) : at_(at) {
    mounted_ = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

class HeldSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The other principal q, in the same data directory, with its note.
    ::testing::internal::CaptureStderr();
    auto q = Store::open_partition_with_bundle(p_.dir().path(), contract::PartitionKey{"app", "q", std::nullopt},
                                               std::nullopt, false);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(q.ok()) << q.error();
    q_ = std::make_unique<Store>(std::move(q).value());
    ASSERT_TRUE(q_->put_document("pellor://user/notes/private.md", std::string(kPrivate), "resource", 2).ok());
    data_ = fsys::canonical(p_.dir().path()).string();
  }

  Store& store() { return p_.store(); }

  // `n` notes in each folder of kLaidOut below `folder`; their URIs below
  // the resource `id`'s root.
  std::set<std::string> lay_out(const std::string& folder, const std::string& id, int n) {
    std::set<std::string> uris;
    for (const std::string& dir : kLaidOut) {
      for (int i = 0; i < n; ++i) {
        const std::string rel = dir + "/n" + std::to_string(i) + ".md";
        src_.write(folder + "/" + rel, "p note " + std::to_string(i) + " of " + dir + "\n");
        uris.insert(resource::index_root(id) + "/" + rel);
      }
    }
    return uris;
  }

  Status register_folder(const std::string& id, const std::string& folder) {
    contract::ResourceSpec spec;
    spec.resource_id = id;
    spec.kind = contract::ResourceKind::Directory;
    spec.source = {contract::ResourceSourceKind::Directory, folder, "sha256:0", "rev-0"};
    auto registered = resource::register_resource(store(), spec);
    if (!registered.ok()) return err(registered.error());
    return {};
  }

  // `folder` synced as the resource `id`, registered first unless it is.
  Result<resource::SyncReport, base::Failure> sync(const std::string& id, const std::string& folder,
                                                   const WriteGate& gate = {}) {
    if (!resource::read_record(store(), id).ok()) {
      if (Status registered = register_folder(id, folder); !registered.ok()) {
        return Err{base::Failure{{}, std::move(registered).error()}};
      }
    }
    resource::SyncOptions options;
    options.gate = gate;
    return resource::sync_with_report(store(), id, "sha256:1", "rev-1", options);
  }

  std::string refusal(const std::string& folder) const {
    return std::string(resource::kInDataDirectoryPrefix) + folder + std::string(resource::kInDataDirectoryMiddle) +
           data_ + std::string(resource::kInDataDirectorySuffix);
  }

  // The documents of p that hold q's note.
  std::vector<std::string> leaked() {
    std::vector<std::string> out;
    for (const auto& [id, uri] : store().id_map()) {
      auto text = store().fs().read(uri);
      if (text.ok() && text->find(kPrivateWord) != std::string::npos) out.push_back(uri);
    }
    return out;
  }

  PartitionScratch p_;
  std::unique_ptr<Store> q_;
  std::string data_;
  ScratchDir src_;
};

// The source folder, or the folder above it, swapped for a link into q's
// partition (its own folder, or its pellor/) at several moments of a long
// sync: before the sync (refused), as it begins (refused, or its walk holds
// the folder it opened), and while it walks (the folder it opened, whole).
// q's note is never stored.
TEST_F(HeldSourceTest, AFolderSwappedForALinkIsNeverFollowed) {
  struct Case {
    const char* name;
    std::string swapped;  // relative to src_
    std::string source;   // relative to src_
    std::string to;       // what the link leads to
  };
  const std::string q_root = fsys::canonical(q_->root()).string();
  const Case cases[] = {
      {"the source folder", "F", "F", q_root},
      {"the folder above it", "P", "P/pellor", q_root},
  };
  int trial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{40}, size_t{300}, size_t{700}}) {
      SCOPED_TRACE(at);
      const std::string id = "r" + std::to_string(trial++);
      const std::string swapped = src_ / c.swapped, source = src_ / c.source;
      const std::set<std::string> own = lay_out(c.source, id, 100);
      bool swapped_now = false;
      const auto swap = [&] {
        fsys::rename(swapped, swapped + ".moved");
        fsys::create_directory_symlink(c.to, swapped);
        swapped_now = true;
      };
      size_t writes = 0;
      const WriteGate gate{[&](std::string_view) -> Status {
        if (++writes == at) swap();
        return {};
      }};
      ASSERT_TRUE(register_folder(id, source).ok());
      if (at == 0) swap();
      auto synced = sync(id, source, gate);
      if (synced.ok()) {
        EXPECT_GT(at, 0u);
        const auto status = resource::status(store(), id);
        ASSERT_TRUE(status.ok()) << status.error().text;
        EXPECT_EQ(status->state, contract::ResourceState::Ready);
        EXPECT_EQ(std::set<std::string>(status->indexed_uris.begin(), status->indexed_uris.end()), own);
        EXPECT_TRUE(synced->outcome.file_problems.empty());
      } else {
        EXPECT_LE(at, 2u) << synced.error().text;
        EXPECT_EQ(synced.error().text, refusal(source));
      }
      EXPECT_EQ(leaked(), std::vector<std::string>{});
      if (swapped_now) {
        fsys::remove(swapped);
        fsys::rename(swapped + ".moved", swapped);
      }
    }
  }
}

// A mount inside a source of q's partition, of p's own pellor/ (which holds
// the mirror being written) or of the source itself (a folder below its own
// ancestor) is never walked into: each is an excluded directory, the first
// two data directories; the digest passes over the third. q's partition
// mounted as the source folder itself is refused.
TEST_F(HeldSourceTest, AMountOfADataFolderOrOfAnAncestorIsNeverEntered) {
  const std::string source = src_ / "F";
  src_.write("F/a.md", "p note a\n");
  src_.write("F/sub/b.md", "p note b\n");
  for (const char* at : {"F/other", "F/mine", "F/sub/loop", "G"}) src_.mkdir(at);
  const auto digest_before = resource::source_digest(source);
  ASSERT_TRUE(digest_before.ok()) << digest_before.error().text;
  {
    BindMount loop(source, src_ / "F/sub/loop");
    if (!loop.mounted()) GTEST_SKIP() << "no bind mount here: " << base::os_error_text(errno);
    // The digest passes over the folder below itself.
    const auto digest = resource::source_digest(source);
    ASSERT_TRUE(digest.ok()) << digest.error().text;
    EXPECT_EQ(*digest, *digest_before);
    BindMount other(q_->root(), src_ / "F/other");
    BindMount mine(store().fs().root(), src_ / "F/mine");
    BindMount as_source(q_->root(), src_ / "G");
    ASSERT_TRUE(other.mounted() && mine.mounted() && as_source.mounted());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto synced = sync("r1", source);
      ASSERT_TRUE(synced.ok()) << synced.error().text;
      EXPECT_EQ(synced->outcome.file_problems,
                (std::vector<FileProblem>{{"mine", std::string(ingest::kExcludedDirectory), std::nullopt},
                                          {"other", std::string(ingest::kExcludedDirectory), std::nullopt},
                                          {"sub/loop", std::string(ingest::kExcludedDirectory), std::nullopt}}));
      EXPECT_EQ(synced->data_directories, (std::vector<std::string>{"mine", "other"}));
      const std::string root = resource::index_root("r1");
      const auto status = resource::status(store(), "r1");
      ASSERT_TRUE(status.ok()) << status.error().text;
      EXPECT_EQ(status->indexed_uris, (std::vector<std::string>{root + "/a.md", root + "/sub/b.md"}));
    }
    auto refused = sync("r2", src_ / "G");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, refusal(src_ / "G"));
    EXPECT_EQ(leaked(), std::vector<std::string>{});
  }
}

// The folders of a source removed while the walk reads it: the sync fails
// naming the folder it could not open, and the resource's status says so.
TEST_F(HeldSourceTest, AFolderGoneMidWalkIsNamed) {
  const std::string source = src_ / "F";
  for (int i = 0; i < 10; ++i) src_.write("F/n" + std::to_string(i) + ".md", "p note\n");
  src_.write("F/a/x.md", "p note a\n");
  src_.write("F/b/y.md", "p note b\n");
  size_t writes = 0;
  const WriteGate gate{[&](std::string_view) -> Status {
    if (++writes == 5) fsys::remove_all(source);
    return {};
  }};
  auto synced = sync("r1", source, gate);
  ASSERT_FALSE(synced.ok());
  // The folders below are walked last name first.
  const std::string named = std::string(ingest::kReadFolder) + source + "/b: " + base::os_error_text(ENOENT);
  EXPECT_EQ(synced.error().text, named);
  const auto status = resource::status(store(), "r1");
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_EQ(status->state, contract::ResourceState::Failed);
  EXPECT_EQ(status->problems, std::vector<std::string>{named});
  // What the walk stored before it stopped stays where search finds it,
  // and the status counts it.
  size_t stored = 0;
  for (const auto& [id, uri] : store().id_map()) {
    if (uri.starts_with(resource::index_root("r1") + "/") && !uri.ends_with(ids::kOverviewSuffix) &&
        !uri.ends_with(ids::kAbstractSuffix) && store().lexical().find(uri) != nullptr) {
      ++stored;
    }
  }
  EXPECT_GT(stored, 0u);
  EXPECT_EQ(status->total, stored);
  EXPECT_EQ(status->indexed, stored);
}

}  // namespace
}  // namespace halvex
