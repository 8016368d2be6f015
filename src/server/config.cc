/*
 * Turns the command-line words and environment of doctor, mcp and serve into configurations.
 * IdentityConfig::parse reads the partition, data directory and provider choice, and
 * ServeConfig::parse starts from it. It then picks the bind address and either the remote tokens
 * from the environment or a fresh local token, plus an optional HTTP timeout. Once the socket is
 * bound, persist_ready writes its address to the ready file through write_private.
 */
#include "server/config.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "contract/json.h"

namespace halvex::server {

namespace {

constexpr const char* kRequireInferenceWithTestProvider =
    "--require-inference cannot be combined with --test-provider deterministic: the deterministic bundle has no "
    "rerank provider";

// A reading message may show a string value it refused ("invalid type:
// string \"...\""); in the credentials variable that value can be a token, so
// the quoted text is dropped and the rest of the message kept.
std::string without_quoted_strings(const std::string& message) {
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    // At each `string "` the word is kept and the scan jumps past the closing quote, stepping two
    // bytes at a backslash so an escaped quote does not end it: `invalid type: string "abc",
    // expected` becomes `invalid type: string, expected`.
    if (message.compare(i, 8, "string \"") == 0) {
      out += "string";
      size_t j = i + 8;
      while (j < message.size() && message[j] != '"') j += message[j] == '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    out += message[i++];
  }
  return out;
}

constexpr int64_t kMaxHttpTimeoutMs = 3'600'000;

// Whole milliseconds from 1 to an hour.
std::optional<std::chrono::milliseconds> parse_timeout_ms(std::string_view text) {
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The end check refuses trailing text such as "5s", and from_chars refuses a leading '+' or
  // space; "0" and "3600001" fall outside the range.
  if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > kMaxHttpTimeoutMs) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

// Only the first occurrence counts; a name given as the last word yields nullopt, the same as an
// absent one.
std::optional<std::string> option_value(const Args& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool flag_present(const Args& args, std::string_view name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

Result<IdentityConfig> IdentityConfig::parse(const Args& args) {
  auto app = option_value(args, "--app-id");
  if (!app) return err("missing required --app-id");
  auto principal = option_value(args, "--principal-id");
  if (!principal) return err("missing required --principal-id");
  IdentityConfig c;
  c.partition = contract::PartitionKey{*app, *principal, option_value(args, "--workspace-id")};
  if (auto v = c.partition.validate(); !v.ok()) return err(v.error().message);
  c.data_dir = option_value(args, "--data-dir").value_or("halvex-data");
  // Any other value of --test-provider is ignored rather than refused.
  c.test_provider = option_value(args, "--test-provider") == std::optional<std::string>("deterministic");
  c.require_inference = flag_present(args, "--require-inference");
  if (c.test_provider && c.require_inference) return err(kRequireInferenceWithTestProvider);
  return c;
}

Result<ServeConfig> ServeConfig::parse(const Args& args, const std::function<const char*(const char*)>& getenv) {
  HALVEX_TRY(IdentityConfig identity, IdentityConfig::parse(args));
  auto env = [&](const char* name) -> std::optional<std::string> {
    // Without an injected getenv the process environment is read; a value that is not UTF-8 counts
    // as unset.
    const char* v = getenv ? getenv(name) : std::getenv(name);
    if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  ServeConfig c;
  c.identity = std::move(identity);
  c.remote = flag_present(args, "--remote");
  // --bind wins over --port. The default port 0 lets the system choose, and persist_ready reports
  // the port actually bound.
  if (auto bind = option_value(args, "--bind")) {
    auto addr = parse_socket_addr(*bind);
    if (!addr.ok()) return err("invalid --bind: " + addr.error());
    c.bind = addr.value();
  } else if (auto port = option_value(args, "--port")) {
    auto addr = parse_socket_addr("127.0.0.1:" + *port);
    if (!addr.ok()) return err("invalid --port: " + addr.error());
    c.bind = addr.value();
  } else {
    c.bind = parse_socket_addr("127.0.0.1:0").value();
  }
  if (c.remote) {
    if (!flag_present(args, "--tls-terminated")) return err("remote mode requires an explicit --tls-terminated boundary");
    // The JSON list is used when both variables are set; a lone HALVEX_AUTH_TOKEN serves only the
    // identity's own partition. Lengths are counted in bytes.
    if (auto contexts = env("HALVEX_AUTH_CONTEXTS_JSON")) {
      auto parsed = contract::from_json_text<std::vector<AuthContext>>(*contexts);
      if (!parsed.ok()) {
        return err("invalid HALVEX_AUTH_CONTEXTS_JSON: " + without_quoted_strings(parsed.error().text()));
      }
      if (parsed->empty()) return err("HALVEX_AUTH_CONTEXTS_JSON must not be empty");
      for (const AuthContext& ctx : parsed.value()) {
        if (ctx.token.size() < 32) return err("remote authorization tokens must contain at least 32 bytes");
        if (auto v = ctx.partition.validate(); !v.ok()) return err(v.error().message);
      }
      c.auth_contexts = std::move(parsed).value();
    } else {
      auto token = env("HALVEX_AUTH_TOKEN");
      if (!token || token->size() < 32) {
        return err("remote mode requires HALVEX_AUTH_CONTEXTS_JSON or a 32-byte HALVEX_AUTH_TOKEN");
      }
      c.auth_contexts.push_back(AuthContext{*token, c.identity.partition});
    }
  } else {
    if (!c.bind.is_loopback()) return err("local mode may only bind a loopback address; use --remote explicitly");
    // Every parse in local mode makes a new token, so a restart replaces the one clients held.
    HALVEX_TRY(c.local_token, secure_token());
  }
  // Set in remote mode too, but persist_ready names it only when not remote.
  c.token_file = (std::filesystem::path(c.identity.data_dir) / "local-auth-token").string();
  c.ready_file = option_value(args, "--ready-file");
  if (auto timeout = env("HALVEX_HTTP_TIMEOUT_MS")) {
    c.http_timeout = parse_timeout_ms(*timeout);
    if (!c.http_timeout) {
      return err("invalid HALVEX_HTTP_TIMEOUT_MS: expected whole milliseconds from 1 to " +
                 std::to_string(kMaxHttpTimeoutMs));
    }
  }
  return c;
}

Status ServeConfig::persist_ready(const SocketAddr& bound) const {
  if (!ready_file) return {};
  std::string text = "{\"protocol\":\"1.3\",\"address\":" + contract::to_json_compact(contract::Value(bound.to_string()));
  if (!remote) text += ",\"token_file\":" + contract::to_json_compact(contract::Value(token_file));
  text += "}";
  return write_private(*ready_file, text);
}

}  // namespace halvex::server
