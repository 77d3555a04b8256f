#include "config/config.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/validator.h"

namespace pelk::config {
namespace {

// One datasource entry that passes every check, with `extra` members appended
// (a later member of the same name wins in the reader, so extras override).
std::string Entry(const std::string& extra = "") {
  std::string e = R"({"name":"pg","dbType":"postgresql","host":"db","port":5432,"parsingSchema":"api")";
  if (!extra.empty()) e = R"({"name":"pg","dbType":"postgresql","host":"db","port":5432,"parsingSchema":"api",)" + extra;
  return e + "}";
}

std::string WithEntries(const std::string& entries) { return R"({"app":{"port":"8080"},"datasources":[)" + entries + "]}"; }

struct ErrorCase {
  const char* what;
  std::string text;
  std::string message;
};

TEST(ParseConf, RejectsWithExactMessage) {
  const ErrorCase cases[] = {
      {"no datasources key", R"({"app":{}})", "no datasources were found in the config.json file"},
      {"null datasources", R"({"datasources":null})", "no datasources were found in the config.json file"},
      {"unknown log format", R"({"logging":{"format":"xml"},"datasources":[]})",
       R"(invalid logging.format "xml": must be "plain" or "json")"},
      {"log format with quote", R"({"logging":{"format":"a\"b"},"datasources":[]})",
       R"(invalid logging.format "a\"b": must be "plain" or "json")"},
      {"error mode full", R"({"app":{"errorMode":"Full"},"datasources":[]})",
       R"(invalid app.errorMode "Full": must be "medium" or "hidden")"},
      {"empty name", WithEntries(R"({"dbType":"sqlite","host":"x.db"})"), "datasources[1].name is empty"},
      {"second entry counts from 1", WithEntries(Entry() + R"(,{"dbType":"sqlite","host":"x.db"})"),
       "datasources[2].name is empty"},
      {"name with space", WithEntries(Entry(R"("name":"a b")")), "datasources[1].name [a b] is invalid"},
      {"name with ../", WithEntries(Entry(R"("name":"a/../b")")), "datasources[1].name [a/../b] is invalid"},
      {"name with //", WithEntries(Entry(R"("name":"a//b")")), "datasources[1].name [a//b] is invalid"},
      {"name with leading dot", WithEntries(Entry(R"("name":".a")")), "datasources[1].name [.a] is invalid"},
      {"name with trailing dot", WithEntries(Entry(R"("name":"a.")")), "datasources[1].name [a.] is invalid"},
      {"missing schema", WithEntries(Entry(R"("parsingSchema":"")")), "datasources[1].parsingSchema is empty"},
      {"empty kind reports schema first", WithEntries(R"({"name":"x","host":"h","port":1})"),
       "datasources[1].parsingSchema is empty"},
      {"empty validation routine", WithEntries(Entry(R"("dmlValidation":{"orders":""})")),
       "datasources[1].dmlValidation contains empty table or procedure name"},
      {"empty validation table", WithEntries(Entry(R"("dmlValidation":{"":"check"})")),
       "datasources[1].dmlValidation contains empty table or procedure name"},
      {"empty host", WithEntries(Entry(R"("host":"")")), "datasources[1].host is empty"},
      {"sqlite needs host too", WithEntries(R"({"name":"lite","dbType":"sqlite"})"), "datasources[1].host is empty"},
      {"zero port", WithEntries(Entry(R"("port":0)")), "datasources[1].port is empty"},
      {"empty kind", WithEntries(Entry(R"("dbType":"")")), "datasources[1].dbType is empty"},
      {"unsupported kind as written", WithEntries(Entry(R"("dbType":"MySQL")")), "the MySQL datasource is not supported"},
      {"validation on sqlite", WithEntries(R"({"name":"l","dbType":"SQLite","host":"x.db","dmlValidation":{"t":"p"}})"),
       "datasources[1].dmlValidation is not supported for sqlite datasources"},
      {"validation on ydb", WithEntries(Entry(R"("dbType":"YDB","dmlValidation":{"t":"p"})")),
       "datasources[1].dmlValidation is not supported for ydb datasources"},
      {"first failing check wins", WithEntries(R"({"host":""})"), "datasources[1].name is empty"},
      // Decoding failures.
      {"port as string", WithEntries(Entry(R"("port":"5432")")), "datasources[1].port: expected an integer, got a string"},
      {"port as fraction", WithEntries(Entry(R"("port":1.5)")),
       "datasources[1].port: expected a 64-bit integer, got the number 1.5"},
      {"port out of range", WithEntries(Entry(R"("port":9223372036854775808)")),
       "datasources[1].port: expected a 64-bit integer, got the number 9223372036854775808"},
      {"password as number shows no value", WithEntries(Entry(R"("password":12345)")),
       "datasources[1].password: expected a string, got a number"},
      {"debug as string", R"({"app":{"debug":"yes"},"datasources":[]})", "app.debug: expected a boolean, got a string"},
      {"body size as string", R"({"app":{"maxBodySize":"256"},"datasources":[]})",
       "app.maxBodySize: expected an integer, got a string"},
      {"budget as fraction", R"({"app":{"bodyMemoryBudget":0.5},"datasources":[]})",
       "app.bodyMemoryBudget: expected a 64-bit integer, got the number 0.5"},
      {"body size zero", R"({"app":{"maxBodySize":0},"datasources":[]})",
       "invalid app.maxBodySize 0: must be a number of megabytes from 1 to 1073741824"},
      {"budget beyond bound", R"({"app":{"bodyMemoryBudget":1073741825},"datasources":[]})",
       "invalid app.bodyMemoryBudget 1073741825: must be a number of megabytes from 1 to 1073741824"},
      {"timeout zero", R"({"app":{"headerTimeout":0},"datasources":[]})",
       "invalid app.headerTimeout 0: must be a number of seconds from 1 to 86400"},
      {"timeout beyond a day", R"({"app":{"sendTimeout":86401},"datasources":[]})",
       "invalid app.sendTimeout 86401: must be a number of seconds from 1 to 86400"},
      {"negative connection limit", R"({"app":{"maxConnections":-1},"datasources":[]})",
       "invalid app.maxConnections -1: must be a number of connections from 0 to 1073741824"},
      {"header size beyond a megabyte", R"({"app":{"maxHeaderSize":1025},"datasources":[]})",
       "invalid app.maxHeaderSize 1025: must be a number of kilobytes from 1 to 1024"},
      {"no header fields", R"({"app":{"maxHeaderFields":0},"datasources":[]})",
       "invalid app.maxHeaderFields 0: must be a number of fields from 1 to 10000"},
      {"host name", R"({"app":{"host":"localhost"},"datasources":[]})",
       R"(invalid app.host "localhost": must be an IP address such as "127.0.0.1" or "::1")"},
      {"admin host with port", R"({"app":{"adminHost":"127.0.0.1:9090"},"datasources":[]})",
       R"(invalid app.adminHost "127.0.0.1:9090": must be an IP address such as "127.0.0.1" or "::1")"},
      {"pool timeout zero", WithEntries(Entry(R"("poolTimeout":0)")),
       "invalid datasources[1].poolTimeout 0: must be a number of seconds from 1 to 86400"},
      {"option as number", WithEntries(Entry(R"("runtimeOptions":{"sslmode":1})")),
       R"(datasources[1].runtimeOptions["sslmode"]: expected a string, got a number)"},
      {"datasources as object", R"({"datasources":{}})", "datasources: expected an array, got an object"},
      {"entry as string", R"({"datasources":["pg"]})", "datasources[1]: expected an object, got a string"},
      {"app as string", R"({"app":"x","datasources":[]})", "app: expected an object, got a string"},
      {"top level array", "[]", "expected an object, got an array"},
      {"case-insensitive key is type-checked", WithEntries(R"({"name":"pg","dbType":"postgresql","host":"db","PORT":true,"parsingSchema":"api"})"),
       "datasources[1].port: expected an integer, got a boolean"},
  };
  for (const auto& c : cases) {
    auto conf = ParseConf(c.text);
    ASSERT_FALSE(conf.has_value()) << c.what;
    EXPECT_EQ(conf.error().Text(), c.message) << c.what;
  }
}

TEST(ParseConf, NotJsonFailsDecoding) {
  auto conf = ParseConf("{\"datasources\": [");
  ASSERT_FALSE(conf.has_value());
  EXPECT_NE(conf.error().Text().find("invalid JSON"), std::string::npos) << conf.error().Text();
}

TEST(ParseConf, DecodesKeysWithoutRegardToCase) {
  auto conf = ParseConf(R"({
    "APP": {"Port": "8080", "DEBUG": true, "errormode": "MEDIUM", "MaxBodySize": 16, "bodymemorybudget": 64},
    "Logging": {"LOGFILE": "/tmp/pelk.log", "Format": "JSON"},
    "DataSources": [{
      "NAME": "sales/eu", "DBTYPE": "PostgreSQL", "Host": "db", "PORT": 5432,
      "LOGIN": "u", "Password": "p", "DBNAME": "app", "parsingschema": "api",
      "ReloadCacheInterval": 60, "MINCONS": 2, "maxcons": 10,
      "RuntimeOptions": {"search_path": "api"}, "DMLENABLED": true,
      "DmlValidation": {"orders": "check_orders"}, "unknownKey": [1, 2]
    }]})");
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_EQ(conf->app.Port, "8080");
  EXPECT_TRUE(conf->app.Debug);
  EXPECT_EQ(conf->app.ErrorMode, "medium");
  EXPECT_EQ(conf->app.MaxBodySize, 16);
  EXPECT_EQ(conf->app.BodyMemoryBudget, 64);
  EXPECT_EQ(conf->logging.LogFile, "/tmp/pelk.log");
  EXPECT_EQ(conf->logging.Format, "JSON");  // kept as written; the logger compares without case
  ASSERT_EQ(conf->datasources.size(), 1u);
  const Datasource& ds = conf->datasources[0];
  EXPECT_EQ(ds.Name, "sales/eu");
  EXPECT_EQ(ds.DbType, "PostgreSQL");
  EXPECT_EQ(ds.Host, "db");
  EXPECT_EQ(ds.Port, 5432);
  EXPECT_EQ(ds.Login, "u");
  EXPECT_EQ(ds.Password, "p");
  EXPECT_EQ(ds.DbName, "app");
  EXPECT_EQ(ds.ParsingSchema, "api");
  EXPECT_EQ(ds.ReloadCacheInterval, 60);
  EXPECT_EQ(ds.MinCons, 2);
  EXPECT_EQ(ds.MaxCons, 10);
  EXPECT_EQ(ds.RuntimeOptions, (std::map<std::string, std::string>{{"search_path", "api"}}));
  EXPECT_TRUE(ds.DmlEnabled);
  EXPECT_EQ(ds.DmlValidation, (std::map<std::string, std::string>{{"orders", "check_orders"}}));
}

TEST(ParseConf, ExactKeyWinsOverOtherSpellings) {
  auto conf = ParseConf(WithEntries(R"({"DBTYPE":"bogus","dbType":"sqlite","dbtype":"bogus","name":"l","host":"x.db"})"));
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_EQ(conf->datasources[0].DbType, "sqlite");
}

TEST(ParseConf, DefaultsAndNormalisation) {
  struct Case {
    std::string logging, app;
    std::string format, errorMode;
  };
  const Case cases[] = {
      {"", "", "plain", "hidden"},
      {R"("logging":{"format":null},)", R"("app":{"errorMode":null},)", "plain", "hidden"},
      {R"("logging":{"format":"PLAIN"},)", R"("app":{"errorMode":"Hidden"},)", "plain", "hidden"},
      {R"("logging":{"format":"json"},)", R"("app":{"errorMode":"MEDIUM"},)", "json", "medium"},
  };
  for (const auto& c : cases) {
    auto conf = ParseConf("{" + c.logging + c.app + R"("datasources":[]})");
    ASSERT_TRUE(conf.has_value()) << conf.error().Text();
    EXPECT_EQ(conf->logging.Format, c.format);
    EXPECT_EQ(conf->app.ErrorMode, c.errorMode);
    EXPECT_EQ(conf->app.MaxBodySize, 256);
    EXPECT_EQ(conf->app.BodyMemoryBudget, 1024);
    EXPECT_EQ(conf->app.HeaderTimeout, 30);
    EXPECT_EQ(conf->app.BodyTimeout, 30);
    EXPECT_EQ(conf->app.SendTimeout, 60);
    EXPECT_EQ(conf->app.IdleTimeout, 75);
    EXPECT_EQ(conf->app.MaxConnections, 0);
    EXPECT_EQ(conf->app.MaxHeaderSize, 64);
    EXPECT_EQ(conf->app.MaxHeaderFields, 100);
    EXPECT_EQ(conf->app.Host, "");
    EXPECT_TRUE(conf->datasources.empty());
    EXPECT_TRUE(conf->has_datasources);
  }
}

TEST(ParseConf, ListenAddressesAreIpAddressesWithoutBrackets) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "::1"}, {"0.0.0.0", "0.0.0.0"}, {"", ""}};
  for (const auto& [written, stored] : cases) {
    auto conf = ParseConf(R"({"app":{"host":")" + written + R"(","adminHost":")" + written + R"("},"datasources":[]})");
    ASSERT_TRUE(conf.has_value()) << written << ": " << conf.error().Text();
    EXPECT_EQ(conf->app.Host, stored);
    EXPECT_EQ(conf->app.AdminHost, stored);
  }
}

TEST(ConnectionLimit, LeavesRoomForPoolsAndFiles) {
  Conf conf;
  conf.datasources.resize(2);
  conf.datasources[0].MaxCons = 16;  // the other has no bound: counted as 64
  struct Case {
    int64_t configured;
    bool admin;
    uint64_t descriptors;
    uint64_t want;
  };
  const Case cases[] = {
      {0, false, 20000, 20000 - 128 - 16 - 64},
      {0, true, 20000, 20000 - 128 - 64 - 16 - 64},
      {0, false, 256, 128},  // at least half the limit
      {0, false, 1, 1},
      {500, false, 20000, 500},
  };
  for (const Case& c : cases) {
    conf.app.MaxConnections = c.configured;
    conf.app.AdminPort = c.admin ? "9090" : "";
    EXPECT_EQ(ConnectionLimit(conf, c.descriptors), c.want) << c.descriptors;
  }
}

TEST(ParseConf, SqliteNeedsNeitherPortNorSchemaAndNullLeavesDefaults) {
  auto conf = ParseConf(WithEntries(R"({"name":"lite","dbType":"SqLite","host":"/var/db/app.db","port":null,
                                         "minCons":null,"runtimeOptions":null,"dmlEnabled":null})"));
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_EQ(conf->datasources[0].Port, 0);
  EXPECT_EQ(conf->datasources[0].MinCons, 0);
  EXPECT_TRUE(conf->datasources[0].RuntimeOptions.empty());
  EXPECT_FALSE(conf->datasources[0].DmlEnabled);
}

TEST(ParseConf, DuplicateNamesAndValidationOnRoutineKindsPass) {
  auto conf = ParseConf(WithEntries(Entry(R"("dmlValidation":{"orders":"check_orders"})") + "," +
                                    Entry(R"("dbType":"oracle")")));
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_EQ(conf->datasources.size(), 2u);
}

TEST(ParseConf, TransportSecurityOfSqlServerAndOracle) {
  struct Case {
    std::string extra;
    std::string error;         // empty when accepted
    std::string encrypt = "";  // as normalised
  };
  const Case cases[] = {
      {R"("dbType":"mssql")", "", "request"},
      {R"("dbType":"MSSQL","encrypt":"Require","caFile":"/etc/pelk/ca.pem")", "", "require"},
      {R"("dbType":"mssql","encrypt":"strict")", "", "strict"},
      {R"("dbType":"mssql","encrypt":"off")", "", "off"},
      {R"("dbType":"mssql","trustServerCertificate":true)", "", "request"},
      {R"("dbType":"oracle","encrypt":"require")", "", "require"},
      {R"("dbType":"mssql","encrypt":"yes")",
       R"(invalid datasources[1].encrypt "yes": must be "off", "request", "require" or "strict")"},
      {R"("dbType":"mssql","encrypt":"off","caFile":"ca.pem")",
       R"(datasources[1]: caFile and trustServerCertificate need encrypt other than "off")"},
      {R"("dbType":"mssql","caFile":"ca.pem","trustServerCertificate":true)",
       "datasources[1]: caFile and trustServerCertificate exclude each other: the one checks the server's "
       "certificate, the other accepts any"},
      {R"("dbType":"mssql","encrypt":"strict","trustServerCertificate":true)",
       R"(datasources[1]: encrypt "strict" always checks the server's certificate; trustServerCertificate cannot be set with it)"},
      {R"("dbType":"oracle","caFile":"ca.pem")",
       "datasources[1]: caFile and trustServerCertificate are not used by Oracle's driver, which reads the "
       "certificates it trusts from the wallet that sqlnet.ora names"},
      // Kinds with settings of their own refuse these rather than ignore them.
      {R"("encrypt":"require")",
       "datasources[1]: encrypt, caFile and trustServerCertificate apply to mssql and oracle datasources only; a "
       "postgresql datasource takes its own settings"},
      {R"("trustServerCertificate":false)", "", ""},
  };
  for (const auto& c : cases) {
    auto conf = ParseConf(WithEntries(Entry(c.extra)));
    if (!c.error.empty()) {
      ASSERT_FALSE(conf.has_value()) << c.extra;
      EXPECT_EQ(conf.error().Text(), c.error) << c.extra;
      continue;
    }
    ASSERT_TRUE(conf.has_value()) << c.extra << ": " << conf.error().Text();
    EXPECT_EQ(conf->datasources[0].Encrypt, c.encrypt) << c.extra;
  }
}

TEST(ParseConf, StringsNamingAnEnvironmentVariableTakeItsValue) {
  ::setenv("PELK_TEST_SECRET", "s3cr\"et ${X}", 1);
  ::setenv("PELK_TEST_EMPTY", "", 1);
  ::setenv("PELK_TEST_PORT", "9091", 1);
  auto conf = ParseConf(R"({"app":{"port":"${PELK_TEST_PORT}","adminPort":"9090"},"datasources":[)" +
                        Entry(R"("password":"${PELK_TEST_SECRET}","login":"${PELK_TEST_EMPTY}",)"
                              R"("dbName":"pre${PELK_TEST_SECRET}","runtimeOptions":{"a":"${PELK_TEST_SECRET}",)"
                              R"("b":"${PELK-TEST}","c":"${}","d":"$PELK_TEST_SECRET"})") +
                        "]}");
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_EQ(conf->app.Port, "9091");
  EXPECT_EQ(conf->app.AdminPort, "9090");
  const Datasource& ds = conf->datasources[0];
  EXPECT_EQ(ds.Password, "s3cr\"et ${X}") << "the value is taken as it is, not expanded again";
  EXPECT_EQ(ds.Login, "") << "a variable set to nothing is a value";
  EXPECT_EQ(ds.DbName, "pre${PELK_TEST_SECRET}") << "only a whole value names a variable";
  EXPECT_EQ(ds.RuntimeOptions, (std::map<std::string, std::string>{
                                   {"a", "s3cr\"et ${X}"}, {"b", "${PELK-TEST}"}, {"c", "${}"}, {"d", "$PELK_TEST_SECRET"}}));

  ::unsetenv("PELK_TEST_MISSING");
  const std::pair<std::string, std::string> unset[] = {
      {Entry(R"("password":"${PELK_TEST_MISSING}")"),
       "datasources[1].password: environment variable PELK_TEST_MISSING is not set"},
      {Entry(R"("runtimeOptions":{"sslkey":"${PELK_TEST_MISSING}"})"),
       R"(datasources[1].runtimeOptions["sslkey"]: environment variable PELK_TEST_MISSING is not set)"},
  };
  for (const auto& [entry, message] : unset) {
    auto failed = ParseConf(WithEntries(entry));
    ASSERT_FALSE(failed.has_value()) << entry;
    EXPECT_EQ(failed.error().Text(), message);
  }
}

std::string WithCors(const std::string& cors) { return R"({"app":{"cors":)" + cors + R"(},"datasources":[]})"; }

TEST(ParseConf, CorsRejectsWithExactMessage) {
  const ErrorCase cases[] = {
      {"not an object", WithCors(R"(["*"])"), "app.cors: expected an object, got an array"},
      {"no origins", WithCors("{}"), "app.cors.allowOrigins is empty"},
      {"empty origin list", WithCors(R"({"allowOrigins":[]})"), "app.cors.allowOrigins is empty"},
      {"origins as text", WithCors(R"({"allowOrigins":"*"})"), "app.cors.allowOrigins: expected an array, got a string"},
      {"origin as number", WithCors(R"({"allowOrigins":["https://a.example",1]})"),
       "app.cors.allowOrigins[2]: expected a string, got a number"},
      {"origin with path", WithCors(R"({"allowOrigins":["https://a.example/"]})"),
       R"(invalid app.cors.allowOrigins[1] "https://a.example/": must be "*" or an origin such as "https://app.example.com")"},
      {"origin without scheme", WithCors(R"({"allowOrigins":["a.example"]})"),
       R"(invalid app.cors.allowOrigins[1] "a.example": must be "*" or an origin such as "https://app.example.com")"},
      {"origin null", WithCors(R"({"allowOrigins":["null"]})"),
       R"(invalid app.cors.allowOrigins[1] "null": must be "*" or an origin such as "https://app.example.com")"},
      {"port out of range", WithCors(R"({"allowOrigins":["http://a:70000"]})"),
       R"(invalid app.cors.allowOrigins[1] "http://a:70000": must be "*" or an origin such as "https://app.example.com")"},
      {"star among origins", WithCors(R"({"allowOrigins":["https://a.example","*"]})"),
       R"(invalid app.cors.allowOrigins: "*" must be the only entry)"},
      {"credentials with star", WithCors(R"({"allowOrigins":["*"],"allowCredentials":true})"),
       R"(app.cors.allowCredentials cannot be true when app.cors.allowOrigins is "*")"},
      {"credentials as text", WithCors(R"({"allowOrigins":["*"],"allowCredentials":"true"})"),
       "app.cors.allowCredentials: expected a boolean, got a string"},
      {"negative max age", WithCors(R"({"allowOrigins":["*"],"maxAge":-1})"),
       "invalid app.cors.maxAge -1: must be 0 or more"},
      {"max age as text", WithCors(R"({"allowOrigins":["*"],"maxAge":"600"})"),
       "app.cors.maxAge: expected an integer, got a string"},
      {"exposed header with space", WithCors(R"({"allowOrigins":["*"],"exposeHeaders":["X-Total","X Bad"]})"),
       R"(invalid app.cors.exposeHeaders[2] "X Bad": must be a header name)"},
  };
  for (const auto& c : cases) {
    auto conf = ParseConf(c.text);
    ASSERT_FALSE(conf.has_value()) << c.what;
    EXPECT_EQ(conf.error().Text(), c.message) << c.what;
  }
}

TEST(ParseConf, CorsDefaultsAndOriginForms) {
  auto off = ParseConf(R"({"app":{"cors":null},"datasources":[]})");
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  EXPECT_FALSE(off->app.Cors.Enabled);

  auto conf = ParseConf(WithCors(
      R"({"allowOrigins":["HTTPS://App.Example.com:443","http://127.0.0.1:8080","http://[::1]:80","tauri://localhost"]})"));
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  const CorsSettings& cors = conf->app.Cors;
  EXPECT_TRUE(cors.Enabled);
  // Lower-cased, default ports dropped: as a browser writes its Origin header.
  EXPECT_EQ(cors.AllowOrigins, (std::vector<std::string>{"https://app.example.com", "http://127.0.0.1:8080",
                                                         "http://[::1]", "tauri://localhost"}));
  EXPECT_FALSE(cors.AllowCredentials);
  EXPECT_EQ(cors.MaxAge, 600);
  EXPECT_EQ(cors.ExposeHeaders, std::vector<std::string>{"Content-Disposition"});

  conf = ParseConf(WithCors(R"({"ALLOWORIGINS":["https://a.example"],"allowCredentials":true,"maxAge":0,"exposeHeaders":[]})"));
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_TRUE(conf->app.Cors.AllowCredentials);
  EXPECT_EQ(conf->app.Cors.MaxAge, 0);
  EXPECT_TRUE(conf->app.Cors.ExposeHeaders.empty());
}

class InitConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pelk_config_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    SetGlobal(Conf{});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& text) {
    std::string path = (dir_ / "config.json").string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(InitConfTest, InstallsRecordAndValidator) {
  std::string path = Write(WithEntries(Entry()));
  ASSERT_TRUE(InitConf(path).has_value());
  EXPECT_EQ(Global().app.Port, "8080");
  ASSERT_EQ(Global().datasources.size(), 1u);
  EXPECT_EQ(Global().datasources[0].Name, "pg");
  ASSERT_NE(GlobalValidator(), nullptr);
  EXPECT_TRUE(GlobalValidator()->ValidateRouteSegment("pg").has_value());
}

TEST_F(InitConfTest, MissingFileGivesSystemMessage) {
  std::string path = (dir_ / "absent.json").string();
  auto st = InitConf(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open " + path + ": No such file or directory");
}

TEST_F(InitConfTest, FailuresLeaveGlobalRecordUntouched) {
  std::string path = Write(WithEntries(Entry(R"("port":"5432")")));
  auto st = InitConf(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), path + ": datasources[1].port: expected an integer, got a string");

  Write(WithEntries(Entry(R"("host":"")")));
  st = InitConf(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "datasources[1].host is empty");
  EXPECT_TRUE(Global().datasources.empty());
}

}  // namespace
}  // namespace pelk::config
