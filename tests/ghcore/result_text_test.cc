/*
 * Checks the exact text that debug_text gives for ghcore result records and that debug_string
 * gives for single strings, by comparing each against a fixed expected string. The record cases
 * cover FileInfo, TreeEntry with an empty and a filled extra map, GrepResult with and without
 * matches, and GlobPage with and without a next token. The escape cases cover control characters,
 * NUL, combining marks, format, separator and private-use characters, and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "ghcore/core/types.h"

namespace ghcore {
namespace {

// The expected texts show the chosen mode as 420 for files and 493 for directories, that is octal
// 0644 and 0755.
FileInfo info(std::string name, uint64_t size, bool is_dir, int64_t sec, uint32_t nsec) {
  return FileInfo{std::move(name), size, is_dir ? kDirMode : kFileMode, {sec, nsec}, is_dir};
}

TEST(ResultText, Records) {
  GrepResult grep;
  // add_match also raises count, which the expected text shows as 1 and the last check reads
  // directly.
  grep.add_match("/user/notes/a.md", 3, "hello world");
  GlobPage page{{GlobEntry{"/docs/a.md", "a.md", "a.md", false}, GlobEntry{"/docs/sub", "sub", "sub", true}},
                "0123:2"};
  struct Case {
    std::string text;
    const char* expected;
  };
  // The last case shows a negative tv_sec with a near-second tv_nsec printed as given, with no
  // normalising.
  const Case cases[] = {
      {debug_text(info("a.md", 12, false, 1733900000, 5000)),
       "FileInfo { name: \"a.md\", size: 12, mode: 420, mod_time: SystemTime { tv_sec: 1733900000, tv_nsec: 5000 }, "
       "is_dir: false }"},
      {debug_text(TreeEntry{"/user/notes/sub", "sub", info("sub", 96, true, 1733900000, 0), {}}),
       "TreeEntry { path: \"/user/notes/sub\", rel_path: \"sub\", info: FileInfo { name: \"sub\", size: 96, mode: 493, "
       "mod_time: SystemTime { tv_sec: 1733900000, tv_nsec: 0 }, is_dir: true }, extra: {} }"},
      {debug_text(TreeEntry{"/a", "a", info("a", 1, false, 0, 0),
                            {{"k", halvex::contract::Value("v")}, {"n", halvex::contract::Value(1)}}}),
       "TreeEntry { path: \"/a\", rel_path: \"a\", info: FileInfo { name: \"a\", size: 1, mode: 420, "
       "mod_time: SystemTime { tv_sec: 0, tv_nsec: 0 }, is_dir: false }, "
       "extra: {\"k\": String(\"v\"), \"n\": Number(1)} }"},
      {debug_text(grep),
       "GrepResult { matches: [GrepMatch { file: \"/user/notes/a.md\", line: 3, content: \"hello world\" }], "
       "count: 1 }"},
      {debug_text(GrepResult{}), "GrepResult { matches: [], count: 0 }"},
      {debug_text(GlobPage{}), "GlobPage { entries: [], next_token: None }"},
      {debug_text(page),
       "GlobPage { entries: [GlobEntry { path: \"/docs/a.md\", rel_path: \"a.md\", name: \"a.md\", is_dir: false }, "
       "GlobEntry { path: \"/docs/sub\", rel_path: \"sub\", name: \"sub\", is_dir: true }], "
       "next_token: Some(\"0123:2\") }"},
      {debug_text(info("old", 0, false, -5, 999999999)),
       "FileInfo { name: \"old\", size: 0, mode: 420, mod_time: SystemTime { tv_sec: -5, tv_nsec: 999999999 }, "
       "is_dir: false }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  EXPECT_EQ(grep.count, 1u);
}

TEST(ResultText, StringEscapes) {
  struct Case {
    std::string in;
    std::string expected;
  };
  const Case cases[] = {
      {"a\nb", "\"a\\nb\""},
      {"\t\r\\\"'", "\"\\t\\r\\\\\\\"'\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},                // precomposed é as it is
      {"e\xCC\x81", "\"e\\u{301}\""},              // combining acute after a letter
      {"a\xC2\xA0" "b", "\"a\\u{a0}b\""},          // no-break space
      {"\x7F", "\"\\u{7f}\""},
      {"\xE2\x80\x8B", "\"\\u{200b}\""},          // zero width space (Cf)
      {"\xE2\x80\xA8", "\"\\u{2028}\""},          // line separator (Zl)
      {"\xEE\x80\x80", "\"\\u{e000}\""},          // private use (Co)
      {"a b", "\"a b\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},        // invalid UTF-8 replaced first
  };
  // The input is streamed into the failure message so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.in), c.expected) << c.in;
}

}  // namespace
}  // namespace ghcore
