// DML statements of the Firebird adapter: streaming, counts, the multi-row
// insert and validation functions, against a real server.

#include "fb_fixture.h"

namespace pelk::db::testing {
namespace {

class DmlTest : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    if (IsSkipped()) return;
    Create(
        "CREATE TABLE @_ITEMS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20), PRICE NUMERIC(10, 2), "
        "MADE TIMESTAMP, NOTE BLOB SUB_TYPE TEXT)",
        "DROP TABLE @_ITEMS");
    admin->Exec(Named("INSERT INTO @_ITEMS VALUES (1, 'one', 1.50, '2024-01-02 03:04:05', 'n1')"));
    admin->Exec(Named("INSERT INTO @_ITEMS VALUES (2, 'two', NULL, NULL, NULL)"));
    Create(R"SQL(CREATE PACKAGE @ AS BEGIN
  FUNCTION ALLOW_SELECT(OP VARCHAR(10)) RETURNS BOOLEAN;
  FUNCTION ANSWER(OP VARCHAR(10)) RETURNS VARCHAR(10);
  FUNCTION BROKEN(OP VARCHAR(10)) RETURNS BOOLEAN;
END)SQL",
           "DROP PACKAGE @");
    Create(R"SQL(CREATE PACKAGE BODY @ AS BEGIN
  FUNCTION ALLOW_SELECT(OP VARCHAR(10)) RETURNS BOOLEAN AS BEGIN RETURN OP = 'SELECT'; END
  FUNCTION ANSWER(OP VARCHAR(10)) RETURNS VARCHAR(10) AS BEGIN
    RETURN CASE OP WHEN 'SELECT' THEN ' yes ' WHEN 'INSERT' THEN '1' WHEN 'UPDATE' THEN 'N' END;
  END
  FUNCTION BROKEN(OP VARCHAR(10)) RETURNS BOOLEAN AS BEGIN RETURN 1 / 0 = 1; END
END)SQL",
           "DROP PACKAGE BODY @");
    config::Datasource source = dataSource(P);
    source.DmlValidation = {{"guarded", P + ".ALLOW_SELECT"}, {"answered", P + ".ANSWER"}, {"broken", P + ".BROKEN"}};
    Open(source);
  }
  Statement st(const std::string& query, std::vector<Value> args = {}, std::string table = "items") {
    return Statement{requestPairs(), std::move(table), Named(query), std::move(args), {}, "", nullptr};
  }
  int64_t count() { return admin->Scalar(Named("SELECT COUNT(*) FROM @_ITEMS")).AsInt(); }
};

TEST_F(DmlTest, SelectStreamsRowsWithLabelsAndExactNumbers) {
  RecordingWriter w;
  Statement s =
      st("select id, name, price as cost, made, note from @_ITEMS where id <= ? order by id", {Value(int64_t{2})});
  s.Writer = &w;
  auto r = db->SelectQuery(Context::Background(), s);
  ASSERT_TRUE(r) << chain(r.error());
  EXPECT_EQ(w.columns, (std::vector<std::string>{"ID", "NAME", "COST", "MADE", "NOTE"}));
  EXPECT_EQ(w.types, std::vector<std::string>(5, "UNKNOWN"));
  EXPECT_EQ(w.headers, 1);
  ASSERT_EQ(w.rows.size(), 2u);
  EXPECT_EQ(w.rows[0], (std::vector<Value>{Value(int64_t{1}), Value("one"), Value(Decimal{"1.50"}),
                                           Value(TimePoint{1704164645, 0, 0}), Value("n1")}));
  EXPECT_EQ(w.rows[1], (std::vector<Value>{Value(int64_t{2}), Value("two"), Value(), Value(), Value()}));
}

TEST_F(DmlTest, InsertIsAllOrNothing) {
  const std::string insert = "insert into @_ITEMS (id, name, price) values (?, ?, ?)";
  auto one = db->InsertQuery(Context::Background(), st(insert, {Value(int64_t{3}), Value("three"), Value("3.5")}));
  ASSERT_TRUE(one) << chain(one.error());
  EXPECT_EQ(*one, 1);
  auto two =
      db->InsertQuery(Context::Background(), st(insert, {Value(int64_t{4}), Value("four"), Value(Decimal{"4.25"}),
                                                         Value(int64_t{5}), Value("five"), Value()}));
  ASSERT_TRUE(two) << chain(two.error());
  EXPECT_EQ(*two, 2);
  EXPECT_EQ(admin->Scalar(Named("SELECT PRICE FROM @_ITEMS WHERE ID = 4")), Value(Decimal{"4.25"}));

  // The second row breaks the key: the first is not kept either.
  auto dup = db->InsertQuery(Context::Background(), st(insert, {Value(int64_t{6}), Value("six"), Value(),
                                                                Value(int64_t{1}), Value("again"), Value()}));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Text().find("firebird insert: exec row batch for table \"items\""), std::string::npos)
      << dup.error().Text();
  EXPECT_EQ(count(), 5);

  // Statements that cannot be split into rows fail before the database.
  auto odd = db->InsertQuery(Context::Background(),
                             st("insert into @_ITEMS (id, name) values (?, ?)",
                                {Value(int64_t{7}), Value("a"), Value(int64_t{8}), Value("b"), Value(int64_t{9})}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "firebird insert: values count 5 is not divisible by placeholders per row 2");
  auto none = db->InsertQuery(Context::Background(), st("insert into @_ITEMS default values", {Value(int64_t{1})}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "firebird insert: no placeholders in query for table \"items\"");
  auto empty = db->InsertQuery(Context::Background(), st(insert, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  EXPECT_EQ(count(), 5);
}

TEST_F(DmlTest, UpdateAndDeleteCountRows) {
  auto up = db->UpdateQuery(Context::Background(),
                            st("update @_ITEMS set name = ? where id > ?", {Value("x"), Value(int64_t{0})}));
  ASSERT_TRUE(up) << chain(up.error());
  EXPECT_EQ(*up, 2);
  auto del = db->DeleteQuery(Context::Background(), st("delete from @_ITEMS where id = ?", {Value(int64_t{2})}));
  ASSERT_TRUE(del) << chain(del.error());
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(count(), 1);

  Statement returning = st("delete from @_ITEMS");
  returning.ReturnMode = "full";
  auto r = db->DeleteQuery(Context::Background(), returning);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "returning data is not supported for this datasource type");
  EXPECT_EQ(count(), 1);
}

TEST_F(DmlTest, ValidationFunctionsDecide) {
  struct Case {
    std::string table, operation, code;  // code "": allowed
  };
  const std::vector<Case> cases = {
      {"guarded", "SELECT", ""},       {"guarded", "DELETE", "PELK016"},  {"answered", "SELECT", ""},
      {"answered", "INSERT", ""},      {"answered", "UPDATE", "PELK016"}, {"answered", "DELETE", "PELK016"},
      {"broken", "SELECT", "PELK024"},
  };
  for (const Case& c : cases) {
    Statement s = st("select id from @_ITEMS where id = ?", {Value(int64_t{1})}, c.table);
    Status result;
    RecordingWriter w;
    if (c.operation == "SELECT") {
      s.Writer = &w;
      result = db->SelectQuery(Context::Background(), s);
    } else {
      s.Query = Named(c.operation == "INSERT"   ? "insert into @_ITEMS (id) values (?)"
                      : c.operation == "UPDATE" ? "update @_ITEMS set name = 'v' where id = ?"
                                                : "delete from @_ITEMS where id = ?");
      s.Args = {Value(int64_t{c.operation == "INSERT" ? 50 : 1})};
      auto n = c.operation == "INSERT"   ? db->InsertQuery(Context::Background(), s)
               : c.operation == "UPDATE" ? db->UpdateQuery(Context::Background(), s)
                                         : db->DeleteQuery(Context::Background(), s);
      if (!n) result = Fail(n.error());
    }
    const std::string what = c.table + " " + c.operation;
    if (c.code.empty()) {
      EXPECT_TRUE(result) << what << chain(result.error());
      continue;
    }
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(codeOf(result.error()), c.code) << what << chain(result.error());
    if (c.code == "PELK016") {
      EXPECT_NE(
          chain(result.error()).find("DML operation " + c.operation + " on table \"" + c.table + "\" is not allowed"),
          std::string::npos)
          << chain(result.error());
    }
  }
  // Only the allowed insert changed anything.
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(admin->Scalar(Named("SELECT NAME FROM @_ITEMS WHERE ID = 1")), Value("one"));
}

}  // namespace
}  // namespace pelk::db::testing
