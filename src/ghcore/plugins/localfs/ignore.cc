#include "ghcore/plugins/localfs/ignore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "ghcore/plugins/localfs/walk.h"

namespace ghcore::localfs {
namespace {

// Reads a small regular file, `path` in the directory open as `dir`
// (AT_FDCWD for a path), without blocking on FIFOs or devices; nullopt when
// it cannot be opened or is not a regular file. `complete` is false when a
// read failed part way (the bytes read so far are kept).
std::optional<std::string> read_small_file(int dir, const std::string& path, bool& complete) {
  complete = true;
  const int fd = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      complete = false;
      break;
    }
  }
  ::close(fd);
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The lines of a text the way a buffered line reader gives them: split at
// "\n", a "\r\n" end removed; stops before the first line that is not UTF-8.
template <class F>
void for_each_utf8_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
    }
    if (!halvex::base::is_valid_utf8(line)) return;
    f(line);
  }
}

bool has_glob_meta(std::string_view s) {
  return s.find_first_of("*?[]{}\\/") != std::string_view::npos;
}

std::string_view last_component(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

void IgnoreRules::add_line(std::string_view line) {
  if (!halvex::base::is_valid_utf8(line)) return;
  if (line.starts_with("#")) return;
  if (!line.ends_with("\\ ")) line = halvex::base::trim_end(line);
  if (line.empty()) return;
  Rule rule;
  bool is_absolute = false;
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
    is_absolute = line.starts_with("/");
  } else {
    if (line.starts_with("!")) {
      rule.whitelist = true;
      line.remove_prefix(1);
    }
    if (line.starts_with("/")) {
      // Anchored: the pattern must match from the file's directory.
      line.remove_prefix(1);
      is_absolute = true;
    }
  }
  if (!line.empty() && line.back() == '/') {
    rule.only_dir = true;
    line.remove_suffix(1);
  }
  std::string actual(line);
  // Without a "/" the pattern may match at any depth.
  if (!is_absolute && line.find('/') == std::string_view::npos) {
    if (!(actual.starts_with("**/") || actual == "**")) actual = "**/" + actual;
  }
  // "x/**" names what is below x, not x itself.
  if (actual.ends_with("/**")) actual += "/*";

  auto matcher = glob::Matcher::compile(actual, glob::Flavor::Gitignore);
  if (!matcher.ok()) return;
  rule.matcher = std::move(matcher).value();
  if (actual.starts_with("**/")) {
    std::string_view rest = std::string_view(actual).substr(3);
    if (!rest.empty() && !has_glob_meta(rest)) {
      rule.shape = Shape::Basename;
      rule.literal = rest;
    } else if (rest.size() > 1 && rest[0] == '*' && !has_glob_meta(rest.substr(1))) {
      rule.shape = Shape::BasenameSuffix;
      rule.literal = rest.substr(1);
    }
  }
  rules_.push_back(std::move(rule));
}

void IgnoreRules::add_file(const std::string& path) { add_file_at(AT_FDCWD, path); }

void IgnoreRules::add_file_at(int dir, const std::string& name) {
  bool complete = true;
  auto text = read_small_file(dir, name, complete);
  if (!text) return;
  std::string_view view = *text;
  if (!complete) {
    // A read error ends the file at the last whole line.
    const size_t nl = view.rfind('\n');
    view = nl == std::string_view::npos ? std::string_view() : view.substr(0, nl + 1);
  }
  for_each_utf8_line(view, [&](std::string_view line) { add_line(line); });
}

bool IgnoreRules::rule_matches(const Rule& r, std::string_view rel) const {
  switch (r.shape) {
    case Shape::Basename: return last_component(rel) == r.literal;
    case Shape::BasenameSuffix: return last_component(rel).ends_with(r.literal);
    case Shape::Regex: break;
  }
  return r.matcher.matches(rel);
}

IgnoreMatch IgnoreRules::matched(std::string_view rel, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->only_dir && !is_dir) continue;
    if (rule_matches(*it, rel)) return it->whitelist ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

IgnoreEnv IgnoreEnv::from_process() {
  IgnoreEnv env;
  if (const char* h = std::getenv("HOME")) {
    env.home = h;
  } else {
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) env.home = res->pw_dir;
  }
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) env.xdg_config_home = x;
  return env;
}

namespace {

std::optional<std::string> config_home(const IgnoreEnv& env) {
  if (env.xdg_config_home && !env.xdg_config_home->empty()) return *env.xdg_config_home;
  if (env.home) return *env.home + "/.config";
  return std::nullopt;
}

// core.excludesFile of a git config text, read the lazy way git users rely
// on: the first "excludesfile = ..." line of any section, case-insensitive.
std::optional<std::string> parse_excludes_file(const std::string& data, const IgnoreEnv& env) {
  static const RE2 re(R"((?im)^\s*excludesfile\s*=\s*(.+)\s*$)");
  re2::StringPiece value;
  if (!RE2::PartialMatch(data, re, &value)) return std::nullopt;
  std::string v(value.data(), value.size());
  if (!halvex::base::is_valid_utf8(v)) return std::nullopt;
  if (!env.home) return v;
  const std::string home = halvex::base::from_utf8_lossy(*env.home);
  std::string out;
  for (char c : v) {
    if (c == '~') {
      out += home;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> excludes_from(const std::optional<std::string>& config, const IgnoreEnv& env) {
  if (!config) return std::nullopt;
  bool complete = true;
  auto data = read_small_file(AT_FDCWD, *config, complete);
  if (!data || !complete) return std::nullopt;
  return parse_excludes_file(*data, env);
}

}  // namespace

std::optional<std::string> global_excludes_path(const IgnoreEnv& env) {
  if (env.home) {
    if (auto p = excludes_from(*env.home + "/.gitconfig", env)) return p;
  }
  const auto cfg = config_home(env);
  if (cfg) {
    if (auto p = excludes_from(*cfg + "/git/config", env)) return p;
    return *cfg + "/git/ignore";
  }
  return std::nullopt;
}

IgnoreRules global_ignore_rules(const IgnoreEnv& env) {
  IgnoreRules rules;
  const auto path = global_excludes_path(env);
  if (path && is_regular_file(*path)) rules.add_file(*path);
  return rules;
}

namespace {

// The first line of a small file, without its line end.
std::optional<std::string> first_line(int dir, const std::string& path) {
  bool complete = true;
  auto data = read_small_file(dir, path, complete);
  if (!data) return std::nullopt;
  std::optional<std::string> out;
  for_each_utf8_line(*data, [&](std::string_view line) {
    if (!out) out = std::string(line);
  });
  return out;
}

// The repository directory that holds info/exclude for a ".git" file (a
// linked worktree) in the directory open as `dir`: "gitdir: <dir>", and
// that dir's "commondir".
std::optional<std::string> worktree_common_dir(int dir) {
  auto line = first_line(dir, ".git");
  if (!line || !line->starts_with("gitdir: ")) return std::nullopt;
  const std::string real = line->substr(8);
  auto common = first_line(AT_FDCWD, real + "/commondir");
  if (!common) return std::nullopt;
  if (common->starts_with(".")) return real + "/" + *common;
  return *common;
}

}  // namespace

IgnoreDir load_ignore_dir(int dir_fd, const std::string& dir, const IgnoreDirNames& names) {
  IgnoreDir d;
  d.dir = dir;
  if (names.dot_ignore) d.ignore.add_file_at(dir_fd, ".ignore");
  if (names.dot_gitignore) d.gitignore.add_file_at(dir_fd, ".gitignore");
  if (names.dot_git) {
    struct stat st;
    if (::fstatat(dir_fd, ".git", &st, 0) == 0) {
      d.has_git = true;
      if (S_ISREG(st.st_mode)) {
        // A linked worktree's repository lies where its file says.
        if (auto git_dir = worktree_common_dir(dir_fd)) {
          const std::string exclude = join_path(*git_dir, "info/exclude");
          if (::access(exclude.c_str(), F_OK) == 0) d.exclude.add_file(exclude);
        }
      } else if (::faccessat(dir_fd, ".git/info/exclude", F_OK, 0) == 0) {
        d.exclude.add_file_at(dir_fd, ".git/info/exclude");
      }
    }
  }
  return d;
}

IgnoreMatch match_entry(const std::vector<const IgnoreDir*>& stack, const IgnoreRules& global,
                        std::string_view path, bool is_dir) {
  IgnoreMatch m_ignore = IgnoreMatch::None, m_git = IgnoreMatch::None, m_exclude = IgnoreMatch::None;
  bool saw_git = false;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    const IgnoreDir& d = **it;
    if (d.empty()) continue;
    std::string_view rel = path.substr(std::min(d.dir.size(), path.size()));
    if (rel.starts_with("/")) rel.remove_prefix(1);
    if (m_ignore == IgnoreMatch::None) m_ignore = d.ignore.matched(rel, is_dir);
    if (!saw_git) {
      if (m_git == IgnoreMatch::None) m_git = d.gitignore.matched(rel, is_dir);
      if (m_exclude == IgnoreMatch::None) m_exclude = d.exclude.matched(rel, is_dir);
    }
    saw_git = saw_git || d.has_git;
  }
  if (m_ignore != IgnoreMatch::None) return m_ignore;
  if (m_git != IgnoreMatch::None) return m_git;
  if (m_exclude != IgnoreMatch::None) return m_exclude;
  if (global.empty()) return IgnoreMatch::None;
  std::string_view whole = path;
  if (whole.starts_with("/")) whole.remove_prefix(1);
  return global.matched(whole, is_dir);
}

}  // namespace ghcore::localfs
