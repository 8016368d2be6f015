// A blocking HTTPS POST for the model clients: one fresh connection per call,
// verified TLS, a connect limit of 30 s and a limit for the whole exchange.
//
// Locks: none. Every call has a connection and a handle of its own, so any
// thread may call at once (the Store's embedding under the partition's lock,
// a search's rerank); libcurl is loaded once, by the first call of any
// thread (curl_library.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/failure.h"
#include "base/result.h"

namespace halvex::http_client {

struct Answer {
  long status = 0;
  std::string body;
};

// The most characters of a refusing answer's body that its error quotes.
inline constexpr size_t kQuotedAnswerChars = 500;

// POSTs `body` as application/json with "Authorization: Bearer {api_key}".
// A status of 400 or more, or a transport failure, is an error whose text is
// "{final url}: status code {n}" (plus " (redirected from {url})" after a
// redirect, then, for a refusal, ": " and the answer's body up to
// kQuotedAnswerChars when it has one) or "{url}: {transport failure}". Its
// kind is told by what failed, never by the words: ProviderUnavailable for
// a provider that cannot be reached, did not answer in time, or answered
// 5xx, 408 or 429; ProviderRefused for any other status of 400 or more, a
// URL that cannot be used, or too many redirects; StorageFault when libcurl
// cannot be loaded here.
//
// The key is sent only to the scheme, host and port of `url`; a redirect
// from https never leaves https; no proxy is taken from the environment.
Result<Answer, base::Failure> post_json(const std::string& url, const std::string& api_key, const std::string& body,
                                        uint64_t timeout_ms);

}  // namespace halvex::http_client
