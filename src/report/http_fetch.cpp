#include "report/http_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/utf8.h"

namespace {

constexpr const char* kNoAnswer = "no answer";

// What one exchange has seen so far. Only the body of the response that
// curl hands back (not a followed redirect) reaches onBody.
struct Exchange {
  CURL* curl = nullptr;
  std::string body;
  bool location = false;  // the response being read has a Location header
  bool answered = false;  // the headers of the returned response are complete
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char want, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == want;
         });
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    x.location = false;
    x.answered = false;
  } else if (startsWithNoCase(line, "location:")) {
    x.location = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx is followed by the real answer; a redirect with a
    // Location is followed by curl, so its headers answer nothing yet.
    const bool interim = status < 200;
    const bool followed = status >= 300 && status < 400 && x.location;
    x.answered = !interim && !followed;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  const size_t take = std::min(size * n, kFetchBodyLimit - x.body.size());
  x.body.append(data, take);
  return take;  // short of size * n at the limit: curl stops reading there
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setOptions(CURL* c, const std::string& url, std::chrono::milliseconds limit, Exchange& x) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // An empty proxy also keeps the proxy environment variables out.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
}

}  // namespace

std::string fetch(const std::string& url, std::chrono::milliseconds limit) {
  globalInit();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
  if (!curl) return kNoAnswer;
  Exchange x;
  x.curl = curl.get();
  setOptions(curl.get(), url, limit, x);
  // An error after the answer's headers (time limit, cut connection, the
  // body limit) only ends the body; before them there is no answer.
  if (curl_easy_perform(curl.get()) != CURLE_OK && !x.answered) return kNoAnswer;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return fmt::format("HTTP {} {}", status, trimSpace(x.body));
}
