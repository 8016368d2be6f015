// Command-line options: the identity options every command shares and the
// options of serve, with its credentials from the environment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "contract/partition.h"
#include "server/client_access.h"

namespace halvex::server {

using Args = std::vector<std::string>;

// The value after the first word equal to `name`; none when that first
// occurrence is the last word.
std::optional<std::string> option_value(const Args& args, std::string_view name);
bool flag_present(const Args& args, std::string_view name);

struct IdentityConfig {
  contract::PartitionKey partition;
  std::string data_dir;
  bool test_provider = false;
  bool require_inference = false;

  static Result<IdentityConfig> parse(const Args& args);
};

// One remote credential: a bearer token and the partition it grants.
struct AuthContext {
  std::string token;
  contract::PartitionKey partition;

  static constexpr std::string_view kJsonName = "AuthContext";
  static constexpr auto json_fields() {
    using contract::field;
    return std::tuple{field("token", &AuthContext::token), field("partition", &AuthContext::partition)};
  }
};

struct ServeConfig {
  IdentityConfig identity;
  std::string local_token;  // empty in remote mode
  std::string token_file;
  std::vector<AuthContext> auth_contexts;
  std::optional<std::string> ready_file;
  SocketAddr bind;
  bool remote = false;
  // From HALVEX_HTTP_TIMEOUT_MS: how long a whole request or a stalled
  // transfer is waited for, instead of the server's own 30 seconds.
  std::optional<std::chrono::milliseconds> http_timeout;

  // `getenv` is injectable for tests.
  static Result<ServeConfig> parse(const Args& args,
                                   const std::function<const char*(const char*)>& getenv = nullptr);
  // Writes the ready file when one was asked for.
  Status persist_ready(const SocketAddr& bound) const;
};

}  // namespace halvex::server
