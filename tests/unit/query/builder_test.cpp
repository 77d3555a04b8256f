/*
 * Tests how a QueryBuilder, made from a request's query string, optional content type and body
 * plus a database type, turns them into select, insert, update and delete statements. Each test
 * builds through the Builder helper and then checks the SQL text, the bound arguments and the
 * parameter names, or, when building is refused, the error text and the wrapper's code. Most tests
 * are tables of cases run in one loop that prints the dialect and input on failure, so a broken
 * row can be found. Dialect differences such as placeholder style, paging syntax and null ordering
 * are spelled out case by case.
 */
#include <gtest/gtest.h>

#include "misc/errors.h"
#include "query/internal.h"
#include "query/query.h"

namespace pelk::query {
namespace {

// Packs the three request parts into a Request and passes the database type on its own. With no
// content type and an empty body it suits selects and deletes, which read no body.
QueryBuilder Builder(std::string query, std::string dbType, std::optional<std::string> contentType = std::nullopt,
                     std::string body = "") {
  return NewQueryBuilderFromRequest(Request{std::move(query), std::move(contentType), std::move(body)},
                                    std::move(dbType));
}

TEST(UrlValues, DecodesFormEncoding) {
  // Repeated "a" values merge under the first entry in order. "+" decodes to a space and "%2C" to
  // a comma. The empty segment between "&&" is skipped, and a bare "c" gets an empty value.
  // "bad=%zz" and the truncated "e=%4" are dropped. "d=%41=B" splits at its first '=', so its
  // value decodes to "A=B". That leaves four entries.
  auto v = UrlValues::Parse("a=1&b=x+y%2Cz&a=2&&c&bad=%zz&d=%41=B&e=%4");
  ASSERT_EQ(v.Entries().size(), 4u);
  EXPECT_EQ(v.Entries()[0], (UrlValues::Entry{"a", {"1", "2"}}));
  EXPECT_EQ(v.Entries()[1], (UrlValues::Entry{"b", {"x y,z"}}));
  EXPECT_EQ(v.Entries()[2], (UrlValues::Entry{"c", {""}}));
  EXPECT_EQ(v.Entries()[3], (UrlValues::Entry{"d", {"A=B"}}));
  EXPECT_EQ(v.Get("bad"), nullptr);
  // The '=' inside d's value never becomes a second key.
  EXPECT_EQ(v.Get("A"), nullptr);
}

// Firebird paging runs from offset+1 to offset+limit: offset 20 and limit 10 give rows 21 to 30.
// T-SQL without an offset writes "offset 0 rows". "%2B3" decodes to "+3" and is read as 3. An
// offset without a limit adds no paging on YDB. Mixed-case keys such as LIMIT, Select and ORDER
// are ignored, as is on_conflict. Placeholders are $n, @pn, :n or ? depending on the dialect.
TEST(BuildAsSelect, Statements) {
  // Covers an alias ("name:n"), a cast that keeps the column's name as its alias ("age::text"), an
  // order with direction and nulls placement, and limit with offset together.
  const std::string kFull = "select=id,name:n,age::text&order=age.desc.nullslast,id&limit=10&offset=20";
  // args and names default to empty, so a case without filters expects nothing bound.
  struct Case {
    std::string dbType, query, sql;
    List args = {};
    std::vector<std::string> names = {};
  } cases[] = {
      {"postgresql", "", "select * from users", {}, {}},
      {"postgresql", kFull,
       "select id, name as n, cast(age as text) as age from users order by age desc nulls last, id limit 10 offset 20"},
      {"oracle", kFull,
       "select id, name as n, cast(age as text) as age from users order by age desc nulls last, id offset 20 rows "
       "fetch next 10 rows only"},
      {"oracle", "order=id&limit=10", "select * from users order by id fetch first 10 rows only"},
      {"firebird", "limit=10&offset=20", "select * from users rows 21 to 30"},
      {"firebird", "limit=10", "select * from users rows 1 to 10"},
      {"mssql", "order=id&limit=5", "select * from users order by id offset 0 rows fetch next 5 rows only"},
      {"mssql", "order=id&limit=5&offset=7", "select * from users order by id offset 7 rows fetch next 5 rows only"},
      {"sqlite", "limit=1&offset=%2B3", "select * from users limit 1 offset 3"},
      // Limit 0 reads no rows in every dialect; T-SQL has no FETCH NEXT 0.
      {"postgresql", "limit=0&offset=4", "select * from users limit 0 offset 4"},
      {"oracle", "limit=0", "select * from users fetch first 0 rows only"},
      {"firebird", "limit=0", "select * from users rows 1 to 0"},
      {"mssql", "order=id&limit=0&offset=3", "select top (0) * from users order by id"},
      // T-SQL has no NULLS FIRST/LAST: a CASE puts the NULLs where asked.
      {"mssql", "order=age.desc.nullslast,name.nullsfirst",
       "select * from users order by case when age is null then 1 else 0 end, age desc, "
       "case when name is null then 0 else 1 end, name"},
      {"ydb", "offset=5", "select * from users"},
      // Nor has YQL: a Bool before the column (false sorts first) does it.
      {"ydb", "order=age.desc.nullslast,name.nullsfirst,id.asc",
       "select * from users order by age is null, age desc, name is not null, name, id asc"},
      {"postgresql", "LIMIT=5&Select=x&ORDER=y&on_conflict=z", "select * from users"},
      {"mssql", "id=eq.7&age=gt.30", "select * from users where id = @p1 and age > @p2", {Value("7"), Value("30")},
       {"id", "age"}},
      {"postgresql", "a=in.(1,2)&b=is.true&c=eq.x", "select * from users where a IN ($1,$2) and b IS TRUE and c = $3",
       {Value("1"), Value("2"), Value("x")}, {"a", "a", "c"}},
      // Without IS TRUE the test is made false for NULL, so its negation keeps them.
      {"mssql", "b=not.is.true", "select * from users where (not ((b = @p1 AND b IS NOT NULL)))", {Value(true)},
       {"b"}},
      {"oracle", "or=(a.eq.1,b.eq.2)&age=gt.3&age=lt.9",
       "select * from users where (a = :1 or b = :2) and age > :3 and age < :4",
       {Value("1"), Value("2"), Value("3"), Value("9")}, {"a", "b", "age", "age"}},
      {"sqlite", "x=eq.1", "select * from users where x = ?", {Value("1")}, {"x"}},
      {"postgresql", "select=users.price::numeric(10),Users.x:y::double precision,*",
       "select cast(users.price as numeric(10)) as price, cast(Users.x as double precision) as y, * from users"},
      {"postgresql", "order=a.ASC,b.nullsfirst,c.Desc.nullsfirst", "select * from users order by a ASC, b nulls first, c Desc nulls first"},
  };
  for (const auto& c : cases) {
    auto q = Builder(c.query, c.dbType).BuildAsSelect("users");
    ASSERT_TRUE(q) << c.dbType << " ?" << c.query << ": " << q.error().Text();
    EXPECT_EQ(q->Query, c.sql) << c.dbType << " ?" << c.query;
    // Args follow placeholder order. Each value of an IN list is named after its column, which is
    // why the PostgreSQL filter case expects "a" twice.
    EXPECT_EQ(q->Args, c.args) << c.dbType << " ?" << c.query;
    EXPECT_EQ(q->ParamNames, c.names) << c.dbType << " ?" << c.query;
    EXPECT_EQ(q->Table, "users");
    EXPECT_EQ(q->DbType, c.dbType);
  }
}

// In YQL a table below a directory is named by its quoted path; the route's
// name stays the statement's Table, which the adapter describes.
TEST(BuildYdb, DottedTableNamesArePaths) {
  // The dotted "shop.items" becomes the backtick-quoted path `shop/items` in all four statement
  // kinds.
  auto sel = Builder("id=eq.1", "ydb").BuildAsSelect("shop.items");
  auto ins = Builder("", "ydb", "application/json", R"({"a":1})").BuildAsInsert("shop.items");
  auto upd = Builder("id=eq.1", "ydb", "application/json", R"({"a":1})").BuildAsUpdate("shop.items");
  auto del = Builder("id=eq.1", "ydb").BuildAsDelete("shop.items");
  ASSERT_TRUE(sel && ins && upd && del);
  EXPECT_EQ(sel->Query, "select * from `shop/items` where id = ?");
  EXPECT_EQ(ins->Query, "insert into `shop/items` (a) values (?)");
  EXPECT_EQ(upd->Query, "update `shop/items` set a = ? where id = ?");
  EXPECT_EQ(del->Query, "delete from `shop/items` where id = ?");
  // The statement keeps the dotted route name as its Table; only the SQL text uses the path.
  EXPECT_EQ(sel->Table, "shop.items");
  // An undotted name is written without quotes.
  EXPECT_EQ(Builder("", "ydb").BuildAsSelect("items")->Query, "select * from items");
}

// T-SQL paging needs an ORDER BY, so a limit without order is refused with code PELK050 and status
// 400.
TEST(BuildAsSelect, LimitWithoutOrderOnSqlServerIsPelk050) {
  auto q = Builder("limit=5", "mssql").BuildAsSelect("users");
  ASSERT_FALSE(q);
  // FindWrapper locates the ErrorWrapper that carries the code, status, message and hint.
  const misc::ErrorWrapper* w = misc::FindWrapper(q.error());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Code, "PELK050");
  EXPECT_EQ(w->Status, 400);
  EXPECT_EQ(w->Message, "Select failed");
  EXPECT_EQ(w->Hint, "Check order by parameters");
  // The underlying reason is kept as the wrapper's cause.
  ASSERT_NE(w->Cause(), nullptr);
  EXPECT_EQ(w->Cause()->Text(), "limit and offset required order by");
  // The endpoint makes it the cause of its own PELK051.
  EXPECT_EQ(misc::FindWrapper(misc::ErrBuildSqlQuery(q.error()))->Code, "PELK051");
}

// Order items allow at most column.direction.nulls. The direction may be in any case, but nulls
// modifiers must be lowercase and come after the direction. Limit and offset must be plain
// integers that fit 64 bits. Firebird also refuses an offset plus limit that overflows. A dotted
// select item must name the statement's own table, and "*" cannot take an alias. A cast's
// arguments may not hold a comma, since items split at every comma. Table names with spaces, empty
// parts or no text at all are refused.
TEST(BuildAsSelect, Errors) {
  struct Case {
    std::string dbType, table, query, error;
  } cases[] = {
      {"postgresql", "users", "order=a.b.c.d", "invalid order by clause: a.b.c.d"},
      {"postgresql", "users", "order=a.up", "invalid order by clause: a.up"},
      {"postgresql", "users", "order=a.desc.NULLSLAST", "invalid order by clause: a.desc.NULLSLAST"},
      {"postgresql", "users", "order=a.nullslast.desc", "invalid order by clause: a.nullslast.desc"},
      {"postgresql", "users", "order=a;drop", "invalid order by clause: a;drop"},
      {"postgresql", "users", "order=id,", "invalid order by clause: "},
      {"postgresql", "users", "order=(select+1)", "invalid order by clause: (select 1)"},
      {"postgresql", "users", "limit=ten", R"x(parsing "ten": invalid syntax)x"},
      {"sqlite", "users", "limit=-1", "limit -1 is negative"},
      {"mssql", "users", "order=id&limit=1&offset=-5", "offset -5 is negative"},
      // A dotted item names a column of the statement's own table, nothing else.
      {"oracle", "users", "select=OTHERPKG.FN", R"x(select item "OTHERPKG.FN" is not a column of "users")x"},
      {"oracle", "users", "select=id,SEQ.NEXTVAL:n", R"x(select item "SEQ.NEXTVAL:n" is not a column of "users")x"},
      {"postgresql", "s.users", "select=other.users.id", R"x(select item "other.users.id" is not a column of "s.users")x"},
      {"postgresql", "users", "limit=1&offset=1.5", R"x(parsing "1.5": invalid syntax)x"},
      {"postgresql", "users", "limit=%2B-1", R"x(parsing "+-1": invalid syntax)x"},
      {"postgresql", "users", "limit=99999999999999999999", R"x(parsing "99999999999999999999": value out of range)x"},
      {"firebird", "users", "limit=2&offset=9223372036854775807",
       "limit 2 and offset 9223372036854775807 out of range"},
      {"postgresql", "users", "select=id;drop", R"x(invalid select item: "id;drop")x"},
      {"postgresql", "users", "select=a:b+c", R"x(invalid select item: "a:b c")x"},
      {"postgresql", "users", "select=a::text)+from+x--", R"x(invalid select item: "a::text) from x--")x"},
      {"postgresql", "users", "select=a::int(1,2)", R"x(invalid select item: "a::int(1")x"},
      {"postgresql", "users", "select=*:x", R"x(invalid select item: "*:x")x"},
      {"postgresql", "users", "select=a,,b", R"x(invalid select item: "")x"},
      {"postgresql", "users", "select=$1", R"x(invalid select item: "$1")x"},
      {"postgresql", "users", "x=foo", R"x(invalid query clause: "x.foo")x"},
      {"postgresql", "users;drop table x", "", R"x(invalid table name: "users;drop table x")x"},
      {"postgresql", "public.users ", "", R"x(invalid table name: "public.users ")x"},
      {"postgresql", "a..b", "", R"x(invalid table name: "a..b")x"},
      {"postgresql", "", "", R"x(invalid table name: "")x"},
  };
  for (const auto& c : cases) {
    auto q = Builder(c.query, c.dbType).BuildAsSelect(c.table);
    // gtest builds the failure message only when the assertion fails, so q->Query is read only
    // when q wrongly holds a statement.
    ASSERT_FALSE(q) << c.query << " built " << q->Query;
    EXPECT_EQ(q.error().Text(), c.error) << c.query;
  }
}

// Columns are the sorted union of the keys across rows, so {"b":1,"a":2} yields (a, b). A row
// without a key binds null for it. JSON numbers bind as doubles unless their digits need an int64
// or a Decimal. PostgreSQL and YDB write one tuple per row. Firebird, T-SQL and Oracle write one
// tuple but still bind every row's values. A null array element binds null for each column.
TEST(BuildAsInsert, Statements) {
  // Two rows with keys out of order, the second missing "b", cover column sorting and null filling
  // in one body.
  const std::string kTwoRows = R"([{"b":1,"a":2},{"a":3}])";
  struct Case {
    std::string dbType, body, sql;
    List args = {};
    std::vector<std::string> names = {};
  } cases[] = {
      {"postgresql", kTwoRows, "insert into t (a, b) values ($1, $2), ($3, $4)",
       {Value(2.0), Value(1.0), Value(3.0), Value()}},
      {"firebird", kTwoRows, "insert into t (a, b) values (?, ?)", {Value(2.0), Value(1.0), Value(3.0), Value()}},
      {"ydb", kTwoRows, "insert into t (a, b) values (?, ?), (?, ?)", {Value(2.0), Value(1.0), Value(3.0), Value()},
       {"a", "b", "a", "b"}},
      {"mssql", R"x({"s":"x?","n":null,"o":{"k":[1]},"big":12345678901234567})x",
       "insert into t (big, n, o, s) values (@p1, @p2, @p3, @p4)",
       {Value(int64_t{12345678901234567}), Value(), Value(Map{{"k", Value(List{Value(1.0)})}}), Value("x?")},
       {"big", "n", "o", "s"}},
      // One tuple that the adapter runs per row, the column of every value named.
      {"mssql", kTwoRows, "insert into t (a, b) values (@p1, @p2)", {Value(2.0), Value(1.0), Value(3.0), Value()},
       {"a", "b", "a", "b"}},
      {"oracle", R"x([null,{"a":true}])x", "insert into t (a) values (:1)", {Value(), Value(true)}, {"a", "a"}},
      // Numbers keep every digit: decimals their text, integers past 2^53 their value.
      {"postgresql", R"x({"a":12345678901234.56789,"b":1234567890123456789.0123456789,"c":9007199254740993,"d":{"e":0.1}})x",
       "insert into t (a, b, c, d) values ($1, $2, $3, $4)",
       {Value(Decimal{"12345678901234.56789"}), Value(Decimal{"1234567890123456789.0123456789"}),
        Value(int64_t{9007199254740993}), Value(Map{{"e", Value(Decimal{"0.1"})}})}},
  };
  for (const auto& c : cases) {
    // The body is parsed only under an application/json content type.
    auto q = Builder("", c.dbType, "application/json", c.body).BuildAsInsert("t");
    ASSERT_TRUE(q) << c.dbType << " " << c.body << ": " << q.error().Text();
    EXPECT_EQ(q->Query, c.sql) << c.dbType << " " << c.body;
    // PostgreSQL and Firebird expect no names, while the T-SQL, Oracle and YDB cases name each
    // value by its column.
    EXPECT_EQ(q->Args, c.args) << c.dbType << " " << c.body;
    EXPECT_EQ(q->ParamNames, c.names) << c.dbType << " " << c.body;
  }
}

// SET columns are sorted, so age comes before name. Their values are bound first and the WHERE
// value takes the next number, giving $3 for id.
TEST(BuildAsUpdateAndDelete, Statements) {
  auto u = Builder("id=eq.7", "postgresql", "application/json", R"({"name":"x","age":5})").BuildAsUpdate("t");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Query, "update t set age = $1, name = $2 where id = $3");
  EXPECT_EQ(u->Args, (List{Value(5.0), Value("x"), Value("7")}));
  EXPECT_EQ(u->ParamNames, (std::vector<std::string>{"age", "name", "id"}));

  // A one-element array counts as the single object an update takes. The dotted table stays as
  // written outside YDB.
  auto one = Builder("", "sqlite", "application/json", R"([{"a":1}])").BuildAsUpdate("s.t");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Query, "update s.t set a = ?");

  // With no filters a delete has no WHERE, and nothing is bound.
  auto d = Builder("", "postgresql").BuildAsDelete("t");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Query, "delete from t");
  EXPECT_TRUE(d->Args.empty());

  // A delete never reads the body, so a text/plain body is no error. "is.null" binds nothing,
  // which is why b's value is @p1.
  auto df = Builder("a=is.null&b=neq.2", "mssql", "text/plain", "ignored").BuildAsDelete("t");
  ASSERT_TRUE(df);
  EXPECT_EQ(df->Query, "delete from t where a IS NULL and b != @p1");
  EXPECT_EQ(df->Args, (List{Value("2")}));
}

// What a person mistypes never makes an update or delete wider than asked:
// each of these is refused before a statement exists.
TEST(BuildAsUpdateAndDelete, RefusesWhatWouldWiden) {
  // PELK009 is an undecodable escape, including a lone '%'. PELK054 is an empty filter value or an
  // empty or/and member. PELK055 is limit, offset or order on a write, matched in any case, as
  // "ORDER" shows.
  struct Case {
    std::string query, code, cause;
  } cases[] = {
      {"name=like.50%", "PELK009", R"x(invalid URL escape in "name=like.50%")x"},
      {"id=%zz", "PELK009", R"x(invalid URL escape in "id=%zz")x"},
      {"id=eq.2&name=%zz", "PELK009", R"x(invalid URL escape in "name=%zz")x"},
      {"id=", "PELK054", R"x(filter "id" has no value)x"},
      {"id=eq.2&name=", "PELK054", R"x(filter "name" has no value)x"},
      {"or=(,)", "PELK054", R"x(filter "or" has an empty member in "(,)")x"},
      {"and=(id.eq.1,)", "PELK054", R"x(filter "and" has an empty member in "(id.eq.1,)")x"},
      {"not.id=", "PELK054", R"x(filter "not.id" has no value)x"},
      {"limit=1&order=id", "PELK055", R"x("limit" does not apply to a delete)x"},
      {"id=eq.1&ORDER=id", "PELK055", R"x("ORDER" does not apply to a delete)x"},
      {"offset=0", "PELK055", R"x("offset" does not apply to a delete)x"},
  };
  for (const auto& c : cases) {
    // Each case must be refused the same way by a delete and by an update.
    for (bool update : {false, true}) {
      auto b = Builder(c.query, "sqlite", "application/json", R"({"a":1})");
      auto q = update ? b.BuildAsUpdate("t") : b.BuildAsDelete("t");
      ASSERT_FALSE(q) << c.query << " built " << q->Query;
      const misc::ErrorWrapper* w = misc::FindWrapper(q.error());
      ASSERT_NE(w, nullptr) << c.query;
      EXPECT_EQ(w->Code, c.code) << c.query;
      // HTTPStatus() must report 400 for each of these codes.
      EXPECT_EQ(w->HTTPStatus(), 400) << c.query;
      std::string cause = c.cause;
      // Only the PELK055 cause names the statement kind; the eight characters of "a delete" become
      // "an update".
      if (update && c.code == "PELK055") cause.replace(cause.find("a delete"), 8, "an update");
      EXPECT_EQ(w->Cause()->Text(), cause) << c.query;
      // The endpoint answers the refusal itself, not as a PELK051 cause.
      EXPECT_EQ(misc::FindWrapper(misc::ErrBuildSqlQuery(q.error()))->Code, c.code);
    }
  }
  // A read keeps ignoring an empty value, and refuses only what it cannot decode.
  auto g = Builder("id=&name=eq.x", "sqlite").BuildAsSelect("t");
  // A read drops the empty "id=" filter silently, so only name's filter remains.
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Query, "select * from t where name = ?");
  // A lone '%' cannot be decoded even for a read, so the select is refused with PELK009.
  auto bad = Builder("name=like.50%", "sqlite").BuildAsSelect("t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(misc::FindWrapper(bad.error())->Code, "PELK009");
  // An empty IN list narrows to nothing, so a delete keeps it.
  auto none = Builder("id=in.()", "sqlite").BuildAsDelete("t");
  ASSERT_TRUE(none);
  // "1=0" matches no row, so this delete removes nothing.
  EXPECT_EQ(none->Query, "delete from t where 1=0");
}

// A missing content type is reported as application/octet-stream. A body that is not JSON, or JSON
// that is neither an object nor an array of objects, is reported as an unsupported media type.
// With a list of types, the error names the non-JSON one in lowercase. An empty object, an empty
// array or null has no columns. Column keys are checked like identifiers. An update refuses more
// than one object and reports the count.
TEST(BuildAsInsertAndUpdate, BodyErrors) {
  struct Case {
    std::optional<std::string> contentType;
    std::string body, error;
    bool update = false;
  } cases[] = {
      {"text/plain", R"x({"a":1})x", "unsupported media type: text/plain"},
      {std::nullopt, R"x({"a":1})x", "unsupported media type: application/octet-stream"},
      {"application/json", "{bad", "unsupported media type: application/json"},
      {"application/json", "[1,2]", "unsupported media type: application/json"},
      {"application/json", "\"a\"", "unsupported media type: application/json"},
      {"application/json, Text/HTML", "{bad", "unsupported media type: text/html"},
      {"application/json", "{}", "no columns to insert"},
      {"application/json", "[]", "no columns to insert"},
      {"application/json", "null", "no columns to insert"},
      {"application/json", R"x({"a;drop table t":1})x", R"x(invalid column name: "a;drop table t")x"},
      {"application/json", R"x({"a) values (1); --":1})x", R"x(invalid column name: "a) values (1); --")x", true},
      {"application/json", R"x([{"a":1},{"a":2}])x", "update takes one object, the body holds 2", true},
      {"application/json", "{}", "no columns to insert", true},
  };
  for (const auto& c : cases) {
    auto b = Builder("", "postgresql", c.contentType, c.body);
    // The update flag picks the statement, so body rules are checked for both kinds.
    auto q = c.update ? b.BuildAsUpdate("t") : b.BuildAsInsert("t");
    ASSERT_FALSE(q) << c.body << " built " << q->Query;
    EXPECT_EQ(q.error().Text(), c.error) << c.body;
  }
}

TEST(BuildAsInsert, AcceptsJsonAmongMediaTypes) {
  // JSON is accepted with a charset parameter, in any case, or anywhere in a comma-separated list.
  for (std::string ct : {"application/json; charset=utf-8", "Application/JSON", "text/plain, application/json"}) {
    auto q = Builder("", "sqlite", ct, R"({"a":1})").BuildAsInsert("t");
    ASSERT_TRUE(q) << ct << ": " << q.error().Text();
    EXPECT_EQ(q->Query, "insert into t (a) values (?)");
  }
}

TEST(QueryBuilder, QueryParametersAreCaseSensitive) {
  // Repeats keep their order and "Limit" is a different key. getQueryParameter returns the first
  // value, or an empty string when the key is absent.
  auto b = Builder("limit=1&limit=2&Limit=3", "sqlite");
  EXPECT_EQ(b.getQueryParameter("limit"), "1");
  EXPECT_EQ(b.getQueryParameters("limit"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(b.getQueryParameter("offset"), "");
  EXPECT_TRUE(b.getQueryParameters("offset").empty());
}

}  // namespace
}  // namespace pelk::query
