// Browser preflights on every kind of route the service publishes, with
// "app.cors" set and without it.
#include <gtest/gtest.h>

#include "config/config.h"
#include "healthcheck/healthcheck.h"
#include "hsync/recording_writer.h"
#include "rpc/fake_db.h"
#include "services/services.h"

namespace pelk::services {
namespace {

using testing::RecordingWriter;

// Sent as Origin by every preflight and allowed when CORS is on, so the two always match.
constexpr const char* kPage = "http://127.0.0.1:8000";

class CorsRoutes : public ::testing::Test {
 protected:
  void TearDown() override { config::SetGlobal({}); }

  // The global config is set before Services is built so the router reflects the flag. services_
  // keeps the Services alive while the test uses the router.
  std::unique_ptr<http::Router> Build(bool cors) {
    config::Conf conf;
    conf.app.ErrorMode = "medium";
    if (cors) {
      conf.app.Cors.Enabled = true;
      conf.app.Cors.AllowOrigins = {kPage};
    }
    config::SetGlobal(conf);
    auto db = std::make_shared<testing::FakeDB>();
    // Turns on dml so the dml route kind exists for the preflight cases.
    db->dml = true;
    services_ = std::make_unique<Services>(Services::DatabaseMap{{"shop", db}});
    return services_->BuildRouter();
  }

  static RecordingWriter Preflight(const http::Router& router, const std::string& path) {
    http::Request r;
    r.method = "OPTIONS";
    r.path = path;
    r.headers.Set("Origin", kPage);
    r.headers.Set("Access-Control-Request-Method", "POST");
    // The test expects these requested headers echoed back unchanged in
    // Access-Control-Allow-Headers.
    r.headers.Set("Access-Control-Request-Headers", "content-type, prefer, x-format");
    RecordingWriter w;
    (*router.Resolve(r).handler)(r, w);
    return w;
  }

  std::unique_ptr<Services> services_;
};

// Each route kind advertises its own methods: rpc GET and POST, dml all five, graphql only POST,
// both reload routes and status only GET.
TEST_F(CorsRoutes, PreflightOnEachRouteKind) {
  struct Case {
    std::string path;
    std::string methods;
  };
  std::vector<Case> cases = {
      {"/pelk/shop/rpc/f", "GET, POST"},
      {"/pelk/shop/dml/items", "GET, POST, PUT, PATCH, DELETE"},
      {"/pelk/shop/graphql/items", "POST"},
      {"/pelk/shop/reload", "GET"},
      {"/reload", "GET"},
      {"/status", "GET"},
  };
  auto router = Build(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingWriter w = Preflight(*router, c.path);
    EXPECT_EQ(w.StatusCode(), 204);
    EXPECT_EQ(w.body, "");
    const http::Headers& h = w.Sent();
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), kPage);
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), c.methods);
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "content-type, prefer, x-format");
    // Browsers may cache the preflight answer for 600 seconds.
    EXPECT_EQ(h.Get("Access-Control-Max-Age"), "600");
    // Vary: Origin because the answer depends on the request's Origin.
    EXPECT_EQ(h.Get("Vary"), "Origin");
  }
  // An unknown path, a datasource without one: answered as without CORS.
  for (const std::string path : {"/pelk/other/rpc/f", "/pelk/shop/dml"}) {
    // An unknown datasource and a dml path with no table fall through to 404, without CORS
    // headers.
    SCOPED_TRACE(path);
    RecordingWriter w = Preflight(*router, path);
    EXPECT_EQ(w.StatusCode(), 404);
    EXPECT_FALSE(w.Sent().Has("Access-Control-Allow-Origin"));
  }
}

TEST_F(CorsRoutes, WithoutSettingPreflightIsNotAllowedAsBefore) {
  auto router = Build(false);
  RecordingWriter w = Preflight(*router, "/pelk/shop/rpc/f");
  // Without the setting, OPTIONS is an unsupported method: 405, an empty body and neither CORS nor
  // Vary headers.
  EXPECT_EQ(w.StatusCode(), 405);
  EXPECT_EQ(w.body, "");
  EXPECT_FALSE(w.Sent().Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(w.Sent().Has("Vary"));
}

TEST_F(CorsRoutes, StatusAnswerCarriesTheHeaders) {
  // Gives /status a value to report before the GET.
  healthcheck::SetStatus({"UP", "1", "build"});
  auto router = Build(true);
  http::Request r;
  r.method = "GET";
  r.path = "/status";
  r.headers.Set("Origin", kPage);
  RecordingWriter w;
  (*router->Resolve(r).handler)(r, w);
  EXPECT_EQ(w.Sent().Get("Access-Control-Allow-Origin"), kPage);
  // Besides the origin, the status answer carries no-cache and exposes Content-Disposition.
  EXPECT_EQ(w.Sent().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.Sent().Get("Access-Control-Expose-Headers"), "Content-Disposition");
}

}  // namespace
}  // namespace pelk::services
