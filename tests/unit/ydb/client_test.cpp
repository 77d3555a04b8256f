// The pieces around the client interface: the connection string, the YQL
// text sent, YDB statuses and the retrier.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/ydb/client.h"
#include "db/ydb/retry.h"
#include "db/ydb/status.h"
#include "db/ydb/yql.h"
#include "print.h"

namespace pelk::db::ydb {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionString, Parts) {
  Result<ConnectionParams> p = ParseConnectionString("grpcs://us%40er:p%3Aw%2Fd%20x@ydb.example:2135/ru/home/db/");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->secure);
  EXPECT_EQ(p->endpoint, "ydb.example:2135");
  EXPECT_EQ(p->database, "/ru/home/db");
  EXPECT_EQ(p->login, "us@er");
  EXPECT_EQ(p->password, "p:w/d x");

  p = ParseConnectionString("grpc://:@[::1]:2136/local");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->secure);
  EXPECT_EQ(p->endpoint, "[::1]:2136");
  EXPECT_EQ(p->login, "");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://:@h:1/db", "ydb connection string: the scheme must be grpc or grpcs"},
      {"grpc://:@h/db", "ydb connection string: endpoint \"h\" is not host:port"},
      {"grpc://:@:5/db", "ydb connection string: endpoint \":5\" is not host:port"},
      {"grpc://:@h:1", "ydb connection string: no database path"},
      {"grpc://u:secret%zz@h:1/db", "ydb connection string: malformed escape in the user information"},
  };
  for (const auto& [text, error] : bad) {
    Result<ConnectionParams> r = ParseConnectionString(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), error);
  }
}

TEST(Yql, PlaceholdersOutsideLiteralsAndComments) {
  Result<std::string> s = numberPlaceholders(
      "select * from t where a = ? and b = '?\\'?' and c = \"?\" and `d?` = ? -- ?\n"
      "/* ? */ and e IN (?,?) and f = @@?@@",
      4);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s,
            "select * from t where a = $p1 and b = '?\\'?' and c = \"?\" and `d?` = $p2 -- ?\n"
            "/* ? */ and e IN ($p3,$p4) and f = @@?@@");
  Result<std::string> wrong = numberPlaceholders("a = ? and b = ?", 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "statement has 2 placeholders for 3 arguments");
}

TEST(Yql, QueryAsSent) {
  Result<Query> q =
      buildQuery("/ru/\"db\"", "insert into t (a, b) values (?, ?)",
                 {TypedValue::Signed(TypeId::kInt32, 1), TypedValue::EmptyOptional(Type::Of(TypeId::kUtf8))});
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->text,
            "PRAGMA TablePathPrefix(\"/ru/\\\"db\\\"\");\n"
            "DECLARE $p1 AS Int32;\n"
            "DECLARE $p2 AS Optional<Utf8>;\n"
            "insert into t (a, b) values ($p1, $p2)");
  ASSERT_EQ(q->params.size(), 2u);
  EXPECT_EQ(q->params[0].first, "$p1");
  EXPECT_EQ(q->params[0].second, TypedValue::Signed(TypeId::kInt32, 1));
  EXPECT_EQ(q->params[1].first, "$p2");
  EXPECT_TRUE(q->params[1].second.IsNull());
}

TEST(Status, TextAndShortening) {
  EXPECT_EQ(ClientFailure(StatusCode::kAborted).Text(), "ABORTED");
  Error ydb = ClientFailure(StatusCode::kSchemeError, "Path not found");
  EXPECT_EQ(ydb.Text(), "SCHEME_ERROR: Path not found");

  Error wrapped = Error::Wrap("upsert query failed", Error::Wrap("attempt 3", ydb));
  Error s = shortError(wrapped);
  EXPECT_EQ(s.Text(), "SCHEME_ERROR: Path not found");
  EXPECT_FALSE(s.HasCause());

  Error plain = Error::Wrap("upsert query failed", Error("statement has 1 placeholders for 2 arguments"));
  EXPECT_EQ(shortError(plain).Node(), plain.Node());
}

TEST(Retry, Classification) {
  struct Case {
    StatusCode code;
    bool idempotent;
    bool retry;
    Backoff backoff;
    bool new_session;
  };
  const Case cases[] = {
      {StatusCode::kAborted, false, true, Backoff::kFast, false},
      {StatusCode::kUnavailable, false, true, Backoff::kFast, false},
      {StatusCode::kOverloaded, false, true, Backoff::kSlow, false},
      {StatusCode::kClientResourceExhausted, false, true, Backoff::kSlow, false},
      {StatusCode::kBadSession, false, true, Backoff::kNone, true},
      {StatusCode::kSessionExpired, false, true, Backoff::kNone, true},
      {StatusCode::kSessionBusy, false, true, Backoff::kFast, true},
      {StatusCode::kUndetermined, false, false, Backoff::kFast, false},
      {StatusCode::kUndetermined, true, true, Backoff::kFast, false},
      {StatusCode::kTransportUnavailable, false, false, Backoff::kFast, true},
      {StatusCode::kTransportUnavailable, true, true, Backoff::kFast, true},
      {StatusCode::kSchemeError, true, false, Backoff::kNone, false},
      {StatusCode::kPreconditionFailed, true, false, Backoff::kNone, false},
      {StatusCode::kClientCancelled, true, false, Backoff::kNone, false},
      {StatusCode::kClientDeadlineExceeded, true, false, Backoff::kNone, false},
  };
  for (const Case& c : cases) {
    RetryDecision d = classify(Error::Wrap("context", ClientFailure(c.code)), c.idempotent);
    EXPECT_EQ(d.retry, c.retry) << StatusName(c.code);
    if (c.retry) {
      EXPECT_EQ(d.backoff, c.backoff) << StatusName(c.code);
    }
    EXPECT_EQ(d.new_session, c.new_session) << StatusName(c.code);
  }
  EXPECT_FALSE(classify(Error("plain"), true).retry);
}

RetrySettings Quick(int attempts) {
  RetrySettings s;
  s.max_attempts = attempts;
  s.fast_slot = s.fast_ceiling = s.slow_slot = s.slow_ceiling = 1ms;
  return s;
}

TEST(Retry, RunsAgainUntilSuccessFinalOrLimit) {
  int calls = 0;
  Status st = Retry(Context::Background(), Quick(5), true,
                    [&]() -> Status { return ++calls < 3 ? Fail(ClientFailure(StatusCode::kAborted)) : Ok(); });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);

  calls = 0;
  st = Retry(Context::Background(), Quick(4), true, [&]() -> Status {
    ++calls;
    return Fail(ClientFailure(StatusCode::kOverloaded, "try later"));
  });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(st.error().Text(), "OVERLOADED: try later");

  calls = 0;
  st = Retry(Context::Background(), Quick(5), true, [&]() -> Status {
    ++calls;
    return Fail(Final(ClientFailure(StatusCode::kUnavailable, "mid-stream")));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().Text(), "UNAVAILABLE: mid-stream");
  EXPECT_NE(st.error().Find<ClientError>(), nullptr);
}

TEST(Retry, CancelledContextStopsTheBackOff) {
  std::stop_source stop;
  RetrySettings slow = Quick(10);
  slow.slow_slot = slow.slow_ceiling = 60s;
  int calls = 0;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Status st = Retry(Context(stop.get_token()), slow, true, [&]() -> Status {
    ++calls;
    return Fail(ClientFailure(StatusCode::kOverloaded));
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().Text(), "context canceled");
  // A context that ended before the first attempt runs nothing.
  st = Retry(Context(stop.get_token()), slow, true, [&]() -> Status {
    ++calls;
    return Ok();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace pelk::db::ydb
