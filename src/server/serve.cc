#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "contract/json.h"
#include "server/cli.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/state.h"

namespace halvex::server {

namespace {

// The interrupt handler only writes a byte; a watcher thread does the rest.
int g_interrupt_pipe[2] = {-1, -1};

void on_interrupt(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_interrupt_pipe[1], &b, 1);
}

// From its start an interrupt stops `server` (through a thread that waits
// for the handler's byte); woken and joined however serve leaves, a throw
// included. Where no interrupt can be watched, the server is stopped.
class InterruptWatch {
 public:
  explicit InterruptWatch(HttpServer& server) {
    if (::pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) {
      server.stop();
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0) {
      server.stop();
      return;
    }
    watcher_ = std::thread([&server] {
      char b;
      while (true) {
        ssize_t n = ::read(g_interrupt_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      server.stop();
    });
  }
  ~InterruptWatch() {
    if (!watcher_.joinable()) return;
    // Wake the watcher if no interrupt came; later interrupts are absorbed.
    on_interrupt(0);
    watcher_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::thread watcher_;
};

// The shutdown route's waiter for as long as the server it stops lives.
class ShutdownWaiter {
 public:
  ShutdownWaiter(Notifier& shutdown, HttpServer& server) : shutdown_(shutdown) {
    shutdown_.set_waiter([&server] { server.stop(); });
  }
  ~ShutdownWaiter() { shutdown_.set_waiter(nullptr); }
  ShutdownWaiter(const ShutdownWaiter&) = delete;
  ShutdownWaiter& operator=(const ShutdownWaiter&) = delete;

 private:
  Notifier& shutdown_;
};

}  // namespace

Status serve(const ServeConfig& config) {
  AppState state = AppState::create(config);
  if (auto rt = state.pool->runtime(state.default_partition); !rt.ok()) return err(std::move(rt).error().text);
  // Written only once this process holds the default partition's writer lock,
  // so a second serve that cannot start never replaces the running one's token.
  if (!config.remote) HALVEX_TRY_VOID(write_private(config.token_file, config.local_token));

  Router router;
  http::add_routes(router, state);
  HttpServerOptions options;
  if (config.http_timeout) options.request_timeout = options.stall_timeout = *config.http_timeout;
  HttpServer server(router, std::move(options));
  if (auto b = server.bind(config.bind.ip, config.bind.port); !b.ok()) {
    return err("bind " + config.bind.to_string() + ": " + b.error());
  }
  SocketAddr bound = config.bind;
  bound.port = server.local_port();
  HALVEX_TRY_VOID(config.persist_ready(bound));
  // From here an interrupt or an authenticated POST /shutdown drains the
  // server; the handler is in place before the ready line, so a client that
  // interrupts as soon as it reads that line gets a clean shutdown.
  const ShutdownWaiter waiter(*state.shutdown, server);
  const InterruptWatch watch(server);
  std::string ready = "{\"address\":" + contract::to_json_compact(contract::Value(bound.to_string())) +
                      ",\"event\":\"ready\",\"protocol\":\"1.3\",\"token_file\":" +
                      (config.remote ? std::string("null") : contract::to_json_compact(contract::Value(config.token_file))) +
                      "}\n";
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);

  server.run();
  return {};
}

}  // namespace halvex::server
