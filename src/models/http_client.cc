#include "models/http_client.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <mutex>

namespace halvex::http_client {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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

Result<Answer> post_json(const std::string& url, const std::string& api_key, const std::string& body,
                         uint64_t timeout_ms) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return err(url + ": Network Error: cannot create an HTTP client");
  CURL* c = curl.get();

  std::string auth = "Authorization: Bearer " + api_key;
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, auth.c_str());
  raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool https = url.size() >= 8 && curl_strnequal(url.c_str(), "https://", 8);
  const long limit = timeout_ms > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(timeout_ms);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // The bearer key must not follow a redirect to another origin (curl keeps
  // custom Authorization headers to the original host, port and scheme unless
  // told otherwise), and an https request must not be downgraded.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    return err(url + ": " + transport_kind(rc) + ": " + detail);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    char* effective = nullptr;
    long redirects = 0;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string text = std::string(effective != nullptr ? effective : url.c_str()) + ": status code " +
                       std::to_string(status);
    if (redirects > 0) text += " (redirected from " + url + ")";
    return err(std::move(text));
  }
  return Answer{status, std::move(answer)};
}

}  // namespace halvex::http_client
