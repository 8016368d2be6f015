/*
 * Drives an HttpServer end to end over loopback sockets. The fixture builds one Router with fixed
 * routes, binds a server to a port the kernel picks, and runs it on its own thread. Tests reach it
 * through the HTTP client helper or through raw sockets carrying hand-made requests. The router's
 * observer, the server's log and its connection events all feed mutex-guarded records, so a timing
 * test blocks on an event it can see instead of sleeping. A test that needs other limits replaces
 * the server through restart; a test that stops the server itself joins the thread and leaves an
 * empty one in its place for TearDown to join.
 */
#include "server/http_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "contract/json.h"
#include "runtime/runtime.h"
#include "server/http.h"
#include "support/http_client.h"
#include "support/loopback_socket.h"

namespace halvex::server {
namespace {

using testing::Reply;

using testing::connect_to;
using testing::drip_until_answered;
using testing::receive;
using testing::send_text;

Reply call(uint16_t port, const std::string& method, const std::string& path, const std::string* body = nullptr) {
  return testing::http(method, "http://127.0.0.1:" + std::to_string(port) + path, {"Content-Type: application/json"},
                       body != nullptr ? *body : "");
}

// Counts the server's connection events so that a test can wait for one.
class Events {
 public:
  // Notifies under the lock, so a waiter rechecks its count with this event already counted.
  void add(ConnectionEvent e) {
    std::lock_guard<std::mutex> g(mu_);
    ++seen_[e];
    cv_.notify_all();
  }
  // True once `e` has happened `n` times in all.
  bool wait_for(ConnectionEvent e, int n) {
    std::unique_lock<std::mutex> g(mu_);
    // Counts add up from the moment this Events was made, and start makes a fresh one, so `n` is a
    // total for the current server only. An event never seen reads as 0 because operator[] inserts
    // it. The wait gives up after 20 seconds and returns false.
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return seen_[e] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<ConnectionEvent, int> seen_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // 8 MiB, or 8,388,608 bytes. It is both the echo route's read limit and the size of /big's
  // answer, which is far more than the socket buffers hold.
  static constexpr size_t kLimit = 8 * 1024 * 1024;

  void SetUp() override {
    router_.add("GET", "/health", [](HttpRequest&) { return HttpResponse::json(200, R"({"ok":true})"); });
    // Answers "id|byte count", so "/echo/k" with body "{}" gives "k|2". A body over the limit and
    // any other read failure both answer 400 and differ only in their text.
    router_.add("POST", "/echo/:id", [](HttpRequest& req) {
      auto body = req.read_body(kLimit);
      if (!body.ok()) {
        return HttpResponse::json(400, body.error() == BodyError::kTooLarge ? "too large" : "read failed");
      }
      return HttpResponse::json(200, req.params[0] + "|" + std::to_string(body.value().size()));
    });
    router_.add("POST", "/big", [](HttpRequest&) { return HttpResponse::json(200, std::string(kLimit, 'x')); });
    // Stops the server from inside one of its own handlers and still answers 202.
    // RoutesThatIgnoreTheBodyAreNotLimited depends on that.
    router_.add("POST", "/shutdown", [this](HttpRequest&) {
      server_->stop();
      return HttpResponse::empty(202);
    });
    router_.add("GET", "/throw", [](HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
    // Logs the decoded request path, not the target, so a query string never appears:
    // "/echo/a%20b?x=1" is logged as "POST /echo/a%20b -> 200".
    router_.set_observer([this](const HttpRequest& req, const HttpResponse& res) {
      std::lock_guard<std::mutex> g(log_mu_);
      log_.push_back(req.method + " " + req.path + " -> " + std::to_string(res.status));
      log_cv_.notify_all();
    });
    start(options());
  }
  // thread_ must be joinable here, which is why a test that joins the thread itself puts an empty
  // thread in its place.
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  // Options that report to this fixture.
  HttpServerOptions options() {
    HttpServerOptions o;
    // events_ is read at each call, not captured, so after restart every event goes to the fresh
    // Events.
    o.on_event = [this](ConnectionEvent e) { events_->add(e); };
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(log_mu_);
      server_log_ += line;
    };
    return o;
  }
  // A server of its own for a test that needs other options.
  void restart(HttpServerOptions o) {
    server_->stop();
    thread_.join();
    start(std::move(o));
  }
  // events_ is replaced before the server exists, so no event from the new server can reach the
  // old counter. The ASSERT only returns from start, and the test itself then goes on.
  void start(HttpServerOptions o) {
    events_ = std::make_unique<Events>();
    server_ = std::make_unique<HttpServer>(router_, std::move(o));
    ASSERT_TRUE(server_->bind("127.0.0.1", 0).ok());
    // Bound to port 0, the server gets its real port from the kernel, so it can only be read after
    // bind.
    port_ = server_->local_port();
    thread_ = std::thread([this] { server_->run(); });
  }
  // Waits until the router has answered `line` ("METHOD /path -> status").
  bool answered(const std::string& line) {
    std::unique_lock<std::mutex> g(log_mu_);
    return log_cv_.wait_for(g, std::chrono::seconds(20),
                            [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }
  std::string server_log() {
    std::lock_guard<std::mutex> g(log_mu_);
    return server_log_;
  }

  Router router_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
  std::string server_log_;
};

TEST_F(HttpServerTest, RoutesByMethodAndPath) {
  EXPECT_EQ(call(port_, "GET", "/health").status, 200);
  EXPECT_EQ(call(port_, "POST", "/health").status, 405);
  EXPECT_EQ(call(port_, "GET", "/nowhere").status, 404);
  std::string body = "{}";
  Reply r = call(port_, "POST", "/echo/a%20b?x=1", &body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a b|2");
  EXPECT_EQ(call(port_, "POST", "/echo/%FF", &body).status, 400);
  std::lock_guard<std::mutex> g(log_mu_);
  // Five observed answers: /health 200, POST /health 405, /nowhere 404, the echo 200, and the %FF
  // echo 400. So the decoded-path echo is entry 3.
  ASSERT_EQ(log_.size(), 5u);
  EXPECT_EQ(log_[3], "POST /echo/a%20b -> 200");
}

TEST_F(HttpServerTest, BodyLimitIsExact) {
  // A body of exactly kLimit bytes must pass. One byte more, 8,388,609, must fail as too large.
  std::string body(kLimit, 'x');
  Reply ok = call(port_, "POST", "/echo/n", &body);  // curl sends Expect: 100-continue here
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "n|" + std::to_string(kLimit));
  body.push_back('x');
  Reply big = call(port_, "POST", "/echo/n", &body);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "too large");
}

TEST_F(HttpServerTest, RoutesThatIgnoreTheBodyAreNotLimited) {
  std::string body(kLimit + 10, 'x');
  EXPECT_EQ(call(port_, "POST", "/shutdown", &body).status, 202);
  // The /shutdown handler stopped the server, so run returns and the thread can be joined here.
  // The empty thread keeps TearDown's join valid.
  thread_.join();
  thread_ = std::thread([] {});
  EXPECT_EQ(call(port_, "GET", "/health").status, 0);  // no longer accepting
}

// Each socket gets one answer first, so both are open keep-alive connections before the stop.
TEST_F(HttpServerTest, StopAnswersRequestsBegunAndClosesIdleConnections) {
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  int idle = connect_to(port_);
  int busy = connect_to(port_);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  for (int fd : {idle, busy}) {
    send_text(fd, health);
    EXPECT_NE(receive(fd, R"({"ok":true})").find("200 OK"), std::string::npos);
  }
  // Half a head of the next request is in when the stop comes.
  send_text(busy, "POST /echo/k HTTP/1.1\r\nHost: x\r\n");
  // Three begun requests: the two /health requests and the half head on `busy`. Stopping earlier
  // could find the half request not yet begun.
  ASSERT_TRUE(events_->wait_for(ConnectionEvent::kRequestBegun, 3));
  server_->stop();
  // An idle connection is closed at once, and the read sees end of stream. The begun request is
  // finished and answered with Connection: close.
  EXPECT_EQ(receive(idle), "");
  send_text(busy, "Content-Length: 2\r\n\r\n{}");
  const std::string reply = receive(busy);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 3), "k|2") << reply;
  ::close(idle);
  ::close(busy);
  thread_.join();
  thread_ = std::thread([] {});
  // Once run has returned the listener is gone, so a connect fails.
  EXPECT_EQ(connect_to(port_), -1);
}

TEST_F(HttpServerTest, StopDoesNotWaitForeverOnQuietClients) {
  HttpServerOptions o = options();
  // Only the grace can end these clients here.
  o.request_timeout = std::chrono::hours(1);
  o.drain_grace = std::chrono::milliseconds(200);
  restart(std::move(o));
  int silent = connect_to(port_);
  int stalled = connect_to(port_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(stalled, 0);
  send_text(stalled, "GET /health HTTP/1.1\r\n");
  // Both sockets must be accepted, and the half head begun, before the stop; otherwise they would
  // never be part of the drain.
  ASSERT_TRUE(events_->wait_for(ConnectionEvent::kAccepted, 2));
  ASSERT_TRUE(events_->wait_for(ConnectionEvent::kRequestBegun, 1));
  server_->stop();
  // Joins on another thread so the wait can be bounded. drained.wait() below still makes sure the
  // join is over before thread_ is replaced.
  auto drained = std::async(std::launch::async, [this] { thread_.join(); });
  // A generous bound: without the grace the drain never ends.
  const bool ended = drained.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the drain waited on clients that send nothing";
  if (ended) {
    EXPECT_EQ(receive(silent), "");
    EXPECT_EQ(receive(stalled), "");
  }
  ::close(silent);
  ::close(stalled);
  drained.wait();
  thread_ = std::thread([] {});
}

TEST_F(HttpServerTest, AnswerSurvivesABodyItNeverRead) {
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  // Announces 10,000,000 body bytes but sends only 65,536. /big never reads them and answers
  // kLimit bytes.
  send_text(fd, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(1 << 16, 'b'));
  // The client reads once the answer is on its way: it must arrive whole,
  // not be cut by a reset for the body bytes the route left unread.
  ASSERT_TRUE(answered("POST /big -> 200"));
  const std::string reply = receive(fd);
  ::close(fd);
  ASSERT_GE(reply.size(), kLimit);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(reply.substr(reply.size() - kLimit), std::string(kLimit, 'x'));
}

// The exact bytes of a 408 the tests expect: no body, and the connection closes.
const char* const kRequestTimeout = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

TEST_F(HttpServerTest, ClientsThatStopSendingAreCutOff) {
  HttpServerOptions o = options();
  // A 300 ms limit on the whole request and on any silence. The four cases cover each way a client
  // can go quiet.
  o.request_timeout = std::chrono::milliseconds(300);
  o.stall_timeout = std::chrono::milliseconds(300);
  restart(std::move(o));
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string health_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
  struct Case {
    const char* what;
    std::string sent;
    std::string answer;  // everything the client gets before the server closes
  };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"half a head", "GET /health HTTP/1.1\r\nHost: x\r\n", kRequestTimeout},
      {"quiet after an answer", health, health_answer},
      {"a body that stops", "POST /echo/s HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789",
       kRequestTimeout},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    fds.push_back(connect_to(port_));
    ASSERT_GE(fds.back(), 0);
    if (!c.sent.empty()) send_text(fds.back(), c.sent);
  }
  // A head or a body that keeps coming a byte at a time, never stalling, is
  // still bounded by the request time: the client gets its 408 long before
  // it has sent all it announced (each byte waits 50 ms for an answer).
  struct Drip {
    std::string at_once;
    std::string bytewise;
  };
  // 1000 padding bytes at 50 ms each would take 50 s. The 300 ms request limit cuts them off long
  // before.
  const Drip drips[] = {
      {"", "GET /health HTTP/1.1\r\nX-Pad: " + std::string(1000, 'a')},
      {"POST /echo/d HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'b')},
  };
  for (const Drip& d : drips) {
    int drip = connect_to(port_);
    ASSERT_GE(drip, 0);
    EXPECT_EQ(drip_until_answered(drip, d.at_once, d.bytewise), kRequestTimeout) << d.at_once;
    ::close(drip);
  }

  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_EQ(receive(fds[i]), cases[i].answer) << cases[i].what;
    ::close(fds[i]);
  }
  // A body that stops is still logged through the router, under its route and a 408.
  EXPECT_TRUE(answered("POST /echo/s -> 408"));
  EXPECT_TRUE(answered("POST /echo/d -> 408"));
  // After all these cut-offs, a fresh request is still served.
  EXPECT_EQ(call(port_, "GET", "/health").status, 200);
}

TEST_F(HttpServerTest, AClientThatStopsReadingItsAnswerIsCutOff) {
  HttpServerOptions o = options();
  // The 8 MiB answer of /big fills the socket buffers of a client that never reads. The 300 ms
  // stall limit then closes the connection, and kClosed shows it.
  o.stall_timeout = std::chrono::milliseconds(300);
  restart(std::move(o));
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  // Far more than the socket buffers hold, and never read.
  send_text(fd, "POST /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(events_->wait_for(ConnectionEvent::kClosed, 1));
  ::close(fd);
  EXPECT_EQ(call(port_, "GET", "/health").status, 200);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreTurnedAwayAndCounted) {
  HttpServerOptions o = options();
  // The two held connections take both slots, so each later connection is answered 503 and closed
  // before any request is read.
  o.max_connections = 2;
  restart(std::move(o));
  ASSERT_EQ(server_->max_connections(), 2u);
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  int held[2];
  for (int& fd : held) {
    fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, health);
    EXPECT_NE(receive(fd, R"({"ok":true})").find("200 OK"), std::string::npos);
  }
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(receive(fd), "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::close(fd);
  }
  // Refusals are counted quietly while they last. The count is written once a connection is served
  // again.
  EXPECT_EQ(server_log(), "") << "refusals are counted, not logged one by one";
  ::close(held[0]);
  // Closing held[0] frees a slot only once the server has seen the close. Waiting for kClosed
  // keeps the next call from being refused.
  ASSERT_TRUE(events_->wait_for(ConnectionEvent::kClosed, 1));
  // A connection served again ends the run of refusals: one line counts them.
  EXPECT_EQ(call(port_, "GET", "/health").status, 200);
  EXPECT_EQ(server_log(), "[halvex] refused 3 connections: at most 2 are served at once\n");
  ::close(held[1]);
}

// A connection whose thread cannot start is turned away as one beyond the
// limit would be, and the line that counts such refusals says why.
TEST_F(HttpServerTest, AConnectionWithoutAThreadIsTurnedAwayWithTheCause) {
  // Shared so the test can flip the flag while the server's copy of start_thread reads it from its
  // own thread.
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  HttpServerOptions o = options();
  o.start_thread = [refusing](std::function<void()> body) {
    // Throws as std::thread does when no thread can be created. The server must turn the
    // connection away with a 503, not end.
    if (refusing->load()) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(body));
  };
  restart(std::move(o));
  for (int i = 0; i < 2; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(receive(fd), "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::close(fd);
  }
  refusing->store(false);
  EXPECT_EQ(call(port_, "GET", "/health").status, 200);
  // Two refusals, counted in one line with the cause's OS text, written when the third connection
  // is served.
  EXPECT_EQ(server_log(),
            "[halvex] refused 2 connections: no thread could be started: " + base::os_error_text(EAGAIN) + "\n");
}

TEST_F(HttpServerTest, AHandlerThatThrowsEndsOnlyItsConnection) {
  // A handler that throws gets no answer at all, and the client sees status 0. The server logs
  // what() and goes on serving.
  EXPECT_EQ(call(port_, "GET", "/throw").status, 0);
  EXPECT_TRUE(events_->wait_for(ConnectionEvent::kClosed, 1));
  EXPECT_EQ(server_log(), "[halvex] connection closed after an internal error: boom\n");
  EXPECT_EQ(call(port_, "GET", "/health").status, 200);
}

// An operation that throws is answered as internal, with its request's id,
// and told once; its connection serves the next request.
TEST_F(HttpServerTest, AnOperationThatThrowsIsAnsweredInternal) {
  // Added after the server started. The test relies on the server dispatching through this same
  // router_.
  router_.add("GET", "/operation-throws", [](HttpRequest&) {
    return http::answer_or_internal([]() -> HttpResponse { throw std::runtime_error("boom"); }, "req-1");
  });
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStderr();
  send_text(fd, "GET /operation-throws HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reads until the JSON envelope's closing brace. Stderr is captured only around this request, so
  // `log` holds this failure's line alone.
  const std::string thrown = receive(fd, "}");
  const std::string log = ::testing::internal::GetCapturedStderr();
  send_text(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string next = receive(fd, R"({"ok":true})");
  ::close(fd);
  // The expected envelope comes from the same runtime function, so the test checks the message
  // prefix, the request id and the placement, not words copied into it.
  const contract::ErrorEnvelope envelope = runtime::thrown_failure("boom", "req-1").to_envelope();
  EXPECT_EQ(envelope.message, std::string(runtime::kInternalErrorPrefix) + "boom");
  EXPECT_NE(thrown.find("HTTP/1.1 500 "), std::string::npos) << thrown;
  EXPECT_TRUE(thrown.ends_with("\r\n\r\n" + contract::to_json_compact(envelope))) << thrown;
  EXPECT_EQ(log, "[halvex] " + envelope.message + "\n");
  EXPECT_NE(next.find("HTTP/1.1 200 "), std::string::npos) << next;
  // The internal answer is written to stderr, never to the server's own log.
  EXPECT_EQ(server_log(), "");
}

TEST(ConnectionLimit, LeavesDescriptorsForThePartitions) {
  for (uint64_t files : {2u, 16u, 128u, 256u, 1024u, 4096u, 1u << 20}) {
    const size_t limit = connection_limit(files);
    EXPECT_GE(limit, 1u) << files;
    // At least half the descriptors, or a quarter and 64, stay free.
    EXPECT_GE(files - limit, std::min<uint64_t>(files / 2, std::max<uint64_t>(64, files / 4))) << files;
  }
}

}  // namespace
}  // namespace halvex::server
