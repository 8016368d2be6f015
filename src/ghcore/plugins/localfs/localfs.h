// LocalFileSystem: the FileSystem over one base directory of the local disk.
// Its own fields never change after construction, and it holds no open files
// between operations; its writers are still not const, so that a const one
// (as PellorFs::file_system() hands out) only reads.
//
// Locks: none of its own, and none needed for its own state. The files it
// reaches are the partition's: the one a PellorFs holds is used under what
// that PellorFs REQUIRES (the Store lock, pellor_fs.h), where threads
// working for the operation may read at once. The free functions of
// `localfs` touch only their arguments.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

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
  // Checks and canonicalises `base`, then probes `<rg_program> --version`
  // on PATH; grep runs that program when the probe succeeded.
  static Result<LocalFileSystem> create(LocalFileSystemOwner owner, std::string_view base,
                                        std::string rg_program = "rg");

  // Moved, never copied: a copy of a const one would be a writable one.
  LocalFileSystem(LocalFileSystem&&) = default;
  LocalFileSystem& operator=(LocalFileSystem&&) = default;
  LocalFileSystem(const LocalFileSystem&) = delete;
  LocalFileSystem& operator=(const LocalFileSystem&) = delete;

  const std::string& base() const { return base_; }
  bool rg_available() const { return rg_available_; }
  const std::string& rg_program() const { return rg_program_; }

  // Maps an interface path to its local absolute path. Refuses "..", a
  // leading "//" and NUL (a C string would silently cut the path).
  Result<std::string> resolve_path(std::string_view path) const;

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

 private:
  LocalFileSystem(std::string base, bool rg_available, std::string rg_program)
      : base_(std::move(base)), rg_available_(rg_available), rg_program_(std::move(rg_program)) {}

  std::string base_;
  bool rg_available_ = false;
  std::string rg_program_;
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
// Runs `program --version` found on PATH, output discarded; true on exit 0.
bool probe_program(const char* program);

}  // namespace localfs
}  // namespace ghcore
