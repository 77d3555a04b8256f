// Oracle DML against the stand-in: header pairs and validation functions in
// every transaction, values bound by their column's type, inserts row by
// row, user errors in each error mode, rollback on every failing step.

#include "config/config.h"
#include "oracle_fixture.h"

namespace pelk::db::oracle_testing {
namespace {

using odbc::standin::RowRecorder;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The column-type lookup the adapter logs for an unqualified table: the name is passed upper-cased
// as :1, and the tests expect it once per table until the cache is reloaded.
const std::string kOrdersColumns =
    "query #1: SELECT COLUMN_NAME, DATA_TYPE FROM USER_TAB_COLUMNS WHERE TABLE_NAME = :1 | :1='ORDERS'";

// Builds a DML or select Statement that carries requestPairs(), so every transaction logs
// pairsLine() after begin; names gives one column per argument in the same order, so ten arguments
// over five names make two rows, and a writer is passed only for selects.
Statement statement(std::string table, std::string query, std::vector<Value> args, std::vector<std::string> names = {},
                    exporter::RowWriter* w = nullptr) {
  Statement st;
  st.HeaderPairs = requestPairs();
  st.Table = std::move(table);
  st.Query = std::move(query);
  st.Args = std::move(args);
  st.ParamNames = std::move(names);
  st.Writer = w;
  return st;
}

// Dictionary answer for ORDERS whose six types each take a different binding path: NUMBER, DATE,
// zoned and unzoned TIMESTAMP, VARCHAR2 and NVARCHAR2.
Reply ordersColumns() {
  return Reply::Rows({"COLUMN_NAME", "DATA_TYPE"}, {"VARCHAR2", "VARCHAR2"},
                     {{Value("ID"), Value("NUMBER")},
                      {Value("CREATED"), Value("DATE")},
                      {Value("STAMP"), Value("TIMESTAMP(6)")},
                      {Value("UPDATED_AT"), Value("TIMESTAMP(6) WITH TIME ZONE")},
                      {Value("CODE"), Value("VARCHAR2")},
                      {Value("PHONE"), Value("NVARCHAR2")}});
}

TEST_F(OracleTest, SelectRunsWithThePairsInATransaction) {
  Open();
  // NUMBER cells arrive as exact decimal texts and the NULL cells as empty values; the recorder's
  // rows are then expected to equal Value(1.0) and Value(2.5) for the texts "1" and "2.5".
  script->On("from orders", Reply::Rows({"ID", "NAME", "CREATED"}, {"NUMBER", "VARCHAR2", "DATE"},
                                        {{Value(Decimal{"1"}), Value("a"), Value(TimePoint{86400, 0, 0})},
                                         {Value(Decimal{"2.5"}), Value(), Value()}}));
  RowRecorder w;
  auto st =
      db->SelectQuery(Context::Background(),
                      statement("orders", "select * from orders where id > :1 order by id fetch first 5 rows only",
                                {Value(0.0)}, {"id"}, &w));
  // Streaming the error text makes a failed assertion show the adapter's reason rather than only
  // false.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(w.types, ElementsAre("NUMBER", "VARCHAR2", "DATE"));
  ASSERT_EQ(w.rows.size(), 2u);
  EXPECT_THAT(w.rows[0], ElementsAre(Value(1.0), Value("a"), Value(TimePoint{86400, 0, 0})));
  EXPECT_THAT(w.rows[1], ElementsAre(Value(2.5), Value(), Value()));
  // No text value, so no column types are read; the pairs are stored and
  // an earlier request's response values cleared.
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1", pairsLine(),
                          "query #1: select * from orders where id > :1 order by id fetch first 5 rows only | :1=0",
                          "commit #1"));
}

TEST_F(OracleTest, ValuesAreBoundInTheirColumnsTypes) {
  Open();
  script->On("FROM USER_TAB_COLUMNS", ordersColumns());
  // One INSERT per row (Oracle before 23ai has no multi-row VALUES), the
  // rows together in one PL/SQL block that counts them.
  const std::string sql = "insert into orders (code, created, id, phone, updated_at) values (:1, :2, :3, :4, :5)";
  // The single out value 2 is what the block's :pelk_rows returns, and it becomes the count
  // checked below; the trailing 1 lets the rule answer once.
  script->On("insert into orders", Reply::Outputs({Value(2.0)}), 1);
  // Two rows of five. Traced through the log: "2024" in VARCHAR2 CODE stays text, "17" in NUMBER
  // ID becomes dec 17, and the DATE 02:00 at +03:00 becomes 2024-02-29 23:00:00 in UTC. UPDATED_AT
  // keeps +03:00, while the second row's unzoned "10:00:00.5" gets +00:00. Both NULLs are written
  // as literals and not bound, so the second row's binds renumber to :6..:8.
  auto n = db->InsertQuery(
      Context::Background(),
      statement("orders", sql,
                {Value("2024"), Value("2024-03-01T02:00:00+03:00"), Value("17"), Value("5551234567"),
                 Value("2024-03-01T10:00:00+03:00"),
                 Value("x"), Value(), Value("12345678901234.56789"), Value(), Value("2024-03-01 10:00:00.5")},
                {"code", "created", "id", "phone", "updated_at", "code", "created", "id", "phone", "updated_at"}));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  // A DATE is compared as a DATE (its index serves) and takes the instant
  // in UTC, a zoned timestamp keeps its offset, a number text is an exact number, VARCHAR2 text goes in the
  // database's character set, NVARCHAR2 text as national text, and NULL as
  // the literal, which takes any column's type.
  EXPECT_THAT(
      script->TakeLog(),
      ElementsAre("begin #1", kOrdersColumns, pairsLine(),
                  "exec #1: DECLARE pelk_rows PLS_INTEGER := 0; BEGIN insert into orders (code, created, id, phone, "
                  "updated_at) values (:1, TO_DATE(:2, 'YYYY-MM-DD HH24:MI:SS'), :3, :4, TO_TIMESTAMP_TZ(:5, "
                  "'YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM')); pelk_rows := pelk_rows + SQL%ROWCOUNT; insert into orders "
                  "(code, created, id, phone, updated_at) values (:6, NULL, :7, NULL, TO_TIMESTAMP_TZ(:8, "
                  "'YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM')); pelk_rows := pelk_rows + SQL%ROWCOUNT; :pelk_rows := "
                  "pelk_rows; END; | :1=varchar '2024', :2='2024-02-29 23:00:00', :3=dec 17, :4='5551234567', "
                  ":5='2024-03-01 10:00:00.000000000 +03:00', :6=varchar 'x', :7=dec 12345678901234.56789, "
                  ":8='2024-03-01 10:00:00.500000000 +00:00', :pelk_rows=out number",
                  "commit #1"));

  // The types are read once per table; a text that is no date or number
  // stays a text and the server judges it.
  const std::string upd = "update orders set created = :1, stamp = :2 where id in (:3, :4)";
  // CREATED "abc" is no date, so it is sent as plain text. STAMP is matched despite its case, and
  // 10:00:00.25 at +02:00 becomes 08:00:00.25Z. "orders.id" resolves to ID through its table
  // prefix, and "x7" is no number, so it stays a text.
  ASSERT_TRUE(db->UpdateQuery(Context::Background(),
                              statement("orders", upd, {Value("abc"), Value("2024-03-01T10:00:00.25+02:00"),
                                                        Value("7"), Value("x7")},
                                        {"created", "STAMP", "orders.id", "id"})));
  // No column query precedes the pairs here: ORDERS' types were kept from the insert above.
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1", pairsLine(),
                          "exec #1: update orders set created = :1, stamp = :2 where id in (:3, :4) | :1='abc', "
                          ":2=time 2024-03-01T08:00:00.25Z, :3=dec 7, :4='x7'",
                          "commit #1"));

  // Until a reload.
  ASSERT_TRUE(db->ReloadCache(Context::Background()));
  // Discards whatever the reload logged, so the next log starts at the delete.
  script->TakeLog();
  // After ReloadCache the kept types are gone, so this delete reads ORDERS' columns again.
  ASSERT_TRUE(db->DeleteQuery(Context::Background(),
                              statement("orders", "delete from orders where code = :1", {Value("7")}, {"code"})));
  EXPECT_THAT(script->TakeLog(), Contains(kOrdersColumns));

  // A schema-qualified table is looked up by its owner.
  script->On("FROM ALL_TAB_COLUMNS", ordersColumns());
  // The owner and table are split at the dot and upper-cased into SALES and ORDERS. The date-only
  // text "2024-03-01" is padded to midnight for TO_DATE.
  ASSERT_TRUE(db->DeleteQuery(
      Context::Background(),
      statement("sales.orders", "delete from sales.orders where created = :1", {Value("2024-03-01")}, {"created"})));
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1",
                          "query #1: SELECT COLUMN_NAME, DATA_TYPE FROM ALL_TAB_COLUMNS WHERE OWNER = :1 AND "
                          "TABLE_NAME = :2 | :1='SALES', :2='ORDERS'",
                          pairsLine(),
                          "exec #1: delete from sales.orders where created = TO_DATE(:1, 'YYYY-MM-DD HH24:MI:SS') | "
                          ":1='2024-03-01 00:00:00'",
                          "commit #1"));

  // A table the dictionary does not know is asked about again next time
  // (its answer is not kept) and binds its texts as they are.
  script->On("FROM USER_TAB_COLUMNS", Reply::Rows({"COLUMN_NAME", "DATA_TYPE"}, {"VARCHAR2", "VARCHAR2"}, {}));
  // Running twice shows that the empty dictionary answer is not kept: both passes log the lookup
  // and bind '2024-03-01' unchanged.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db->DeleteQuery(Context::Background(),
                                statement("ghost", "delete from ghost where d = :1", {Value("2024-03-01")}, {"d"})));
    EXPECT_THAT(
        script->TakeLog(),
        ElementsAre("begin #1",
                    "query #1: SELECT COLUMN_NAME, DATA_TYPE FROM USER_TAB_COLUMNS WHERE TABLE_NAME = :1 | "
                    ":1='GHOST'",
                    pairsLine(), "exec #1: delete from ghost where d = :1 | :1='2024-03-01'", "commit #1"));
  }
}

TEST_F(OracleTest, InsertsGoManyRowsToABlockAndLongValuesAlone) {
  Open();
  // 250 rows: blocks of 100, 100 and 50.  The third row's text is longer
  // than a bind inside PL/SQL carries: it goes in a plain INSERT of its own,
  // where a CLOB column takes any size, and splits the first block.
  const std::string note = "note", long_note(40000, 'n');
  // Rows are given flat, one argument and one name per row; only index 2 carries the
  // 40000-character text.
  std::vector<Value> args;
  std::vector<std::string> names;
  for (int r = 0; r < 250; ++r) {
    args.emplace_back(r == 2 ? long_note : note);
    names.push_back("note");
  }
  // The newest rule answers first: the blocks' counts in reverse order.
  script->On("insert into notes (note) values (:1)", Reply::Count(1));
  // Rules are pushed as 47, 100, 100, 2, so the first block is answered with 2, then 100, 100 and
  // 47. Adding the plain insert's 1 gives 2 + 1 + 100 + 100 + 47 = 250.
  for (double rows : {47.0, 100.0, 100.0, 2.0}) script->On("DECLARE pelk_rows", Reply::Outputs({Value(rows)}), 1);
  auto n = db->InsertQuery(Context::Background(),
                           statement("notes", "insert into notes (note) values (:1)", args, names));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 250);
  // Reduces the log to the kind of each exec and the number of INSERTs it holds, ignoring begin,
  // pairs and commit lines.
  std::vector<std::string> sent;
  for (const std::string& line : script->TakeLog()) {
    if (!line.starts_with("exec #1: DECLARE pelk_rows") && !line.starts_with("exec #1: insert")) continue;
    // Counting only the SQL before " | " keeps bound texts out of the count.
    const std::string sql = line.substr(0, line.find(" | "));
    size_t rows = 0;
    for (size_t at = 0; (at = sql.find("insert into notes", at)) != std::string::npos; ++at) ++rows;
    sent.push_back(fmt::format("{} {}", line.starts_with("exec #1: DECLARE") ? "block" : "plain", rows));
  }
  // Rows 0 and 1 form a block, row 2 goes alone, and rows 3–102, 103–202 and 203–249 fill blocks
  // of 100, 100 and 47.
  EXPECT_THAT(sent, ElementsAre("block 2", "plain 1", "block 100", "block 100", "block 47"));
}

TEST_F(OracleTest, ChangesReturnTheCountAndRefuseAReturnMode) {
  Open();
  // The plain UPDATE's affected-row count of 3 is returned as the result.
  script->On("update orders", Reply::Count(3), 1);
  auto n =
      db->UpdateQuery(Context::Background(), statement("orders", "update orders set id = :1", {Value(1.0)}, {"id"}));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);

  Statement returning = statement("orders", "insert into orders (id) values (:1)", {Value(1.0)}, {"id"});
  // Asking for returned keys is refused before any round trip, so the log stays empty, without
  // even a begin.
  returning.ReturnMode = "keys";
  script->TakeLog();
  auto refused = db->InsertQuery(Context::Background(), returning);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "returning data is not supported for this datasource type");
  EXPECT_THAT(script->TakeLog(), ElementsAre());
}

TEST_F(OracleTest, ValidationFunctionsGuardTheirTables) {
  // Maps the table name to the function that must approve each operation on it.
  ds.DmlValidation["orders"] = "app.can_touch";
  Open();
  struct Case {
    Reply answer;
    std::string code;  // "" when allowed
  };
  // Texts with surrounding spaces ("yes ", " true"), "Y" and the number 1 are accepted. "N", NULL
  // and an answer with no row are refused as PELK016. ORA-20001 is raised as its own PELK20001,
  // and ORA-00904 maps to PELK024.
  const std::vector<Case> cases = {
      {Reply::Scalar(Value("yes "), "VARCHAR2"), ""},
      {Reply::Scalar(Value("Y"), "VARCHAR2"), ""},
      {Reply::Scalar(Value(" true"), "VARCHAR2"), ""},
      {Reply::Scalar(Value(Decimal{"1"}), "NUMBER"), ""},
      {Reply::Scalar(Value("N"), "VARCHAR2"), "PELK016"},
      {Reply::Scalar(Value(), "VARCHAR2"), "PELK016"},
      {Reply::Rows({""}, {"VARCHAR2"}, {}), "PELK016"},
      {Reply::Fail(oraError(20001, "not on weekends\nORA-06512: at \"APP.CAN_TOUCH\", line 3")), "PELK20001"},
      {Reply::Fail(oraError(904, "\"APP\".\"CAN_TOUCH\": invalid identifier")), "PELK024"},
  };
  for (const Case& c : cases) {
    for (const char* op : {"SELECT", "DELETE"}) {
      // The rule is re-added on every pass because it answers once; the function receives the
      // operation's name as :1.
      script->On("app.can_touch", c.answer, 1);
      RowRecorder w;
      // Starting at 0 means a successful select leaves r a success, so both operations can share
      // the checks below.
      Result<int64_t> r = 0;
      if (std::string(op) == "SELECT") {
        auto st = db->SelectQuery(Context::Background(), statement("orders", "select * from orders", {}, {}, &w));
        if (!st) r = Fail(st.error());
      } else {
        r = db->DeleteQuery(Context::Background(),
                            statement("orders", "delete from orders where id = :1", {Value(1.0)}, {"id"}));
      }
      auto log = script->TakeLog();
      // Every outcome logs at least begin, pairs, the validation query and a closing line.
      ASSERT_GE(log.size(), 4u);
      EXPECT_EQ(log[1], pairsLine());
      EXPECT_EQ(log[2], fmt::format("query #1: SELECT app.can_touch(:1) FROM DUAL | :1='{}'", op));
      if (c.code.empty()) {
        ASSERT_TRUE(r) << r.error().Text();
        // When allowed, the five lines are begin, pairs, check, the statement itself and commit.
        EXPECT_EQ(log.size(), 5u);
        EXPECT_EQ(log.back(), "commit #1");
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code) << r.error().Text();
      if (c.code == "PELK016") {
        EXPECT_EQ(causeOf(r.error()), fmt::format("DML operation {} on table \"orders\" is not allowed", op));
      }
      if (c.code == "PELK20001") {
        // Only the first line of the Oracle text is kept as the message; the ORA-06512 trace line
        // is dropped.
        EXPECT_EQ(misc::FindWrapper(r.error())->Message, "not on weekends");
      }
      // When refused or failing, the statement itself never runs, and the transaction rolls back
      // right after the check.
      EXPECT_THAT(log, ElementsAre("begin #1", log[1], log[2], "rollback #1"));
    }
  }
}

// Installs a configuration for one test and restores an empty one after.
class OracleModeTest : public OracleTest {
 protected:
  // Replaces the process-wide configuration, which is read when the error is shown.
  void SetMode(bool debug, std::string mode) {
    config::Conf c;
    c.app.Debug = debug;
    c.app.ErrorMode = std::move(mode);
    config::SetGlobal(c);
  }
  // The base TearDown closes the adapter first; a default Conf then keeps this test's mode from
  // leaking into later tests.
  void TearDown() override {
    OracleTest::TearDown();
    config::SetGlobal(config::Conf{});
  }
};

TEST_F(OracleModeTest, AUserErrorShowsAsMuchAsTheErrorModeAllows) {
  ds.DmlValidation["orders"] = "app.can_touch";
  Open();
  struct Case {
    bool debug;
    std::string mode, json;
  };
  // The same ORA-20005 shows, with debug on, its PELK code and Oracle message; in medium, the bare
  // number with a generic message; in hidden, only the status text.
  const std::vector<Case> cases = {
      {true, "", "{\"code\":\"PELK20005\",\"message\":\"over the limit\"}\n"},
      {false, "medium", "{\"code\":\"20005\",\"message\":\"Database error\"}\n"},
      {false, "hidden", "{\"message\":\"Bad Request\"}\n"},
  };
  for (const Case& c : cases) {
    SetMode(c.debug, c.mode);
    script->On("app.can_touch", Reply::Fail(oraError(20005, "over the limit")), 1);
    auto r = db->InsertQuery(Context::Background(),
                             statement("orders", "insert into orders (id) values (:1)", {Value(1.0)}, {"id"}));
    ASSERT_FALSE(r);
    const misc::ErrorWrapper* w = misc::FindWrapper(r.error());
    ASSERT_NE(w, nullptr);
    // Every mode keeps the same 400 status; only the public body changes.
    EXPECT_EQ(w->HTTPStatus(), 400);
    EXPECT_EQ(w->Public().ToJSON(), c.json) << c.mode;
  }
}

TEST_F(OracleTest, EveryFailingDmlStepRollsBack) {
  ds.DmlValidation["orders"] = "app.can_touch";
  Open();
  // Without a count this rule answers every time, so the validation step always passes and the
  // failures come from other steps.
  script->On("app.can_touch", Reply::Scalar(Value("Y"), "VARCHAR2"));
  const Error failure = oraError(1013, "user requested cancel of current operation");
  struct Case {
    std::string fragment, code;
  };
  // Failure points in the order an insert reaches them: the column lookup, the pairs statement,
  // then the INSERT. Only the pairs failure is given a code, PELK018, but each keeps the driver's
  // DatabaseError with number 1013.
  const std::vector<Case> cases = {
      {"FROM USER_TAB_COLUMNS", ""},
      {"PELK_VARIABLES.SET_CONFIG", "PELK018"},
      {"insert into orders", ""},
  };
  const Statement insert =
      statement("orders", "insert into orders (created) values (:1)", {Value("2024-03-01")}, {"created"});
  for (const Case& c : cases) {
    script->On(c.fragment, Reply::Fail(failure), 1);
    auto r = db->InsertQuery(Context::Background(), insert);
    ASSERT_FALSE(r) << c.fragment;
    EXPECT_EQ(codeOf(r.error()), c.code) << r.error().Text();
    const misc::DatabaseError* cause = r.error().Find<misc::DatabaseError>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->Number, 1013);
    auto log = script->TakeLog();
    EXPECT_EQ(log.back(), "rollback #1") << c.fragment;
    EXPECT_THAT(log, Not(Contains("commit #1")));
  }
  // Even when commit itself fails, the log still ends with a rollback and the commit's error text
  // reaches the caller.
  script->FailCommit(oraError(2091, "transaction rolled back"));
  auto r = db->InsertQuery(Context::Background(), insert);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("transaction rolled back"));
  EXPECT_EQ(script->TakeLog().back(), "rollback #1");

  // A cancelled request cancels the running select and rolls back.
  script->On("select * from orders", Reply::Hang(), 1);
  std::stop_source cancel;
  // The thread is kept in a variable. A discarded temporary would be joined at once, stopping the
  // source before the select starts.
  auto client = cancelSoon(cancel);
  RowRecorder w;
  auto st = db->SelectQuery(Context(cancel.get_token()), statement("orders", "select * from orders", {}, {}, &w));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled)) << st.error().Text();
  auto log = script->TakeLog();
  // The last three lines show the hanging query, its cancel and the rollback, in that order.
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre("query #1: select * from orders", "cancel #1", "rollback #1"));
}

}  // namespace
}  // namespace pelk::db::oracle_testing
