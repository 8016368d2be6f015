// Asio must see <utility> first under C++20 on g++ 12.
#include <utility>

#include "server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/os_error.h"
#include "base/text.h"

namespace halvex::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long a stopping server waits for clients that are slow to send what
// they started (or never send anything) before it stops reading from them.
constexpr std::chrono::seconds kStalledReadGrace{5};

constexpr std::chrono::seconds kLingerLimit{2};

void discard_until_end(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLingerLimit;
  char scratch[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;  // paths begin with "/"
  if (path.empty() || path[0] != '/') start = 0;
  while (true) {
    size_t end = path.find('/', start);
    out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Result<std::string, BodyError> HttpRequest::read_body(size_t limit) {
  if (!body_reader) return Err{BodyError::kReadFailed};
  auto reader = std::move(body_reader);
  body_reader = nullptr;
  return reader(limit);
}

std::optional<std::string> decode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int hi = hex_value(segment[i + 1]);
      int lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

void Router::add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
}

HttpResponse Router::dispatch(HttpRequest& request) const {
  auto answer = [&](HttpResponse r) {
    if (observer_) observer_(request, r);
    return r;
  };
  const std::vector<std::string> segments = split_path(request.path);
  bool path_known = false;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::vector<std::string> raw_params;
    bool match = true;
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      if (!want.empty() && want[0] == ':') {
        if (segments[i].empty()) {
          match = false;
          break;
        }
        raw_params.push_back(segments[i]);
      } else if (want != segments[i]) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    path_known = true;
    if (route.method != request.method) continue;
    request.params.clear();
    for (const std::string& raw : raw_params) {
      auto decoded = decode_path_segment(raw);
      if (!decoded) {
        return answer(HttpResponse{400, "Invalid URL: path segment is not valid UTF-8", "text/plain; charset=utf-8", {}});
      }
      request.params.push_back(std::move(*decoded));
    }
    return answer(route.handler(request));
  }
  return answer(HttpResponse::empty(path_known ? 405 : 404));
}

struct HttpServer::Impl {
  const Router& router;
  int listen_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable done_cv;
  size_t active = 0;
  // Descriptors of the open connections; one leaves the set before it is
  // closed, so a reused number is never touched by the drain.
  std::unordered_set<int> conns;

  void forget(int fd) {
    std::lock_guard<std::mutex> g(mu);
    conns.erase(fd);
  }

  explicit Impl(const Router& r) : router(r) {}

  void serve_connection(int fd);
  // Waits on a kept-alive connection for the first byte of its next request;
  // false when the server stops first (the connection is then idle and
  // closes). Once a byte is in, the request is in progress and is answered
  // even if the server stops meanwhile.
  bool next_request_arrives(int fd) const {
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return false;
      if (fds[0].revents != 0) return true;
      if (fds[1].revents != 0) return false;
    }
  }
};

void HttpServer::Impl::serve_connection(int fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    forget(fd);
    ::close(fd);
    return;
  }
  beast::flat_buffer buffer;
  bool unread = false;
  // A new connection is busy until its first exchange ends: its first request
  // is read and answered even when the server stops before it arrives.
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0 && !next_request_arrives(fd)) break;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && !stopping.load()) {
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        http::write(socket, bad, ec);
        unread = true;
      }
      break;
    }
    auto& head = parser.get();
    HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    bool body_consumed = parser.is_done();
    bool must_close = false;
    const bool expects_continue = [&] {
      auto it = head.find(http::field::expect);
      return it != head.end() && iequals(std::string_view(it->value().data(), it->value().size()), "100-continue");
    }();
    request.body_reader = [&](size_t limit) -> Result<std::string, BodyError> {
      if (auto len = parser.content_length(); len && *len > limit) {
        must_close = true;
        return Err{BodyError::kTooLarge};
      }
      if (expects_continue && !parser.is_done()) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(socket, cont, ec);
        if (ec) {
          must_close = true;
          return Err{BodyError::kReadFailed};
        }
      }
      std::string body;
      char chunk[65536];
      while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          must_close = true;
          return Err{BodyError::kReadFailed};
        }
        size_t n = sizeof chunk - parser.get().body().size;
        if (body.size() + n > limit) {
          must_close = true;
          return Err{BodyError::kTooLarge};
        }
        body.append(chunk, n);
      }
      body_consumed = true;
      return body;
    };
    HttpResponse response = router.dispatch(request);

    const bool keep_alive = head.keep_alive() && body_consumed && !must_close && !stopping.load();
    unread = !body_consumed || must_close || buffer.size() > 0;
    http::response<http::string_body> out{static_cast<http::status>(response.status), head.version()};
    if (!response.content_type.empty()) out.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) out.insert(name, value);
    out.body() = std::move(response.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    http::write(socket, out, ec);
    if (ec || !keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Closing with request bytes still unread resets the connection, and a
  // reset can destroy an answer still on its way: read to the client's end
  // first, for a short while.
  if (unread) discard_until_end(fd);
  forget(fd);
  socket.close(ec);
}

HttpServer::HttpServer(const Router& router) : impl_(std::make_unique<Impl>(router)) {}

HttpServer::~HttpServer() {
  stop();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

Status HttpServer::bind(const std::string& address, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return err("invalid socket address: " + address);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(base::os_error_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return err(base::os_error_text(e));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  impl_->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  impl_->listen_fd = fd;
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake_fd < 0) {
    // Without it a stop could not wake the server.
    int e = errno;
    ::close(fd);
    impl_->listen_fd = -1;
    return err(base::os_error_text(e));
  }
  return {};
}

uint16_t HttpServer::local_port() const { return impl_->port; }

void HttpServer::run() {
  Impl& s = *impl_;
  while (!s.stopping.load()) {
    pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (s.stopping.load()) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory the listener stays readable: wait a
      // little (or for the stop) instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{s.wake_fd, POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> g(s.mu);
      ++s.active;
      s.conns.insert(fd);
    }
    try {
      std::thread([&s, fd] {
        s.serve_connection(fd);
        std::lock_guard<std::mutex> g(s.mu);
        if (--s.active == 0) s.done_cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: drop it and go on serving the others.
      std::lock_guard<std::mutex> g(s.mu);
      s.conns.erase(fd);
      ::close(fd);
      if (--s.active == 0) s.done_cv.notify_all();
    }
  }
  // Stop accepting at once, then let the open connections finish.
  if (s.listen_fd >= 0) {
    ::close(s.listen_fd);
    s.listen_fd = -1;
  }
  std::unique_lock<std::mutex> g(s.mu);
  if (!s.done_cv.wait_for(g, kStalledReadGrace, [&] { return s.active == 0; })) {
    // A client that connected and went quiet, or stalled inside its request,
    // would hold the drain forever: end what is left to read. Handlers still
    // running are not touched and write their answers.
    for (int fd : s.conns) ::shutdown(fd, SHUT_RD);
  }
  s.done_cv.wait(g, [&] { return s.active == 0; });
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> g(s.mu);
  if (s.stopping.exchange(true)) return;
  // Never read: it stays readable and wakes the accept loop and every
  // connection waiting between requests.
  if (s.wake_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.wake_fd, &one, sizeof one);
  }
}

}  // namespace halvex::server
