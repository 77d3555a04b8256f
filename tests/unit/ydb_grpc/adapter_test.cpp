// The YDB adapter on the gRPC client against the fake YDB server: what
// reaches the server, what the row writer gets, which failures are retried,
// cancellation and closing.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "db/recording_row_writer.h"
#include "db/ydb/grpc/grpc_client.h"
#include "db/ydb/grpc/wire.h"
#include "db/ydb/ydb_db.h"
#include "helpers.h"

namespace pelk::db {
namespace {

using namespace std::chrono_literals;
using ydb::testing::ExecFault;
using ydb::testing::FakeYdbServer;

class AdapterOverGrpc : public ::testing::Test {
 protected:
  // The fake splits a result into parts of at most two rows, so the five rows of "items" come back
  // in three parts and the streaming tests see more than one part.
  static FakeYdbServer::Options PartsOfTwo() {
    FakeYdbServer::Options o;
    o.part_rows = 2;
    return o;
  }

  // The datasource is built from the fake's first address, and the fake is filled with one
  // five-row table before any test opens the adapter.
  AdapterOverGrpc() : fake(PartsOfTwo()) {
    const std::string address = fake.Address(0);
    ds.Name = "y";
    ds.DbType = "ydb";
    ds.Host = "127.0.0.1";
    ds.Port = std::stoi(address.substr(address.rfind(':') + 1));
    ds.DbName = "local";
    ds.MinCons = 1;
    ds.MaxCons = 2;
    ds.RuntimeOptions = {{"unsecure", "true"}};
    ydb::testing::FakeTable items;
    // Only "id" is required; "name" and "added" are optional, and these type texts are what the
    // writer reports in SelectStreamsEveryPartIntoTheWriter.
    const std::pair<const char*, ydb::Type> columns[] = {{"id", ydb::Type::Of(ydb::TypeId::kInt32)},
                                                         {"name", ydb::Type::Of(ydb::TypeId::kUtf8).Optional()},
                                                         {"added", ydb::Type::Of(ydb::TypeId::kDate).Optional()}};
    for (const auto& [name, type] : columns) {
      Ydb::Column* c = &items.columns.emplace_back();
      c->set_name(name);
      ydb::wire::EncodeType(type, c->mutable_type());
    }
    // Rows have ids 1 to 5. Row 2 has a NULL name, and "added" is a day count of 19783 + id, so
    // row 1 holds day 19784.
    for (int i = 1; i <= 5; ++i) {
      Ydb::Value& row = items.rows.emplace_back();
      row.add_items()->set_int32_value(i);
      if (i == 2) {
        row.add_items()->set_null_flag_value(google::protobuf::NULL_VALUE);
      } else {
        row.add_items()->set_text_value("item " + std::to_string(i));
      }
      row.add_items()->set_uint32_value(static_cast<uint32_t>(19783 + i));
    }
    fake.AddTable("items", std::move(items));
    // Both backoff slots and their ceilings are 1ms, so the retry tests spend almost no time
    // between attempts.
    options.retry.fast_slot = options.retry.fast_ceiling = 1ms;
    options.retry.slow_slot = options.retry.slow_ceiling = 1ms;
  }

  // A failure to open is recorded by EXPECT_TRUE, and nullptr is returned, so the caller's
  // ASSERT_TRUE(db) ends the test instead of dereferencing an empty result.
  std::shared_ptr<YaDB> Open() {
    auto open = [](const Context& ctx, const ydb::ConnectionParams& p) {
      return ydb::OpenGrpcDriver(ctx, p, ydb::testSettings());
    };
    Result<std::shared_ptr<YaDB>> db = YaDB::New(ds, open, options);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }

  // The one "?" is bound to the string "0". The {"id"} list names the column each parameter stands
  // for, which is how the adapter types it as Int32 in the request. Rows go to w.
  static Statement Select(exporter::RowWriter& w) {
    return Statement{{}, "items", "select id, name, added from items where id > ?", {Value("0")}, {"id"}, "", &w};
  }

  // This counts every ExecuteQuery request the fake recorded, failed ones included, so a
  // difference of one means no retry happened.
  size_t Executions() const { return fake.Executions().size(); }

  FakeYdbServer fake;
  config::Datasource ds;
  YaDB::Options options;
};

TEST_F(AdapterOverGrpc, SelectStreamsEveryPartIntoTheWriter) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  recordingWriter w;
  Status st = db->SelectQuery(Context::Background(), Select(w));
  ASSERT_TRUE(st) << st.error().Text();
  auto sent = fake.Executions();
  ASSERT_EQ(sent.size(), 1u);
  // The "?" becomes $p1, declared with the type of column id, and DbName "local" becomes the table
  // path prefix "/local".
  EXPECT_EQ(sent[0].request.query_content().text(),
            "PRAGMA TablePathPrefix(\"/local\");\n"
            "DECLARE $p1 AS Int32;\n"
            "select id, name, added from items where id > $p1");
  const Ydb::TypedValue& p1 = sent[0].request.parameters().at("$p1");
  EXPECT_EQ(p1.type().type_id(), Ydb::Type::INT32);
  // The string "0" reaches the server converted to an Int32 zero, not as text.
  EXPECT_EQ(p1.value().int32_value(), 0);

  EXPECT_EQ(w.columns, (std::vector<std::string>{"id", "name", "added"}));
  EXPECT_EQ(w.types, (std::vector<std::string>{"Int32", "Optional<Utf8>", "Optional<Date>"}));
  // The writer gets the columns and types once, and then the rows of every part in order.
  ASSERT_EQ(w.rows.size(), 5u);  // three parts of two, two and one rows
  // Int32 arrives widened to int64, and the Date of 19784 days becomes a TimePoint of 19784 *
  // 86400 seconds.
  EXPECT_EQ(w.rows[0], (std::vector<Value>{int64_t{1}, "item 1", TimePoint{19784 * 86400LL, 0, 0}}));
  // The NULL name of row 2 reaches the writer as nullptr.
  EXPECT_EQ(w.rows[1], (std::vector<Value>{int64_t{2}, nullptr, TimePoint{19785 * 86400LL, 0, 0}}));
  EXPECT_EQ(w.rows[4][0], Value(int64_t{5}));
}

TEST_F(AdapterOverGrpc, RetryableFailuresBeforeTheFirstRowAreRetried) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  // The faults are queued, and each is used by one execution in turn. The leading 0 makes the
  // failure come before any part is sent.
  fake.FailExecute(ExecFault::Answer(0, Ydb::StatusIds::ABORTED, "Transaction locks invalidated"));
  fake.FailExecute(ExecFault::Answer(0, Ydb::StatusIds::BAD_SESSION, "Session not found"));
  fake.FailExecute(ExecFault::EndCall(0, grpc::StatusCode::UNAVAILABLE, "node restarting"));
  recordingWriter w;
  Status st = db->SelectQuery(Context::Background(), Select(w));
  ASSERT_TRUE(st) << st.error().Text();
  // Three failed attempts and the fourth that succeeds.
  EXPECT_EQ(Executions(), 4u);
  // Since every failure came before the first part, nothing was written twice.
  EXPECT_EQ(w.rows.size(), 5u);  // each row once
  // BAD_SESSION and the transport's failure each took a new session.
  auto sessions = fake.Sessions();
  // ABORTED keeps its session, so execution 1 reuses the first one; BAD_SESSION and UNAVAILABLE
  // each force a new session for the next attempt.
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(fake.Executions()[1].request.session_id(), sessions[0].id);
  EXPECT_EQ(fake.Executions()[2].request.session_id(), sessions[1].id);
  EXPECT_EQ(fake.Executions()[3].request.session_id(), sessions[2].id);
}

TEST_F(AdapterOverGrpc, FailuresAfterTheFirstRowOrFinalOnesAreNotRetried) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  struct Case {
    ExecFault fault;
    std::string error;
    size_t rows;
  };
  // The first number in each fault is how many parts come before the failure. Parts of two rows
  // give 2 rows for the cases at 1 and none for the cases at 0. The transport's RESOURCE_EXHAUSTED
  // is reported with a CLIENT_ prefix.
  const std::vector<Case> cases = {
      {ExecFault::Answer(1, Ydb::StatusIds::UNAVAILABLE, "shard moved"),
       "select data query failed: UNAVAILABLE: shard moved", 2},
      {ExecFault::EndCall(1, grpc::StatusCode::UNAVAILABLE, "connection reset"),
       "select data query failed: TRANSPORT_UNAVAILABLE: connection reset", 2},
      {ExecFault::Answer(0, Ydb::StatusIds::SCHEME_ERROR, "Column not found: x"),
       "select data query failed: SCHEME_ERROR: Column not found: x", 0},
      // A message over the size limit is as large the next time.
      {ExecFault::EndCall(0, grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (9 vs. 4)"),
       "select data query failed: CLIENT_RESOURCE_EXHAUSTED: Received message larger than max (9 vs. 4)", 0},
  };
  for (const Case& c : cases) {
    // The count is taken per case because the same db, and so the same fake, serves all four
    // cases.
    const size_t before = Executions();
    fake.FailExecute(c.fault);
    recordingWriter w;
    Status st = db->SelectQuery(Context::Background(), Select(w));
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(Executions(), before + 1) << c.error;
    EXPECT_EQ(w.rows.size(), c.rows) << c.error;
  }
}

TEST_F(AdapterOverGrpc, InsertsGoAsOneListAndAreNotRunAgainWhenTheyMayHaveCommitted) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  // Two value tuples of three columns each; the sixth list names the column of every "?". Value()
  // is an empty value that is sent as NULL.
  Statement ins{{},
                "items",
                "insert into items (added, id, name) values (?, ?, ?), (?, ?, ?)",
                {Value("2024-03-01"), Value(int64_t{9}), Value(), Value(), Value(int64_t{10}), Value("ten")},
                {"added", "id", "name", "added", "id", "name"},
                "",
                nullptr};
  Result<int64_t> n = db->InsertQuery(Context::Background(), ins);
  ASSERT_TRUE(n) << n.error().Text();
  // The insert reports -1, not a count of affected rows.
  EXPECT_EQ(*n, -1);
  auto sent = fake.Executions();
  ASSERT_EQ(sent.size(), 1u);
  // The VALUES tuples are rewritten as one List<Struct> parameter read through AS_TABLE, so the
  // number of rows does not change the declared parameters.
  EXPECT_EQ(sent[0].request.query_content().text(),
            "PRAGMA TablePathPrefix(\"/local\");\n"
            "DECLARE $p1 AS List<Struct<added:Optional<Date>,id:Int32,name:Optional<Utf8>>>;\n"
            "insert into items (added, id, name) select added, id, name from AS_TABLE($p1)");
  ASSERT_EQ(sent[0].request.parameters().size(), 1u);
  const Ydb::TypedValue& rows = sent[0].request.parameters().at("$p1");
  EXPECT_EQ(ydb::wire::TypeText(rows.type()), "List<Struct<added:Optional<Date>,id:Int32,name:Optional<Utf8>>>");
  ASSERT_EQ(rows.value().items_size(), 2);
  const Ydb::Value& first = rows.value().items(0);
  const Ydb::Value& second = rows.value().items(1);
  ASSERT_EQ(first.items_size(), 3);
  // "2024-03-01" is sent as Date day 19783, the id as Int32 9, and the empty name as a null flag.
  EXPECT_EQ(first.items(0).uint32_value(), 19783u);
  EXPECT_EQ(first.items(1).int32_value(), 9);
  EXPECT_TRUE(first.items(2).has_null_flag_value());
  EXPECT_TRUE(second.items(0).has_null_flag_value());
  EXPECT_EQ(second.items(2).text_value(), "ten");

  // UNDETERMINED: the insert may have committed; running it again would
  // fail on its own key and report the write as failed.
  fake.FailExecute(ExecFault::Answer(0, Ydb::StatusIds::UNDETERMINED, "commit state unknown"));
  Result<int64_t> undetermined = db->InsertQuery(Context::Background(), ins);
  ASSERT_FALSE(undetermined);
  EXPECT_EQ(undetermined.error().Text(), "UNDETERMINED: commit state unknown");
  // Exactly one execution more: the UNDETERMINED insert was not run again.
  EXPECT_EQ(Executions(), 2u);

  fake.FailExecute(ExecFault::Answer(0, Ydb::StatusIds::PRECONDITION_FAILED, "Conflict with existing key"));
  Result<int64_t> dup = db->InsertQuery(Context::Background(), ins);
  ASSERT_FALSE(dup);
  // A duplicate-key conflict is passed up as is, with no "select data query failed" prefix.
  EXPECT_EQ(dup.error().Text(), "PRECONDITION_FAILED: Conflict with existing key");

  // An update may be run again.
  fake.FailExecute(ExecFault::Answer(0, Ydb::StatusIds::UNDETERMINED, "commit state unknown"));
  // The same UNDETERMINED answer on an update is retried, so two executions follow and the call
  // succeeds.
  Statement upd{{}, "items", "update items set name = ? where id = ?", {Value("x"), Value("9")}, {"name", "id"}, "",
                nullptr};
  const size_t before = Executions();
  ASSERT_TRUE(db->UpdateQuery(Context::Background(), upd));
  EXPECT_EQ(Executions(), before + 2);
}

TEST_F(AdapterOverGrpc, ACancelledRequestStopsTheQueryOnTheServer) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  // Hang(1) makes the fake stall after the first part. WaitHanging then blocks until the stall is
  // reached, so the stop below always lands in the middle of the read.
  fake.FailExecute(ExecFault::Hang(1));
  std::stop_source stop;
  recordingWriter w;
  Status st;
  // The Context carries the stop token, which is how request_stop reaches the running select on
  // the other thread.
  std::thread request([&] { st = db->SelectQuery(Context(stop.get_token()), Select(w)); });
  fake.WaitHanging();
  stop.request_stop();
  request.join();
  ASSERT_FALSE(st);
  // The first part may or may not have been read when the cancel came.
  EXPECT_LE(w.rows.size(), 2u);
  EXPECT_EQ(Executions(), 1u);
  // The cancellation reaches the fake asynchronously, so the test polls for it instead of checking
  // once.
  EXPECT_TRUE(ydb::Eventually([&] { return fake.Cancelled() == 1; }));
}

TEST_F(AdapterOverGrpc, CloseDeletesEverySession) {
  std::shared_ptr<YaDB> db = Open();
  ASSERT_TRUE(db);
  recordingWriter w1, w2;
  ASSERT_TRUE(db->SelectQuery(Context::Background(), Select(w1)));
  // Close deletes every session the pool holds, here the one the earlier select used, and any
  // select after it fails.
  ASSERT_TRUE(db->Close());
  for (const auto& s : fake.Sessions()) EXPECT_TRUE(s.deleted) << s.id;
  Status after = db->SelectQuery(Context::Background(), Select(w2));
  ASSERT_FALSE(after);
}

}  // namespace
}  // namespace pelk::db
