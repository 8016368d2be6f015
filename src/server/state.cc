/*
 * Holds what the HTTP handlers share. A pool opens one runtime per partition digest on first use
 * and keeps it, and AppState::create builds the state from the serve configuration. authenticate
 * maps a bearer token or x-api-key header to a partition. authenticated_runtime chains
 * authentication and the pool, turning a refused credential into Unauthenticated and a failed
 * opening into PartitionLocked or Unavailable; bind_meta then stamps the granted partition into
 * the request's meta.
 */
#include "server/state.h"

#include "base/hash.h"
#include "base/text.h"
#include "storage/data_root.h"

namespace halvex::server {

namespace {

// Visible ASCII and horizontal tab: what a header value may hold to be read.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    // Tab is the only control byte let through; every other byte below 32, DEL and any byte above
    // 126 refuse the whole value.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<ContextRuntime>, base::Failure> RuntimePool::runtime(const contract::PartitionKey& key) {
  auto failed = [](std::string text) { return Err{base::Failure{base::FailureKind::Unknown, std::move(text)}}; };
  // An invalid key is refused before it is hashed or touches the data directory.
  if (auto v = key.validate(); !v.ok()) return failed(v.error().message);
  const std::string digest = partition::partition_digest(key);
  // The lock spans the whole opening, so two first requests for the same partition cannot both
  // open its store; the second would find the writer lock already taken by this process.
  std::lock_guard<base::FairMutex> guard(mutex_);
  if (auto it = runtimes_.find(digest); it != runtimes_.end()) return it->second;
  ContextRuntime::PendingCheck pending;
  // The test provider's opening never requires inference.
  auto store = test_provider_ ? Store::open_partition(data_dir_, key, ProviderBundle::deterministic(), false,
                                                      pending.beside())
                              : Store::open_partition(data_dir_, key, std::nullopt, require_inference_,
                                                      pending.beside());
  // The store's failure is passed on with its kind, so PartitionLocked reaches
  // authenticated_runtime; an initialize failure becomes Unknown.
  if (!store.ok()) return Err{std::move(store).error()};
  auto rt = ContextRuntime::initialize(std::move(store).value(), base::system_clock(), std::move(pending.found));
  if (!rt.ok()) return failed(std::move(rt).error().message);
  // Only a runtime that initialised is kept; a failure leaves no entry, so the next request tries
  // the opening again.
  runtimes_.emplace(digest, rt.value());
  return std::move(rt).value();
}

AppState AppState::create(const ServeConfig& config) {
  AppState s;
  s.pool = std::make_shared<RuntimePool>(config.identity.data_dir, config.identity.test_provider,
                                         config.identity.require_inference);
  s.default_partition = config.identity.partition;
  s.local_token = config.local_token;
  s.auth_contexts = config.auth_contexts;
  s.remote = config.remote;
  s.shutdown = std::make_shared<Notifier>();
  return s;
}

Result<contract::PartitionKey> AppState::authenticate(const HttpRequest& request) const {
  std::optional<std::string> token;
  auto authorization = request.header("authorization");
  // The "Bearer " prefix is matched case-sensitively, so "Bearer abc" yields token "abc". A header
  // in any other form falls through to x-api-key rather than being refused here.
  if (authorization && !authorization->empty() && visible_ascii(*authorization) && authorization->size() >= 7 &&
      authorization->compare(0, 7, "Bearer ") == 0) {
    token = authorization->substr(7);
  } else {
    auto api_key = request.header("x-api-key");
    if (!api_key || !visible_ascii(*api_key)) return err("missing bearer token");
    token = *api_key;
  }
  std::optional<contract::PartitionKey> granted;
  // In remote mode the first context whose token matches grants its partition; otherwise only the
  // local token grants the default partition.
  if (remote) {
    for (const AuthContext& ctx : auth_contexts) {
      // Same length, then a comparison that does not stop at the first
      // differing byte.
      if (base::constant_time_equal(ctx.token, *token)) {
        granted = ctx.partition;
        break;
      }
    }
  } else if (base::constant_time_equal(local_token, *token)) {
    granted = default_partition;
  }
  if (!granted) return err("invalid bearer token");
  // A configured partition key is checked again, so an invalid one is refused as an authentication
  // failure.
  if (auto v = granted->validate(); !v.ok()) return err(v.error().message);
  return *granted;
}

Result<Granted, contract::ErrorEnvelope> authenticated_runtime(const AppState& state, const HttpRequest& request) {
  auto key = state.authenticate(request);
  if (!key.ok()) {
    return Err{contract::ErrorEnvelope{contract::ErrorCode::Unauthenticated, key.error(), false, std::nullopt,
                                       std::nullopt}};
  }
  auto rt = state.pool->runtime(key.value());
  if (!rt.ok()) {
    const bool locked = rt.error().kind == base::FailureKind::PartitionLocked;
    return Err{contract::ErrorEnvelope{
        locked ? contract::ErrorCode::PartitionLocked : contract::ErrorCode::Unavailable,
        std::move(rt).error().text, true, std::nullopt, std::nullopt}};
  }
  return Granted{std::move(key).value(), std::move(rt).value()};
}

void bind_meta(contract::RequestMeta& meta, contract::PartitionKey granted, const base::Clock& clock) {
  meta.partition = std::move(granted);
  // A request id of only whitespace counts as blank and is replaced.
  if (base::trim(meta.request_id).empty()) meta.request_id = "request-" + base::u128_to_string(clock.now_unix_ns());
}

}  // namespace halvex::server
