// The line searcher of the built-in grep engine: a regular expression that
// never matches across a line end, run over a file's lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace ghcore::localfs {

// RE2 (linear time, so no pattern can hang a search), applied per line with
// "\n" as the line terminator: a literal line feed in the pattern is
// refused, and classes and "." never match it.
class LineMatcher {
 public:
  // The pattern, with "(?i)" in front when `case_insensitive`. The error is
  // the engine's message.
  static halvex::Result<LineMatcher, std::string> compile(std::string_view pattern, bool case_insensitive);
  // A matcher of any of the patterns, each checked alone first (the error
  // is the first one's that fails) and keeping its flags and groups to
  // itself. A list the engine cannot compile whole is halved until each
  // part compiles; one that would take more than eight parts, all held
  // while it searches, is refused with its size. An empty list is refused.
  static halvex::Result<LineMatcher, std::string> compile_any(std::span<const std::string> patterns,
                                                              bool case_insensitive);

  // How many regexes the matcher runs: 1 unless its list was split.
  size_t parts() const { return parts_.size(); }
  // Finds the first match of part `part` in `text` at or after `from`;
  // `text` holds whole lines. Answers the match's start, or npos.
  size_t find(size_t part, std::string_view text, size_t from) const;

 private:
  struct Part {
    std::shared_ptr<const re2::RE2> re;
    // Text every match starts with (empty when unknown): lines without it
    // are passed over with memmem before the regex looks at them.
    std::string prefix;
  };
  explicit LineMatcher(std::vector<Part> parts) : parts_(std::move(parts)) {}
  // Appends the parts of a matcher of any of `patterns`, each of which
  // compiles alone, given also in their `groups` and, where kept, compiled
  // alone; fails with `too_large` once `parts` would grow past the most a
  // list may take.
  static halvex::Status compile_parts(std::span<const std::string> patterns, std::span<const std::string> groups,
                                      std::span<const std::optional<Part>> alone, bool case_insensitive,
                                      const std::string& too_large, std::vector<Part>& parts);
  std::vector<Part> parts_;
};

// The literal text every match of `pattern` starts with: the plain
// characters before its first operator, when the pattern has no "|" and no
// flag group (a quantified last character is left out). Empty when unknown.
std::string required_prefix(std::string_view pattern);

// The texts the checks above answer.
inline constexpr std::string_view kLineFeedNotAllowed = "the literal \"\\n\" is not allowed in a regex";
inline constexpr std::string_view kNoPattern = "no pattern to search for";

// The most parts either engine takes a list in that does not compile
// whole: each is a regex of up to RE2's memory budget (8 MiB) held for the
// whole search here, and one more search of the tree for rg.
inline constexpr size_t kMostParts = 8;
// The refusal of a list that would take more, with its number of patterns
// and bytes.
std::string list_too_large(std::span<const std::string> patterns);
// What a grep answers before the refusal of a pattern or a list.
inline constexpr std::string_view kInvalidRegex = "Invalid regex pattern: ";

// What the searcher does with a matching line: its number (from 1) and its
// bytes without the line feed. Answer false to end the file's search.
using LineSink = std::function<bool(uint64_t line_number, std::string_view line)>;

// Searches the open file `fd` (which it does not close). A line feed ends a
// line: a file's final one starts no empty line after it. A file starting
// with a UTF-16 byte-order mark is searched as its UTF-8 transcoding (lossy),
// a UTF-8 mark is dropped, anything else is searched unchanged. The search
// stops at the first NUL byte, after the text before it (a partial last line
// included). A matching line that is not valid UTF-8 ends the search, as
// does a read error.
void search_fd(int fd, const LineMatcher& matcher, const LineSink& sink);

// The lines of the open file `fd` numbered `wanted` (ascending, from 1), read
// as search_fd reads a file (its byte-order mark sniffed, the text before
// its first NUL byte): each without its line feed, whatever bytes it holds;
// none for a number past its end or past a read that failed.
std::vector<std::optional<std::string>> lines_at(int fd, std::span<const uint64_t> wanted);

// The same search with a buffer kept from one file to the next.
class LineSearcher {
 public:
  explicit LineSearcher(const LineMatcher& matcher) : matcher_(matcher) {}
  void search(int fd, const LineSink& sink);

 private:
  // Hands `sink` the matching lines of `region` (the buffer's text from its
  // start, whole lines unless `eof`) from `start`, a line start whose number
  // is `line_no`; `line_no` then numbers the region's end. False once the
  // search stops: the sink said so, or a line is not UTF-8.
  bool search_region(std::string_view region, size_t start, bool eof, uint64_t& line_no, const LineSink& sink);

  const LineMatcher& matcher_;
  // Where each part's next match in the text searched now starts, so that
  // each part reads the text once.
  std::vector<size_t> next_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

}  // namespace ghcore::localfs
