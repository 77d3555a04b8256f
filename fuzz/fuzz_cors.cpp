// Cross-origin headers from outside: the lines of the input are the Origin
// header, the Access-Control-Request-Headers header and the name of a header
// a routine set.  Whatever a page sends, the answer allows only configured
// origins and reflects nothing that could break out of a header value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/cors.h"

namespace {

using pelk::http::CorsOptions;
using pelk::http::CorsPolicy;
using pelk::http::Headers;

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A preflight's allowed headers: token names separated by ", " only.
bool tokenList(std::string_view v) {
  for (char c : v) {
    if (!isTokenChar(c) && c != ',' && c != ' ') return false;
  }
  return true;
}

class Writer final : public pelk::http::ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override { status = s; }
  bool Started() const override { return false; }
  int StatusCode() const override { return status; }
  pelk::Status Write(std::string_view) override { return pelk::Ok(); }
  pelk::Status Flush() override { return pelk::Ok(); }
  Headers headers;
  int status = 200;
};

void check(const CorsPolicy& policy, bool any, std::string_view origin, std::string_view requested,
           std::string_view routineHeader) {
  pelk::http::Request r;
  r.method = "OPTIONS";
  r.headers.Add("Origin", std::string(origin));
  r.headers.Add("Access-Control-Request-Method", "POST");
  r.headers.Add("Access-Control-Request-Headers", std::string(requested));
  if (policy.Allows(origin)) {
    Writer w;
    policy.AnswerPreflight(r, "GET, POST", w);
    if (w.status != 204) std::abort();
    if (!tokenList(w.headers.Get("Access-Control-Allow-Headers"))) std::abort();
    std::string allowed = w.headers.Get("Access-Control-Allow-Origin");
    if (allowed != (any ? std::string("*") : std::string(origin))) std::abort();
  }

  Headers h;
  h.Set("Access-Control-Allow-Origin", "https://evil.example");
  if (!routineHeader.empty()) h.Set(routineHeader, "v");
  policy.Decorate(origin, h);
  bool allows = policy.Allows(origin);
  std::string allowed = h.Get("Access-Control-Allow-Origin");
  if (!allows && !allowed.empty()) std::abort();  // a routine's own CORS header never survives
  if (allows && allowed != (any ? std::string("*") : std::string(origin))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 2) {
    size_t nl = in.find('\n');
    lines.push_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  static const CorsPolicy listed(CorsOptions{.allow_origins = {"https://app.example.com", "http://localhost:3000"},
                                             .allow_credentials = true,
                                             .max_age = 600,
                                             .expose_headers = {"Content-Disposition"}});
  static const CorsPolicy any(
      CorsOptions{.allow_origins = {"*"}, .allow_credentials = false, .max_age = 600, .expose_headers = {}});
  check(listed, false, lines[0], lines[1], in);
  check(any, true, lines[0], lines[1], in);
  return 0;
}
