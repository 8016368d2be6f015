// The HTTP interface of serve: the routes, the JSON body extractor, the
// mapping of error codes to statuses and the log of unsuccessful requests.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "contract/errors.h"
#include "contract/json.h"
#include "server/http_server.h"
#include "server/state.h"

namespace halvex::server::http {

inline constexpr size_t kBodyLimit = 8 * 1024 * 1024;

HttpResponse error_response(const contract::ErrorEnvelope& envelope);

// `answer()`, or when it throws the runtime's failure for an exception
// (internal, 500, runtime::thrown_failure) with `request_id` as it stands
// then, told in one "[halvex] " line on standard error: an operation that
// throws is answered, and its connection goes on.
HttpResponse answer_or_internal(const std::function<HttpResponse()>& answer,
                                const std::optional<std::string>& request_id);

// Reads the request body as T: a JSON content type, at most 8 MiB, one JSON
// value and nothing after it.
template <class T>
Result<T, contract::ErrorEnvelope> json_body(HttpRequest& request);

// The media type is application/json or application/<anything>+json.
bool is_json_content_type(std::string_view value);
contract::ErrorEnvelope body_rejected(std::string_view reason);

// Builds the router with every route over `state`.
void add_routes(Router& router, const AppState& state);

// "[halvex] {METHOD} {path} -> {status}\n" for a status of 400 or more, one
// write per line; each byte of the method and path other than printable
// ASCII percent-encoded, and "-" for one the head did not give.
void log_unsuccessful(const HttpRequest& request, const HttpResponse& response);

template <class T>
Result<T, contract::ErrorEnvelope> json_body(HttpRequest& request) {
  auto type = request.header("content-type");
  if (!type || !is_json_content_type(*type)) {
    return Err{body_rejected("Expected request with `Content-Type: application/json`")};
  }
  auto body = request.read_body(kBodyLimit);
  if (!body.ok()) return Err{body_rejected("Failed to buffer the request body")};
  auto parsed = contract::from_http_body<T>(body.value(), contract::Trailing::Refuse);
  if (!parsed.ok()) return Err{body_rejected(parsed.error().http_text())};
  return std::move(parsed).value();
}

}  // namespace halvex::server::http
