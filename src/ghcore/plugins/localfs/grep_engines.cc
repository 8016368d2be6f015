#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"
#include "ghcore/plugins/localfs/ignore.h"
#include "ghcore/plugins/localfs/line_search.h"
#include "ghcore/plugins/localfs/process.h"
#include "ghcore/plugins/localfs/rg_patterns.h"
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

// Opens the file `name` of the directory open as `dir` for searching,
// without following a link at it; nullopt unless it is a regular file.
// Never blocks on a FIFO.
std::optional<int> open_for_search(int dir, std::string_view name) {
  const int fd = halvex::base::open_file_at(dir, std::string(name).c_str(),
                                            O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct ::stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Where rg reads a file named directly: the descriptor we opened it on,
// which it gets as kPassedFd.
const std::string kPassedFdPath = "/dev/fd/" + std::to_string(kPassedFd);

// Which files' matches count, and under which path.
struct MatchPaths {
  const std::string& searched;
  const std::string& cwd;  // rg's working directory, which its relative paths start from
  std::optional<std::string> excluded;
  std::optional<size_t> level_limit;
  bool named;  // rg reads the file searched through kPassedFdPath

  std::optional<std::string> relative(const std::string& rg_path) const {
    const std::string file = named && rg_path == kPassedFdPath ? searched
                             : rg_path.starts_with("/")         ? rg_path
                                                                : join_path(cwd, rg_path);
    auto rel = local_to_query_relative_path(searched, file);
    if (rel && (is_excluded(excluded, *rel) || too_deep(level_limit, *rel))) return std::nullopt;
    return rel;
  }
};

// The command of one search. No shell, and the target after "--": a pattern
// such as "--pre=prog" stays a pattern. Without a configuration file, and
// with ignore files honoured outside repositories as well, so that both
// engines follow the same rules. A folder is searched as "." from within
// it, rg started in the folder's descriptor, so that no path above it is
// taken on trust. A file named directly is read through its descriptor,
// never by its name: whatever is put at the name meanwhile (a FIFO rg would
// wait on) is never opened.
Result<ProcessSpec> rg_search_command(const std::string& rg_program, const Searched& searched, bool recursive,
                                      bool case_insensitive, std::optional<size_t> node_limit,
                                      const RgPatterns& patterns, std::span<const std::string> globs) {
  const bool is_dir = searched.is_dir;
  ProcessSpec spec;
  spec.program = rg_program;
  spec.args = {"--json", "--no-messages", "--no-config", "--no-ignore-parent", "--no-require-git"};
  if (case_insensitive) spec.args.push_back("-i");
  if (!recursive && is_dir) spec.args.insert(spec.args.end(), {"--max-depth", "1"});
  if (node_limit) spec.args.insert(spec.args.end(), {"--max-count", std::to_string(*node_limit)});
  for (const std::string& glob : globs) spec.args.insert(spec.args.end(), {"-g", glob});
  patterns.pass_to(spec);
  spec.args.push_back("--");
  spec.cwd = searched.path;
  if (is_dir) {
    spec.args.push_back(".");
    spec.cwd_fd = searched.fd;
  } else {
    if (!last_name(searched.path)) return fail(Error::invalid_path(halvex::base::from_utf8_lossy(searched.path)));
    spec.args.push_back(kPassedFdPath);
    spec.passed_fd = searched.fd;
    // It reads nothing by a name there.
    spec.cwd = parent_dir(searched.path).value_or(searched.path);
  }
  return spec;
}

// Takes one match of a run: the file's path, relative to the searched one,
// and as rg gave it, the line's number and its text; false once no more are
// wanted.
using MatchSink = std::function<bool(const std::string& file, const std::string& rg_path, uint64_t line,
                                     std::string_view content)>;

// The lines a file rg answered, one after another, waiting to be checked.
struct FileLines {
  std::string rel;
  std::string rg_path;
  std::vector<std::pair<uint64_t, std::string>> lines;  // number, text
};

// The file's path below the searched folder as rg named it ("./a/b"); none
// for another form.
std::optional<std::string> below_searched(std::string_view rg_path) {
  if (!rg_path.starts_with("./")) return std::nullopt;
  rg_path.remove_prefix(2);
  if (rg_path.empty()) return std::nullopt;
  return std::string(rg_path);
}

// Which of `answered` the file opened below the folder open as `folder`,
// without following a link, holds at its number: rg reads by path, and a
// link swapped in meanwhile may have led it into another folder. A line rg
// could give only as bytes (not UTF-8) stands for a line that is not UTF-8.
std::vector<bool> held_lines(int folder, const FileLines& answered) {
  std::vector<bool> held(answered.lines.size(), false);
  const auto rel = below_searched(answered.rg_path);
  if (!rel) return held;
  const halvex::base::UniqueFd fd(
      halvex::base::open_below(folder, *rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct ::stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return held;
  std::vector<uint64_t> numbers;
  numbers.reserve(answered.lines.size());
  for (const auto& [number, text] : answered.lines) numbers.push_back(number);
  const std::vector<std::optional<std::string>> found = lines_at(fd.get(), numbers);
  for (size_t i = 0; i < held.size(); ++i) {
    if (!found[i]) continue;
    std::string_view line = *found[i];
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::string& text = answered.lines[i].second;
    held[i] = line == text || (text.empty() && !halvex::base::is_valid_utf8(line));
  }
  return held;
}

// Reads the match events of rg's output into `sink`, killing rg once it
// wants no more. With a `confined` folder (its descriptor), each file's
// lines are held until rg moves on to another file, then checked
// (held_lines): only those the file holds reach `sink`.
void read_matches(ChildProcess& child, const MatchPaths& paths, const MatchSink& sink, int confined = -1) {
  FileLines waiting;
  // Hands the waiting lines that hold to `sink`: false once it wants no more.
  const auto pass_on = [&]() -> bool {
    if (waiting.lines.empty()) return true;
    const std::vector<bool> held = held_lines(confined, waiting);
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i] && !sink(waiting.rel, waiting.rg_path, waiting.lines[i].first, waiting.lines[i].second)) {
        waiting.lines.clear();
        return false;
      }
    }
    waiting.lines.clear();
    return true;
  };
  std::string last_path;
  std::optional<std::string> last_rel;
  bool stopped = false;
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
      last_rel = paths.relative(data.path.text);
    }
    if (!last_rel) return true;
    std::string_view content = data.lines.text;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    if (confined >= 0) {
      if (waiting.rg_path != last_path) {
        if (!pass_on()) {
          stopped = true;
          child.kill();
          return false;
        }
        waiting.rel = *last_rel;
        waiting.rg_path = last_path;
      }
      waiting.lines.emplace_back(data.line_number, std::string(content));
      return true;
    }
    if (!sink(*last_rel, last_path, data.line_number, content)) {
      child.kill();
      return false;
    }
    return true;
  });
  // The last file's lines: a sink that wants no more of them ends rg as it
  // would have mid-output.
  if (confined >= 0 && !stopped && !pass_on()) child.kill();
}

// How a run of rg ended.
struct RgRun {
  bool found = true;                 // false when the program is not found
  std::optional<std::string> error;  // rg's error output when it failed
  bool stopped = false;              // killed once no more matches were wanted
};

// One grep through rg, whatever its patterns.
struct RgSearch {
  const std::string& rg_program;
  const Searched& searched;
  bool recursive;
  bool case_insensitive;
  std::optional<size_t> node_limit;
  const std::optional<std::string>& exclude;
  std::optional<size_t> level_limit;

  // A run of rg on `patterns`, its matches given to `sink`; with `globs`,
  // only the files they name are searched. It failed when it exited with
  // 2, not killed once `sink` wanted no more; one a signal of another ended,
  // or that exited with another status than 0, 1 or 2, is an error.
  Result<RgRun> run(const RgPatterns& patterns, const MatchSink& sink,
                    std::span<const std::string> globs = {}) const {
    HALVEX_TRY(const ProcessSpec spec,
               rg_search_command(rg_program, searched, recursive, case_insensitive, node_limit, patterns, globs));
    auto spawned = ChildProcess::spawn(spec);
    if (!spawned.ok()) {
      if (spawned.error() == ENOENT) return RgRun{.found = false, .error = std::nullopt};
      return fail(Error::invalid_operation(std::string(kSpawnRgFailed) +
                                           halvex::base::os_error_text(spawned.error())));
    }
    ChildProcess child = std::move(spawned).value();
    const MatchPaths paths{
        searched.path, spec.cwd,
        exclude ? exclude_to_query_root_relative_path(searched.base, searched.path, *exclude) : std::nullopt,
        level_limit, !searched.is_dir};
    read_matches(child, paths, sink, searched.confined && searched.is_dir ? searched.fd : -1);
    auto status = child.wait();
    if (!status.ok()) {
      return fail(Error::invalid_operation(std::string(kWaitRgFailed) + halvex::base::os_error_text(status.error())));
    }
    if (auto died = rg_died(child, status.value())) return fail(std::move(*died));
    if (child.killed()) return RgRun{.found = true, .error = std::nullopt, .stopped = true};
    if (auto broke = rg_broke(child, status.value())) return fail(std::move(*broke));
    if (rg_exited_with_error(status.value())) return RgRun{.found = true, .error = child.stderr_bytes()};
    return RgRun{};
  }
};

// The answer of one search from the matches of searches for the parts of
// its list: each file's lines once and in order, the files in the order
// they were first met, and at most `node_limit` lines in all, as one run of
// rg would give them. Only the lines that can still be in the answer are
// kept: a part may meet far more than the limit.
class PartMerge {
 public:
  explicit PartMerge(std::optional<size_t> node_limit)
      : limit_(node_limit ? *node_limit : std::numeric_limits<size_t>::max()) {}

  void add(const std::string& file, const std::string& rg_path, uint64_t line, std::string_view content) {
    auto rank = ranks_.find(file);
    if (rank == ranks_.end()) {
      // A file met first now comes after every line kept: with the answer
      // full, none of its lines is in it, now or later.
      if (full()) return;
      rank = ranks_.emplace(file, files_.size()).first;
      files_.push_back({file, rg_path});
    }
    const Key key{rank->second, line};
    if (full() && key >= std::prev(lines_.end())->first) return;
    if (!lines_.try_emplace(key, content).second) return;  // matched in an earlier part
    if (lines_.size() > limit_) lines_.erase(std::prev(lines_.end()));
  }

  // Once full, only the files the answer holds can still change it.
  bool full() const { return lines_.size() >= limit_; }
  bool empty() const { return lines_.empty(); }

  // The files the answer holds lines of, as rg named them.
  std::vector<std::string_view> answer_paths() const {
    std::vector<std::string_view> paths;
    for (auto it = lines_.begin(); it != lines_.end(); it = lines_.upper_bound({it->first.first, kLastLine})) {
      paths.push_back(files_[it->first.first].second);
    }
    return paths;
  }

  GrepResult finish() && {
    GrepResult merged;
    for (auto& [key, content] : lines_) merged.add_match(files_[key.first].first, key.second, std::move(content));
    return merged;
  }

 private:
  using Key = std::pair<size_t, uint64_t>;  // the file's rank, the line's number
  static constexpr uint64_t kLastLine = std::numeric_limits<uint64_t>::max();
  size_t limit_;
  std::map<Key, std::string> lines_;
  std::unordered_map<std::string, size_t> ranks_;
  std::vector<std::pair<std::string, std::string>> files_;  // relative, and as rg named it
};

// The rg glob that names exactly the file rg named `rg_path` below its
// working directory ("./a/b.txt"); nullopt for another form. White space
// goes in a class: rg drops it from the end of a glob, where only a space
// could be escaped.
std::optional<std::string> glob_of(std::string_view rg_path) {
  if (!rg_path.starts_with("./")) return std::nullopt;
  std::string glob = "/";
  for (const char c : rg_path.substr(2)) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      glob += '[';
      glob += c;
      glob += ']';
      continue;
    }
    if (std::string_view("\\*?[]{}").find(c) != std::string_view::npos) glob += '\\';
    glob += c;
  }
  return glob;
}

// Globs of one run: enough to name many files, well within what the
// arguments of a program may hold.
constexpr size_t kGlobBytesPerRun = 64 * 1024;

// The globs of the files the answer holds, for one run of rg; nullopt where
// they do not fit in one or a file has none.
std::optional<std::vector<std::string>> answer_globs(const PartMerge& merge) {
  std::vector<std::string> globs;
  size_t bytes = 0;
  for (const std::string_view path : merge.answer_paths()) {
    auto glob = glob_of(path);
    if (!glob || bytes + glob->size() > kGlobBytesPerRun) return std::nullopt;
    bytes += glob->size();
    globs.push_back(std::move(*glob));
  }
  return globs;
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

Result<std::optional<GrepResult>> grep_via_rg(const std::string& rg_program, const Searched& searched,
                                              std::span<const std::string> patterns, bool recursive,
                                              bool case_insensitive, std::optional<size_t> node_limit,
                                              const std::optional<std::string>& exclude,
                                              std::optional<size_t> level_limit) {
  if (patterns.empty() || (node_limit && *node_limit == 0)) return std::optional<GrepResult>(GrepResult{});
  HALVEX_TRY(auto list, RgPatternList::prepare(rg_program, patterns, case_insensitive));
  if (!list) return std::optional<GrepResult>();
  const RgSearch search{rg_program, searched, recursive, case_insensitive, node_limit, exclude, level_limit};
  GrepResult result;
  auto take = [&](const std::string& file, const std::string&, uint64_t line, std::string_view content) {
    result.add_match(file, line, std::string(content));
    return !node_limit || result.count < *node_limit;
  };
  HALVEX_TRY(const RgRun whole, search.run(list->search(), take));
  if (!whole.found) return std::optional<GrepResult>();
  if (!whole.error) return std::optional(std::move(result));
  // rg quotes a refused list as it got it, grouped. The answer is the first
  // pattern's that rg refuses alone; with none, the parts of the list that
  // rg accepts are searched one after another and their lines merged.
  HALVEX_TRY(auto parts, list->split());
  if (!parts) return fail(rg_failed(*whole.error));
  PartMerge merge(node_limit);
  auto merge_all = [&](const std::string& file, const std::string& rg_path, uint64_t line,
                       std::string_view content) {
    merge.add(file, rg_path, line, content);
    return true;
  };
  // Once the answer is full, a file met from then on would come after all
  // its lines: a part then searches only the files the answer holds, which
  // it may still give earlier lines of, named by globs in one run. Where
  // they do not fit in one, the part walks the tree once, as it would
  // without a limit: never more than one walk a part.
  for (const RgPatterns& part : *parts) {
    std::optional<std::vector<std::string>> globs;
    if (!merge.full()) {
      // A run that fills an empty answer has read each file in it whole,
      // up to the line that filled it: it stops there, for good. A later
      // one stops to search the answer's files again if their globs fit in
      // one run, and else goes on to its end.
      const bool first = merge.empty();
      bool to_the_end = false;
      auto merge_in = [&](const std::string& file, const std::string& rg_path, uint64_t line,
                          std::string_view content) {
        merge.add(file, rg_path, line, content);
        if (!merge.full() || to_the_end) return true;
        if (first) return false;
        globs = answer_globs(merge);
        to_the_end = !globs;
        return to_the_end;
      };
      HALVEX_TRY(const RgRun run, search.run(part, merge_in));
      if (!run.found) return std::optional<GrepResult>();
      if (run.error) return fail(rg_failed(*run.error));
      if (!run.stopped || first) continue;
    } else {
      globs = answer_globs(merge);
    }
    HALVEX_TRY(const RgRun run, search.run(part, merge_all, globs ? *globs : std::vector<std::string>{}));
    if (!run.found) return std::optional<GrepResult>();
    if (run.error) return fail(rg_failed(*run.error));
  }
  return std::optional(std::move(merge).finish());
}

Result<GrepResult> grep_via_libs(const Searched& searched, std::span<const std::string> patterns, bool recursive,
                                 bool case_insensitive, std::optional<size_t> node_limit,
                                 const std::optional<std::string>& exclude, std::optional<size_t> level_limit) {
  GrepResult result;
  if (node_limit && *node_limit == 0) return result;
  auto matcher = LineMatcher::compile_any(patterns, case_insensitive);
  if (!matcher.ok()) return fail(Error::invalid_pattern(std::string(kInvalidRegex) + matcher.error()));
  const std::optional<std::string> prefix =
      exclude ? exclude_to_query_root_relative_path(searched.base, searched.path, *exclude) : std::nullopt;
  const uint64_t limit = node_limit ? *node_limit : std::numeric_limits<uint64_t>::max();

  LineSearcher searcher(matcher.value());
  auto search_file = [&](int fd, const std::string& rel) {
    searcher.search(fd, [&](uint64_t line_no, std::string_view line) {
      if (result.count >= limit) return false;
      result.add_match(rel, line_no, std::string(halvex::base::trim_end(line)));
      return true;
    });
  };

  if (!searched.is_dir) {
    // A file named directly: "." for its matches, no depth to exceed.
    if (prefix && *prefix == ".") return result;
    search_file(searched.fd, ".");
    return result;
  }

  const IgnoreRules global = global_ignore_rules(IgnoreEnv::from_process());
  const std::optional<size_t> depth = recursive ? std::nullopt : std::optional<size_t>(1);
  walk_filtered(searched.fd, searched.path, depth, global, [&](const FilteredWalkItem& item) {
    if (result.count >= limit) return false;
    if (item.kind != EntryKind::File) return true;
    auto rel = local_to_query_relative_path(searched.path, item.path);
    if (!rel || is_excluded(prefix, *rel)) return true;
    if (*rel != "." && too_deep(level_limit, *rel)) return true;
    // Opened from its folder's descriptor: a link put at its name since the
    // folder was listed is not read through.
    if (auto fd = open_for_search(item.dir_fd, item.name)) {
      search_file(*fd, *rel);
      ::close(*fd);
    }
    return true;
  });
  return result;
}

}  // namespace ghcore::localfs
