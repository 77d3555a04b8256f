// The SQLite adapter on real database files.
#include "db/sqlite/sqlite_db.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db/init.h"
#include "db/rows.h"
#include "misc/errors.h"
#include "recording_row_writer.h"
#include "temp_file.h"

namespace pelk::db {
namespace {

using namespace std::chrono_literals;

config::Datasource Source(const std::string& path, std::map<std::string, std::string> options = {}) {
  config::Datasource ds;
  ds.Name = "lite";
  ds.DbType = "SQLite";
  ds.Host = path;
  ds.MinCons = 2;
  ds.MaxCons = 4;
  ds.DmlEnabled = true;
  ds.RuntimeOptions = std::move(options);
  return ds;
}

// Each test gets a fresh file from TempFile and an adapter built through InitDB, with one table
// named items. Its note column has no declared type, so SQLite keeps whatever kind each value was
// bound as.
class SQLiteTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<DBPtr> made = InitDB(Source(file.Path()));
    ASSERT_TRUE(made) << made.error().Text();
    db = *made;
    // The table is created through InsertQuery, the adapter's write path, which runs DDL as well.
    Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, data BLOB, note)");
  }
  // db stays null if InitDB failed in SetUp, so Close is only checked on an adapter that was
  // actually made.
  void TearDown() override {
    if (db) {
      EXPECT_TRUE(db->Close());
    }
  }

  // Any statement runs here through InsertQuery, with no returning mode and no writer. A failed
  // ASSERT returns only from this helper, but the test is still marked failed.
  void Exec(const std::string& sql, const std::vector<Value>& args = {}) {
    Result<int64_t> r = db->InsertQuery(Context::Background(), Statement{{}, "items", sql, args, {}, "", nullptr});
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  int64_t Count() {
    recordingWriter w;
    Status st =
        db->SelectQuery(Context::Background(), Statement{{}, "items", "SELECT count(*) FROM items", {}, {}, "", &w});
    EXPECT_TRUE(st);
    // count(*) yields one row holding one integer. at() throws instead of reading past an empty
    // result.
    return w.rows.at(0).at(0).AsInt();
  }

  // Members are destroyed in reverse order, so db and its connections go before the directory is
  // removed.
  TempFile file;
  DBPtr db;
};

// These are fixed answers of the SQLite adapter: a lower-case type name, no upper-casing of names,
// no routine cache, and BLOB as the only binary type. GetBlobType wraps raw bytes in Bytes.
TEST_F(SQLiteTest, Constants) {
  EXPECT_EQ(db->Type(), "sqlite");
  EXPECT_EQ(db->Name(), "lite");
  EXPECT_TRUE(db->DmlEnabled());
  EXPECT_FALSE(db->NeedUpperCase());
  EXPECT_EQ(db->Cache(), nullptr);
  EXPECT_EQ(db->GetBlobTypeName(), std::vector<std::string>{"BLOB"});
  EXPECT_EQ(db->GetSingleParamTypeNames(), (std::vector<std::string>{"TEXT", "JSON"}));
  EXPECT_EQ(db->GetBlobType("\x01\x02"), Value(Bytes{"\x01\x02"}));
}

TEST_F(SQLiteTest, SelectStreamsDeclaredTypesAndOwnKinds) {
  // The second row binds a Decimal into the REAL price column, leaves data empty, and puts true
  // into the untyped note column.
  Exec("INSERT INTO items (id, name, price, data, note) VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)",
       {Value(1), Value("pen"), Value(1.5), Value(Bytes{std::string("\0\xff", 2)}), Value(),
        Value(2), Value("ink"), Value(Decimal{"2.25"}), Value(), Value(true)});
  recordingWriter w;
  Status st = db->SelectQuery(
      Context::Background(),
      Statement{{},
                "items",
                "SELECT id, name, price, data, note, id * 2 AS twice FROM items WHERE id >= ? ORDER BY id",
                {Value(1)},
                {},
                "",
                &w});
  ASSERT_TRUE(st) << st.error().Text();
  // calls lists only Init and WriteHeader, while the rows are checked through w.rows below.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"Init", "WriteHeader"})) << "the endpoint closes the writer";
  EXPECT_EQ(w.columns, (std::vector<std::string>{"id", "name", "price", "data", "note", "twice"}));
  // Types are taken from the table's declared schema. The computed column twice and the untyped
  // note therefore report an empty type.
  EXPECT_EQ(w.types, (std::vector<std::string>{"INTEGER", "TEXT", "REAL", "BLOB", "", ""}));
  ASSERT_EQ(w.rows.size(), 2u);
  EXPECT_EQ(w.rows[0], (std::vector<Value>{Value(int64_t{1}), Value("pen"), Value(1.5),
                                            Value(Bytes{std::string("\0\xff", 2)}), Value(), Value(int64_t{2})}));
  // In row two, the Decimal "2.25" stored in REAL reads back as the double 2.25, the empty data
  // reads as NULL, true in note reads as 1, and twice is 2 * 2 = 4.
  EXPECT_EQ(w.rows[1], (std::vector<Value>{Value(int64_t{2}), Value("ink"), Value(2.25), Value(), Value(int64_t{1}),
                                            Value(int64_t{4})}));
}

// Each kind is bound into the untyped note column and read back, which shows what the adapter
// turns it into before binding.
TEST_F(SQLiteTest, BoundValueKinds) {
  // The fields are Unix seconds, nanoseconds and an offset in seconds. With no fraction and zero
  // offset, the text form ends in Z.
  const TimePoint t{1704067200, 0, 0};
  struct Case {
    Value in;
    Value stored;  // what the untyped "note" column gives back
  };
  // A Decimal that fits in int64 comes back as an integer (-42), while one too long for it stays
  // text. false becomes 0, the instant becomes an RFC 3339 string, and both List and RawJson
  // become JSON text.
  const Case cases[] = {
      {Value(false), Value(int64_t{0})},
      {Value(Decimal{"12345678901234567890123"}), Value("12345678901234567890123")},
      {Value(Decimal{"-42"}), Value(int64_t{-42})},
      {Value(t), Value("2024-01-01T00:00:00Z")},
      {Value(List{Value(1), Value("a")}), Value("[1,\"a\"]")},
      {Value(RawJson{"{\"k\":1}"}), Value("{\"k\":1}")},
  };
  // Ids start at 100 and rise once per case, so each select finds only its own row and the failure
  // message shows which case it was.
  int id = 100;
  for (const Case& c : cases) {
    Exec("INSERT INTO items (id, name, note) VALUES (?, 'x', ?)", {Value(id), c.in});
    recordingWriter w;
    ASSERT_TRUE(db->SelectQuery(
        Context::Background(), Statement{{}, "items", "SELECT note FROM items WHERE id = ?", {Value(id)}, {}, "", &w}));
    ASSERT_EQ(w.rows.size(), 1u);
    EXPECT_EQ(w.rows[0][0], c.stored) << id;
    ++id;
  }
}

// A three-row VALUES list is one statement, so the adapter reports a single count of 3 rows.
TEST_F(SQLiteTest, InsertUpdateDeleteCounts) {
  auto insert = db->InsertQuery(Context::Background(),
                                Statement{{},
                                          "items",
                                          "INSERT INTO items (name, price) VALUES (?, ?), (?, ?), (?, ?)",
                                          {Value("a"), Value(1), Value("b"), Value(2), Value("c"), Value(3)},
                                          {},
                                          "",
                                          nullptr});
  ASSERT_TRUE(insert) << insert.error().Text();
  EXPECT_EQ(*insert, 3) << "a multi-row insert is one statement and one count";

  // price > 1 matches b (2) and c (3), which become 20 and 30. a keeps its price of 1.
  auto update = db->UpdateQuery(
      Context::Background(),
      Statement{{}, "items", "UPDATE items SET price = price * 10 WHERE price > ?", {Value(1)}, {}, "", nullptr});
  ASSERT_TRUE(update) << update.error().Text();
  EXPECT_EQ(*update, 2);

  auto del =
      db->DeleteQuery(Context::Background(),
                      Statement{{}, "items", "DELETE FROM items WHERE name = ?", {Value("zzz")}, {}, "", nullptr});
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 0);
  // price >= 20 removes exactly the two rows updated above, so Count then sees only a.
  del = db->DeleteQuery(Context::Background(),
                        Statement{{}, "items", "DELETE FROM items WHERE price >= ?", {Value(20)}, {}, "", nullptr});
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 2);
  EXPECT_EQ(Count(), 1);
}

// SQLite's own error messages are passed through unchanged. A wrong argument count is caught with
// the adapter's message before anything runs.
TEST_F(SQLiteTest, FailedStatementsReturnTheEngineError) {
  Exec("INSERT INTO items (name) VALUES ('first')");
  auto update = db->UpdateQuery(Context::Background(),
                                Statement{{}, "items", "UPDATE items SET name = NULL", {}, {}, "", nullptr});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Text(), "NOT NULL constraint failed: items.name");

  recordingWriter w;
  Status st = db->SelectQuery(Context::Background(), Statement{{}, "missing", "SELECT * FROM missing", {}, {}, "", &w});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no such table: missing");

  // The SQL has one placeholder but no arguments are given.
  auto insert = db->InsertQuery(Context::Background(),
                                Statement{{}, "items", "INSERT INTO items (name) VALUES (?)", {}, {}, "", nullptr});
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().Text(), "expected 1 arguments, got 0");

  // Two statements in one string are refused as a whole. The later insert and the count of 2 show
  // that the table survived.
  auto two = db->DeleteQuery(Context::Background(),
                             Statement{{}, "items", "DELETE FROM items; DROP TABLE items", {}, {}, "", nullptr});
  ASSERT_FALSE(two);
  Exec("INSERT INTO items (name) VALUES ('still here')");
  EXPECT_EQ(Count(), 2) << "nothing of a refused statement ran";

  // The connections went back to the pool in a clean state.
  auto ok = db->UpdateQuery(Context::Background(),
                            Statement{{}, "items", "UPDATE items SET name = 'x'", {}, {}, "", nullptr});
  ASSERT_TRUE(ok) << ok.error().Text();
  // The 2 counts the rows 'first' and 'still here'.
  EXPECT_EQ(*ok, 2);
}

// Both returning modes, "full" and "keys", are refused for insert, update and delete with the same
// message. The insert would have added a row and the DELETE on a missing table would have failed
// with another message. Yet Count stays 0 and the writer is never called, so the refusal happens
// before the SQL runs.
TEST_F(SQLiteTest, ReturningIsRefusedBeforeTouchingTheFile) {
  // Statements that would fail or change the table if they ran.
  const std::string insert = "INSERT INTO items (name) VALUES ('x')";
  const std::string bad = "DELETE FROM nowhere";
  for (const std::string mode : {"full", "keys"}) {
    recordingWriter w;
    auto i = db->InsertQuery(Context::Background(), Statement{{}, "items", insert, {}, {}, mode, &w});
    auto u = db->UpdateQuery(Context::Background(), Statement{{}, "items", bad, {}, {}, mode, &w});
    auto d = db->DeleteQuery(Context::Background(), Statement{{}, "items", bad, {}, {}, mode, &w});
    // Pointers let a single loop check three Results of the same type.
    for (const auto* r : {&i, &u, &d}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().Text(), "returning data is not supported for this datasource type");
    }
    EXPECT_TRUE(w.calls.empty());
  }
  EXPECT_EQ(Count(), 0);
}

// The routine lookup fails with a wrapped error carrying code PELK001 and HTTP status 404.
// Reloading the cache still reports success, and executing a request fails with a plain message.
TEST_F(SQLiteTest, RoutinesAreNotServed) {
  Result<std::vector<RoutinePtr>> r = db->GetProceduresByName("anything");
  ASSERT_FALSE(r);
  const misc::ErrorWrapper* w = misc::FindWrapper(r.error());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Code, "PELK001");
  EXPECT_EQ(w->HTTPStatus(), 404);

  EXPECT_TRUE(db->ReloadCache(Context::Background()));

  Result<ExecuteRequestResult> call = db->ExecuteRequest(
      Context::Background(), {{"request.method", "GET"}, {"request.path", "/rpc/x"}}, RpcBody{});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Text(), "SQLite does not support stored procedures/functions");
}

// InitCache reads the Debug flag from the global config. With Debug set it prints the datasource
// name in brackets and the notice; without it, it prints nothing. The global is reset to a default
// Conf for the second half.
TEST_F(SQLiteTest, InitCachePrintsTheNoticeOnlyInDebug) {
  config::Conf conf;
  conf.app.Debug = true;
  config::SetGlobal(conf);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db->InitCache(Context::Background()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n[ lite ]  \nSQLite does not support stored procedures/functions\n\n");

  config::SetGlobal(config::Conf{});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db->InitCache(Context::Background()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Without the busy timeout a writer that meets another's open write
// transaction fails at once with "database is locked"; with it, it waits.
TEST_F(SQLiteTest, WritersWaitForEachOther) {
  Result<std::unique_ptr<sqliteConn>> other = sqliteConn::Open(sqliteOptions{file.Path(), {}});
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once, so the adapter's insert below must wait until
  // the commit 300 ms later.
  ASSERT_TRUE((*other)->Execute(Context::Background(), "BEGIN IMMEDIATE"));
  ASSERT_TRUE((*other)->Execute(Context::Background(), "INSERT INTO items (name) VALUES ('first')"));
  std::thread committer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*other)->Execute(Context::Background(), "COMMIT"));
  });
  auto start = std::chrono::steady_clock::now();
  auto ins = db->InsertQuery(Context::Background(),
                             Statement{{}, "items", "INSERT INTO items (name) VALUES ('second')", {}, {}, "", nullptr});
  auto waited = std::chrono::steady_clock::now() - start;
  committer.join();
  ASSERT_TRUE(ins) << ins.error().Text();
  // The 200 ms threshold leaves 100 ms of slack against the 300 ms sleep for thread start-up.
  EXPECT_GE(waited, 200ms);
  EXPECT_EQ(Count(), 2);

  // Many concurrent writers through the adapter: every write lands.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  // Four threads take 25 steps each. Even i (0, 2, ..., 24) inserts, 13 times per thread, and odd
  // i updates, 12 times per thread.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = (i % 2 == 0)
                     ? db->InsertQuery(Context::Background(), Statement{{},
                                                                        "items",
                                                                        "INSERT INTO items (name) VALUES (?)",
                                                                        {Value("w" + std::to_string(t))},
                                                                        {},
                                                                        "",
                                                                        nullptr})
                     : db->UpdateQuery(Context::Background(),
                                       Statement{{},
                                                 "items",
                                                 "UPDATE items SET price = coalesce(price, 0) + 1 WHERE name = 'first'",
                                                 {},
                                                 {},
                                                 "",
                                                 nullptr});
        if (!r) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  // This is the 2 earlier rows plus 4 × 13 inserts, 54 in all.
  EXPECT_EQ(Count(), 2 + 4 * 13);
  recordingWriter w;
  ASSERT_TRUE(db->SelectQuery(Context::Background(),
                              Statement{{}, "items", "SELECT price FROM items WHERE name = 'first'", {}, {}, "", &w}));
  // Each of the 4 × 12 = 48 updates adds 1 to the price of 'first', which starts as NULL and is
  // read as 0 through coalesce. A lost write would leave less than 48.
  EXPECT_EQ(w.rows.at(0).at(0), Value(48.0));
}

// The recursive CTE has no end, so only the context can stop it. A deadline yields
// kDeadlineExceeded, and a stop request yields "context canceled".
TEST_F(SQLiteTest, EndedContextStopsALongQuery) {
  const std::string endless =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n";
  recordingWriter w;
  auto start = std::chrono::steady_clock::now();
  Context ctx = Context::Background().WithDeadline(start + 200ms);
  Status st = db->SelectQuery(ctx, Statement{{}, "n", endless, {}, {}, "", &w});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().Text();
  // The 3 s bound limits how long the interruption may take after the 200 ms deadline passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  Exec("INSERT INTO items (name, price) VALUES ('a', 1)");
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The Context is built from a std::stop_token, and stop is requested 100 ms in, while the update
  // is still running.
  auto upd = db->UpdateQuery(Context(stop.get_token()),
                             Statement{{}, "items", "UPDATE items SET price = (" + endless + ")", {}, {}, "", nullptr});
  canceller.join();
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().Text(), "context canceled");
  recordingWriter prices;
  ASSERT_TRUE(
      db->SelectQuery(Context::Background(), Statement{{}, "items", "SELECT price FROM items", {}, {}, "", &prices}));
  // The price still reads 1, so the interrupted update changed nothing.
  EXPECT_EQ(prices.rows.at(0).at(0), Value(1.0));
}

// The writer fails after one row. SelectQuery stops there and returns that error, and the other
// two rows never reach the writer.
TEST_F(SQLiteTest, WriterErrorStopsTheStream) {
  Exec("INSERT INTO items (name) VALUES ('a'), ('b'), ('c')");
  recordingWriter w;
  w.fail_after = 1;
  Status st = db->SelectQuery(Context::Background(), Statement{{}, "items", "SELECT name FROM items", {}, {}, "", &w});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client went away");
  EXPECT_EQ(w.rows.size(), 1u);
}

// The holder-based stream on real declared types.
TEST_F(SQLiteTest, StreamSQLRowsUsesTheColumnTypes) {
  // The connection is opened directly so that streamSQLRows can be fed its rows without the
  // adapter.
  Result<std::unique_ptr<sqliteConn>> conn = sqliteConn::Open(sqliteOptions{file.Path(), {}});
  ASSERT_TRUE(conn);
  // The quoted type "Optional<Int32>" is kept as declared and read as an integer. DECIMAL reads as
  // a double and BOOLEAN as bool. VARCHAR(10) reads as text, so the integer 3 stored in s comes
  // back as "3".
  ASSERT_TRUE((*conn)->Execute(Context::Background(),
                               "CREATE TABLE typed (n \"Optional<Int32>\", flag BOOLEAN, d DECIMAL, s VARCHAR(10), u UUID)"));
  ASSERT_TRUE((*conn)->Execute(Context::Background(), "INSERT INTO typed VALUES ('7', 1, '2.5', 3, 'x'), (NULL, 0, 1, NULL, 'y')"));

  auto rows = (*conn)->Query(Context::Background(), "SELECT n, flag, d, s FROM typed ORDER BY rowid", {});
  ASSERT_TRUE(rows);
  recordingWriter w;
  Status st = streamSQLRows(**rows, w);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(w.types, (std::vector<std::string>{"Optional<Int32>", "BOOLEAN", "DECIMAL", "VARCHAR(10)"}));
  ASSERT_EQ(w.rows.size(), 2u);
  EXPECT_EQ(w.rows[0], (std::vector<Value>{Value(int64_t{7}), Value(true), Value(2.5), Value("3")}));
  // NULLs come back as empty Values, flag 0 becomes false, and d 1 becomes 1.0.
  EXPECT_EQ(w.rows[1], (std::vector<Value>{Value(), Value(false), Value(1.0), Value()}));

  rows = (*conn)->Query(Context::Background(), "SELECT s, u FROM typed", {});
  ASSERT_TRUE(rows);
  recordingWriter w2;
  st = streamSQLRows(**rows, w2);
  ASSERT_FALSE(st);
  // UUID has no mapping, so the stream fails naming both the type and the column. No row reaches
  // the writer, even though column s could be converted.
  EXPECT_EQ(st.error().Text(), "Unsupported type UUID for u");
  EXPECT_TRUE(w2.rows.empty());
}

TEST(SQLiteOptions, RuntimeOptionsBecomePragmas) {
  TempFile file;
  Result<DBPtr> db = InitDB(Source(file.Path(), {{"journal_mode", "WAL"}, {"foreign_keys", "1"}}));
  ASSERT_TRUE(db) << db.error().Text();
  recordingWriter w;
  ASSERT_TRUE((*db)->SelectQuery(
      Context::Background(),
      Statement{
          {}, "p", "SELECT * FROM pragma_journal_mode, pragma_foreign_keys, pragma_busy_timeout", {}, {}, "", &w}));
  EXPECT_EQ(w.rows.at(0), (std::vector<Value>{Value("wal"), Value(int64_t{1}), Value(int64_t{5000})}));
  EXPECT_TRUE((*db)->Close());
}

TEST(SQLiteOptions, ParseTable) {
  struct Case {
    const char* conn;
    bool ok;
    std::string path;
    std::vector<std::string> pragmas;
  };
  const Case cases[] = {
      {"file:/tmp/a.db", true, "/tmp/a.db", {}},
      {"file:/tmp/a.db?_pragma=busy_timeout(5000)&journal_mode=WAL", true, "/tmp/a.db",
       {"PRAGMA busy_timeout=5000", "PRAGMA journal_mode=WAL"}},
      {"file:a.db?cache_size=-2000&_pragma=synchronous=NORMAL", true, "a.db",
       {"PRAGMA cache_size=-2000", "PRAGMA synchronous=NORMAL"}},
      {"file:a.db?journal_mode=WAL;DROP TABLE t", false, "", {}},
      {"file:a.db?x'y=1", false, "", {}},
      {"file:a.db?_pragma=key('s')", false, "", {}},
      {"file:a.db?journal_mode=", false, "", {}},
  };
  for (const Case& c : cases) {
    Result<sqliteOptions> o = parseSQLiteConnString(c.conn);
    ASSERT_EQ(static_cast<bool>(o), c.ok) << c.conn;
    if (!c.ok) {
      // rfind from position 0 checks only the prefix of the message.
      EXPECT_EQ(o.error().Text().rfind("invalid sqlite connection option \"", 0), 0u) << o.error().Text();
      continue;
    }
    EXPECT_EQ(o->path, c.path);
    EXPECT_EQ(o->pragmas, c.pragmas) << c.conn;
  }
}

// The type is matched regardless of case ("SQLITE", "sqlite"). The connection is pinged during
// InitDB, so a path in a missing directory fails there. An unsafe runtime option fails like a bad
// connection option, and an unknown type is named in the error.
TEST(InitDB, Kinds) {
  TempFile file;
  config::Datasource ds = Source(file.Path());
  ds.DbType = "SQLITE";
  Result<DBPtr> db = InitDB(ds);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ((*db)->Type(), "sqlite");
  EXPECT_TRUE((*db)->Close());

  ds.DbType = "sqlite";
  ds.Host = file.Path() + "-missing-dir/x.db";
  db = InitDB(ds);
  ASSERT_FALSE(db) << "the ping fails when the file cannot be opened";
  EXPECT_NE(db.error().Text().find("unable to open database file"), std::string::npos) << db.error().Text();

  ds.RuntimeOptions = {{"journal_mode", "WAL; DROP TABLE t"}};
  ds.Host = file.Path();
  db = InitDB(ds);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text().rfind("invalid sqlite connection option", 0), 0u);

  ds = Source(file.Path());
  ds.DbType = "Db2";
  db = InitDB(ds);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "no adapter for datasource type Db2");
}

}  // namespace
}  // namespace pelk::db
