// Asio must see <utility> first under C++20 on g++ 12.
#include <utility>

#include "server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/os_error.h"
#include "base/text.h"

namespace halvex::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLingerLimit{2};
// While connections keep being refused, their count is logged at most this
// often; otherwise once the refusals stop.
constexpr std::chrono::seconds kRefusalReportInterval{60};
// Descriptors kept back for the partitions' own files (indexes, journals,
// locks) and the process's pipes when the connection cap is derived.
constexpr uint64_t kMinReservedDescriptors = 64;
constexpr uint64_t kMaxConnections = 65536;
// The most bytes a request's head may take.
constexpr std::uint32_t kHeadLimit = 64 * 1024;

// Milliseconds for poll() until `end`: -1 for never, rounded up so that a
// wait never returns just before its end.
int poll_timeout(Clock::time_point end) {
  if (end == Clock::time_point::max()) return -1;
  const auto left = end - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

// A connected socket for Beast's synchronous calls. Reads and writes never
// block in the kernel: each waits in poll() until its limit, so a connection
// costs its one descriptor and no client can hold a thread for ever.
class TimedSocket {
 public:
  explicit TimedSocket(int fd) : fd_(fd) {}

  // Every later wait ends at `deadline`, and after `stall` without progress.
  void limit(Clock::time_point deadline, Clock::duration stall) {
    deadline_ = deadline;
    stall_ = stall;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return transfer(buffers, POLLIN, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return transfer(buffers, POLLOUT, ec);
  }
  // The throwing forms complete the stream concepts; the server calls only
  // the ones above.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return or_throw(read_some(buffers, last_));
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return or_throw(write_some(buffers, last_));
  }

 private:
  static constexpr size_t kMaxIov = 64;

  size_t or_throw(size_t n) const {
    if (last_) throw boost::system::system_error(last_);
    return n;
  }

  template <class Buffers>
  size_t transfer(const Buffers& buffers, short direction, boost::system::error_code& ec) {
    iovec iov[kMaxIov];
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < kMaxIov;
         ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    Clock::time_point end = deadline_;
    if (stall_ != Clock::duration::max()) end = std::min(end, Clock::now() + stall_);
    while (true) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n = direction == POLLIN ? ::recvmsg(fd_, &msg, MSG_DONTWAIT)
                                      : ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0 && direction == POLLIN) {
        ec = asio::error::eof;
        return 0;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      pollfd p{fd_, direction, 0};
      int rc = ::poll(&p, 1, poll_timeout(end));
      if (rc < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (rc == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration stall_ = Clock::duration::max();
  boost::system::error_code last_;
};

void discard_until_end(int fd) {
  const auto deadline = Clock::now() + kLingerLimit;
  char scratch[65536];
  while (true) {
    int timeout = poll_timeout(deadline);
    if (timeout == 0) return;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
  }
}

// A fixed answer with no body that closes the connection.
template <class Stream>
void write_closing(Stream& stream, http::status status, boost::system::error_code& ec) {
  http::response<http::string_body> res{status, 11};
  res.keep_alive(false);
  res.prepare_payload();
  http::write(stream, res, ec);
}

// The request a refused head tells of: the method and target of its request
// line when that line came whole and valid, else none. The parser takes the
// line at once when it arrives in one piece with more behind it, and
// otherwise only with the whole head; then the line still begins `unread`,
// and a parser of its own reads it alone.
HttpRequest refused_head(const http::request<http::buffer_body>& parsed, std::string_view unread) {
  HttpRequest request;
  request.method = std::string(parsed.method_string());
  request.target = std::string(parsed.target());
  const size_t line_end = unread.find("\r\n");
  if (request.method.empty() && line_end != std::string_view::npos) {
    const std::string line = std::string(unread.substr(0, line_end)) + "\r\n\r\n";
    http::request_parser<http::empty_body> alone;
    alone.header_limit(kHeadLimit);
    boost::system::error_code ec;
    alone.put(asio::buffer(line), ec);
    if (!ec && alone.is_header_done()) {
      request.method = std::string(alone.get().method_string());
      request.target = std::string(alone.get().target());
    }
  }
  request.path = request.target.substr(0, request.target.find('?'));
  return request;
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
    if (request.body_stalled) r = HttpResponse::empty(408);
    observe(request, r);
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

size_t connection_limit(uint64_t max_files) {
  uint64_t limit = max_files <= 2 * kMinReservedDescriptors
                       ? max_files / 2
                       : max_files - std::max(kMinReservedDescriptors, max_files / 4);
  return static_cast<size_t>(std::clamp<uint64_t>(limit, 1, kMaxConnections));
}

struct HttpServer::Impl {
  const Router& router;
  const HttpServerOptions options;
  const size_t max_connections;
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

  // Refused connections not yet logged, and when the first of them came
  // (the accept loop's own): those beyond the limit, and those whose thread
  // could not start, with the errno of the last such start.
  uint64_t refused = 0;
  uint64_t unthreaded = 0;
  int unthreaded_errno = 0;
  Clock::time_point refused_since;

  Impl(const Router& r, HttpServerOptions o)
      : router(r),
        options(std::move(o)),
        max_connections(options.max_connections != 0 ? options.max_connections : derived_limit()) {}

  static size_t derived_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
    return connection_limit(rl.rlim_cur);
  }

  void note(ConnectionEvent e) const {
    if (options.on_event) options.on_event(e);
  }
  void log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      // One write keeps concurrent lines whole.
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
  }

  void forget(int fd) {
    std::lock_guard<std::mutex> g(mu);
    conns.erase(fd);
  }

  // Serves `fd` until it closes, then closes it; nothing thrown inside gets out.
  void serve_connection(int fd) noexcept;
  // The requests of one connection; true when the client may have sent
  // bytes that were never read.
  bool exchange(int fd);
  // Answers a head that could not be read (400, or 408 when it came too
  // slowly) unless the client just left; exchange's answer.
  bool refuse_head(TimedSocket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                   const boost::system::error_code& failure);

  // The next connection of the listener, or -1 when none came.
  int accept_connection() const;
  // Serves the accepted `fd` on a thread of its own, or turns it away when
  // the server is full or no thread starts.
  void admit(int fd);
  // Starts the thread that serves `fd`; answers 0 or why it did not start.
  int start_connection_thread(int fd);
  // Stops listening, then waits for the open connections to end.
  void drain();
  // Turns a connection away at once with a 503 and counts it: beyond the
  // limit, or (`thread_errno` not 0) for a thread that could not start.
  void refuse(int fd, int thread_errno = 0);
  // Logs the refusals counted so far, if any.
  void report_refused();

  enum class Arrival { kRequest, kStopped, kTimedOut };
  // Waits for the first byte of a connection's next request until `deadline`;
  // a connection between requests (`stoppable`) also gives up when the server
  // stops. Once a byte is in, the request is in progress and is answered even
  // if the server stops meanwhile.
  Arrival next_request(int fd, Clock::time_point deadline, bool stoppable) const {
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int rc = ::poll(fds, stoppable ? 2 : 1, poll_timeout(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Arrival::kStopped;
      if (fds[0].revents != 0) return Arrival::kRequest;
      if (stoppable && fds[1].revents != 0) return Arrival::kStopped;
      if (rc == 0) return Arrival::kTimedOut;
    }
  }
};

void HttpServer::Impl::refuse(int fd, int thread_errno) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // A new socket's send buffer is empty: this never blocks the accept loop.
  [[maybe_unused]] auto n = ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
  note(ConnectionEvent::kRefused);
  const auto now = Clock::now();
  if (refused + unthreaded == 0) refused_since = now;
  if (thread_errno != 0) {
    ++unthreaded;
    unthreaded_errno = thread_errno;
  } else {
    ++refused;
  }
  if (now - refused_since >= kRefusalReportInterval) report_refused();
}

void HttpServer::Impl::report_refused() {
  const auto connections = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " connection" : " connections"); };
  if (refused != 0) {
    log("[halvex] refused " + connections(refused) + ": at most " + std::to_string(max_connections) +
        " are served at once\n");
  }
  if (unthreaded != 0) {
    log("[halvex] refused " + connections(unthreaded) + ": no thread could be started: " +
        base::os_error_text(unthreaded_errno) + "\n");
  }
  refused = 0;
  unthreaded = 0;
}

void HttpServer::Impl::serve_connection(int fd) noexcept {
  bool unread = true;
  try {
    note(ConnectionEvent::kAccepted);
    unread = exchange(fd);
  } catch (const std::exception& e) {
    try {
      log(std::string("[halvex] connection closed after an internal error: ") + e.what() + "\n");
    } catch (...) {
    }
  } catch (...) {
  }
  ::shutdown(fd, SHUT_WR);
  // Closing with request bytes still unread resets the connection, and a
  // reset can destroy an answer still on its way: read to the client's end
  // first, for a short while.
  if (unread) discard_until_end(fd);
  forget(fd);
  ::close(fd);
}

namespace {

using RequestParser = http::request_parser<http::buffer_body>;

// The request a whole head tells of, without its body.
HttpRequest request_of(const RequestParser::value_type& head) {
  HttpRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.path = request.target.substr(0, request.target.find('?'));
  for (const auto& field : head) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

bool expects_continue(const RequestParser::value_type& head) {
  auto it = head.find(http::field::expect);
  return it != head.end() && iequals(std::string_view(it->value().data(), it->value().size()), "100-continue");
}

// What reading a request's body left behind: whether it was read to its end,
// and whether the connection must close after the answer.
struct BodyState {
  bool consumed = false;
  bool must_close = false;
};

// The request's body reader, which the route calls when it wants the body:
// it refuses a body over the route's limit (by its announced length before
// reading any), sends "100 Continue" first when the client waits for it,
// and reads until `deadline` with no pause longer than `stall`.
std::function<Result<std::string, BodyError>(size_t)> body_reader(TimedSocket& socket, beast::flat_buffer& buffer,
                                                                  RequestParser& parser, HttpRequest& request,
                                                                  BodyState& state, Clock::time_point deadline,
                                                                  Clock::duration stall) {
  const bool wants_continue = expects_continue(parser.get());
  return [&socket, &buffer, &parser, &request, &state, deadline, stall,
          wants_continue](size_t limit) -> Result<std::string, BodyError> {
    boost::system::error_code ec;
    if (auto len = parser.content_length(); len && *len > limit) {
      state.must_close = true;
      return Err{BodyError::kTooLarge};
    }
    socket.limit(deadline, stall);
    if (wants_continue && !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(socket, cont, ec);
      if (ec) {
        state.must_close = true;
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
        state.must_close = true;
        request.body_stalled = ec == asio::error::timed_out;
        return Err{BodyError::kReadFailed};
      }
      size_t n = sizeof chunk - parser.get().body().size;
      if (body.size() + n > limit) {
        state.must_close = true;
        return Err{BodyError::kTooLarge};
      }
      body.append(chunk, n);
    }
    state.consumed = true;
    return body;
  };
}

// Writes the route's answer in the request's HTTP version; it goes out as
// long as the client keeps reading it (no pause longer than `stall`).
void write_answer(TimedSocket& socket, HttpResponse response, unsigned version, bool keep_alive,
                  Clock::duration stall, boost::system::error_code& ec) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  if (!response.content_type.empty()) out.set(http::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  socket.limit(Clock::time_point::max(), stall);
  http::write(socket, out, ec);
}

}  // namespace

bool HttpServer::Impl::refuse_head(TimedSocket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                   const boost::system::error_code& failure) {
  boost::system::error_code ec;
  socket.limit(Clock::time_point::max(), options.stall_timeout);
  // Logged as the router's answers are.
  auto answer = [&](http::status status) {
    const auto bytes = buffer.data();
    const std::string_view unread(static_cast<const char*>(bytes.data()), bytes.size());
    router.observe(refused_head(parser.get(), unread), HttpResponse::empty(static_cast<int>(status)));
    write_closing(socket, status, ec);
  };
  if (failure == asio::error::timed_out) {
    // Some of a head came, not all of it in time.
    answer(http::status::request_timeout);
    return true;
  }
  if (failure != http::error::end_of_stream && failure != asio::error::eof &&
      failure != asio::error::connection_reset && failure != asio::error::operation_aborted && !stopping.load()) {
    answer(http::status::bad_request);
    return true;
  }
  return false;
}

bool HttpServer::Impl::exchange(int fd) {
  TimedSocket socket(fd);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // A new connection is busy until its first exchange ends: its first request
  // is read and answered even when the server stops before it arrives.
  for (bool first = true;; first = false) {
    // The whole request, head and body, must be in by then, counted from the
    // opening or the last answer: a client that keeps a trickle going holds
    // its connection no longer than one that sends nothing.
    const Clock::time_point request_deadline = Clock::now() + options.request_timeout;
    if (buffer.size() == 0 && next_request(fd, request_deadline, !first) != Arrival::kRequest) return false;
    note(ConnectionEvent::kRequestBegun);
    socket.limit(request_deadline, Clock::duration::max());
    RequestParser parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(kHeadLimit);
    http::read_header(socket, buffer, parser, ec);
    if (ec) return refuse_head(socket, buffer, parser, ec);
    auto& head = parser.get();
    HttpRequest request = request_of(head);
    BodyState body{parser.is_done(), false};
    request.body_reader = body_reader(socket, buffer, parser, request, body, request_deadline, options.stall_timeout);
    HttpResponse response = router.dispatch(request);

    const bool keep_alive = head.keep_alive() && body.consumed && !body.must_close && !stopping.load();
    const bool unread = !body.consumed || body.must_close || buffer.size() > 0;
    write_answer(socket, std::move(response), head.version(), keep_alive, options.stall_timeout, ec);
    if (ec || !keep_alive) return unread;
  }
}

HttpServer::HttpServer(const Router& router, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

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

size_t HttpServer::max_connections() const { return impl_->max_connections; }

int HttpServer::Impl::accept_connection() const {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors or memory the listener stays readable: wait a
    // little (or for the stop) instead of spinning.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      pollfd wake{wake_fd, POLLIN, 0};
      ::poll(&wake, 1, 100);
    }
  }
  return fd;
}

void HttpServer::Impl::admit(int fd) {
  bool full = false;
  {
    std::lock_guard<std::mutex> g(mu);
    full = active >= max_connections;
    if (!full) {
      ++active;
      conns.insert(fd);
    }
  }
  if (full) {
    refuse(fd);
    return;
  }
  if (const int thread_errno = start_connection_thread(fd); thread_errno != 0) {
    // No thread for this connection: turn it away and go on serving the others.
    {
      std::lock_guard<std::mutex> g(mu);
      conns.erase(fd);
      if (--active == 0) done_cv.notify_all();
    }
    refuse(fd, thread_errno);
    return;
  }
  // A served connection ends a run of refusals.
  report_refused();
}

int HttpServer::Impl::start_connection_thread(int fd) {
  std::function<void()> body = [this, fd] {
    serve_connection(fd);
    std::lock_guard<std::mutex> g(mu);
    --active;
    // Told once the slot is free, and under the lock: a stop waiting for
    // the last connection cannot end the server before this returns.
    try {
      note(ConnectionEvent::kClosed);
    } catch (...) {
    }
    if (active == 0) done_cv.notify_all();
  };
  try {
    (options.start_thread ? options.start_thread(std::move(body)) : std::thread(std::move(body))).detach();
  } catch (const std::system_error& e) {
    const bool an_errno = e.code().category() == std::generic_category() ||
                          e.code().category() == std::system_category();
    return an_errno && e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::exception&) {
    return EAGAIN;
  }
  return 0;
}

void HttpServer::Impl::drain() {
  // Stop accepting at once, then let the open connections finish.
  if (listen_fd >= 0) {
    ::close(listen_fd);
    listen_fd = -1;
  }
  std::unique_lock<std::mutex> g(mu);
  if (!done_cv.wait_for(g, options.drain_grace, [&] { return active == 0; })) {
    // A client that connected and went quiet, or stalled inside its request,
    // would hold the drain forever: end what is left to read. Handlers still
    // running are not touched and write their answers.
    for (int fd : conns) ::shutdown(fd, SHUT_RD);
  }
  done_cv.wait(g, [&] { return active == 0; });
}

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
    if (const int fd = s.accept_connection(); fd >= 0) s.admit(fd);
  }
  s.report_refused();
  s.drain();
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
