// The gRPC client against the fake YDB server: discovery, credentials,
// sessions and their attach streams, statements as sent, result parts as
// read, failures and cancellation.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "db/ydb/grpc/grpc_client.h"
#include "db/ydb/grpc/wire.h"
#include "db/ydb/status.h"
#include "fake_server.h"
#include "helpers.h"

namespace pelk::db::ydb {
namespace {

using namespace std::chrono_literals;
using testing::ExecFault;
using testing::FakeYdbServer;

// The outcome of the next read: "part", "end" or the error's text.
std::string Step(QueryStream& s, ResultSetPart& part) {
  // A failed Next gives the error's text, true gives "part" and false gives "end".
  Result<bool> r = s.Next(part);
  return !r ? r.error().Text() : *r ? "part" : "end";
}

TEST(GrpcClient, DiscoverySpreadsSessionsOverTheEndpointsItLists) {
  FakeYdbServer::Options o;
  // With two endpoints, four sessions are expected to split two and two across them.
  o.endpoints = 2;
  FakeYdbServer fake(o);
  ClientSettings settings = testSettings();
  // A 100ms discovery interval lets the 400ms sleep below cover several refreshes, so the new list
  // is in use before the next sessions are made.
  settings.discovery_interval = 100ms;
  auto driver = OpenGrpcDriver(Within(5s), Params(fake), settings);
  ASSERT_TRUE(driver) << driver.error().Text();
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < 4; ++i) {
    auto s = (*driver)->CreateSession(Within(5s));
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE((*s)->Alive());
    sessions.push_back(std::move(*s));
  }
  std::vector<int> per_endpoint(2);
  // at() fails the test if a session reports an endpoint index outside 0 and 1.
  for (const auto& s : fake.Sessions()) ++per_endpoint.at(static_cast<size_t>(s.endpoint));
  EXPECT_EQ(per_endpoint, (std::vector<int>{2, 2}));

  // A refreshed list that names only the second endpoint takes every new
  // session there.
  fake.SetDiscovery({fake.Address(1)});
  std::this_thread::sleep_for(400ms);
  for (int i = 0; i < 2; ++i) {
    auto s = (*driver)->CreateSession(Within(5s));
    ASSERT_TRUE(s) << s.error().Text();
    sessions.push_back(std::move(*s));
  }
  auto all = fake.Sessions();
  EXPECT_EQ(all.at(4).endpoint, 1);
  EXPECT_EQ(all.at(5).endpoint, 1);
  // Every call, discovery included, carries the database "/local", and the driver's first call is
  // ListEndpoints.
  for (const testing::CallRecord& c : fake.Calls()) EXPECT_EQ(c.database, "/local") << c.method;
  EXPECT_EQ(fake.Calls().front().method, "ListEndpoints");
}

TEST(GrpcClient, AnEndpointThatFailsAtTheTransportIsSetAside) {
  FakeYdbServer fake(FakeYdbServer::Options{});
  // The unreachable address comes first, so the first session attempt goes to it.
  fake.SetDiscovery({ClosedAddress(), fake.Address(0)});
  auto driver = OpenGrpcDriver(Within(5s), Params(fake), testSettings());
  ASSERT_TRUE(driver) << driver.error().Text();
  auto first = (*driver)->CreateSession(Within(5s));
  // Only the first attempt fails. After the transport failure that endpoint is no longer chosen,
  // and the next three go to the live one.
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Text().starts_with("TRANSPORT_UNAVAILABLE")) << first.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto s = (*driver)->CreateSession(Within(5s));
    EXPECT_TRUE(s) << s.error().Text();
  }
}

// Discovery may name nodes the gateway cannot reach (containers, port
// forwarding, NAT): once each is set aside, calls go to the seed endpoint;
// with "seedOnly" they go there from the start.
TEST(GrpcClient, TheSeedServesWhenNoDiscoveredEndpointAnswers) {
  FakeYdbServer fake(FakeYdbServer::Options{});
  fake.SetDiscovery({ClosedAddress()});
  auto driver = OpenGrpcDriver(Within(5s), Params(fake), testSettings());
  ASSERT_TRUE(driver) << driver.error().Text();
  auto first = (*driver)->CreateSession(Within(5s));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Text().starts_with("TRANSPORT_UNAVAILABLE")) << first.error().Text();
  // With the only discovered endpoint set aside, the session is made on the seed endpoint given in
  // the params.
  auto second = (*driver)->CreateSession(Within(5s));
  ASSERT_TRUE(second) << second.error().Text();
  // The description also reaches the seed: it gets the server's SCHEME_ERROR rather than a
  // transport failure.
  EXPECT_TRUE((*driver)->DescribeTable(Within(5s), "/local/nope").error().Text().starts_with("SCHEME_ERROR"));

  ConnectionParams p = Params(fake);
  // The option value is "True" with a capital letter, and it is still taken as set. This driver
  // never uses discovery's closed address.
  p.options["seedOnly"] = "True";
  auto seed_only = OpenGrpcDriver(Within(5s), p, testSettings());
  ASSERT_TRUE(seed_only) << seed_only.error().Text();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*seed_only)->CreateSession(Within(5s)));
  for (const auto& s : fake.Sessions()) EXPECT_EQ(s.endpoint, 0);
  // One session from the first driver and three from the seedOnly one, all on endpoint 0.
  EXPECT_EQ(fake.Sessions().size(), 4u);
}

TEST(GrpcClient, DiscoveryWithoutAnswerFailsAtTheDeadline) {
  // A socket that takes the connection and never speaks.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system pick a free port, and getsockname reads it back for the
  // endpoint. Connections are queued by listen but never accepted or answered.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ConnectionParams p;
  p.secure = false;
  p.endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  p.database = "/local";
  auto start = std::chrono::steady_clock::now();
  // The 500ms deadline of the context bounds discovery. The check on "took" shows the open gives
  // up near that deadline rather than waiting on the silent socket.
  auto driver = OpenGrpcDriver(Within(500ms), p, testSettings());
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_FALSE(driver);
  EXPECT_TRUE(driver.error().Text().starts_with("CLIENT_DEADLINE_EXCEEDED")) << driver.error().Text();
  EXPECT_LT(took, 2s);
}

TEST(GrpcClient, StaticCredentialsAreExchangedForATokenAndRenewed) {
  FakeYdbServer::Options o;
  o.user = "reader";
  o.password = "s3cret pw";
  // A 2s token life lets the test reach half of it with a 1.1s sleep.
  o.token_life = 2s;
  FakeYdbServer fake(o);

  ConnectionParams bad = Params(fake);
  bad.login = "reader";
  bad.password = "wrong-pw";
  auto refused = OpenGrpcDriver(Within(5s), bad, testSettings());
  ASSERT_FALSE(refused);
  // Wrong credentials fail at open, with the server's UNAUTHORIZED answer as the text.
  EXPECT_EQ(refused.error().Text(), "UNAUTHORIZED: Invalid password");

  ConnectionParams p = Params(fake);
  p.login = "reader";
  p.password = "s3cret pw";
  auto driver = OpenGrpcDriver(Within(5s), p, testSettings());
  ASSERT_TRUE(driver) << driver.error().Text();
  auto session = (*driver)->CreateSession(Within(5s));
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(fake.Logins(), 2);  // the refused one and this one
  for (const testing::CallRecord& c : fake.Calls()) {
    // Every call except Login itself carries a token.
    EXPECT_TRUE(c.method == "Login" || !c.token.empty()) << c.method;
  }

  // Past half its life the token is renewed before the next call.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE((*driver)->CreateSession(Within(5s)));
  EXPECT_EQ(fake.Logins(), 3);

  // A token the server stops taking is renewed at the UNAUTHENTICATED
  // answer, and the call goes through, a statement's too.
  fake.RevokeTokens();
  ASSERT_TRUE((*driver)->CreateSession(Within(5s)));
  EXPECT_EQ(fake.Logins(), 4);
  fake.RevokeTokens();
  // After a second revocation, a statement also logs in again and is sent again, and its stream
  // reads to a normal end.
  auto stream = (*session)->ExecuteQuery(Within(5s), Query{"select 1", {}, {}}, TxControl{});
  ASSERT_TRUE(stream) << stream.error().Text();
  ResultSetPart part;
  EXPECT_EQ(Step(**stream, part), "end");
  EXPECT_EQ(fake.Logins(), 5);
}

TEST(GrpcClient, ASessionLivesWhileItsAttachStreamRuns) {
  FakeYdbServer fake(FakeYdbServer::Options{});
  auto driver = OpenGrpcDriver(Within(5s), Params(fake), testSettings());
  ASSERT_TRUE(driver) << driver.error().Text();
  auto kept = (*driver)->CreateSession(Within(5s));
  auto dropped = (*driver)->CreateSession(Within(5s));
  ASSERT_TRUE(kept && dropped);
  auto sessions = fake.Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // Each new session has its attach stream open on the fake.
  EXPECT_TRUE(sessions[0].attached && sessions[1].attached);

  fake.EndSession(sessions[1].id);
  // When the server ends the attach stream, the session reports itself dead, but not at once,
  // hence the polling; the other session stays alive.
  EXPECT_TRUE(Eventually([&] { return !(*dropped)->Alive(); }));
  EXPECT_TRUE((*kept)->Alive());
  auto refused = (*dropped)->ExecuteQuery(Within(5s), Query{"select 1", {}, {}}, TxControl{});
  ASSERT_FALSE(refused);
  // A statement on the dropped session fails with BAD_SESSION.
  EXPECT_TRUE(refused.error().Text().starts_with("BAD_SESSION"));

  // A live session is deleted as it goes; one the server dropped is not.
  kept->reset();
  dropped->reset();
  sessions = fake.Sessions();
  EXPECT_TRUE(sessions[0].deleted);
  EXPECT_FALSE(sessions[1].deleted);
  int deletes = 0;
  for (const auto& c : fake.Calls()) deletes += c.method == "Query.DeleteSession";
  EXPECT_EQ(deletes, 1);
}

TEST(GrpcClient, StatementsGoOutWithTheirTypedParameters) {
  FakeYdbServer fake(FakeYdbServer::Options{});
  auto driver = OpenGrpcDriver(Within(5s), Params(fake), testSettings());
  ASSERT_TRUE(driver) << driver.error().Text();
  auto session = (*driver)->CreateSession(Within(5s));
  ASSERT_TRUE(session) << session.error().Text();

  Query q;
  q.text = "PRAGMA TablePathPrefix(\"/local\");\nDECLARE $p1 AS Int32;\nselect $p1";
  const std::vector<TypedValue> values = AllValues();
  // Every value from AllValues goes out as $p1, $p2 and so on, in order.
  for (size_t i = 0; i < values.size(); ++i) q.params.emplace_back("$p" + std::to_string(i + 1), values[i]);
  auto stream = (*session)->ExecuteQuery(Within(5s), q, TxControl{});
  ASSERT_TRUE(stream) << stream.error().Text();
  ResultSetPart part;
  EXPECT_EQ(Step(**stream, part), "end");
  EXPECT_TRUE((*stream)->Close());

  auto sent = fake.Executions();
  ASSERT_EQ(sent.size(), 1u);
  const Ydb::Query::ExecuteQueryRequest& r = sent[0].request;
  EXPECT_EQ(r.session_id(), fake.Sessions().at(0).id);
  EXPECT_EQ(r.exec_mode(), Ydb::Query::EXEC_MODE_EXECUTE);
  EXPECT_EQ(r.query_content().syntax(), Ydb::Query::SYNTAX_YQL_V1);
  EXPECT_EQ(r.query_content().text(), q.text);
  // A default TxControl sends a serializable read-write transaction that begins and commits within
  // the one request.
  EXPECT_TRUE(r.tx_control().begin_tx().has_serializable_read_write());
  EXPECT_TRUE(r.tx_control().commit_tx());
  ASSERT_EQ(r.parameters_size(), static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    const Ydb::TypedValue& p = r.parameters().at("$p" + std::to_string(i + 1));
    EXPECT_EQ(wire::TypeText(p.type()), values[i].type.Text());
    TypedValue got;
    // Each parameter's wire type text matches its own type text, and decoding the wire value gives
    // back the value that was sent.
    ASSERT_TRUE(wire::DecodeValue(p.value(), values[i].type, got)) << values[i].type.Text();
    EXPECT_EQ(got, values[i]) << values[i].type.Text();
  }
}

TEST(GrpcClient, ResultPartsArriveWithEveryValueType) {
  FakeYdbServer fake(FakeYdbServer::Options{});
  std::vector<TypedValue> values = AllValues();
  // The last value of AllValues is dropped because it is the NULL literal, which no column has as
  // its type.
  values.pop_back();  // the NULL literal is no column's type
  // One column per value; five rows: the values, then each column's NULL
  // where its type has one, three times more the values.
  testing::FakeTable table;
  std::vector<Type> types;
  for (size_t i = 0; i < values.size(); ++i) {
    // A type that is not yet optional is wrapped once, so every column can hold NULL.
    Type t = values[i].type.optional > 0 ? values[i].type : values[i].type.Optional();
    types.push_back(t);
    Ydb::Column* c = &table.columns.emplace_back();
    c->set_name("c" + std::to_string(i));
    wire::EncodeType(t, c->mutable_type());
  }
  std::vector<std::vector<TypedValue>> expected;
  for (int r = 0; r < 5; ++r) {
    std::vector<TypedValue>& row = expected.emplace_back();
    for (size_t i = 0; i < values.size(); ++i) {
      TypedValue v = values[i];
      // Row 1 replaces each value with its column's empty optional. A value already NULL is left
      // as it is, unless it is not optional, in which case the next line turns it into the empty
      // optional too.
      if (r == 1 && !v.IsNull()) v = TypedValue::EmptyOptional(types[i].Base());
      if (v.IsNull() && v.type.optional == 0) v = TypedValue::EmptyOptional(types[i].Base());
      v.type = types[i];
      row.push_back(v);
    }
    Ydb::Value& wire_row = table.rows.emplace_back();
    // The expected rows are also what the fake serves, so the comparison below tests encoding and
    // then decoding by the client.
    for (const TypedValue& v : row) wire::EncodeValue(v, wire_row.add_items());
  }
  fake.AddTable("every", std::move(table));

  auto driver = OpenGrpcDriver(Within(5s), Params(fake), testSettings());
  ASSERT_TRUE(driver) << driver.error().Text();
  auto session = (*driver)->CreateSession(Within(5s));
  ASSERT_TRUE(session);
  auto stream = (*session)->ExecuteQuery(Within(5s), Query{"select * from every", {}, {}}, TxControl{});
  ASSERT_TRUE(stream) << stream.error().Text();
  std::vector<std::vector<TypedValue>> got;
  std::vector<size_t> columns_per_part;
  ResultSetPart part;
  for (;;) {
    Result<bool> more = (*stream)->Next(part);
    ASSERT_TRUE(more) << more.error().Text();
    if (!*more) break;
    // Index 0 means every part belongs to the first result set.
    EXPECT_EQ(part.index, 0u);
    columns_per_part.push_back(part.columns.size());
    got.insert(got.end(), part.rows.begin(), part.rows.end());
  }
  // The column list comes only with the first part; the two parts after it carry none.
  EXPECT_EQ(columns_per_part, (std::vector<size_t>{values.size(), 0, 0}));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE((*stream)->Close());
}

TEST(GrpcClient, FailuresCarryTheirStatusAndIssues) {
  FakeYdbServer fake(FakeYdbServer::Options{});
  // OneColumnTable(3) gives the table three rows, so there is always data left to fail in the
  // middle of.
  fake.AddTable("t", OneColumnTable(3));
  auto driver = OpenGrpcDriver(Within(5s), Params(fake), testSettings());
  ASSERT_TRUE(driver) << driver.error().Text();
  auto session = (*driver)->CreateSession(Within(5s));
  ASSERT_TRUE(session);
  const Query select{"select * from t", {}, {}};

  struct Want {
    ExecFault fault;
    std::string text;
    // parts_before is the number of parts the stream yields before the error, taken from the
    // fault's first number.
    size_t parts_before;
  };
  const std::vector<Want> cases = {
      {ExecFault::Answer(0, Ydb::StatusIds::SCHEME_ERROR, "Path not found"), "SCHEME_ERROR: Path not found", 0},
      {ExecFault::Answer(1, Ydb::StatusIds::ABORTED, "Transaction locks invalidated"),
       "ABORTED: Transaction locks invalidated", 1},
      {ExecFault::EndCall(1, grpc::StatusCode::INTERNAL, "boom"), "CLIENT_INTERNAL_ERROR: boom", 1},
      {ExecFault::EndCall(0, grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"), "CLIENT_RESOURCE_EXHAUSTED: busy", 0},
  };
  for (const Want& w : cases) {
    fake.FailExecute(w.fault);
    Result<std::unique_ptr<QueryStream>> stream = (*session)->ExecuteQuery(Within(5s), select, TxControl{});
    Error err("no error");
    size_t parts = 0;
    // A failure before the first part can end ExecuteQuery itself, so the error is taken either
    // from the call or from the first failing Next.
    if (!stream) {
      err = stream.error();
    } else {
      ResultSetPart part;
      for (;;) {
        Result<bool> more = (*stream)->Next(part);
        if (!more) {
          err = more.error();
          break;
        }
        ASSERT_TRUE(*more) << w.text;
        ++parts;
      }
      // Closing reports the call's own failure again, or nothing.
      Status closed = (*stream)->Close();
      // Closing either succeeds or gives the same text again; a different error would fail the
      // check.
      EXPECT_EQ(closed ? w.text : closed.error().Text(), w.text);
    }
    EXPECT_EQ(err.Text(), w.text);
    // Each error, from status or transport alike, carries a ClientError in its chain.
    EXPECT_NE(err.Find<ClientError>(), nullptr);
    EXPECT_EQ(parts, w.parts_before) << w.text;
  }
}

TEST(GrpcClient, CancelStopsTheStatementOnTheServer) {
  FakeYdbServer fake(FakeYdbServer::Options{});
  fake.AddTable("t", OneColumnTable(10));
  fake.FailExecute(ExecFault::Hang(1));
  auto driver = OpenGrpcDriver(Within(5s), Params(fake), testSettings());
  ASSERT_TRUE(driver);
  auto session = (*driver)->CreateSession(Within(5s));
  ASSERT_TRUE(session);
  auto stream = (*session)->ExecuteQuery(Within(5s), Query{"select * from t", {}, {}}, TxControl{});
  ASSERT_TRUE(stream);
  ResultSetPart part;
  // The first part is read before the stall, so the cancel hits a stream that is in the middle of
  // its reads.
  ASSERT_EQ(Step(**stream, part), "part");
  // The cancelling thread waits until the fake is stalled, so the Next below is blocked, or about
  // to block, when Cancel is called.
  std::thread canceller([&] {
    fake.WaitHanging();
    (*stream)->Cancel();
  });
  Result<bool> more = (*stream)->Next(part);
  canceller.join();
  ASSERT_FALSE(more);
  // The cancelled read fails with a CLIENT_CANCELLED error, not with the end of the stream.
  EXPECT_TRUE(more.error().Text().starts_with("CLIENT_CANCELLED")) << more.error().Text();
  EXPECT_TRUE(Eventually([&] { return fake.Cancelled() == 1; }));
}

// No table session is kept between descriptions (the server would drop it
// while idle): none at all where the server describes without one, else one
// made for each description and deleted after it.
TEST(GrpcClient, TablesAreDescribedWithoutAKeptSession) {
  // The same checks run against a server that describes tables without a session and one that
  // requires a table session.
  for (bool needs_session : {false, true}) {
    SCOPED_TRACE(needs_session ? "the server asks for a session" : "the server needs none");
    FakeYdbServer::Options o;
    o.describe_needs_session = needs_session;
    FakeYdbServer fake(o);
    testing::FakeTable table;
    auto add = [&table](const char* name, const std::function<void(Ydb::Type*)>& type) {
      Ydb::Column* c = &table.columns.emplace_back();
      c->set_name(name);
      type(c->mutable_type());
    };
    add("id", [](Ydb::Type* t) { t->set_type_id(Ydb::Type::INT32); });
    add("name", [](Ydb::Type* t) { t->mutable_optional_type()->mutable_item()->set_type_id(Ydb::Type::UTF8); });
    add("price", [](Ydb::Type* t) {
      // A decimal of precision 22 and scale 9 must come back as the text "Decimal(22,9)".
      t->mutable_decimal_type()->set_precision(22);
      t->mutable_decimal_type()->set_scale(9);
    });
    add("tags", [](Ydb::Type* t) { t->mutable_list_type()->mutable_item()->set_type_id(Ydb::Type::UTF8); });
    // The table sits in the subdirectory "shop", so the description below uses the full path
    // "/local/shop/items".
    fake.AddTable("shop/items", std::move(table));
    auto driver = OpenGrpcDriver(Within(5s), Params(fake), testSettings());
    ASSERT_TRUE(driver);

    auto columns = (*driver)->DescribeTable(Within(5s), "/local/shop/items");
    ASSERT_TRUE(columns) << columns.error().Text();
    std::vector<std::string> texts;
    for (const TableColumn& c : *columns) texts.push_back(c.name + " " + c.type);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"id Int32", "name Optional<Utf8>", "price Decimal(22,9)", "tags List<Utf8>"}));
    auto missing = (*driver)->DescribeTable(Within(5s), "/local/nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "SCHEME_ERROR: Path not found");

    int created = 0, deleted = 0;
    for (const auto& c : fake.Calls()) {
      created += c.method == "Table.CreateSession";
      deleted += c.method == "Table.DeleteSession";
    }
    // When a session is needed, one is made for each of the two descriptions, the failed one
    // included, and each is deleted.
    EXPECT_EQ(created, needs_session ? 2 : 0);
    EXPECT_EQ(deleted, created);
  }
}

TEST(GrpcClient, DirectoriesListTheirTablesAndSubdirectories) {
  FakeYdbServer fake(FakeYdbServer::Options{});
  // "shop" and "shop/stock" exist only as the parents of the tables added below, yet listings
  // report them as directories.
  fake.AddTable("orders", testing::FakeTable{});
  fake.AddTable("shop/items", testing::FakeTable{});
  fake.AddTable("shop/stock/levels", testing::FakeTable{});
  auto driver = OpenGrpcDriver(Within(5s), Params(fake), testSettings());
  ASSERT_TRUE(driver);

  auto entries = [&](const std::string& path) -> std::vector<std::string> {
    auto got = (*driver)->ListDirectory(Within(5s), path);
    if (!got) return {got.error().Text()};
    std::vector<std::string> out;
    for (const DirectoryEntry& e : *got) {
      out.push_back(e.name + (e.kind == DirectoryEntry::Kind::kTable       ? " table"
                              : e.kind == DirectoryEntry::Kind::kDirectory ? " directory"
                                                                           : " other"));
    }
    return out;
  };
  // Entries are bare names, not paths, and each is marked as a table or a directory.
  EXPECT_EQ(entries("/local"), (std::vector<std::string>{"orders table", "shop directory"}));
  EXPECT_EQ(entries("/local/shop"), (std::vector<std::string>{"items table", "stock directory"}));
  EXPECT_EQ(entries("/local/nope"), (std::vector<std::string>{"SCHEME_ERROR: Path not found"}));
  const testing::CallRecord last = fake.Calls().back();
  EXPECT_EQ(last.method, "Scheme.ListDirectory");
  // A listing also carries the database "/local".
  EXPECT_EQ(last.database, "/local");
}

TEST(GrpcClient, TlsWithTheCaFileOfTheRuntimeOptions) {
  TestCertificate cert = MakeCertificate();
  // An empty pem means no certificate could be made, so the test is skipped.
  if (cert.pem.empty()) GTEST_SKIP() << "openssl is not installed";
  FakeYdbServer::Options o;
  o.tls_cert = cert.pem;
  o.tls_key = cert.key;
  FakeYdbServer fake(o);
  ConnectionParams p = Params(fake);
  p.secure = true;
  // The endpoint uses the name "localhost" with the fake's port, and discovery is set to that same
  // name so later calls use it too.
  p.endpoint = "localhost:" + fake.Address(0).substr(fake.Address(0).rfind(':') + 1);
  fake.SetDiscovery({p.endpoint});

  auto untrusted = OpenGrpcDriver(Within(5s), p, testSettings());
  ASSERT_FALSE(untrusted);
  // Without a CA file the TLS connection is refused, and open fails with a transport error.
  EXPECT_TRUE(untrusted.error().Text().starts_with("TRANSPORT_UNAVAILABLE")) << untrusted.error().Text();

  p.options["caFile"] = cert.path;
  auto driver = OpenGrpcDriver(Within(5s), p, testSettings());
  ASSERT_TRUE(driver) << driver.error().Text();
  EXPECT_TRUE((*driver)->CreateSession(Within(5s)));

  p.options["caFile"] = cert.path + ".missing";
  auto unreadable = OpenGrpcDriver(Within(5s), p, testSettings());
  ASSERT_FALSE(unreadable);
  // A CA file that cannot be read makes open fail with a message naming the path.
  EXPECT_EQ(unreadable.error().Text(), "read CA file " + cert.path + ".missing: cannot read it");
  // This removes the directory that holds the generated certificate.
  std::filesystem::remove_all(std::filesystem::path(cert.path).parent_path());
}

}  // namespace
}  // namespace pelk::db::ydb
