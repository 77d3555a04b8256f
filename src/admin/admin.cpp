/*
 * Serves liveness, readiness and metrics on its own router, which the constructor fills, and on a
 * server that the first Listen creates. /ready runs the shared readiness check and logs each
 * datasource's change of state under a mutex. It answers 503 when any datasource is down or once
 * Stopping was called. Serve needs Listen to have run first, because server_ only exists after it.
 * Shutdown without a server returns Ok.
 */
#include "admin/admin.h"

#include "json/json.h"
#include "logger/logger.h"

namespace pelk::admin {
namespace {

// Keeps only the pointers, in the map's name order; Readiness takes each name from the adapter's
// Name().
std::vector<db::DBPtr> values(const std::map<std::string, db::DBPtr>& datasources) {
  std::vector<db::DBPtr> out;
  for (const auto& [name, db] : datasources) out.push_back(db);
  return out;
}

void live(http::Request&, http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write("live\n");
}

}  // namespace

Admin::Admin(const std::map<std::string, db::DBPtr>& datasources, metrics::Metrics& metrics)
    : metrics_(metrics), readiness_(values(datasources)) {
  router_.Handle("/live", {"GET"}, live, false);
  router_.Handle("/ready", {"GET"}, [this](http::Request&, http::ResponseWriter& w) { ready(w); });
  router_.Handle("/metrics", {"GET"}, [this](http::Request&, http::ResponseWriter& w) { scrape(w); });
}

Status Admin::Listen(const std::string& host, const std::string& port, http::ServerOptions opts) {
  // Only the first call builds the server. Later calls listen again on that server, and their host
  // and opts are ignored.
  if (!server_) {
    opts.host = host;
    opts.io_threads = 1;
    opts.workers = 4;  // probes and scrapes, one at a time each
    opts.max_connections = 64;
    server_ = std::make_unique<http::Server>(port, router_, std::move(opts));
  }
  return server_->Listen();
}

Status Admin::Serve() { return server_->Serve(); }

Status Admin::Shutdown(const Context& ctx) { return server_ ? server_->Shutdown(ctx) : Ok(); }

void Admin::ready(http::ResponseWriter& w) {
  bool all_up = true;
  List list;
  std::vector<Readiness::State> states = readiness_.Check();
  logChanges(states);
  for (const Readiness::State& s : states) {
    list.emplace_back(Map{{"name", s.name}, {"state", s.up ? "up" : "down"}});
    all_up = all_up && s.up;
  }
  // Stopping outranks datasource state: with every datasource up but stopping_ set, the body says
  // "stopping" and the status is 503.
  const char* status = stopping_ ? "stopping" : all_up ? "ready" : "not ready";
  Result<std::string> body = json::Marshal(Value(Map{{"datasources", std::move(list)}, {"status", status}}));
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(all_up && !stopping_ ? 200 : 503);
  // Texts and lists always encode; a failure would leave the body empty.
  if (body) (void)w.Write(*body + "\n");
}

// Probes come every few seconds: a datasource's failure is logged when it
// begins or its reason changes, and its recovery once.
void Admin::logChanges(const std::vector<Readiness::State>& states) {
  std::lock_guard lock(logged_mu_);
  for (const Readiness::State& s : states) {
    std::string now = s.up ? "" : s.error;
    // A new entry starts as "", the same as "up". So a datasource first seen up logs nothing, and
    // one first seen down logs a warning.
    auto it = logged_.try_emplace(s.name, "").first;
    if (it->second == now) continue;
    if (s.up) {
      logger::Info("datasource ready", {{"name", s.name}});
    } else {
      logger::Warn("datasource not ready", {{"name", s.name}, {"error", s.error}});
    }
    it->second = std::move(now);
  }
}

// The scrape's text goes out as is, with the default status.
void Admin::scrape(http::ResponseWriter& w) {
  std::string text = metrics_.Scrape();
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  (void)w.Write(text);
}

}  // namespace pelk::admin
