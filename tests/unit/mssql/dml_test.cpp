// SQL Server DML against the stand-in: the request's session values before
// every statement, selects streamed through the null value holders, changes
// in transactions, NULL as the literal, inserts in batches, the tables'
// validation functions.

#include "mssql_fixture.h"

namespace pelk::db::mssql_testing {
namespace {

using odbc::standin::RowRecorder;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// Builds a statement carrying the fixture's three request pairs. DML passes no writer, and `names`
// lines up with `args` one to one, as the insert test needs.
Statement statement(std::string table, std::string query, std::vector<Value> args, exporter::RowWriter* w = nullptr,
                    std::vector<std::string> names = {}) {
  Statement st;
  st.HeaderPairs = requestPairs();
  st.Table = std::move(table);
  st.Query = std::move(query);
  st.Args = std::move(args);
  st.ParamNames = std::move(names);
  st.Writer = w;
  return st;
}

TEST_F(MssqlTest, SelectStreamsThroughTheHoldersAfterTheRequestsSessionValues) {
  Open();
  // The second row is NULL in every column but the id, to show NULLs passing through for every
  // column type.
  script->On("from orders",
             Reply::Rows({"id", "name", "paid", "at", "total"}, {"int", "nvarchar", "bit", "datetime2", "decimal"},
                         {{Value(1), Value("a"), Value(true), Value(TimePoint{86400, 0, 0}), Value(Decimal{"2.50"})},
                          {Value(2), Value(), Value(), Value(), Value()}}));
  RowRecorder w;
  // The @pN markers reach the driver as '?', and the arguments are bound in order.
  auto st = db->SelectQuery(Context::Background(),
                            statement("orders",
                                      "select * from orders where id > @p1 and name <> @p2 order by id "
                                      "offset 0 rows fetch next 5 rows only",
                                      {Value("0"), Value("x")}, &w));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(w.types, ElementsAre("int", "nvarchar", "bit", "datetime2", "decimal"));
  ASSERT_EQ(w.rows.size(), 2u);
  // The decimal "2.50" reaches the writer as the number 2.5.
  EXPECT_THAT(w.rows[0], ElementsAre(Value(1), Value("a"), Value(true), Value(TimePoint{86400, 0, 0}), Value(2.5)));
  EXPECT_THAT(w.rows[1], ElementsAre(Value(2), Value(), Value(), Value(), Value()));
  // No transaction without a validation function; on the same session the
  // request's own values come first, so that a view or policy reading
  // SESSION_CONTEXT never sees an earlier caller's.
  EXPECT_THAT(script->TakeLog(),
              ElementsAre(kPairs,
                          "query #1: select * from orders where id > ? and name <> ? order by id offset 0 rows "
                          "fetch next 5 rows only | '0', 'x'"));
}

// Version 12 with edition 2 has no SESSION_CONTEXT, so a delete on this server writes the request
// pairs into a temporary table inside its transaction.
TEST_F(MssqlTest, OldServersGetTheSessionTableBeforeDml) {
  Open("12.0.6024.0", 2);
  auto n = db->DeleteQuery(Context::Background(), statement("orders", "delete from orders where id = @p1", {Value("7")}));
  ASSERT_TRUE(n) << n.error().Text();
  // The table is dropped if present and then created again, so rows left by an earlier statement
  // on the same session are gone. The insert carries only the three request pairs, with no
  // response entries.
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1",
                          "exec #1: IF OBJECT_ID('tempdb..#session_context') IS NOT NULL DROP TABLE #session_context; "
                          "CREATE TABLE #session_context (name NVARCHAR(256), value NVARCHAR(MAX))",
                          "exec #1: INSERT INTO #session_context (name, value) VALUES (?, ?), (?, ?), (?, ?) | "
                          "'request.method', 'POST', 'request.path', '/pelk/ms/rpc/p', 'request.headers', "
                          "'{\"X-A\":\"1\"}'",
                          "exec #1: delete from orders where id = ? | '7'", "commit #1"));
}

TEST_F(MssqlTest, ChangesRunInTransactionsWithNullsAsTheLiteral) {
  Open();
  // The update reports 3 changed rows, which the adapter passes back as the count.
  script->On("update orders", Reply::Count(3), 1);
  // The exact decimal goes as it came; NULL is written, not bound, so that
  // a varbinary column takes it.
  auto n = db->UpdateQuery(Context::Background(),
                           statement("orders", "update orders set amount = @p1, photo = @p2, name = @p3 where id = @p4",
                                     {Value(Decimal{"12345678901234.56789"}), Value(), Value("b"), Value("7")}));
  // The log below shows three bound values for four markers, because the NULL is written into the
  // SQL text.
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1", kPairs,
                          "exec #1: update orders set amount = ?, photo = NULL, name = ? where id = ? | "
                          "dec 12345678901234.56789, 'b', '7'",
                          "commit #1"));

  // A delete that fails with the driver's error must roll back and keep the driver's message in
  // the error text.
  script->On("delete from orders", Reply::Fail(DriverError("execute", "23000", 547, "conflicted with a reference")), 1);
  auto failed = db->DeleteQuery(Context::Background(), statement("orders", "delete from orders", {}));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("conflicted with a reference"));
  EXPECT_THAT(script->TakeLog(), ElementsAre("begin #1", kPairs, "exec #1: delete from orders", "rollback #1"));

  // Asking for the inserted rows back is refused on this datasource before anything is sent, so
  // the log stays empty.
  Statement returning = statement("orders", "insert into orders (name) values (@p1)", {Value("c")});
  returning.ReturnMode = "full";
  auto refused = db->InsertQuery(Context::Background(), returning);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "returning data is not supported for this datasource type");
  EXPECT_THAT(script->TakeLog(), ElementsAre());
}

// Worked numbers: with no NULLs each row binds 3 values, and 2098 / 3 gives 699 rows a request, so
// 1500 rows split as 699 + 699 + 102. With a NULL each row binds 2, and 2098 / 2 gives 1049, so
// 1500 rows split as 1049 + 451.
TEST_F(MssqlTest, InsertsRunRowByRowInBatchesOfOneRequest) {
  Open();
  // Three columns, 1 500 rows: 2 098 parameters hold 699 whole rows; a NULL
  // takes none, so rows with one fit 1 049 to a request.
  struct Case {
    bool with_null;
    std::vector<size_t> rows_per_batch;
  };
  for (const Case& c : {Case{false, {699, 699, 102}}, Case{true, {1049, 451}}}) {
    std::vector<Value> args;
    std::vector<std::string> names;
    for (int r = 0; r < 1500; ++r) {
      // Each row binds its id as a number, the name or a NULL, and a one-byte photo.
      args.insert(args.end(), {Value(static_cast<double>(r)), c.with_null ? Value() : Value("x"), Value(Bytes{"\x01"})});
      names.insert(names.end(), {"id", "name", "photo"});
    }
    // Every INSERT statement the driver runs counts one row.
    script->On("insert into items", Reply::Count(1));
    auto n = db->InsertQuery(Context::Background(),
                             statement("items", "insert into items (id, name, photo) values (@p1, @p2, @p3)", args,
                                       nullptr, names));
    ASSERT_TRUE(n) << n.error().Text();
    auto log = script->TakeLog();
    // The log holds begin, the session pairs, one line per batch and the commit, so 3 + batches
    // lines in all, inside a single transaction.
    ASSERT_EQ(log.size(), 3 + c.rows_per_batch.size());
    EXPECT_EQ(log[1], kPairs);
    EXPECT_EQ(log.back(), "commit #1");
    // Each stand-in statement reports one row, as a batch of INSERTs sums them.
    EXPECT_EQ(*n, static_cast<int64_t>(c.rows_per_batch.size()));
    const std::string row = c.with_null ? "insert into items (id, name, photo) values (?, NULL, ?)"
                                        : "insert into items (id, name, photo) values (?, ?, ?)";
    for (size_t b = 0; b < c.rows_per_batch.size(); ++b) {
      const std::string& line = log[2 + b];
      const std::string sql = line.substr(0, line.find(" | "));
      size_t statements = 0;
      // Counts how often the per-row INSERT appears in the batch's SQL, stepping past each match
      // so that no match is counted twice.
      for (size_t at = 0; (at = sql.find(row, at)) != std::string::npos; at += row.size()) ++statements;
      EXPECT_EQ(statements, c.rows_per_batch[b]) << b;
      EXPECT_THAT(sql, StartsWith("exec #1: " + row + "; " + row));
    }
    // The values follow row by row: the first batch ends where the second begins.
    const size_t first = c.rows_per_batch[0];
    // For the first batch of 699 rows, its last bound row is "698, 'x', 0x01"; with NULLs, where
    // the batch holds 1049 rows, it is "1048, 0x01".
    const std::string last_of_first = fmt::format("{}{}, 0x01", first - 1, c.with_null ? "" : ", 'x'");
    EXPECT_THAT(log[2], EndsWith(last_of_first));
    // The second batch's values start with the next row's id, so no row is dropped or repeated at
    // the boundary.
    EXPECT_THAT(log[3], HasSubstr(fmt::format("| {}, ", first)));
  }

  // One row of more values than a request carries cannot be split.
  std::vector<Value> wide(2100, Value(1.0));
  std::string sql = "insert into wide (c) values (";
  for (size_t i = 1; i <= wide.size(); ++i) sql += fmt::format("{}@p{}", i == 1 ? "" : ", ", i);
  auto refused = db->InsertQuery(Context::Background(), statement("wide", sql + ")", wide));
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "PELK065");
  // The refusal is a client error (HTTP 400), and nothing reaches the server.
  EXPECT_EQ(misc::FindWrapper(refused.error())->HTTPStatus(), 400);
  EXPECT_THAT(script->TakeLog(), ElementsAre());
}

// 2099 bound values are one more than a request carries, so the select is refused before it is
// sent.
TEST_F(MssqlTest, AStatementWithMoreValuesThanARequestCarriesIsRefused) {
  Open();
  std::vector<Value> values(2099, Value("v"));
  std::string sql = "select * from t where code in (";
  for (size_t i = 1; i <= values.size(); ++i) sql += fmt::format("{}@p{}", i == 1 ? "" : ", ", i);
  RowRecorder w;
  auto st = db->SelectQuery(Context::Background(), statement("t", sql + ")", values, &w));
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), "PELK065");
  EXPECT_EQ(causeOf(st.error()), "the statement has 2099 values; SQL Server takes at most 2098 in one request");
  EXPECT_THAT(script->TakeLog(), ElementsAre());
  // NULLs take no parameter.
  values.back() = Value();
  ASSERT_TRUE(db->SelectQuery(Context::Background(), statement("t", sql + ")", values, &w)));
}

// A table with a validation function runs even a select in a transaction. The function gets the
// operation's name and must answer with something true (a bit, a non-zero number or a string such
// as " yes ") for the statement to run.
TEST_F(MssqlTest, ValidationFunctionsGuardTheirTables) {
  ds.DmlValidation["orders"] = "dbo.can_touch";
  Open();
  struct Case {
    Reply answer;
    std::string code;  // "" when allowed
  };
  // Answers of false, "N", NULL or no row at all deny the statement with PELK016; a failing
  // function gives PELK024 instead.
  const std::vector<Case> cases = {
      {Reply::Scalar(Value(true), "bit"), ""},
      {Reply::Scalar(Value(" yes "), "varchar"), ""},
      {Reply::Scalar(Value(1), "int"), ""},
      {Reply::Scalar(Value(false), "bit"), "PELK016"},
      {Reply::Scalar(Value("N"), "varchar"), "PELK016"},
      {Reply::Scalar(Value(), "bit"), "PELK016"},
      {Reply::Rows({""}, {"bit"}, {}), "PELK016"},
      {Reply::Fail(DriverError("execute", "42000", 4121, "cannot find dbo.can_touch")), "PELK024"},
  };
  for (const Case& c : cases) {
    for (const char* op : {"SELECT", "DELETE"}) {
      script->On("dbo.can_touch", c.answer, 1);
      RowRecorder w;
      // Starts as success, so that a select, which returns no count, sets the result only when it
      // fails.
      Result<int64_t> r = 0;
      if (std::string(op) == "SELECT") {
        auto st = db->SelectQuery(Context::Background(), statement("orders", "select * from orders", {}, &w));
        if (!st) r = Fail(st.error());
      } else {
        r = db->DeleteQuery(Context::Background(),
                            statement("orders", "delete from orders where id = @p1", {Value(1)}));
      }
      auto log = script->TakeLog();
      ASSERT_GE(log.size(), 4u);
      // The function sees the request's own session values.
      EXPECT_EQ(log[0], "begin #1");
      EXPECT_EQ(log[1], kPairs);
      // The operation's name is bound as the function's only argument, after the session pairs are
      // stored.
      EXPECT_EQ(log[2], fmt::format("query #1: SELECT dbo.can_touch(?) | '{}'", op));
      if (c.code.empty()) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(log.back(), "commit #1");
        // When allowed, the log is begin, pairs, check, the statement itself and the commit.
        EXPECT_EQ(log.size(), 5u);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code) << r.error().Text();
      if (c.code == "PELK016") {
        EXPECT_EQ(causeOf(r.error()), fmt::format("DML operation {} on table \"orders\" is not allowed", op));
      }
      // When denied, the statement is never sent, and the transaction is rolled back right after
      // the check.
      EXPECT_THAT(log, ElementsAre("begin #1", kPairs, log[2], "rollback #1"));
    }
  }
  // Tables without a function are not checked.
  auto n = db->InsertQuery(Context::Background(), statement("items", "insert into items values (@p1)", {Value(1)}));
  ASSERT_TRUE(n);
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1", kPairs, "exec #1: insert into items values (?) | 1", "commit #1"));
}

// A header value of 4000 characters plus its JSON wrapper is longer than one session value may
// hold.
TEST_F(MssqlTest, HeadersLongerThanTheSessionContextHoldsAreCleared) {
  Open();
  Statement st = statement("orders", "delete from orders where id = @p1", {Value("7")});
  // The third pair is the headers pair, so the over-long value is set on the headers only.
  st.HeaderPairs[2].Value = "{\"Cookie\":\"" + std::string(4000, 'c') + "\"}";
  ASSERT_TRUE(db->DeleteQuery(Context::Background(), st));
  // A statement then reads no headers, never an earlier request's.
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1",
                          "exec #1: EXEC sp_set_session_context @key = ?, @value = ?; EXEC sp_set_session_context "
                          "@key = ?, @value = ?; EXEC sp_set_session_context @key = ?, @value = NULL; "
                          "EXEC sp_set_session_context @key = N'response.headers', @value = NULL; "
                          "EXEC sp_set_session_context @key = N'response.status', @value = NULL | 'request.method', "
                          "'POST', 'request.path', '/pelk/ms/rpc/p', 'request.headers'",
                          "exec #1: delete from orders where id = ? | '7'", "commit #1"));
}

// When storing the pairs fails, the statement never runs, and the error carries PELK018.
TEST_F(MssqlTest, AFailureToStoreTheSessionValuesStopsTheStatement) {
  Open();
  script->On("sp_set_session_context @key = ?", Reply::Fail(DriverError("execute", "42000", 15664, "cannot set")), 1);
  RowRecorder w;
  auto st = db->SelectQuery(Context::Background(), statement("orders", "select * from orders", {}, &w));
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), "PELK018");
  // No select statement follows the failed store.
  EXPECT_THAT(script->TakeLog(), ElementsAre(kPairs));
}

// The claims pair is expected in the same store as the method, replacing the fixture's pairs. Only
// the two given pairs are bound, and both response keys are reset to NULL.
TEST_F(MssqlTest, TheCallerClaimsReachTheSessionFirst) {
  ds.DmlValidation["orders"] = "dbo.can_touch";
  Open();
  auto with_claims = [](Statement st) {
    st.HeaderPairs = {{"request.method", "GET"}, {"request.jwt.claims", R"({"role":"clerk"})"}};
    return st;
  };
  const std::string store =
      "exec #1: EXEC sp_set_session_context @key = ?, @value = ?; EXEC sp_set_session_context @key = ?, @value = ?; "
      "EXEC sp_set_session_context @key = N'response.headers', @value = NULL; EXEC sp_set_session_context @key = "
      "N'response.status', @value = NULL | 'request.method', 'GET', 'request.jwt.claims', '{\"role\":\"clerk\"}'";
  // The claims are stored with the other pairs, before the validation function reads them.
  script->On("dbo.can_touch", Reply::Scalar(Value(true), "bit"), 1);
  // On the validated table the order is begin, store, check, delete and commit, so the function
  // can read the claims.
  auto n = db->DeleteQuery(Context::Background(),
                           with_claims(statement("orders", "delete from orders where id = @p1", {Value(1)})));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_THAT(script->TakeLog(), ElementsAre("begin #1", store, "query #1: SELECT dbo.can_touch(?) | 'DELETE'",
                                             "exec #1: delete from orders where id = ? | 1", "commit #1"));
  // A select of a table without validation stores them on its session before it runs.
  RowRecorder w;
  script->On("from items", Reply::Rows({"id"}, {"int"}, {{Value(1)}}));
  // For a table without a function, a select runs with no transaction, and its store still comes
  // first.
  auto st = db->SelectQuery(Context::Background(), with_claims(statement("items", "select id from items", {}, &w)));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(script->TakeLog(), ElementsAre(store, "query #1: select id from items"));
}

}  // namespace
}  // namespace pelk::db::mssql_testing
