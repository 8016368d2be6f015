// The id map's URI order: what names a URI and what lies below a folder
// stay in step with every change of an id, and survive a move.
#include "storage/id_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halvex {
namespace {

using Strings = std::vector<std::string>;

TEST(IdMap, FindsAUrisIdsAndAFoldersUrisAsChangesLeaveThem) {
  IdMap map(IdMap::Entries{{"i3", "pellor://user/notes/a.md"},
                           {"i1", "pellor://user/notes/a.md"},
                           {"i2", "pellor://user/notes/b/c.md"},
                           {"i4", "pellor://user/notes/b2.md"},
                           {"i5", "projection://memory/m1"}});
  EXPECT_EQ(map.ids_for("pellor://user/notes/a.md"), (Strings{"i1", "i3"}));
  EXPECT_EQ(map.ids_for("pellor://user/notes"), Strings{});
  // A folder's range stops at a sibling whose name only begins like it.
  EXPECT_EQ(map.uris_from("pellor://user/notes/b/"), Strings{"pellor://user/notes/b/c.md"});
  EXPECT_EQ(map.uris_from("pellor://user/notes/"),
            (Strings{"pellor://user/notes/a.md", "pellor://user/notes/b/c.md", "pellor://user/notes/b2.md"}));
  EXPECT_EQ(map.count_from("projection://"), 1u);

  // An id named anew moves to its new URI; naming it as it is changes
  // nothing.
  EXPECT_FALSE(map.name("i4", "pellor://user/notes/b2.md"));
  EXPECT_TRUE(map.name("i3", "pellor://user/notes/b/d.md"));
  EXPECT_TRUE(map.name("i6", "pellor://user/notes/b/c.md"));
  EXPECT_EQ(map.ids_for("pellor://user/notes/a.md"), Strings{"i1"});
  EXPECT_EQ(map.ids_for("pellor://user/notes/b/c.md"), (Strings{"i2", "i6"}));
  EXPECT_EQ(map.uris_from("pellor://user/notes/b/"),
            (Strings{"pellor://user/notes/b/c.md", "pellor://user/notes/b/d.md"}));

  EXPECT_TRUE(map.erase("i1"));
  EXPECT_FALSE(map.erase("i1"));
  EXPECT_FALSE(map.names("pellor://user/notes/a.md"));
  EXPECT_TRUE(map.names("pellor://user/notes/b2.md"));

  // Moved, it answers from the entries it took.
  IdMap moved = std::move(map);
  EXPECT_TRUE(moved.erase("i2"));
  EXPECT_EQ(moved.ids_for("pellor://user/notes/b/c.md"), Strings{"i6"});
  const IdMap::Entries left{{"i3", "pellor://user/notes/b/d.md"},
                            {"i4", "pellor://user/notes/b2.md"},
                            {"i5", "projection://memory/m1"},
                            {"i6", "pellor://user/notes/b/c.md"}};
  EXPECT_EQ(moved.entries(), left);
  EXPECT_EQ(moved.uris_from(""), (Strings{"pellor://user/notes/b/c.md", "pellor://user/notes/b/d.md",
                                          "pellor://user/notes/b2.md", "projection://memory/m1"}));
}

// A map large enough to be ordered in parts and merged (sizes on either side
// of a part's edge, where the machine has more than one core) answers as one
// built entry by entry.
TEST(IdMap, ALargeMapAnswersAsOneBuiltEntryByEntry) {
  for (const size_t n : {size_t{4095}, size_t{4097}, size_t{12289}, size_t{40000}}) {
    IdMap::Entries entries;
    std::map<std::string, Strings> ids_of;
    for (size_t i = 0; i < n; ++i) {
      // Ids in another order than their URIs, a few URIs named twice.
      const std::string id = "i" + std::to_string((i * 7919) % 100003);
      const std::string uri = "pellor://user/notes/d" + std::to_string(i % 97) + "/n" + std::to_string(i / 3) + ".md";
      entries.emplace(id, uri);
    }
    for (const auto& [id, uri] : entries) ids_of[uri].push_back(id);
    IdMap map(entries);
    Strings uris;
    for (const auto& [uri, ids] : ids_of) {
      uris.push_back(uri);
      ASSERT_EQ(map.ids_for(uri), ids) << n << " " << uri;
      ASSERT_TRUE(map.names(uri));
    }
    EXPECT_EQ(map.uris_from(""), uris) << n;
    EXPECT_EQ(map.count_from("pellor://user/notes/d5/"),
              static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) {
                return e.second.starts_with("pellor://user/notes/d5/");
              })));
    EXPECT_FALSE(map.names("pellor://user/notes/d5"));
  }
}

}  // namespace
}  // namespace halvex
