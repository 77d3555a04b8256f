// The SQL Server adapter's start: connection string, server version,
// catalogue and its reload, checked against what it sends to the stand-in.

#include <fstream>

#include "mssql_fixture.h"
#include "scoped_tmpdir.h"

namespace pelk::db::mssql_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each case sets only the driver, the encryption mode, the CA file and the trust flag on an
// otherwise fixed datasource. An empty driver yields a FreeTDS string, and a `want` that does not
// begin with "DRIVER=" is the expected error's opening text.
TEST(MssqlConnectionString, TheDriversOwnKeywordsForEachEncryptionMode) {
  testutil::ScopedTmpDir dir("mssql-ca");
  const std::string ca = dir.Dir().string() + "/ca.pem";
  // Writes a one-line file so that the CA path exists and can be read; the "none.pem" case below
  // points at a file that is never written.
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  // The password holds both ';' and '}', so it must be braced, and the two expected strings write
  // its closing brace differently for each driver.
  const std::string freetds = "DRIVER={FreeTDS};SERVER=db.local;PORT=14330;DATABASE=shop;UID=app;PWD={s;cret}};";
  const std::string microsoft =
      "DRIVER={ODBC Driver 18 for SQL Server};SERVER=tcp:db.local,14330;DATABASE=shop;UID=app;PWD={s;cret}}};";
  struct Case {
    std::string driver, encrypt, ca_file;
    bool trust;
    std::string want;     // the connection string, or the error
    std::string section;  // the freetds.conf section's body
  };
  // The freetds.conf body expected whenever a CA file is given: host and port move out of the
  // connection string, and encryption is always "require".
  const std::string section = "\thost = db.local\n\tport = 14330\n\tencryption = require\n\tca file = " + ca +
                              "\n\tcheck certificate hostname = yes\n";
  const std::vector<Case> cases = {
      {"", "off", "", false, freetds + "Encryption=off", ""},
      // FreeTDS's own "request" leaves everything but the login in the clear.
      {"", "", "", false, freetds + "Encryption=require", ""},
      {"", "request", "", false, freetds + "Encryption=require", ""},
      {"", "require", "", true, freetds + "Encryption=require", ""},
      // A certificate to check: the server and the CA file go to freetds.conf.
      {"", "request", ca, false, "DRIVER={FreeTDS};SERVERNAME=pelk_;DATABASE=shop;UID=app;PWD={s;cret}};Encryption=require",
       section},
      {"", "require", ca, false, "DRIVER={FreeTDS};SERVERNAME=pelk_;DATABASE=shop;UID=app;PWD={s;cret}};Encryption=require",
       section},
      {"", "require", dir.Dir().string() + "/none.pem", false,
       "the CA file \"" + dir.Dir().string() + "/none.pem\" cannot be read", ""},
      {"ODBC Driver 18 for SQL Server", "off", "", false, microsoft + "Encrypt=no", ""},
      {"ODBC Driver 18 for SQL Server", "request", "", false, microsoft + "Encrypt=yes;TrustServerCertificate=yes", ""},
      {"ODBC Driver 18 for SQL Server", "require", "", false, microsoft + "Encrypt=yes;TrustServerCertificate=no", ""},
      {"ODBC Driver 18 for SQL Server", "require", "", true, microsoft + "Encrypt=yes;TrustServerCertificate=yes", ""},
      {"ODBC Driver 18 for SQL Server", "strict", "", false, microsoft + "Encrypt=strict", ""},
      {"ODBC Driver 18 for SQL Server", "require", ca, false,
       "Microsoft's ODBC driver takes no CA file: add the CA to the system's trusted certificates and leave caFile empty",
       ""},
  };
  // Each case builds its datasource from scratch, so no option carries over from the case before
  // it.
  for (const Case& c : cases) {
    config::Datasource ds;
    ds.DbType = "mssql";
    ds.Host = "db.local";
    ds.Port = 14330;
    ds.DbName = "shop";
    ds.Login = "app";
    ds.Password = "s;cret}";
    ds.Encrypt = c.encrypt;
    ds.CaFile = c.ca_file;
    ds.TrustServerCertificate = c.trust;
    // The driver goes in through the runtime options only when a case names one; otherwise the
    // default driver is used.
    if (!c.driver.empty()) ds.RuntimeOptions[kMssqlDriverOption] = c.driver;
    auto conn = mssqlConnection(ds);
    // Labels every assertion with the case's driver, mode and CA file, so a failure shows which
    // row broke.
    const std::string what = c.driver + " " + c.encrypt + " " + c.ca_file;
    // Error cases check only the start of the text, because the message may go on past the
    // expected part.
    if (!c.want.starts_with("DRIVER=")) {
      ASSERT_FALSE(conn) << what;
      EXPECT_THAT(conn.error().Text(), StartsWith(c.want)) << what;
      continue;
    }
    ASSERT_TRUE(conn) << what << ": " << conn.error().Text();
    if (c.section.empty()) {
      EXPECT_EQ(conn->connection_string, c.want) << what;
      EXPECT_EQ(conn->freetds_section, "") << what;
      continue;
    }
    // The section's name is its content's: equal settings share one.
    EXPECT_THAT(conn->freetds_section_name, StartsWith("pelk_"));
    // The expected string holds the placeholder "pelk_" (5 characters), which is swapped for the
    // real section name, since that name comes from the section's content.
    EXPECT_EQ(conn->connection_string,
              std::string(c.want).replace(c.want.find("pelk_"), 5, conn->freetds_section_name))
        << what;
    EXPECT_EQ(conn->freetds_section, "[" + conn->freetds_section_name + "]\n" + c.section) << what;
  }
}

// No DbType or encryption is set here; the refusal depends only on the password and then on the CA
// path.
TEST(MssqlConnectionString, RefusesWhatADriverCannotRead) {
  config::Datasource ds;
  ds.Host = "db.local";
  ds.Port = 1433;
  ds.Password = "a};b";
  // "a};b" holds the "};" that closes a braced value, and the error is expected to name the PWD
  // keyword.
  auto refused = mssqlConnection(ds);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("PWD"));
  // freetds.conf has no quoting: a value that would end its line is refused.
  testutil::ScopedTmpDir dir("mssql-ca");
  // The '#' in the file name is what makes freetds.conf refuse the path; the password is reset
  // below so that only the path can cause the refusal.
  const std::string ca = dir.Dir().string() + "/c#a.pem";
  std::ofstream(ca) << "x";
  ds.Password = "pw";
  ds.CaFile = ca;
  refused = mssqlConnection(ds);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("cannot be written into freetds.conf"));
}

// The kind is read from the driver's name or from its library path: the FreeTDS shared object
// counts as FreeTDS, and the Microsoft driver is matched at version 17 as well.
TEST(MssqlConnectionString, DriverKindsByName) {
  EXPECT_EQ(mssqlDriverKind("FreeTDS"), MssqlDriverKind::kFreeTDS);
  EXPECT_EQ(mssqlDriverKind("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"), MssqlDriverKind::kFreeTDS);
  EXPECT_EQ(mssqlDriverKind("ODBC Driver 17 for SQL Server"), MssqlDriverKind::kMicrosoft);
}

// SESSION_CONTEXT is expected from major version 13 up, and on version 12 only for editions 5 and
// 8. A version string that does not parse, a row of NULLs or a failed query all leave version and
// edition at 0 and turn the feature off.
TEST(MssqlServer, VersionAndEditionDecideTheSessionContext) {
  struct Case {
    std::optional<Reply> answer;  // none: the query fails
    int64_t version, edition;
    bool session_context;
  };
  const std::vector<Case> cases = {
      {serverRow("15.0.2000.5", 3), 15, 3, true},
      {serverRow("12.0.6024.0", 2), 12, 2, false},
      // Azure SQL Database and Managed Instance report 12 and have it.
      {serverRow("12.0.2000.8", 5), 12, 5, true},
      {serverRow("12.0.2000.8", 8), 12, 8, true},
      {serverRow("abc", 5), 0, 0, false},
      {Reply::Rows({"", ""}, {"nvarchar", "int"}, {{Value(), Value()}}), 0, 0, false},
      {std::nullopt, 0, 0, false},
  };
  for (const Case& c : cases) {
    auto script = Script::New();
    // A case without an answer makes the server query fail with a driver error; the adapter is
    // still built and reports zeros.
    script->On("SERVERPROPERTY", c.answer ? *c.answer : Reply::Fail(DriverError("execute", "42000", 1, "no")));
    PoolSettings settings;
    // A single idle session, so the opening, the ping and the server query all show up on session
    // #1.
    settings.max_idle = 1;
    auto pool = odbc::initPool(settings, script->Opener());
    ASSERT_TRUE(pool);
    // Built with an empty datasource and InitCache is never called, so the log must hold exactly
    // the open, the ping and the single server query.
    auto db = NewMssqlDB(std::move(*pool), config::Datasource{});
    EXPECT_EQ(db->ServerVersion(), c.version);
    EXPECT_EQ(db->Server().edition, c.edition);
    EXPECT_EQ(db->Server().SessionContext(), c.session_context);
    EXPECT_THAT(script->Log(), ElementsAre("open #1", "ping #1", "query #1: " + kServerSql));
  }
}

TEST_F(MssqlTest, StartUpCreatesTheFilesProcedureOutsideAnyRequest) {
  // Created, created meanwhile by another instance (2714), or impossible
  // (no schema api): the start goes on in each case.
  for (const std::optional<Reply>& answer :
       {std::optional<Reply>(), std::optional<Reply>(Reply::Fail(DriverError("execute", "42S01", 2714, "exists"))),
        std::optional<Reply>(Reply::Fail(DriverError("execute", "42000", 2760, "schema api does not exist")))}) {
    // Each pass gets a fresh script, so one pass's log and replies cannot leak into the next.
    script = Script::New();
    // With no answer, the creation succeeds by default; the other two answers are failures the
    // start must absorb.
    if (answer) script->On("api.GetUploadedFiles", *answer, 1);
    Open();
    // Shows that the start finished and loaded the catalogue even when creating the procedure
    // failed.
    EXPECT_TRUE(db->GetProceduresByName("p"));
    db->Close();
  }
  script = Script::New();
  // Opened without loading, so that InitCache's own statements are the only ones in the log.
  OpenUnloaded();
  ASSERT_TRUE(db->InitCache(Context(stop.get_token())));
  auto log = script->TakeLog();
  ASSERT_EQ(log.size(), 3u);
  // The procedure is created as a plain exec, the third of three statements, on the same session
  // as the catalogue reads.
  EXPECT_EQ(log[2], "exec #1: " + kFilesProcedureSql);
}

// Parameter rows come from the fixture out of order and mixed across both routines. Here they are
// expected grouped by object id, sorted by position and stripped of the leading '@'.
TEST_F(MssqlTest, CatalogueReadsParametersByObjectId) {
  Open();
  auto p = db->GetProceduresByName("p");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  const Routine& proc = *p->front();
  EXPECT_EQ(proc.Type, "PROCEDURE");
  EXPECT_EQ(proc.Schema, "api");
  EXPECT_EQ(proc.Description, "Moves stock");
  // The procedure's return type is NULL in the catalogue row, so RetType stays empty.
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
  // The function's NULL description becomes an empty string.
  EXPECT_EQ(f->front()->Description, "");
  EXPECT_EQ(f->front()->Params.size(), 3u);
  // The lookup is case-sensitive: "P" matches nothing and fails with PELK001.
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
  // The parameter query leaves out unnamed parameters and parameter 0, which holds a function's
  // return value.
  EXPECT_THAT(log[1], HasSubstr("AND s.name = ? AND p.name <> '' AND p.parameter_id != 0 | 'api'"));
}

// A reload that fails at either query must report an error and still leave the catalogue loaded by
// Open in place.
TEST_F(MssqlTest, CatalogueErrorsKeepTheOldCatalogue) {
  Open();
  struct Case {
    std::string failing;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{kRoutinesSql, "PELK031"}, {kParamsSql, "PELK004"}}) {
    // Each pass fails only the named query, so the first pass fails the routines query and the
    // second fails the parameter query after the routines query has succeeded.
    script->On(c.failing, Reply::Fail(DriverError("execute", "42000", 229, "permission denied")), 1);
    auto st = db->ReloadCache(Context::Background());
    ASSERT_FALSE(st);
    // The outer code is the same for both failures; the specific code is found further down the
    // cause chain.
    EXPECT_EQ(codeOf(st.error()), "PELK014");
    EXPECT_THAT(causeOf(st.error()), HasSubstr("get routines for schema \"api\""));
    bool found = false;
    // Walks the whole cause chain, because the specific code may sit at any depth below the outer
    // error.
    for (Error e = st.error(); e.HasCause(); e = e.Cause()) found = found || codeOf(e.Cause()) == c.code;
    EXPECT_TRUE(found) << c.code << ": " << st.error().Text();
    // The old catalogue still answers after the failed reload.
    EXPECT_TRUE(db->GetProceduresByName("p"));
  }
}

}  // namespace
}  // namespace pelk::db::mssql_testing
