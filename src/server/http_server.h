// A small synchronous HTTP/1.1 server: one thread per connection, a router on
// method and path with ":name" segments, bodies read only when a handler asks
// for them (so routes that never read a body are not bound by its limit), and
// a graceful stop that lets requests in flight finish. Each connection costs
// one descriptor, their number is capped, and a client that stops sending
// is cut off after a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace halvex::server {

struct HttpResponse {
  int status = 200;
  std::string body;
  // Sent as Content-Type when not empty.
  std::string content_type;
  // Further header lines.
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpResponse json(int status, std::string body) {
    return HttpResponse{status, std::move(body), "application/json", {}};
  }
  static HttpResponse empty(int status) { return HttpResponse{status, {}, {}, {}}; }
};

// Why a body could not be read.
enum class BodyError { kTooLarge, kReadFailed };

class HttpRequest {
 public:
  std::string method;       // "GET", "POST", ...
  std::string target;       // as sent, query included
  std::string path;         // target without the query string
  std::vector<std::string> params;  // decoded ":name" segments in order
  // Set by the server when the body stopped arriving; the answer is then 408
  // whatever the handler made of the failed read.
  bool body_stalled = false;
  // Header lookup by case-insensitive name; the first value of a repeated header.
  std::optional<std::string> header(std::string_view name) const;
  // Reads the whole body (at most `limit` bytes). Sends "100 Continue" first
  // when the client asked for it. Call at most once.
  Result<std::string, BodyError> read_body(size_t limit);

  // Filled by the server.
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<Result<std::string, BodyError>(size_t)> body_reader;
};

using Handler = std::function<HttpResponse(HttpRequest&)>;

class Router {
 public:
  // `pattern` is a path such as "/api/v1/resources/:id/sync".
  void add(std::string method, std::string pattern, Handler handler);
  // Wraps every answer (used for the request log).
  void set_observer(std::function<void(const HttpRequest&, const HttpResponse&)> observer) {
    observer_ = std::move(observer);
  }
  HttpResponse dispatch(HttpRequest& request) const;
  // Hands the observer an answer given without a route: the server's own to
  // a head that is malformed or late, whose method and path are empty when
  // the head did not give them.
  void observe(const HttpRequest& request, const HttpResponse& response) const {
    if (observer_) observer_(request, response);
  }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::function<void(const HttpRequest&, const HttpResponse&)> observer_;
};

// Percent-decodes one path segment; nullopt when the result is not UTF-8.
std::optional<std::string> decode_path_segment(std::string_view segment);

// How long a client may keep a connection without moving on: a request, head
// and body, must be complete this long after the connection opened or after
// the previous answer went out, and a body (or the client's reading of an
// answer) may make no progress for this long.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
inline constexpr std::chrono::milliseconds kTransferStallTimeout{30'000};
// How long a stopping server waits for clients that are slow to send what
// they started (or never send anything) before it stops reading from them.
inline constexpr std::chrono::milliseconds kDrainGrace{5'000};

// What happens to connections, for `HttpServerOptions::on_event`.
enum class ConnectionEvent {
  kAccepted,      // a connection is being served
  kRequestBegun,  // the first bytes of a request (or the client's end) came in
  kClosed,        // a served connection is closed and its place free again
  kRefused,       // a connection was turned away: too many open, or no thread for it
};

struct HttpServerOptions {
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::chrono::milliseconds stall_timeout = kTransferStallTimeout;
  std::chrono::milliseconds drain_grace = kDrainGrace;
  // The most connections served at once; 0 takes connection_limit() of the
  // process's descriptor limit.
  size_t max_connections = 0;
  // Receives the server's own log lines (each ends in a line feed); they go
  // to standard error when unset.
  std::function<void(const std::string&)> log;
  // Called on the server's threads as connections move on, so that tests can
  // wait for an event rather than for a while.
  std::function<void(ConnectionEvent)> on_event;
  // Starts each connection's thread, or throws as std::thread's constructor
  // does when it cannot; unset, a std::thread. Tests make it fail.
  std::function<std::thread(std::function<void()> body)> start_thread;
};

// The most connections a process allowed `max_files` descriptors serves at
// once: the rest stays free for the partitions' own files.
size_t connection_limit(uint64_t max_files);

class HttpServer {
 public:
  explicit HttpServer(const Router& router, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; errors carry the OS error text.
  Status bind(const std::string& address, uint16_t port);
  uint16_t local_port() const;
  size_t max_connections() const;
  // Accepts connections until stop(); then waits for every connection to end.
  void run();
  // Stops accepting; a connection finishes the request it is serving (a new
  // connection its first request) and closes, one idle between requests
  // closes at once. Safe to call from any thread, more than once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvex::server
