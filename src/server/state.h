// What every HTTP handler shares: the credentials, the pool of partition
// runtimes and the shutdown notifier.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fair_mutex.h"
#include "base/failure.h"
#include "base/result.h"
#include "contract/errors.h"
#include "contract/partition.h"
#include "runtime/runtime.h"
#include "server/config.h"
#include "server/http_server.h"

namespace halvex::server {

// The open runtimes, one per partition digest; entries are never removed.
class RuntimePool {
 public:
  RuntimePool(std::string data_dir, bool test_provider, bool require_inference)
      : data_dir_(std::move(data_dir)), test_provider_(test_provider), require_inference_(require_inference) {}

  // Finds the partition's runtime, or opens and initialises it while holding
  // the pool's lock (so one opening holds back requests for every partition).
  // A failure's kind is PartitionLocked when another process holds the
  // partition's writer lock.
  Result<std::shared_ptr<ContextRuntime>, base::Failure> runtime(const contract::PartitionKey& key);

 private:
  std::string data_dir_;
  bool test_provider_;
  bool require_inference_;
  base::FairMutex mutex_;
  std::map<std::string, std::shared_ptr<ContextRuntime>> runtimes_;
};

// Wakes whoever waits at the moment of the call (the serving loop, once it
// has begun); a wake-up with nobody waiting is lost.
class Notifier {
 public:
  void set_waiter(std::function<void()> wake) {
    std::lock_guard<std::mutex> g(mu_);
    wake_ = std::move(wake);
  }
  void notify_waiters() {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> g(mu_);
      wake = wake_;
    }
    if (wake) wake();
  }

 private:
  std::mutex mu_;
  std::function<void()> wake_;
};

struct AppState {
  std::shared_ptr<RuntimePool> pool;
  contract::PartitionKey default_partition;
  std::string local_token;
  std::vector<AuthContext> auth_contexts;
  bool remote = false;
  std::shared_ptr<Notifier> shutdown;

  static AppState create(const ServeConfig& config);

  // The partition the request's credential grants, or the refusal text.
  Result<contract::PartitionKey> authenticate(const HttpRequest& request) const;
};

struct Granted {
  contract::PartitionKey partition;
  std::shared_ptr<ContextRuntime> runtime;
};

// Authenticates, then finds or opens the granted partition's runtime.
Result<Granted, contract::ErrorEnvelope> authenticated_runtime(const AppState& state, const HttpRequest& request);

// Writes the granted partition into the body's meta and fills a blank
// request id with "request-{ns since the epoch}".
void bind_meta(contract::RequestMeta& meta, contract::PartitionKey granted,
               const base::Clock& clock = base::system_clock());

}  // namespace halvex::server
