#include "server/http_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/loopback_socket.h"

namespace halvex::server {
namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0;
  std::string body;
};

Reply call(uint16_t port, const std::string& method, const std::string& path, const std::string* body = nullptr,
           const char* content_type = "application/json") {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  Reply r;
  curl_slist* headers = nullptr;
  if (content_type != nullptr) headers = curl_slist_append(headers, (std::string("Content-Type: ") + content_type).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

class HttpServerTest : public ::testing::Test {
 protected:
  static constexpr size_t kLimit = 8 * 1024 * 1024;

  void SetUp() override {
    router_.add("GET", "/health", [](HttpRequest&) { return HttpResponse::json(200, R"({"ok":true})"); });
    router_.add("POST", "/echo/:id", [](HttpRequest& req) {
      auto body = req.read_body(kLimit);
      if (!body.ok()) {
        return HttpResponse::json(400, body.error() == BodyError::kTooLarge ? "too large" : "read failed");
      }
      return HttpResponse::json(200, req.params[0] + "|" + std::to_string(body.value().size()));
    });
    router_.add("POST", "/big", [](HttpRequest&) { return HttpResponse::json(200, std::string(kLimit, 'x')); });
    router_.add("POST", "/shutdown", [this](HttpRequest&) {
      server_->stop();
      return HttpResponse::empty(202);
    });
    router_.set_observer([this](const HttpRequest& req, const HttpResponse& res) {
      std::lock_guard<std::mutex> g(log_mu_);
      log_.push_back(req.method + " " + req.path + " -> " + std::to_string(res.status));
    });
    server_ = std::make_unique<HttpServer>(router_);
    ASSERT_TRUE(server_->bind("127.0.0.1", 0).ok());
    port_ = server_->local_port();
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  Router router_;
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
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
  ASSERT_EQ(log_.size(), 5u);
  EXPECT_EQ(log_[3], "POST /echo/a%20b -> 200");
}

TEST_F(HttpServerTest, BodyLimitIsExact) {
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
  thread_.join();
  thread_ = std::thread([] {});
  EXPECT_EQ(call(port_, "GET", "/health").status, 0);  // no longer accepting
}

using testing::connect_to;
using testing::receive;
using testing::send_text;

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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server_->stop();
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
  EXPECT_EQ(connect_to(port_), -1);
}

TEST_F(HttpServerTest, StopDoesNotWaitForeverOnQuietClients) {
  int silent = connect_to(port_);
  int stalled = connect_to(port_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(stalled, 0);
  send_text(stalled, "GET /health HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server_->stop();
  auto drained = std::async(std::launch::async, [this] { thread_.join(); });
  // A generous bound: without the grace the drain never ends.
  const bool ended = drained.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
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
  send_text(fd, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(1 << 16, 'b'));
  // The client reads late: the answer must still arrive whole, not be cut
  // by a reset for the body bytes the route left unread.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string reply = receive(fd);
  ::close(fd);
  ASSERT_GE(reply.size(), kLimit);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(reply.substr(reply.size() - kLimit), std::string(kLimit, 'x'));
}

}  // namespace
}  // namespace halvex::server
