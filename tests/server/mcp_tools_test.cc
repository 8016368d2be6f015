/*
 * Pins two MCP helpers. memory_subject turns a memory's text into a fixed subject string.
 * summarise_problems, run on what runtime::sort_problems gives, turns a sync's per-file problems
 * into one line per reason. In that output, failures keep their files and skips are only counted.
 */
#include "server/mcp_tools.h"

#include <gtest/gtest.h>

namespace halvex::server::mcp {
namespace {

using contract::FileProblem;
using contract::ResourceSyncOutcome;

// A memory's id is derived from its subject: the digest must stay the same
// across versions, or remembering a text again would no longer meet the
// memory stored before.
TEST(McpMemorySubject, IsTheContentsDigest) {
  // Pinned values. Any change to the digest or its prefix breaks these.
  EXPECT_EQ(memory_subject("use tabs"), "mcp-explicit-memory:274ce604304bf99b");
  EXPECT_EQ(memory_subject("The user prefers tabs over spaces"), "mcp-explicit-memory:366ba2cac037b9f3");
  // A trailing space changes the subject, so the text is not trimmed before it is digested.
  EXPECT_NE(memory_subject("use tabs"), memory_subject("use tabs "));
}

// The sync's problems as the runtime sorts them, then written as lines.
TEST(McpAddResourceAnswer, OneLinePerReasonEachFileOnce) {
  // `problems` is the expected lines, and `kept` the file_problems expected to remain after
  // summarising.
  struct Case {
    const char* name;
    std::vector<FileProblem> file_problems;  // problems are written from these, in this order
    std::vector<std::string> problems;
    std::vector<FileProblem> kept;
    std::vector<std::string> data_directories = {};  // as the walk found them
  };
  auto files = [](const std::string& stem, const std::string& reason, int n,
                  std::optional<std::string> detail = std::nullopt) {
    std::vector<FileProblem> out;
    for (int i = 0; i < n; ++i) out.push_back({stem + std::to_string(i) + ".txt", reason, detail});
    return out;
  };
  auto join = [](std::vector<FileProblem> a, const std::vector<FileProblem>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto paths = [](const std::vector<FileProblem>& v) {
    std::vector<std::string> out;
    for (const FileProblem& p : v) out.push_back(p.path);
    return out;
  };
  // A kept file loses its detail, because the summary line carries it.
  auto without_detail = [](std::vector<FileProblem> v) {
    for (auto& p : v) p.detail.reset();
    return v;
  };
  const std::string utf8 = "stream did not contain valid UTF-8";
  const FileProblem denied{"a/hidden: x.md", "read_failed", "Permission denied (os error 13)"};
  const FileProblem too_big{"big.txt", "exceeds_max_bytes", std::nullopt};
  const FileProblem collision{"writer.odt", "uri_collision", "writer.docx keeps pellor://resources/r/writer.md"};
  const FileProblem docx{"a.docx", "parse_failed", "not a zip archive"};
  const FileProblem xlsx{"b.xlsx", "parse_failed", "no workbook"};
  const std::string long_name = std::string(300, 'n');
  // Failure lines name at most five files then "and N more", so seven files show five and "and 2
  // more". Skipped files are only counted, with counts over 999 written with commas. The expected
  // order puts failures first, then skips from fewest to most. In the fifth case, 998 of the 999
  // excluded directories are data directories: five are named and 998 - 5 = 993 more. Paths are
  // cut to 200 characters plus an ellipsis; "sub/" takes 4 of these, leaving 196 of the long name.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"one failure each", {denied, too_big},
       {"read_failed: 1 file (Permission denied (os error 13)): a/hidden: x.md", "exceeds_max_bytes: 1 file: big.txt"},
       {without_detail({denied})[0], too_big}},
      // A detail each file has its own stays with it.
      {"many failures", join(files("latin-", "read_failed", 7, utf8), {docx, xlsx}),
       {"read_failed: 7 files (" + utf8 +
            "): latin-0.txt, latin-1.txt, latin-2.txt, latin-3.txt, latin-4.txt and 2 more",
        "parse_failed: 2 files: a.docx, b.xlsx"},
       join(files("latin-", "read_failed", 7), {docx, xlsx})},
      {"one skipped file", files("f", "hidden", 1), {"hidden: 1 file skipped"}, {}},
      {"every skip reason, failures between them",
       join(join(join(files("f", "unsupported_extension", 9412), {collision}), files("f", "hidden", 1000)),
            join(files("dir", "hidden", 2),
                 join(files("f", "excluded_directory", 999), join({too_big}, files("f", "symlink_excluded", 2))))),
       {"uri_collision: 1 file (writer.docx keeps pellor://resources/r/writer.md): writer.odt",
        "exceeds_max_bytes: 1 file: big.txt", "symlink_excluded: 2 files skipped",
        "excluded_directory: 999 directories skipped (halvex data directories: f0.txt, f1.txt, f2.txt, f3.txt, f4.txt "
        "and 993 more)",
        "hidden: 1,000 files and 2 directories skipped", "unsupported_extension: 9,412 files skipped"},
       {without_detail({collision})[0], too_big},
       paths(files("f", "excluded_directory", 998))},
      {"a data directory among the excluded ones, long paths cut",
       {{"node_modules", "excluded_directory", std::nullopt}, {"sub/.git", "excluded_directory", std::nullopt},
        {"sub/" + long_name, "excluded_directory", std::nullopt}, {long_name, "read_failed", std::nullopt}},
       {"read_failed: 1 file: " + long_name.substr(0, 200) + "\u2026",
        "excluded_directory: 3 directories skipped (halvex data directory: sub/" + long_name.substr(0, 196) +
            "\u2026)"},
       {{long_name, "read_failed", std::nullopt}},
       {"sub/" + long_name}},
  };
  // Hidden entries whose names start with "dir" are directories.
  const auto is_directory = [](const std::string& path) { return path.starts_with("dir"); };
  for (const Case& c : cases) {
    ResourceSyncOutcome outcome;
    outcome.resource_id = "resource-1";
    outcome.processed = 3;
    for (const FileProblem& p : c.file_problems) {
      // Writes each problem in "reason: path[: detail]" form as the sync's input.
      outcome.problems.push_back(p.reason + ": " + p.path + (p.detail ? ": " + *p.detail : ""));
    }
    outcome.file_problems = c.file_problems;
    // The expected outcome is a copy of the input with only problems and file_problems replaced,
    // so every other field must come through unchanged.
    ResourceSyncOutcome expected = outcome;
    expected.problems = c.problems;
    expected.file_problems = c.kept;
    EXPECT_EQ(summarise_problems(runtime::sort_problems(outcome, c.data_directories, is_directory)), expected)
        << c.name;
  }
}

}  // namespace
}  // namespace halvex::server::mcp
