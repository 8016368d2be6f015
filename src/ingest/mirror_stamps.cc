/*
 * Turns a regular file's metadata into a stamp, and keeps one resource's stamps as a map from
 * directory URI to file name to stamp and digest. A sync queries the map with unchanged() and
 * updates it with set(), erase() and retain(). load() reads the stored text through parse(), which
 * drops the whole text on any malformed line. save() writes text() back unless the map was read
 * whole and has not changed since. URIs below the root are stored relative to it and rebuilt
 * against it on parsing.
 */
#include "ingest/mirror_stamps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>
#include <vector>

#include "base/hash.h"

namespace halvex::stamps {

namespace {

// The first line of a stamps file; then one line per file:
// "dev ino size mtime_ns ctime_ns digest uri", the URI relative to the
// resource's root URI when it lies below it (a relative one never starts
// with the scheme: it would need an empty segment).
constexpr std::string_view kHeader = "halvex mirror stamps 1\n";
constexpr size_t kDigestLength = 64;

int64_t nanoseconds(const struct ::timespec& t) {
  // Whole nanoseconds since the epoch: {tv_sec 1, tv_nsec 500000000} gives 1500000000.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

std::optional<FileStamp> from_stat(const struct ::stat& st) {
  // Directories, links and FIFOs get no stamp, so unchanged() never matches them.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

template <class T>
bool take_number(std::string_view& line, T& out) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  // Parses only up to the next space, so "12x 5" fails because the field does not end at the
  // space; an out-of-range value fails too, and so does a minus sign for unsigned T.
  auto [end, ec] = std::from_chars(line.data(), line.data() + space, out);
  if (ec != std::errc() || end != line.data() + space) return false;
  // Consumes the field and its space, so the last number of a line must also be followed by a
  // space.
  line.remove_prefix(space + 1);
  return true;
}

bool is_hex_digest(std::string_view s) {
  // Only lowercase hex counts, so an uppercase digest is refused by both set() and parse().
  return s.size() == kDigestLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct ::stat st;
  // lstat reports a symlink's own mode, which is not regular, so a link gets no stamp.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileStamp> stamp_of(const pellor::PellorFs& fs, const std::string& uri) {
  auto st = fs.metadata(uri);
  if (!st.ok()) return std::nullopt;
  return from_stat(*st);
}

std::optional<FileStamp> stamp_from(const struct ::stat& st) { return from_stat(st); }

std::optional<FileStamp> stamp_at(int dirfd, const std::string& name) {
  struct ::stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return from_stat(st);
}

std::string stamps_uri(std::string_view resource_id) {
  // A hex hash gives a fixed-length name with no slash, whatever bytes the id holds.
  return std::string(kStampsDir) + "/" + base::sha256_hex(resource_id);
}

MirrorStamps MirrorStamps::load(const pellor::PellorFs& fs, std::string_view resource_id, std::string root_uri) {
  // As the partition's own file: one of gigabytes is refused unread.
  auto text = fs.read_record(stamps_uri(resource_id));
  // A missing or unreadable file gives an empty set with loaded_ false, so the next save() writes
  // a fresh file.
  if (!text.ok()) return MirrorStamps(std::move(root_uri));
  return parse(std::move(root_uri), *text);
}

// The directory and the name of a URI.
static std::pair<std::string_view, std::string_view> split_uri(std::string_view uri) {
  const size_t slash = uri.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), uri};
  return {uri.substr(0, slash), uri.substr(slash + 1)};
}

const std::string* MirrorStamps::unchanged(const std::string& uri, const std::optional<FileStamp>& now) const {
  auto [dir_uri, name] = split_uri(uri);
  const Directory* dir = directory(dir_uri);
  if (dir == nullptr || dir->find(std::string(name)) == dir->end()) return nullptr;
  return unchanged(dir, std::string(name), now);
}

const MirrorStamps::Directory* MirrorStamps::directory(std::string_view dir_uri) const {
  auto it = dirs_.find(std::string(dir_uri));
  // Rehashing keeps pointers to elements valid, so a later set() does not invalidate this pointer;
  // erasing the directory does.
  return it == dirs_.end() ? nullptr : &it->second;
}

const std::string* MirrorStamps::unchanged(const Directory* dir, const std::string& name,
                                           const std::optional<FileStamp>& now) {
  if (dir == nullptr || !now) return nullptr;
  auto it = dir->find(name);
  // All five fields must match, so a new inode, size or either time counts as a change.
  if (it == dir->end() || !(*now == it->second.stamp)) return nullptr;
  return &it->second.digest;
}

void MirrorStamps::set(const std::string& uri, const FileStamp& stamp, std::string digest) {
  // Refused silently: a URI outside the scheme would be read back as a relative one, a line feed
  // would split its line, and a bad digest would make parse() drop the whole file.
  if (!uri.starts_with(pellor::kScheme) || uri.find('\n') != std::string::npos || !is_hex_digest(digest)) return;
  auto [dir_uri, name] = split_uri(uri);
  Entry& entry = dirs_[std::string(dir_uri)][std::string(name)];
  // An identical entry leaves changed_ alone, so save() can still skip the write.
  if (entry.stamp == stamp && entry.digest == digest) return;
  entry = Entry{stamp, std::move(digest)};
  changed_ = true;
}

void MirrorStamps::erase(const std::string& uri) {
  auto [dir_uri, name] = split_uri(uri);
  auto dir = dirs_.find(std::string(dir_uri));
  // An emptied directory stays: a walk may hold it.
  if (dir == dirs_.end() || dir->second.erase(std::string(name)) == 0) return;
  changed_ = true;
}

void MirrorStamps::retain(const std::function<bool(const std::string& uri)>& keep) {
  for (auto dir = dirs_.begin(); dir != dirs_.end();) {
    const size_t dropped =
        std::erase_if(dir->second, [&](const auto& entry) { return !keep(dir->first + "/" + entry.first); });
    if (dropped > 0) changed_ = true;
    // Unlike erase(), retain() drops the directories it empties.
    dir = dir->second.empty() ? dirs_.erase(dir) : std::next(dir);
  }
}

size_t MirrorStamps::size() const {
  size_t n = 0;
  for (const auto& [uri, dir] : dirs_) n += dir.size();
  return n;
}

bool MirrorStamps::below_root(const std::string& uri) const {
  return uri.size() > root_.size() + 1 && uri.starts_with(root_) && uri[root_.size()] == '/';
}

std::string MirrorStamps::text() const {
  std::vector<std::pair<std::string, const Entry*>> sorted;
  sorted.reserve(size());
  for (const auto& [dir_uri, dir] : dirs_) {
    for (const auto& [name, entry] : dir) sorted.emplace_back(dir_uri + "/" + name, &entry);
  }
  // Sorting makes the text depend only on the set's contents, not on hash order.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(kHeader);
  out.reserve(kHeader.size() + sorted.size() * 160);
  for (const auto& [uri, entry] : sorted) {
    const FileStamp& s = entry->stamp;
    for (auto n : {s.dev, s.ino, s.size}) {
      out += std::to_string(n);
      out += ' ';
    }
    // The times are signed, so one before the epoch is written with a minus sign and read back as
    // int64_t.
    for (auto n : {s.mtime_ns, s.ctime_ns}) {
      out += std::to_string(n);
      out += ' ';
    }
    out += entry->digest;
    out += ' ';
    out.append(uri, below_root(uri) ? root_.size() + 1 : 0);
    out += '\n';
  }
  return out;
}

MirrorStamps MirrorStamps::parse(std::string root_uri, std::string_view text) {
  MirrorStamps out(std::move(root_uri));
  // Without the header, even for an empty text, the set stays empty with loaded_ false, so save()
  // rewrites it.
  if (!text.starts_with(kHeader)) return out;
  text.remove_prefix(kHeader.size());
  Directory* dir = nullptr;
  std::string_view last_dir;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // A last line without a line feed, like any bad line, discards everything parsed so far.
    if (end == std::string_view::npos) return MirrorStamps(std::move(out.root_));
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    Entry entry;
    FileStamp& s = entry.stamp;
    if (!take_number(line, s.dev) || !take_number(line, s.ino) || !take_number(line, s.size) ||
        !take_number(line, s.mtime_ns) || !take_number(line, s.ctime_ns) || line.size() < kDigestLength + 2 ||
        !is_hex_digest(line.substr(0, kDigestLength)) || line[kDigestLength] != ' ') {
      return MirrorStamps(std::move(out.root_));
    }
    entry.digest = std::string(line.substr(0, kDigestLength));
    const std::string_view stored = line.substr(kDigestLength + 1);
    auto [dir_part, name] = split_uri(stored);
    // Lines come sorted, so the files of a directory follow one another.
    if (dir == nullptr || dir_part != last_dir) {
      last_dir = dir_part;
      if (stored.starts_with(pellor::kScheme)) {
        dir = &out.dirs_[std::string(dir_part)];
      } else {
        std::string dir_uri = out.root_;
        // "a/b.md" gives the directory root + "/a", and a bare "b.md" gives the root itself,
        // undoing what text() stripped.
        if (!dir_part.empty() || stored.find('/') != std::string_view::npos) dir_uri += "/";
        dir_uri += dir_part;
        dir = &out.dirs_[dir_uri];
      }
    }
    (*dir)[std::string(name)] = std::move(entry);
  }
  // Set only once every line has parsed, so a partly bad file is always rewritten.
  out.loaded_ = true;
  return out;
}

Status MirrorStamps::save(pellor::PellorFs& fs, std::string_view resource_id) const {
  if (loaded_ && !changed_) return {};
  return fs.write(stamps_uri(resource_id), text());
}

Status MirrorStamps::remove(pellor::PellorFs& fs, std::string_view resource_id) {
  const std::string uri = stamps_uri(resource_id);
  // A failed stat of any kind is taken as nothing to remove.
  if (!fs.stat(uri).ok()) return {};
  HALVEX_TRY_VOID(fs.remove(uri, false));
  return {};
}

}  // namespace halvex::stamps
