// A blocking HTTPS POST for the model clients: one fresh connection per call,
// verified TLS, a connect limit of 30 s and a limit for the whole exchange.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace halvex::http_client {

struct Answer {
  long status = 0;
  std::string body;
};

// POSTs `body` as application/json with "Authorization: Bearer {api_key}".
// A status of 400 or more, or a transport failure, is an error whose text is
// "{final url}: status code {n}" (plus " (redirected from {url})" after a
// redirect) or "{url}: {transport failure}".
//
// The key is sent only to the scheme, host and port of `url`; a redirect
// from https never leaves https; no proxy is taken from the environment.
Result<Answer> post_json(const std::string& url, const std::string& api_key, const std::string& body,
                         uint64_t timeout_ms);

}  // namespace halvex::http_client
