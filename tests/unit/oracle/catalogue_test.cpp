// The Oracle catalogue and start-up against the stand-in: the connection
// string, the package's overloads with their own parameters, the session
// objects and the failures of each step, reload.

#include "db/routine.h"
#include "oracle_fixture.h"

namespace pelk::db::oracle_testing {
namespace {

// The marker text that the state query looks for in the package source. Created packages carry it
// as a comment line, so a package without it counts as an older shape.
const std::string kShape = "pelk session store, shape 2";
// SHAPED counts the source lines of each part that contain :1, the marker.
const std::string kVariablesStateLine =
    "query #1: SELECT o.OBJECT_TYPE, o.STATUS,\n  (SELECT COUNT(*) FROM USER_SOURCE s WHERE s.NAME = o.OBJECT_NAME AND "
    "s.TYPE = o.OBJECT_TYPE\n    AND INSTR(s.TEXT, :1) > 0) AS shaped\nFROM USER_OBJECTS o\nWHERE o.OBJECT_NAME = "
    "'PELK_VARIABLES' AND o.OBJECT_TYPE IN ('PACKAGE', 'PACKAGE BODY') | :1='" + kShape + "'";
// Reads the PELK_FILES columns in column order, together with the table's temporary flag and
// duration.
const std::string kFilesShapeLine =
    "query #1: SELECT c.COLUMN_NAME, c.DATA_TYPE, t.TEMPORARY, t.DURATION\nFROM USER_TABLES t JOIN USER_TAB_COLUMNS c "
    "ON c.TABLE_NAME = t.TABLE_NAME\nWHERE t.TABLE_NAME = 'PELK_FILES'\nORDER BY c.COLUMN_ID";

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The password "s;cret}" is wrapped in braces with its "}" doubled, giving "{s;cret}}}". "plain"
// is left bare. Without the driver option, the driver name defaults to "Oracle 23 ODBC driver".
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
  // The option replaces the driver name, and an IPv6 host is put in brackets inside DBQ.
  ds.RuntimeOptions[kOracleDriverOption] = "Oracle 19 ODBC driver";
  ds.Host = "fd00::5";
  ds.Password = "plain";
  EXPECT_EQ(*oracleConnectionString(ds),
            "DRIVER={Oracle 19 ODBC driver};DBQ=//[fd00::5]:1521/FREEPDB1;UID=app;PWD=plain");
  // TLS is the listener's TCPS; "strict" also checks that the certificate names the server.
  ds.Host = "db.local";
  ds.Port = 2484;
  ds.Encrypt = "require";
  EXPECT_EQ(*oracleConnectionString(ds),
            "DRIVER={Oracle 19 ODBC driver};DBQ=tcps://db.local:2484/FREEPDB1;UID=app;PWD=plain");
  ds.Encrypt = "strict";
  EXPECT_EQ(*oracleConnectionString(ds),
            "DRIVER={Oracle 19 ODBC driver};DBQ=tcps://db.local:2484/FREEPDB1?ssl_server_dn_match=on;UID=app;PWD=plain");
}

// Start-up on a fresh schema sends eight statements in order. They are the package check, the
// routines, the arguments, the package state, the spec, the body, the file table's shape and its
// creation.
TEST_F(OracleTest, LoadsEachOverloadWithItsOwnParametersAndCreatesTheSessionObjects) {
  ScriptCatalogue();
  Create();
  // Drops the open and ping lines so that the log starts with InitCache.
  script->TakeLog();
  ASSERT_TRUE(db->InitCache(Context(stop.get_token())));
  auto log = script->TakeLog();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(
      log[0],
      "query #1: SELECT COUNT(*) FROM USER_OBJECTS WHERE OBJECT_TYPE = 'PACKAGE' AND OBJECT_NAME = :1 | :1='API'");
  EXPECT_THAT(log[1], StartsWith("query #1: " + kRoutinesSql));
  EXPECT_THAT(log[1], HasSubstr("ua.subprogram_id = up.subprogram_id"));
  EXPECT_THAT(log[1], HasSubstr("| :1='API'"));
  EXPECT_THAT(log[2], StartsWith("query #1: " + kArgumentsSql));
  // Only named top-level arguments of the package are read.
  EXPECT_THAT(log[2], HasSubstr("WHERE PACKAGE_NAME = :1 AND ARGUMENT_NAME IS NOT NULL AND DATA_LEVEL = 0 | :1='API'"));
  // A fresh schema: both objects are missing, so both are made.
  EXPECT_EQ(log[3], kVariablesStateLine);
  // The spec and body both carry the marker, so the next start finds them in shape.
  EXPECT_THAT(log[4], StartsWith("exec #1: CREATE OR REPLACE PACKAGE PELK_VARIABLES AS\n  -- " + kShape + "\n"));
  EXPECT_THAT(log[5], StartsWith("exec #1: CREATE OR REPLACE PACKAGE BODY PELK_VARIABLES AS\n  -- " + kShape + "\n"));
  EXPECT_EQ(log[6], kFilesShapeLine);
  // With ON COMMIT DELETE ROWS, uploaded files last only until the request's transaction ends.
  EXPECT_EQ(log[7],
            "exec #1: CREATE GLOBAL TEMPORARY TABLE PELK_FILES (name VARCHAR2(2048), file_name VARCHAR2(2048), "
            "file_mime VARCHAR2(2048), file_content BLOB) ON COMMIT DELETE ROWS");

  // A lower-case name finds the upper-case catalogue name.
  auto p = db->GetProceduresByName("p");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  // Formats each parameter as "name type req|opt".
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

  // An unknown name fails with PELK001.
  auto missing = db->GetProceduresByName("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "PELK001");
}

TEST_F(OracleTest, SessionObjectsAreMadeOnlyWhenMissingOrOfAnotherShape) {
  // Rows of the two state queries.
  auto package = [](std::vector<std::vector<Value>> rows) {
    return Reply::Rows({"OBJECT_TYPE", "STATUS", "SHAPED"}, {"VARCHAR2", "VARCHAR2", "NUMBER"}, std::move(rows));
  };
  auto part = [](const char* type, const char* status, int shaped) {
    return std::vector<Value>{Value(type), Value(status), Value(Decimal{std::to_string(shaped)})};
  };
  auto files = [](std::vector<std::vector<Value>> rows) {
    return Reply::Rows({"COLUMN_NAME", "DATA_TYPE", "TEMPORARY", "DURATION"},
                       {"VARCHAR2", "VARCHAR2", "VARCHAR2", "VARCHAR2"}, std::move(rows));
  };
  // The duration defaults to SYS$TRANSACTION, which matches the table created with ON COMMIT
  // DELETE ROWS.
  auto column = [](const char* name, const char* type, const char* duration = "SYS$TRANSACTION") {
    return std::vector<Value>{Value(name), Value(type), Value("Y"), Value(duration)};
  };
  // The shape that start-up creates and expects.
  const Reply expectedFiles = files({column("NAME", "VARCHAR2"), column("FILE_NAME", "VARCHAR2"),
                                     column("FILE_MIME", "VARCHAR2"), column("FILE_CONTENT", "BLOB")});
  struct Case {
    std::string what;
    Reply package, files;
    std::vector<std::string> made;  // what is sent after the state queries
    std::string error;              // the cause of PELK025, or "" when the start goes on
  };
  // The body is rebuilt alone when only it is invalid, and both parts are rebuilt when the marker
  // is missing. A file table of another shape is left in place and stops the start with PELK025.
  const std::vector<Case> cases = {
      {"in shape: left alone",
       package({part("PACKAGE", "VALID", 1), part("PACKAGE BODY", "VALID", 1)}),
       expectedFiles,
       {},
       ""},
      {"an older package: replaced whole",
       package({part("PACKAGE", "VALID", 0), part("PACKAGE BODY", "VALID", 0)}),
       expectedFiles,
       {"CREATE OR REPLACE PACKAGE PELK_VARIABLES", "CREATE OR REPLACE PACKAGE BODY PELK_VARIABLES"},
       ""},
      {"a body that does not compile: the body only",
       package({part("PACKAGE", "VALID", 1), part("PACKAGE BODY", "INVALID", 1)}),
       expectedFiles,
       {"CREATE OR REPLACE PACKAGE BODY PELK_VARIABLES"},
       ""},
      {"a file table of another shape is not dropped",
       package({part("PACKAGE", "VALID", 1), part("PACKAGE BODY", "VALID", 1)}),
       files({column("NAME", "VARCHAR2"), column("DATA", "CLOB")}),
       {},
       "PELK_FILES exists as \"NAME VARCHAR2, DATA CLOB, temporary for a transaction\" where \"NAME VARCHAR2, "
       "FILE_NAME VARCHAR2, FILE_MIME VARCHAR2, FILE_CONTENT BLOB, temporary for a transaction\" is expected: rename "
       "or drop it while no session uses it"},
  };
  for (const Case& c : cases) {
    // A new script per case. ScriptCatalogue answers the catalogue queries, and the two On calls
    // without a limit override the state replies.
    script = Script::New();
    ScriptCatalogue();
    script->On("FROM USER_OBJECTS o", c.package);
    script->On("FROM USER_TABLES t", c.files);
    Create();
    script->TakeLog();
    auto st = db->InitCache(Context(stop.get_token()));
    auto log = script->TakeLog();
    // Indexes 0 to 3 are the package check, routines, arguments and state query; what follows is
    // creation and the shape query.
    ASSERT_GE(log.size(), 5u) << c.what;
    std::vector<std::string> made;
    for (size_t i = 4; i < log.size(); ++i) {
      if (log[i] == kFilesShapeLine) continue;
      // substr(9) removes "exec #1: ", and the cut at " AS\n" keeps only the statement's head,
      // e.g. "CREATE OR REPLACE PACKAGE PELK_VARIABLES".
      made.push_back(log[i].substr(9, log[i].find(" AS\n") == std::string::npos ? std::string::npos
                                                                                 : log[i].find(" AS\n") - 9));
    }
    EXPECT_EQ(made, c.made) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(codeOf(st.error()), "PELK025");
      EXPECT_EQ(causeOf(st.error()), c.error);
    }
    // Closed and dropped so the next case starts on a new pool.
    db->Close();
    db.reset();
  }

  // Another instance creates the table between the look and the create.
  script = Script::New();
  ScriptCatalogue();
  script->On("FROM USER_TABLES t", expectedFiles);
  // The one-use empty reply answers the first shape query; the unlimited reply answers the one
  // after the failed create.
  script->On("FROM USER_TABLES t", files({}), 1);
  // Error 955 says the name is taken. The table is then looked at again instead of failing the
  // start.
  script->On("CREATE GLOBAL TEMPORARY TABLE", Reply::Fail(oraError(955, "name is already used by an existing object")));
  Create();
  EXPECT_TRUE(db->InitCache(Context(stop.get_token())));
  auto log = script->TakeLog();
  // The shape query runs twice: before the create and after its failure.
  EXPECT_EQ(std::count(log.begin(), log.end(), kFilesShapeLine), 2);
}

// Each start-up step stops the start with its code. The statement count shows that nothing is sent
// after the failing step.
TEST_F(OracleTest, EveryStartUpStepFailsWithItsCode) {
  const Error failure = oraError(942, "table or view does not exist");
  struct Case {
    std::string fragment;
    Reply reply;
    std::string code, cause;
    size_t statements;  // statements sent before the start-up stopped
  };
  // A zero package count fails with PELK031 and names the package. A routines failure shares that
  // code, while an arguments failure gets PELK004.
  const std::vector<Case> cases = {
      {kCountSql, Reply::Fail(failure), "PELK026", "", 1},
      {kCountSql, Reply::Scalar(Value(Decimal{"0"}), "NUMBER"), "PELK031", "package \"API\" not found", 1},
      {kRoutinesSql, Reply::Fail(failure), "PELK031", "", 2},
      {kArgumentsSql, Reply::Fail(failure), "PELK004", "", 3},
      {"FROM USER_OBJECTS o", Reply::Fail(failure), "PELK025", "", 4},
      {"CREATE OR REPLACE PACKAGE PELK_VARIABLES", Reply::Fail(failure), "PELK025", "", 5},
      {"CREATE OR REPLACE PACKAGE BODY", Reply::Fail(failure), "PELK025", "", 6},
      {"FROM USER_TABLES t", Reply::Fail(failure), "PELK025", "", 7},
      {"CREATE GLOBAL TEMPORARY TABLE", Reply::Fail(failure), "PELK025", "", 8},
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
    // Catalogue failures carry the "get routines: " prefix; the session-object failures (PELK025)
    // do not.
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

// A failed reload returns PELK014 and keeps the old catalogue. A successful one replaces it whole.
TEST_F(OracleTest, ReloadReplacesTheCatalogueOrKeepsTheOldOne) {
  Open();
  script->On(kRoutinesSql, Reply::Fail(oraError(3113, "end-of-file on communication channel")), 1);
  auto failed = db->ReloadCache(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(codeOf(failed.error()), "PELK014");
  EXPECT_TRUE(db->GetProceduresByName("P"));

  // The catalogue now holds only G. No argument rows match, so G has no parameters.
  script->On(kRoutinesSql, Reply::Rows({"OBJECT_NAME", "PROCEDURE_NAME", "ROUTINE_TYPE", "RETURN_TYPE", "ID"},
                                       {"VARCHAR2", "VARCHAR2", "VARCHAR2", "VARCHAR2", "NUMBER"},
                                       {{Value("API"), Value("G"), Value("FUNCTION"), Value("CLOB"), Value(9)}}));
  ASSERT_TRUE(db->ReloadCache(Context::Background()));
  // P is gone after the replacement.
  EXPECT_FALSE(db->GetProceduresByName("P"));
  auto g = db->GetProceduresByName("g");
  ASSERT_TRUE(g);
  EXPECT_THAT(g->front()->Params, IsEmpty());
  // Reload reads the catalogue only; the session objects stay as they are.
  for (const std::string& line : script->TakeLog()) EXPECT_THAT(line, ::testing::Not(HasSubstr("PELK_VARIABLES")));
}

// With an interval of 1, the routines query shows up again in the log within the five-second
// polling window.
TEST_F(OracleTest, APositiveIntervalReloadsTheCatalogueInTheBackground) {
  ds.ReloadCacheInterval = 1;
  Open();
  bool reloaded = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !reloaded && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Log() leaves the entries in place, so each poll rescans all of them.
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
