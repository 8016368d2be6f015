#include "ghcore/plugins/localfs/rg_patterns.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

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
      if (auto died = rg_died(child, status.value())) return fail(std::move(*died));
      if (auto broke = rg_broke(child, status.value())) return fail(std::move(*broke));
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

// A group name that every rg takes: a letter or "_", then letters, digits
// and "_".
bool is_name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

std::string group(std::string_view pattern, bool line_feed) {
  std::string out = "(?:";
  out += pattern;
  out += line_feed ? "\n)" : ")";
  return out;
}

}  // namespace

bool rg_exited_with_error(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 2; }

Error rg_failed(std::string_view rg_error) {
  return Error::internal(std::string(kRgFailed) + halvex::base::from_utf8_lossy(rg_error));
}

std::optional<Error> rg_broke(const ChildProcess& child, int wait_status) {
  if (!WIFEXITED(wait_status)) return std::nullopt;
  const int status = WEXITSTATUS(wait_status);
  if (status == 0 || status == 1 || status == 2) return std::nullopt;
  std::string_view said = child.stderr_bytes();
  said = said.substr(0, said.find('\n'));
  std::string text = std::string(kRgExitedWith) + std::to_string(status);
  if (!said.empty()) text += ": " + halvex::base::cut_input(halvex::base::from_utf8_lossy(said));
  return rg_failed(text);
}

std::optional<Error> rg_died(const ChildProcess& child, int wait_status) {
  if (!WIFSIGNALED(wait_status) || child.killed()) return std::nullopt;
  std::string error = child.stderr_bytes();
  if (!error.empty() && !error.ends_with('\n')) error += '\n';
  return rg_failed(error + std::string(kRgKilledBySignal) + std::to_string(WTERMSIG(wait_status)));
}

Error rg_refused(std::string_view rg_error) {
  return Error::invalid_pattern(std::string(kRgFailed) + halvex::base::from_utf8_lossy(rg_error));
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

std::string without_group_names(std::string_view p) {
  std::string out;
  std::vector<std::string_view> names;
  size_t copied = 0;  // p[0, copied) is in `out`
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (!skip_escape(p, i)) return std::string(p);
    } else if (c == '[') {
      if (!skip_class(p, i)) return std::string(p);
    } else if (p.substr(i).starts_with("(?P<")) {
      const size_t name = i + 4;
      size_t j = name;
      while (j < p.size() && is_name_char(p[j], j == name)) ++j;
      if (j == name || j == p.size() || p[j] != '>') return std::string(p);
      if (std::find(names.begin(), names.end(), p.substr(name, j - name)) != names.end()) return std::string(p);
      names.push_back(p.substr(name, j - name));
      out.append(p.substr(copied, i - copied));
      out += "(?:";
      i = j + 1;
      copied = i;
    } else if (p.substr(i).starts_with("(?")) {
      size_t j = i + 2;
      while (j < p.size() && is_flag_char(p[j])) ++j;
      if (p.substr(i + 2, j - i - 2).find('x') != std::string_view::npos) return std::string(p);
      i = j;
    } else {
      ++i;
    }
  }
  out.append(p.substr(copied));
  return out;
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
  list.grouped_.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    const bool line_feed = closer[i] && !(*verdicts)[*closer[i]];
    list.grouped_.push_back(group(without_group_names(patterns[i]), line_feed));
    if (alone[i] && !(*verdicts)[*alone[i]]) list.checked_alone_[i] = true;
    if (!first_refused && alone[i] && (*verdicts)[*alone[i]]) first_refused = i;
  }
  if (first_refused) {
    // A pattern before it that needed no check may be refused alone as
    // well: halving the patterns from the first to the last of those fails
    // with that one's error. The others were accepted alone.
    Indices unchecked;
    for (size_t i = 0; i < *first_refused; ++i) {
      if (alone[i] && unchecked.empty()) continue;
      unchecked.push_back(i);
    }
    while (!unchecked.empty() && alone[unchecked.back()]) unchecked.pop_back();
    if (!unchecked.empty()) {
      if (auto earlier = list.halve({unchecked}, std::nullopt); !earlier.ok()) return fail(std::move(earlier).error());
    }
    return fail(rg_refused(*(*verdicts)[*alone[*first_refused]]));
  }
  Indices all(patterns.size());
  std::iota(all.begin(), all.end(), size_t{0});
  list.search_ = list.part(all);
  return std::optional(std::move(list));
}

Result<std::optional<std::vector<RgPatterns>>> RgPatternList::split() const {
  // The search may have failed for another reason than the list (a file rg
  // could not read): a run on nothing tells, before any part searches the
  // tree again.
  HALVEX_TRY(auto whole, check(rg_program_, std::span(&search_, 1), case_insensitive_));
  if (!whole || !whole->front()) return std::optional<std::vector<RgPatterns>>();
  if (patterns_.size() == 1) return fail(rg_refused(*whole->front()));
  Indices all(patterns_.size());
  std::iota(all.begin(), all.end(), size_t{0});
  const size_t mid = all.size() / 2;
  HALVEX_TRY(auto halved, halve({Indices(all.begin(), all.begin() + mid), Indices(all.begin() + mid, all.end())},
                                kMostParts));
  if (!halved) return std::optional<std::vector<RgPatterns>>();
  if (!halved->too_many && halved->accepted.size() <= 2) return std::optional(sets_of(halved->accepted));
  // Patterns that rg takes only alone split the halves around them into
  // more parts than the rest needs: set apart, a part each, they leave the
  // rest whole, or in fewer parts. When the halves took too many parts,
  // this also finds a pattern refused alone, which is the answer before the
  // size.
  HALVEX_TRY(auto apart, loners(*halved));
  if (!apart) return std::optional<std::vector<RgPatterns>>();
  std::optional<std::vector<Indices>> parts;
  if (!halved->too_many) parts = std::move(halved->accepted);
  if (!apart->empty() && apart->size() < kMostParts && (!parts || parts->size() > apart->size() + 1)) {
    Indices rest;
    for (size_t i = 0, a = 0; i < patterns_.size(); ++i) {
      if (a < apart->size() && (*apart)[a] == i) {
        ++a;
      } else {
        rest.push_back(i);
      }
    }
    HALVEX_TRY(auto kept, halve({rest}, kMostParts - apart->size()));
    if (!kept) return std::optional<std::vector<RgPatterns>>();
    if (!kept->too_many && (!parts || parts->size() > kept->accepted.size() + apart->size())) {
      parts = std::move(kept->accepted);
      for (const size_t i : *apart) parts->push_back({i});
      std::sort(parts->begin(), parts->end());
    }
  }
  if (!parts) return fail(too_large());
  return std::optional(sets_of(*parts));
}

std::vector<RgPatterns> RgPatternList::sets_of(const std::vector<Indices>& parts) const {
  std::vector<RgPatterns> sets;
  sets.reserve(parts.size());
  for (const Indices& indices : parts) sets.push_back(part(indices));
  return sets;
}

RgPatterns RgPatternList::part(const Indices& indices) const {
  RgPatterns set;
  if (indices.size() == 1) {
    set.add(patterns_[indices.front()]);
  } else {
    for (const size_t i : indices) set.add(grouped_[i]);
  }
  return set;
}

RgPatterns RgPatternList::grouped(size_t index) const {
  RgPatterns set;
  set.add(grouped_[index]);
  return set;
}

Error RgPatternList::too_large() const {
  return Error::invalid_pattern(std::string(kInvalidRegex) + list_too_large(patterns_));
}

Result<std::optional<RgPatternList::Halving>> RgPatternList::halve(std::vector<Indices> pending,
                                                                   std::optional<size_t> most) const {
  Halving halved;
  std::erase_if(pending, [](const Indices& indices) { return indices.empty(); });
  // The first pattern rg refuses alone, with its error.
  std::optional<std::pair<size_t, std::string>> blamed;
  while (!pending.empty()) {
    std::vector<RgPatterns> sets;
    sets.reserve(pending.size());
    for (const Indices& indices : pending) sets.push_back(part(indices));
    HALVEX_TRY(auto verdicts, check(rg_program_, sets, case_insensitive_));
    if (!verdicts) return std::optional<Halving>();
    std::vector<Indices> next;
    for (size_t i = 0; i < pending.size(); ++i) {
      Indices& indices = pending[i];
      if (!(*verdicts)[i]) {
        halved.accepted.push_back(std::move(indices));
      } else if (indices.size() == 1) {
        if (!blamed || indices.front() < blamed->first) blamed.emplace(indices.front(), std::move(*(*verdicts)[i]));
      } else {
        const auto mid = indices.begin() + static_cast<std::ptrdiff_t>(indices.size() / 2);
        next.emplace_back(indices.begin(), mid);
        next.emplace_back(mid, indices.end());
      }
    }
    if (blamed) {
      // Only a pattern before the one blamed so far could take its place.
      std::erase_if(next, [&](const Indices& indices) { return indices.front() > blamed->first; });
    } else if (most && halved.accepted.size() + next.size() > *most) {
      // Each list left takes a part at least.
      halved.too_many = true;
      break;
    }
    pending = std::move(next);
  }
  if (blamed) return fail(rg_refused(blamed->second));
  std::sort(halved.accepted.begin(), halved.accepted.end());
  return std::optional(std::move(halved));
}

Result<std::optional<RgPatternList::Indices>> RgPatternList::loners(const Halving& halved) const {
  // Taken in a group with others, or alone.
  std::vector<bool> shared(patterns_.size(), false);
  std::vector<bool> alone = checked_alone_;
  for (const Indices& indices : halved.accepted) {
    for (const size_t i : indices) (indices.size() == 1 ? alone : shared)[i] = true;
  }
  Indices doubtful;
  std::vector<RgPatterns> sets;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (shared[i]) continue;
    doubtful.push_back(i);
    sets.push_back(grouped(i));
  }
  HALVEX_TRY(auto in_group, check(rg_program_, sets, case_insensitive_));
  if (!in_group) return std::optional<Indices>();
  Indices refused, unknown;
  sets.clear();
  for (size_t k = 0; k < doubtful.size(); ++k) {
    if (!(*in_group)[k]) continue;
    refused.push_back(doubtful[k]);
    if (alone[doubtful[k]]) continue;
    unknown.push_back(doubtful[k]);
    sets.push_back(part({doubtful[k]}));
  }
  HALVEX_TRY(auto verdicts, check(rg_program_, sets, case_insensitive_));
  if (!verdicts) return std::optional<Indices>();
  for (size_t k = 0; k < unknown.size(); ++k) {
    if ((*verdicts)[k]) return fail(rg_refused(*(*verdicts)[k]));
  }
  return std::optional(std::move(refused));
}

}  // namespace ghcore::localfs
