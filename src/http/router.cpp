/*
 * Maps request paths and methods to handlers. Handle splits each pattern into segments and keeps
 * the handler as registered; compose builds what requests actually run, wrapping it in the gate
 * and then the CORS policy. Cors and Admit recompose every route, so routes registered earlier get
 * the wrappers too. Resolve redirects unclean paths, answers CORS preflights, then scans routes in
 * registration order; the first route whose segments and method both match wins. CleanPath and
 * EscapePath build the redirect target.
 */
#include "http/router.h"

#include <algorithm>

#include "http/cors.h"

namespace pelk::http {
namespace {

// Skips the leading slash and keeps a trailing empty segment: "/a/b/" gives "a", "b", "" and "/"
// gives one empty segment, so pattern "/" matches path "/".
Segments Split(std::string_view path) {
  Segments out;
  size_t start = 1;  // paths begin with '/'
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

void DefaultNotFound(Request&, ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void MethodNotAllowed(Request&, ResponseWriter& w) { w.WriteHeader(405); }

// Example: "/a//b/../c?x=1" is answered 301 to "/a/c?x=1"; the raw query is kept as it came.
void Redirect(Request& r, ResponseWriter& w) {
  std::string location = EscapePath(CleanPath(r.path));
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

// Resolved points at handlers, so the router's own answers live at namespace scope for the
// program's lifetime.
const Handler kDefaultNotFound = DefaultNotFound;
const Handler kMethodNotAllowed = MethodNotAllowed;
const Handler kRedirect = Redirect;

// Whether CleanPath would give the path back unchanged, decided without
// building the cleaned copy: a leading slash, no empty, "." or ".." segment
// (a trailing slash is kept).
bool IsClean(std::string_view path) {
  // The loop stops before a trailing slash, so "/a/" is clean, while "//" yields an empty first
  // segment and is not.
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  return true;
}

// `handler` run only when `gate` lets the request pass.
Handler guarded(std::shared_ptr<const Gate> gate, std::string pattern, Handler handler) {
  return [gate = std::move(gate), pattern = std::move(pattern), handler = std::move(handler)](Request& r,
                                                                                              ResponseWriter& w) {
    // may_wait is true since this runs where blocking is allowed; on any other verdict the gate
    // has answered and the handler is skipped.
    if (gate->Admit(pattern, r, w, true) == Gate::Verdict::kPass) handler(r, w);
  };
}

// The same on the event loop: a gate that would have to wait hands the
// request to the route's blocking handler, which asks it again.
AsyncHandler guarded(std::shared_ptr<const Gate> gate, std::string pattern, AsyncHandler handler) {
  return [gate = std::move(gate), pattern = std::move(pattern), handler = std::move(handler)](
             const std::shared_ptr<Request>& r, const std::shared_ptr<Responder>& out) {
    switch (gate->Admit(pattern, *r, out->Writer(), false)) {
      case Gate::Verdict::kPass:
        return handler(r, out);
      case Gate::Verdict::kAnswered:
        out->Finish();
        return true;
      // kWait returns false with nothing written, so the request goes to the route's blocking
      // handler, which is guarded too and asks the gate again with may_wait true.
      case Gate::Verdict::kWait:
        break;
    }
    return false;
  };
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root is dropped: "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string cleaned;
  for (auto seg : out) {
    cleaned.push_back('/');
    cleaned.append(seg);
  }
  if (cleaned.empty()) cleaned.push_back('/');
  // Restores a trailing slash unless the result is the root: "/a/b/" stays, "/a/.." becomes "/".
  if (path.back() == '/' && cleaned.size() > 1) cleaned.push_back('/');
  return cleaned;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // Unreserved characters, sub-delimiters, '/', ':' and '@' pass; every other byte is escaped on
    // its own, e.g. a space becomes "%20".
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Router::Handle(const std::string& pattern, std::vector<std::string> methods, Handler handler, bool blocking,
                    int kind) {
  Route route;
  route.pattern = pattern;
  for (auto seg : Split(pattern)) route.segments.emplace_back(seg);
  route.methods = std::move(methods);
  route.own = std::move(handler);
  route.own_blocking = blocking;
  route.kind = kind;
  // Routes are scanned in registration order, so on overlapping patterns an earlier route wins.
  compose(route);
  routes_.push_back(std::move(route));
}

void Router::HandleAsync(const std::string& pattern, std::vector<std::string> methods, Handler handler,
                         AsyncHandler async, int kind) {
  Handle(pattern, std::move(methods), std::move(handler), true, kind);
  routes_.back().own_async = std::move(async);
  // Composed again, because Handle composed the route before own_async was set.
  compose(routes_.back());
}

void Router::NotFound(Handler handler) { not_found_ = std::move(handler); }

void Router::Cors(std::shared_ptr<const CorsPolicy> policy) {
  cors_ = std::move(policy);
  for (Route& route : routes_) compose(route);
  // The preflight handler captures this, which is why the router cannot be copied; it lists the
  // path's methods at request time.
  preflight_ = [this](Request& r, ResponseWriter& w) { cors_->AnswerPreflight(r, methodsOf(r.path), w); };
  cors_method_not_allowed_ = WithCors(cors_, kMethodNotAllowed);
}

void Router::Admit(std::shared_ptr<const Gate> gate) {
  gate_ = std::move(gate);
  for (Route& route : routes_) compose(route);
}

void Router::compose(Route& route) const {
  // Always starts from the registered handlers, so recomposing never wraps twice. The gate is
  // inner and CORS outer, so gate refusals carry CORS headers.
  route.handler = route.own;
  route.blocking = route.own_blocking;
  route.async = route.own_async;
  if (gate_ && gate_->Guards(route.pattern)) {
    route.handler = guarded(gate_, route.pattern, std::move(route.handler));
    if (route.async) route.async = guarded(gate_, route.pattern, std::move(route.async));
    route.blocking = true;
  }
  if (cors_) {
    route.handler = WithCors(cors_, std::move(route.handler));
    if (route.async) route.async = WithCors(cors_, std::move(route.async));
  }
}

std::string Router::methodsOf(std::string_view path) const {
  auto segs = Split(path);
  std::vector<std::string_view> methods;
  for (const Route& route : routes_) {
    if (!Match(route, segs, nullptr)) continue;
    for (const std::string& m : route.methods) {
      // Union of methods in first-seen order: "/a" with GET, POST and "/{x}" with GET, DELETE
      // gives "GET, POST, DELETE".
      if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
    }
  }
  std::string out;
  for (std::string_view m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

bool Router::Match(const Route& route, const Segments& segs, Request* r) const {
  if (route.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& want = route.segments[i];
    // A variable needs text between the braces, so "{}" is matched literally.
    bool var = want.size() > 2 && want.front() == '{' && want.back() == '}';
    if (var) {
      if (segs[i].empty()) return false;
    } else if (want != segs[i]) {
      return false;
    }
  }
  // Parameters are written only after the whole route matched, so a failed route leaves none
  // behind.
  if (r != nullptr) {
    for (size_t i = 0; i < segs.size(); ++i) {
      const std::string& want = route.segments[i];
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        r->path_params[want.substr(1, want.size() - 2)] = std::string(segs[i]);
      }
    }
  }
  return true;
}

Router::Resolved Router::Resolve(Request& r) const {
  if (!IsClean(r.path)) return {&kRedirect, false};
  // A preflight whose origin is refused or whose path is unknown is routed like any other request.
  if (cors_ && CorsPolicy::IsPreflight(r) && cors_->Allows(r.headers.Get("Origin")) && !methodsOf(r.path).empty()) {
    return {&preflight_, false};
  }
  auto segs = Split(r.path);
  bool path_known = false;
  for (const Route& route : routes_) {
    if (!Match(route, segs, nullptr)) continue;
    if (std::find(route.methods.begin(), route.methods.end(), r.method) == route.methods.end()) {
      // The path exists under another method; scanning goes on because a later route may accept
      // this one.
      path_known = true;
      continue;
    }
    Match(route, segs, &r);
    return {&route.handler, route.blocking, route.async ? &route.async : nullptr, route.kind};
  }
  if (path_known) return {cors_ ? &cors_method_not_allowed_ : &kMethodNotAllowed, false};
  return {not_found_ ? &not_found_ : &kDefaultNotFound, false};
}

}  // namespace pelk::http
