// The Oracle catalogue and start-up against the stand-in: the connection
// string, the package's overloads with their own parameters, the session
// objects and the failures of each step, reload.

#include "db/routine.h"
#include "oracle_fixture.h"

namespace pelk::db::oracle_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(OracleConnectionString, CarriesTheSettingsInTheDriversKeywords) {
  config::Datasource ds;
  ds.DbType = "oracle";
  ds.Host = "db.local";
  ds.Port = 1521;
  ds.DbName = "FREEPDB1";
  ds.Login = "app";
  ds.Password = "s;cret}";
  EXPECT_EQ(*oracleConnectionString(ds),
            "DRIVER={Oracle 23 ODBC driver};DBQ=//db.local:1521/FREEPDB1;UID=app;PWD={s;cret}}}");
  ds.RuntimeOptions[kOracleDriverOption] = "Oracle 19 ODBC driver";
  ds.Host = "fd00::5";
  ds.Password = "plain";
  EXPECT_EQ(*oracleConnectionString(ds),
            "DRIVER={Oracle 19 ODBC driver};DBQ=//[fd00::5]:1521/FREEPDB1;UID=app;PWD=plain");
}

TEST_F(OracleTest, LoadsEachOverloadWithItsOwnParametersAndCreatesTheSessionObjects) {
  ScriptCatalogue();
  Create();
  script->TakeLog();
  ASSERT_TRUE(db->InitCache(Context(stop.get_token())));
  auto log = script->TakeLog();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(
      log[0],
      "query #1: SELECT COUNT(*) FROM USER_OBJECTS WHERE OBJECT_TYPE = 'PACKAGE' AND OBJECT_NAME = :1 | :1='API'");
  EXPECT_THAT(log[1], StartsWith("query #1: " + kRoutinesSql));
  EXPECT_THAT(log[1], HasSubstr("ua.subprogram_id = up.subprogram_id"));
  EXPECT_THAT(log[1], HasSubstr("| :1='API'"));
  EXPECT_THAT(log[2], StartsWith("query #1: " + kArgumentsSql));
  EXPECT_THAT(log[2], HasSubstr("WHERE PACKAGE_NAME = :1 AND ARGUMENT_NAME IS NOT NULL AND DATA_LEVEL = 0 | :1='API'"));
  EXPECT_THAT(log[3], StartsWith("exec #1: CREATE OR REPLACE PACKAGE PELK_VARIABLES AS"));
  EXPECT_THAT(log[4], StartsWith("exec #1: CREATE OR REPLACE PACKAGE BODY PELK_VARIABLES AS"));
  EXPECT_EQ(log[5],
            "exec #1: BEGIN EXECUTE IMMEDIATE 'DROP TABLE PELK_FILES'; EXCEPTION WHEN OTHERS THEN IF SQLCODE != -942 "
            "THEN RAISE; END IF; END;");
  EXPECT_EQ(log[6],
            "exec #1: BEGIN EXECUTE IMMEDIATE 'CREATE GLOBAL TEMPORARY TABLE PELK_FILES (name VARCHAR2(2048), "
            "file_name VARCHAR2(2048), file_mime VARCHAR2(2048), file_content BLOB) ON COMMIT DELETE ROWS'; END;");

  // A lower-case name finds the upper-case catalogue name.
  auto p = db->GetProceduresByName("p");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  auto params = [](const Routine& r) {
    std::vector<std::string> out;
    for (const Parameter& x : r.Params) out.push_back(fmt::format("{} {} {}", x.Name, x.Type, x.Req ? "req" : "opt"));
    return out;
  };
  EXPECT_THAT(params(*(*p)[0]), ElementsAre("A NUMBER req", "B NUMBER opt"));
  EXPECT_THAT(params(*(*p)[1]), ElementsAre("A VARCHAR2 req", "C DATE req"));
  EXPECT_EQ((*p)[0]->Schema, "API");
  EXPECT_EQ((*p)[0]->Type, "PROCEDURE");
  EXPECT_FALSE((*p)[0]->RetType);

  // An argument without a default must be named, one with a default may be left out.
  EXPECT_TRUE(HasParams(*(*p)[0], {"a"}, true));
  EXPECT_TRUE(HasParams(*(*p)[0], {"A", "B"}, true));
  EXPECT_FALSE(HasParams(*(*p)[0], {"b"}, true));
  EXPECT_FALSE(HasParams(*(*p)[0], {"a", "c"}, true));
  EXPECT_TRUE(HasParams(*(*p)[1], {"a", "c"}, true));

  auto f = db->GetProceduresByName("F");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->front()->Type, "FUNCTION");
  EXPECT_EQ(f->front()->RetType, "NUMBER");
  EXPECT_THAT(params(*f->front()), ElementsAre("A NUMBER req", "B NUMBER opt", "C VARCHAR2 opt"));
  EXPECT_EQ(db->GetProceduresByName("INOUTP").value().front()->Params.front().InOut, "IN/OUT");

  auto missing = db->GetProceduresByName("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "PELK001");
}

TEST_F(OracleTest, EveryStartUpStepFailsWithItsCode) {
  const Error failure = oraError(942, "table or view does not exist");
  struct Case {
    std::string fragment;
    Reply reply;
    std::string code, cause;
    size_t statements;  // statements sent before the start-up stopped
  };
  const std::vector<Case> cases = {
      {kCountSql, Reply::Fail(failure), "PELK026", "", 1},
      {kCountSql, Reply::Scalar(Value(Decimal{"0"}), "NUMBER"), "PELK031", "package \"API\" not found", 1},
      {kRoutinesSql, Reply::Fail(failure), "PELK031", "", 2},
      {kArgumentsSql, Reply::Fail(failure), "PELK004", "", 3},
      {"CREATE OR REPLACE PACKAGE PELK_VARIABLES", Reply::Fail(failure), "PELK025", "", 4},
      {"CREATE OR REPLACE PACKAGE BODY", Reply::Fail(failure), "PELK025", "", 5},
      {"DROP TABLE PELK_FILES", Reply::Fail(oraError(14452, "temporary table already in use")), "PELK025", "", 6},
      {"CREATE GLOBAL TEMPORARY TABLE", Reply::Fail(failure), "PELK025", "", 7},
  };
  for (const Case& c : cases) {
    script = Script::New();
    ScriptCatalogue();
    script->On(c.fragment, c.reply);
    Create();
    auto st = db->InitCache(Context(stop.get_token()));
    ASSERT_FALSE(st) << c.fragment;
    EXPECT_EQ(codeOf(st.error()), c.code) << st.error().Text();
    if (!c.cause.empty()) {
      EXPECT_EQ(causeOf(st.error()), c.cause);
    }
    if (c.code != "PELK025") {
      EXPECT_THAT(st.error().Text(), StartsWith("get routines: "));
    }
    auto log = script->TakeLog();
    ASSERT_GE(log.size(), 2u);
    // Open and ping of the pool's first session, then the statements.
    EXPECT_EQ(log.size() - 2, c.statements) << c.fragment;
    db->Close();
    db.reset();
  }
}

TEST_F(OracleTest, ReloadReplacesTheCatalogueOrKeepsTheOldOne) {
  Open();
  script->On(kRoutinesSql, Reply::Fail(oraError(3113, "end-of-file on communication channel")), 1);
  auto failed = db->ReloadCache(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(codeOf(failed.error()), "PELK014");
  EXPECT_TRUE(db->GetProceduresByName("P"));

  script->On(kRoutinesSql, Reply::Rows({"OBJECT_NAME", "PROCEDURE_NAME", "ROUTINE_TYPE", "RETURN_TYPE", "ID"},
                                       {"VARCHAR2", "VARCHAR2", "VARCHAR2", "VARCHAR2", "NUMBER"},
                                       {{Value("API"), Value("G"), Value("FUNCTION"), Value("CLOB"), Value(9)}}));
  ASSERT_TRUE(db->ReloadCache(Context::Background()));
  EXPECT_FALSE(db->GetProceduresByName("P"));
  auto g = db->GetProceduresByName("g");
  ASSERT_TRUE(g);
  EXPECT_THAT(g->front()->Params, IsEmpty());
  // Reload reads the catalogue only; the session objects stay as they are.
  for (const std::string& line : script->TakeLog()) EXPECT_THAT(line, ::testing::Not(HasSubstr("PELK_VARIABLES")));
}

TEST_F(OracleTest, APositiveIntervalReloadsTheCatalogueInTheBackground) {
  ds.ReloadCacheInterval = 1;
  Open();
  bool reloaded = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !reloaded && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string& line : script->Log()) reloaded = reloaded || line.find(kRoutinesSql) != std::string::npos;
  }
  EXPECT_TRUE(reloaded);
  // The end of the root context stops the timer; Close does not wait for a tick.
  stop.request_stop();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(db->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace pelk::db::oracle_testing
