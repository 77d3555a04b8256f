// The validation function of a table is consulted under every spelling by
// which SQL Server reaches it: names compare without regard to case, and a
// name without a schema is in dbo.

#include "mssql_fixture.h"

namespace pelk::db::mssql_testing {
namespace {

TEST_F(MssqlTest, ValidationFollowsTheTableNotItsSpelling) {
  ds.DmlValidation["Orders"] = "dbo.can_touch";
  Open();
  struct Case {
    std::string table;
    bool validated;
  } cases[] = {
      {"orders", true}, {"ORDERS", true}, {"dbo.orders", true}, {"DBO.Orders", true}, {"Dbo.ORDERS", true},
      {"sales.orders", false},  // another schema, another table
  };
  for (const Case& c : cases) {
    script->On("dbo.can_touch", Reply::Scalar(Value(false), "bit"), 1);
    Statement st;
    st.Table = c.table;
    st.Query = "delete from " + c.table;
    auto r = db->DeleteQuery(Context::Background(), st);
    auto log = script->TakeLog();
    if (c.validated) {
      ASSERT_FALSE(r) << c.table;
      EXPECT_EQ(codeOf(r.error()), "PELK016") << c.table;
      // After the session values are stored.
      ASSERT_GE(log.size(), 3u) << c.table;
      EXPECT_EQ(log[2], "query #1: SELECT dbo.can_touch(?) | 'DELETE'") << c.table;
    } else {
      EXPECT_THAT(log, ::testing::Not(::testing::Contains(::testing::HasSubstr("can_touch")))) << c.table;
    }
  }
  // A three-part name could be another database's table: refused before anything is sent.
  Statement st;
  st.Table = "other.dbo.orders";
  st.Query = "delete from other.dbo.orders";
  auto r = db->DeleteQuery(Context::Background(), st);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK056");
  EXPECT_TRUE(script->TakeLog().empty());
}

}  // namespace
}  // namespace pelk::db::mssql_testing
