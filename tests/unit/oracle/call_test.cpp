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
using ::testing::StartsWith;

// The exact logged text of the query that reads the response values. Its substr(17) drops the 17
// characters of "query #1: SELECT ", so the LOB test can put the result column in front of the
// same two columns.
const std::string kResponse =
    "query #1: SELECT PELK_VARIABLES.GET_CONFIG('response.headers') AS headers, "
    "PELK_VARIABLES.GET_CONFIG('response.status') AS status FROM DUAL";

// Builds the one-row reply for that query, with HEADERS and STATUS both typed CLOB. Passing
// Value() in either place makes that column NULL.
Reply response(Value headers, Value status) {
  return Reply::Rows({"HEADERS", "STATUS"}, {"CLOB", "CLOB"}, {{std::move(headers), std::move(status)}});
}

// A procedure call logs exactly five statements: begin, the pairs statement, the call, the
// response query and commit. The tests below that check log.size() == 5 rely on this shape.
TEST_F(OracleTest, ProcedureCallStoresThePairsAndReadsTheResponse) {
  Open();
  // Only the call's response query is answered. The trailing 1 limits the reply to one matching
  // statement, so the second call below gets a reply of its own.
  script->On("GET_CONFIG('response.headers')", response(Value("[{\"X-B\":\"2\"}]"), Value("201")), 1);
  // The lower-case name "p" still resolves to the catalogue's P, and the statement quotes the
  // schema and routine in upper case. A procedure has no result bind, so the one argument is :1.
  auto r = call(body("p", {Value(5)}, {"A"}));
  ASSERT_TRUE(r) << r.error().Text();
  // A procedure never fills Result, even when it sets response values.
  EXPECT_TRUE(r->Result.IsNull());
  EXPECT_EQ(r->ResponseHeaders, "[{\"X-B\":\"2\"}]");
  // The status column arrives as the text "201" and is parsed into the integer 201.
  EXPECT_EQ(r->ResponseCode, 201);
  // No files, no file statement; the response values of an earlier request
  // on this session are cleared before the routine runs.
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1", pairsLine(), "exec #1: BEGIN \"API\".\"P\"(\"A\" => :1); END; | :1=5",
                          kResponse, "commit #1"));

  // The next request on the same session finds none when the routine sets none.
  script->On("GET_CONFIG('response.headers')", response(Value(), Value()), 1);
  // The pairs statement also sets both response values to NULL. So a routine that sets neither
  // yields the NULL reply here, not the earlier 201.
  r = call(body("p", {Value(6)}, {"A"}));
  ASSERT_TRUE(r) << r.error().Text();
  // A NULL headers column becomes an empty string, and a NULL status leaves ResponseCode false.
  EXPECT_EQ(r->ResponseHeaders, "");
  EXPECT_FALSE(r->ResponseCode);
  // The pairs statement runs on every request, which is what clears the previous request's
  // response values.
  EXPECT_THAT(script->TakeLog(), Contains(pairsLine()));
}

// Every argument is bound by its parameter name, so any subset and any order of parameters reaches
// the intended slots.
TEST_F(OracleTest, ArgumentsGoByNameSoSubsetsReachTheirOwnParameters) {
  Open();
  struct Case {
    std::string routine;
    std::vector<Value> args;
    std::vector<std::string> pars;
    // The index of the overload within the routine's list of same-named routines.
    size_t overload;
    std::string want;  // the call statement as logged
  };
  // A function's :result takes the first bind, so its arguments start at :2. For F(A, C) the binds
  // are :2=1 and :3='c'. In the unnamed case, B's value 3 is :2 and the unnamed value 1 is :3, yet
  // :3 is written first, by position. TO_CHAR with 'TM9' and '.,' fetches the NUMBER result as
  // text of up to 128 characters.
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
      // An IN OUT argument is bound both ways.
      {"INOUTP", {Value(1)}, {"R"}, 0, "exec #1: BEGIN \"API\".\"INOUTP\"(\"R\" => :1); END; | :1=in out decimal 1"},
  };
  // These replies have no use limit, so every call of F and INOUTP in the loop receives them.
  script->On("\"API\".\"F\"", Reply::Outputs({Value("7")}));
  script->On("\"API\".\"INOUTP\"", Reply::Outputs({Value(Decimal{"2"})}));
  for (const Case& c : cases) {
    // No files are passed, and c.overload picks P's second overload for the C/A case.
    auto r = call(body(c.routine, c.args, c.pars, {}, c.overload));
    ASSERT_TRUE(r) << c.want << ": " << r.error().Text();
    // Contains is used because the begin, pairs, response and commit lines are the same for every
    // case.
    EXPECT_THAT(script->TakeLog(), Contains(c.want));
  }

  // Several values of one form field cannot be one argument.
  auto r = call(body("P", {Value(List{Value("1"), Value("2")})}, {"A"}));
  ASSERT_FALSE(r);
  // It fails with PELK003.
  EXPECT_EQ(codeOf(r.error()), "PELK003");
  // The empty log shows the refusal happens before the transaction begins.
  EXPECT_THAT(script->TakeLog(), ElementsAre());
}

// Each return type maps to an output bind kind and a conversion of the fetched value. Each kind is
// checked with a value and then with NULL.
TEST_F(OracleTest, EveryResultKindAndNull) {
  Open();
  struct Case {
    std::string ret;
    // The bind as it appears in the logged statement after ":result=".
    std::string bind;  // the output bind as logged
    Value out, want;
  };
  // Any time point works here. The same value must come back unchanged for DATE, TIMESTAMP and
  // TIMESTAMP WITH TIME ZONE.
  const TimePoint day{1709251200, 0, 0};
  // NUMBER and FLOAT text becomes Decimal, keeping all digits and the exponent. A leading "."
  // gains a zero, as in "-.25" to -0.25. INTEGER text becomes an integer when it fits, as with 42;
  // a 21-digit value stays a Decimal. BINARY_FLOAT must yield the double 0.1 from the widened
  // float, not the widened value. Character types bind with room for 32767; NVARCHAR2 gets 16383,
  // which is 32767 halved and rounded down.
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
      // PL/SQL returns up to 32 767 bytes of text and RAW.
      {"RAW", "out blob(32767)", Value(Bytes{"\xff"}), Value(Bytes{"\xff"})},
      {"VARCHAR2", "varchar out text(32767)", Value("hi"), Value("hi")},
      {"CHAR", "varchar out text(32767)", Value("y"), Value("y")},
      {"NVARCHAR2", "out text(16383)", Value("ü"), Value("ü")},
  };
  for (const Case& c : cases) {
    // The fields are name, kind, schema, return type and parameters. A fresh function with no
    // parameters is built for each return type.
    auto f = std::make_shared<const Routine>(Routine{"FX", "FUNCTION", "API", c.ret, {}});
    RpcBody b;
    b.Routine = f;
    for (bool null : {false, true}) {
      // One-use output reply for this pass, either the case's value or NULL.
      script->On("\"API\".\"FX\"", Reply::Outputs({null ? Value() : c.out}), 1);
      auto r = call(b);
      ASSERT_TRUE(r) << c.ret << ": " << r.error().Text();
      // A NULL result is no result, whatever its kind.
      EXPECT_EQ(r->Result, null ? Value() : c.want) << c.ret;
      auto log = script->TakeLog();
      // Begin, pairs, call, response query and commit, so log[2] is the call statement.
      ASSERT_EQ(log.size(), 5u);
      EXPECT_THAT(log[2], HasSubstr("| :result=" + c.bind)) << c.ret;
    }
  }

  // A number text that is not one fails the call.
  auto f = std::make_shared<const Routine>(Routine{"FX", "FUNCTION", "API", std::string("NUMBER"), {}});
  // A NUMBER function whose text result cannot be parsed.
  RpcBody b;
  b.Routine = f;
  // "1,5" uses a comma as the decimal mark. TO_CHAR forces "." as that mark, so this text is not
  // read as a number.
  script->On("\"API\".\"FX\"", Reply::Outputs({Value("1,5")}), 1);
  auto r = call(b);
  ASSERT_FALSE(r);
  // A failure of conversion is reported with the function-call code PELK005, and the transaction
  // is rolled back.
  EXPECT_EQ(codeOf(r.error()), "PELK005");
  EXPECT_THAT(r.error().Text(), HasSubstr("Error execute function \"FX\""));
  EXPECT_THAT(script->TakeLog().back(), "rollback #1");
}

// LOB results are not returned through a bind. The call stores them in a package variable, and a
// single query then reads that variable together with the two response values.
TEST_F(OracleTest, LobResultsComeBackWholeThroughSql) {
  Open();
  struct Case {
    std::string ret, slot, take;
    Value out;
  };
  // Far beyond what a PL/SQL bind carries.
  const std::string text(100000, 'x');
  // Both values are 100000 long, well past the 32767 limit shown for PL/SQL text and RAW binds.
  const std::string bytes(100000, '\x01');
  // CLOB and NCLOB share the g_clob slot and TAKE_CLOB; BLOB uses g_blob and TAKE_BLOB.
  const std::vector<Case> cases = {
      {"CLOB", "g_clob", "TAKE_CLOB", Value(text)},
      {"NCLOB", "g_clob", "TAKE_CLOB", Value(text)},
      {"BLOB", "g_blob", "TAKE_BLOB", Value(Bytes{bytes})},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<const Routine>(Routine{"FX", "FUNCTION", "API", c.ret, {}});
    RpcBody b;
    b.Routine = f;
    for (bool null : {false, true}) {
      // The reply is matched on the TAKE_ query. Its single row supplies the result, "[]" headers
      // and status 201 at once.
      script->On(c.take, Reply::Rows({"RESULT", "HEADERS", "STATUS"}, {c.ret, "CLOB", "CLOB"},
                                     {{null ? Value() : c.out, Value("[]"), Value("201")}}),
                 1);
      auto r = call(b);
      ASSERT_TRUE(r) << c.ret << ": " << r.error().Text();
      EXPECT_EQ(r->Result, null ? Value() : c.out) << c.ret;
      EXPECT_EQ(r->ResponseHeaders, "[]");
      EXPECT_EQ(r->ResponseCode, 201);
      // No separate response query is sent, because the combined query replaces it. The call line
      // has no " | " part, as the function takes no arguments.
      EXPECT_THAT(script->TakeLog(),
                  ElementsAre("begin #1", pairsLine(),
                              "exec #1: BEGIN PELK_VARIABLES." + c.slot + " := \"API\".\"FX\"; END;",
                              "query #1: SELECT PELK_VARIABLES." + c.take + " AS result, " + kResponse.substr(17),
                              "commit #1"));
    }
  }
}

// Values too long for one bind are built into temporary LOBs inside the call's block, one appended
// piece per bind.
TEST_F(OracleTest, LongValuesReachLobParametersPieceByPiece) {
  Open();
  // The fields are name, kind, schema, no return type, then parameters given as name, type,
  // position, two flags and mode.
  auto routine = std::make_shared<const Routine>(Routine{"PUT",
                                                         "PROCEDURE",
                                                         "API",
                                                         std::nullopt,
                                                         {Parameter{"C", "CLOB", 1, false, false, "IN"},
                                                          Parameter{"B", "BLOB", 2, false, false, "IN"},
                                                          Parameter{"S", "VARCHAR2", 3, false, false, "IN"}}});
  // Text of two- and four-byte characters: pieces end between them.
  std::string text;
  while (text.size() < 40000) text += "\xc3\xa9\xf0\x9f\x98\x80";
  // The values cycle through 0..250, so zero bytes occur and the pattern does not line up with the
  // piece size. 70000 = 32000 + 32000 + 6000, which gives two full WRITEAPPEND pieces and a final
  // 6000-byte one.
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  RpcBody b;
  b.Routine = routine;
  // "short" is small enough to stay a plain bind to S.
  b.Args = {Value(text), Value(Bytes{bytes}), Value("short")};
  b.Pars = {"C", "B", "S"};
  auto r = call(b);
  ASSERT_TRUE(r) << r.error().Text();
  const std::vector<std::string> log = script->Log();
  ASSERT_EQ(log.size(), 5u);
  const std::string& sql = log[2];
  // The CLOB is filled with APPEND(TO_CLOB(:n)), one bind per text piece.
  EXPECT_THAT(sql, StartsWith("exec #1: DECLARE pelk_lob1 CLOB; pelk_lob2 BLOB; BEGIN DBMS_LOB.CREATETEMPORARY("
                              "pelk_lob1, TRUE); DBMS_LOB.APPEND(pelk_lob1, TO_CLOB(:1));"));
  // The BLOB is filled with WRITEAPPEND, which states each piece's length.
  EXPECT_THAT(sql, HasSubstr("DBMS_LOB.CREATETEMPORARY(pelk_lob2, TRUE); DBMS_LOB.WRITEAPPEND(pelk_lob2, 32000, :"));
  EXPECT_THAT(sql, HasSubstr("DBMS_LOB.WRITEAPPEND(pelk_lob2, 6000, :"));
  // The routine then receives the LOB variables by name, while S keeps a bind.
  EXPECT_THAT(sql, HasSubstr(" \"API\".\"PUT\"(\"C\" => pelk_lob1, \"B\" => pelk_lob2, \"S\" => :"));
  // The pieces put back together are the values; none passes a PL/SQL bind's limit.
  auto binds = script->Binds(2);
  std::string text_back, bytes_back;
  for (const odbc::Bind& bind : binds) {
    // Skipping "short" leaves only the CLOB pieces, so concatenating them in order rebuilds the
    // text.
    if (bind.value.IsString() && bind.value.AsString() != "short") {
      EXPECT_LE(bind.value.AsString().size(), 32767u);
      text_back += bind.value.AsString();
    }
    if (bind.value.IsBytes()) {
      EXPECT_LE(bind.value.AsBytes().data.size(), 32000u);
      bytes_back += bind.value.AsBytes().data;
    }
  }
  // Nothing is lost or reordered between the pieces.
  EXPECT_TRUE(text_back == text);
  EXPECT_TRUE(bytes_back == bytes);
}

// IN/OUT parameters are bound both ways, except the CLOB, which goes in through a temporary LOB.
TEST_F(OracleTest, InOutArgumentsAreBoundBothWays) {
  Open();
  auto routine = std::make_shared<const Routine>(Routine{"IO",
                                                         "PROCEDURE",
                                                         "API",
                                                         std::nullopt,
                                                         {Parameter{"N", "NUMBER", 1, false, false, "IN/OUT"},
                                                          Parameter{"S", "VARCHAR2", 2, false, false, "IN/OUT"},
                                                          Parameter{"W", "NVARCHAR2", 3, false, false, "IN/OUT"},
                                                          Parameter{"D", "DATE", 4, false, false, "IN/OUT"},
                                                          Parameter{"C", "CLOB", 5, false, false, "IN/OUT"}}});
  RpcBody b;
  b.Routine = routine;
  // The value 12.50 keeps its scale in the log ("dec 12.50"), and the NULL date is bound as "in
  // out time NULL".
  b.Args = {Value(Decimal{"12.50"}), Value("abc"), Value("ü"), Value(), Value("text")};
  b.Pars = {"N", "S", "W", "D", "C"};
  // What comes back is not the call's result: a procedure answers with its response values.
  script->On("\"API\".\"IO\"", Reply::Outputs({Value(Decimal{"13"}), Value("abcd"), Value("ü"), Value()}), 1);
  auto r = call(b);
  ASSERT_TRUE(r) << r.error().Text();
  // The values returned for the IN/OUT parameters are not turned into a result.
  EXPECT_TRUE(r->Result.IsNull());
  EXPECT_THAT(script->Log(),
              Contains("exec #1: DECLARE pelk_lob1 CLOB; BEGIN DBMS_LOB.CREATETEMPORARY(pelk_lob1, TRUE); "
                       "DBMS_LOB.APPEND(pelk_lob1, TO_CLOB(:5)); \"API\".\"IO\"(\"N\" => :1, \"S\" => :2, \"W\" => "
                       ":3, \"D\" => :4, \"C\" => pelk_lob1); END; | :1=in out decimal dec 12.50, :2=varchar in out "
                       "text(32767) 'abc', :3=in out text(16383) 'ü', :4=in out time NULL, :5='text'"));
}

// A pair value over the bind limit goes through a temporary LOB. A package-state error on the
// pairs statement is retried once.
TEST_F(OracleTest, PairsOfAnySizeAndADiscardedPackageState) {
  Open();
  // A session whose package state was discarded by a newer instance's
  // start-up tries once more, on the new package.
  script->On("PELK_VARIABLES.SET_CONFIG(:1, :2)",
             Reply::Fail(oraError(4068, "existing state of packages has been discarded")), 1);
  // The value at index 2 is 11 + 40000 + 2 = 40013 characters long.
  Pairs pairs = requestPairs();
  pairs[2].Value = "{\"Cookie\":\"" + std::string(40000, 'c') + "\"}";
  auto r = db->ExecuteRequest(Context::Background(), pairs, body("P", {Value(1)}, {"A"}));
  ASSERT_TRUE(r) << r.error().Text();
  auto log = script->TakeLog();
  // The lines are begin, the failed pairs statement, its retry, the call, the response query and
  // commit. The equality shows the retry sends the same statement with the same binds.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_TRUE(log[1] == log[2]);
  // The bind section after " | " is cut off to compare only the SQL text.
  const std::string sql = log[1].substr(0, log[1].find(" | "));
  // The first two pairs use :1..:4. The long pair's name is :5, and its value is pelk_lob1 built
  // from the six pieces :6..:11. The block ends by resetting both response values to NULL.
  EXPECT_EQ(sql,
            "exec #1: DECLARE pelk_lob1 CLOB; BEGIN PELK_VARIABLES.SET_CONFIG(:1, :2); PELK_VARIABLES.SET_CONFIG(:3, "
            ":4); DBMS_LOB.CREATETEMPORARY(pelk_lob1, TRUE); DBMS_LOB.APPEND(pelk_lob1, TO_CLOB(:6)); "
            "DBMS_LOB.APPEND(pelk_lob1, TO_CLOB(:7)); DBMS_LOB.APPEND(pelk_lob1, TO_CLOB(:8)); DBMS_LOB.APPEND("
            "pelk_lob1, TO_CLOB(:9)); DBMS_LOB.APPEND(pelk_lob1, TO_CLOB(:10)); DBMS_LOB.APPEND(pelk_lob1, "
            "TO_CLOB(:11)); PELK_VARIABLES.SET_CONFIG(:5, pelk_lob1); PELK_VARIABLES.SET_CONFIG('response.headers', "
            "NULL); PELK_VARIABLES.SET_CONFIG('response.status', NULL); END;");
  EXPECT_EQ(log[3], "exec #1: BEGIN \"API\".\"P\"(\"A\" => :1); END; | :1=1");
}

// Each uploaded file is inserted into PELK_FILES, one INSERT per file in the given order, before
// the routine runs. The content is bound as bytes.
TEST_F(OracleTest, UploadedFilesGoToTheTemporaryTable) {
  Open();
  std::vector<File> files = {{"doc", "a.txt", "text/plain", "hi"},
                             {"img", "b.png", "image/png", std::string("\0\1", 2)}};
  auto r = call(body("p", {Value(1)}, {"A"}, files));
  ASSERT_TRUE(r) << r.error().Text();
  auto log = script->TakeLog();
  // Begin, pairs, two inserts, the call, the response query and commit.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[2],
            "exec #1: INSERT INTO PELK_FILES(name,file_name,file_mime,file_content) VALUES(:1,:2,:3,:4) | "
            ":1='doc', :2='a.txt', :3='text/plain', :4=0x6869");
  EXPECT_EQ(log[3],
            "exec #1: INSERT INTO PELK_FILES(name,file_name,file_mime,file_content) VALUES(:1,:2,:3,:4) | "
            ":1='img', :2='b.png', :3='image/png', :4=0x0001");
  EXPECT_EQ(log[4], "exec #1: BEGIN \"API\".\"P\"(\"A\" => :1); END; | :1=1");
}

// Routines of an unsupported kind are refused before any statement is sent.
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
  // Not even a begin is logged for any of the three cases.
  EXPECT_THAT(script->TakeLog(), ElementsAre());
}

// Each step of a call maps a database failure to its own code. The DatabaseError stays reachable
// in the error, and the call ends with a rollback and no commit.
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
    // One file is passed so that the INSERT step runs and can fail.
    auto r = call(body(c.routine, {Value(1)}, {"A"}, {{"doc", "a.txt", "text/plain", "hi"}}));
    ASSERT_FALSE(r) << c.fragment;
    EXPECT_EQ(codeOf(r.error()), c.code) << r.error().Text();
    // The driver's error is kept inside the returned error.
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
  // Stopped before the call, so no session is obtained and the result is PELK017.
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

// A call that hangs is cancelled on its session, then rolled back, and the session stays usable.
TEST_F(OracleTest, ACancelledCallStopsAndRollsBack) {
  Open();
  // This statement hangs until it is cancelled.
  script->On("BEGIN \"API\".\"P\"", Reply::Hang(), 1);
  std::stop_source cancel;
  // cancelSoon signals the stop source while the call is waiting.
  auto client = cancelSoon(cancel);
  auto r = call(body("P", {Value(1)}, {"A"}), Context(cancel.get_token()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().Text();
  auto log = script->TakeLog();
  // The cancel follows the hung call and comes before the rollback.
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre("exec #1: BEGIN \"API\".\"P\"(\"A\" => :1); END; | :1=1", "cancel #1", "rollback #1"));
  // The session serves the next call.
  EXPECT_TRUE(call(body("P", {Value(2)}, {"A"})));
}

}  // namespace
}  // namespace pelk::db::oracle_testing
