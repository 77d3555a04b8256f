// The YDB adapter through the in-process stand-in: what it sends, what it
// streams, how it retries, shortens errors and cancels.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "db/recording_row_writer.h"
#include "db/ydb/ydb_db.h"
#include "fake_ydb.h"
#include "json/json.h"
#include "misc/errors.h"
#include "print.h"

namespace pelk::db {
namespace {

using namespace std::chrono_literals;
using ydb::StatusCode;
using ydb::TypedValue;
using ydb::TypeId;
using ydb::testing::FakeTable;
using ydb::testing::FakeYdb;
using ydb::testing::Fault;

std::vector<TypedValue> Item(int32_t id, std::optional<std::string> name, std::optional<uint64_t> added_days) {
  TypedValue n = name ? TypedValue::Utf8(*name) : TypedValue::EmptyOptional(ydb::Type::Of(TypeId::kUtf8));
  if (name) n.type = n.type.Optional();
  TypedValue a = added_days ? TypedValue::Unsigned(TypeId::kDate, *added_days)
                            : TypedValue::EmptyOptional(ydb::Type::Of(TypeId::kDate));
  if (added_days) a.type = a.type.Optional();
  return {TypedValue::Signed(TypeId::kInt32, id), n, a};
}

class YaDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.Name = "y";
    ds.DbType = "YDB";
    ds.Host = "ydb.local";
    ds.Port = 2135;
    ds.Login = "reader";
    ds.Password = "p@ss word";
    ds.DbName = "local";
    ds.MinCons = 1;
    ds.MaxCons = 2;
    ds.RuntimeOptions = {{"unsecure", "true"}};
    fake.AddTable("/local/items",
                  FakeTable{{{"id", "Int32"}, {"name", "Optional<Utf8>"}, {"added", "Optional<Date>"}},
                            {Item(1, "apple", 19783), Item(2, std::nullopt, std::nullopt), Item(3, "pear", 0)}});
    options.retry.fast_slot = options.retry.fast_ceiling = 1ms;
    options.retry.slow_slot = options.retry.slow_ceiling = 1ms;
  }

  std::shared_ptr<YaDB> Open() {
    Result<std::shared_ptr<YaDB>> db = YaDB::New(ds, fake.Opener(), options);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }

  static Statement Select(std::string query, std::vector<Value> args, std::vector<std::string> names,
                          exporter::RowWriter& w) {
    return Statement{{}, "items", std::move(query), std::move(args), std::move(names), "", &w};
  }

  config::Datasource ds;
  FakeYdb fake;
  YaDB::Options options;
};

TEST_F(YaDBTest, CreationOpensTheDriverFromTheConnectionString) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  ydb::ConnectionParams p = fake.OpenedWith();
  EXPECT_FALSE(p.secure);
  EXPECT_EQ(p.endpoint, "ydb.local:2135");
  EXPECT_EQ(p.database, "/local");
  EXPECT_EQ(p.login, "reader");
  EXPECT_EQ(p.password, "p@ss word");
  EXPECT_EQ(p.options.at("unsecure"), "true");
  EXPECT_EQ(fake.SessionsCreated(), 1);  // the creation check

  EXPECT_EQ(db->Type(), "ydb");
  EXPECT_EQ(db->Cache(), nullptr);
  EXPECT_EQ(db->GetBlobTypeName(), std::vector<std::string>{"STRING"});
  EXPECT_EQ(db->GetSingleParamTypeNames(), std::vector<std::string>{"STRING"});
  Result<std::vector<RoutinePtr>> r = db->GetProceduresByName("anything");
  ASSERT_FALSE(r);
  ASSERT_NE(misc::FindWrapper(r.error()), nullptr);
  EXPECT_EQ(misc::FindWrapper(r.error())->Code, "PELK001");
  EXPECT_TRUE(db->InitCache(Context::Background()));
  EXPECT_TRUE(db->Close());
}

TEST_F(YaDBTest, CreationFailures) {
  fake.Script({Fault::At::kOpen, StatusCode::kUnauthorized, "Invalid password"});
  Result<std::shared_ptr<YaDB>> db = YaDB::New(ds, fake.Opener(), options);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "UNAUTHORIZED: Invalid password");
  EXPECT_FALSE(db.error().Is(ErrorKind::kDeadlineExceeded));

  fake.Script({Fault::At::kCreateSession, StatusCode::kSchemeError, "Database /local not found"});
  db = YaDB::New(ds, fake.Opener(), options);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "SCHEME_ERROR: Database /local not found");

  // A busy cluster's first answer is retried like any call's.
  fake.Script({Fault::At::kCreateSession, StatusCode::kOverloaded, "Too many sessions"});
  db = YaDB::New(ds, fake.Opener(), options);
  ASSERT_TRUE(db) << db.error().Text();

  // An endpoint that does not answer uses up the creation deadline.
  options.create_timeout = 100ms;
  fake.Script({Fault::At::kOpen, StatusCode::kTransportUnavailable, "connection refused"});
  db = YaDB::New(ds, fake.Opener(), options);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(db.error().Text(), "TRANSPORT_UNAVAILABLE: connection refused");
}

TEST_F(YaDBTest, SchemaIsDescribedOnceAndCached) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  auto first = db->GetSchema(Context::Background(), "items");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(**first, (YaDB::Schema{{"id", "Int32", false}, {"name", "Utf8", true}, {"added", "Date", true}}));
  auto second = db->GetSchema(Context::Background(), "items");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(fake.Describes(), 1);

  // A failed description is not cached; a retryable one is described again.
  auto missing = db->GetSchema(Context::Background(), "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "error get table schema nosuch: SCHEME_ERROR: Path not found: /local/nosuch");
  EXPECT_EQ(fake.Describes(), 2);
  fake.AddTable("/local/nosuch", FakeTable{{{"k", "Uint64"}}, {}});
  fake.Script({Fault::At::kDescribe, StatusCode::kUnavailable, "node restarting"});
  ASSERT_TRUE(db->GetSchema(Context::Background(), "nosuch"));
  EXPECT_EQ(fake.Describes(), 4);
}

TEST_F(YaDBTest, TablesOfTheDatabaseRootWithTheirDescriptions) {
  fake.AddTable("/local/.sys/partition_stats", FakeTable{{{"x", "Int32"}}, {}});
  fake.AddTable("/local/archive/old", FakeTable{{{"x", "Int32"}}, {}});
  fake.AddTable("/local/events", FakeTable{{{"id", "Uint64"}, {"body", "Optional<Json>"}}, {}});
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->GetSchema(Context::Background(), "items"));
  Result<std::vector<TableInfo>> tables = db->GetTables(Context::Background());
  ASSERT_TRUE(tables) << tables.error().Text();
  EXPECT_EQ(fake.Listed(), std::vector<std::string>{"/local"});
  // Directories and YDB's own entries are left out; a table already
  // described comes from the schema cache.
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ(fake.Describes(), 2);
  const TableInfo& events = (*tables)[0];
  EXPECT_EQ(events.Name, "events");
  ASSERT_EQ(events.Columns.size(), 2u);
  EXPECT_EQ(events.Columns[1].Name, "body");
  EXPECT_EQ(events.Columns[1].Type, "Json");
  EXPECT_TRUE(events.Columns[1].Nullable);
  EXPECT_FALSE(events.Columns[0].Nullable);
  EXPECT_EQ((*tables)[1].Name, "items");
  EXPECT_EQ(*json::Marshal(db->JsonSchemaOf((*tables)[1].Columns[2].Type)), R"({"format":"date-time","type":"string"})");
  EXPECT_EQ(*json::Marshal(db->JsonSchemaOf("Struct<a:Int32>")), "{}");

  // A listing failure is retried where YDB says it may be, else reported.
  fake.Script({Fault::At::kList, StatusCode::kUnavailable, "node restarting"});
  EXPECT_TRUE(db->GetTables(Context::Background()));
  fake.Script({Fault::At::kList, StatusCode::kUnauthorized, "no rights"});
  Result<std::vector<TableInfo>> refused = db->GetTables(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "list tables: UNAUTHORIZED: no rights");
}

TEST_F(YaDBTest, ConcurrentFirstLookups) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::shared_ptr<const YaDB::Schema>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto s = db->GetSchema(Context::Background(), "items");
        if (s) got[i] = *s;
      });
    }
  }
  for (const auto& s : got) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 3u);
    EXPECT_EQ((*s)[1], (ydb::SchemaInfo{"name", "Utf8", true}));
  }
  int described = fake.Describes();
  EXPECT_GE(described, 1);
  EXPECT_LE(described, kThreads);
  ASSERT_TRUE(db->GetSchema(Context::Background(), "items"));
  EXPECT_EQ(fake.Describes(), described);
}

TEST_F(YaDBTest, SelectSendsTypedParametersAndStreamsParts) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  recordingWriter w;
  Status st = db->SelectQuery(Context::Background(),
                              Select("select * from items where id = ? and added = ? and note = ? limit 10",
                                     {Value("1"), Value("2024-03-01"), Value("x")}, {"id", "added", "note"}, w));
  ASSERT_TRUE(st) << st.error().Text();

  std::vector<ydb::testing::Sent> sent = fake.Statements();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text,
            "PRAGMA TablePathPrefix(\"/local\");\n"
            "DECLARE $p1 AS Int32;\n"
            "DECLARE $p2 AS Optional<Date>;\n"
            "DECLARE $p3 AS Utf8;\n"
            "select * from items where id = $p1 and added = $p2 and note = $p3 limit 10");
  ASSERT_EQ(sent[0].params.size(), 3u);
  EXPECT_EQ(sent[0].params[0], std::make_pair(std::string("$p1"), TypedValue::Signed(TypeId::kInt32, 1)));
  // A nullable column's value is Optional, present.
  EXPECT_EQ(sent[0].params[1], std::make_pair(std::string("$p2"), TypedValue{ydb::Type::Of(TypeId::kDate).Optional(),
                                                                             uint64_t{19783}}));
  // "note" is no column of the table: the value goes as what it is.
  EXPECT_EQ(sent[0].params[2], std::make_pair(std::string("$p3"), TypedValue::Utf8("x")));
  EXPECT_EQ(sent[0].tx.begin, ydb::TxControl::Mode::kSerializableReadWrite);
  EXPECT_TRUE(sent[0].tx.commit);

  EXPECT_EQ(w.calls, (std::vector<std::string>{"Init", "WriteHeader"}));
  EXPECT_EQ(w.columns, (std::vector<std::string>{"id", "name", "added"}));
  EXPECT_EQ(w.types, (std::vector<std::string>{"Int32", "Optional<Utf8>", "Optional<Date>"}));
  ASSERT_EQ(w.rows.size(), 3u);  // two parts of two and one rows
  EXPECT_EQ(w.rows[0], (std::vector<Value>{int64_t{1}, "apple", TimePoint{1709251200, 0, 0}}));
  EXPECT_EQ(w.rows[1], (std::vector<Value>{int64_t{2}, nullptr, nullptr}));
  EXPECT_EQ(w.rows[2], (std::vector<Value>{int64_t{3}, "pear", TimePoint{0, 0, 0}}));
}

TEST_F(YaDBTest, SelectOfAnEmptyTableStillInitsTheWriter) {
  fake.AddTable("/local/empty", FakeTable{{{"k", "Optional<Uint64>"}}, {}});
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  recordingWriter w;
  Statement st = Select("select * from empty", {}, {}, w);
  st.Table = "empty";
  ASSERT_TRUE(db->SelectQuery(Context::Background(), st));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"Init", "WriteHeader"}));
  EXPECT_EQ(w.types, std::vector<std::string>{"Optional<Uint64>"});
  EXPECT_TRUE(w.rows.empty());
}

TEST_F(YaDBTest, SelectRetriesOnlyBeforeTheFirstRow) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);

  // Refused at the start, and broken before the first part: both retried,
  // and the writer sees the rows once.
  fake.Script({Fault::At::kExecute, StatusCode::kAborted, "Transaction locks invalidated"});
  fake.Script({Fault::At::kPart, StatusCode::kUnavailable, "shard moved", 0});
  recordingWriter w;
  Status st = db->SelectQuery(Context::Background(), Select("select * from items", {}, {}, w));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(fake.Statements().size(), 3u);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"Init", "WriteHeader"}));
  EXPECT_EQ(w.rows.size(), 3u);

  // After the first part reached the writer a retryable failure is final.
  fake.Script({Fault::At::kPart, StatusCode::kUnavailable, "shard moved", 1});
  recordingWriter after;
  st = db->SelectQuery(Context::Background(), Select("select * from items", {}, {}, after));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "select data query failed: UNAVAILABLE: shard moved");
  EXPECT_EQ(fake.Statements().size(), 4u);
  EXPECT_EQ(after.rows.size(), 2u);

  // A close that fails after a complete read is final too.
  fake.Script({Fault::At::kClose, StatusCode::kUnavailable, "stream reset"});
  recordingWriter closed;
  st = db->SelectQuery(Context::Background(), Select("select * from items", {}, {}, closed));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "select data query failed: UNAVAILABLE: stream reset");
  EXPECT_EQ(fake.Statements().size(), 5u);
  EXPECT_EQ(closed.rows.size(), 3u);
}

TEST_F(YaDBTest, DeadSessionsAreReplaced) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  ASSERT_EQ(fake.SessionsCreated(), 1);
  fake.Script({Fault::At::kExecute, StatusCode::kBadSession, "Session not found"});
  recordingWriter w;
  ASSERT_TRUE(db->SelectQuery(Context::Background(), Select("select * from items", {}, {}, w)));
  EXPECT_EQ(fake.SessionsCreated(), 2);
  EXPECT_EQ(fake.SessionsDeleted(), 1);
  // The metrics see the session pool as it is: the dead session is gone.
  std::optional<PoolStats> pool = db->GetPoolStats();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->open, 1);
  EXPECT_EQ(pool->in_use, 0);
  EXPECT_EQ(pool->idle, 1);
}

TEST_F(YaDBTest, SelectFailures) {
  fake.AddTable("/local/tagged", FakeTable{{{"uid", "Uuid"}}, {{TypedValue::Uuid({1, 2})}}});
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  const std::vector<std::pair<Statement, std::string>> cases = {
      {Statement{{}, "nosuch", "select * from nosuch where a = ?", {Value("1")}, {"a"}, "", nullptr},
       "error get table schema nosuch: SCHEME_ERROR: Path not found: /local/nosuch"},
      {Statement{{}, "items", "select * from items where id = ?", {Value("abc")}, {"id"}, "", nullptr},
       "invalid number \"abc\" for type: Int32 for column id"},
      {Statement{{}, "tagged", "select * from tagged", {}, {}, "", nullptr},
       "select data query failed: Unsupported type Uuid for uid"},
  };
  for (auto [st, error] : cases) {
    recordingWriter w;
    st.Writer = &w;
    Status s = db->SelectQuery(Context::Background(), st);
    ASSERT_FALSE(s) << st.Query;
    EXPECT_EQ(s.error().Text(), error);
  }
  // Only the last one reached the database, once.
  EXPECT_EQ(fake.Statements().size(), 1u);
  fake.Script({Fault::At::kExecute, StatusCode::kGenericError, "Column 'x' not found"});
  recordingWriter w;
  Status s = db->SelectQuery(Context::Background(), Select("select x from items", {}, {}, w));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "select data query failed: GENERIC_ERROR: Column 'x' not found");
  EXPECT_EQ(fake.Statements().size(), 2u);
  EXPECT_TRUE(w.calls.empty());
}

TEST_F(YaDBTest, CancelledRequestCancelsTheRunningStatement) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  fake.HangAfterParts(1);
  std::stop_source stop;
  recordingWriter w;
  Status st;
  std::jthread request(
      [&] { st = db->SelectQuery(Context(stop.get_token()), Select("select * from items", {}, {}, w)); });
  fake.WaitHanging();
  stop.request_stop();
  request.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "select data query failed: CLIENT_CANCELLED: the call was cancelled");
  EXPECT_EQ(fake.Cancels(), 1);
  EXPECT_EQ(fake.Statements().size(), 1u);
  EXPECT_EQ(w.rows.size(), 2u);
}

TEST_F(YaDBTest, AWaitForASessionPastThePoolTimeoutIsAnswered503) {
  ds.MaxCons = 1;
  ds.PoolTimeout = 1;
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  fake.HangAfterParts(1);
  std::stop_source stop;
  recordingWriter held_writer;
  std::jthread holder([&] {
    (void)db->SelectQuery(Context(stop.get_token()), Select("select * from items", {}, {}, held_writer));
  });
  fake.WaitHanging();

  recordingWriter w;
  auto t0 = std::chrono::steady_clock::now();
  Status st = db->SelectQuery(Context::Background(), Select("select * from items", {}, {}, w));
  ASSERT_FALSE(st);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  const misc::ErrorWrapper* answer = misc::FindAnswer(st.error());
  ASSERT_NE(answer, nullptr) << st.error().Text();
  EXPECT_EQ(answer->Code, "PELK060");
  EXPECT_EQ(answer->HTTPStatus(), 503);
  stop.request_stop();
}

TEST_F(YaDBTest, ChangingStatements) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  // Two rows, the second without a name: a NULL of the column's type.
  Statement ins{{},
                "items",
                "insert into items (added, id, name) values (?, ?, ?), (?, ?, ?)",
                {Value("2024-03-01"), Value(4.0), Value("plum"), Value(nullptr), Value(5.0), Value(nullptr)},
                {"added", "id", "name", "added", "id", "name"},
                "",
                nullptr};
  Result<int64_t> n = db->InsertQuery(Context::Background(), ins);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, -1);
  std::vector<ydb::testing::Sent> sent = fake.Statements();
  ASSERT_EQ(sent.size(), 1u);
  // The rows go as one list; nullable columns are Optional in every row.
  EXPECT_EQ(sent[0].text,
            "PRAGMA TablePathPrefix(\"/local\");\n"
            "DECLARE $p1 AS List<Struct<added:Optional<Date>,id:Int32,name:Optional<Utf8>>>;\n"
            "insert into items (added, id, name) select added, id, name from AS_TABLE($p1)");
  EXPECT_TRUE(sent[0].params.empty());
  ASSERT_EQ(sent[0].lists.size(), 1u);
  const ydb::RowList& rows = sent[0].lists[0].second;
  const ydb::Type date = ydb::Type::Of(TypeId::kDate).Optional(), utf8 = ydb::Type::Of(TypeId::kUtf8).Optional();
  EXPECT_EQ(sent[0].lists[0].first, "$p1");
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0], (std::vector<TypedValue>{{date, uint64_t{19783}},
                                                   TypedValue::Signed(TypeId::kInt32, 4),
                                                   {utf8, std::string("plum")}}));
  EXPECT_EQ(rows.rows[1], (std::vector<TypedValue>{TypedValue::EmptyOptional(ydb::Type::Of(TypeId::kDate)),
                                                   TypedValue::Signed(TypeId::kInt32, 5),
                                                   TypedValue::EmptyOptional(ydb::Type::Of(TypeId::kUtf8))}));

  // One row and other nulls: the same text, so YDB compiles it once.
  ins.Query = "insert into items (added, id, name) values (?, ?, ?)";
  ins.Args = {Value(nullptr), Value(6.0), Value("fig")};
  ins.ParamNames = {"added", "id", "name"};
  ASSERT_TRUE(db->InsertQuery(Context::Background(), ins));
  EXPECT_EQ(fake.Statements().back().text, sent[0].text);

  Statement upd{{}, "items", "update items set name = ? where id = ?", {Value("fig"), Value("4")}, {"name", "id"},
                "", nullptr};
  ASSERT_EQ(*db->UpdateQuery(Context::Background(), upd), -1);
  Statement del{{}, "items", "delete from items", {}, {}, "", nullptr};
  ASSERT_EQ(*db->DeleteQuery(Context::Background(), del), -1);
  sent = fake.Statements();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].text,
            "PRAGMA TablePathPrefix(\"/local\");\nDECLARE $p1 AS Optional<Utf8>;\nDECLARE $p2 AS Int32;\n"
            "update items set name = $p1 where id = $p2");
  EXPECT_EQ(sent[3].text, "PRAGMA TablePathPrefix(\"/local\");\ndelete from items");
}

TEST_F(YaDBTest, ChangingStatementFailures) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  // A return mode is refused before anything else happens.
  Statement ins{{}, "items", "insert into items (id) values (?)", {Value(1.0)}, {"id"}, "full", nullptr};
  Result<int64_t> n = db->InsertQuery(Context::Background(), ins);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "returning data is not supported for this datasource type");
  EXPECT_EQ(fake.Describes(), 0);

  ins.ReturnMode = "";
  ins.Args = {Value(3e9)};
  n = db->InsertQuery(Context::Background(), ins);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "value 3000000000 out of range for type: Int32 for column id");
  EXPECT_TRUE(fake.Statements().empty());

  // A YDB failure shows its own text only.
  ins.Args = {Value(1.0)};
  fake.Script({Fault::At::kExecute, StatusCode::kPreconditionFailed, "Conflict with existing key"});
  n = db->InsertQuery(Context::Background(), ins);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "PRECONDITION_FAILED: Conflict with existing key");
  EXPECT_EQ(fake.Statements().size(), 1u);
  // After UNDETERMINED (or a transport failure) the insert may have
  // committed: it is not run again.  A delete is, as it may safely be; and
  // so is an insert refused with a status that says nothing was done.
  struct Case {
    std::vector<Fault> faults;
    bool insert;
    size_t runs;
    std::string error;  // empty: the statement succeeds in the end
  };
  const std::vector<Case> cases = {
      {{{Fault::At::kPart, StatusCode::kUndetermined, "commit state unknown", 0}},
       true,
       1,
       "UNDETERMINED: commit state unknown"},
      {{{Fault::At::kPart, StatusCode::kTransportUnavailable, "connection reset", 0}},
       true,
       1,
       "TRANSPORT_UNAVAILABLE: connection reset"},
      {{{Fault::At::kPart, StatusCode::kUndetermined, "commit state unknown", 0}}, false, 2, ""},
      {{{Fault::At::kExecute, StatusCode::kAborted, "Transaction locks invalidated"}}, true, 2, ""},
      // Nothing of the insert was sent while a new session was being taken.
      {{{Fault::At::kExecute, StatusCode::kBadSession, "Session not found"},
        {Fault::At::kCreateSession, StatusCode::kTransportUnavailable, "connection refused"}},
       true,
       2,
       ""},
  };
  Statement del{{}, "items", "delete from items where id = ?", {Value("1")}, {"id"}, "", nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults[0].issues);
    const size_t before = fake.Statements().size();
    for (const Fault& f : c.faults) fake.Script(f);
    n = c.insert ? db->InsertQuery(Context::Background(), ins) : db->DeleteQuery(Context::Background(), del);
    EXPECT_EQ(fake.Statements().size(), before + c.runs);
    if (c.error.empty()) {
      EXPECT_TRUE(n) << n.error().Text();
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace pelk::db
