// The SQL Server adapter's start: connection string, server version,
// catalogue and its reload, checked against what it sends to the stand-in.

#include "mssql_fixture.h"

namespace pelk::db::mssql_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MssqlConnectionString, CarriesTheSettingsInTheDriversKeywords) {
  config::Datasource ds;
  ds.DbType = "mssql";
  ds.Host = "db.local";
  ds.Port = 14330;
  ds.DbName = "shop";
  ds.Login = "app";
  ds.Password = "s;cret}";
  EXPECT_EQ(*mssqlConnectionString(ds),
            "DRIVER={FreeTDS};SERVER=db.local;PORT=14330;DATABASE=shop;UID=app;PWD={s;cret}};Encryption=off");
  // Another driver reads braces the standard way.
  ds.RuntimeOptions[kMssqlDriverOption] = "ODBC Driver 18 for SQL Server";
  EXPECT_EQ(*mssqlConnectionString(ds),
            "DRIVER={ODBC Driver 18 for SQL Server};SERVER=db.local;PORT=14330;DATABASE=shop;UID=app;"
            "PWD={s;cret}}};Encryption=off");
  ds.RuntimeOptions.clear();
  ds.Password = "a};b";
  auto refused = mssqlConnectionString(ds);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("PWD"));
}

TEST(MssqlVersion, IsTheMajorNumberOrZero) {
  struct Case {
    std::optional<Value> answer;  // none: the query fails
    int64_t want;
  };
  const std::vector<Case> cases = {
      {Value("15.0.2000.5"), 15}, {Value("12.0.6024.0"), 12}, {Value("abc"), 0}, {Value(), 0}, {std::nullopt, 0}};
  for (const Case& c : cases) {
    auto script = Script::New();
    script->On("SERVERPROPERTY",
               c.answer ? Reply::Scalar(*c.answer) : Reply::Fail(DriverError("execute", "42000", 1, "no")));
    PoolSettings settings;
    settings.max_idle = 1;
    auto pool = odbc::initPool(settings, script->Opener());
    ASSERT_TRUE(pool);
    auto db = NewMssqlDB(std::move(*pool), config::Datasource{});
    EXPECT_EQ(db->ServerVersion(), c.want);
    EXPECT_THAT(script->Log(), ElementsAre("open #1", "ping #1", "query #1: " + kVersionSql));
  }
}

TEST_F(MssqlTest, CatalogueReadsParametersByObjectId) {
  Open();
  auto p = db->GetProceduresByName("p");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  const Routine& proc = *p->front();
  EXPECT_EQ(proc.Type, "PROCEDURE");
  EXPECT_EQ(proc.Schema, "api");
  EXPECT_EQ(proc.Description, "Moves stock");
  EXPECT_FALSE(proc.RetType);
  ASSERT_EQ(proc.Params.size(), 3u);
  EXPECT_EQ(proc.Params[0].Name, "x");
  EXPECT_EQ(proc.Params[1].Name, "y");
  EXPECT_EQ(proc.Params[1].Type, "nvarchar");
  EXPECT_EQ(proc.Params[1].InOut, "OUT");
  EXPECT_TRUE(proc.Params[1].Req);
  EXPECT_EQ(proc.Params[2].Name, "z");
  EXPECT_EQ(proc.Params[2].Pos, 3);
  auto f = db->GetProceduresByName("f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->front()->RetType, "int");
  EXPECT_EQ(f->front()->Description, "");
  EXPECT_EQ(f->front()->Params.size(), 3u);
  auto none = db->GetProceduresByName("P");
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()), "PELK001");

  // Both catalogue queries are bound to the schema; parameters are told
  // apart by the object id the routine query reads.
  ASSERT_TRUE(db->ReloadCache(Context::Background()));
  auto log = script->TakeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], StartsWith("query #1: SELECT o.name AS object_name,"));
  EXPECT_THAT(log[0], HasSubstr("  o.object_id, CAST(ep.value AS NVARCHAR(4000)) AS description\nFROM sys.objects o\n"
                                "JOIN sys.schemas s ON o.schema_id = s.schema_id\n"
                                "LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND ep.major_id = o.object_id "
                                "AND ep.minor_id = 0\n  AND ep.name = 'MS_Description'\n"
                                "WHERE o.type IN ('P', 'FN', 'IF', 'TF') AND s.name = ? | 'api'"));
  EXPECT_THAT(log[1], StartsWith("query #1: SELECT p.object_id, p.name,"));
  EXPECT_THAT(log[1], HasSubstr("AND s.name = ? AND p.name <> '' AND p.parameter_id != 0 | 'api'"));
}

TEST_F(MssqlTest, CatalogueErrorsKeepTheOldCatalogue) {
  Open();
  struct Case {
    std::string failing;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{kRoutinesSql, "PELK031"}, {kParamsSql, "PELK004"}}) {
    script->On(c.failing, Reply::Fail(DriverError("execute", "42000", 229, "permission denied")), 1);
    auto st = db->ReloadCache(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), "PELK014");
    EXPECT_THAT(causeOf(st.error()), HasSubstr("get routines for schema \"api\""));
    bool found = false;
    for (Error e = st.error(); e.HasCause(); e = e.Cause()) found = found || codeOf(e.Cause()) == c.code;
    EXPECT_TRUE(found) << c.code << ": " << st.error().Text();
    EXPECT_TRUE(db->GetProceduresByName("p"));
  }
}

}  // namespace
}  // namespace pelk::db::mssql_testing
