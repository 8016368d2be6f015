#include "server/client_access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/clock.h"
#include "base/fd_io.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "storage/data_root.h"
#include "storage/index_files.h"

namespace halvex::server {

namespace {
constexpr const char* kBadAddress = "invalid socket address syntax";
// Told when a private file is in place but its directory could not be
// flushed; the system's error follows.
constexpr std::string_view kDirectoryNotFlushed = "in place, its directory not flushed: ";

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::string SocketAddr::to_string() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

bool SocketAddr::is_loopback() const {
  if (!v6) return ip.rfind("127.", 0) == 0;
  in6_addr a{};
  in6_addr loop = IN6ADDR_LOOPBACK_INIT;
  return inet_pton(AF_INET6, ip.c_str(), &a) == 1 && memcmp(&a, &loop, sizeof a) == 0;
}

Result<SocketAddr> parse_socket_addr(const std::string& text) {
  SocketAddr out;
  std::string host;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return err(kBadAddress);
    host = text.substr(1, close - 1);
    port = std::string_view(text).substr(close + 2);
    in6_addr a{};
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return err(kBadAddress);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    out.ip = buf;
    out.v6 = true;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return err(kBadAddress);
    host = text.substr(0, colon);
    port = std::string_view(text).substr(colon + 1);
    // inet_pton accepts exactly the dotted-quad form.
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return err(kBadAddress);
    out.ip = host;
  }
  auto p = parse_port(port);
  if (!p) return err(kBadAddress);
  out.port = *p;
  return out;
}

Result<std::string> secure_token() {
  uint8_t bytes[32];
  if (!base::random_bytes(bytes, sizeof bytes)) return err("secure token: the system random source failed");
  return "halvex-" + base::to_hex(bytes, sizeof bytes);
}

Status write_private(const std::string& path, const std::string& bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return err("create " + p.parent_path().string() + ": " + base::os_error_text(ec.value()));
  }
  // Anything but a regular file at the path is left as it is.
  struct ::stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return err("open " + path + ": " + std::string(index_files::kSymbolicLinkText));
    if (S_ISDIR(st.st_mode)) return err("open " + path + ": " + base::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return err("open " + path + ": " + std::string(index_files::kNotRegularText));
  } else if (errno != ENOENT) {
    return err("open " + path + ": " + base::os_error_text(errno));
  }
  // Written whole to a file of its own beside it, made 0600 before its first
  // byte and never through a planted link, then renamed over the name: the
  // name is replaced, never written through, so a hard link there (a backup)
  // keeps its bytes and its mode. The name carries the pid, as another
  // serve on the same data root writes the same file.
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  const std::string name = p.filename().string();
  const std::string temp = std::filesystem::path(partition::manifest_temp_path(path)).filename().string();
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return err("open " + path + ": " + base::os_error_text(errno));
  // Those of earlier writes that a stopped process left may each hold a
  // token; a live writer's, in this pid namespace or another, stays.
  (void)partition::remove_abandoned_temps(dir_fd.get(), name, base::system_clock());
  base::UniqueFd fd(
      ::openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd.get() < 0) return err("open " + path + ": " + base::os_error_text(errno));
  const auto failed = [&](const char* step, int e) {
    ::unlinkat(dir_fd.get(), temp.c_str(), 0);
    return err(std::string(step) + " " + path + ": " + base::os_error_text(e));
  };
  if (int e = base::write_all(fd.get(), bytes); e != 0) return failed("persist", e);
  if (int e = base::sync_to_disk(fd.get()); e != 0) return failed("persist", e);
  if (::fchmod(fd.get(), 0600) != 0) return failed("secure", errno);
  if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str()) != 0) return failed("persist", errno);
  // From here the file in place is this write's, and serve goes on with it:
  // failing now would leave a token on disk that no server accepts. The
  // flush only keeps the rename through a crash of the system, after which
  // no server runs with the file anyway (a start writes both afresh).
  if (const int e = base::sync_to_disk(dir_fd.get()); e != 0) {
    const std::string line =
        "[halvex] " + path + ": " + std::string(kDirectoryNotFlushed) + base::os_error_text(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return {};
}

}  // namespace halvex::server
