#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace pelk::config {
namespace {

Datasource Make(const std::string& kind, const std::string& host, int64_t port, const std::string& login,
                const std::string& password, const std::string& db,
                std::map<std::string, std::string> options = {}) {
  Datasource ds;
  ds.DbType = kind;
  ds.Host = host;
  ds.Port = port;
  ds.Login = login;
  ds.Password = password;
  ds.DbName = db;
  ds.MinCons = 2;
  ds.MaxCons = 10;
  ds.RuntimeOptions = std::move(options);
  return ds;
}

TEST(GetConnectionString, FormsByKind) {
  struct Case {
    const char* what;
    Datasource ds;
    std::string want;
  };
  const Case cases[] = {
      {"postgresql, ten settings in order", Make("postgresql", "db", 5432, "u", "secret", "app"),
       "host=db user=u pool_min_conns=2 pool_max_conns=10 pool_max_conn_lifetime=10m pool_max_conn_idle_time=15m "
       "application_name=pelk port=5432 dbname=app password=secret"},
      {"postgresql, kind in any case, options after", Make("PostgreSQL", "db", 5432, "u", "p", "app",
                                                            {{"sslmode", "disable"}, {"search_path", "api"}}),
       "host=db user=u pool_min_conns=2 pool_max_conns=10 pool_max_conn_lifetime=10m pool_max_conn_idle_time=15m "
       "application_name=pelk port=5432 dbname=app password=p search_path=api sslmode=disable"},
      {"postgresql, awkward values quoted", Make("postgresql", "db", 5432, "", R"(p w'd\x)", "my db",
                                                 {{"options", "-c x=1"}}),
       R"(host=db user='' pool_min_conns=2 pool_max_conns=10 pool_max_conn_lifetime=10m pool_max_conn_idle_time=15m )"
       R"(application_name=pelk port=5432 dbname='my db' password='p w\'d\\x' options='-c x=1')"},
      // Encrypted unless the datasource says "off".
      {"mssql", Make("mssql", "sql1", 1433, "sa", "pw", "sales"),
       "sqlserver://sa:pw@sql1:1433?database=sales&encrypt=true"},
      {"mssql, user info escaped", Make("MSSQL", "sql1", 1433, "dom\\user", "p@ss:w/d?#% x", "sales"),
       "sqlserver://dom%5Cuser:p%40ss%3Aw%2Fd%3F%23%25%20x@sql1:1433?database=sales&encrypt=true"},
      {"oracle", Make("oracle", "ora", 1521, "scott", "ti:ger", "ORCLPDB1"), "Oracle://scott:ti%3Ager@ora:1521/ORCLPDB1"},
      {"firebird", Make("firebird", "fb", 3050, "SYSDBA", "master@key", "/data/emp.fdb"),
       "firebird://SYSDBA:master%40key@fb:3050//data/emp.fdb"},
      {"sqlite without options", Make("sqlite", "/var/db/app.db", 0, "", "", ""), "file:/var/db/app.db"},
      {"sqlite with options", Make("SQLite", "app.db", 0, "", "", "", {{"journal_mode", "WAL"}, {"_fk", "1"}}),
       "file:app.db?_pragma=busy_timeout(5000)&_fk=1&journal_mode=WAL"},
      {"ydb secure", Make("ydb", "ydb.local", 2135, "root", "p w", "local"), "grpcs://root:p%20w@ydb.local:2135/local"},
      {"ydb unsecure in capitals, path with slash", Make("ydb", "ydb", 2136, "u", "p", "/ru/db", {{"unsecure", "TRUE"}}),
       "grpc://u:p@ydb:2136/ru/db"},
      {"ydb unsecure key is exact", Make("ydb", "ydb", 2136, "u", "p", "/db", {{"Unsecure", "true"}}),
       "grpcs://u:p@ydb:2136/db"},
      {"unknown kind", Make("mysql", "h", 3306, "u", "p", "d"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ds.GetConnectionString(), c.want) << c.what;
}

TEST(GetDriverName, NamesGenericPoolDrivers) {
  struct Case {
    const char* kind;
    const char* want;  // nullptr: error
  };
  const Case cases[] = {{"mssql", "sqlserver"}, {"Oracle", "oracle"}, {"sqlite", "sqlite"},
                        {"postgresql", nullptr}, {"Firebird", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    Datasource ds;
    ds.DbType = c.kind;
    auto name = ds.GetDriverName();
    if (c.want != nullptr) {
      ASSERT_TRUE(name.has_value()) << c.kind;
      EXPECT_EQ(*name, c.want);
    } else {
      ASSERT_FALSE(name.has_value()) << c.kind;
      EXPECT_EQ(name.error().Text(), std::string("unknown db type: ") + c.kind);
    }
  }
}

}  // namespace
}  // namespace pelk::config
