#include "store/confined_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vectordb {
namespace {

// Why a file is refused; its path comes first.
constexpr const char* kLink = "a symbolic link, not followed";
constexpr const char* kNotRegular = "not a regular file, not opened";
constexpr const char* kOutside = "outside the row store's directory, not opened";
constexpr const char* kReplaced = "replaced while it was opened, not used";

// As leveldb's own file layer words a failed call.
leveldb::Status os_error(const std::string& name, int error) {
  if (error == ENOENT) return leveldb::Status::NotFound(name, std::strerror(error));
  return leveldb::Status::IOError(name, std::strerror(error));
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// A descriptor that names the file without reading or writing it (O_PATH:
// opening one never waits, and with O_NOFOLLOW it names a link itself),
// kept while the layer below opens the file by name, so that its identity
// cannot pass to another file meanwhile.
class ConfinedEnv::Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { reset(-1); }

  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int fd() const { return fd_; }

  dev_t dev = 0;
  ino_t ino = 0;

 private:
  int fd_ = -1;
};

ConfinedEnv::ConfinedEnv(leveldb::Env* below, const std::string& dir)
    : EnvWrapper(below), dir_(without_trailing_slashes(dir)) {}

leveldb::Status ConfinedEnv::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

leveldb::Status ConfinedEnv::refuse(const std::string& name, const char* why) {
  leveldb::Status status = leveldb::Status::IOError(name, why);
  std::lock_guard lock(mutex_);
  if (refusal_.ok()) refusal_ = status;
  return status;
}

bool ConfinedEnv::inside(const std::string& name) const {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string_view base = std::string_view(name).substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return false;
  // The root's files: "/" keeps its slash, their parent has none left.
  const std::string_view parent = without_trailing_slashes(std::string_view(name).substr(0, slash));
  return parent == dir_ || (parent.empty() && dir_ == "/");
}

leveldb::Status ConfinedEnv::may_change(const std::string& name) {
  if (leveldb::Status refused = refusal(); !refused.ok()) return refused;
  if (!inside(name)) return refuse(name, kOutside);
  return leveldb::Status::OK();
}

leveldb::Status ConfinedEnv::hold(const std::string& name, bool create, Held& held) {
  if (!inside(name)) return refuse(name, kOutside);
  for (bool again = true;; again = false) {
    int fd = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // Made here, where no link is followed, so that the layer below finds
      // a regular file at its open rather than creating one at a link's end.
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      // Something was put there meanwhile: what stands there now is checked.
      if (fd < 0 && errno == EEXIST && again) continue;
    }
    if (fd < 0) return os_error(name, errno);
    held.reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(name, errno);
    if (S_ISLNK(st.st_mode)) return refuse(name, kLink);
    if (!S_ISREG(st.st_mode)) return refuse(name, kNotRegular);
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    return leveldb::Status::OK();
  }
}

leveldb::Status ConfinedEnv::same_file(const std::string& name, const Held& held) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == held.dev && st.st_ino == held.ino) {
    return leveldb::Status::OK();
  }
  return refuse(name, kReplaced);
}

template <typename File>
leveldb::Status ConfinedEnv::opened_held(const std::string& name, const Held& held, leveldb::Status opened,
                                         File** out) {
  if (!opened.ok()) return opened;
  leveldb::Status same = same_file(name, held);
  if (!same.ok()) {
    delete *out;
    *out = nullptr;
  }
  return same;
}

leveldb::Status ConfinedEnv::NewSequentialFile(const std::string& name, leveldb::SequentialFile** out) {
  *out = nullptr;
  Held held;
  if (leveldb::Status s = hold(name, false, held); !s.ok()) return s;
  return opened_held(name, held, target()->NewSequentialFile(name, out), out);
}

leveldb::Status ConfinedEnv::NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) {
  *out = nullptr;
  Held held;
  if (leveldb::Status s = hold(name, false, held); !s.ok()) return s;
  return opened_held(name, held, target()->NewRandomAccessFile(name, out), out);
}

leveldb::Status ConfinedEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** out) {
  *out = nullptr;
  Held held;
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  if (leveldb::Status s = hold(name, true, held); !s.ok()) return s;
  return opened_held(name, held, target()->NewWritableFile(name, out), out);
}

leveldb::Status ConfinedEnv::NewAppendableFile(const std::string& name, leveldb::WritableFile** out) {
  *out = nullptr;
  Held held;
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  if (leveldb::Status s = hold(name, true, held); !s.ok()) return s;
  return opened_held(name, held, target()->NewAppendableFile(name, out), out);
}

leveldb::Status ConfinedEnv::NewLogger(const std::string& name, leveldb::Logger** out) {
  *out = nullptr;
  Held held;
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  if (leveldb::Status s = hold(name, true, held); !s.ok()) return s;
  return opened_held(name, held, target()->NewLogger(name, out), out);
}

leveldb::Status ConfinedEnv::LockFile(const std::string& name, leveldb::FileLock** out) {
  *out = nullptr;
  Held held;
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  if (leveldb::Status s = hold(name, true, held); !s.ok()) return s;
  leveldb::Status locked = target()->LockFile(name, out);
  if (!locked.ok()) return locked;
  leveldb::Status same = same_file(name, held);
  if (!same.ok()) {
    (void)target()->UnlockFile(*out);
    *out = nullptr;
  }
  return same;
}

bool ConfinedEnv::FileExists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

leveldb::Status ConfinedEnv::GetFileSize(const std::string& name, uint64_t* size) {
  *size = 0;
  if (!inside(name)) return refuse(name, kOutside);
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return os_error(name, errno);
  if (S_ISLNK(st.st_mode)) return refuse(name, kLink);
  if (!S_ISREG(st.st_mode)) return refuse(name, kNotRegular);
  *size = static_cast<uint64_t>(st.st_size);
  return leveldb::Status::OK();
}

leveldb::Status ConfinedEnv::GetChildren(const std::string& dir, std::vector<std::string>* out) {
  out->clear();
  if (without_trailing_slashes(dir) != dir_) return refuse(dir, kOutside);
  return target()->GetChildren(dir, out);
}

// Neither unlink nor rename follows a link at the name it is given.
leveldb::Status ConfinedEnv::RemoveFile(const std::string& name) {
  if (leveldb::Status s = may_change(name); !s.ok()) return s;
  return target()->RemoveFile(name);
}

leveldb::Status ConfinedEnv::RenameFile(const std::string& from, const std::string& to) {
  if (leveldb::Status s = may_change(from); !s.ok()) return s;
  if (leveldb::Status s = may_change(to); !s.ok()) return s;
  return target()->RenameFile(from, to);
}

}  // namespace vectordb
