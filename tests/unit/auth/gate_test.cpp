// The gate's decisions by route and Authorization header: who passes, as
// whom, and how a refusal is answered.
#include <gtest/gtest.h>

#include "auth/gate.h"
#include "auth/signing.h"
#include "config/config.h"
#include "hsync/recording_writer.h"
#include "json/json.h"

namespace pelk::auth {
namespace {

using Verdict = http::Gate::Verdict;
using testing::MakeToken;
using testing::RecordingWriter;

// A 32-byte HS256 secret, shared by the verifier's single key and the tokens Valid() signs.
const std::string kSecret(32, 'z');

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Conf conf;
    // In "medium" mode a refusal body carries a "code". HiddenModeKeepsTheStatus switches to
    // "hidden" to check the bare body.
    conf.app.ErrorMode = "medium";
    config::SetGlobal(conf);
    // Default JWT settings, with a fixed key set holding only the test secret.
    auto verifier = std::make_shared<Verifier>(config::JwtSettings{}, FixedKeys(KeySet{{*Key::Secret(kSecret)}}));
    // "open" lets anonymous callers in, "shut" does not; "a/b" is a name with a slash.
    gate_ = std::make_unique<TokenGate>(verifier, true,
                                        std::map<std::string, std::optional<bool>>{
                                            {"open", false}, {"shut", true}, {"a/b", false}, {"plain", std::nullopt}});
  }
  // Resets the process-wide configuration so the error mode does not leak into other tests.
  void TearDown() override { config::SetGlobal({}); }

  std::unique_ptr<TokenGate> gate_;
};

// A token with role "clerk" that expires 60 s from now. For example, a now of 1,700,000,000 gives
// an exp of 1,700,000,060, which outlasts the test.
std::string Valid() {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return MakeToken("HS256", nullptr, kSecret, Map{{"role", Value("clerk")}, {"exp", Value(exp.count() + 60)}});
}

// Only "/status" is unguarded. Routes are given as patterns, placeholders included.
TEST_F(Gate, GuardsEveryRouteButStatus) {
  EXPECT_FALSE(gate_->Guards("/status"));
  EXPECT_TRUE(gate_->Guards("/reload"));
  // The "plain" entry is nullopt, so it takes the gate-wide default, and the "the default applies"
  // case shows that default refuses anonymous callers.
  EXPECT_TRUE(gate_->Guards("/pelk/open/rpc/{proc}"));
  EXPECT_TRUE(gate_->Guards("/pelk/open/mcp"));
}

TEST_F(Gate, DecidesByRouteAndHeader) {
  const std::string bearer = "Bearer " + Valid();
  struct Case {
    const char* what;
    std::string pattern;
    std::vector<std::string> authorization;
    Verdict verdict;
    std::string role;       // of a request that passes
    int status;             // of a refused one
    std::string challenge;  // its WWW-Authenticate
    std::string code;
  } cases[] = {
      {"anonymous where allowed", "/pelk/open/rpc/{proc}", {}, Verdict::kPass, "anon", 0, "", ""},
      {"anonymous under a name with a slash", "/pelk/a/b/dml/{table}", {}, Verdict::kPass, "anon", 0, "", ""},
      {"anonymous where refused", "/pelk/shut/rpc/{proc}", {}, Verdict::kAnswered, "", 401, "Bearer", "070"},
      {"the default applies", "/pelk/plain/rpc/{proc}", {}, Verdict::kAnswered, "", 401, "Bearer", "070"},
      {"a route of no datasource", "/other", {}, Verdict::kAnswered, "", 401, "Bearer", "070"},
      {"reload needs a token anyway", "/pelk/open/reload", {}, Verdict::kAnswered, "", 401, "Bearer", "070"},
      {"global reload too", "/reload", {}, Verdict::kAnswered, "", 401, "Bearer", "070"},
      {"reload with a token", "/reload", {bearer}, Verdict::kPass, "clerk", 0, "", ""},
      {"a valid token", "/pelk/shut/rpc/{proc}", {bearer}, Verdict::kPass, "clerk", 0, "", ""},
      {"scheme in any case", "/pelk/shut/rpc/{proc}", {"bEaReR   " + Valid()}, Verdict::kPass, "clerk", 0, "", ""},
      {"another scheme is no token", "/pelk/open/rpc/{proc}", {"Basic dTpw"}, Verdict::kPass, "anon", 0, "", ""},
      {"an invalid token where anonymous is allowed", "/pelk/open/rpc/{proc}", {"Bearer a.b.c"}, Verdict::kAnswered,
       "", 401, "Bearer error=\"invalid_token\", error_description=\"token header is not base64url\"", "071"},
      {"an empty token", "/pelk/open/rpc/{proc}", {"Bearer "}, Verdict::kAnswered, "", 401,
       "Bearer error=\"invalid_token\", error_description=\"token is not a signed JWT\"", "071"},
      {"two Authorization headers", "/pelk/open/rpc/{proc}", {bearer, "Basic dTpw"}, Verdict::kAnswered, "", 401,
       "Bearer error=\"invalid_token\", error_description=\"more than one Authorization header\"", "071"},
  };
  for (const auto& c : cases) {
    http::Request r;
    // Each element becomes its own Authorization header, so a two-element list tests the refusal
    // of duplicate headers.
    for (const std::string& v : c.authorization) r.headers.Add("Authorization", v);
    RecordingWriter w;
    // Admit either passes, setting r.caller, or answers by writing the refusal into w.
    Verdict v = gate_->Admit(c.pattern, r, w, true);
    ASSERT_EQ(v, c.verdict) << c.what;
    // A passing request must carry a caller with the expected role and have nothing written.
    if (v == Verdict::kPass) {
      ASSERT_TRUE(r.caller) << c.what;
      EXPECT_EQ(r.caller->role, c.role) << c.what;
      EXPECT_TRUE(w.body.empty()) << c.what;
      continue;
    }
    // A refusal is checked by status, WWW-Authenticate challenge and the "code" field of its JSON
    // body. A missing token gives "070" and a bad token "071" with an error_description.
    EXPECT_EQ(w.StatusCode(), c.status) << c.what;
    EXPECT_EQ(w.Sent().Get("WWW-Authenticate"), c.challenge) << c.what;
    auto body = json::Parse(w.body);
    ASSERT_TRUE(body && body->IsMap()) << c.what << ": " << w.body;
    EXPECT_EQ(body->AsMap().at("code"), Value(c.code)) << c.what;
  }
}

// Hidden mode keeps the 401 status but replaces the body with a fixed message and no code.
TEST_F(Gate, HiddenModeKeepsTheStatus) {
  config::Conf conf;
  conf.app.ErrorMode = "hidden";
  config::SetGlobal(conf);
  http::Request r;
  RecordingWriter w;
  ASSERT_EQ(gate_->Admit("/pelk/shut/rpc/{proc}", r, w, true), Verdict::kAnswered);
  EXPECT_EQ(w.StatusCode(), 401);
  EXPECT_EQ(w.body, "{\"message\":\"Unauthorized\"}\n");
}

// The scheme matches in any case and surrounding whitespace is trimmed. "Bearer" alone yields an
// empty token, which the gate rejects as not a signed JWT. A missing separator or another scheme
// yields nullopt, which the gate treats as no token.
TEST(BearerToken, OnlyTheBearerScheme) {
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bearer  abc \t"), "abc");
  EXPECT_EQ(BearerToken("Bearer"), "");
  EXPECT_EQ(BearerToken("Bearerabc"), std::nullopt);
  EXPECT_EQ(BearerToken("Basic abc"), std::nullopt);
  EXPECT_EQ(BearerToken(""), std::nullopt);
}

}  // namespace
}  // namespace pelk::auth
