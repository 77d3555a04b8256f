// "app.jwt", "jwtRequired" and "dmlTables": what is read, and what stops the start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"

namespace pelk::config {
namespace {

// Builds a config with one PostgreSQL datasource. When `jwt` is not empty it becomes app.jwt, and
// `ds_extra` is added to the datasource's keys.
std::string With(const std::string& jwt, const std::string& ds_extra = "") {
  std::string ds = R"({"name":"pg","dbType":"postgresql","host":"db","port":5432,"parsingSchema":"api")";
  if (!ds_extra.empty()) ds += "," + ds_extra;
  std::string app = jwt.empty() ? R"({"port":"8080"})" : R"({"port":"8080","jwt":)" + jwt + "}";
  return R"({"app":)" + app + R"(,"datasources":[)" + ds + "}]}";
}

// Exactly 32 characters, the shortest secret accepted.
const std::string kSecret = R"("secret":"0123456789abcdef0123456789abcdef")";

// "${NAME}" in the secret is read from the environment, a single audience string becomes a
// one-element list, operation names are lowercased ("SELECT" becomes "select"), and an empty
// operation list is kept.
TEST(AuthSettings, ReadsEveryKey) {
  // The last argument overwrites any value already set, so earlier runs in the same process do not
  // matter.
  setenv("PELK_TEST_JWT_SECRET", "0123456789abcdef0123456789abcdef-env", 1);
  auto conf = ParseConf(With(R"({"secret":"${PELK_TEST_JWT_SECRET}","algorithms":["HS256","HS512"],)"
                             R"("issuer":"https://idp","audience":"pelk","leeway":5,"required":false,)"
                             R"("roleClaim":"app_role"})",
                             R"("jwtRequired":true,"dmlTables":{"Orders":{"clerk":["SELECT","insert"],"anon":[]}})"));
  ASSERT_TRUE(conf) << conf.error().Text();
  const JwtSettings& jwt = conf->app.Jwt;
  EXPECT_TRUE(jwt.Enabled);
  EXPECT_EQ(jwt.Secret, "0123456789abcdef0123456789abcdef-env");
  EXPECT_EQ(jwt.Algorithms, (std::vector<std::string>{"HS256", "HS512"}));
  EXPECT_EQ(jwt.Issuer, "https://idp");
  EXPECT_EQ(jwt.Audience, std::vector<std::string>{"pelk"});
  EXPECT_EQ(jwt.Leeway, 5);
  EXPECT_FALSE(jwt.Required);
  EXPECT_EQ(jwt.RoleClaim, "app_role");
  const Datasource& ds = conf->datasources[0];
  EXPECT_EQ(ds.JwtRequired, true);
  ASSERT_TRUE(ds.DmlTables);
  EXPECT_EQ(ds.DmlTables->at("Orders").at("clerk"), (std::vector<std::string>{"select", "insert"}));
  EXPECT_TRUE(ds.DmlTables->at("Orders").at("anon").empty());
}

// With no app.jwt, JWT is disabled and dmlTables is absent. Once a secret is given, required
// defaults to true, leeway to 30 s and roleClaim to "role", and jwtRequired stays false.
TEST(AuthSettings, DefaultsAndAbsence) {
  auto off = ParseConf(With(""));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->app.Jwt.Enabled);
  EXPECT_FALSE(off->datasources[0].DmlTables);
  auto on = ParseConf(With("{" + kSecret + R"(,"audience":["a","b"]})"));
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(on->app.Jwt.Required);
  EXPECT_EQ(on->app.Jwt.Leeway, 30);
  EXPECT_EQ(on->app.Jwt.RoleClaim, "role");
  EXPECT_EQ(on->app.Jwt.Audience, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(on->datasources[0].JwtRequired);
}

// Each text must be refused with exactly this message. Datasource and array indexes count from 1,
// so "none" as the second algorithm is reported as algorithms[2].
TEST(AuthSettings, RefusedWithAClearMessage) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {With(R"("yes")"), "app.jwt: expected an object, got a string"},
      {With("{}"), "app.jwt needs exactly one of secret, keyFile and jwksUrl"},
      {With("{" + kSecret + R"(,"jwksUrl":"https://idp/jwks"})"),
       "app.jwt needs exactly one of secret, keyFile and jwksUrl"},
      {With(R"({"secret":"short"})"), "app.jwt.secret is shorter than 32 bytes: an HS256 secret needs at least 256 bits"},
      {With(R"({"secret":"${PELK_TEST_UNSET_SECRET}"})"),
       "app.jwt.secret: environment variable PELK_TEST_UNSET_SECRET is not set"},
      {With(R"({"keyFile":"/nonexistent/keys.pem"})"),
       "app.jwt.keyFile: open /nonexistent/keys.pem: No such file or directory"},
      {With(R"({"jwksUrl":"http://idp/jwks"})"), R"(invalid app.jwt.jwksUrl "http://idp/jwks": must be an https:// URL)"},
      {With("{" + kSecret + R"(,"caFile":"/etc/hostname"})"), "app.jwt.caFile is set without app.jwt.jwksUrl"},
      {With("{" + kSecret + R"(,"algorithms":["HS256","none"]})"),
       R"(invalid app.jwt.algorithms[2] "none": must be one of HS256, HS384, HS512, RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, EdDSA)"},
      {With("{" + kSecret + R"(,"algorithms":"HS256"})"), "app.jwt.algorithms: expected an array, got a string"},
      {With("{" + kSecret + R"(,"audience":7})"), "app.jwt.audience: expected a string or an array of strings, got a number"},
      {With("{" + kSecret + R"(,"leeway":"30"})"), "app.jwt.leeway: expected an integer, got a string"},
      {With("{" + kSecret + R"(,"leeway":-1})"), "invalid app.jwt.leeway -1: must be from 0 to 86400 seconds"},
      {With("{" + kSecret + R"(,"required":"no"})"), "app.jwt.required: expected a boolean, got a string"},
      {With("{" + kSecret + R"(,"roleClaim":""})"), "app.jwt.roleClaim is empty"},
      {With("", R"("jwtRequired":true)"), "datasources[1].jwtRequired is set without app.jwt"},
      {With("", R"("jwtRequired":"yes")"), "datasources[1].jwtRequired: expected a boolean, got a string"},
      {With("", R"("dmlTables":[])"), "datasources[1].dmlTables: expected an object, got an array"},
      {With("", R"("dmlTables":{"t":["select"]})"), R"(datasources[1].dmlTables["t"]: expected an object, got an array)"},
      {With("", R"("dmlTables":{"t":{"r":"select"}})"),
       R"(datasources[1].dmlTables["t"]["r"]: expected an array, got a string)"},
      {With("", R"("dmlTables":{"t":{"r":[1]}})"), R"(datasources[1].dmlTables["t"]["r"][1]: expected a string, got a number)"},
      {With("", R"("dmlTables":{"t":{"r":["drop"]}})"),
       R"(invalid datasources[1].dmlTables["t"]["r"] operation "drop": must be one of select, insert, update, delete)"},
      {With("", R"("dmlTables":{"":{"r":["select"]}})"), "datasources[1].dmlTables contains an empty table name"},
      {With("", R"("dmlTables":{"t":{"":["select"]}})"), R"(datasources[1].dmlTables["t"] contains an empty role)"},
  };
  // ASSERT_FALSE stops at the first text that parses, since error() would not be valid after that.
  for (const auto& c : cases) {
    auto conf = ParseConf(c.text);
    ASSERT_FALSE(conf) << c.text;
    EXPECT_EQ(conf.error().Text(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace pelk::config
