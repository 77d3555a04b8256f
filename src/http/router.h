// Route table: path templates in which "{name}" matches one non-empty
// segment, matched with their methods.  Built once before serving and
// read-only afterwards, so lookups from many threads need no lock.
#pragma once

#include <boost/container/small_vector.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"

namespace pelk::http {

// The segments of a path, split at its slashes.
using Segments = boost::container::small_vector<std::string_view, 8>;

using Handler = std::function<void(Request&, ResponseWriter&)>;
// A handler that answers through a Responder, without holding a thread while
// it waits.  Returns false, having written nothing, when it can't take the
// request that way; the route's blocking handler then serves it.
using AsyncHandler = std::function<bool(const std::shared_ptr<Request>&, const std::shared_ptr<Responder>&)>;

class CorsPolicy;

// Decides, before a route's handler runs, whether the request may reach it.
// One gate serves every request thread, so it must be safe to call from
// many at once.
class Gate {
 public:
  enum class Verdict { kPass, kAnswered, kWait };
  virtual ~Gate() = default;
  // Whether requests to the route registered as `pattern` are checked.
  virtual bool Guards(std::string_view pattern) const = 0;
  // kPass: the handler runs (the gate may have set r.caller).  kAnswered: the
  // gate wrote the refusal to `w`.  kWait, only when `may_wait` is false (on
  // an event loop): the decision needs a step that may block; nothing was
  // written and the request is checked again on a worker thread.
  virtual Verdict Admit(std::string_view pattern, Request& r, ResponseWriter& w, bool may_wait) const = 0;
};

class Router {
 public:
  Router() = default;
  // Handlers may refer to the router (preflight answers do): it stays put.
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `pattern` for `methods`.  A `blocking` handler may wait on a
  // database and runs on a worker thread; a non-blocking one answers at once.
  // `kind` is a tag the server hands to its request observer (0 for routes
  // and answers nobody tagged).
  void Handle(const std::string& pattern, std::vector<std::string> methods, Handler handler, bool blocking = true,
              int kind = 0);
  // Registers a blocking route whose requests are first offered to `async`.
  void HandleAsync(const std::string& pattern, std::vector<std::string> methods, Handler handler,
                   AsyncHandler async, int kind = 0);
  // Replaces the answer for unknown paths (default: 404 "404 page not found").
  void NotFound(Handler handler);
  // Lets browser pages on the origins `policy` allows call every route,
  // registered before or after: preflights on a known path are answered with
  // the path's methods, and every answer on a known path (405 included)
  // carries the policy's headers.  Unknown paths are answered as before.
  // Installed once, before serving.
  void Cors(std::shared_ptr<const CorsPolicy> policy);
  // Puts `gate` before the handler of every route it guards, registered
  // before or after, asynchronous handlers included; its refusals carry the
  // CORS headers like any answer.  A guarded route always runs where it may
  // wait, since the gate may have to.  Preflights and the router's own
  // answers (unknown paths, other methods, redirects) pass no gate.
  // Installed once, before serving.
  void Admit(std::shared_ptr<const Gate> gate);

  // What a request resolves to: a handler to run with the request's path
  // parameters already set, whether it may block, and the asynchronous
  // handler to offer the request to first (if any).
  struct Resolved {
    const Handler* handler = nullptr;
    bool blocking = false;
    const AsyncHandler* async = nullptr;
    int kind = 0;
  };
  // Resolves a request; fills r.path_params for a match.  Unknown paths, other
  // methods and unclean paths resolve to the router's own non-blocking answers.
  Resolved Resolve(Request& r) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<std::string> methods;
    // As registered.
    Handler own;
    bool own_blocking;
    AsyncHandler own_async;
    // What requests run: the registered handlers behind the gate and the
    // CORS policy, when installed.
    Handler handler;
    bool blocking;
    AsyncHandler async;
    int kind;
  };
  bool Match(const Route& route, const Segments& segs, Request* r) const;
  // Builds the route's handler, blocking flag and asynchronous handler from
  // what was registered and the installed gate and policy.
  void compose(Route& route) const;
  // The methods of every route on the path, ", "-joined; empty for an unknown path.
  std::string methodsOf(std::string_view path) const;

  std::vector<Route> routes_;
  Handler not_found_;
  std::shared_ptr<const CorsPolicy> cors_;
  std::shared_ptr<const Gate> gate_;
  Handler preflight_;
  Handler cors_method_not_allowed_;
};

// The cleaned form of a path: "." and ".." segments resolved, repeated slashes
// folded, a trailing slash kept.
std::string CleanPath(std::string_view path);

// Percent-escapes a path for a Location header.
std::string EscapePath(std::string_view path);

}  // namespace pelk::http
