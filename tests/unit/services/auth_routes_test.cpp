// The service's routes with token checks on: refusals come before any
// binding or database call, and a verified caller's claims reach the
// session pairs of the call.
#include <gtest/gtest.h>

#include "auth/signing.h"
#include "config/config.h"
#include "healthcheck/healthcheck.h"
#include "hsync/recording_writer.h"
#include "rpc/fake_db.h"
#include "services/services.h"

namespace pelk::services {
namespace {

using testing::RecordingWriter;

// Thirty-two bytes, used both for the verifier built in SetUp and for signing tokens in the tests,
// so a signed token verifies.
const std::string kSecret(32, 'q');

class AuthRoutes : public ::testing::Test {
 protected:
  // The global config is set before Services is built, and auth is enabled before BuildRouter, so
  // the router the tests call answers 401 without a token.
  void SetUp() override {
    config::Conf conf;
    conf.app.ErrorMode = "medium";
    conf.app.Jwt.Enabled = true;
    conf.app.Jwt.Secret = kSecret;
    config::SetGlobal(conf);
    db_ = std::make_shared<testing::FakeDB>();
    // Routine f has no parameters, so a call with no arguments binds.
    db_->Add("f", {});
    services_ = std::make_unique<Services>(Services::DatabaseMap{{"shop", db_}});
    auto verifier = auth::Verifier::New(conf.app.Jwt);
    // An assertion in SetUp stops the test when the verifier cannot be built, and prints the error
    // text.
    ASSERT_TRUE(verifier) << verifier.error().Text();
    services_->EnableAuth(*verifier);
    router_ = services_->BuildRouter();
  }
  // Resets the global config so later tests do not inherit token checks.
  void TearDown() override { config::SetGlobal({}); }

  // The Bearer header is added only for a non-empty token, so the default call carries none.
  RecordingWriter Get(const std::string& path, const std::string& token = "") {
    http::Request r;
    r.method = "GET";
    r.path = path;
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    RecordingWriter w;
    (*router_->Resolve(r).handler)(r, w);
    return w;
  }

  std::shared_ptr<testing::FakeDB> db_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<http::Router> router_;
};

TEST_F(AuthRoutes, RefusedBeforeTheCall) {
  for (std::string path : {"/pelk/shop/rpc/f", "/pelk/shop/rpc/unknown", "/reload"}) {
    RecordingWriter w = Get(path);
    EXPECT_EQ(w.StatusCode(), 401) << path;
    EXPECT_EQ(w.Sent().Get("WWW-Authenticate"), "Bearer") << path;
  }
  // Neither the known routine, the unknown one nor /reload reached the database.
  EXPECT_TRUE(db_->calls.empty());
  // /status stays open without a token once a status is set.
  healthcheck::SetStatus({"UP", "1", "build"});
  EXPECT_EQ(Get("/status").StatusCode(), 200);
}

TEST_F(AuthRoutes, ClaimsReachTheSessionPairs) {
  const std::string token =
      testing::MakeToken("HS256", nullptr, kSecret, Map{{"role", Value("clerk")}, {"sub", Value("u<1>")}});
  RecordingWriter w = Get("/pelk/shop/rpc/f", token);
  EXPECT_EQ(w.StatusCode(), 200) << w.body;
  ASSERT_EQ(db_->calls.size(), 1u);
  const db::Pairs& pairs = db_->calls[0].pairs;
  // The method, path and headers pairs come first; the claims pair is the fourth.
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[3].Name, "request.jwt.claims");
  EXPECT_EQ(pairs[3].Value, R"({"role":"clerk","sub":"u\u003c1\u003e"})");
}

}  // namespace
}  // namespace pelk::services
