// The HTTP/1.1 server.
//
// Connections are served on I/O threads, one event loop each, with
// asynchronous reads and writes, so an idle keep-alive connection costs no
// thread and no client can stall a loop.  A request whose route has an
// asynchronous handler that takes it, or whose route answers at once (the
// router's own answers, /status), is answered from memory by the loop.
// Otherwise a route that may block (a database call) runs on a worker thread
// and writes to the socket synchronously, so a slow client slows the producer
// instead of filling memory.  Start, Serve and Shutdown may be called from
// different threads.
//
// Every wait on a client has a deadline (ServerOptions): the rest of a
// request header, the next bytes of a body, a write that makes no progress,
// the next request on an idle connection.  A deadline that passes closes the
// connection; one that passes while a handler writes also cancels the
// request's context, as a client that closes or resets the connection does.
// Request bodies are read on the loops, kept in memory while the body budget
// has room for the bytes that arrived, else spooled to disk and read back for
// the handler once it has; a body that finds no room within a few seconds is
// answered 503.  Bodies over a megabyte, or of unknown size, are parsed and
// spooled on a thread of their own, as a file write may wait on the disk.
// At most `max_connections` connections are served at once; past that, or
// when the process has no descriptor left, new connections are refused with
// a short 503 while accepting pauses.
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
  std::string host;                          // address to listen on; empty: all interfaces
  unsigned io_threads = 0;                   // 0: one per core
  unsigned workers = 128;                    // threads for blocking handlers
  uint64_t body_limit = 256ull << 20;        // larger bodies get 413
  uint32_t header_limit = 64u << 10;         // larger header blocks get 431
  uint32_t header_fields = 100;              // more header fields get 431
  uint64_t max_connections = 0;              // served at once; 0: no limit
  RequestObserver* observer = nullptr;       // must outlive the server; none: nothing is measured
  // Shared by the bodies of every request; nullptr: one of 1 GiB of its own.
  std::shared_ptr<BodyBudget> body_budget;
  // How long a body waiting on disk may wait for room before a 503.
  std::chrono::milliseconds body_wait{5000};
  // From a connection's start, or the first byte of a request on it, to the
  // end of the request header.
  std::chrono::milliseconds header_timeout{30000};
  // The longest a body may go without a byte.
  std::chrono::milliseconds body_timeout{30000};
  // The longest a write may go without progress.
  std::chrono::milliseconds send_timeout{60000};
  // The longest a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{75000};
};

class Server {
 public:
  // Serves `router` (which must outlive the server) on opts.host + ":" + port.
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
