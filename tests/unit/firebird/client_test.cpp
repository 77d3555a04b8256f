// The client layer of the Firebird adapter: connection strings, typed binds
// and reads, singleton selects and cancellation, against a real server.

#include <chrono>
#include <thread>

#include "fb_fixture.h"

namespace pelk::db::testing {
namespace {

TEST(FirebirdConnString, ReadsEveryPart) {
  struct Case {
    std::string url;
    fb::connParams want;
  };
  const std::vector<Case> cases = {
      {"firebird://SYSDBA:secret@db.local:3050/employee", {"db.local", 3050, "SYSDBA", "secret", "employee"}},
      {"firebird://u:p%40ss%3Aw%2Frd%25@h:1//data/x.fdb", {"h", 1, "u", "p@ss:w/rd%", "/data/x.fdb"}},
      {"firebird://u:@[::1]:3051/db", {"::1", 3051, "u", "", "db"}},
  };
  for (const Case& c : cases) {
    auto p = fb::parseConnString(c.url);
    ASSERT_TRUE(p) << c.url << ": " << p.error().Text();
    EXPECT_EQ(p->host, c.want.host) << c.url;
    EXPECT_EQ(p->port, c.want.port) << c.url;
    EXPECT_EQ(p->user, c.want.user) << c.url;
    EXPECT_EQ(p->password, c.want.password) << c.url;
    EXPECT_EQ(p->database, c.want.database) << c.url;
  }
  for (const char* bad :
       {"postgres://u:p@h:1/db", "firebird://h:1/db", "firebird://u:p@h:1/", "firebird://u:%zz@h:1/d"}) {
    auto p = fb::parseConnString(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Text().rfind("invalid firebird connection string", 0), 0u) << p.error().Text();
  }
}

TEST(FirebirdDecimal, ScaledIntegersKeepEveryDigit) {
  int64_t v = 0;
  int scale = 0;
  ASSERT_TRUE(fb::scaledDecimal("-12.50", v, scale));
  EXPECT_EQ(v, -1250);
  EXPECT_EQ(scale, -2);
  ASSERT_TRUE(fb::scaledDecimal("000123456789012345678", v, scale));
  EXPECT_EQ(v, 123456789012345678);
  EXPECT_FALSE(fb::scaledDecimal("1234567890123456789", v, scale));  // 19 digits
  EXPECT_FALSE(fb::scaledDecimal("1e5", v, scale));
  EXPECT_FALSE(fb::scaledDecimal("-", v, scale));
  EXPECT_EQ(fb::decimalText(-1250, -2), "-12.50");
  EXPECT_EQ(fb::decimalText(5, -3), "0.005");
  EXPECT_EQ(fb::decimalText(INT64_MIN, -1), "-922337203685477580.8");
}

class ClientTest : public FbTest {};

// Each value is bound with its own type, converted by the server to the
// placeholder's and read back as the adapter delivers it.
TEST_F(ClientTest, ValuesRoundTripThroughTheirTypes) {
  struct Case {
    std::string type;
    Value in;
    Value want;
  };
  const std::vector<Case> cases = {
      {"INTEGER", Value(int64_t{-42}), Value(int64_t{-42})},
      {"BIGINT", Value(Decimal{"9007199254740993"}), Value(int64_t{9007199254740993})},
      {"NUMERIC(18,4)", Value(Decimal{"12345678901234.5678"}), Value(Decimal{"12345678901234.5678"})},
      {"NUMERIC(10,2)", Value("7.5"), Value(Decimal{"7.50"})},
      {"NUMERIC(10,2)", Value(int64_t{3}), Value(Decimal{"3.00"})},
      {"DOUBLE PRECISION", Value(0.1), Value(0.1)},
      {"FLOAT", Value(0.1), Value(0.1)},
      {"BOOLEAN", Value(true), Value(true)},
      {"VARCHAR(20)", Value("Äpfel <&>"), Value("Äpfel <&>")},
      {"VARCHAR(20)", Value(int64_t{12}), Value("12")},
      {"CHAR(5)", Value("äb"), Value("äb   ")},
      {"VARCHAR(8) CHARACTER SET OCTETS", Value(Bytes{std::string("\0\xff", 2)}),
       Value(Bytes{std::string("\0\xff", 2)})},
      {"BLOB SUB_TYPE 0", Value(Bytes{std::string(70000, 'b')}), Value(Bytes{std::string(70000, 'b')})},
      {"BLOB SUB_TYPE TEXT", Value("long ä text"), Value("long ä text")},
      {"TIMESTAMP", Value(TimePoint{1704164645, 500000000, 3 * 3600}),
       Value(TimePoint{1704164645 + 3 * 3600, 500000000, 0})},
      {"DATE", Value("2024-02-29"), Value(TimePoint{1709164800, 0, 0})},
      {"TIME", Value("13:14:15.25"), Value("13:14:15.25")},
      {"INTEGER", Value(), Value()},
      {"VARCHAR(40)", Value(List{Value(int64_t{1}), Value("a")}), Value("[1,\"a\"]")},
  };
  for (const Case& c : cases) {
    Value got = admin->Scalar("SELECT CAST(? AS " + c.type + ") FROM RDB$DATABASE", {c.in});
    EXPECT_EQ(got, c.want) << c.type;
  }
}

TEST_F(ClientTest, SingletonSelectWithoutRowsGivesNoRow) {
  EXPECT_TRUE(admin->Exec("SELECT 1 FROM RDB$DATABASE WHERE 1 = 0").empty());
  EXPECT_EQ(admin->Scalar("SELECT 'x' FROM RDB$DATABASE"), Value("x"));
}

TEST_F(ClientTest, ServerErrorsKeepMessageAndState) {
  fb::Conn& c = admin->Conn();
  ASSERT_TRUE(c.Begin());
  auto stmt = c.Prepare(Context::Background(), "SELECT 1 / 0 FROM RDB$DATABASE", false);
  ASSERT_TRUE(stmt);
  Status s = (*stmt)->Execute(Context::Background(), {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("divide by zero"), std::string::npos) << s.error().Text();
  EXPECT_NE(s.error().Text().find("(SQLSTATE 22012)"), std::string::npos) << s.error().Text();
  EXPECT_FALSE(fb::isConnectionLost(s.error()));
  EXPECT_TRUE(c.Rollback());
  EXPECT_TRUE(c.Reusable());
}

// A request that ends while its statement runs stops the statement on the
// server at once; the connection is not lent out again.
TEST_F(ClientTest, CancelledContextStopsTheRunningStatement) {
  fb::Conn& c = admin->Conn();
  ASSERT_TRUE(c.Begin());
  std::stop_source stop;
  auto stmt = c.Prepare(Context::Background(), "SELECT COUNT(*) FROM RDB$TYPES a, RDB$TYPES b, RDB$TYPES c", false);
  ASSERT_TRUE(stmt) << stmt.error().Text();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  Status s = (*stmt)->Execute(Context(stop.get_token()), {});
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(s) << "the statement ended before it was cancelled";
  EXPECT_TRUE(s.error().Is(ErrorKind::kCanceled)) << s.error().Text();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(c.Reusable());
  EXPECT_TRUE(c.Rollback());
}

}  // namespace
}  // namespace pelk::db::testing
