// Ignore files as git reads them: the rules of one `.ignore`, `.gitignore`,
// `.git/info/exclude` or global excludes file, and the way the directory
// walk stacks them. Nothing here touches the walk itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ghcore/core/glob.h"

namespace ghcore::localfs {

enum class IgnoreMatch : uint8_t { None, Ignore, Whitelist };

// The rules of one ignore file, matched against paths relative to the
// directory the file applies to. Within a file the last matching line wins.
class IgnoreRules {
 public:
  // Adds one line: "#" starts a comment, trailing white space is dropped
  // unless escaped ("\ "), "\!" and "\#" escape a leading "!" or "#", "!"
  // re-includes, a leading "/" anchors to the directory, a trailing "/"
  // matches directories only, a pattern without "/" matches at any depth,
  // and "x/**" matches everything below x. A line that does not parse is
  // skipped.
  void add_line(std::string_view line);
  // Adds the lines of a file. Reading stops at a line that is not UTF-8 or
  // at a read error (earlier lines stay); a file that cannot be opened adds
  // nothing.
  void add_file(const std::string& path);
  // The same for `name` (a path below) in the directory open as `dir`.
  void add_file_at(int dir, const std::string& name);

  bool empty() const { return rules_.empty(); }
  // `rel` is the path below the file's directory; `is_dir` the entry's own
  // type.
  IgnoreMatch matched(std::string_view rel, bool is_dir) const;

 private:
  // Cheap forms of the most common lines, tried before the regex.
  enum class Shape : uint8_t {
    Regex,
    Basename,        // "**/name": the last component equals `literal`
    BasenameSuffix,  // "**/*.ext": the last component ends with `literal`
  };
  struct Rule {
    glob::Matcher matcher;
    bool whitelist = false;
    bool only_dir = false;
    Shape shape = Shape::Regex;
    std::string literal;
  };
  bool rule_matches(const Rule& r, std::string_view rel) const;

  std::vector<Rule> rules_;
};

// Where the global excludes file is looked for. Tests pin both variables.
struct IgnoreEnv {
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;
  // HOME and XDG_CONFIG_HOME of this process.
  static IgnoreEnv from_process();
};

// git's global excludes file: core.excludesFile of ~/.gitconfig, else of
// $XDG_CONFIG_HOME/git/config (or ~/.config/git/config), else
// $XDG_CONFIG_HOME/git/ignore (or ~/.config/git/ignore). "~" in the setting
// is replaced by $HOME. The file need not exist.
std::optional<std::string> global_excludes_path(const IgnoreEnv& env);
// The rules of the global excludes file; they are matched against the whole
// path without its leading "/".
IgnoreRules global_ignore_rules(const IgnoreEnv& env);

// The ignore files of one walked directory.
struct IgnoreDir {
  std::string dir;  // the directory's path as walked
  IgnoreRules ignore;      // .ignore
  IgnoreRules gitignore;   // .gitignore
  IgnoreRules exclude;     // info/exclude of the repository whose .git is here
  bool has_git = false;    // a .git entry exists here: a repository boundary
  bool empty() const { return ignore.empty() && gitignore.empty() && exclude.empty() && !has_git; }
};

// Names in a directory listing that decide which ignore files are read.
struct IgnoreDirNames {
  bool dot_ignore = false;
  bool dot_gitignore = false;
  bool dot_git = false;
};
// Reads the ignore files of the directory open as `dir_fd`, at `dir` (its
// listing said which names exist).
IgnoreDir load_ignore_dir(int dir_fd, const std::string& dir, const IgnoreDirNames& names);

// The decision for one entry of the walk: `stack` holds the walked
// directories from the walk's root down to the entry's parent; `path` is the
// entry's path as walked (it starts with the root's path). `.ignore` rules
// win over `.gitignore`, which win over the repository's exclude file, which
// wins over the global file; a nearer directory wins over a farther one, and
// `.gitignore` and exclude files above the nearest repository boundary are
// not consulted.
IgnoreMatch match_entry(const std::vector<const IgnoreDir*>& stack, const IgnoreRules& global,
                        std::string_view path, bool is_dir);

}  // namespace ghcore::localfs
