// One HTTP request through libcurl (no proxy from the environment), for tests
// that need a real client rather than hand-written bytes.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace halvex::testing {

struct Reply {
  long status = 0;  // 0 when no answer came
  std::string body;
};

// `headers` are whole lines ("Name: value"); an empty `body` sends none.
// `timeout_ms` (0: none) bounds the whole exchange.
inline Reply http(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                  const std::string& body = "", long timeout_ms = 0) {
  CURL* c = curl_easy_init();
  Reply r;
  curl_slist* h = nullptr;
  for (const auto& s : headers) h = curl_slist_append(h, s.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace halvex::testing
