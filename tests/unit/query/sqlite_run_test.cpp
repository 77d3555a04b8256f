// Runs built statements on a real SQLite database: every operator form must
// prepare, bind and select the rows it means.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "query/query.h"

namespace pelk::query {
namespace {

class SqliteRun : public ::testing::Test {
 protected:
  // Opens a fresh in-memory database for each test, so rows added or removed in one test never
  // reach another. The five seeded rows mix upper and lower case in names, leave nulls in note and
  // flag, and put the characters '.' and '*' inside note values, so pattern and equality operators
  // can be checked against literal text.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec(R"(
      create table people (id integer primary key, name text, age integer, flag boolean, note text);
      insert into people values
        (1, 'Anna', 30, 1, null),
        (2, 'Bob', 25, 0, 'x.y'),
        (3, 'carl', 41, 1, 'ann'),
        (4, 'Dana', 35, 0, null),
        (5, 'Anders', 52, null, 'a*b');
    )");
  }
  void TearDown() override { sqlite3_close(db_); }

  // Runs raw SQL without going through the builder; the tests use it to seed rows. ASSERT_EQ
  // inside a void helper returns only from this helper, so the caller keeps running after a
  // failure.
  void Exec(const char* sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << err;
  }

  // Prepares the statement, binds its arguments and returns the first column
  // of every row as text; fails the test on any SQLite error.
  std::vector<std::string> Run(const BuiltQuery& q) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // Preparing fails when the built text is not valid SQLite SQL. The failure is recorded with
    // the query and an empty result is returned, so the caller's comparison also fails and shows
    // the query.
    if (sqlite3_prepare_v2(db_, q.Query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << q.Query << ": " << sqlite3_errmsg(db_);
      return out;
    }
    // The placeholder count in the prepared text must equal the builder's argument count. A
    // placeholder with no value, or a value with no placeholder, shows up here instead of as a
    // silent null.
    EXPECT_EQ(static_cast<size_t>(sqlite3_bind_parameter_count(st)), q.Args.size()) << q.Query;
    for (size_t i = 0; i < q.Args.size(); ++i) {
      const Value& v = q.Args[i];
      // SQLite parameter indexes start at 1, so argument i binds to placeholder i+1 by position.
      int at = static_cast<int>(i + 1);
      switch (v.kind()) {
        case Value::Kind::kNull: sqlite3_bind_null(st, at); break;
        // Booleans bind as the integers 0 or 1, the form the seeded flag column holds.
        case Value::Kind::kBool: sqlite3_bind_int(st, at, v.AsBool()); break;
        case Value::Kind::kInt: sqlite3_bind_int64(st, at, v.AsInt()); break;
        case Value::Kind::kDouble: sqlite3_bind_double(st, at, v.AsDouble()); break;
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not
        // depend on the lifetime of the string inside q.
        case Value::Kind::kString: sqlite3_bind_text(st, at, v.AsString().c_str(), -1, SQLITE_TRANSIENT); break;
        // Any kind beyond these five has no single SQLite binding; it is reported as a failure and
        // its placeholder is left unbound.
        default: ADD_FAILURE() << "unexpected argument kind in " << q.Query;
      }
    }
    int rc;
    // Steps until SQLite stops producing rows; rc then holds SQLITE_DONE on success or an error
    // code, which is checked after the loop.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // A SQL NULL in the first column becomes the string "NULL", so it can be compared like any
      // other value.
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    EXPECT_EQ(rc, SQLITE_DONE) << q.Query << ": " << sqlite3_errmsg(db_);
    // Finalizing on every path after a successful prepare releases the statement before the next
    // Run.
    sqlite3_finalize(st);
    return out;
  }

  // Appends select=id&order=id to the filter, so every result is the list of ids in ascending
  // order, which is how the expected Ids are written. For example, "age=gt.35" becomes
  // "age=gt.35&select=id&order=id" and returns {"3","5"}. The request has no content type and an
  // empty body, so only the query string matters.
  std::vector<std::string> Select(const std::string& query) {
    auto q = NewQueryBuilderFromRequest({query + "&select=id&order=id", std::nullopt, ""}, "sqlite")
                 .BuildAsSelect("people");
    if (!q) {
      ADD_FAILURE() << query << ": " << q.error().Text();
      return {};
    }
    return Run(*q);
  }

  sqlite3* db_ = nullptr;
};

using Ids = std::vector<std::string>;

// Each case pairs a filter query with the ids it must return. An operator that builds text SQLite
// cannot prepare, or that binds the wrong value, shows up as a mismatch naming the query. Worked
// example: the ages are 30, 25, 41, 35, 52, so age=ge.35 keeps ids 3, 4 and 5.
TEST_F(SqliteRun, EveryOperatorSelectsItsRows) {
  struct Case {
    std::string query;
    Ids ids;
  } cases[] = {
      {"id=eq.2", {"2"}},
      {"age=gt.35", {"3", "5"}},
      {"age=ge.35", {"3", "4", "5"}},
      {"age=lt.30", {"2"}},
      {"age=le.30", {"1", "2"}},
      {"age=neq.30", {"2", "3", "4", "5"}},
      {"name=like.An*", {"1", "5"}},
      {"note=like.a*", {"3", "5"}},
      {"name=ilike.*A*", {"1", "3", "4", "5"}},
      {"name=ilike.c*", {"3"}},
      {"note=eq.x.y", {"2"}},
      {"id=in.(1,3,5)", {"1", "3", "5"}},
      {"name=in.(\"Bob\",\"Dana\")", {"2", "4"}},
      {"id=in.()", {}},
      {"id=not.in.()", {"1", "2", "3", "4", "5"}},
      {"note=is.null", {"1", "4"}},
      {"note=not.is.null", {"2", "3", "5"}},
      {"flag=is.true", {"1", "3"}},
      {"flag=is.FALSE", {"2", "4"}},
      {"age=not.gt.30", {"1", "2"}},
      {"not.age=lt.40", {"3", "5"}},
      {"or=(id.eq.1,age.gt.50)", {"1", "5"}},
      {"and=(age.gt.20,or(note.is.null,name.like.*l))", {"1", "3", "4"}},
      {"not=(flag.is.true,age.lt.40)", {"2", "3", "4", "5"}},
      {"age=gt.20&age=lt.40&flag=is.false", {"2", "4"}},
      {"age=gt.30&x=", {"3", "4", "5"}},
  };
  // Some cases pin edge behaviour. '*' acts as the wildcard, so An* matches Anna and Anders.
  // note=eq.x.y keeps everything after the operator as the value. An empty in-list matches no row,
  // and its negation matches every row. is.FALSE is accepted in upper case. Row 5's null flag is
  // neither true nor false, yet not=(flag.is.true,age.lt.40) keeps it. The empty x= parameter adds
  // no condition.
  for (const auto& c : cases) {
    EXPECT_EQ(Select(c.query), c.ids) << c.query;
  }
}

// Checks the generated text and the rows together. Ordering ages descending gives 52, 41, 35, ...;
// skipping one and taking two leaves carl (41) and Dana (35), read from the first column, which is
// the aliased name.
TEST_F(SqliteRun, LimitOffsetAndSelectList) {
  auto q = NewQueryBuilderFromRequest({"select=name:n,age::text&order=age.desc&limit=2&offset=1", std::nullopt, ""},
                                      "sqlite")
               .BuildAsSelect("people");
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Query, "select name as n, cast(age as text) as age from people order by age desc limit 2 offset 1");
  EXPECT_EQ(Run(*q), (Ids{"carl", "Dana"}));
}

// The write statements also go through Run, so each must prepare and bind. The insert's second
// object omits name and age, so row 11 holds nulls there, which both age=is.null and the later
// name=is.null filter depend on.
TEST_F(SqliteRun, InsertUpdateDelete) {
  auto ins = NewQueryBuilderFromRequest(
                 {"", "application/json", R"([{"id":10,"name":"Eve","age":20},{"id":11,"note":"n"}])"}, "sqlite")
                 .BuildAsInsert("people");
  ASSERT_TRUE(ins) << ins.error().Text();
  Run(*ins);
  EXPECT_EQ(Select("id=in.(10,11)&age=is.null"), Ids{"11"});
  EXPECT_EQ(Select("name=eq.Eve"), Ids{"10"});

  // The filter id>9 with a null name matches only row 11, since row 10 has the name Eve. So only
  // row 11 becomes Zed, aged 7.
  auto upd = NewQueryBuilderFromRequest({"id=gt.9&name=is.null", "application/json", R"({"name":"Zed","age":7})"},
                                        "sqlite")
                 .BuildAsUpdate("people");
  ASSERT_TRUE(upd) << upd.error().Text();
  Run(*upd);
  EXPECT_EQ(Select("name=eq.Zed&age=eq.7"), Ids{"11"});

  // The or-filter removes row 10 by id and row 11 by its new name. That leaves exactly the five
  // seeded rows, checked both as no ids above 5 and as a count of five.
  auto del = NewQueryBuilderFromRequest({"or=(id.eq.10,name.eq.Zed)", std::nullopt, ""}, "sqlite").BuildAsDelete("people");
  ASSERT_TRUE(del) << del.error().Text();
  Run(*del);
  EXPECT_EQ(Select("id=gt.5"), Ids{});
  EXPECT_EQ(Select("id=gt.0").size(), 5u);
}

// A value is never SQL: hostile text in values arrives as data and matches
// nothing (or itself), and the table survives.
TEST_F(SqliteRun, HostileValuesStayData) {
  // The seeded name holds quotes and an equals sign as literal text; inside a SQL literal each
  // quote is doubled.
  Exec("insert into people (id, name) values (9, 'x'' or ''1''=''1')");
  // Once URL-decoded, the value equals row 9's name. Because it is bound as a parameter, it
  // matches that row by equality and leaves the condition itself unchanged.
  EXPECT_EQ(Select("name=eq.x%27+or+%271%27%3D%271"), Ids{"9"});
  EXPECT_EQ(Select("name=eq.%27;drop+table+people;--"), Ids{});
  EXPECT_EQ(Select("name=in.(\"')+or+1=1--\")"), Ids{});
  // Six rows remain, the five seeded plus row 9, so none of the value text above ran as a
  // statement.
  EXPECT_EQ(Select("id=gt.0").size(), 6u);
}

}  // namespace
}  // namespace pelk::query
