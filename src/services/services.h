// The HTTP side of the process: the route table over the connected
// datasources, the server, and graceful shutdown.
//
// Built once after every datasource is connected; the datasource map is
// read-only afterwards.  Start runs on its own thread; Shutdown may be called
// from another.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "auth/verifier.h"
#include "db/db.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "misc/context.h"
#include "misc/result.h"
#include "openapi/service.h"

namespace pelk::mcp {
class Server;
}

namespace pelk::services {

// The deadlines and header limits of "app", for the public and the admin
// port alike.
http::ServerOptions ServerOptionsFrom(const config::App& app);

class Services {
 public:
  using DatabaseMap = std::map<std::string, db::DBPtr>;

  explicit Services(DatabaseMap databases) : databases_(std::move(databases)) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Counts every request and every failed database call into `m`, which
  // must outlive the service.  Call before Listen and Start.
  void EnableMetrics(metrics::Metrics& m);

  // Checks a bearer token with `verifier` before every route but "/status"
  // (auth::TokenGate).  Call before Listen and Start.
  void EnableAuth(std::shared_ptr<const auth::Verifier> verifier) { verifier_ = std::move(verifier); }

  // Builds the router and serves on ":" + port until Shutdown.  Returns the
  // bind error at once, or the server's "closed" error after Shutdown.
  Status Start(const std::string& port);
  // Binds without serving yet (so a caller can learn the port); optional.
  Status Listen(const std::string& port);
  uint16_t Port() const { return server_ ? server_->Port() : 0; }
  // Stops the server (requests get until ctx's deadline), then closes every
  // datasource.  Returns the server's shutdown error, if any.
  Status Shutdown(const Context& ctx);

  // The route table (exposed for tests).  With "app.openApi" or "app.mcp"
  // on, the first call builds the API descriptions.
  std::unique_ptr<http::Router> BuildRouter();

 private:
  // After a reload of `db`: the API description of a kind without a routine
  // cache is rebuilt here (the others are rebuilt when their cache is replaced).
  void reloaded(db::DB& db);

  DatabaseMap databases_;
  std::shared_ptr<const auth::Verifier> verifier_;
  std::shared_ptr<openapi::Documents> docs_;
  std::shared_ptr<mcp::Server> mcp_;
  http::RequestObserver* observer_ = nullptr;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
};

// Fails with "no datasources available" when the map is empty.
Result<std::unique_ptr<Services>> NewServices(Services::DatabaseMap databases);

// GET /reload: reloads every datasource's catalogue; the first failure ends
// it.  `reloaded`, when given, runs after each successful reload.
void ReloadAllCachesHandler(const Services::DatabaseMap& dbs, http::Request& r, http::ResponseWriter& w,
                            const std::function<void(db::DB&)>& reloaded = {});

}  // namespace pelk::services
