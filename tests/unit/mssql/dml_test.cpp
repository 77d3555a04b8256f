// SQL Server DML against the stand-in: selects streamed through the null
// value holders, changes in transactions, the tables' validation functions.

#include "mssql_fixture.h"

namespace pelk::db::mssql_testing {
namespace {

using odbc::standin::RowRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Statement statement(std::string table, std::string query, std::vector<Value> args, exporter::RowWriter* w = nullptr) {
  Statement st;
  st.Table = std::move(table);
  st.Query = std::move(query);
  st.Args = std::move(args);
  st.Writer = w;
  return st;
}

TEST_F(MssqlTest, SelectStreamsThroughTheHolders) {
  Open();
  script->On("from orders",
             Reply::Rows({"id", "name", "paid", "at", "total"}, {"int", "nvarchar", "bit", "datetime2", "decimal"},
                         {{Value(1), Value("a"), Value(true), Value(TimePoint{86400, 0, 0}), Value(Decimal{"2.50"})},
                          {Value(2), Value(), Value(), Value(), Value()}}));
  RowRecorder w;
  auto st = db->SelectQuery(Context::Background(),
                            statement("orders",
                                      "select * from orders where id > @p1 and name <> @p2 order by id "
                                      "offset 0 rows fetch next 5 rows only",
                                      {Value("0"), Value("x")}, &w));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(w.types, ElementsAre("int", "nvarchar", "bit", "datetime2", "decimal"));
  ASSERT_EQ(w.rows.size(), 2u);
  EXPECT_THAT(w.rows[0], ElementsAre(Value(1), Value("a"), Value(true), Value(TimePoint{86400, 0, 0}), Value(2.5)));
  EXPECT_THAT(w.rows[1], ElementsAre(Value(2), Value(), Value(), Value(), Value()));
  // No transaction without a validation function; each value fills its @pN.
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("query #1: select * from orders where id > @p1 and name <> @p2 order by id offset 0 rows "
                          "fetch next 5 rows only | @p1='0', @p2='x'"));
}

TEST_F(MssqlTest, ChangesRunInTransactions) {
  Open();
  script->On("update orders", Reply::Count(3), 1);
  auto n = db->UpdateQuery(Context::Background(), statement("orders", "update orders set name = @p1", {Value("b")}));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1", "exec #1: update orders set name = @p1 | @p1='b'", "commit #1"));

  script->On("delete from orders", Reply::Fail(DriverError("execute", "23000", 547, "conflicted with a reference")), 1);
  auto failed = db->DeleteQuery(Context::Background(), statement("orders", "delete from orders", {}));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("conflicted with a reference"));
  EXPECT_THAT(script->TakeLog(), ElementsAre("begin #1", "exec #1: delete from orders", "rollback #1"));

  Statement returning = statement("orders", "insert into orders (name) values (@p1)", {Value("c")});
  returning.ReturnMode = "full";
  auto refused = db->InsertQuery(Context::Background(), returning);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "returning data is not supported for this datasource type");
  EXPECT_THAT(script->TakeLog(), ElementsAre());
}

TEST_F(MssqlTest, ValidationFunctionsGuardTheirTables) {
  ds.DmlValidation["orders"] = "dbo.can_touch";
  Open();
  struct Case {
    Reply answer;
    std::string code;  // "" when allowed
  };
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
      Result<int64_t> r = 0;
      if (std::string(op) == "SELECT") {
        auto st = db->SelectQuery(Context::Background(), statement("orders", "select * from orders", {}, &w));
        if (!st) r = Fail(st.error());
      } else {
        r = db->DeleteQuery(Context::Background(),
                            statement("orders", "delete from orders where id = @p1", {Value(1)}));
      }
      auto log = script->TakeLog();
      ASSERT_GE(log.size(), 3u);
      EXPECT_EQ(log[0], "begin #1");
      EXPECT_EQ(log[1], fmt::format("query #1: SELECT dbo.can_touch(?) | '{}'", op));
      if (c.code.empty()) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(log.back(), "commit #1");
        EXPECT_EQ(log.size(), 4u);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code) << r.error().Text();
      if (c.code == "PELK016") {
        EXPECT_EQ(causeOf(r.error()), fmt::format("DML operation {} on table \"orders\" is not allowed", op));
      }
      EXPECT_THAT(log, ElementsAre("begin #1", log[1], "rollback #1"));
    }
  }
  // Tables without a function are not checked.
  auto n = db->InsertQuery(Context::Background(), statement("items", "insert into items values (@p1)", {Value(1)}));
  ASSERT_TRUE(n);
  EXPECT_THAT(script->TakeLog(),
              ElementsAre("begin #1", "exec #1: insert into items values (@p1) | @p1=1", "commit #1"));
}

TEST_F(MssqlTest, TheCallerClaimsReachTheSessionFirst) {
  ds.DmlValidation["orders"] = "dbo.can_touch";
  Open();
  auto with_claims = [](Statement st) {
    st.HeaderPairs = {{"request.method", "GET"}, {"request.jwt.claims", R"({"role":"clerk"})"}};
    return st;
  };
  const std::string store =
      "exec #1: EXEC sp_set_session_context @key = ?, @value = ?; EXEC sp_set_session_context @key = "
      "N'response.headers', @value = NULL; EXEC sp_set_session_context @key = N'response.status', @value = NULL | "
      "'request.jwt.claims', '{\"role\":\"clerk\"}'";
  // Only the claims of the pairs are stored, before the validation function reads them.
  script->On("dbo.can_touch", Reply::Scalar(Value(true), "bit"), 1);
  auto n = db->DeleteQuery(Context::Background(),
                           with_claims(statement("orders", "delete from orders where id = @p1", {Value(1)})));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_THAT(script->TakeLog(), ElementsAre("begin #1", store, "query #1: SELECT dbo.can_touch(?) | 'DELETE'",
                                             "exec #1: delete from orders where id = @p1 | @p1=1", "commit #1"));
  // A select of a table without validation runs in a transaction for them too.
  RowRecorder w;
  script->On("from items", Reply::Rows({"id"}, {"int"}, {{Value(1)}}));
  auto st = db->SelectQuery(Context::Background(), with_claims(statement("items", "select id from items", {}, &w)));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(script->TakeLog(), ElementsAre("begin #1", store, "query #1: select id from items", "commit #1"));
}

}  // namespace
}  // namespace pelk::db::mssql_testing
