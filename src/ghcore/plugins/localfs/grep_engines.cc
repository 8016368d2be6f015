#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"
#include "ghcore/plugins/localfs/ignore.h"
#include "ghcore/plugins/localfs/line_search.h"
#include "ghcore/plugins/localfs/process.h"
#include "ghcore/plugins/localfs/tree_search.h"
#include "ghcore/plugins/localfs/walk.h"

namespace ghcore::localfs {

// One line of `rg --json` output; only "match" events are used.
struct RgTextField {
  std::string text;  // missing (as for bytes that are not UTF-8): empty
  static constexpr std::string_view kJsonName = "RgTextField";
  static constexpr auto json_fields() {
    using namespace halvex::contract;
    return std::tuple{field("text", &RgTextField::text, or_default)};
  }
};
struct RgMatchData {
  RgTextField path;
  RgTextField lines;
  uint64_t line_number = 0;
  static constexpr std::string_view kJsonName = "RgMatchData";
  static constexpr auto json_fields() {
    using namespace halvex::contract;
    return std::tuple{field("path", &RgMatchData::path), field("lines", &RgMatchData::lines),
                      field("line_number", &RgMatchData::line_number)};
  }
};
struct RgEvent {
  std::string type;
  std::optional<RgMatchData> data;
  static constexpr std::string_view kJsonName = "RgEvent";
  static constexpr auto json_fields() {
    using namespace halvex::contract;
    return std::tuple{field("type", &RgEvent::type), field("data", &RgEvent::data, optional)};
  }
};

namespace {

constexpr const char* kSpawnFailed = "spawn rg failed: ";
constexpr const char* kWaitFailed = "wait rg failed: ";
constexpr const char* kRgFailed = "rg failed: ";
constexpr const char* kInvalidRegex = "Invalid regex pattern: ";
// The target of the runs that only check patterns: rg reads nothing.
constexpr const char* kNothingToSearch = "/dev/null";
// How many of those runs go at once.
constexpr size_t kChecksAtOnce = 8;

bool is_excluded(const std::optional<std::string>& prefix, std::string_view rel) {
  if (!prefix) return false;
  if (*prefix == "." || rel == *prefix) return true;
  return rel.size() > prefix->size() && rel.starts_with(*prefix) && rel[prefix->size()] == '/';
}

bool too_deep(std::optional<size_t> level_limit, std::string_view rel) {
  return level_limit && virtual_depth(rel) > *level_limit;
}

// The parent directory of an absolute path ("/" for "/x"); nullopt when it
// has none.
std::optional<std::string> parent_dir(std::string_view p) {
  while (p.size() > 1 && p.ends_with("/")) p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || p == "/") return std::nullopt;
  return std::string(slash == 0 ? std::string_view("/") : p.substr(0, slash));
}

std::optional<std::string> last_name(std::string_view p) {
  while (p.size() > 1 && p.ends_with("/")) p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return std::string(name);
}

// Opens a file for searching; nullopt unless it is a regular file. Never
// blocks on a FIFO; `follow` false refuses a link put in the file's place.
std::optional<int> open_for_search(const std::string& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  struct ::stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// rg exits with 2 on an error (as for a pattern it refuses).
bool failed_with_error(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 2; }

// What rg answers to each of `patterns` searched alone (on nothing): nullopt
// where it accepts the pattern, else its error output. nullopt for the whole
// when the program is not found.
Result<std::optional<std::vector<std::optional<std::string>>>> rg_pattern_errors(
    const std::string& rg_program, const std::vector<std::string>& patterns, bool case_insensitive) {
  std::vector<std::optional<std::string>> errors;
  errors.reserve(patterns.size());
  for (size_t first = 0; first < patterns.size(); first += kChecksAtOnce) {
    const size_t end = std::min(patterns.size(), first + kChecksAtOnce);
    std::vector<ChildProcess> running;  // killed and reaped if left early
    running.reserve(end - first);
    for (size_t i = first; i < end; ++i) {
      ProcessSpec spec;
      spec.program = rg_program;
      spec.args = {"--quiet", "--no-messages", "--no-config"};
      if (case_insensitive) spec.args.push_back("-i");
      spec.args.insert(spec.args.end(), {"-e", patterns[i], "--", kNothingToSearch});
      spec.cwd = "/";
      auto spawned = ChildProcess::spawn(spec);
      if (!spawned.ok()) {
        if (spawned.error() == ENOENT) return std::optional<std::vector<std::optional<std::string>>>();
        return fail(Error::invalid_operation(kSpawnFailed + halvex::base::os_error_text(spawned.error())));
      }
      running.push_back(std::move(spawned).value());
    }
    for (ChildProcess& child : running) {
      child.read_lines([](std::string_view) { return true; });
      auto status = child.wait();
      if (!status.ok()) {
        return fail(Error::invalid_operation(kWaitFailed + halvex::base::os_error_text(status.error())));
      }
      errors.push_back(failed_with_error(status.value()) ? std::optional<std::string>(child.stderr_bytes())
                                                           : std::nullopt);
    }
  }
  return std::optional(std::move(errors));
}

// Whether a pattern could end inside a comment of the "x" flag, which
// would take the ")" closing its group for comment text.
bool may_end_in_comment(std::string_view pattern) {
  return pattern.find("(?") != std::string_view::npos && pattern.find('#') != std::string_view::npos;
}

// A list of patterns as one for rg, which would join its "-e" patterns with
// a bare "|" (a flag of one pattern reaching the next, an unbalanced one
// swallowing it). Each pattern is checked alone first, the error being the
// first failing one's as rg gives it for that pattern alone, and then put in
// a group of its own. nullopt when the program is not found.
Result<std::optional<std::string>> rg_any_pattern(const std::string& rg_program,
                                                  std::span<const std::string> patterns, bool case_insensitive) {
  std::vector<std::string> checks(patterns.begin(), patterns.end());
  // A pattern that may end in a comment is also tried with a line feed
  // before its ")": only where the line feed ends a comment or is white
  // space to the "x" flag does rg accept it, a literal one being refused.
  std::vector<std::optional<size_t>> closer_check(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!may_end_in_comment(patterns[i])) continue;
    closer_check[i] = checks.size();
    checks.push_back("(?:" + patterns[i] + "\n)");
  }
  HALVEX_TRY(auto errors, rg_pattern_errors(rg_program, checks, case_insensitive));
  if (!errors) return std::optional<std::string>();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if ((*errors)[i]) return fail(Error::invalid_operation(kRgFailed + halvex::base::from_utf8_lossy(*(*errors)[i])));
  }
  std::string any;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) any += '|';
    const bool line_feed = closer_check[i] && !(*errors)[*closer_check[i]];
    any += "(?:" + patterns[i] + (line_feed ? "\n)" : ")");
  }
  return std::optional(std::move(any));
}

}  // namespace

std::optional<std::string> exclude_to_query_root_relative_path(const std::string& base, std::string_view searched,
                                                               std::string_view exclude) {
  while (exclude.ends_with("/")) exclude.remove_suffix(1);
  if (exclude.empty()) return std::string(".");
  std::string_view rest = exclude;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  const std::string excluded = rest.empty() ? base : rest.starts_with("/") ? std::string(rest) : join_path(base, rest);
  const auto e = path_components(excluded);
  const auto s = path_components(searched);
  auto is_prefix = [](const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    if (a.size() > b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  };
  if (is_prefix(e, s)) return std::string(".");
  if (!is_prefix(s, e)) return std::nullopt;
  std::string out;
  for (size_t i = s.size(); i < e.size(); ++i) {
    if (i > s.size()) out += '/';
    out += halvex::base::from_utf8_lossy(e[i]);
  }
  return out.empty() ? std::string(".") : out;
}

size_t virtual_depth(std::string_view rel) {
  if (rel.empty() || rel == ".") return 0;
  size_t n = 0;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) ++n;
    start = slash + 1;
  }
  return n;
}

Result<std::optional<GrepResult>> grep_via_rg(const std::string& rg_program, const std::string& base,
                                              const std::string& searched, std::span<const std::string> patterns,
                                              bool recursive, bool case_insensitive,
                                              std::optional<size_t> node_limit,
                                              const std::optional<std::string>& exclude,
                                              std::optional<size_t> level_limit) {
  GrepResult result;
  if (patterns.empty() || (node_limit && *node_limit == 0)) return std::optional<GrepResult>(std::move(result));
  struct ::stat st;
  const bool is_dir = ::stat(searched.c_str(), &st) == 0 && S_ISDIR(st.st_mode);

  // No shell, and the pattern after "-e" and the target after "--": a
  // pattern such as "--pre=prog" stays a pattern. Without a configuration
  // file, and with ignore files honoured outside repositories as well, so
  // that both engines follow the same rules.
  ProcessSpec spec;
  spec.program = rg_program;
  spec.args = {"--json", "--no-messages", "--no-config", "--no-ignore-parent", "--no-require-git"};
  if (case_insensitive) spec.args.push_back("-i");
  if (!recursive && is_dir) {
    spec.args.push_back("--max-depth");
    spec.args.push_back("1");
  }
  if (node_limit) {
    spec.args.push_back("--max-count");
    spec.args.push_back(std::to_string(*node_limit));
  }
  std::string target;
  if (is_dir) {
    target = ".";
    spec.cwd = searched;
  } else {
    auto name = last_name(searched);
    if (!name) return fail(Error::invalid_path(halvex::base::from_utf8_lossy(searched)));
    target = std::move(*name);
    spec.cwd = parent_dir(searched).value_or(searched);
  }
  spec.args.push_back("-e");
  if (patterns.size() == 1) {
    spec.args.push_back(patterns.front());
  } else {
    HALVEX_TRY(auto any, rg_any_pattern(rg_program, patterns, case_insensitive));
    if (!any) return std::optional<GrepResult>();
    spec.args.push_back(std::move(*any));
  }
  spec.args.push_back("--");
  spec.args.push_back(std::move(target));

  auto spawned = ChildProcess::spawn(spec);
  if (!spawned.ok()) {
    if (spawned.error() == ENOENT) return std::optional<GrepResult>();
    return fail(Error::invalid_operation(kSpawnFailed + halvex::base::os_error_text(spawned.error())));
  }
  ChildProcess child = std::move(spawned).value();
  const std::optional<std::string> prefix =
      exclude ? exclude_to_query_root_relative_path(base, searched, *exclude) : std::nullopt;

  std::string last_path;
  std::optional<std::string> last_rel;
  child.read_lines([&](std::string_view line) {
    if (!halvex::base::is_valid_utf8(line)) return false;
    if (line.empty()) return true;
    auto event = halvex::contract::from_json_text<RgEvent>(line);
    if (!event.ok() || event->type != "match" || !event->data) return true;
    const RgMatchData& data = *event->data;
    if (data.path.text.empty()) return true;
    // The matches of one file come one after another: its relative path and
    // verdict are worked out once.
    if (data.path.text != last_path) {
      last_path = data.path.text;
      const std::string file =
          data.path.text.starts_with("/") ? data.path.text : join_path(spec.cwd, data.path.text);
      last_rel = local_to_query_relative_path(searched, file);
      if (last_rel && (is_excluded(prefix, *last_rel) || too_deep(level_limit, *last_rel))) last_rel.reset();
    }
    if (!last_rel) return true;
    std::string_view content = data.lines.text;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    result.add_match(*last_rel, data.line_number, std::string(content));
    if (node_limit && result.count >= *node_limit) {
      child.kill();
      return false;
    }
    return true;
  });

  auto status = child.wait();
  if (!status.ok()) return fail(Error::invalid_operation(kWaitFailed + halvex::base::os_error_text(status.error())));
  const int s = status.value();
  if (failed_with_error(s) && !child.killed()) {
    return fail(Error::invalid_operation(kRgFailed + halvex::base::from_utf8_lossy(child.stderr_bytes())));
  }
  return std::optional<GrepResult>(std::move(result));
}

Result<GrepResult> grep_via_libs(const std::string& base, std::string_view path,
                                 std::span<const std::string> patterns,
                                 bool recursive, bool case_insensitive, std::optional<size_t> node_limit,
                                 const std::optional<std::string>& exclude, std::optional<size_t> level_limit) {
  std::string searched = base;
  if (!path.empty() && path != "/") {
    std::string_view rest = path;
    if (rest.starts_with("/")) rest.remove_prefix(1);
    searched = rest.starts_with("/") ? std::string(rest) : join_path(base, rest);
  }
  struct ::stat st;
  if (::stat(searched.c_str(), &st) != 0) return fail(Error::not_found(std::string(path)));
  GrepResult result;
  if (node_limit && *node_limit == 0) return result;
  auto matcher = LineMatcher::compile_any(patterns, case_insensitive);
  if (!matcher.ok()) return fail(Error::invalid_operation(kInvalidRegex + matcher.error()));
  const std::optional<std::string> prefix =
      exclude ? exclude_to_query_root_relative_path(base, searched, *exclude) : std::nullopt;
  const uint64_t limit = node_limit ? *node_limit : std::numeric_limits<uint64_t>::max();

  LineSearcher searcher(matcher.value());
  auto search_file = [&](int fd, const std::string& rel) {
    searcher.search(fd, [&](uint64_t line_no, std::string_view line) {
      if (result.count >= limit) return false;
      result.add_match(rel, line_no, std::string(halvex::base::trim_end(line)));
      return true;
    });
    ::close(fd);
  };

  if (S_ISREG(st.st_mode)) {
    // A file named directly: "." for its matches, no depth to exceed.
    if (prefix && *prefix == ".") return result;
    if (auto fd = open_for_search(searched, true)) search_file(*fd, ".");
    return result;
  }

  const IgnoreRules global = global_ignore_rules(IgnoreEnv::from_process());
  const std::optional<size_t> depth = recursive ? std::nullopt : std::optional<size_t>(1);
  walk_filtered(searched, depth, global, [&](const FilteredWalkItem& item) {
    if (result.count >= limit) return false;
    if (item.kind != EntryKind::File) return true;
    auto rel = local_to_query_relative_path(searched, item.path);
    if (!rel || is_excluded(prefix, *rel)) return true;
    if (*rel != "." && too_deep(level_limit, *rel)) return true;
    if (auto fd = open_for_search(item.path, false)) search_file(*fd, *rel);
    return true;
  });
  return result;
}

}  // namespace ghcore::localfs
