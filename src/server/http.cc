#include "server/http.h"

#include <unistd.h>

#include <cstdio>

namespace halvex::server::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

HttpResponse json_ok(int status, std::string body) { return HttpResponse::json(status, std::move(body)); }

HttpResponse health(HttpRequest&) {
  return json_ok(200, R"({"protocol_version":"1.3","status":"alive","version":"1.3.1"})");
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  std::string_view media = value.substr(0, value.find(';'));
  media = trim_ows(media);
  size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower(media.substr(0, slash));
  std::string subtype = lower(media.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype)) return false;
  if (type != "application") return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.compare(subtype.size() - 5, 5, "+json") == 0);
}

contract::ErrorEnvelope body_rejected(std::string_view reason) {
  return contract::ErrorEnvelope{contract::ErrorCode::InvalidArgument,
                                 "request body rejected: " + std::string(reason), false, std::nullopt, std::nullopt};
}

HttpResponse error_response(const contract::ErrorEnvelope& envelope) {
  return json_ok(contract::http_status(envelope.code), contract::to_json_compact(envelope));
}

void log_unsuccessful(const HttpRequest& request, const HttpResponse& response) {
  if (response.status < 400) return;
  std::string line = "[halvex] " + request.method + " " + request.path + " -> " + std::to_string(response.status) + "\n";
  // One write keeps concurrent lines whole.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void add_routes(Router& router, const AppState& state) {
  router.add("GET", "/health", health);
  auto report = [state](HttpRequest& req, bool readiness) {
    auto granted = authenticated_runtime(state, req);
    if (!granted.ok()) return error_response(granted.error());
    contract::Capabilities caps = granted->runtime->capabilities();
    int status = readiness && caps.readiness != contract::Readiness::Ready ? 503 : 200;
    return json_ok(status, contract::to_json_compact(caps));
  };
  router.add("GET", "/ready", [report](HttpRequest& req) { return report(req, true); });
  router.add("GET", "/capabilities", [report](HttpRequest& req) { return report(req, false); });
  router.add("POST", "/shutdown", [state](HttpRequest& req) {
    auto key = state.authenticate(req);
    if (!key.ok()) {
      return error_response(contract::ErrorEnvelope{contract::ErrorCode::Unauthenticated, key.error(), false,
                                                    std::nullopt, std::nullopt});
    }
    state.shutdown->notify_waiters();
    return HttpResponse::empty(202);
  });
  router.set_observer(log_unsuccessful);
}

}  // namespace halvex::server::http
