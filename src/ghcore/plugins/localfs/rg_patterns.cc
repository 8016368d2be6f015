#include "ghcore/plugins/localfs/rg_patterns.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"
#include "base/text.h"
#include "ghcore/plugins/localfs/line_search.h"

namespace ghcore::localfs {
namespace {

// The target of the runs that only check patterns: rg reads nothing.
constexpr const char* kNothingToSearch = "/dev/null";
// How many of those runs go at once.
constexpr size_t kChecksAtOnce = 8;

// What rg answers to each set searched on nothing: nullopt where it accepts
// the set's patterns, else its error output. nullopt for the whole when the
// program is not found.
using Verdicts = std::vector<std::optional<std::string>>;
Result<std::optional<Verdicts>> check(const std::string& rg_program, std::span<const RgPatterns> sets,
                                      bool case_insensitive) {
  Verdicts verdicts;
  verdicts.reserve(sets.size());
  for (size_t first = 0; first < sets.size(); first += kChecksAtOnce) {
    const size_t end = std::min(sets.size(), first + kChecksAtOnce);
    std::vector<ChildProcess> running;  // killed and reaped if left early
    running.reserve(end - first);
    for (size_t i = first; i < end; ++i) {
      ProcessSpec spec;
      spec.program = rg_program;
      spec.args = {"--quiet", "--no-messages", "--no-config"};
      if (case_insensitive) spec.args.push_back("-i");
      sets[i].pass_to(spec);
      spec.args.insert(spec.args.end(), {"--", kNothingToSearch});
      spec.cwd = "/";
      auto spawned = ChildProcess::spawn(spec);
      if (!spawned.ok()) {
        if (spawned.error() == ENOENT) return std::optional<Verdicts>();
        return fail(Error::invalid_operation(std::string(kSpawnRgFailed) +
                                             halvex::base::os_error_text(spawned.error())));
      }
      running.push_back(std::move(spawned).value());
    }
    for (ChildProcess& child : running) {
      child.read_lines([](std::string_view) { return true; });
      auto status = child.wait();
      if (!status.ok()) {
        return fail(Error::invalid_operation(std::string(kWaitRgFailed) +
                                             halvex::base::os_error_text(status.error())));
      }
      verdicts.push_back(rg_exited_with_error(status.value()) ? std::optional(child.stderr_bytes()) : std::nullopt);
    }
  }
  return std::optional(std::move(verdicts));
}

// Skips the escape at `i` (a backslash) with what it names in braces; false
// when the pattern ends inside it.
bool skip_escape(std::string_view p, size_t& i) {
  if (i + 1 >= p.size()) return false;
  if (std::string_view("pPxuU").find(p[i + 1]) != std::string_view::npos && i + 2 < p.size() && p[i + 2] == '{') {
    const size_t close = p.find('}', i + 3);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    return true;
  }
  i += 2;
  return true;
}

// Skips the class opening at `i`, with the classes nested in it; false when
// it is left open.
bool skip_class(std::string_view p, size_t& i) {
  size_t depth = 0;
  auto open = [&] {
    ++depth;
    ++i;
    if (i < p.size() && p[i] == '^') ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a "]" first stands for itself
  };
  open();
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (!skip_escape(p, i)) return false;
    } else if (c == '[') {
      open();
    } else if (c == ']') {
      ++i;
      if (--depth == 0) return true;
    } else {
      ++i;
    }
  }
  return false;
}

bool is_flag_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::string group(std::string_view pattern, bool line_feed) {
  std::string out = "(?:";
  out += pattern;
  out += line_feed ? "\n)" : ")";
  return out;
}

}  // namespace

bool rg_exited_with_error(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 2; }

Error rg_failed(std::string_view rg_error) {
  return Error::invalid_operation(std::string(kRgFailed) + halvex::base::from_utf8_lossy(rg_error));
}

void RgPatterns::add(std::string pattern) {
  if (pattern.find_first_of("\r\n") != std::string::npos) {
    args.push_back(std::move(pattern));
  } else {
    lines += pattern;
    lines += '\n';
  }
}

void RgPatterns::pass_to(ProcessSpec& spec) const {
  if (!lines.empty()) {
    spec.args.insert(spec.args.end(), {"-f", "-"});
    spec.input = lines;
  }
  for (const std::string& arg : args) spec.args.insert(spec.args.end(), {"-e", arg});
}

PatternReach pattern_reach(std::string_view p) {
  PatternReach reach;
  bool x_flag = false;
  long depth = 0;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (!skip_escape(p, i)) {
        reach.may_pair = true;
        break;
      }
    } else if (c == '[') {
      if (!skip_class(p, i)) {
        reach.may_pair = true;
        break;
      }
    } else if (c == '(') {
      if (p.substr(i).starts_with("(?")) {
        size_t j = i + 2;
        while (j < p.size() && is_flag_char(p[j])) ++j;
        if (p.substr(i + 2, j - i - 2).find('x') != std::string_view::npos) x_flag = true;
        if (j < p.size() && p[j] == ')') {
          reach.may_pair = true;  // flags set up to the end of the enclosing group
          i = j + 1;
          continue;
        }
      }
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth < 0) reach.may_pair = true;
      ++i;
    } else {
      ++i;
    }
  }
  if (depth != 0) reach.may_pair = true;
  if (x_flag) {
    reach.may_pair = true;
    reach.may_end_in_comment = p.find('#') != std::string_view::npos;
  }
  return reach;
}

Result<std::optional<RgPatternList>> RgPatternList::prepare(const std::string& rg_program,
                                                            std::span<const std::string> patterns,
                                                            bool case_insensitive) {
  RgPatternList list(rg_program, patterns, case_insensitive);
  if (patterns.size() == 1) {
    list.search_.add(patterns.front());
    return std::optional(std::move(list));
  }
  // Alone, each pattern that could pair with a neighbour; and grouped with a
  // line feed before its ")", each that may end in a comment: only where the
  // line feed ends a comment or is white space to the "x" flag does rg
  // accept it, a literal one being refused.
  std::vector<RgPatterns> sets;
  std::vector<std::optional<size_t>> alone(patterns.size()), closer(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    const PatternReach reach = pattern_reach(patterns[i]);
    if (!reach.may_pair) continue;
    alone[i] = sets.size();
    sets.emplace_back().add(patterns[i]);
    if (!reach.may_end_in_comment) continue;
    closer[i] = sets.size();
    sets.emplace_back().add(group(patterns[i], true));
  }
  HALVEX_TRY(auto verdicts, check(rg_program, sets, case_insensitive));
  if (!verdicts) return std::optional<RgPatternList>();
  std::optional<size_t> first_refused;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (closer[i] && !(*verdicts)[*closer[i]]) list.line_feed_[i] = true;
    if (!first_refused && alone[i] && (*verdicts)[*alone[i]]) first_refused = i;
  }
  if (first_refused) {
    // A pattern before it that needed no check may be refused alone as
    // well: splitting the patterns from the first to the last of those
    // fails with that one's error. The others were accepted alone.
    Range unchecked = {*first_refused, 0};
    for (size_t i = 0; i < *first_refused; ++i) {
      if (alone[i]) continue;
      unchecked.first = std::min(unchecked.first, i);
      unchecked.second = i + 1;
    }
    if (unchecked.first < unchecked.second) {
      if (auto earlier = list.split({unchecked}, false); !earlier.ok()) return fail(std::move(earlier).error());
    }
    return fail(rg_failed(*(*verdicts)[*alone[*first_refused]]));
  }
  list.search_ = list.part(0, patterns.size());
  return std::optional(std::move(list));
}

Result<std::optional<std::vector<RgPatterns>>> RgPatternList::split() const {
  const size_t end = patterns_.size();
  if (end < 2) return std::optional<std::vector<RgPatterns>>();
  // The search may have failed for another reason than the list (a file rg
  // could not read): a run on nothing tells, before any part searches the
  // tree again.
  HALVEX_TRY(auto whole, check(rg_program_, std::span(&search_, 1), case_insensitive_));
  if (!whole || !whole->front()) return std::optional<std::vector<RgPatterns>>();
  return split({{0, end / 2}, {end / 2, end}}, true);
}

RgPatterns RgPatternList::part(size_t begin, size_t end) const {
  RgPatterns set;
  if (end - begin == 1) {
    set.add(patterns_[begin]);
  } else {
    for (size_t i = begin; i < end; ++i) set.add(group(patterns_[i], line_feed_[i]));
  }
  return set;
}

Result<std::optional<std::vector<RgPatterns>>> RgPatternList::split(std::vector<Range> pending, bool capped) const {
  std::vector<Range> accepted;
  // The first pattern rg refuses alone, with its error.
  std::optional<std::pair<size_t, std::string>> blamed;
  while (!pending.empty()) {
    std::vector<RgPatterns> sets;
    sets.reserve(pending.size());
    for (const auto& [begin, stop] : pending) sets.push_back(part(begin, stop));
    HALVEX_TRY(auto verdicts, check(rg_program_, sets, case_insensitive_));
    if (!verdicts) return std::optional<std::vector<RgPatterns>>();
    std::vector<Range> next;
    for (size_t i = 0; i < pending.size(); ++i) {
      const auto [begin, stop] = pending[i];
      if (!(*verdicts)[i]) {
        accepted.push_back(pending[i]);
      } else if (stop - begin == 1) {
        if (!blamed || begin < blamed->first) blamed.emplace(begin, std::move(*(*verdicts)[i]));
      } else {
        const size_t mid = begin + (stop - begin) / 2;
        next.insert(next.end(), {{begin, mid}, {mid, stop}});
      }
    }
    if (blamed) {
      // Only a pattern before the one blamed so far could take its place.
      std::erase_if(next, [&](const Range& r) { return r.first > blamed->first; });
    } else if (capped && accepted.size() + next.size() > kMostParts) {
      // Each range left takes a part at least. A pattern refused alone, once
      // found, is the answer before the size, as in the built-in engine.
      return fail(Error::invalid_operation(std::string(kInvalidRegex) + list_too_large(patterns_)));
    }
    pending = std::move(next);
  }
  if (blamed) return fail(rg_failed(blamed->second));
  std::sort(accepted.begin(), accepted.end());
  std::vector<RgPatterns> parts;
  parts.reserve(accepted.size());
  for (const auto& [begin, stop] : accepted) parts.push_back(part(begin, stop));
  return std::optional(std::move(parts));
}

}  // namespace ghcore::localfs
