// Statements through real ODBC drivers: transactions, streaming without
// gathering, cancellation, batches and output binds.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "misc/errors.h"
#include "odbc_fixture.h"
#include "odbc_standin/print_value.h"

namespace pelk::db::odbc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One shared context for every call in this file that is not meant to be cancelled.
const Context bg = Context::Background();

// The test first drives Begin, Rollback and Commit by hand on one leased connection. It then uses
// execTransaction, which runs an optional step and a statement inside one transaction and returns
// the affected count.
TEST_P(OdbcTest, TransactionsCommitOrRollBack) {
  exec(fmt::format("CREATE TABLE {} (id BIGINT)", table));
  {
    auto lease = pool->Acquire(bg);
    ASSERT_TRUE(lease);
    Conn& c = **lease;
    ASSERT_TRUE(c.Begin(bg));
    EXPECT_TRUE(c.InTransaction());
    ASSERT_TRUE(c.Exec(bg, fmt::format("INSERT INTO {} VALUES (1)", table), {}));
    // Row 1 is undone here, so only row 2 survives the block.
    ASSERT_TRUE(c.Rollback());
    EXPECT_FALSE(c.InTransaction());
    ASSERT_TRUE(c.Begin(bg));
    ASSERT_TRUE(c.Exec(bg, fmt::format("INSERT INTO {} VALUES (2)", table), {}));
    ASSERT_TRUE(c.Commit(bg));
    EXPECT_FALSE(c.InTransaction());
  }
  EXPECT_THAT(ids(), ElementsAre(2));

  // The step before the statement and the statement go together: a failing
  // statement takes the step's row with it.
  TxBody before = [&](Conn& c) -> Status {
    auto r = c.Exec(bg, fmt::format("INSERT INTO {} VALUES (?)", table), Positional({Value(3)}));
    if (!r) return Fail(r.error());
    return Ok();
  };
  // The step inserts 3, then the insert into a missing table fails. The transaction rolls back, so
  // the step's 3 disappears and only 2 remains.
  auto failed =
      execTransaction(bg, *pool, "INSERT INTO no_such_table VALUES (?)", Positional({Value(4)}), true, before);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Find<misc::DatabaseError>(), nullptr) << failed.error().Text();
  EXPECT_THAT(ids(), ElementsAre(2));

  // Here the step inserts 3 and the update adds 10 to both rows: 2 becomes 12 and 3 becomes 13.
  // The result of 2 counts the update's rows only, not the step's insert.
  auto changed = execTransaction(bg, *pool, fmt::format("UPDATE {} SET id = id + ?", table), Positional({Value(10)}),
                                 true, before);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(*changed, 2);
  EXPECT_THAT(ids(), ElementsAre(12, 13));
  // A statement that matches no rows is a success with count 0.
  auto none = execTransaction(bg, *pool, fmt::format("UPDATE {} SET id = 0 WHERE id < 0", table), {}, true);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0);
  // With the counting flag false, the result is -1 whatever the statement touched.
  auto uncounted = execTransaction(bg, *pool, fmt::format("DELETE FROM {}", table), {}, false);
  ASSERT_TRUE(uncounted);
  EXPECT_EQ(*uncounted, -1);
  EXPECT_THAT(ids(), ElementsAre());
}

// selectQuery streams rows into the writer as they are fetched. When the writer fails after 1000
// rows, that failure becomes the query's error and the cursor is left without reading the rest.
TEST_P(OdbcTest, RowsStreamWithoutBeingGathered) {
  // Far more rows than could ever be gathered in time: the writer stops after
  // a thousand, and the select ends there.
  const std::string endless =
      pg() ? "SELECT generate_series(1::bigint, 100000000) AS g"
           : "WITH RECURSIVE c(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM c WHERE g < 100000000) SELECT g FROM c";
  RecordingWriter w;
  w.fail_after = 1000;
  auto st = selectQuery(bg, *pool, endless, {}, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client went away");
  ASSERT_EQ(w.rows.size(), 1000u);
  // Both generators count up from 1, so the thousandth row holds g = 1000.
  EXPECT_EQ(*intOf(w.rows.back()[0]), 1000);
  // The connection came back clean and serves the next statement.
  EXPECT_EQ(pool->GetStats().open, 1);
  // The open count of 1 and this query on a fresh lease show the abandoned cursor did not spoil
  // the pooled connection.
  auto next = rows("SELECT 7 AS seven");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(*intOf(next[0][0]), 7);
}

// The statement is cancelled from another thread, once through Exec and once through Query
// followed by its first Next. On the query path the cancellation may surface from either call, so
// both are checked.
TEST_P(OdbcTest, CancelledContextStopsTheRunningStatement) {
  const std::string slow = pg() ? "SELECT pg_sleep(30)"
                                : "WITH RECURSIVE c(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM c WHERE g < "
                                  "2000000000) SELECT count(*) FROM c";
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "query" : "exec");
    auto lease = pool->Acquire(bg);
    ASSERT_TRUE(lease);
    std::stop_source stop;
    Context ctx(stop.get_token());
    // The stop token fires 300 ms in, while this thread is blocked inside the statement.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    Status st;
    if (cursor) {
      auto set = (*lease)->Query(ctx, slow, {});
      if (!set) {
        st = Fail(set.error());
      } else if (auto more = (*set)->Next(); !more) {
        st = Fail(more.error());
      }
    } else if (auto r = (*lease)->Exec(ctx, slow, {}); !r) {
      st = Fail(r.error());
    }
    // The thread is joined before any ASSERT can return early; destroying a joinable std::thread
    // calls std::terminate.
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled)) << st.error().Text();
    // The 10 s bound is far below the 30 s sleep, so passing shows the statement was interrupted,
    // not left to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // After a cancellation the session is not Broken, and the same lease runs the next statement.
    EXPECT_FALSE((*lease)->Broken());
    EXPECT_TRUE((*lease)->Exec(bg, "SELECT 1", {}));
  }
}

TEST_P(OdbcTest, AnErrorLaterInABatchFailsTheStatement) {
  if (!pg()) GTEST_SKIP() << "the SQLite driver runs one statement per call";
  auto lease = pool->Acquire(bg);
  ASSERT_TRUE(lease);
  // psqlODBC runs both statements. The first one succeeds, yet the second one's undefined-table
  // error must still fail the whole call.
  auto r = (*lease)->Exec(bg, "SELECT 1; SELECT * FROM no_such_table", {});
  ASSERT_FALSE(r);
  const auto* d = r.error().Find<misc::DatabaseError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, "42P01");
}

// Text read back in the database's own character set.
Bind varcharOut() {
  // The 10 is the buffer size for the result. In the echo case it holds the doubled euro sign, 6
  // bytes in UTF-8.
  Bind b = Bind::Out(OutKind::kText, 10);
  b.text_as = TextAs::kDatabase;
  return b;
}

// Each case calls a pg_temp function through the ODBC call escape, with the return value as the
// first bind. It checks that r->out holds exactly that one output, in the kind requested.
TEST_P(OdbcTest, OutputBindsReadBackByKind) {
  if (!pg()) GTEST_SKIP() << "the SQLite driver has no output parameters";
  // Functions in pg_temp are visible only to the session that created them.
  exec("CREATE OR REPLACE FUNCTION pg_temp.odbc_twice(x numeric) RETURNS numeric LANGUAGE sql AS 'SELECT x * 2'");
  exec("CREATE OR REPLACE FUNCTION pg_temp.odbc_echo(t text) RETURNS text LANGUAGE sql AS 'SELECT t || t'");
  exec("CREATE OR REPLACE FUNCTION pg_temp.odbc_bytes(b bytea) RETURNS bytea LANGUAGE sql AS 'SELECT b || b'");
  exec(
      "CREATE OR REPLACE FUNCTION pg_temp.odbc_day(d bigint) RETURNS timestamp LANGUAGE sql "
      "AS 'SELECT timestamp ''1970-01-01'' + d * interval ''1 day'''");
  auto lease = pool->Acquire(bg);
  ASSERT_TRUE(lease);
  struct Case {
    std::string sql;
    std::vector<Bind> binds;
    Value want;
  };
  // kNumber yields a double: 21 × 2 = 42.0. kDecimal keeps all digits: 12345678901234.56789 × 2 =
  // 24691357802469.13578. Named binds are listed input first, yet matched by name. kClob returns
  // 10000 characters from a 5000-character input. kTime of 2 days is 2 × 86400 = 172800 seconds,
  // with zero nanoseconds and offset.
  const std::vector<Case> cases = {
      {"{? = call pg_temp.odbc_twice(?)}", {Bind::Out(OutKind::kNumber), Bind::In(Value(21))}, Value(42.0)},
      // Exact numbers both ways, in ODBC's locale-free text.
      {"{? = call pg_temp.odbc_twice(?)}",
       {Bind::Out(OutKind::kDecimal), Bind::In(Value(Decimal{"12345678901234.56789"}))},
       Value(Decimal{"24691357802469.13578"})},
      {"{:r = call pg_temp.odbc_echo(:t)}",
       {Bind::Named(":t", Value("\xc3\xa9")), Bind::Out(OutKind::kText, 10, ":r")},
       Value("\xc3\xa9\xc3\xa9")},
      {"{? = call pg_temp.odbc_echo(?)}", {varcharOut(), Bind::In(Value("\xe2\x82\xac"))},
       Value("\xe2\x82\xac\xe2\x82\xac")},
      {"{? = call pg_temp.odbc_echo(?)}",
       {Bind::Out(OutKind::kClob), Bind::In(Value(std::string(5000, 'a')))},
       Value(std::string(10000, 'a'))},
      {"{? = call pg_temp.odbc_bytes(?)}",
       {Bind::Out(OutKind::kBlob), Bind::In(Value(Bytes{"\x01\x02"}))},
       Value(Bytes{"\x01\x02\x01\x02"})},
      {"{? = call pg_temp.odbc_day(?)}",
       {Bind::Out(OutKind::kTime), Bind::In(Value(2))},
       Value(TimePoint{2 * 86400, 0, 0})},
  };
  // The first connection created the functions; run on it.
  for (const Case& c : cases) {
    // Only output binds appear in r->out; input binds add nothing to it.
    auto r = (*lease)->Exec(bg, c.sql, c.binds);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().Text();
    EXPECT_THAT(r->out, ElementsAre(c.want)) << c.sql;
  }
  // A value longer than its buffer fails instead of arriving cut.
  auto cut =
      (*lease)->Exec(bg, "{? = call pg_temp.odbc_echo(?)}", {Bind::Out(OutKind::kText, 3), Bind::In(Value("abcd"))});
  // A 3-character buffer against the result abcdabcd gives an error, never the first three
  // characters.
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Text(), HasSubstr("longer than its buffer"));
}

// Every TEST_P of OdbcTest runs once per driver, and driverName appends "postgres" or "sqlite" to
// the test name.
INSTANTIATE_TEST_SUITE_P(Drivers, OdbcTest, ::testing::Values(kPostgres, kSQLite), driverName);

}  // namespace
}  // namespace pelk::db::odbc::testing
