// Plain TCP on 127.0.0.1 for tests that must control every byte an HTTP
// client sends and when it sends it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace halvex::testing {

// A connection to 127.0.0.1:`port`; -1 when refused. No read waits forever.
inline int connect_to(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline void send_text(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// Reads until `end` has arrived (empty: until the peer closes).
inline std::string receive(int fd, const std::string& end = "") {
  std::string got;
  char buf[4096];
  while (end.empty() || got.find(end) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends `at_once`, then `bytewise` one byte every 50 ms until the server
// answers or all is sent, and returns the answer. The server must answer
// before the drip ends.
inline std::string drip_until_answered(int fd, const std::string& at_once, const std::string& bytewise) {
  if (!at_once.empty()) send_text(fd, at_once);
  pollfd p{fd, POLLIN, 0};
  size_t sent = 0;
  for (; sent < bytewise.size() && ::poll(&p, 1, 50) == 0; ++sent) send_text(fd, bytewise.substr(sent, 1));
  EXPECT_LT(sent, bytewise.size()) << "the whole drip was taken: " << at_once;
  return receive(fd);
}

}  // namespace halvex::testing
