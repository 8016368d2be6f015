// The model clients against a fake model service on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "contract/json.h"
#include "models/model_config.h"
#include "server/http_server.h"

namespace halvex {
namespace {

using server::HttpRequest;
using server::HttpResponse;

struct Seen {
  std::string path, authorization, content_type, body;
};

// A model service whose answers the test scripts per path.
class FakeService {
 public:
  // Every path in the list gets the same handler, so the scripted answer function decides per
  // path. A path not listed here gets no route, which is how a client's wrong URL shows up as a
  // 404.
  explicit FakeService(std::function<HttpResponse(const std::string& path, const std::string& body)> answer)
      : answer_(std::move(answer)) {
    for (const char* path : {"/v1/embeddings", "/v1/chat/completions", "/v1/rerank",
                             "/v1/services/rerank/text-rerank/text-rerank", "/v1/fail", "/v1/moved", "/v1/slow"}) {
      // The handler captures this, so the FakeService must outlive the server thread, which the
      // destructor ensures. Bodies are read up to 1 << 20 bytes (1048576).
      router_.add("POST", path, [this](HttpRequest& req) {
        auto body = req.read_body(1 << 20);
        Seen s{req.path, req.header("Authorization").value_or("<none>"), req.header("Content-Type").value_or(""),
               body.ok() ? body.value() : ""};
        {
          // Handlers run on the server thread while the test reads last() and all() on its own
          // thread, so every access to seen_ takes mu_.
          std::lock_guard<std::mutex> g(mu_);
          seen_.push_back(s);
        }
        // The request is recorded before answering, so a test can inspect it even when the answer
        // is an error status.
        return answer_(req.path, s.body);
      });
    }
    // Routes are all added before the server is made; binding to port 0 lets the kernel pick a
    // free port, which base() reads back.
    server_ = std::make_unique<server::HttpServer>(router_);
    EXPECT_TRUE(server_->bind("127.0.0.1", 0).ok());
    thread_ = std::thread([this] { server_->run(); });
  }
  // stop() comes before join() so that run() on the thread can return; joining first would wait
  // forever.
  ~FakeService() {
    server_->stop();
    thread_.join();
  }
  // The "/v1" suffix makes a client's "/embeddings" land on the routed "/v1/embeddings".
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->local_port()) + "/v1"; }
  Seen last() {
    std::lock_guard<std::mutex> g(mu_);
    // Before any request this is an empty Seen, so a check on a service never reached compares
    // against empty strings rather than crashing.
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::vector<Seen> all() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  std::function<HttpResponse(const std::string&, const std::string&)> answer_;
  server::Router router_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Builds a JSON array of n copies of value, e.g. numbers(3) gives "[0.5,0.5,0.5]" and numbers(0)
// gives "[]".
std::string numbers(size_t n, const char* value = "0.5") {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(value);
  return s + "]";
}

TEST(ModelClients, EmbedRequestAndAnswerChecks) {
  // A write to a socket the peer closed would otherwise raise SIGPIPE and end the test process;
  // ignored, it surfaces as a write error.
  signal(SIGPIPE, SIG_IGN);
  std::string reply;
  FakeService svc([&](const std::string& path, const std::string&) {
    if (path == "/v1/fail") return HttpResponse::json(500, "{}");
    return HttpResponse::json(200, reply);
  });
  // With no dimension given, the request carries no "dimensions" field and the reply must hold
  // 1024 values; the body's keys come out sorted.
  OpenAiEmbed plain(std::nullopt, svc.base(), "k", "m", 5000);
  reply = R"({"data":[{"embedding":)" + numbers(1024) + "}]}";
  auto ok = plain.embed("abc");
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->size(), 1024u);
  Seen s = svc.last();
  EXPECT_EQ(s.path, "/v1/embeddings");
  EXPECT_EQ(s.body, R"({"input":["abc"],"model":"m"})");
  EXPECT_EQ(s.authorization, "Bearer k");
  EXPECT_EQ(s.content_type, "application/json");

  // A configured 768 both goes out as "dimensions":768 and becomes the length the reply must have.
  OpenAiEmbed sized(768, svc.base(), "", "m", 5000);
  reply = R"({"data":[{"embedding":)" + numbers(768, "3") + "}]}";
  auto three = sized.embed("x\"y");
  ASSERT_TRUE(three.ok());
  EXPECT_EQ((*three)[0], 3.0f);
  EXPECT_EQ(svc.last().body, R"({"dimensions":768,"input":["x\"y"],"model":"m"})");
  // "Bearer " goes out with its blank; the server's parser trims trailing
  // whitespace from header values.
  EXPECT_EQ(svc.last().authorization, "Bearer");

  struct Case {
    std::string reply;
    std::string error;
  };
  // Each reply is one way an answer can be unusable; the 1023-value case shows that without a
  // configured dimension the expected length is 1024.
  const Case cases[] = {
      {"not json", "Failed to read JSON: expected ident at line 1 column 2"},
      {"", "Failed to read JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"data":[]})", "embeddings 响应缺 data[0].embedding"},
      {R"({"data":[{"embedding":)" + numbers(1023) + "}]}",
       "embedding dimension mismatch: provider returned 1023, configured index dimension is 1024"},
      {R"({"data":[{"embedding":[1e39]}]})", "embedding contains a non-finite value"},
      {R"({"data":[{"embedding":["1"]}]})", "embedding 非数值"},
  };
  // An answer the server cannot use is the provider's refusal, never the
  // caller's fault.
  for (const Case& c : cases) {
    // The lambda holds reply by reference, so assigning it here changes what the next request gets
    // back.
    reply = c.reply;
    auto r = plain.embed("abc");
    ASSERT_FALSE(r.ok()) << c.reply;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, base::FailureKind::ProviderRefused);
  }
}

TEST(ModelClients, StatusTextsAndRedirects) {
  signal(SIGPIPE, SIG_IGN);
  std::string elsewhere;
  // This second service answers 500 everywhere, so a redirect into it ends in a 500 whose text
  // names both URLs.
  FakeService other([](const std::string&, const std::string&) { return HttpResponse::json(500, "{}"); });
  FakeService svc([&](const std::string& path, const std::string&) {
    if (path == "/v1/moved") {
      HttpResponse r = HttpResponse::empty(307);
      r.headers.emplace_back("Location", elsewhere);
      return r;
    }
    if (path == "/v1/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      return HttpResponse::json(200, "{}");
    }
    return HttpResponse::json(500, "{}");
  });
  // api_base + "/embeddings" is posted as written; the fake answers 500 at /v1/fail.
  OpenAiCompat chat(svc.base() + "/fail", "m", "k", 5000);
  // The chat client appends "/chat/completions", giving /v1/fail/chat/completions, which has no
  // route, hence the 404 below.
  auto r = chat.chat({contract::Value::object({{"role", "user"}, {"content", "hi"}})});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "llm http: " + svc.base() + "/fail/chat/completions: status code 404");

  // A redirect to another port: followed, but the key stays behind.
  elsewhere = other.base() + "/embeddings";
  // elsewhere was set just above; the fake reads it through its reference when /v1/moved is hit,
  // and its 307 keeps the POST and its body.
  auto answer = llm::post(svc.base() + "/moved", "secret", contract::Value::object({{"a", 1}}), 5000);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text,
            other.base() + "/embeddings: status code 500 (redirected from " + svc.base() + "/moved)");
  EXPECT_EQ(other.last().authorization, "<none>");
  EXPECT_EQ(other.last().body, R"({"a":1})");

  // The fake sleeps 1000 ms against a 200 ms timeout; only the URL prefix is checked, since the
  // rest of a timeout's text is the HTTP client's own.
  auto slow = llm::post(svc.base() + "/slow", "k", contract::Value::object(), 200);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().http);
  EXPECT_EQ(slow.error().text.rfind(svc.base() + "/slow: ", 0), 0u) << slow.error().text;
}

TEST(ModelClients, ChatAnswers) {
  std::string reply;
  FakeService svc([&](const std::string&, const std::string&) { return HttpResponse::json(200, reply); });
  OpenAiCompat chat(svc.base(), "m", "k", 5000);
  reply = R"({"choices":[{"message":{"content":"hello"}}]})";
  auto ok = chat.chat({contract::Value::object({{"role", "user"}, {"content", "hi"}})});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "hello");
  EXPECT_EQ(svc.last().body, R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})");
  // The unusable answer is echoed in the error with its keys sorted ("a", "choices", "z") and 1.0
  // kept as written.
  reply = R"({"choices":[],"z":1.0,"a":null})";
  auto bad = chat.chat({});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, R"(bad llm response: {"a":null,"choices":[],"z":1.0})");
}

TEST(ModelClients, RerankAnswers) {
  std::string reply;
  FakeService svc([&](const std::string&, const std::string&) { return HttpResponse::json(200, reply); });
  OpenAiCompatRerank compat(svc.base(), "m", "k", 5000);
  DashScopeRerank dash(svc.base(), "k", "m", 5000);
  const std::vector<std::string> docs = {"a", "b", "c"};

  // Scores land at their document's position: only index 2 is named, so documents 0 and 1 get 0.0.
  reply = R"({"results":[{"index":2,"relevance_score":0.5}]})";
  auto two = compat.rerank("q", docs);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value(), (std::vector<double>{0.0, 0.0, 0.5}));
  EXPECT_EQ(svc.last().body, R"({"documents":["a","b","c"],"model":"m","query":"q"})");

  struct Case {
    std::string reply;
    std::string error;
  };
  // With three documents: a repeated index 1 and index 3 are invalid; 1.0 and -1 do not count as
  // an index at all; a string score counts as no score.
  const Case cases[] = {
      {R"({"results":[{"index":1,"relevance_score":1},{"index":1,"relevance_score":2}]})",
       "rerank response contains an invalid or duplicate result"},
      {R"({"results":[{"index":3,"relevance_score":1}]})", "rerank response contains an invalid or duplicate result"},
      {R"({"results":[{"index":1.0,"relevance_score":1}]})", "rerank result index is missing"},
      {R"({"results":[{"index":-1,"relevance_score":1}]})", "rerank result index is missing"},
      {R"({"results":[{"index":0,"relevance_score":"1"}]})", "rerank result relevance_score is missing"},
      {R"({"result":[]})", R"(rerank response missing results: {"result":[]})"},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    auto r = compat.rerank("q", docs);
    ASSERT_FALSE(r.ok()) << c.reply;
    EXPECT_EQ(r.error().text, c.error);
  }

  // The DashScope form nests its results under "output" and is posted to its own service path.
  reply = R"({"output":{"results":[{"index":0,"relevance_score":0.25}]}})";
  auto d = dash.rerank("q", docs);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), (std::vector<double>{0.25, 0.0, 0.0}));
  EXPECT_EQ(svc.last().path, "/v1/services/rerank/text-rerank/text-rerank");
  reply = R"({"output":{"results":[]}})";
  // With no documents, top_n is sent as 0 and the answer is an empty vector.
  auto empty = dash.rerank("q", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(svc.last().body,
            R"({"input":{"documents":[],"query":"q"},"model":"m","parameters":{"return_documents":false,"top_n":0}})");
  // Index 9 is out of range for three documents.
  reply = R"({"output":{"results":[{"index":9,"relevance_score":0.25}]}})";
  EXPECT_EQ(dash.rerank("q", docs).error().text, "dashscope rerank response contains an invalid or duplicate result");
  reply = R"({"output":{}})";
  EXPECT_EQ(dash.rerank("q", docs).error().text, R"(dashscope rerank response missing output.results: {"output":{}})");
}

// A loopback port that nothing listens on: bound, then closed again.
uint16_t closed_port() {
  // Binding to port 0 on loopback and reading the port back gives a port the kernel just handed
  // out; after close, a connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A loopback listener that takes connections (the kernel does) and never
// answers a byte.
class SilentListener {
 public:
  // The kernel completes handshakes into the backlog of 8 without accept(), so a client connects
  // and then waits for bytes that never come, until its own timeout.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }
  // Closing the listener drops connections still queued in its backlog.
  ~SilentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// What a provider's failure means travels as its kind, from where the HTTP
// client learnt it: out of reach for now (nothing listening, no answer in
// time, a 5xx, 408 or 429), or a refusal of the request as made (any other
// 4xx, which names the provider's answer). Every client carries it.
TEST(ModelClients, AFailureCarriesItsKindFromWhereItWasLearnt) {
  signal(SIGPIPE, SIG_IGN);
  // Held by reference in the fake, so each case's assignment below sets the next status and body.
  HttpResponse answer = HttpResponse::json(200, "{}");
  FakeService svc([&](const std::string&, const std::string&) { return answer; });
  SilentListener silent;
  using base::FailureKind;
  struct Case {
    const char* what;
    std::string base;
    int status;  // the fake's answer, 0 when it is not reached
    std::string body;
    FailureKind kind;
    std::string tail;  // how the HTTP client's text ends
  };
  const std::string refused_body = R"({"error":{"message":"model m does not exist"}})";
  const Case cases[] = {
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1", 0, "",
       FailureKind::ProviderUnavailable, ""},
      {"no answer in time", "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1", 0, "",
       FailureKind::ProviderUnavailable, ""},
      {"500", svc.base(), 500, "{}", FailureKind::ProviderUnavailable, ": status code 500"},
      {"503", svc.base(), 503, "{}", FailureKind::ProviderUnavailable, ": status code 503"},
      {"429", svc.base(), 429, "{}", FailureKind::ProviderUnavailable, ": status code 429"},
      {"400", svc.base(), 400, refused_body, FailureKind::ProviderRefused, ": status code 400: " + refused_body},
      {"401", svc.base(), 401, "", FailureKind::ProviderRefused, ": status code 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For cases that never reach the fake, its answer is irrelevant; 200 is set only to have a
    // valid status.
    answer = HttpResponse::json(c.status == 0 ? 200 : c.status, c.body);
    // A 300 ms timeout bounds the silent-listener case, so each client gives up after that long.
    const OpenAiEmbed embedder(std::nullopt, c.base, "k", "m", 300);
    const OpenAiCompatRerank reranker(c.base, "m", "k", 300);
    const OpenAiCompat chat(c.base, "m", "k", 300);
    // Each client's text starts with its own prefix and the full URL it posted to, so one failure
    // can be traced to its client and endpoint.
    const std::pair<std::string, base::Failure> failures[] = {
        {"embed http: " + c.base + "/embeddings", embedder.embed("abc").error()},
        {"rerank http: " + c.base + "/rerank", reranker.rerank("q", {"a"}).error()},
        {"llm http: " + c.base + "/chat/completions", chat.chat({}).error()},
    };
    for (const auto& [head, failed] : failures) {
      EXPECT_EQ(failed.kind, c.kind) << failed.text;
      EXPECT_TRUE(failed.text.starts_with(head + ": ")) << failed.text;
      // An empty tail marks failures whose wording comes from the connection layer; for those only
      // the kind and the head are checked.
      if (!c.tail.empty()) {
        EXPECT_EQ(failed.text, head + c.tail);
      }
    }
  }
}

}  // namespace
}  // namespace halvex
