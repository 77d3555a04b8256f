/*
 * Wires the connected datasources into one HTTP router and server, and stops them again.
 * BuildRouter first walks the datasource map to collect each datasource's token setting,
 * documented access and table permissions. It then registers the routes under "/pelk/<name>" for
 * each datasource, plus the global reload and status routes, and builds the API documents and the
 * MCP server only on its first call. Listen builds the router and server once under mu_, with
 * limits taken from the global config; Start serves, and Shutdown stops the server and then closes
 * every datasource. Routes capture the database pointers held in the map at build time, so
 * EnableMetrics must run before that.
 */
#include "services/services.h"

#include <sys/resource.h>

#include <fmt/format.h>

#include "auth/gate.h"
#include "auth/protected_resource.h"
#include "config/config.h"
#include "healthcheck/healthcheck.h"
#include "http/cors.h"
#include "mcp/server.h"
#include "misc/errors.h"
#include "services/dml_access.h"
#include "services/dml_handler.h"
#include "services/handle_error.h"
#include "services/metered_db.h"
#include "services/rpc_handler.h"

namespace pelk::services {
namespace {

// A failed reload writes the error and skips `reloaded`. On success the callback runs before the
// 200 is written, so any rebuild of the API description is done before the client sees success.
void reloadHandler(db::DB& db, http::Request& r, http::ResponseWriter& w, const std::function<void(db::DB&)>& reloaded) {
  if (auto s = db.ReloadCache(r.ctx); !s) {
    handleError(s.error(), w);
    return;
  }
  reloaded(db);
  w.WriteHeader(200);
  (void)w.Write(fmt::format("[ {} ] cache has been successfully reloaded", db.Name()));
}

// The route is registered, but every request to it gets the same error through handleError.
void graphqlHandler(http::Request&, http::ResponseWriter& w) { handleError(Error("GRAPHQL NOT ENABLED"), w); }

// Installed as the not-found handler only in the "hidden" error mode, so an unmatched path gets a
// generic 400 JSON body instead of a 404.
void hiddenNotFound(http::Request&, http::ResponseWriter& w) {
  misc::ErrorWrapper rec;
  rec.Status = 400;
  rec.Message = "Bad Request";
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(400);
  (void)w.Write(rec.ToJSON());
}

// The settings of the datasource served under `name`: when two entries share
// a name, the later one.
const config::Datasource& settingsOf(const std::string& name) {
  // Returned when no entry matches, so callers always get a valid reference; being static, it
  // outlives the call.
  static const config::Datasource kNone;
  const auto& all = config::Global().datasources;
  // Scanning from the back makes the last entry with a name win: with entries [a
  // (JwtRequired=true), a (unset)], the unset one is used.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->Name == name) return *it;
  }
  return kNone;
}

}  // namespace

http::ServerOptions ServerOptionsFrom(const config::App& app) {
  http::ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(app.HeaderTimeout);
  opts.body_timeout = std::chrono::seconds(app.BodyTimeout);
  opts.send_timeout = std::chrono::seconds(app.SendTimeout);
  opts.idle_timeout = std::chrono::seconds(app.IdleTimeout);
  // MaxHeaderSize is in KiB, so the shift by 10 multiplies by 1024: a setting of 8 gives 8192
  // bytes.
  opts.header_limit = static_cast<uint32_t>(app.MaxHeaderSize) << 10;
  opts.header_fields = static_cast<uint32_t>(app.MaxHeaderFields);
  return opts;
}

Result<std::unique_ptr<Services>> NewServices(Services::DatabaseMap databases) {
  if (databases.empty()) return Fail("no datasources available");
  return std::make_unique<Services>(std::move(databases));
}

void ReloadAllCachesHandler(const Services::DatabaseMap& dbs, http::Request& r, http::ResponseWriter& w,
                            const std::function<void(db::DB&)>& reloaded) {
  // Datasources reload in map order, sorted by name. The first failure writes the error and stops,
  // so earlier datasources stay reloaded and later ones are not touched.
  for (const auto& [name, db] : dbs) {
    if (auto s = db->ReloadCache(r.ctx); !s) {
      handleError(s.error(), w);
      return;
    }
    if (reloaded) reloaded(*db);
  }
  // The 200 is written only after every datasource reloaded.
  w.WriteHeader(200);
  (void)w.Write("all caches has been successfully reloaded");
}

void Services::reloaded(db::DB& db) {
  // Does nothing when no documents were built, that is with neither OpenAPI nor MCP enabled, and
  // for a datasource that has a routine cache.
  if (docs_ && db.Cache() == nullptr) docs_->Rebuild(db.Name());
}

void Services::EnableMetrics(metrics::Metrics& m) {
  // Each datasource for which `m` has counters gets its map entry replaced by a MeteredDB wrapping
  // the original; the others stay unwrapped.
  for (auto& [name, db] : databases_) {
    if (metrics::DatasourceCounters* counters = m.Datasource(name)) {
      db = std::make_shared<MeteredDB>(std::move(db), *counters);
    }
  }
  observer_ = &m;
  metrics::SetGlobal(&m);
}

std::unique_ptr<http::Router> Services::BuildRouter() {
  using namespace metrics;  // the route kinds
  auto router = std::make_unique<http::Router>();
  const config::App& app = config::Global().app;
  const config::JwtSettings& jwt = app.Jwt;
  std::map<std::string, std::shared_ptr<auth::TablePermissions>> permissions;
  std::map<std::string, openapi::Access> access;
  std::map<std::string, std::optional<bool>> token_required;
  for (const auto& [name, db] : databases_) {
    const config::Datasource& ds = settingsOf(name);
    // An unset value is stored as it is, so the token gate can fall back to the global
    // jwt.Required.
    token_required[name] = ds.JwtRequired;
    openapi::Access& a = access[name];
    if (verifier_) {
      // The per-datasource setting overrides the global one; the bearer mode is documented only
      // when auth is enabled.
      a.bearer = ds.JwtRequired.value_or(jwt.Required) ? openapi::Bearer::kRequired : openapi::Bearer::kOptional;
    }
    // Datasources without DML get no table permissions and no table filter in their documents.
    if (!db->DmlEnabled()) continue;
    if (auto p = TablePermissionsOf(*db, ds)) {
      permissions[name] = p;
      a.listed = [p](const Context& ctx, const std::string& table) { return p->Listed(ctx, table); };
    }
  }
  // The MCP tools are described from the same catalogue snapshots as the API.
  if ((app.OpenApi || app.Mcp.Enabled) && !docs_) docs_ = openapi::Documents::New(databases_, PELK_VERSION, access);
  std::shared_ptr<const http::CorsPolicy> cors;
  if (app.Cors.Enabled) {
    cors = std::make_shared<http::CorsPolicy>(
        http::CorsOptions{app.Cors.AllowOrigins, app.Cors.AllowCredentials, app.Cors.MaxAge, app.Cors.ExposeHeaders});
    router->Cors(cors);
  }
  if (app.Mcp.Enabled && !mcp_) {
    // Tool calls reach the tables through the same permissions as the DML
    // endpoint: a role's tools run only what its requests could.
    std::map<const db::DB*, std::shared_ptr<auth::TablePermissions>> by_db;
    // Keyed by database pointer because the tool dispatcher receives a db::DB&; null entries are
    // skipped.
    for (const auto& [name, p] : permissions) {
      if (p) by_db[databases_.at(name).get()] = p;
    }
    mcp::EndpointHandler dml = [by_db = std::move(by_db)](db::DB& db, http::Request& r, http::ResponseWriter& w) {
      auto p = by_db.find(&db);
      // Datasources with permissions run through HandlePermittedDml, and the others through the
      // unrestricted HandleDml.
      if (p != by_db.end()) return HandlePermittedDml(db, *p->second, r, w);
      HandleDml(db, r, w);
    };
    mcp_ = std::make_shared<mcp::Server>(
        docs_, mcp::Options{PELK_VERSION, app.Mcp.AllowWrites, app.Mcp.MaxRows, cors, mcp::Endpoints{HandleRpc, dml}});
  }
  for (const auto& [name, dbp] : databases_) {
    // A raw pointer to the database owned by databases_; the map must outlive the router.
    db::DB* db = dbp.get();
    std::string prefix = "/pelk/" + name;
    // Both a blocking and an event-loop handler are registered. HandleRpcAsync returns false,
    // writing nothing, for datasources that can't call without a thread and for uploads, and
    // HandleRpc serves those.
    router->HandleAsync(
        prefix + "/rpc/{proc}", {"GET", "POST"}, [db](http::Request& r, http::ResponseWriter& w) { HandleRpc(*db, r, w); },
        [db](const std::shared_ptr<http::Request>& r, const std::shared_ptr<http::Responder>& out) {
          return HandleRpcAsync(*db, r, out);
        },
        kRpc);
    if (db->DmlEnabled()) {
      http::Handler dml = [db](http::Request& r, http::ResponseWriter& w) { HandleDml(*db, r, w); };
      // operator[] inserts a null entry for a datasource without permissions, which keeps the
      // unrestricted handler.
      if (auto p = permissions[name]) {
        dml = [db, p](http::Request& r, http::ResponseWriter& w) { HandlePermittedDml(*db, *p, r, w); };
      }
      router->Handle(prefix + "/dml/{table}", {"GET", "POST", "PUT", "PATCH", "DELETE"}, std::move(dml), true, kDml);
    }
    router->Handle(prefix + "/graphql/{table}", {"POST"}, graphqlHandler, false);
    router->Handle(
        prefix + "/reload", {"GET"},
        [this, db](http::Request& r, http::ResponseWriter& w) {
          reloadHandler(*db, r, w, [this](db::DB& d) { reloaded(d); });
        },
        true, kReload);
    // The documents may exist only because MCP is on, so this route also needs app.OpenApi.
    if (docs_ && app.OpenApi) {
      router->Handle(prefix + "/openapi.json", {"GET"},
                     [docs = docs_, n = name](http::Request& r, http::ResponseWriter& w) { docs->Serve(n, r, w); },
                     false);
    }
    if (mcp_) {
      router->Handle(prefix + "/mcp", {"POST", "DELETE"},
                     [m = mcp_, db](http::Request& r, http::ResponseWriter& w) { m->Serve(*db, r, w); });
      // The resource metadata route exists only when token checking is enabled.
      if (verifier_) {
        // Where an agent answered 401 finds who issues the tokens.
        router->Handle(std::string(auth::kProtectedResourcePrefix) + prefix + "/mcp", {"GET"},
                       [path = prefix + "/mcp", issuer = jwt.Issuer, n = name](http::Request& r,
                                                                              http::ResponseWriter& w) {
                         auth::ServeResourceMetadata(r, w, path, issuer, "pelk " + n);
                       },
                       false);
      }
    }
  }
  router->Handle(
      "/reload", {"GET"},
      [this](http::Request& r, http::ResponseWriter& w) {
        ReloadAllCachesHandler(databases_, r, w, [this](db::DB& d) { reloaded(d); });
      },
      true, kReload);
  router->Handle("/status", {"GET"}, healthcheck::Check, false, kStatus);
  // Error mode "hidden" replaces the router's default not-found answer.
  if (misc::ErrorMode() == "hidden") router->NotFound(hiddenNotFound);
  if (verifier_) {
    // The gate receives each datasource's override, with unset values falling back to
    // jwt.Required, and whether MCP routes exist.
    router->Admit(
        std::make_shared<auth::TokenGate>(verifier_, jwt.Required, std::move(token_required), mcp_ != nullptr));
  }
  return router;
}

Status Services::Listen(const std::string& port) {
  // The router and server are created under mu_ on the first call only; later calls only call
  // Listen on the existing server. router_ keeps the router alive because the server is given a
  // reference to it.
  std::lock_guard lock(mu_);
  if (!server_) {
    router_ = BuildRouter();
    const config::Conf& conf = config::Global();
    const config::App& app = conf.app;
    http::ServerOptions opts = ServerOptionsFrom(app);
    opts.host = app.Host;
    opts.observer = observer_;
    // MaxBodySize and BodyMemoryBudget are in MiB: the shift by 20 turns 10 into 10485760 bytes.
    opts.body_limit = static_cast<uint64_t>(app.MaxBodySize) << 20;
    opts.body_budget = std::make_shared<http::BodyBudget>(static_cast<uint64_t>(app.BodyMemoryBudget) << 20);
    struct rlimit files {};
    // Uses the soft open-file limit. When getrlimit fails or the limit is unlimited, it uses 2^20
    // = 1048576, from which ConnectionLimit derives the connection cap.
    uint64_t descriptors = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                               ? static_cast<uint64_t>(files.rlim_cur)
                               : uint64_t{1} << 20;
    opts.max_connections = config::ConnectionLimit(conf, descriptors);
    server_ = std::make_unique<http::Server>(port, *router_, std::move(opts));
  }
  return server_->Listen();
}

Status Services::Start(const std::string& port) {
  // Listen first, so a bind error returns at once without serving.
  if (auto s = Listen(port); !s) return s;
  return server_->Serve();
}

Status Services::Shutdown(const Context& ctx) {
  Status result = Ok();
  {
    std::lock_guard lock(mu_);
    // Only the server's shutdown runs under mu_; the databases are closed afterwards whatever it
    // returned, and errors from closing them are dropped.
    if (server_) result = server_->Shutdown(ctx);
  }
  for (const auto& [name, db] : databases_) (void)db->Close();
  return result;
}

}  // namespace pelk::services
