#include "server/client_access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fd_io.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "storage/index_files.h"

namespace halvex::server {

namespace {
constexpr const char* kBadAddress = "invalid socket address syntax";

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
  // Created 0600 from the first byte, and never through a planted link.
  // O_NONBLOCK: opening a FIFO must not wait for a reader; the file is
  // truncated only once it is known to be a regular one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    const int e = errno;
    struct ::stat st;
    const bool stands = ::lstat(path.c_str(), &st) == 0;
    if (stands && S_ISLNK(st.st_mode)) return err("open " + path + ": " + std::string(index_files::kSymbolicLinkText));
    if (stands && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return err("open " + path + ": " + std::string(index_files::kNotRegularText));
    }
    return err("open " + path + ": " + base::os_error_text(e));
  }
  base::UniqueFd owned(fd);
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return err("open " + path + ": " + base::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("open " + path + ": " + std::string(index_files::kNotRegularText));
  if (::ftruncate(fd, 0) != 0) return err("open " + path + ": " + base::os_error_text(errno));
  if (int e = base::write_all(fd, bytes); e != 0) return err("persist " + path + ": " + base::os_error_text(e));
  if (::fsync(fd) != 0) return err("persist " + path + ": " + base::os_error_text(errno));
  if (::fchmod(fd, 0600) != 0) return err("secure " + path + ": " + base::os_error_text(errno));
  return {};
}

}  // namespace halvex::server
