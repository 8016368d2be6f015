// How the patterns of one grep reach rg. They come on its standard input
// ("-f -", one a line), which has no length limit as arguments have. rg
// joins its patterns with a bare "|", so in a list each pattern is put in a
// group of its own, lest a flag of one reach the next or an unbalanced one
// swallow it; only a pattern that could still pair with a neighbour is first
// checked alone. A list rg refuses is halved until each part is accepted or
// is one pattern that rg refuses alone: the first such pattern's error is the
// answer, else the parts are searched one after another. As in the built-in
// engine, a list that would take more than kMostParts parts is refused with
// its size.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ghcore/core/fs_error.h"
#include "ghcore/plugins/localfs/process.h"

namespace ghcore::localfs {

// Texts of the rg engine.
inline constexpr std::string_view kSpawnRgFailed = "spawn rg failed: ";
inline constexpr std::string_view kWaitRgFailed = "wait rg failed: ";
inline constexpr std::string_view kRgFailed = "rg failed: ";

// Whether rg exited with 2, its status for an error (such as a pattern it
// refuses).
bool rg_exited_with_error(int wait_status);

// The error of a run that rg failed, with its error output.
Error rg_failed(std::string_view rg_error);

// Patterns as one rg run gets them: lines of its standard input, and "-e"
// arguments for those that hold a line end, which no line can carry.
struct RgPatterns {
  std::string lines;
  std::vector<std::string> args;

  void add(std::string pattern);
  // Appends the options ("-f -" for the lines, "-e" before each argument)
  // to `spec` and gives it the lines as its standard input.
  void pass_to(ProcessSpec& spec) const;
};

// What a pattern could do to its neighbours once it stands, in a group of
// its own, in an alternation of groups.
struct PatternReach {
  // A group or class left open or closed unopened, a flag group (its flags
  // reach what follows), the "x" flag (white space and comments change how
  // the rest reads) or a trailing backslash.
  bool may_pair = false;
  // Under the "x" flag and holding a "#": a comment may run to the end of
  // the pattern and take the ")" closing its group for comment text.
  bool may_end_in_comment = false;
};
PatternReach pattern_reach(std::string_view pattern);

// The patterns of one search as rg gets them.
class RgPatternList {
 public:
  // Checks alone the patterns of a list that could pair with a neighbour.
  // nullopt when the program is not found; an error, the first refused
  // pattern's as rg gives it for that pattern alone, when one is refused.
  // `patterns` must outlive the list.
  static Result<std::optional<RgPatternList>> prepare(const std::string& rg_program,
                                                      std::span<const std::string> patterns, bool case_insensitive);

  const RgPatterns& search() const { return search_; }

  // Once rg refused the search of the whole list: consecutive parts that
  // together hold it, in order, each accepted by rg; fails with the error of
  // the first pattern that rg refuses alone, if any is found, else with the
  // list's size once it cannot fit in kMostParts parts. nullopt when rg
  // accepts the whole list (the search failed for another reason), for a
  // list of one pattern, or when rg is gone. Halving runs on nothing,
  // several at once.
  Result<std::optional<std::vector<RgPatterns>>> split() const;

 private:
  RgPatternList(const std::string& rg_program, std::span<const std::string> patterns, bool case_insensitive)
      : rg_program_(rg_program), patterns_(patterns), case_insensitive_(case_insensitive),
        line_feed_(patterns.size(), false) {}
  // Patterns [begin, end) as one run gets them: one alone as it is, else
  // each in a group of its own (a group is one level of nesting more, which
  // a pattern at rg's limit cannot take).
  RgPatterns part(size_t begin, size_t end) const;
  // Patterns [first, second).
  using Range = std::pair<size_t, size_t>;
  // split() from the ranges `pending`, which rg has not checked yet; the
  // size counts only when `capped`, as the parts are then to be searched.
  Result<std::optional<std::vector<RgPatterns>>> split(std::vector<Range> pending, bool capped) const;

  std::string rg_program_;
  std::span<const std::string> patterns_;
  bool case_insensitive_;
  // Whether a pattern's group ends with a line feed before its ")", which
  // ends a comment of the "x" flag.
  std::vector<bool> line_feed_;
  RgPatterns search_;
};

}  // namespace ghcore::localfs
