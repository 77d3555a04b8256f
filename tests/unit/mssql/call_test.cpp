// SQL Server routine calls, checked statement by statement against the
// stand-in: header pairs in both forms, files, arguments by name, response
// values, failures at every step, a reused session, cancellation.

#include <thread>

#include "mssql_fixture.h"

namespace pelk::db::mssql_testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The temporary file table is dropped if it is left over on the session, then created again on
// every call.
const std::string kFilesTable =
    "exec #1: IF OBJECT_ID('tempdb..#pelk_files') IS NOT NULL DROP TABLE #pelk_files; CREATE TABLE #pelk_files "
    "(name NVARCHAR(MAX), file_name NVARCHAR(MAX), file_mime NVARCHAR(MAX), file_content VARBINARY(MAX))";
// After the routine runs, the response headers and status are read back from the session context.
const std::string kResponse =
    "query #1: SELECT CAST(SESSION_CONTEXT(N'response.headers') AS NVARCHAR(MAX)) AS headers, "
    "CAST(SESSION_CONTEXT(N'response.status') AS NVARCHAR(4000)) AS status";

// A one-row reply to the read-back query, with nvarchar headers and status columns.
Reply response(Value headers, Value status) {
  return Reply::Rows({"headers", "status"}, {"nvarchar", "nvarchar"}, {{std::move(headers), std::move(status)}});
}

TEST_F(MssqlTest, ProcedureCallThroughTheSessionContext) {
  Open();
  // The status comes back as the text "201" and must be converted to the number 201.
  script->On("SESSION_CONTEXT(N'response.headers')", response(Value("{\"X-B\":\"2\"}"), Value("201")), 1);
  // Arguments go by name, so with x and z given, z's value reaches @z even though y is skipped.
  auto r = call(body("p", {Value("a"), Value(5)}, {"x", "z"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Result.IsNull());
  EXPECT_EQ(r->ResponseHeaders, "{\"X-B\":\"2\"}");
  EXPECT_EQ(r->ResponseCode, 201);
  // z's value reaches @z although @y is left out.
  EXPECT_THAT(script->TakeLog(), ElementsAre("begin #1", kPairs, kFilesTable,
                                             "exec #1: EXEC api.p @x = ?, @z = ? | 'a', 5", kResponse, "commit #1"));

  // A routine that sets no response values gives none.
  script->On("SESSION_CONTEXT(N'response.headers')", response(Value(), Value()), 1);
  // Null headers and status give an empty header string and no response code.
  r = call(body("p", {}, {}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ResponseHeaders, "");
  EXPECT_FALSE(r->ResponseCode);
  EXPECT_THAT(script->Log(), Contains("exec #1: EXEC api.p"));
}

// With this server version the call keeps its values in a #session_context temporary table instead
// of SESSION_CONTEXT. The request method, path and headers are inserted as three pairs in one
// statement, and a numeric status of 404 is accepted as well.
TEST_F(MssqlTest, OldServersUseTheSessionTable) {
  Open("12.0.6024.0");
  script->On("FROM #session_context WHERE", response(Value("{}"), Value(404)), 1);
  auto r = call(body("p", {Value(1)}, {"x"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ResponseHeaders, "{}");
  EXPECT_EQ(r->ResponseCode, 404);
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1",
                          "exec #1: IF OBJECT_ID('tempdb..#session_context') IS NOT NULL DROP TABLE #session_context; "
                          "CREATE TABLE #session_context (name NVARCHAR(256), value NVARCHAR(MAX))",
                          "exec #1: INSERT INTO #session_context (name, value) VALUES (?, ?), (?, ?), (?, ?) | "
                          "'request.method', 'POST', 'request.path', '/pelk/ms/rpc/p', 'request.headers', "
                          "'{\"X-A\":\"1\"}'",
                          kFilesTable, "exec #1: EXEC api.p @x = ? | 1",
                          "query #1: SELECT (SELECT TOP 1 value FROM #session_context WHERE name = "
                          "N'response.headers') AS headers, (SELECT TOP 1 value FROM #session_context WHERE name = "
                          "N'response.status') AS status",
                          "commit #1"));
}

// Each file is inserted as its own row, and its content is logged in hex: "hi" gives 0x6869 and
// the bytes 0 and 1 give 0x0001. The eight statements are begin, the pairs, the file table, two
// inserts, the call, the read-back and commit.
TEST_F(MssqlTest, UploadedFilesGoToTheSessionTable) {
  Open();
  std::vector<File> files = {{"doc", "a.txt", "text/plain", "hi"},
                             {"img", "b.png", "image/png", std::string("\0\1", 2)}};
  auto r = call(body("p", {Value(1)}, {"x"}, files));
  ASSERT_TRUE(r) << r.error().Text();
  auto log = script->TakeLog();
  // The procedure that lists the files was made at start-up, not here.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[2], kFilesTable);
  EXPECT_EQ(log[3],
            "exec #1: INSERT INTO #pelk_files (name, file_name, file_mime, file_content) VALUES (?, ?, ?, ?) | "
            "'doc', 'a.txt', 'text/plain', 0x6869");
  EXPECT_EQ(log[4],
            "exec #1: INSERT INTO #pelk_files (name, file_name, file_mime, file_content) VALUES (?, ?, ?, ?) | "
            "'img', 'b.png', 'image/png', 0x0001");
  EXPECT_EQ(log[5], "exec #1: EXEC api.p @x = ? | 1");
}

// Procedure arguments are named and sent in the order given, and a null value is written as a
// literal NULL instead of a placeholder. Function arguments are positional over parameters a, b
// and c, and any parameter not given becomes DEFAULT. Bind values follow placeholder order. With
// c="c" and b=2 the statement is (DEFAULT, ?, ?) with values 2, 'c'.
TEST_F(MssqlTest, ArgumentsReachTheParametersTheyWereGivenFor) {
  Open();
  struct Case {
    std::string routine;
    std::vector<Value> args;
    std::vector<std::string> pars;
    std::string want;  // the call statement as logged
  };
  const std::vector<Case> cases = {
      {"p", {Value(1), Value(3)}, {"x", "z"}, "exec #1: EXEC api.p @x = ?, @z = ? | 1, 3"},
      {"p", {Value(3), Value("b")}, {"z", "y"}, "exec #1: EXEC api.p @z = ?, @y = ? | 3, 'b'"},
      {"p", {Value(), Value(2)}, {"x", "z"}, "exec #1: EXEC api.p @x = NULL, @z = ? | 2"},
      {"p", {}, {}, "exec #1: EXEC api.p"},
      // A scalar function takes arguments by position: DEFAULT fills the gaps.
      {"f", {Value(1), Value("c")}, {"a", "c"}, "query #1: select api.f (?, DEFAULT, ?) | 1, 'c'"},
      {"f", {Value("c"), Value(2)}, {"c", "b"}, "query #1: select api.f (DEFAULT, ?, ?) | 2, 'c'"},
      {"f", {Value(Bytes{"\x01"}), Value()}, {"b", "a"}, "query #1: select api.f (NULL, ?, DEFAULT) | 0x01"},
      {"f", {}, {}, "query #1: select api.f (DEFAULT, DEFAULT, DEFAULT)"},
  };
  // Every function call in the table is answered with the scalar 7, so only the logged statement
  // is checked.
  script->On("select api.f", Reply::Scalar(Value(7), "int"));
  for (const Case& c : cases) {
    auto r = call(body(c.routine, c.args, c.pars));
    ASSERT_TRUE(r) << c.want << ": " << r.error().Text();
    EXPECT_THAT(script->TakeLog(), Contains(c.want));
  }
}

// A decimal result is passed through as a Decimal and a null scalar as null. A result with no rows
// fails with PELK005, and its cause is "no rows in result set".
TEST_F(MssqlTest, FunctionResultsAndTheirFailures) {
  Open();
  script->On("select api.f", Reply::Scalar(Value(Decimal{"12.50"}), "decimal"), 1);
  auto r = call(body("f", {Value(1)}, {"a"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Result, Value(Decimal{"12.50"}));

  script->On("select api.f", Reply::Scalar(Value(), "int"), 1);
  r = call(body("f", {}, {}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Result.IsNull());

  script->On("select api.f", Reply::Rows({""}, {"int"}, {}), 1);
  r = call(body("f", {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK005");
  EXPECT_THAT(r.error().Text(), HasSubstr("Error execute function \"f\""));
  EXPECT_EQ(causeOf(r.error()), "no rows in result set");
}

// Each case fails one step and expects that step's own code. The driver's DatabaseError must stay
// reachable, and the call must end in a rollback with no commit. The call includes a file so that
// the insert step is reached.
TEST_F(MssqlTest, EveryFailingStepRollsBackWithItsCode) {
  Open();
  struct Case {
    std::string fragment;
    std::string code;
  };
  const Error failure = DriverError("execute", "42000", 50000, "refused");
  const std::vector<Case> cases = {
      {"sp_set_session_context @key = ?", "PELK018"},
      {"CREATE TABLE #pelk_files", "PELK019"},
      {"INSERT INTO #pelk_files", "PELK020"},
      {"EXEC api.p", "PELK006"},
      {"SESSION_CONTEXT(N'response.headers')", "PELK021"},
  };
  for (const Case& c : cases) {
    script->On(c.fragment, Reply::Fail(failure), 1);
    // The single file makes sure the INSERT INTO #pelk_files step is reached.
    auto r = call(body("p", {Value(1)}, {"x"}, {{"doc", "a.txt", "text/plain", "hi"}}));
    ASSERT_FALSE(r) << c.fragment;
    EXPECT_EQ(codeOf(r.error()), c.code) << r.error().Text();
    EXPECT_NE(r.error().Find<misc::DatabaseError>(), nullptr);
    auto log = script->TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.back(), HasSubstr("rollback #1"));
    EXPECT_THAT(log, Not(Contains("commit #1")));
  }

  // A status that is not a number, and a failed commit (the driver's error).
  script->On("SESSION_CONTEXT(N'response.headers')", response(Value(), Value("soon")), 1);
  auto r = call(body("p", {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK022");
  // A failed commit carries no code of its own, only the driver's text. It is still followed by a
  // rollback.
  script->FailCommit(DriverError("commit", "40001", 1205, "deadlock victim"));
  r = call(body("p", {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "");
  EXPECT_THAT(r.error().Text(), HasSubstr("deadlock victim"));
  auto log = script->TakeLog();
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()), ElementsAre("commit #1", "rollback #1"));

  // The session table of old servers has its own code.
  db.reset();
  script = Script::New();
  Open("10.50.1600.1");
  script->On("CREATE TABLE #session_context", Reply::Fail(failure), 1);
  r = call(body("p", {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK030");
}

// The first call sets response values and uploads a file on the session. The second call on the
// same session must see neither of them.
TEST_F(MssqlTest, AReusedSessionStartsClean) {
  Open();
  script->On("SESSION_CONTEXT(N'response.headers')", response(Value("{\"X-Old\":\"1\"}"), Value(418)), 1);
  ASSERT_TRUE(call(body("p", {Value(1)}, {"x"}, {{"doc", "a.txt", "text/plain", "hi"}})));
  script->TakeLog();
  auto second = call(body("p", {Value(2)}, {"x"}));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->ResponseHeaders, "");
  EXPECT_FALSE(second->ResponseCode);
  // Same session; the earlier call's file table is dropped before it is made
  // again, and its response values are cleared before the routine runs.
  EXPECT_THAT(script->TakeLog(), ElementsAre("begin #1", kPairs, kFilesTable,
                                             "exec #1: EXEC api.p @x = ? | 2", kResponse, "commit #1"));
}

// A function returning VARRAY is refused with PELK016 and an AGGREGATE with PELK032. Both are
// refused before any statement is sent, so the log stays empty.
TEST_F(MssqlTest, RefusedRoutinesSendNothing) {
  Open();
  Routine varray{"v", "FUNCTION", "api", std::string("VARRAY"), {}};
  Routine odd{"o", "AGGREGATE", "api", std::nullopt, {}};
  RpcBody b;
  b.Routine = std::make_shared<const Routine>(varray);
  auto r = call(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK016");
  EXPECT_EQ(causeOf(r.error()), "function with return type = VARRAY are not available");
  b.Routine = std::make_shared<const Routine>(odd);
  r = call(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK032");
  EXPECT_THAT(script->TakeLog(), ElementsAre());
}

TEST_F(MssqlTest, ACancelledCallStopsAndRollsBack) {
  Open();
  // The call statement hangs until it is cancelled. A client thread requests the stop after 100
  // ms.
  script->On("EXEC api.p", Reply::Hang(), 1);
  std::stop_source cancel;
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.request_stop();
  });
  auto r = call(body("p", {Value(1)}, {"x"}), Context(cancel.get_token()));
  client.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().Text();
  auto log = script->TakeLog();
  // The cancel is issued on the running call and is followed by a rollback. After that the same
  // session still serves the next call.
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre("exec #1: EXEC api.p @x = ? | 1", "cancel #1", "rollback #1"));
  // The session serves the next call.
  EXPECT_TRUE(call(body("p", {Value(2)}, {"x"})));
}

}  // namespace
}  // namespace pelk::db::mssql_testing
