// Cross-origin resource sharing: which pages on other origins may read the
// answers of a router's routes from a browser.
//
// A `CorsPolicy` installed on a Router (Router::Cors) answers preflights
// itself and sets the CORS headers of every answer on a known route.  While
// it is installed it owns those headers: whatever a handler, or a stored
// routine through it, put under "Access-Control-" names is replaced, so a
// routine can neither widen nor break what the operator configured.
// Unknown paths are answered as without a policy.
//
// The browser enforces what these headers say.  They keep other pages from
// reading answers, not anyone from sending requests: access control stays
// with the datasources' own rights.
//
// Read-only after construction: one policy serves every request thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/router.h"

namespace pelk::http {

struct CorsOptions {
  std::vector<std::string> allow_origins;   // exact origins, lower-cased, or the one entry "*"
  bool allow_credentials = false;           // never together with "*"
  int64_t max_age = 600;                    // seconds a browser may keep a preflight answer
  std::vector<std::string> expose_headers;  // readable besides the safelisted ones
};

class CorsPolicy {
 public:
  explicit CorsPolicy(CorsOptions opts);

  // Whether a page of `origin` (the Origin header's text) may read answers.
  // An empty origin (no Origin header: not a cross-origin browser call) never is.
  bool Allows(std::string_view origin) const;

  // Whether `r` is a preflight: OPTIONS with Origin and Access-Control-Request-Method.
  static bool IsPreflight(const Request& r);

  // Answers a preflight from an allowed origin on a path served with
  // `methods` ("GET, POST"): 204 with the origin, the methods, the request
  // headers the browser asked for, the cache time and Vary: Origin.
  void AnswerPreflight(const Request& r, std::string_view methods, ResponseWriter& w) const;

  // Sets the CORS headers of an answer to a request from `origin`, in place
  // of any already in `h`: none for an origin not allowed; else the allowed
  // origin, Vary: Origin, credentials when configured, and as exposed
  // headers the configured ones plus every other non-safelisted header the
  // answer carries (those a routine set among them).  Call it once the
  // handler's headers are complete, before the first byte goes out.
  void Decorate(std::string_view origin, Headers& h) const;

 private:
  void allowOrigin(std::string_view origin, Headers& h) const;

  std::set<std::string, std::less<>> origins_;
  bool any_ = false;
  bool credentials_;
  std::string max_age_;
  std::vector<std::string> expose_;  // canonical names
};

// `handler` with its answers decorated by `policy`, just before their first
// byte (or at the end of a handler that wrote none).
Handler WithCors(std::shared_ptr<const CorsPolicy> policy, Handler handler);
// The same for a handler that answers through a Responder.
AsyncHandler WithCors(std::shared_ptr<const CorsPolicy> policy, AsyncHandler handler);

}  // namespace pelk::http
