#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "ghcore/plugins/localfs/localfs.h"
#include "ghcore/plugins/localfs/tree_search.h"

namespace ghcore {
namespace {

// rg would take a pattern up to its first NUL, the built-in engine the NUL
// as a character: neither is what was asked, so both refuse it.
constexpr const char* kNulInPattern = "Invalid regex pattern: a NUL character is not allowed in a pattern: ";
constexpr const char* kReadFailed = "failed to read file: ";

Error not_regular(std::string_view path) {
  return Error::plugin(std::string(localfs::kNotRegularFileText) + ": " + std::string(path));
}

// A file named directly is read by rg through the descriptor we opened and
// checked: a file put at its name afterwards (a FIFO rg would wait on) is
// never opened. It was opened without waiting on a FIFO; rg reads it as a
// file that may block.
Status reading_blocks(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(Error::plugin(kReadFailed + halvex::base::os_error_text(errno)));
  }
  return {};
}

}  // namespace

Result<GrepResult> LocalFileSystem::grep(std::string_view path, std::span<const std::string> patterns, bool recursive,
                                         bool case_insensitive, std::optional<size_t> node_limit,
                                         std::optional<std::string> exclude,
                                         std::optional<size_t> level_limit) const {
  // A node limit of 0 answers before the path is looked at.
  if (node_limit && *node_limit == 0) return GrepResult{};
  HALVEX_TRY(const std::string resolved, resolve_path(path));
  // Held from here on: what either engine reads is reached from it. Opened
  // without waiting on a FIFO (a socket refuses to open at all).
  halvex::base::UniqueFd target(open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct ::stat st;
  if (target.get() < 0) {
    const int e = errno;
    if (e == ENXIO) return fail(not_regular(path));
    if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == EXDEV) return fail(Error::not_found(std::string(path)));
    return fail(Error::plugin(kReadFailed + halvex::base::os_error_text(e)));
  }
  if (::fstat(target.get(), &st) != 0) return fail(Error::plugin(kReadFailed + halvex::base::os_error_text(errno)));
  // Reading a FIFO waits for a writer, a device may never end: neither
  // engine is given one. One met in a folder is passed over as rg passes it.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(not_regular(path));
  for (const std::string& pattern : patterns) {
    if (pattern.find('\0') != std::string::npos) {
      return fail(Error::invalid_pattern(kNulInPattern +
                                           halvex::base::debug_quote(halvex::base::cut_input(pattern))));
    }
  }
  if (patterns.empty()) return GrepResult{};
  // A pattern given again adds no line: each is searched once, where it
  // first stands, so that the first refused one stays first.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> distinct;
  for (const std::string& pattern : patterns) {
    if (seen.insert(pattern).second) distinct.push_back(pattern);
  }
  patterns = distinct;
  const localfs::Searched searched{base_, resolved, target.get(), S_ISDIR(st.st_mode), links_ == Links::Confined};
  if (rg_available_) {
    if (!searched.is_dir) HALVEX_TRY_VOID(reading_blocks(target.get()));
    HALVEX_TRY(auto found, localfs::grep_via_rg(rg_program_, searched, patterns, recursive, case_insensitive,
                                                node_limit, exclude, level_limit));
    if (found) return std::move(*found);
    // The program is gone since the probe: the built-in engine answers.
  }
  return localfs::grep_via_libs(searched, patterns, recursive, case_insensitive, node_limit, exclude, level_limit);
}

}  // namespace ghcore
