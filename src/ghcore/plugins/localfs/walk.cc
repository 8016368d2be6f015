/*
 * Walks a directory tree through descriptors, listing each directory afresh and opening
 * subdirectories without following links, so a link swapped in for a directory is passed over.
 * SortedWalk is a pull iterator: each next() yields one entry, the root first, then a depth-first,
 * pre-order descent with each directory's entries sorted by name, keeping one open descriptor and
 * listing per stack level. walk_filtered pushes entries to a callback instead, stacking each
 * directory's ignore rules for match_entry alongside the global ones, and stops once the callback
 * answers false.
 */
#include "ghcore/plugins/localfs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/os_error.h"
#include "base/text.h"

namespace ghcore::localfs {

using halvex::base::UniqueFd;

namespace {

EntryKind kind_of_mode(mode_t m) {
  if (S_ISDIR(m)) return EntryKind::Dir;
  if (S_ISREG(m)) return EntryKind::File;
  if (S_ISLNK(m)) return EntryKind::Symlink;
  return EntryKind::Other;
}

struct RawEntry {
  std::string name;
  EntryKind kind;
};

// The entries of the directory open as `dir` with their own types; answers
// 0 or the errno of the failure. An entry whose type cannot be read (it
// vanished) is left out.
int list_directory(int dir, std::vector<RawEntry>& out) {
  // Opened anew: `dir` may be open for its path alone, and a listing reads
  // from the start.
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return errno;
  // fdopendir takes ownership of `listed` only on success, so it is closed by hand on failure and
  // by closedir otherwise.
  DIR* d = ::fdopendir(listed);
  if (!d) {
    const int e = errno;
    ::close(listed);
    return e;
  }
  const int dfd = ::dirfd(d);
  int err = 0;
  while (true) {
    // A null readdir means both end of listing and failure; clearing errno first tells them apart,
    // and the last errno is what the function answers.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    EntryKind kind;
    switch (e->d_type) {
      case DT_DIR: kind = EntryKind::Dir; break;
      case DT_REG: kind = EntryKind::File; break;
      case DT_LNK: kind = EntryKind::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st;
        // Some file systems give no type in the entry; it is then read without following a link,
        // so a link stays a Symlink.
        if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of_mode(st.st_mode);
        break;
      }
      default: kind = EntryKind::Other; break;
    }
    out.push_back({n, kind});
  }
  ::closedir(d);
  return err;
}

// The path appears twice, e.g. "/d: IO error for operation on /d: " and then the system's text for
// the errno.
std::string walk_error_text(const std::string& path, int err) {
  const std::string shown = halvex::base::from_utf8_lossy(path);
  return shown + ": IO error for operation on " + shown + ": " + halvex::base::os_error_text(err);
}

}  // namespace

// A leading "/" becomes a "/" component and a leading "." or "./" a "." one; empty and "." pieces
// are dropped, ".." kept, so "./a//b/./c" gives ".", "a", "b", "c" and "/x/" gives "/", "x".
std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  if (p.starts_with("/")) {
    out.push_back("/");
  } else if (p == "." || p.starts_with("./")) {
    out.push_back(".");
    start = 1;
  }
  while (start < p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view piece = p.substr(start, slash - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = slash + 1;
  }
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out += dir;
  // A slash is added only when `dir` lacks a trailing one, so both ("/", "x") and ("", "x") give
  // "/x".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

int open_subdirectory(int dir, const std::string& name) {
  // O_PATH gives a descriptor only for *at calls, which is why list_directory reopens "." from it;
  // O_NOFOLLOW makes a link at `name` fail rather than be followed.
  return halvex::base::open_file_at(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

SortedWalk::SortedWalk(UniqueFd root_fd, std::string root, std::optional<size_t> max_depth)
    : root_fd_(std::move(root_fd)), root_(std::move(root)), max_depth_(max_depth) {}

void SortedWalk::descend(UniqueFd fd, const std::string& dir) {
  std::vector<RawEntry> raw;
  // A directory that cannot be listed is not pushed; its error is handed out by the next call to
  // next().
  if (int err = list_directory(fd.get(), raw); err != 0) {
    pending_error_ = walk_error_text(dir, err);
    return;
  }
  Level level;
  level.dir = dir;
  level.fd = std::move(fd);
  level.entries.reserve(raw.size());
  for (auto& e : raw) level.entries.emplace_back(std::move(e.name), e.kind);
  std::sort(level.entries.begin(), level.entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  stack_.push_back(std::move(level));
}

bool SortedWalk::next(Item& item) {
  item = Item{};
  // The first call yields the root at depth 0 and opens its listing unless max_depth is 0.
  if (!started_) {
    started_ = true;
    item.path = root_;
    struct stat st;
    item.kind = ::fstat(root_fd_.get(), &st) == 0 ? kind_of_mode(st.st_mode) : EntryKind::Other;
    // The root is entered as it was opened, a link to a directory too.
    if (!max_depth_ || *max_depth_ > 0) descend(std::move(root_fd_), root_);
    return true;
  }
  if (pending_error_) {
    item.is_error = true;
    item.error = std::move(*pending_error_);
    pending_error_.reset();
    return true;
  }
  while (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.pos == top.entries.size()) {
      stack_.pop_back();
      continue;
    }
    const auto& [name, kind] = top.entries[top.pos++];
    // Depth is the number of levels on the stack, so the root's entries are at depth 1; with
    // max_depth 2 a directory at depth 1 is entered, one at depth 2 yielded but not entered.
    item.depth = stack_.size();
    item.path = join_path(top.dir, name);
    item.kind = kind;
    if (kind == EntryKind::Dir && (!max_depth_ || item.depth < *max_depth_)) {
      UniqueFd child(open_subdirectory(top.fd.get(), name));
      // No directory stands there any more (a link put in its place): not
      // entered, wherever it leads.
      if (child.get() < 0 && errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
        pending_error_ = walk_error_text(item.path, errno);
      } else if (child.get() >= 0) {
        // Pushed on top, the child's entries come before the parent's remaining ones, giving
        // pre-order.
        descend(std::move(child), item.path);
      }
    }
    return true;
  }
  return false;
}

void walk_filtered(const std::string& root, std::optional<size_t> max_depth, const IgnoreRules& global,
                   const std::function<bool(const FilteredWalkItem&)>& visit) {
  const UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    (void)visit(FilteredWalkItem{root, EntryKind::Dir, 0, -1, {}});
    return;
  }
  walk_filtered(fd.get(), root, max_depth, global, visit);
}

void walk_filtered(int root_fd, const std::string& root, std::optional<size_t> max_depth, const IgnoreRules& global,
                   const std::function<bool(const FilteredWalkItem&)>& visit) {
  if (!visit(FilteredWalkItem{root, EntryKind::Dir, 0, -1, {}})) return;
  if (max_depth && *max_depth == 0) return;

  struct Frame {
    UniqueFd fd;  // -1 for the root, which is the caller's
    int at = -1;
    IgnoreDir ignore;
    std::vector<RawEntry> entries;
    size_t pos = 0;
  };
  // Frames live behind pointers so the addresses of their ignore rules, kept in `ignores`, survive
  // the vector growing; both are pushed and popped together, so `ignores` holds the rules from the
  // root down to the current directory.
  std::vector<std::unique_ptr<Frame>> frames;
  std::vector<const IgnoreDir*> ignores;
  auto enter = [&](UniqueFd owned, int at, const std::string& dir) {
    auto f = std::make_unique<Frame>();
    f->fd = std::move(owned);
    f->at = at;
    // A directory that cannot be listed gets no frame, and its owned descriptor closes as `f` is
    // dropped.
    if (list_directory(at, f->entries) != 0) return;
    IgnoreDirNames names;
    for (const RawEntry& e : f->entries) {
      if (e.name[0] != '.') continue;
      if (e.name == ".ignore") names.dot_ignore = true;
      else if (e.name == ".gitignore") names.dot_gitignore = true;
      else if (e.name == ".git") names.dot_git = true;
    }
    f->ignore = load_ignore_dir(at, dir, names);
    ignores.push_back(&f->ignore);
    frames.push_back(std::move(f));
  };
  enter(UniqueFd(), root_fd, root);
  while (!frames.empty()) {
    Frame& top = *frames.back();
    if (top.pos == top.entries.size()) {
      frames.pop_back();
      ignores.pop_back();
      continue;
    }
    const RawEntry& e = top.entries[top.pos++];
    const size_t depth = frames.size();
    std::string path = join_path(top.ignore.dir, e.name);
    const bool is_dir = e.kind == EntryKind::Dir;
    const IgnoreMatch m = match_entry(ignores, global, path, is_dir);
    // An ignored directory is neither visited nor entered.
    if (m == IgnoreMatch::Ignore) continue;
    // Hidden entries stay out unless a rule names them explicitly.
    if (m == IgnoreMatch::None && e.name[0] == '.') continue;
    // The parent's descriptor and the bare name let the callback open the entry relative to it.
    if (!visit(FilteredWalkItem{path, e.kind, depth, top.at, e.name})) return;
    if (is_dir && (!max_depth || depth < *max_depth)) {
      // Unreadable, or no directory any more (a link in its place): passed
      // over, as an unreadable directory is.
      UniqueFd child(open_subdirectory(top.at, e.name));
      if (child.get() >= 0) {
        // The raw descriptor is read before the move, which leaves `child` empty.
        const int at = child.get();
        enter(std::move(child), at, path);
      }
    }
  }
}

}  // namespace ghcore::localfs
