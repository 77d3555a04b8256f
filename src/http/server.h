// The HTTP/1.1 server.
//
// Connections are served on I/O threads, one event loop each, with
// asynchronous reads, so an idle keep-alive connection costs no thread.  A
// request whose route has an asynchronous handler that takes it is answered
// from memory once the handler finishes.  Otherwise a route that may block (a
// database call) runs on a worker thread and writes to the socket
// synchronously, so a slow client slows the producer instead of filling
// memory.  Start, Serve and Shutdown may be called from different threads.
//
// While a handler runs, the server watches its connection: a client that
// closes or resets it cancels the request's context, and nothing more is
// written to it.  Request bodies are read into memory while the body budget
// has room for them, else spooled to disk and read back for the handler once
// it has; a body that finds no room within a few seconds is answered 503.
// Bodies over a megabyte, or of unknown size, are read on a worker, as their
// spool file may make a thread wait on the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body_budget.h"
#include "http/router.h"
#include "misc/context.h"
#include "misc/result.h"

namespace pelk::http {

// Sees every request the router answers, for the metrics.  Called on the
// threads that serve the request, often many at once: an observer must be
// quick and must not take a lock shared between requests.  Requests refused
// before routing (malformed, too large) are not reported.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // A request was read and routed to a route tagged `kind`.
  virtual void Started(int kind) = 0;
  struct Served {
    int kind = 0;                // the route's tag (Router::Handle)
    std::string_view method;
    int status = 0;
    uint64_t bytes = 0;          // written to the socket, headers included
    std::chrono::steady_clock::duration elapsed{};  // from routing to the last byte handed to the socket
  };
  // The answer to a request Started reported has been sent (or the connection failed).
  virtual void Finished(const Served& served) = 0;
};

struct ServerOptions {
  unsigned io_threads = 0;                   // 0: one per core
  unsigned workers = 128;                    // threads for blocking handlers
  uint64_t body_limit = 256ull << 20;        // larger bodies get 413
  uint32_t header_limit = 1u << 20;          // larger header blocks get 431
  RequestObserver* observer = nullptr;       // must outlive the server; none: nothing is measured
  // Shared by the bodies of every request; nullptr: one of 1 GiB of its own.
  std::shared_ptr<BodyBudget> body_budget;
  // How long a body waiting on disk may wait for room before a 503.
  std::chrono::milliseconds body_wait{5000};
};

class Server {
 public:
  // Serves `router` (which must outlive the server) on ":" + port.
  Server(std::string port, const Router& router, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; the error names the address when it fails.
  Status Listen();
  // The bound port (after Listen).
  uint16_t Port() const;
  // Serves until Shutdown, then returns the "http: Server closed" error
  // (kind kServerClosed).  Calls Listen first when it has not been called.
  Status Serve();
  // Stops accepting, closes idle connections and waits until busy ones finish
  // or `ctx` ends; then drops what is left.  Returns ctx's error when the
  // deadline cut requests short.
  Status Shutdown(const Context& ctx);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelk::http
