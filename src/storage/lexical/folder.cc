/*
 * Holds the index's folder by descriptor and checks that the database's path still leads there.
 * The constructor only splits the path. hold takes the folder the first time it exists, by name
 * below the partition's folder when one was given, and records its identity. Later calls compare
 * the path against that identity. measure and holds let a caller check, by device and inode, that
 * the file at the database's name is the one in the held folder.
 */
#include "storage/lexical/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "storage/lexical/database.h"

namespace halvex::lexical_store {

Folder::Folder(const std::string& path) : path_(path), dir_(base::folder_above(path)) {
  const size_t slash = path.rfind('/');
  // For example, "/p/lex.db" gives file_ "lex.db"; with no slash, the whole path.
  file_ = slash == std::string::npos ? path : path.substr(slash + 1);
}

Status Folder::hold() {
  // Once held, the descriptor is never replaced: hold only re-checks, and a path that leads
  // elsewhere yields an error naming the database.
  if (held()) {
    std::string reason = elsewhere();
    if (reason.empty()) return {};
    return err(error_prefix(path_) + reason);
  }
  // Below the partition's folder when it is held, wherever its path leads.
  base::UniqueFd fd(above_.get() >= 0 ? base::open_below(above_.get(), name(), O_RDONLY | O_DIRECTORY)
                                      : ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Not there yet: nor is the database, which cannot be made before it is.
  if (fd.get() < 0 && errno == ENOENT) return {};
  struct stat st {};
  // Any failure but ENOENT, fstat's included, is an error naming the folder and the errno's text.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return err(error_prefix(path_) + dir_ + ": " + base::os_error_text(errno));
  }
  // The identity comes from the very descriptor kept, so elsewhere() compares the path with the
  // folder actually held.
  identity_ = base::FolderIdentity::of(st);
  fd_ = std::move(fd);
  return {};
}

std::string Folder::elsewhere() const {
  if (!held()) return {};
  std::string led = base::led_elsewhere(dir_, identity_);
  if (led.empty()) return {};
  return led + std::string(kLeadsElsewhere);
}

std::string Folder::refusal() const {
  std::string reason = elsewhere();
  // If elsewhere() is empty again, the folder's own path is named instead.
  return error_prefix(path_) + (reason.empty() ? dir_ + std::string(kLeadsElsewhere) : reason);
}

std::string Folder::name() const {
  const size_t slash = dir_.rfind('/');
  return slash == std::string::npos ? dir_ : dir_.substr(slash + 1);
}

bool Folder::measure(struct stat& st) const {
  if (above_.get() < 0) return ::lstat(path_.c_str(), &st) == 0;
  const base::UniqueFd dir(base::open_below(above_.get(), name(), O_PATH | O_DIRECTORY));
  // The index's folder is opened anew on each call, so a folder put in place of it is measured
  // rather than the one held.
  return dir.get() >= 0 && ::fstatat(dir.get(), file_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Folder::holds(const struct stat& st) const {
  struct stat in_folder {};
  // False while nothing is held, and for anything but a regular file.
  return held() && S_ISREG(st.st_mode) && ::fstatat(fd_.get(), file_.c_str(), &in_folder, AT_SYMLINK_NOFOLLOW) == 0 &&
         in_folder.st_dev == st.st_dev && in_folder.st_ino == st.st_ino;
}

}  // namespace halvex::lexical_store
