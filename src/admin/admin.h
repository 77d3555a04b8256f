// The admin port: liveness, readiness and metrics for monitoring and
// orchestrators, on a server and router of their own, so that nothing of it
// shows on the published API.
//
//   GET /live     200 while the process serves
//   GET /ready    200 when every datasource answered its last ping, else
//                 503 (also once the process is stopping); a JSON body names
//                 each datasource and its state.  Why a datasource is down
//                 (a driver's text, which may name hosts and logins) goes to
//                 the log when its state changes, never to the probe.
//   GET /metrics  the metrics in the Prometheus text format
//
// Listen, Serve and Shutdown may be called from different threads, as on
// http::Server.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/readiness.h"
#include "db/db.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace pelk::admin {

class Admin {
 public:
  // `datasources` are pinged by /ready (the adapters themselves: pings are
  // not counted as requests' database calls); `metrics` must outlive this.
  Admin(const std::map<std::string, db::DBPtr>& datasources, metrics::Metrics& metrics);
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // Binds host + ":" + port (empty host: all interfaces) with the
  // deadlines and header limits of `opts`; the error names the address.
  Status Listen(const std::string& host, const std::string& port, http::ServerOptions opts = {});
  uint16_t Port() const { return server_ ? server_->Port() : 0; }
  // Serves until Shutdown (see http::Server::Serve).
  Status Serve();
  // From now on /ready answers 503, so that balancers stop sending requests
  // while the public server drains.
  void Stopping() { stopping_ = true; }
  Status Shutdown(const Context& ctx);

 private:
  void ready(http::ResponseWriter& w);
  void scrape(http::ResponseWriter& w);
  void logChanges(const std::vector<Readiness::State>& states);

  metrics::Metrics& metrics_;
  Readiness readiness_;
  std::mutex logged_mu_;
  std::map<std::string, std::string> logged_;  // datasource to the state last logged ("" for up)
  std::atomic<bool> stopping_{false};
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace pelk::admin
