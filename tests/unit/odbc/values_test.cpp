// Values through real ODBC drivers: typed binds, column types, nulls, long
// values read in pieces, named placeholders and output binds.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "json/json.h"
#include "odbc_fixture.h"
#include "odbc_standin/print_value.h"

namespace pelk::db::odbc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a TimePoint from UNIX seconds, with nanoseconds and an offset in seconds that default to
// zero.
TimePoint at(int64_t unix_seconds, int32_t nanos = 0, int32_t offset = 0) {
  return TimePoint{unix_seconds, nanos, offset};
}

// One row of typed values and one row of nulls are read back, along with the column type names
// each driver reports.
TEST_P(OdbcTest, TypedBindsAndNullsComeBackAsTheirKinds) {
  exec(
      fmt::format("CREATE TABLE {} (i BIGINT, d DOUBLE PRECISION, n NUMERIC(12,3), t TEXT, b {}, ts TIMESTAMP, "
                  "bo BOOLEAN)",
                  table, blobType()));
  const std::string text = "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80";
  // 2024-03-01T10:20:30.123456 written at +02:00: the wall-clock time is stored.
  const TimePoint written = at(1709281230 - 7200, 123456000, 7200);
  // written is 7200 s earlier in UTC, at offset +7200. A TIMESTAMP column stores its wall-clock
  // time, so it reads back as 1709281230 with offset 0.
  exec(fmt::format("INSERT INTO {} VALUES (?, ?, ?, ?, ?, ?, ?)", table),
       Positional({Value(int64_t{-42}), Value(2.5), Value(Decimal{"1234.500"}), Value(text),
                   Value(Bytes{std::string("\x00\x01\xff", 3)}), Value(written), Value(true)}));
  // Seven default Values are all null. ORDER BY i NULLS LAST places this row after the -42 row in
  // both databases.
  exec(fmt::format("INSERT INTO {} VALUES (?, ?, ?, ?, ?, ?, ?)", table), Positional(std::vector<Value>(7)));

  std::vector<std::string> types;
  auto got = rows(fmt::format("SELECT i, d, n, t, b, ts, bo FROM {} ORDER BY i NULLS LAST", table), {}, &types);
  ASSERT_EQ(got.size(), 2u);
  if (pg()) {
    EXPECT_THAT(types,
                ElementsAre("int8", "float8", "numeric", "text", "bytea", "timestamp without time zone", "bool"));
  } else {
    EXPECT_THAT(types, ElementsAre("BIGINT", "DOUBLE PRECISION", "NUMERIC", "TEXT", "BLOB", "TIMESTAMP", "BOOLEAN"));
  }
  EXPECT_EQ(got[0][0], Value(int64_t{-42}));
  EXPECT_EQ(got[0][1], Value(2.5));
  // SQLite keeps a NUMERIC value with a fraction as a REAL.
  EXPECT_EQ(got[0][2], pg() ? Value(Decimal{"1234.500"}) : Value(1234.5));
  EXPECT_EQ(got[0][3], Value(text));
  EXPECT_EQ(got[0][4], Value(Bytes{std::string("\x00\x01\xff", 3)}));
  // The SQLite driver keeps milliseconds.
  EXPECT_EQ(got[0][5], Value(at(1709281230, pg() ? 123456000 : 123000000)));
  EXPECT_EQ(got[0][6], Value(true));
  // json::FormatV prints the offending cell when a null check fails.
  for (const Value& v : got[1]) EXPECT_TRUE(v.IsNull()) << json::FormatV(v);
}

// Values are bound as exact numbers and read back through CAST to text, so any rounding through a
// double would show in the digits. SQLite stores them in a TEXT column.
TEST_P(OdbcTest, ExactNumbersKeepEveryDigit) {
  // An exact numeric column, and the JSON of a nested value in a text column.
  exec(fmt::format("CREATE TABLE {} (k INTEGER, n {}, j TEXT)", table, pg() ? "NUMERIC(50,20)" : "TEXT"));
  struct Case {
    Value v;
    std::string want;  // the stored value as text
  };
  // 1.25e3 must be written as 1250 and -2E-3 as -0.002. 9007199254740993 is 2^53 + 1, which a
  // double would round to 9007199254740992.
  const std::vector<Case> cases = {
      {Value(Decimal{"12345678901234.56789"}), "12345678901234.56789"},
      {Value(Decimal{"1234567890123456789.0123456789"}), "1234567890123456789.0123456789"},
      {Value(Decimal{"-0.000000001"}), "-0.000000001"},
      {Value(Decimal{"123456789012345678901234567890"}), "123456789012345678901234567890"},
      // Exponent forms are written out, not rounded through a double.
      {Value(Decimal{"1.25e3"}), "1250"},
      {Value(Decimal{"-2E-3"}), "-0.002"},
      {Value(int64_t{9007199254740993}), "9007199254740993"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // k is the case index, so ORDER BY k lines each result up with its case.
    exec(fmt::format("INSERT INTO {} (k, n) VALUES (?, ?)", table), Positional({Value(int64_t(i)), cases[i].v}));
  }
  // k = 100 sorts after cases 0 to 6, so this row comes last, with n NULL.
  exec(fmt::format("INSERT INTO {} (k, j) VALUES (?, ?)", table),
       Positional({Value(int64_t{100}), Value(Map{{"amount", Value(Decimal{"1.10"})},
                                                 {"ids", Value(List{Value(Decimal{"12345678901234567890.5"})})}})}));
  auto got = rows(fmt::format("SELECT k, CAST(n AS TEXT), j FROM {} ORDER BY k", table));
  ASSERT_EQ(got.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string stored = got[i][1].AsString();
    // PostgreSQL pads to the column's scale.
    if (pg() && stored.find('.') != std::string::npos) {
      while (stored.back() == '0') stored.pop_back();
      // 1250.00000000000000000000 first loses its zeros to give "1250.", then the bare point to
      // give 1250. -0.00000000100000000000 stops at -0.000000001.
      if (stored.back() == '.') stored.pop_back();
    }
    EXPECT_EQ(stored, cases[i].want) << json::FormatV(cases[i].v);
  }
  // Decimals nested in a Map are written into the JSON as bare numbers with every digit, 1.10
  // keeping its trailing zero.
  EXPECT_EQ(got.back()[2], Value(R"({"amount":1.10,"ids":[12345678901234567890.5]})"));
}

TEST_P(OdbcTest, ABatchCountsTheRowsOfAllItsStatements) {
  if (!pg()) GTEST_SKIP() << "the SQLite driver runs one statement per call";
  exec(fmt::format("CREATE TABLE {} (id BIGINT)", table));
  // The first statement touching no rows does not hide the later ones.
  ExecResult r = exec(fmt::format("UPDATE {0} SET id = 0 WHERE false; INSERT INTO {0} VALUES (?); INSERT INTO {0} "
                                  "VALUES (?); UPDATE {0} SET id = id + 1",
                                  table),
                      Positional({Value(1), Value(2)}));
  // affected sums the counts of every statement: 0 + 1 + 1 + 2 = 4. The last update turns 1, 2
  // into 2, 3.
  EXPECT_EQ(r.affected, 4);
  EXPECT_EQ(ids(), (std::vector<int64_t>{2, 3}));
  r = exec(fmt::format("DELETE FROM {} WHERE id > 100", table));
  EXPECT_EQ(r.affected, 0);
}

// The same kDatabase bind serves the insert and the WHERE comparison, so the row matches only if
// the text converts the same way both times.
TEST_P(OdbcTest, TextInTheDatabasesCharacterSetArrivesWhole) {
  exec(fmt::format("CREATE TABLE {} (t VARCHAR(40))", table));
  const std::string text = "h\xc3\xa9llo \xe2\x82\xac";
  Bind b = Bind::In(Value(text));
  b.text_as = TextAs::kDatabase;
  exec(fmt::format("INSERT INTO {} VALUES (?)", table), {b});
  auto got = rows(fmt::format("SELECT t FROM {} WHERE t = ?", table), {b});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], Value(text));
}

// selectQuery writes the header once, then each cell through a holder chosen by its column type.
// Row 2 checks that a NULL of every type reaches the writer as an empty Value.
TEST_P(OdbcTest, StreamedRowsGoThroughTheNullValueHolders) {
  exec(fmt::format("CREATE TABLE {} (id BIGINT, name VARCHAR(20), ok BOOLEAN, at TIMESTAMP, price NUMERIC(12,3))",
                   table));
  exec(fmt::format("INSERT INTO {} VALUES (1, 'a', ?, ?, 12.5), (2, NULL, NULL, NULL, NULL)", table),
       Positional({Value(false), Value(at(86400))}));
  RecordingWriter w;
  auto st = selectQuery(Context::Background(), *pool,
                        fmt::format("SELECT id, name, ok, at, price FROM {} ORDER BY id", table), {}, w);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(w.columns, ElementsAre("id", "name", "ok", "at", "price"));
  EXPECT_EQ(w.headers, 1);
  ASSERT_EQ(w.rows.size(), 2u);
  // psqlODBC names the type "timestamp without time zone", which the holders
  // do not know as a time: it streams as text.
  Value when = pg() ? Value("1970-01-02T00:00:00Z") : Value(at(86400));
  // A NUMERIC with a fraction keeps it: exact digits from PostgreSQL, a REAL from SQLite.
  Value price = pg() ? Value(Decimal{"12.500"}) : Value(12.5);
  EXPECT_THAT(w.rows[0], ElementsAre(Value(int64_t{1}), Value("a"), Value(false), when, price));
  EXPECT_THAT(w.rows[1], ElementsAre(Value(int64_t{2}), Value(), Value(), Value(), Value()));
}

// About 10 MiB each of mixed-width UTF-8 text and of binary data are stored and read back. The
// values are far larger than one fetch, so they are read in pieces.
TEST_P(OdbcTest, TenMegabyteValuesTravelWhole) {
  exec(fmt::format("CREATE TABLE {} (t TEXT, b {})", table, blobType()));
  // Two-, three- and four-byte characters, so that pieces end inside them.
  std::string text;
  while (text.size() < 10 * 1024 * 1024) text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x";
  std::string bytes(10 * 1024 * 1024, '\0');
  // i * 7 % 251 repeats every 251 bytes. 251 is prime, so the pattern never aligns with a
  // power-of-two piece boundary, and a misplaced piece would change the bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  exec(fmt::format("INSERT INTO {} VALUES (?, ?)", table), Positional({Value(text), Value(Bytes{bytes})}));
  auto got = rows(fmt::format("SELECT t, b FROM {}", table));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0][0].IsString());
  EXPECT_EQ(got[0][0].AsString().size(), text.size());
  // The comparison sits inside EXPECT_TRUE so that a mismatch does not print ten megabytes.
  EXPECT_TRUE(got[0][0].AsString() == text);
  ASSERT_TRUE(got[0][1].IsBytes());
  EXPECT_TRUE(got[0][1].AsBytes().data == bytes);
}

// :A binds to 40 just as :a does, so names match without regard to case. The ':a' literal and the
// -- :b comment stay untouched, and binds given out of order are matched by name.
TEST_P(OdbcTest, NamedPlaceholdersBindByName) {
  auto got = rows("SELECT CAST(:a AS BIGINT) + CAST(:b AS BIGINT) AS s, CAST(:A AS BIGINT) AS a, ':a' AS lit -- :b\n",
                  {Bind::Named(":b", Value(2)), Bind::Named(":a", Value(40))});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ElementsAre(Value(int64_t{42}), Value(int64_t{40}), Value(":a")));
  // @p2 - @p1 = 10 - 1 = 9, even though the binds list @p1 first.
  got = rows("SELECT CAST(@p2 AS BIGINT) - CAST(@p1 AS BIGINT) AS d",
             {Bind::Named("@p1", Value(1)), Bind::Named("@p2", Value(10))});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], Value(int64_t{9}));
}

// A syntax error keeps the driver's SQLSTATE (42601 from PostgreSQL, HY000 from SQLite) and its
// native number. The error text carries both as (SQLSTATE x, native n).
TEST_P(OdbcTest, DriverErrorsKeepTheirDiagnostics) {
  auto lease = pool->Acquire(Context::Background());
  ASSERT_TRUE(lease);
  auto r = (*lease)->Exec(Context::Background(), "SELEC 1", {});
  ASSERT_FALSE(r);
  const auto* d = r.error().Find<misc::DatabaseError>();
  ASSERT_NE(d, nullptr) << r.error().Text();
  EXPECT_EQ(d->Code, pg() ? "42601" : "HY000");
  EXPECT_THAT(d->Message, HasSubstr("syntax error"));
  EXPECT_THAT(r.error().Text(), HasSubstr("execute: "));
  EXPECT_THAT(r.error().Text(), HasSubstr("(SQLSTATE " + d->Code + ", native " + std::to_string(d->Number) + ")"));
  // A statement error leaves the session not Broken, unlike a lost server.
  EXPECT_FALSE((*lease)->Broken());
  // The session goes on.
  EXPECT_TRUE((*lease)->Exec(Context::Background(), "SELECT 1", {}));
}

}  // namespace
}  // namespace pelk::db::odbc::testing
