// LocalFileSystem: the FileSystem over one base directory of the local disk,
// held open from its creation: every path is reached from the base's
// descriptor, never from the base's path, and the walks of list, tree, glob
// and grep go from descriptors, each folder opened from its parent's
// without following a link. Its own fields never change after construction;
// its writers are still not const, so that a const one (as
// PellorFs::file_system() hands out) only reads.
//
// Locks: none of its own. Its calls touch only the files they name, and
// the rg processes they start end before they return; a caller that
// shares one between threads keeps its writers apart itself (PellorFs's
// are under the Store lock).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/fd_io.h"
#include "base/result.h"
#include "base/test_program.h"
#include "ghcore/core/filesystem.h"

namespace halvex::pellor {
class PellorFs;
}

namespace ghcore {

// Proof that the caller owns the directory it creates a LocalFileSystem on:
// in the program only PellorFs can make one, for the directory it opens. A
// LocalFileSystem created on a path that a const PellorFs hands out would
// write beside it.
class LocalFileSystemOwner {
 public:
  // A test program's, for a directory of its own (base/test_program.h).
  explicit constexpr LocalFileSystemOwner(const ::testing::UnitTest&) {}

 private:
  constexpr LocalFileSystemOwner() = default;
  friend class halvex::pellor::PellorFs;
};

class LocalFileSystem final : public FileSystem {
 public:
  // How a path that passes a symbolic link is taken. Followed: as the system
  // follows it, wherever it leads (a local file system of one's own).
  // Confined: a link is followed only while it stays below the base
  // (beneath()), and every open is made beneath the base's descriptor
  // without following a link, so that a link swapped in meanwhile is
  // refused rather than followed; the lines and names rg answers count only
  // where their file opens so and holds them (a partition's files, which
  // another partition's must never answer).
  enum class Links : uint8_t { Followed, Confined };

  // Checks and canonicalises `base` and holds it open, then probes
  // `<rg_program> --version` on PATH; grep runs that program when the probe
  // succeeded.
  static Result<LocalFileSystem> create(LocalFileSystemOwner owner, std::string_view base,
                                        std::string rg_program = "rg", Links links = Links::Followed);
  // The same on the directory open as `base_fd` (taken), which `base`, its
  // path, names in texts: the directory is reached through the descriptor
  // alone, wherever its path leads now.
  static Result<LocalFileSystem> create_at(LocalFileSystemOwner owner, halvex::base::UniqueFd base_fd,
                                           std::string base, std::string rg_program = "rg",
                                           Links links = Links::Followed);

  // Moved, never copied: a copy of a const one would be a writable one.
  LocalFileSystem(LocalFileSystem&&) = default;
  LocalFileSystem& operator=(LocalFileSystem&&) = default;
  LocalFileSystem(const LocalFileSystem&) = delete;
  LocalFileSystem& operator=(const LocalFileSystem&) = delete;

  const std::string& base() const { return base_; }
  bool rg_available() const { return rg_available_; }
  const std::string& rg_program() const { return rg_program_; }
  Links links() const { return links_; }

  // Maps an interface path to its local absolute path, below base() as
  // texts name it (nothing is opened by it). Refuses "..", a leading "//"
  // and NUL (a C string would silently cut the path).
  Result<std::string> resolve_path(std::string_view path) const;

  // Where an interface path leads below the base, every symbolic link on
  // the way followed (the last name's too) while it stays below: the
  // link-free path of what exists there ("" for the base itself) and, with
  // `allow_missing`, the names past it as given ("/a/b", "." ones left out).
  // A link whose target lies elsewhere, even one that leads back in from
  // outside, is an escape; an absolute target is inside when it names the
  // base by its path, or by the real path it has now. Nothing is opened
  // but the folders on the way, and nothing outside the base but a stat.
  struct Beneath {
    std::string rel;
    std::string missing;
  };
  // Why beneath() found no way: nothing there (or a loop of links, a name
  // too long: what leads nowhere), an escape through a link, or a refusal
  // of the system (`errnum`).
  enum class Astray : uint8_t { Missing, Escapes, System };
  struct Stray {
    Astray why = Astray::Missing;
    int errnum = 0;
  };
  halvex::Result<Beneath, Stray> beneath(std::string_view path, bool allow_missing) const;
  // Opens an interface path from the base's descriptor by the rule of
  // links(); O_NOFOLLOW in `flags` leaves a link at the last name unfollowed
  // (O_PATH then opens the link itself; otherwise ELOOP). -1 with errno
  // set: an escape through a link is EXDEV.
  int open_path(std::string_view path, int flags) const;

  Result<std::vector<FileInfo>> read_dir(std::string_view path, std::optional<size_t> offset,
                                         std::optional<size_t> limit, std::optional<SortKey> sort_key,
                                         std::optional<bool> descending) const override;
  Result<FileInfo> stat(std::string_view path) const override;
  Result<std::string> read(std::string_view path, uint64_t offset, uint64_t size) const override;
  Result<uint64_t> write(std::string_view path, std::string_view data, uint64_t offset, WriteMode mode) override;
  Status remove(std::string_view path) override;
  Status remove_all(std::string_view path) override;
  Status replace(std::string_view from, std::string_view to) override;
  Status ensure_parent_dirs(std::string_view path, uint32_t mode) override;
  // Defined with the search code (grep.cc, glob.cc).
  using FileSystem::grep;
  Result<GrepResult> grep(std::string_view path, std::span<const std::string> patterns, bool recursive,
                          bool case_insensitive, std::optional<size_t> node_limit, std::optional<std::string> exclude,
                          std::optional<size_t> level_limit) const override;
  Result<GlobPage> glob_directory(std::string_view path, std::string_view pattern, bool include_hidden,
                                  std::optional<size_t> page_size, std::optional<size_t> max_depth,
                                  std::optional<std::string> next_token) const override;
  // glob_directory of the folder at `walked`, its entries named below
  // `shown` (the path a caller asked for, which leads there): as
  // glob_directory(shown) answers when both lead to one folder.
  Result<GlobPage> glob_directory_as(std::string_view walked, std::string_view shown, std::string_view pattern,
                                     bool include_hidden, std::optional<size_t> page_size,
                                     std::optional<size_t> max_depth, std::optional<std::string> next_token) const;
  // Walked from the descriptors of the folders, each opened from its
  // parent's without following a link: a folder turned into a link since it
  // was listed is not entered.
  Result<std::vector<TreeEntry>> tree_directory(std::string_view path, std::optional<size_t> offset,
                                                std::optional<size_t> limit, std::optional<size_t> max_depth,
                                                std::optional<SortKey> sort_key, std::optional<bool> descending,
                                                bool include_hidden) const override;

 private:
  LocalFileSystem(std::string base, halvex::base::UniqueFd base_fd, bool rg_available, std::string rg_program,
                  Links links)
      : base_(std::move(base)), base_fd_(std::move(base_fd)), rg_available_(rg_available),
        rg_program_(std::move(rg_program)), links_(links) {}

  // The interface path as names below the base, joined by "/" ("" for the
  // base), refused as resolve_path refuses.
  Result<std::string> relative(std::string_view path) const;
  // The folder holding the interface path's last name, open (O_PATH) by the
  // rule of links(), and that name; the base itself has none (nullopt).
  struct Parent {
    halvex::base::UniqueFd fd;
    std::string name;
  };
  std::optional<Parent> open_parent(std::string_view path) const;
  // The real path the base has now, from its descriptor (it may have moved
  // since it was opened); empty when it cannot be told.
  std::string base_now() const;
  // A link's absolute `target` as names below the base, when it lies there.
  std::optional<std::string> inside(const std::string& target) const;
  // beneath()'s walk (localfs.cc).
  class BeneathWalk;

  std::string base_;
  halvex::base::UniqueFd base_fd_;
  bool rg_available_ = false;
  std::string rg_program_;
  Links links_ = Links::Followed;
};

namespace localfs {

// The parent of a "/"-separated path the way the platform path type sees it:
// trailing "/" and "." pieces are not components. nullopt for "/" and "".
std::optional<std::string> path_parent(std::string_view path);
// The last component of a path, nullopt when it has none ("", "/", ".").
std::optional<std::string> path_file_name(std::string_view path);
// SystemTime of a stat's modification time.
SystemTime mod_time_of(const struct ::stat& st);
// The platform's create-all-directories (0777 before the umask; existing
// directories are fine). Answers 0 or the errno of the failure.
int create_dir_all(const std::string& path);
// Reads a whole regular file. FIFOs, sockets and devices are refused
// without blocking (kNotRegularFile). Answers 0 or the errno of the failure.
inline constexpr int kNotRegularFile = -1;
inline constexpr const char* kNotRegularFileText = "not a regular file";
int read_regular_file(const std::string& path, std::string& out);
// The same for the file open as `fd` (opened O_NONBLOCK, so that a FIFO did
// not hold the open).
int read_regular_fd(int fd, std::string& out);
// Runs `program --version` found on PATH, output discarded; true on exit 0.
bool probe_program(const char* program);

}  // namespace localfs
}  // namespace ghcore
