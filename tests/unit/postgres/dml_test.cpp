// DML statements of the PostgreSQL adapter: streaming, counts, RETURNING,
// primary keys and validation functions, against a real server.

#include <algorithm>

#include "pg_fixture.h"

namespace pelk::db::testing {
namespace {

// Row 1's jsonb number lies above the int64 range, so it must decode as a Decimal. allow_none
// returns null, refuse_loudly raises its own SQLSTATE PELK7, and broken_check raises a plain
// exception. The validation test maps each of these outcomes to a code.
constexpr const char* kTables = R"SQL(
create table items(id int primary key, name text, price numeric, tags text[], meta jsonb, made timestamptz);
insert into items values (1, 'one', 1.50, '{a,b}', '{"k": 12345678901234567890}', '2024-01-02 03:04:05Z'),
                         (2, 'two', 2.25, '{}', null, null),
                         (3, 'three', null, null, '[1]', null);
create table nokey(v int);
insert into nokey values (1), (2);
create table guarded(id int primary key, who text);
create function allow_all(op text) returns boolean language sql as $$ select true $$;
create function allow_select(op text) returns boolean language sql as $$ select op = 'SELECT' $$;
create function allow_none(op text) returns boolean language sql as $$ select null::boolean $$;
create function refuse_loudly(op text) returns boolean language plpgsql as $$ begin
  raise exception using errcode = 'PELK7', message = 'not today';
end $$;
create function broken_check(op text) returns boolean language plpgsql as $$ begin
  raise exception 'broken';
end $$;
)SQL";

class DmlTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // PgTest::SetUp skips when no server is named and admin is never created in that case, so this
    // return keeps the test from using it.
    if (IsSkipped()) return;
    // The tables are made before Open, so the catalogue that Open loads already sees them.
    admin->Exec(kTables);
    Open();
  }
  // Qualifies a table name with the per-test schema made by PgTest.
  std::string t(const std::string& table) { return schema + "." + table; }
};

TEST_F(DmlTest, SelectStreamsTypedRows) {
  RecordingWriter w;
  // The argument "3" is sent as text and compared with the int id on the server, so rows 1 and 2
  // come back in id order.
  auto s = db->SelectQuery(Context::Background(), Statement{requestPairs(),
                                                            t("items"),
                                                            "select id, name, price, tags, meta, made from " +
                                                                t("items") + " where id < $1 order by id",
                                                            {Value("3")},
                                                            {"id"},
                                                            "",
                                                            &w});
  ASSERT_TRUE(s) << chain(s.error());
  EXPECT_EQ(w.columns, (std::vector<std::string>{"id", "name", "price", "tags", "meta", "made"}));
  // Types are reported by their server names; text[] shows as "_text".
  EXPECT_EQ(w.types, (std::vector<std::string>{"int4", "text", "numeric", "_text", "jsonb", "timestamptz"}));
  EXPECT_EQ(w.headers, 1);
  ASSERT_EQ(w.rows.size(), 2u);
  EXPECT_EQ(w.rows[0][0], Value(int64_t{1}));
  EXPECT_EQ(w.rows[0][2], Value(Decimal{"1.50"}));
  EXPECT_EQ(w.rows[0][3], Value(List{Value("a"), Value("b")}));
  EXPECT_EQ(w.rows[0][4], Value(Map{{"k", Value(Decimal{"12345678901234567890"})}}));
  ASSERT_TRUE(w.rows[0][5].IsTime());
  // For 2024-01-02 03:04:05Z: 1704067200 is the start of the year, plus 86400 for one day, plus
  // 11045 for 3h04m05, gives 1704164645.
  EXPECT_EQ(w.rows[0][5].AsTime().unix_seconds, 1704164645);
  // An empty array decodes to an empty list, not null, while the null jsonb of row 2 is null.
  EXPECT_EQ(w.rows[1][3], Value(List{}));
  EXPECT_TRUE(w.rows[1][4].IsNull());

  RecordingWriter empty;
  // A query that matches no rows still gives the writer its columns and exactly one header.
  ASSERT_TRUE(db->SelectQuery(
      Context::Background(),
      Statement{requestPairs(), t("items"), "select id from " + t("items") + " where id > 100", {}, {}, "", &empty}));
  EXPECT_EQ(empty.columns, std::vector<std::string>{"id"});
  EXPECT_EQ(empty.headers, 1);
  EXPECT_TRUE(empty.rows.empty());
}

TEST_F(DmlTest, ChangingStatementsCountRows) {
  // The arguments mix the text "10" with the integer 11. The null Value stores NULL tags, and the
  // one-item list is encoded as an array, which reads back as {x}.
  auto ins = db->InsertQuery(
      Context::Background(),
      Statement{requestPairs(),
                t("items"),
                "insert into " + t("items") + "(id, name, tags) values ($1, $2, $3), ($4, $5, $6)",
                {Value("10"), Value("ten"), Value(List{Value("x")}), Value(int64_t{11}), Value("eleven"), Value()},
                {},
                "",
                nullptr});
  ASSERT_TRUE(ins) << chain(ins.error());
  EXPECT_EQ(*ins, 2);
  EXPECT_EQ(admin->Scalar("select tags::text from items where id = 10"), "{x}");
  // Both ids 10 and 11 match id >= 10, so the count is 2.
  auto upd = db->UpdateQuery(Context::Background(), Statement{requestPairs(),
                                                              t("items"),
                                                              "update " + t("items") + " set name = $1 where id >= $2",
                                                              {Value("big"), Value("10")},
                                                              {},
                                                              "",
                                                              nullptr});
  ASSERT_TRUE(upd) << chain(upd.error());
  EXPECT_EQ(*upd, 2);
  // Deleting a row that does not exist succeeds with a count of 0.
  auto del = db->DeleteQuery(
      Context::Background(),
      Statement{
          requestPairs(), t("items"), "delete from " + t("items") + " where id = $1", {Value("99")}, {}, "", nullptr});
  ASSERT_TRUE(del) << chain(del.error());
  EXPECT_EQ(*del, 0);
}

TEST_F(DmlTest, FailedStatementLeavesNoChange) {
  // The second row reuses id 1 and breaks the key, so the whole statement fails, and row 20 is not
  // kept either.
  auto r = db->InsertQuery(Context::Background(),
                           Statement{requestPairs(),
                                     t("items"),
                                     "insert into " + t("items") + "(id, name) values ($1, 'dup'), ($2, 'dup')",
                                     {Value("20"), Value("1")},
                                     {},
                                     "",
                                     nullptr});
  ASSERT_FALSE(r);
  // The driver's own error: the endpoint decides how to answer it.
  EXPECT_EQ(codeOf(r.error()), "");
  ASSERT_NE(r.error().Find<misc::DatabaseError>(), nullptr);
  // The server's SQLSTATE 23505 (unique violation) is kept unchanged on the driver error.
  EXPECT_EQ(r.error().Find<misc::DatabaseError>()->Code, "23505");
  EXPECT_EQ(admin->Scalar("select count(*) from items where name = 'dup'"), "0");
}

TEST_F(DmlTest, ReturningFullRowsAndKeys) {
  RecordingWriter full;
  // With "full", the changed row goes to the writer and the returned count is 0; 2.25 doubled is
  // 4.50.
  auto r =
      db->UpdateQuery(Context::Background(), Statement{requestPairs(),
                                                       t("items"),
                                                       "update " + t("items") + " set price = price * 2 where id = $1",
                                                       {Value("2")},
                                                       {},
                                                       "full",
                                                       &full});
  ASSERT_TRUE(r) << chain(r.error());
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(full.columns.size(), 6u);
  ASSERT_EQ(full.rows.size(), 1u);
  EXPECT_EQ(full.rows[0][2], Value(Decimal{"4.50"}));

  RecordingWriter keys;
  r = db->DeleteQuery(
      Context::Background(),
      Statement{
          requestPairs(), t("items"), "delete from " + t("items") + " where id > $1", {Value("1")}, {}, "keys", &keys});
  // The rows are sorted because the delete promises no order; only ids 2 and 3 are above 1.
  std::sort(keys.rows.begin(), keys.rows.end(), [](const auto& a, const auto& b) { return a[0].AsInt() < b[0].AsInt(); });
  ASSERT_TRUE(r) << chain(r.error());
  EXPECT_EQ(keys.columns, std::vector<std::string>{"id"});
  EXPECT_EQ(keys.rows, (std::vector<std::vector<Value>>{{Value(int64_t{2})}, {Value(int64_t{3})}}));
}

TEST_F(DmlTest, WriterFailureUndoesReturningStatement) {
  RecordingWriter w;
  // The writer fails after its first row, so the returning delete is undone and all 3 rows stay.
  w.fail_after = 1;
  auto r = db->DeleteQuery(Context::Background(),
                           Statement{requestPairs(), t("items"), "delete from " + t("items"), {}, {}, "full", &w});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "client went away");
  EXPECT_EQ(admin->Scalar("select count(*) from items"), "3");
}

TEST_F(DmlTest, KeysOfTableWithoutPrimaryKeyAreRefusedUntilReload) {
  // Each call uses a fresh writer and the same "keys" insert on the table that has no primary key.
  auto keysOf = [&] {
    RecordingWriter w;
    return db->InsertQuery(
        Context::Background(),
        Statement{
            requestPairs(), t("nokey"), "insert into " + t("nokey") + " values ($1)", {Value("5")}, {}, "keys", &w});
  };
  auto r = keysOf();
  ASSERT_FALSE(r);
  // Asking for keys of a table with no primary key is refused with PELK051, answered as 400.
  EXPECT_EQ(codeOf(r.error()), "PELK051");
  EXPECT_EQ(misc::FindWrapper(r.error())->HTTPStatus(), 400);
  // The answer is cached: a key added now is seen only after a reload.
  admin->Exec("alter table nokey add primary key (v)");
  EXPECT_EQ(codeOf(keysOf().error()), "PELK051");
  ASSERT_TRUE(db->ReloadCache(Context::Background()));
  auto after = keysOf();
  ASSERT_TRUE(after) << chain(after.error());
  // The count of 3 is the two seed rows plus the one insert made after the reload; the refused
  // attempts wrote nothing.
  EXPECT_EQ(admin->Scalar("select count(*) from nokey"), "3");
}

TEST_F(DmlTest, ValidationFunctionsDecide) {
  struct Case {
    const char* fn;
    const char* code;  // "" when allowed
  };
  // A null result refuses the same way false does (PELK016). A function's own SQLSTATE passes
  // through (PELK7), and a plain exception inside the check becomes PELK024.
  const Case cases[] = {
      {"allow_all", ""}, {"allow_select", "PELK016"}, {"allow_none", "PELK016"},
      {"refuse_loudly", "PELK7"}, {"broken_check", "PELK024"},
  };
  // Incremented for each case, so no insert can clash on the key with one an earlier case
  // committed.
  int id = 100;
  for (const Case& c : cases) {
    // Each case builds its own adapter from ds, with guarded mapped to one check function; the
    // fixture's db is not used here.
    ds.DmlValidation = {{t("guarded"), schema + "." + c.fn}};
    auto made = NewPostgresDB(ds);
    ASSERT_TRUE(made);
    auto r = (*made)->InsertQuery(
        Context::Background(),
        Statement{requestPairs(),
                  t("guarded"),
                  "insert into " + t("guarded") + " values ($1, current_setting('request.method'))",
                  {Value(int64_t{++id})},
                  {},
                  "",
                  nullptr});
    if (c.code[0] == '\0') {
      ASSERT_TRUE(r) << c.fn << ": " << chain(r.error());
      EXPECT_EQ(*r, 1);
    } else {
      ASSERT_FALSE(r) << c.fn;
      EXPECT_EQ(codeOf(r.error()), c.code) << c.fn << ": " << chain(r.error());
    }
    RecordingWriter w;
    auto sel = (*made)->SelectQuery(
        Context::Background(),
        Statement{requestPairs(), t("guarded"), "select who from " + t("guarded"), {}, {}, "", &w});
    // The select works only under allow_all and allow_select, so the check also runs for reads and
    // allow_select lets them through.
    EXPECT_EQ(bool(sel), std::string(c.fn) == "allow_all" || std::string(c.fn) == "allow_select") << c.fn;
    (void)(*made)->Close();
  }
  // Only the allow_all insert was committed, and its who value came from request.method, which
  // requestPairs sets to POST.
  EXPECT_EQ(admin->Scalar("select string_agg(who, ',') from guarded"), "POST");
}

}  // namespace
}  // namespace pelk::db::testing
