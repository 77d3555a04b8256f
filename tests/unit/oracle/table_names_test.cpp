// The validation function of a table is consulted under every spelling by
// which Oracle reaches it: unquoted names fold to upper case, and a name
// without a schema is in the login's own.

#include "oracle_fixture.h"

namespace pelk::db::oracle_testing {
namespace {

TEST_F(OracleTest, ValidationFollowsTheTableNotItsSpelling) {
  ds.Login = "app_user";
  ds.DmlValidation["orders"] = "app.can_touch";
  Open();
  struct Case {
    std::string table;
    bool validated;
  } cases[] = {
      {"orders", true}, {"ORDERS", true}, {"Orders", true}, {"app_user.orders", true}, {"APP_USER.Orders", true},
      {"other.orders", false},  // another schema, another table
  };
  for (const Case& c : cases) {
    script->On("app.can_touch", Reply::Scalar(Value("N"), "VARCHAR2"), 1);
    Statement st;
    st.Table = c.table;
    st.Query = "delete from " + c.table;
    auto r = db->DeleteQuery(Context::Background(), st);
    auto log = script->TakeLog();
    bool asked = std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.find("SELECT app.can_touch(:1) FROM DUAL | :1='DELETE'") != std::string::npos;
    });
    EXPECT_EQ(asked, c.validated) << c.table;
    if (c.validated) {
      ASSERT_FALSE(r) << c.table;
      EXPECT_EQ(codeOf(r.error()), "PELK016") << c.table;
    }
  }
  Statement st;
  st.Table = "a.b.orders";
  st.Query = "delete from a.b.orders";
  auto r = db->DeleteQuery(Context::Background(), st);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "PELK056");
}

}  // namespace
}  // namespace pelk::db::oracle_testing
