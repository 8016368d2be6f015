#include "ingest/ingest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "base/hash.h"
#include "convert/binary_office.h"
#include "convert/office.h"
#include "ingest/overview_files.h"
#include "ingest/resource.h"
#include "support/failing_writes.h"
#include "support/office_zip.h"
#include "support/partition_scratch.h"
#include "storage/ids.h"

namespace halvex {
namespace {

using contract::FileProblem;
using testing::PartitionScratch;
using testing::ScratchDir;

// A minimal .docx zip with a Heading1 paragraph "Plan" and a plain paragraph "Steps"; the tests
// expect it to convert to "# Plan\nSteps\n".
std::string plan_docx() {
  return office_test::make_zip(
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml",
        "<?xml version=\"1.0\"?><w:document><w:body><w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>"
        "Plan</w:t></w:r></w:p><w:p><w:r><w:t>Steps</w:t></w:r></w:p></w:body></w:document>"}});
}

// The header expected at the top of each .overview.md and .abstract.md; `n` fills both total and
// sampled entries, with none unsampled, e.g. 1 for sub/ and 3 for a root holding a.md, docs/ and
// sub/.
std::string front_matter(const std::string& dir_uri, const std::string& source, size_t n) {
  return "---\ndirectory: " + dir_uri + "\nsource:\n  kind: local\n  uri: " + source +
         "\ngenerated_by:\n  component: SemanticProcessor\n  trigger: resource_ingest\nfreshness:\n  total_entries: " +
         std::to_string(n) + "\n  sampled_entries: " + std::to_string(n) +
         "\n  unsampled_entries: 0\n  pending_child_changes: 0\n---\n";
}

class IngestTest : public ::testing::Test {
 protected:
  Result<ingest::IngestReport> ingest(const std::string& source, const std::string& storage = "res") {
    return ingest::ingest_local_dir_with_report(partition_.store(), source, storage);
  }
  std::string read(const std::string& uri) {
    // A failed read returns its error text in angle brackets rather than failing here, so a
    // mismatching EXPECT_EQ prints why the document is missing.
    auto text = partition_.store().fs().read(uri);
    return text.ok() ? text.value() : "<" + text.error().text + ">";
  }

  PartitionScratch partition_;
  ScratchDir src_;
};

// Three documents are indexed (the .docx under a .md name), while the hidden .env and the excluded
// node_modules are only reported.
TEST_F(IngestTest, DirectoryWithDocumentsHiddenAndExcludedEntries) {
  src_.write("a.md", "# Alpha\nalpha body\n");
  src_.write("docs/plan.docx", plan_docx());
  src_.write("sub/b.txt", "just text\n");
  src_.write(".env", "X=1\n");
  src_.write("node_modules/x.md", "# X\n");
  const std::string r = "pellor://resources/res";

  auto first = ingest(src_.path());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->indexed, 3u);
  EXPECT_EQ(first->unchanged, 0u);
  EXPECT_EQ(first->indexed_uris, (std::vector<std::string>{r + "/a.md", r + "/docs/plan.md", r + "/sub/b.txt"}));
  // Every directory that holds a document gets an .abstract.md and an .overview.md: three
  // directories give six sidecars, plus three documents makes the nine URIs, and the nine ids
  // checked below.
  EXPECT_EQ(first->uris, (std::vector<std::string>{r + "/.abstract.md", r + "/.overview.md", r + "/a.md",
                                                   r + "/docs/.abstract.md", r + "/docs/.overview.md",
                                                   r + "/docs/plan.md", r + "/sub/.abstract.md",
                                                   r + "/sub/.overview.md", r + "/sub/b.txt"}));
  // Here the problems and the per-file problems are the same list in the same order.
  EXPECT_EQ(first->problems, first->file_problems);
  EXPECT_EQ(first->file_problems, (std::vector<FileProblem>{{".env", "hidden", std::nullopt},
                                                            {"node_modules", "excluded_directory", std::nullopt}}));
  EXPECT_EQ(read(r + "/docs/plan.md"), "# Plan\nSteps\n");
  EXPECT_EQ(read(r + "/sub/b.txt"), "just text\n");
  // What the relation rebuild need not read back.
  auto known = [](std::initializer_list<std::string> texts) {
    std::vector<std::string> digests;
    for (const std::string& t : texts) digests.push_back(base::sha256_hex(t));
    return digests;
  };
  auto known_of = [&](const ingest::IngestReport& report) {
    std::map<std::string, std::string> out;
    for (const auto& [uri, links] : report.known) out[uri] = links.digest;
    return out;
  };
  const auto digests = known({"# Alpha\nalpha body\n", "# Plan\nSteps\n", "just text\n"});
  EXPECT_EQ(known_of(*first), (std::map<std::string, std::string>{{r + "/a.md", digests[0]},
                                                                   {r + "/docs/plan.md", digests[1]},
                                                                   {r + "/sub/b.txt", digests[2]}}));

  const std::string sub_fm = front_matter(r + "/sub", src_.path(), 1);
  // A directory's overview is its front matter, a heading naming its URI, one index line per
  // entry, then a section per entry; b.txt has no Markdown heading, so its section is its file
  // name.
  const std::string sub_overview = sub_fm + "# Overview of " + r + "/sub\n\n条目 1：子摘要见下。\n\n## b.txt";
  EXPECT_EQ(read(r + "/sub/.overview.md"), sub_overview);
  EXPECT_EQ(read(r + "/sub/.abstract.md"), sub_fm + "# Overview of " + r + "/sub\n\n条目 1：子摘要见下。\n\n");

  const std::string root_fm = front_matter(r + "/", src_.path(), 3);
  // One index line per entry of the root, three here, numbered from 1.
  const std::string index = "条目 1：子摘要见下。\n条目 2：子摘要见下。\n条目 3：子摘要见下。";
  // The root overview's sections follow entry order: a.md's heading and body, then each child
  // directory's overview heading and index, without the child's front matter.
  const std::string root_overview = root_fm + "# Overview of " + r + "\n\n" + index +
                                    "\n\n"
                                    "## Alpha\nalpha body\n"
                                    "## Overview of " + r + "/docs\n\n条目 1：子摘要见下。\n\n"
                                    "## Overview of " + r + "/sub\n\n条目 1：子摘要见下。\n";
  EXPECT_EQ(read(r + "/.overview.md"), root_overview);
  // The abstract is the overview cut after its index and blank line.
  EXPECT_EQ(read(r + "/.abstract.md"), root_fm + "# Overview of " + r + "\n\n" + index + "\n\n");

  // Documents at level 2, overviews at 1, abstracts at 0.
  const auto& ids = partition_.store().id_map();
  // Record ids come from the store's digest, the URI and a level, so each lookup below also checks
  // the level a kind of document is stored at.
  const std::string& digest = partition_.store().digest();
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids.at(ids::record_id(digest, r + "/a.md", 2)), r + "/a.md");
  EXPECT_EQ(ids.at(ids::record_id(digest, r + "/.overview.md", 1)), r + "/.overview.md");
  EXPECT_EQ(ids.at(ids::record_id(digest, r + "/sub/.abstract.md", 0)), r + "/sub/.abstract.md");

  // A second ingest of the unchanged source rewrites nothing: all three documents count as
  // unchanged and both URI lists stay the same.
  auto second = ingest(src_.path());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->indexed, 0u);
  EXPECT_EQ(second->unchanged, 3u);
  EXPECT_EQ(second->uris, first->uris);
  EXPECT_EQ(second->indexed_uris, first->indexed_uris);
  // Text files found unchanged, their mirror checked; the converted one is
  // left to be read back.
  EXPECT_EQ(known_of(*second),
            (std::map<std::string, std::string>{{r + "/a.md", digests[0]}, {r + "/sub/b.txt", digests[2]}}));
  EXPECT_EQ(read(r + "/.overview.md"), root_overview);
}

// Sidecars written during ingest must equal what build_sidecars produces from the stored mirror
// alone, both when files are written and when all are unchanged.
TEST_F(IngestTest, OverviewsMatchARebuildFromTheMirror) {
  src_.write("main.py", "import os\ndef main():\n    pass\n");
  src_.write("notes.md", "---\ntitle: t\n---\n# Notes\nbody\n## More\n");
  src_.write("docs/plan.docx", plan_docx());
  src_.write("docs/deep/lib.rs", "pub fn f() {}\n");
  const std::string r = "pellor://resources/res";
  // The list reaches two levels down, docs/ and docs/deep/, to compare nested overviews too.
  const std::vector<std::string> sidecars = {r + "/.overview.md", r + "/.abstract.md", r + "/docs/.overview.md",
                                             r + "/docs/deep/.overview.md"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "files written" : "files unchanged");
    ASSERT_TRUE(ingest(src_.path()).ok());
    std::vector<std::string> built;
    for (const auto& uri : sidecars) built.push_back(read(uri));
    ASSERT_TRUE(overview::build_sidecars(partition_.store(), r, src_.path()).ok());
    for (size_t i = 0; i < sidecars.size(); ++i) EXPECT_EQ(built[i], read(sidecars[i])) << sidecars[i];
  }
  // A Python file's section keeps only its def line inside a code fence, and notes.md drops its
  // front matter, using its heading and body.
  EXPECT_NE(read(r + "/.overview.md").find("## main.py\n\n```\ndef main():\n```\n## Notes\nbody"),
            std::string::npos);
}

// One per-file rule: `setup` lays out a fresh source, `problems` is the expected file_problems in
// order, `indexed` the expected indexed URIs.
struct FileCase {
  const char* name;
  std::function<void(const ScratchDir&)> setup;
  std::vector<FileProblem> problems;
  std::vector<std::string> indexed;  // relative to the resource's root URI
};

TEST_F(IngestTest, PerFileRules) {
  const std::string utf8_error(office::kInvalidUtf8);
  const std::string bad_docx = "PK not really";
  const std::string docx_error = office::to_markdown("bad.docx", bad_docx).error();
  // A small table whose Markdown is larger than any document is read.
  std::string tall_csv;
  for (int row = 0; row < 2800000; ++row) tall_csv += "a\n";
  const size_t tall_md = office::to_markdown("tall.csv", tall_csv)->size();
  ASSERT_GT(tall_md, ingest::kMaxBytes);
  // Truncating an empty file gives it an exact size without writing its bytes.
  auto truncated = [](const ScratchDir& d, const std::string& rel, off_t size) {
    d.write(rel, "");
    ASSERT_EQ(::truncate((d / rel).c_str(), size), 0);
  };
  const std::vector<FileCase> cases = {
      {"size limit", [&](const ScratchDir& d) {
         // A file of exactly kMaxBytes (16777216) is indexed; one byte more is refused with the
         // detail "16777217 > 16777216".
         truncated(d, "limit.txt", ingest::kMaxBytes);
         truncated(d, "over.txt", ingest::kMaxBytes + 1);
       },
       {{"over.txt", "exceeds_max_bytes", "16777217 > 16777216"}}, {"limit.txt"}},
      {"size limit of a converted file's Markdown", [&](const ScratchDir& d) { d.write("tall.csv", tall_csv); },
       {{"tall.csv", "exceeds_max_bytes", "Markdown " + std::to_string(tall_md) + " > 16777216"}}, {}},
      {"extensions are exact, a name without a dot is its own",
       [](const ScratchDir& d) {
         // Extensions match case-sensitively, so notes.MD is unsupported, and a name without a
         // dot, "md", counts as its own extension and is indexed.
         d.write("notes.MD", "x");
         d.write("md", "plain");
         d.write("image.png", "x");
       },
       {{"image.png", "unsupported_extension", std::nullopt}, {"notes.MD", "unsupported_extension", std::nullopt}},
       {"md"}},
      {"text that is not UTF-8", [](const ScratchDir& d) { d.write("bad.txt", "a\xff"); },
       {{"bad.txt", "read_failed", utf8_error}}, {}},
      {"converter failure", [&](const ScratchDir& d) { d.write("bad.docx", bad_docx); },
       {{"bad.docx", "parse_failed", docx_error}}, {}},
      {"excluded, hidden and ordinary directories",
       [](const ScratchDir& d) {
         // .cache is reported as hidden while .git is an excluded directory; "dist" is excluded
         // but "Dist" is walked, since names match exactly.
         d.write(".git/x.md", "x");
         d.write("node_modules/x.md", "x");
         d.write(".cache/x.md", "x");
         d.write("Dist/x.md", "x");
         d.write("dist/x.md", "x");
       },
       {{".cache", "hidden", std::nullopt},
        {".git", "excluded_directory", std::nullopt},
        {"dist", "excluded_directory", std::nullopt},
        {"node_modules", "excluded_directory", std::nullopt}},
       {"Dist/x.md"}},
      {"links are not followed",
       [](const ScratchDir& d) {
         // Links are reported as symlink_excluded, whether they lead to a folder or to a file, and
         // their target is indexed only by its real path.
         d.write("real/x.md", "x");
         ASSERT_EQ(::symlink((d / "real").c_str(), (d / "dirlink").c_str()), 0);
         ASSERT_EQ(::symlink((d / "real/x.md").c_str(), (d / "filelink.md").c_str()), 0);
       },
       {{"dirlink", "symlink_excluded", std::nullopt}, {"filelink.md", "symlink_excluded", std::nullopt}},
       {"real/x.md"}},
      {"a named pipe is never opened", [](const ScratchDir& d) { ASSERT_EQ(::mkfifo((d / "x.md").c_str(), 0644), 0); },
       {{"x.md", "read_failed", "open: not a regular file"}}, {}},
      {"names that make no valid URI",
       [](const ScratchDir& d) {
         // '?', '#' and a backslash in a name give an invalid URI and a read_failed problem, while
         // a/b.md is simply a nested file.
         d.write("why?.md", "q");
         d.write("a#b.md", "h");
         d.write("a\\b.md", "backslash");
         d.write("a/b.md", "slash");
       },
       {{"a#b.md", "read_failed", "invalid pellor URI: pellor://resources/res/a#b.md"},
        {"a\\b.md", "read_failed", "invalid pellor URI: pellor://resources/res/a\\b.md"},
        {"why?.md", "read_failed", "invalid pellor URI: pellor://resources/res/why?.md"}},
       {"a/b.md"}},
  };
  // All cases share the same partition and storage name, so each case must remove what it stored
  // before the next runs.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir src;
    c.setup(src);
    const std::string storage = "res";
    auto report = ingest(src.path(), storage);
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ(report->file_problems, c.problems);
    std::vector<std::string> indexed;
    for (const std::string& rel : c.indexed) indexed.push_back("pellor://resources/" + storage + "/" + rel);
    EXPECT_EQ(report->indexed_uris, indexed);
    // Each per-file problem is also counted among the report's problems.
    ASSERT_EQ(report->problems.size(), c.problems.size());
    // Each run starts from an empty mirror.
    for (const std::string& uri : report->uris) ASSERT_TRUE(partition_.store().delete_document(uri).ok());
  }
}

std::string fixture(const std::string& rel) {
  // The fixtures are read from the source tree; a missing file yields an empty string.
  std::ifstream in(std::string(HALVEX_SOURCE_DIR) + "/tests/convert/fixtures/" + rel, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string converted(const std::string& name, const std::string& bytes) {
  // Office formats and binary office formats have separate converters; a conversion error comes
  // back in angle brackets, as read() does.
  auto md = office::is_office(name) ? office::to_markdown(name, bytes) : binary_office::to_markdown(name, bytes);
  return md.ok() ? md.value() : "<" + md.error() + ">";
}

// Names differing only in a convertible extension map to one .md URI. One file keeps it and the
// others are reported as uri_collision naming the keeper, as the expected list below shows for
// each stem.
TEST_F(IngestTest, FilesSharingAUriKeepOneDocumentAndReportTheOthers) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"writer.docx", "office/plan.docx"}, {"writer.doc", "binary_office/memo.doc"},
      {"writer.odt", "office/plan.odt"},   {"writer.rtf", "office/plan.rtf"},
      {"writer.epub", "office/plan.epub"}, {"sheet.xlsx", "office/sales.xlsx"},
      {"sheet.xls", "binary_office/stock.xls"}, {"sheet.ods", "office/sales.ods"},
      {"slides.pptx", "office/deck.pptx"}, {"slides.odp", "office/deck.odp"},
      {"broken.docx", ""},                 {"broken.odt", "office/plan.odt"}};
  // broken.docx holds bytes that are no zip, so it fails to parse and cannot claim the URI that
  // broken.odt then keeps.
  for (const auto& [name, from] : files) src_.write(name, from.empty() ? "PK not really" : fixture(from));
  // The file of the same path keeps its URI, though its name sorts after.
  src_.write("report.docx", plan_docx());
  src_.write("report.md", "# Report\n");
  const std::string r = "pellor://resources/res";

  auto report = ingest(src_.path());
  ASSERT_TRUE(report.ok()) << report.error();
  // Five stems give five documents: broken, report, sheet, slides and writer.
  EXPECT_EQ(report->indexed, 5u);
  EXPECT_EQ(report->indexed_uris, (std::vector<std::string>{r + "/broken.md", r + "/report.md", r + "/sheet.md",
                                                            r + "/slides.md", r + "/writer.md"}));
  auto kept = [](const std::string& path, const std::string& by) {
    return FileProblem{path, "uri_collision", "URI kept by " + by};
  };
  // Per-file problems are sorted by path, and the failed broken.docx is reported as a parse
  // failure, not a collision.
  EXPECT_EQ(report->file_problems,
            (std::vector<FileProblem>{{"broken.docx", "parse_failed", office::to_markdown("b.docx", "PK not really").error()},
                                      kept("report.docx", "report.md"), kept("sheet.xls", "sheet.ods"),
                                      kept("sheet.xlsx", "sheet.ods"), kept("slides.pptx", "slides.odp"),
                                      kept("writer.docx", "writer.doc"), kept("writer.epub", "writer.doc"),
                                      kept("writer.odt", "writer.doc"), kept("writer.rtf", "writer.doc")}));
  EXPECT_EQ(report->problems.size(), report->file_problems.size());
  // The general problem list holds the same entries, possibly in another order.
  EXPECT_TRUE(std::is_permutation(report->problems.begin(), report->problems.end(), report->file_problems.begin()));
  EXPECT_EQ(read(r + "/writer.md"), converted("writer.doc", fixture("binary_office/memo.doc")));
  EXPECT_EQ(read(r + "/sheet.md"), converted("sheet.ods", fixture("office/sales.ods")));
  EXPECT_EQ(read(r + "/slides.md"), converted("slides.odp", fixture("office/deck.odp")));
  EXPECT_EQ(read(r + "/broken.md"), converted("broken.odt", fixture("office/plan.odt")));
  EXPECT_EQ(read(r + "/report.md"), "# Report\n");
  EXPECT_EQ(report->known.at(r + "/report.md").digest, base::sha256_hex("# Report\n"));
}

// A folder holding a service-manifest.json is taken for a data directory and skipped, at any
// depth, as backup/old shows.
TEST_F(IngestTest, DataDirectoriesAreNeverWalked) {
  src_.write("notes.md", "# Notes\n");
  src_.write("halvex-data/service-manifest.json", "{}");
  src_.write("halvex-data/partitions/p/pellor/resources/r/notes.md", "# Notes\n");
  src_.write("backup/old/service-manifest.json", "");
  src_.write("backup/old/x.md", "# X\n");
  src_.write("node_modules/service-manifest.json", "{}");
  auto report = ingest(src_.path());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->indexed_uris, std::vector<std::string>{"pellor://resources/res/notes.md"});
  EXPECT_EQ(report->file_problems, (std::vector<FileProblem>{{"backup/old", "excluded_directory", std::nullopt},
                                                             {"halvex-data", "excluded_directory", std::nullopt},
                                                             {"node_modules", "excluded_directory", std::nullopt}}));
  // A directory excluded by its name is no data directory, whatever it holds.
  EXPECT_EQ(report->data_directories, (std::vector<std::string>{"backup/old", "halvex-data"}));

  // The partitions the store's data directory holds are skipped by what
  // their folder is, with or without a manifest beside it.
  const std::string own = "partitions";
  src_.write("data/x.md", "# X\n");
  // The partition's folder is ingested both directly and through a link to it, so the skip must
  // not depend on the path that reached it.
  ASSERT_EQ(::symlink(partition_.dir().path().c_str(), (src_ / "data/root").c_str()), 0);
  for (const std::string& source : {partition_.dir().path(), src_ / "data/root"}) {
    SCOPED_TRACE(source);
    auto walked = ingest(source, "own");
    ASSERT_TRUE(walked.ok()) << walked.error();
    EXPECT_NE(std::find(walked->file_problems.begin(), walked->file_problems.end(),
                        FileProblem{own, "excluded_directory", std::nullopt}),
              walked->file_problems.end());
    EXPECT_EQ(walked->data_directories, std::vector<std::string>{own});
    // No document under the partition's pellor/ folder may be mirrored again.
    for (const std::string& uri : walked->uris) EXPECT_EQ(uri.find("/pellor/"), std::string::npos) << uri;
  }
}

// The backslash name is refused as an invalid URI, so it cannot overwrite the nested a/b.md.
TEST_F(IngestTest, BackslashNameDoesNotReplaceTheNestedFile) {
  src_.write("a/b.md", "slash");
  src_.write("a\\b.md", "backslash");
  auto report = ingest(src_.path());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(read("pellor://resources/res/a/b.md"), "slash");
}

// problem_line joins reason, path and detail with ": ", leaving out a missing detail; the lone
// byte 0xC3 is not valid UTF-8.
TEST_F(IngestTest, ProblemMessagesJoinReasonPathAndDetail) {
  src_.write("sub/.hidden.md", "x");
  src_.write("sub/bad.txt", "\xc3");
  auto report = ingest(src_.path());
  ASSERT_TRUE(report.ok()) << report.error();
  std::vector<std::string> lines;
  for (const FileProblem& p : report->problems) lines.push_back(contract::problem_line(p));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"hidden: sub/.hidden.md",
                                      "read_failed: sub/bad.txt: " + std::string(office::kInvalidUtf8)}));
}

// Ten nested folders with one document at the bottom: 1 document plus two sidecar URIs for each of
// 11 directories gives 23 URIs.
TEST_F(IngestTest, DeepDocumentOwnsTheSidecarsOfEveryAncestor) {
  std::string rel;
  for (int i = 1; i <= 10; ++i) rel += "d" + std::to_string(i) + "/";
  src_.write(rel + "x.md", "# X\n");
  auto report = ingest(src_.path());
  ASSERT_TRUE(report.ok()) << report.error();
  // The document, and two sidecar URIs for the root and each of ten levels.
  EXPECT_EQ(report->uris.size(), 1u + 2 * 11);
  std::string nine = "pellor://resources/res/d1/d2/d3/d4/d5/d6/d7/d8/d9";
  EXPECT_NE(std::find(report->uris.begin(), report->uris.end(), nine + "/.overview.md"), report->uris.end());
  // Written down to eight levels below the root only.
  EXPECT_TRUE(partition_.store().fs().read(nine.substr(0, nine.size() - 3) + "/.overview.md").ok());
  EXPECT_FALSE(partition_.store().fs().read(nine + "/.overview.md").ok());
}

// Files of a large directory are read ahead in batches on several threads;
// they are taken, reported and stored as one pass in name order takes them.
TEST_F(IngestTest, LargeDirectoryIsTakenInNameOrder) {
  // Names n000 to n299; each i with i % 7 == 3 is a .bin (43 of them), leaving 257 .md documents,
  // 258 with n150b.md.
  constexpr int kFiles = 300;  // a few batches
  std::vector<std::string> names;
  std::map<std::string, std::string> texts;  // by URI
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "n%03d.%s", i, i % 7 == 3 ? "bin" : "md");
    names.emplace_back(name);
    const std::string text = "# Note " + std::to_string(i) + "\n[next](n" + std::to_string(i + 1) + ".md)\n";
    src_.write(name, text);
    texts["pellor://resources/res/" + names.back()] = text;
  }
  // A 300 KiB document named n150b.md sorts right after n150.bin and before n151.md, so it tests a
  // large file taken in its turn.
  const std::string big(300u << 10, 'x');  // read in its turn, not ahead
  src_.write("n150b.md", big);
  texts["pellor://resources/res/n150b.md"] = big;
  for (int run = 0; run < 2; ++run) {
    auto report = ingest(src_.path());
    ASSERT_TRUE(report.ok()) << report.error();
    std::vector<FileProblem> problems;
    std::vector<std::string> indexed;
    for (const std::string& name : names) {
      if (name.ends_with(".bin")) {
        problems.push_back({name, "unsupported_extension", std::nullopt});
      } else {
        indexed.push_back("pellor://resources/res/" + name);
      }
      // n150 is one of the .bin files, so the prefix "n150." matches it whatever its extension.
      if (name.starts_with("n150.")) indexed.push_back("pellor://resources/res/n150b.md");
    }
    EXPECT_EQ(report->problems, problems);
    EXPECT_EQ(report->indexed_uris, indexed);
    // On the second run all 258 documents count as unchanged and none as indexed.
    EXPECT_EQ(report->indexed + report->unchanged, indexed.size());
    EXPECT_EQ(report->unchanged, run == 0 ? 0u : indexed.size());
    for (const std::string& uri : indexed) {
      const std::string text = read(uri);
      EXPECT_EQ(text, texts[uri]) << uri;
      if (run == 0) {
        // Digests are checked on the first run, when each document was written.
        EXPECT_EQ(report->known.at(uri).digest, base::sha256_hex(text)) << uri;
      }
    }
  }
}

// A read that throws (no memory left) on one of the threads that read a
// large directory ahead is thrown by the walk, in that file's turn; no
// thread ends the process.
TEST_F(IngestTest, AReadThatThrowsAheadIsThrownByTheWalk) {
  for (int i = 0; i < 40; ++i) src_.write("n" + std::to_string(i) + ".md", "# Note\n");
  // Files the walk's own thread reaches only after writing twenty others:
  // by then the reader threads have read them.
  testing::ThrowingCalls reads(src_ / "n3", testing::ThrowingCalls::At::Read);
  // The failure must surface as an exception from the ingest call itself, not end the process on a
  // reader thread.
  EXPECT_THROW((void)ingest(src_.path()), std::runtime_error);
}

// An empty source yields no URIs and writes no root overview.
TEST_F(IngestTest, EmptySourceWritesNothing) {
  auto report = ingest(src_.path());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_TRUE(report->uris.empty());
  EXPECT_FALSE(partition_.store().fs().read("pellor://resources/res/.overview.md").ok());
}

TEST_F(IngestTest, SourceThatIsNoDirectoryFailsTheIngest) {
  src_.write("file.md", "x");
  // A regular file and a missing path fail with the same message naming the path.
  for (const std::string& path : {src_ / "file.md", src_ / "missing"}) {
    auto report = ingest(path);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error(), "resource source is not a directory: " + path);
  }
}

TEST(IngestNames, ExtensionAndStem) {
  // office_or_text accepts a supported extension in lower case only, and a bare "md".
  EXPECT_TRUE(ingest::office_or_text("a.md"));
  EXPECT_TRUE(ingest::office_or_text("md"));
  EXPECT_TRUE(ingest::office_or_text("x.xlsb"));
  EXPECT_TRUE(ingest::office_or_text("x.csv"));
  EXPECT_FALSE(ingest::office_or_text("x.MD"));
  EXPECT_FALSE(ingest::office_or_text("x.c"));
  // office_stem drops the extension from the relative path and leaves a name without a dot as it
  // is.
  EXPECT_EQ(ingest::office_stem("docs/plan.docx", "plan.docx"), "docs/plan");
  EXPECT_EQ(ingest::office_stem("docx", "docx"), "docx");
}

}  // namespace
}  // namespace halvex
