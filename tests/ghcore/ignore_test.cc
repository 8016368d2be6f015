/*
 * Checks the gitignore-style matcher and the filtered walk against oracle fixtures and
 * hand-written cases. rules_of builds IgnoreRules from a bar-separated string, one add_line per
 * piece, and match_name turns IgnoreRules::matched into the fixture's words so results compare as
 * text. The global excludes path is derived from an IgnoreEnv of home and XDG folders, with git
 * config files written fresh for each case. The walk tests build a tree on disk from a fixture,
 * run walk_filtered once unlimited and once at depth 1, and compare sorted lines.
 */
#include "ghcore/plugins/localfs/ignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ghcore/plugins/localfs/walk.h"
#include "support/oracle_fixture.h"
#include "support/scratch_dir.h"

namespace ghcore::localfs {
namespace {

using halvex::testing::ScratchDir;
using halvex::testing::read_oracle_fixture;

// Maps a match result to the words the fixture uses; None breaks out of the switch to the shared
// final return.
const char* match_name(IgnoreMatch m) {
  switch (m) {
    case IgnoreMatch::Ignore: return "ignore";
    case IgnoreMatch::Whitelist: return "whitelist";
    case IgnoreMatch::None: break;
  }
  return "none";
}

// Splits on '|' and adds every piece as its own line, empty ones included: "a||b" adds "a", "" and
// "b". When no bar is left, bar is npos and substr takes the rest of the string, so the last piece
// is added before the loop breaks.
IgnoreRules rules_of(const std::string& joined) {
  IgnoreRules rules;
  size_t start = 0;
  while (true) {
    const size_t bar = joined.find('|', start);
    rules.add_line(std::string_view(joined).substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return rules;
}

// An unclosed "[" is read as itself here, as git does; the crate version
// that produced the fixture drops such a line.
const std::set<std::string> kRuleDifferences = {"[", "a[", "*.["};

TEST(IgnoreRules, AgreeWithOracle) {
  for (const auto& row : read_oracle_fixture("ghcore", "ignore_rules.txt")) {
    ASSERT_EQ(row.size(), 4u);
    const IgnoreRules rules = rules_of(row[0]);
    const std::string got = match_name(rules.matched(row[1], row[2] == "d"));
    // For these rule lines the fixture says none while this matcher ignores, so both sides are
    // pinned rather than compared with each other.
    if (kRuleDifferences.count(row[0])) {
      EXPECT_EQ(row[3], "none") << row[0];
      EXPECT_EQ(got, "ignore") << row[0];
    } else {
      EXPECT_EQ(got, row[3]) << "rules " << row[0] << " path " << row[1];
    }
  }
}

TEST(IgnoreRules, LastMatchingLineWins) {
  struct Case {
    const char* rules;
    const char* path;
    bool is_dir;
    IgnoreMatch want;
  };
  const Case cases[] = {
      {"*.log|!keep.log|keep.log", "keep.log", false, IgnoreMatch::Ignore},
      {"*.log|!*.log", "a.log", false, IgnoreMatch::Whitelist},
      {"*|!*/|d/", "d", true, IgnoreMatch::Ignore},
      {"d/|!d", "d", false, IgnoreMatch::Whitelist},
      {"x\r", "x", false, IgnoreMatch::Ignore},
      {"x\u00a0", "x", false, IgnoreMatch::Ignore},  // Unicode white space is trimmed too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules_of(c.rules).matched(c.path, c.is_dir), c.want) << c.rules << " " << c.path;
  }
}

TEST(IgnoreRules, FileStopsAtALineThatIsNotUtf8) {
  ScratchDir dir;
  // "a" ends in CRLF and still matches; the byte that is not UTF-8 stops reading, so "c" after it
  // adds no rule.
  dir.write(".gitignore", "a\r\nb\n\xff\nc\n");
  IgnoreRules rules;
  rules.add_file(dir / ".gitignore");
  EXPECT_EQ(rules.matched("a", false), IgnoreMatch::Ignore);
  EXPECT_EQ(rules.matched("b", false), IgnoreMatch::Ignore);
  EXPECT_EQ(rules.matched("c", false), IgnoreMatch::None);
}

TEST(IgnoreEnv, GlobalExcludesFile) {
  ScratchDir dir;
  const std::string home = dir / "home", xdg = dir / "xdg";
  dir.mkdir("home");
  struct Case {
    const char* gitconfig;      // ~/.gitconfig, or nullptr
    const char* xdg_config;     // $XDG_CONFIG_HOME/git/config, or nullptr
    bool with_xdg;              // XDG_CONFIG_HOME set
    std::string want;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, xdg + "/git/ignore"},
      {nullptr, nullptr, false, home + "/.config/git/ignore"},
      {"[core]\n\texcludesFile = ~/my-ignore\n", nullptr, true, home + "/my-ignore"},
      {"[core]\n  EXCLUDESFILE=/abs/ignore\n", "[core]\nexcludesfile = /other\n", true, "/abs/ignore"},
      {"[user]\nname = x\n", "[core]\nexcludesfile = /other\n", true, "/other"},
  };
  for (const Case& c : cases) {
    // Both folders are cleared so config files from an earlier case cannot leak into the next.
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(xdg);
    dir.mkdir("home");
    if (c.gitconfig) dir.write("home/.gitconfig", c.gitconfig);
    if (c.xdg_config) dir.write("xdg/git/config", c.xdg_config);
    IgnoreEnv env;
    env.home = home;
    if (c.with_xdg) env.xdg_config_home = xdg;
    EXPECT_EQ(global_excludes_path(env), c.want) << (c.gitconfig ? c.gitconfig : "-");
  }
}

// Builds the tree of fixtures/ignore_tree.txt below `dir`.
void build_tree(const ScratchDir& dir) {
  // Rows are D (make a folder), F (write a file whose text spells newlines as backslash-n) and L
  // (symlink at row[1] pointing to row[2]); other kinds are skipped.
  for (const auto& row : read_oracle_fixture("ghcore", "ignore_tree.txt")) {
    const std::string& kind = row[0];
    if (kind == "D") {
      dir.mkdir(row[1]);
    } else if (kind == "F") {
      std::string content = row.size() > 2 ? row[2] : "";
      // Each pass finds the first backslash-n pair left and replaces its two characters with one
      // newline, until none remains.
      for (size_t p; (p = content.find("\\n")) != std::string::npos;) content.replace(p, 2, "\n");
      dir.write(row[1], content);
    } else if (kind == "L") {
      const std::string link = dir / row[1];
      // symlink does not create parent folders, so they are made first.
      std::filesystem::create_directories(std::filesystem::path(link).parent_path());
      ASSERT_EQ(::symlink(row[2].c_str(), link.c_str()), 0);
    }
  }
}

TEST(IgnoreWalk, AgreesWithOracle) {
  ScratchDir dir;
  build_tree(dir);
  IgnoreEnv env;
  env.home = dir / "home";
  env.xdg_config_home = dir / "xdg";
  const IgnoreRules global = global_ignore_rules(env);
  const std::string root = dir / "root";

  std::vector<std::string> want;
  // Each fixture row becomes "label kind relpath", the same shape the visitor builds below.
  for (const auto& row : read_oracle_fixture("ghcore", "ignore_walk.txt")) want.push_back(row[0] + " " + row[1] + " " + row[2]);
  std::vector<std::string> got;
  // Walks the same root twice, unlimited and at depth 1, tagging each line with the run so both
  // runs share one sorted list.
  for (auto [label, depth] : {std::pair{"all", std::optional<size_t>()}, std::pair{"depth1", std::optional<size_t>(1)}}) {
    walk_filtered(root, depth, global, [&](const FilteredWalkItem& item) {
      // The root itself, at depth 0, has no relative part to cut and is left out.
      if (item.depth == 0) return true;
      // Drops the root and the slash after it, leaving the path relative to the root.
      const std::string rel = item.path.substr(root.size() + 1);
      got.push_back(std::string(label) + " " + (item.kind == EntryKind::Dir ? "d" : "f") + " " + rel);
      return true;
    });
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(IgnoreWalk, VisitorCanStopTheWalk) {
  ScratchDir dir;
  dir.write("a/b/c.txt", "x");
  dir.write("d.txt", "x");
  size_t seen = 0;
  // The visitor returns false on its second call, so seen must stay at 2 although more entries
  // remain.
  walk_filtered(dir.path(), std::nullopt, IgnoreRules(), [&](const FilteredWalkItem&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace ghcore::localfs
