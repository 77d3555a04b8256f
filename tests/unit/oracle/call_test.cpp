// Oracle routine calls, checked statement by statement against the
// stand-in: named notation for subsets, every output kind and NULL, files,
// response values and their reset, restrictions, failures at every step,
// cancellation.

#include "oracle_fixture.h"

namespace pelk::db::oracle_testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kResponse =
    "query #1: SELECT PELK_VARIABLES.GET_CONFIG('response.headers') AS headers, "
    "PELK_VARIABLES.GET_CONFIG('response.status') AS status FROM DUAL";

Reply response(Value headers, Value status) {
  return Reply::Rows({"HEADERS", "STATUS"}, {"CLOB", "CLOB"}, {{std::move(headers), std::move(status)}});
}

TEST_F(OracleTest, ProcedureCallStoresThePairsAndReadsTheResponse) {
  Open();
  script->On("GET_CONFIG('response.headers')", response(Value("[{\"X-B\":\"2\"}]"), Value("201")), 1);
  auto r = call(body("p", {Value(5)}, {"A"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Result.IsNull());
  EXPECT_EQ(r->ResponseHeaders, "[{\"X-B\":\"2\"}]");
  EXPECT_EQ(r->ResponseCode, 201);
  // No files, no file statement; the response values of an earlier request
  // on this session are cleared before the routine runs.
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1", pairsLine(true), "exec #1: BEGIN \"API\".\"P\"(\"A\" => :1); END; | :1=5",
                          kResponse, "commit #1"));

  // The next request on the same session finds none when the routine sets none.
  script->On("GET_CONFIG('response.headers')", response(Value(), Value()), 1);
  r = call(body("p", {Value(6)}, {"A"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ResponseHeaders, "");
  EXPECT_FALSE(r->ResponseCode);
  EXPECT_THAT(script->TakeLog(), Contains(pairsLine(true)));
}

TEST_F(OracleTest, ArgumentsGoByNameSoSubsetsReachTheirOwnParameters) {
  Open();
  struct Case {
    std::string routine;
    std::vector<Value> args;
    std::vector<std::string> pars;
    size_t overload;
    std::string want;  // the call statement as logged
  };
  const std::vector<Case> cases = {
      {"F",
       {Value(1), Value("c")},
       {"A", "C"},
       0,
       "exec #1: BEGIN :result := TO_CHAR(\"API\".\"F\"(\"A\" => :2, \"C\" => :3), 'TM9', "
       "'NLS_NUMERIC_CHARACTERS=''.,'''); END; | :result=out text(128), :2=1, :3='c'"},
      {"F",
       {Value("c"), Value(2)},
       {"c", "b"},
       0,
       "exec #1: BEGIN :result := TO_CHAR(\"API\".\"F\"(\"C\" => :2, \"B\" => :3), 'TM9', "
       "'NLS_NUMERIC_CHARACTERS=''.,'''); END; | :result=out text(128), :2='c', :3=2"},
      {"F",
       {},
       {},
       0,
       "exec #1: BEGIN :result := TO_CHAR(\"API\".\"F\", 'TM9', 'NLS_NUMERIC_CHARACTERS=''.,'''); END; | "
       ":result=out text(128)"},
      // Unnamed arguments go first, by position.
      {"F",
       {Value(3), Value(1)},
       {"B", ""},
       0,
       "exec #1: BEGIN :result := TO_CHAR(\"API\".\"F\"(:3, \"B\" => :2), 'TM9', "
       "'NLS_NUMERIC_CHARACTERS=''.,'''); END; | :result=out text(128), :2=3, :3=1"},
      {"P",
       {Value("x"), Value()},
       {"C", "A"},
       1,
       "exec #1: BEGIN \"API\".\"P\"(\"C\" => :1, \"A\" => :2); END; | :1='x', :2=NULL"},
      {"P",
       {Value(4), Value(7)},
       {"B", "A"},
       0,
       "exec #1: BEGIN \"API\".\"P\"(\"B\" => :1, \"A\" => :2); END; | :1=4, :2=7"},
      // A form field with one value stands for that value.
      {"P", {Value(List{Value("9")})}, {"A"}, 0, "exec #1: BEGIN \"API\".\"P\"(\"A\" => :1); END; | :1='9'"},
      {"INOUTP", {Value(1)}, {"R"}, 0, "exec #1: BEGIN \"API\".\"INOUTP\"(\"R\" => :1); END; | :1=1"},
  };
  script->On("\"API\".\"F\"", Reply::Outputs({Value("7")}));
  for (const Case& c : cases) {
    auto r = call(body(c.routine, c.args, c.pars, {}, c.overload));
    ASSERT_TRUE(r) << c.want << ": " << r.error().Text();
    EXPECT_THAT(script->TakeLog(), Contains(c.want));
  }

  // Several values of one form field cannot be one argument.
  auto r = call(body("P", {Value(List{Value("1"), Value("2")})}, {"A"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK003");
  EXPECT_THAT(script->TakeLog(), ElementsAre());
}

TEST_F(OracleTest, EveryResultKindAndNull) {
  Open();
  struct Case {
    std::string ret;
    std::string bind;  // the output bind as logged
    Value out, want;
  };
  const TimePoint day{1709251200, 0, 0};
  const std::vector<Case> cases = {
      {"NUMBER", "out text(128)", Value("12345678901234567890"), Value(Decimal{"12345678901234567890"})},
      {"NUMBER", "out text(128)", Value("-.25"), Value(Decimal{"-0.25"})},
      {"NUMBER", "out text(128)", Value(".5"), Value(Decimal{"0.5"})},
      {"NUMBER", "out text(128)", Value("1.5E+100"), Value(Decimal{"1.5E+100"})},
      {"FLOAT", "out text(128)", Value("3.25"), Value(Decimal{"3.25"})},
      {"INTEGER", "out text(128)", Value("42"), Value(42)},
      {"INTEGER", "out text(128)", Value("123456789012345678901"), Value(Decimal{"123456789012345678901"})},
      {"BINARY_FLOAT", "out number", Value(static_cast<double>(0.1f)), Value(0.1)},
      {"BINARY_DOUBLE", "out number", Value(0.1), Value(0.1)},
      {"DATE", "out time", Value(day), Value(day)},
      {"TIMESTAMP", "out time", Value(day), Value(day)},
      {"TIMESTAMP WITH TIME ZONE", "out time", Value(day), Value(day)},
      {"CLOB", "out clob", Value("long text"), Value("long text")},
      {"NCLOB", "out clob", Value("ü"), Value("ü")},
      {"BLOB", "out blob", Value(Bytes{"\x01\x02"}), Value(Bytes{"\x01\x02"})},
      {"RAW", "out blob", Value(Bytes{"\xff"}), Value(Bytes{"\xff"})},
      {"VARCHAR2", "out text(4000)", Value("hi"), Value("hi")},
      {"CHAR", "out text(4000)", Value("y"), Value("y")},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<const Routine>(Routine{"FX", "FUNCTION", "API", c.ret, {}});
    RpcBody b;
    b.Routine = f;
    for (bool null : {false, true}) {
      script->On("\"API\".\"FX\"", Reply::Outputs({null ? Value() : c.out}), 1);
      auto r = call(b);
      ASSERT_TRUE(r) << c.ret << ": " << r.error().Text();
      // A NULL result is no result, whatever its kind.
      EXPECT_EQ(r->Result, null ? Value() : c.want) << c.ret;
      auto log = script->TakeLog();
      ASSERT_EQ(log.size(), 5u);
      EXPECT_THAT(log[2], HasSubstr("| :result=" + c.bind)) << c.ret;
    }
  }

  // A number text that is not one fails the call.
  auto f = std::make_shared<const Routine>(Routine{"FX", "FUNCTION", "API", std::string("NUMBER"), {}});
  RpcBody b;
  b.Routine = f;
  script->On("\"API\".\"FX\"", Reply::Outputs({Value("1,5")}), 1);
  auto r = call(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK005");
  EXPECT_THAT(r.error().Text(), HasSubstr("Error execute function \"FX\""));
  EXPECT_THAT(script->TakeLog().back(), "rollback #1");
}

TEST_F(OracleTest, UploadedFilesGoToTheTemporaryTable) {
  Open();
  std::vector<File> files = {{"doc", "a.txt", "text/plain", "hi"},
                             {"img", "b.png", "image/png", std::string("\0\1", 2)}};
  auto r = call(body("p", {Value(1)}, {"A"}, files));
  ASSERT_TRUE(r) << r.error().Text();
  auto log = script->TakeLog();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[2],
            "exec #1: INSERT INTO PELK_FILES(name,file_name,file_mime,file_content) VALUES(:1,:2,:3,:4) | "
            ":1='doc', :2='a.txt', :3='text/plain', :4=0x6869");
  EXPECT_EQ(log[3],
            "exec #1: INSERT INTO PELK_FILES(name,file_name,file_mime,file_content) VALUES(:1,:2,:3,:4) | "
            ":1='img', :2='b.png', :3='image/png', :4=0x0001");
  EXPECT_EQ(log[4], "exec #1: BEGIN \"API\".\"P\"(\"A\" => :1); END; | :1=1");
}

TEST_F(OracleTest, RefusedRoutinesSendNothing) {
  Open();
  struct Case {
    RoutinePtr routine;
    std::string code, cause;
  };
  const std::vector<Case> cases = {
      {std::make_shared<const Routine>(Routine{"V", "FUNCTION", "API", std::string("VARRAY"), {}}), "PELK016",
       "function with return type = VARRAY are not available"},
      {db->GetProceduresByName("OUTP").value().front(), "PELK016",
       "procedures with OUT type parameters are not available"},
      {std::make_shared<const Routine>(Routine{"T", "TRIGGER", "API", std::nullopt, {}}), "PELK032", ""},
  };
  for (const Case& c : cases) {
    RpcBody b;
    b.Routine = c.routine;
    auto r = call(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code);
    if (!c.cause.empty()) {
      EXPECT_EQ(causeOf(r.error()), c.cause);
    }
  }
  EXPECT_THAT(script->TakeLog(), ElementsAre());
}

TEST_F(OracleTest, EveryFailingStepRollsBackWithItsCode) {
  Open();
  struct Case {
    std::string fragment;
    std::string routine, code;
  };
  const Error failure = oraError(6550, "PLS-00306: wrong number or types of arguments");
  const std::vector<Case> cases = {
      {"PELK_VARIABLES.SET_CONFIG(:1, :2)", "P", "PELK018"},
      {"INSERT INTO PELK_FILES", "P", "PELK020"},
      {"BEGIN \"API\".\"P\"", "P", "PELK006"},
      {"\"API\".\"F\"", "F", "PELK005"},
      {"GET_CONFIG('response.headers')", "P", "PELK021"},
  };
  for (const Case& c : cases) {
    script->On(c.fragment, Reply::Fail(failure), 1);
    auto r = call(body(c.routine, {Value(1)}, {"A"}, {{"doc", "a.txt", "text/plain", "hi"}}));
    ASSERT_FALSE(r) << c.fragment;
    EXPECT_EQ(codeOf(r.error()), c.code) << r.error().Text();
    EXPECT_NE(r.error().Find<misc::DatabaseError>(), nullptr);
    auto log = script->TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "rollback #1");
    EXPECT_THAT(log, Not(Contains("commit #1")));
  }

  // A status that is not a number.
  script->On("GET_CONFIG('response.headers')", response(Value(), Value("soon")), 1);
  auto r = call(body("P", {Value(1)}, {"A"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK022");
  EXPECT_EQ(script->TakeLog().back(), "rollback #1");

  // A failed commit is the driver's error.
  script->FailCommit(oraError(2091, "transaction rolled back"));
  r = call(body("P", {Value(1)}, {"A"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "");
  EXPECT_THAT(r.error().Text(), HasSubstr("transaction rolled back"));
  auto log = script->TakeLog();
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()), ElementsAre("commit #1", "rollback #1"));

  // No session: the transaction cannot start.
  std::stop_source cancelled;
  cancelled.request_stop();
  r = call(body("P", {Value(1)}, {"A"}), Context(cancelled.get_token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK017");

  // An application error raised by the routine is the routine's failure.
  script->On("BEGIN \"API\".\"P\"", Reply::Fail(oraError(20001, "not today")), 1);
  r = call(body("P", {Value(1)}, {"A"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK006");
}

TEST_F(OracleTest, ACancelledCallStopsAndRollsBack) {
  Open();
  script->On("BEGIN \"API\".\"P\"", Reply::Hang(), 1);
  std::stop_source cancel;
  auto client = cancelSoon(cancel);
  auto r = call(body("P", {Value(1)}, {"A"}), Context(cancel.get_token()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().Text();
  auto log = script->TakeLog();
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre("exec #1: BEGIN \"API\".\"P\"(\"A\" => :1); END; | :1=1", "cancel #1", "rollback #1"));
  // The session serves the next call.
  EXPECT_TRUE(call(body("P", {Value(2)}, {"A"})));
}

}  // namespace
}  // namespace pelk::db::oracle_testing
