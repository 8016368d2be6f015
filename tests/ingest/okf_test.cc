/*
 * Tests the text pieces that ingest composes into sidecars. Okf renders the YAML front matter.
 * `first_section` picks the first top-level Markdown section. `skeleton::extract` keeps
 * declaration lines of code files, cut at 4000 bytes. `compose_overview` and `compose_abstract`
 * assemble a directory's overview from its entries. A fixture writes files into a scratch
 * partition and runs `build_sidecars` end to end, then reads the `.overview.md` files it produced.
 */
#include "ingest/okf.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/text.h"
#include "ingest/overview_files.h"
#include "ingest/skeleton.h"
#include "support/partition_scratch.h"

namespace halvex {
namespace {

using testing::PartitionScratch;
using testing::ScratchDir;

TEST(OkfTest, RendersFourteenLines) {
  // The four freshness numbers render in order as total, sampled, unsampled and pending child
  // changes.
  Okf okf{"pellor://resources/r/", {"local", "/src"}, {"SemanticProcessor", "resource_ingest"}, {3, 3, 0, 0}};
  EXPECT_EQ(okf.render(),
            "---\n"
            "directory: pellor://resources/r/\n"
            "source:\n"
            "  kind: local\n"
            "  uri: /src\n"
            "generated_by:\n"
            "  component: SemanticProcessor\n"
            "  trigger: resource_ingest\n"
            "freshness:\n"
            "  total_entries: 3\n"
            "  sampled_entries: 3\n"
            "  unsampled_entries: 0\n"
            "  pending_child_changes: 0\n"
            "---\n");
}

TEST(FirstSectionTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> section;
  };
  // A section starts at a line beginning "# " and ends at the next "#" or "##" heading, while
  // deeper headings and "#tag" stay inside. CRLF becomes LF and a final line feed is added. When
  // "---" lines occur, only what follows the second one is searched, as the "# Front" and "#
  // Second" cases show. Text with no such heading gives nullopt.
  const Case cases[] = {
      {"# A\nbody\n", "# A\nbody\n"},
      {"intro\n# A\r\nbody\r\n# B\n", "# A\nbody\n"},
      {"# A\ntext\n## Sub\nmore\n", "# A\ntext\n"},
      {"# A\n### deep\n#tag\n", "# A\n### deep\n#tag\n"},
      {"---\ntitle: x\n---\n# After\nbody", "# After\nbody\n"},
      // The body runs from the second "---" line to the third.
      {"---\n---\n# Second\n---\n# Third\n", "# Second\n"},
      {"# Front\n---\nx\n---\n# B\n", "# B\n"},
      {"no heading\n#nospace\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(overview::first_section(c.text), c.section);
  }
}

TEST(SkeletonTest, ExtractTable) {
  struct Case {
    const char* text;
    const char* skeleton;
  };
  // Declaration lines indented by at most four bytes are kept with trailing white space trimmed,
  // so the five-space "def g" is dropped; text with no declaration gives an empty skeleton.
  const Case cases[] = {
      {"    def f():\n     def g():\n", "    def f():\n"},
      {"type T struct {\ntype U = int\n", "type T struct {\n"},
      {"pub fn a() {  \n\tfn b()\nlet x = 1;\n", "pub fn a() {\n\tfn b()\n"},
      {"class A:\nasync def b():\nexport function c() {}\ninterface D {}\n",
       "class A:\nasync def b():\nexport function c() {}\ninterface D {}\n"},
      {"x = 1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(skeleton::extract(c.text), c.skeleton);
  }
}

// Indentation is measured in bytes of Unicode white space, as a trimmed
// line tells it: random lines of every kind of indentation (non-ASCII white
// space, invalid bytes, CR) and near-miss declarations must give what the
// plain reading of each line gives.
TEST(SkeletonTest, IndentationAsTheTrimmedLineTellsIt) {
  // A reference model of extract: the indent is the byte count trim_start removes, lines over four
  // bytes of indent or without a known declaration start are skipped, and kept lines are trimmed
  // at the end.
  const auto plain = [](std::string_view text) {
    std::string out;
    skeleton::for_each_line(text, [&](std::string_view line) {
      const std::string_view rest = base::trim_start(line);
      if (line.size() - rest.size() > 4) return;
      bool declaration = rest.starts_with("type ") && rest.find(" struct {") != std::string_view::npos;
      for (const char* start : {"def ", "async def ", "class ", "pub fn ", "pub async fn ", "fn ", "async fn ",
                                "impl ", "trait ", "pub struct ", "struct ", "enum ", "func ", "interface ",
                                "export function ", "export interface "}) {
        declaration = declaration || rest.starts_with(start);
      }
      if (!declaration) return;
      out += base::trim_end(line);
      out += '\n';
    });
    return out;
  };
  // Multi-byte white space makes the byte count matter: U+3000 is three bytes in UTF-8, so one
  // fits the limit but two (six bytes) exceed it.
  const std::vector<std::string> indents = {"", " ", "  ", "    ", "     ", "\t", "\t\t\t\t\t", "\u3000",
                                            "\u00a0\u00a0", " \u2002", "\u3000\u3000", "\xff", "\r", "\x0b"};
  const std::vector<std::string> starts = {"def f():", "class A", "fn x", "func y", "type T struct {", "type U",
                                           "async fn z", "pub struct S", "enum E", "defx", "x = 1", "", "impl T"};
  // A fixed-seed xorshift generator, so every run tests the same 500 texts.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  const auto next = [&]() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 500; ++round) {
    std::string text;
    // Up to eleven lines, each with two random indents and a random start; one line in four ends
    // with two spaces and CRLF, which must be trimmed.
    for (size_t k = next() % 12; k > 0; --k) {
      text += indents[next() % indents.size()] + indents[next() % indents.size()] + starts[next() % starts.size()];
      text += next() % 4 == 0 ? "  \r\n" : "\n";
    }
    EXPECT_EQ(skeleton::extract(text), plain(text)) << base::debug_quote(text);
  }
}

TEST(SkeletonTest, CutAtFourThousandBytesOnACharacterBoundary) {
  std::string ascii;
  while (ascii.size() < 5000) ascii += "fn f() {}\n";
  std::string cut = skeleton::extract(ascii);
  // Each "fn f() {}\n" is 10 bytes, so the 4000-byte cut falls exactly after the 400th line.
  EXPECT_EQ(cut.size(), 4000u);
  EXPECT_EQ(cut, ascii.substr(0, 4000));

  // A line whose "é" straddles the limit loses the whole character.
  const std::string filler = "fn " + std::string(3992, 'a') + "\n";  // 3996 bytes
  EXPECT_EQ(skeleton::extract(filler + "fn é\n"), filler + "fn ");
}

TEST(SkeletonTest, CodeExtensions) {
  // The bare name "py" counts as code, while matching is case-sensitive and ".hpp" is not listed.
  for (const char* name : {"a.c", "a.h", "a.py", "a.rs", "a.go", "a.ts", "a.js", "a.cpp", "a.java", "py"}) {
    EXPECT_TRUE(skeleton::is_code(name)) << name;
  }
  for (const char* name : {"a.md", "a.PY", "a.hpp", "a.txt"}) EXPECT_FALSE(skeleton::is_code(name)) << name;
}

// Writes files straight into a scratch partition's store, then builds the sidecars for the root
// with "/src" as the source.
class SidecarTest : public ::testing::Test {
 protected:
  // Builds the sidecars of a mirror whose files are written directly.
  void build(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, text] : files) {
      ASSERT_TRUE(partition_.store().fs().write_with_receipt(root_ + "/" + rel, text).ok());
    }
    auto built = overview::build_sidecars(partition_.store(), root_, "/src");
    ASSERT_TRUE(built.ok()) << built.error();
  }
  // Gives nullopt when the file is absent, so tests can check that no sidecar was written.
  std::optional<std::string> read(const std::string& rel) {
    auto text = partition_.store().fs().read(root_ + "/" + rel);
    if (!text.ok()) return std::nullopt;
    return text.value();
  }

  PartitionScratch partition_;
  const std::string root_ = "pellor://resources/r";
};

TEST_F(SidecarTest, CodeFileEntryHoldsItsSkeletonInAFence) {
  build({{"x/main.py", "import os\ndef main():\n    pass\n"}, {"x/empty.rs", "let x = 1;\n"}});
  std::string overview = read("x/.overview.md").value();
  // Keeps what follows the second entry line, that is the entry sections themselves.
  std::string sections = overview.substr(overview.find("条目 2：子摘要见下。\n\n") + std::string("条目 2：子摘要见下。\n\n").size());
  // Entries come in name order; a code file gets a fenced skeleton, left empty when the file has
  // no declaration.
  EXPECT_EQ(sections, "## empty.rs\n\n```\n```\n## main.py\n\n```\ndef main():\n```");
}

// Nine nested directories, d1 to d9, each gets an overview except d9, which is too deep; its
// parent d8 lists it by name only. Directory a, which holds only a hidden file, gets none and is
// listed in the top overview by name, while d1 appears under its own overview heading.
TEST_F(SidecarTest, HiddenOnlyAndTooDeepDirectoriesAreListedByName) {
  std::string deep;
  for (int i = 1; i <= 9; ++i) deep += "d" + std::to_string(i) + "/";
  build({{"a/.hidden.md", "# H\n"}, {deep + "x.md", "# X\n"}});
  EXPECT_FALSE(read("a/.overview.md"));
  EXPECT_FALSE(read(deep + ".overview.md"));
  // Drops the trailing "d9/" (three bytes) to reach the eighth level.
  std::string eight = deep.substr(0, deep.size() - 3);
  std::string parent = read(eight + ".overview.md").value();
  EXPECT_NE(parent.find("条目 1：子摘要见下。\n\n## d9"), std::string::npos) << parent;
  std::string top = read(".overview.md").value();
  EXPECT_NE(top.find("\n\n## a\n## Overview of " + root_ + "/d1\n"), std::string::npos) << top;
}

TEST(ComposeTest, AbstractOfThreeEntries) {
  std::string fm = "---\nx: 1\n---\n";
  // The trailing slash of the directory URI is dropped from the heading. One numbered entry line
  // is written per entry, each entry's "# " heading becomes "## ", and entries are joined by line
  // feeds with no final one.
  std::string overview = overview::compose_overview(fm, "pellor://resources/r/d/", {"# A\n", "# B\nb\n", "# C"});
  EXPECT_EQ(overview, fm +
                          "# Overview of pellor://resources/r/d\n\n"
                          "条目 1：子摘要见下。\n条目 2：子摘要见下。\n条目 3：子摘要见下。\n\n"
                          "## A\n## B\nb\n## C");
  // The abstract is the overview cut after the entry lines and the blank line that follows them.
  EXPECT_EQ(overview::compose_abstract(fm, overview),
            fm + "# Overview of pellor://resources/r/d\n\n条目 1：子摘要见下。\n条目 2：子摘要见下。\n条目 3：子摘要见下。\n\n");
}

TEST(ComposeTest, EntryLinesAndHeadingsInTheOverview) {
  // (entry, what the overview holds of it)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "a"},
      {"a\n", "a"},
      {"a\n\n", "a\n"},
      {"a\r\nb", "a\nb"},
      {"a\r", "a\r"},
      {"\r\n", ""},
      {"x\r\r\n", "x\r"},
      {"# x\n# y", "## x\n## y"},
      {"#\n# \n#x\n ## y\n", "#\n## \n#x\n ## y"},
      {"# t\r\n\r\n## u\r\n", "## t\n\n## u"},
      {"a\n# b\r\nc # d\n", "a\n## b\nc # d"},
  };
  const std::string head = "# Overview of pellor://resources/r/d\n\n条目 1：子摘要见下。\n\n";
  for (const auto& [entry, held] : cases) {
    EXPECT_EQ(overview::compose_overview("", "pellor://resources/r/d", {entry}), head + held) << entry;
  }
}

}  // namespace
}  // namespace halvex
