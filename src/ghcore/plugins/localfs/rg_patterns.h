// How the patterns of one grep reach rg. They come on its standard input
// ("-f -", one a line), which has no length limit as arguments have. rg
// joins its patterns with a bare "|", so in a list each pattern is put in a
// group of its own, lest a flag of one reach the next or an unbalanced one
// swallow it; only a pattern that could still pair with a neighbour is first
// checked alone. In a list, a named group is given as a plain one: grep uses
// no captures, and rg refuses a name that two patterns give. A list rg
// refuses is halved until each part is accepted or is one pattern that rg
// refuses alone, whose error is the answer (the first such pattern's). The
// patterns that rg takes only alone (a nesting at its limit, which their
// group deepens) are set apart, a part each, and the rest kept together. As
// in the built-in engine, a list that would take more than kMostParts parts
// is refused with its size, once none of its patterns is refused alone.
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
inline constexpr std::string_view kRgKilledBySignal = "killed by signal ";
inline constexpr std::string_view kRgExitedWith = "exited with status ";

// Whether rg exited with 2, its status for an error (such as a pattern it
// refuses).
bool rg_exited_with_error(int wait_status);

// The error of a run that rg failed for another reason than its patterns,
// with its error output: the server's failure, not the caller's.
Error rg_failed(std::string_view rg_error);

// The error of a run that ended otherwise than rg answers: only 0 (lines
// found) and 1 (none) answer, and 2 is an error it explains (a pattern it
// refuses, told apart by its checks); any other status (101 where rg
// panicked) fails, naming the status and the first line of its error
// output. nullopt for those three, or an end by a signal (rg_died).
std::optional<Error> rg_broke(const ChildProcess& child, int wait_status);

// The error of a run that a signal we did not send ended (the kernel's
// out-of-memory killer, another process): its output may stop anywhere, so
// it answers nothing. nullopt for any other end.
std::optional<Error> rg_died(const ChildProcess& child, int wait_status);
// The error of patterns that rg refuses, with its error output: the
// caller's bad argument.
Error rg_refused(std::string_view rg_error);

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

// The pattern with each named group ("(?P<name>") made a plain one ("(?:"),
// which matches the same. As it is where that could change what it means or
// whether rg takes it: under the "x" flag (white space and comments change
// how it reads), with a name that not every rg takes, a name given twice, or
// a class or escape left open.
std::string without_group_names(std::string_view pattern);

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

  // Once rg failed the search of the whole list: parts that together hold
  // it, in order of their first patterns, each accepted by rg. Fails with
  // the error of the first pattern that rg refuses alone, if any, else with
  // the list's size once it cannot fit in kMostParts parts. nullopt when rg
  // accepts the whole list (the search failed for another reason) or is
  // gone. The checks run on nothing, several at once.
  Result<std::optional<std::vector<RgPatterns>>> split() const;

 private:
  RgPatternList(const std::string& rg_program, std::span<const std::string> patterns, bool case_insensitive)
      : rg_program_(rg_program), patterns_(patterns), case_insensitive_(case_insensitive),
        checked_alone_(patterns.size(), false) {}
  // Patterns by their place in the list, in order.
  using Indices = std::vector<size_t>;
  // The patterns as one run gets them: one alone as it is, else each as
  // `grouped_` holds it (a group is one level of nesting more, which a
  // pattern at rg's limit cannot take).
  RgPatterns part(const Indices& indices) const;
  RgPatterns grouped(size_t index) const;
  std::vector<RgPatterns> sets_of(const std::vector<Indices>& parts) const;

  struct Halving {
    std::vector<Indices> accepted;  // in order of their first patterns
    bool too_many = false;          // stopped: more than the parts allowed
  };
  // Halves the lists `pending` until rg accepts each or it is one pattern
  // that rg refuses alone: fails with the first such pattern's error. With
  // `most`, it stops (too_many) as soon as the lists accepted and left
  // cannot fit in that many parts while no pattern is found refused.
  Result<std::optional<Halving>> halve(std::vector<Indices> pending, std::optional<size_t> most) const;
  // Of the patterns that `halved` puts in no part with others, those that
  // rg refuses in a group; fails with the error of the first of them that it
  // refuses alone as well.
  Result<std::optional<Indices>> loners(const Halving& halved) const;
  Error too_large() const;

  std::string rg_program_;
  std::span<const std::string> patterns_;
  bool case_insensitive_;
  // Whether a pattern was accepted alone while the list was prepared.
  std::vector<bool> checked_alone_;
  // Each pattern as a part of several gives it: its named groups plain, in
  // a group of its own, which ends with a line feed before its ")" where
  // that ends a comment of the "x" flag.
  std::vector<std::string> grouped_;
  RgPatterns search_;
};

}  // namespace ghcore::localfs
