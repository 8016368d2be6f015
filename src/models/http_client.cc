#include "models/http_client.h"

#include <climits>
#include <memory>

#include "base/text.h"
#include "models/curl_library.h"

namespace halvex::http_client {

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

bool starts_with_https(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  if (url.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    char ch = url[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    if (ch != kScheme[i]) return false;
  }
  return true;
}

using base::FailureKind;

// What a failed transfer means: the provider out of reach for now, unless
// the request itself cannot be made as configured.
FailureKind transport_failure(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::ProviderRefused;
    default:
      return FailureKind::ProviderUnavailable;
  }
}

// What a status of 400 or more means: a provider that cannot serve now
// (down, overloaded, rate-limited, too slow) or one that refused the
// request as made.
FailureKind status_failure(long status) {
  if (status >= 500 || status == 408 || status == 429) return FailureKind::ProviderUnavailable;
  return FailureKind::ProviderRefused;
}

std::string transport_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Dns Failed";
    case CURLE_COULDNT_CONNECT:
      return "Connection Failed";
    case CURLE_OPERATION_TIMEDOUT:
      return "Network Error: timed out";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Bad URL";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Too Many Redirects";
    default:
      return "Network Error";
  }
}

}  // namespace

Result<Answer, base::Failure> post_json(const std::string& url, const std::string& api_key, const std::string& body,
                                        uint64_t timeout_ms) {
  // Without libcurl or a handle no provider is reached: the server's own
  // trouble, not the provider's answer.
  const Result<CurlApi>& library = curl();
  if (!library.ok()) return Err{base::Failure{FailureKind::StorageFault, url + ": Network Error: " + library.error()}};
  const CurlApi& api = *library;
  std::unique_ptr<CURL, CurlDeleter> handle(api.easy_init(), CurlDeleter{&api});
  if (!handle) {
    return Err{base::Failure{FailureKind::StorageFault, url + ": Network Error: cannot create an HTTP client"}};
  }
  CURL* c = handle.get();

  std::string auth = "Authorization: Bearer " + api_key;
  curl_slist* raw = nullptr;
  raw = api.slist_append(raw, auth.c_str());
  raw = api.slist_append(raw, "Content-Type: application/json");
  raw = api.slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw, SlistDeleter{&api});

  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool https = starts_with_https(url);
  const long limit = timeout_ms > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(timeout_ms);

  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_POST, 1L);
  api.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // The bearer key must not follow a redirect to another origin (curl keeps
  // custom Authorization headers to the original host, port and scheme unless
  // told otherwise), and an https request must not be downgraded.
  api.easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  api.easy_setopt(c, CURLOPT_PROXY, "");
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  CURLcode rc = api.easy_perform(c);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != 0 ? errbuf : api.easy_strerror(rc);
    return Err{base::Failure{transport_failure(rc), url + ": " + transport_kind(rc) + ": " + detail}};
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    char* effective = nullptr;
    long redirects = 0;
    api.easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    api.easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string text = std::string(effective != nullptr ? effective : url.c_str()) + ": status code " +
                       std::to_string(status);
    if (redirects > 0) text += " (redirected from " + url + ")";
    // The provider's own words say what it refused (a model name, a key).
    const FailureKind kind = status_failure(status);
    if (kind == FailureKind::ProviderRefused && !answer.empty()) {
      const std::string_view head = std::string_view(answer).substr(0, 4 * kQuotedAnswerChars);
      text += ": " + base::cut_input(base::from_utf8_lossy(head), kQuotedAnswerChars);
    }
    return Err{base::Failure{kind, std::move(text)}};
  }
  return Answer{status, std::move(answer)};
}

}  // namespace halvex::http_client
