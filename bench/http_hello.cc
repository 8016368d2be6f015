// The floor for bench/http.sh: a minimal synchronous Boost.Beast server, one
// thread per connection like halvex serve, that reads each request (body
// included) and answers a fixed JSON body with keep-alive.
// Usage: bench_http_hello PORT_FILE   (binds 127.0.0.1:0, writes the port)
// Stops on SIGINT or SIGTERM.
#include <utility>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (true) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"status":"ok"})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Started in the background by a script, SIGINT arrives ignored: a handler
// of our own is what makes it stop.
void stop_now(int) { ::_exit(0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // Started without a port file (as bench/run does with every bench_*
    // binary): this is a peer server, not a benchmark of its own.
    std::puts("http_hello: the peer server of bench/http.sh; run that script");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = stop_now;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(1024);
  {
    std::ofstream(argv[1]) << acceptor.local_endpoint().port() << "\n";
  }
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket)).detach();
  }
}
