// The HTTPS client of the JWKS source: libcurl over OpenSSL, with peer and
// host verification on (libcurl's default, never turned off here).

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "auth/key_source.h"

namespace pelk::auth {
namespace {

// The cap on the body is enforced twice: CURLOPT_MAXFILESIZE_LARGE refuses a response whose
// announced length exceeds it, and collect stops one that announced no length.
constexpr size_t kMaxDocument = 1 << 20;
constexpr long kTimeoutMs = 10000;
constexpr long kConnectTimeoutMs = 5000;

struct Body {
  std::string text;
  bool too_large = false;
};

// This is libcurl's write callback. Returning fewer bytes than were handed in aborts the transfer
// with a write error, so too_large records that the cap, not the network, ended it.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (body->text.size() + n > kMaxDocument) {
    body->too_large = true;
    return 0;  // makes the transfer fail
  }
  body->text.append(data, n);
  return n;
}

}  // namespace

Result<std::string> FetchHttps(const std::string& url, const std::string& ca_file) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("cannot create an HTTPS client");
  Body body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, as a process with several threads
  // fetching at once needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDocument));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "pelk");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(c);
  // This is checked before rc, because the aborted write turns rc into a generic write error that
  // would hide the size reason.
  if (body.too_large) return Fail(fmt::format("document larger than {} bytes", kMaxDocument));
  // The error buffer holds libcurl's detailed message when it wrote one; otherwise the generic
  // text of the code is used.
  if (rc != CURLE_OK) return Fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Only 200 succeeds. After redirects (at most 3) the code is the final response's, so a 204 or
  // 304 fails too.
  if (status != 200) return Fail(fmt::format("HTTP status {}", status));
  return std::move(body.text);
}

}  // namespace pelk::auth
