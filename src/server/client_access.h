// How a client reaches the server and proves it may: the literal socket
// address the server binds (no name resolution), the random local token,
// and the writing of the files that hand both to clients (the token file,
// the ready file) so that only the user can read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace halvex::server {

// A literal socket address: dotted IPv4 or bracketed IPv6, a colon, a port.
struct SocketAddr {
  std::string ip;  // without brackets
  bool v6 = false;
  uint16_t port = 0;
  // "127.0.0.1:8080" or "[::1]:8080".
  std::string to_string() const;
  bool is_loopback() const;
};

// Parses a literal socket address (no name resolution). The error is the
// parser's reason, "invalid socket address syntax".
Result<SocketAddr> parse_socket_addr(const std::string& text);

// "halvex-" followed by 64 lowercase hex digits from the OS random source.
Result<std::string> secure_token();

// Creates missing parents, then writes `bytes` to a temporary file beside
// `path`, created 0600 and never through a symbolic link, flushes it, forces
// its mode to 0600 and renames it over `path`, flushing the directory: the
// file another hard link at `path` shares keeps its bytes and mode.
// Anything but a regular file at `path` (a link, a FIFO, a device) is
// refused and left as it is. Once renamed the write succeeds: a directory
// that cannot be flushed then is told on standard error. The temporary
// files of earlier writes of `path` that their writers left are removed
// (partition::remove_abandoned_temps).
Status write_private(const std::string& path, const std::string& bytes);

}  // namespace halvex::server
