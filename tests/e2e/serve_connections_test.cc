// `halvex serve` under clients that hold connections: more of them than its
// descriptors allow, and ones that stop sending halfway or send too slowly.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "server/http_server.h"
#include "support/http_client.h"
#include "support/loopback_socket.h"
#include "support/scratch_dir.h"
#include "support/serve_process.h"

namespace halvex::e2e {
namespace {

using testing::connect_to;
using testing::http;
using testing::drip_until_answered;
using testing::receive;
using testing::send_text;
using testing::ServeProcess;

const char* const kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const char* const kHealthEnd = R"("version":"1.3.1"})";
const char* const kBusy = "HTTP/1.1 503 Service Unavailable\r\n";

size_t count_lines(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') ++n;
  }
  return n;
}

TEST(ServeConnections, MoreConnectionsThanDescriptorsAreTurnedAway) {
  testing::ScratchDir dir;
  // At four descriptors a connection, the server used to abort within the
  // first 40 of these.
  ServeProcess serve(dir / "data", {}, Spawn{{}, {}, 128});
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  std::vector<int> opened;
  for (int i = 0; i < 200; ++i) {
    opened.push_back(connect_to(serve.port()));
    ASSERT_GE(opened.back(), 0);
  }
  // Connections are taken in the order they came: once this later one is
  // turned away, every earlier one has been served or turned away too.
  int last = connect_to(serve.port());
  ASSERT_GE(last, 0);
  EXPECT_EQ(receive(last).rfind(kBusy, 0), 0u);
  ::close(last);
  size_t refused = 1;
  std::vector<int> held;
  for (int fd : opened) {
    pollfd p{fd, POLLIN, 0};
    std::string reply;
    if (::poll(&p, 1, 0) == 1) {
      reply = receive(fd);
    } else {
      send_text(fd, kHealth);
      reply = receive(fd, kHealthEnd);
    }
    if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
      held.push_back(fd);
      continue;
    }
    EXPECT_EQ(reply.rfind(kBusy, 0), 0u) << reply;
    ++refused;
    ::close(fd);
  }
  EXPECT_EQ(held.size(), server::connection_limit(128));
  for (int fd : held) ::close(fd);
  // Served again once the server has seen them close.
  testing::Reply health;
  for (int i = 0; i < 400; ++i) {
    health = http("GET", serve.url("/health"));
    if (health.status == 200) break;
    ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(health.status, 200);

  EXPECT_EQ(http("POST", serve.url("/shutdown"), {"Authorization: Bearer " + serve.token()}).status, 202);
  Output done = serve.child().wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(count_lines(done.err, "[halvex] refused "), 1u) << done.err;
  EXPECT_NE(done.err.find("[halvex] refused " + std::to_string(refused) + " connections: at most " +
                          std::to_string(held.size()) + " are served at once\n"),
            std::string::npos)
      << done.err;
}

TEST(ServeConnections, ClientsThatStopSendingAreCutOff) {
  testing::ScratchDir dir;
  ServeProcess serve(dir / "data", {}, Spawn{{"HALVEX_HTTP_TIMEOUT_MS=500"}, {}, 0});
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  const std::string timeout = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* what;
    std::string sent;
    std::string answer;  // everything the client gets before the server closes
  };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"half a head", "GET /health HTTP/1.1\r\nHost: x\r\n", timeout},
      {"half a request line", "GET /hea", timeout},
      {"a body that stops",
       "POST /api/v1/search HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + serve.token() +
           "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"meta\":{",
       timeout},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    fds.push_back(connect_to(serve.port()));
    ASSERT_GE(fds.back(), 0);
    if (!c.sent.empty()) send_text(fds.back(), c.sent);
  }
  // A head, or a body sent without any token, dripping in a byte at a time
  // (each byte waits 50 ms for an answer): bounded by the request time as a
  // whole, so the answer comes long before all that was announced is sent.
  struct Drip {
    std::string at_once;
    std::string bytewise;
  };
  const Drip drips[] = {
      {"", "GET /health HTTP/1.1\r\nX-Pad: " + std::string(1000, 'a')},
      {"POST /api/v1/memories/list HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 1000\r\n\r\n",
       std::string(1000, ' ')},
  };
  for (const Drip& d : drips) {
    int drip = connect_to(serve.port());
    ASSERT_GE(drip, 0);
    EXPECT_EQ(drip_until_answered(drip, d.at_once, d.bytewise), timeout) << d.at_once;
    ::close(drip);
  }
  // A request line that comes in two pieces is taken by the parser only
  // with the whole head, which never comes.
  int split = connect_to(serve.port());
  ASSERT_GE(split, 0);
  send_text(split, "GET /hea");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_text(split, "lth HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(receive(split), timeout);
  ::close(split);
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_EQ(receive(fds[i]), cases[i].answer) << cases[i].what;
    ::close(fds[i]);
  }
  EXPECT_EQ(http("GET", serve.url("/health")).status, 200);

  EXPECT_EQ(http("POST", serve.url("/shutdown"), {"Authorization: Bearer " + serve.token()}).status, 202);
  Output done = serve.child().wait();
  EXPECT_EQ(done.status, 0) << done.err;
  // One line for each answer, the server's own to a late head too: with the
  // request line when it came whole (half a head, in one piece or two), else
  // with none (half a request line, and the dripping head, which sends a
  // byte in 50 ms).
  EXPECT_EQ(count_lines(done.err, "[halvex] GET /health -> 408\n"), 2u) << done.err;
  EXPECT_EQ(count_lines(done.err, "[halvex] - - -> 408\n"), 2u) << done.err;
  EXPECT_NE(done.err.find("[halvex] POST /api/v1/search -> 408\n"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("[halvex] POST /api/v1/memories/list -> 408\n"), std::string::npos) << done.err;
}

// A head that cannot be read is answered 400 before any route runs, and
// logged as every refused request is: with its method and path when its
// request line was read, never with a byte that could end or forge a line or
// drive a terminal (a C1 control such as U+009B, which some terminals take
// as an escape, is percent-encoded, as in the router's own lines, and "%"
// too, so that a line reads back as the bytes that came).
TEST(ServeConnections, HeadsItCannotReadAreLogged) {
  testing::ScratchDir dir;
  ServeProcess serve(dir / "data");
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // A long path keeps its first 256 bytes in the line.
  const std::string long_path = "/" + std::string(300, 'x');
  const std::string heads[][2] = {
      {"GARBAGE\r\n\r\n", bad_request},
      {"GET /a\x1b[2J\nb HTTP/1.1\r\nHost: x\r\n\r\n", bad_request},
      {"GET /caf\xC2\x9B?q=1 HTTP/1.1\r\nNo colon here\r\n\r\n", bad_request},
      {"GET /nowhere\xC2\x85 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", not_found},
      {"GET /50%25%C2%85 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", not_found},
      {"GET " + long_path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", not_found},
  };
  // One at a time: each line is written before its answer.
  for (const auto& [head, answer] : heads) {
    int fd = connect_to(serve.port());
    ASSERT_GE(fd, 0);
    send_text(fd, head);
    EXPECT_EQ(receive(fd), answer) << head;
    ::close(fd);
  }
  EXPECT_EQ(http("POST", serve.url("/shutdown"), {"Authorization: Bearer " + serve.token()}).status, 202);
  Output done = serve.child().wait();
  EXPECT_EQ(done.status, 0) << done.err;
  // After the line of the partition's opening.
  EXPECT_EQ(done.err.substr(done.err.find('\n') + 1),
            "[halvex] - - -> 400\n"
            "[halvex] - - -> 400\n"
            "[halvex] GET /caf%C2%9B -> 400\n"
            "[halvex] GET /nowhere%C2%85 -> 404\n"
            "[halvex] GET /50%2525%25C2%2585 -> 404\n"
            "[halvex] GET " + long_path.substr(0, 256) + "... -> 404\n");
}

}  // namespace
}  // namespace halvex::e2e
