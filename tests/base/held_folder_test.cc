#include "base/held_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/fd_io.h"
#include "support/scratch_dir.h"

namespace halvex::base {
namespace {

namespace fsys = std::filesystem;

// A folder held open at "data/partitions/p" (after `before`), then the
// path changed under it (`after`): what led_elsewhere names, relative to
// the scratch directory, or nothing while the path still leads to it. A
// link that leads to the held folder is no fault; the deepest link on the
// way is what a person put there, else the path itself.
TEST(LedElsewhere, NamesTheDeepestLinkOnAPathThatNoLongerLeadsToTheHeldFolder) {
  using Step = std::function<void(const testing::ScratchDir&)>;
  const auto move = [](const testing::ScratchDir& d, const std::string& from, const std::string& to) {
    fsys::rename(d / from, d / to);
  };
  const auto link = [](const testing::ScratchDir& d, const std::string& to, const std::string& at) {
    fsys::create_directory_symlink(d / to, d / at);
  };
  struct Case {
    const char* what;
    Step before, after;
    const char* named;  // nullptr: the path still leads to the held folder
  };
  const Step nothing = [](const testing::ScratchDir&) {};
  const Case cases[] = {
      {"the same folder", nothing, nothing, nullptr},
      {"reached through links that lead to it",
       [&](const auto& d) {
         move(d, "data", "data-real");
         link(d, "data-real", "data");
         move(d, "data-real/partitions/p", "held");
         link(d, "held", "data-real/partitions/p");
       },
       nothing, nullptr},
      {"the folder swapped for a link",
       nothing,
       [&](const auto& d) {
         move(d, "data/partitions/p", "aside");
         link(d, "other/partitions/p", "data/partitions/p");
       },
       "data/partitions/p"},
      {"a parent swapped for a link",
       nothing,
       [&](const auto& d) {
         move(d, "data", "aside");
         link(d, "other", "data");
       },
       "data"},
      {"the folder swapped for a link below a linked parent",
       [&](const auto& d) {
         move(d, "data", "data-real");
         link(d, "data-real", "data");
       },
       [&](const auto& d) {
         move(d, "data-real/partitions/p", "aside");
         link(d, "other/partitions/p", "data-real/partitions/p");
       },
       "data/partitions/p"},
      {"the folder swapped for another folder",
       nothing,
       [&](const auto& d) {
         move(d, "data/partitions/p", "aside");
         fsys::create_directory(d / "data/partitions/p");
       },
       "data/partitions/p"},
      {"the folder gone", nothing, [&](const auto& d) { move(d, "data/partitions/p", "aside"); },
       "data/partitions/p"},
      {"a parent gone", nothing, [&](const auto& d) { move(d, "data", "aside"); }, "data/partitions/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir d;
    d.mkdir("data/partitions/p");
    d.mkdir("other/partitions/p");
    c.before(d);
    const std::string path = d / "data/partitions/p";
    const UniqueFd held(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(held.get(), &st), 0);
    c.after(d);
    EXPECT_EQ(led_elsewhere(path, FolderIdentity::of(st)), c.named == nullptr ? "" : d / c.named);
  }
}

}  // namespace
}  // namespace halvex::base
