// The client layer without a server: connection strings and value coding.

#include <gtest/gtest.h>

#include "db/postgres/conn.h"
#include "db/postgres/types.h"

namespace pelk::db::pg {
namespace {

std::string param(const PoolConfig& c, const std::string& key) {
  for (const auto& [k, v] : c.params) {
    if (k == key) return v;
  }
  return "<none>";
}

TEST(PoolConfigTest, PoolSettingsAreTakenOutAndRuntimeOptionsPassedOn) {
  // The pool_* keys are parsed into typed fields and dropped from params, and 1h30m sums to 90
  // minutes. connect_timeout is expected to be "5" though the string names none. search_path and
  // statement_timeout are folded into a single options value, each written as "-c key=value".
  auto c = ParsePoolConfig(
      "host=db user=u pool_min_conns=2 pool_max_conns=16 pool_max_conn_lifetime=10m pool_max_conn_idle_time=1h30m "
      "application_name=pelk port=5433 dbname=d password='a b\\'c' search_path=api statement_timeout=5s");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->min_conns, 2);
  EXPECT_EQ(c->max_conns, 16);
  EXPECT_EQ(c->max_conn_lifetime, std::chrono::minutes(10));
  EXPECT_EQ(c->max_conn_idle_time, std::chrono::minutes(90));
  // In the input the password is 'a b\'c': the quotes keep the space in the value and the
  // backslash escapes the inner quote, which leaves a b'c.
  EXPECT_EQ(param(*c, "password"), "a b'c");
  EXPECT_EQ(param(*c, "application_name"), "pelk");
  EXPECT_EQ(param(*c, "connect_timeout"), "5");
  EXPECT_EQ(param(*c, "options"), "-c search_path=api -c statement_timeout=5s");
  EXPECT_EQ(param(*c, "pool_max_conns"), "<none>");
}

TEST(PoolConfigTest, FaultsAreReported) {
  // Each string fails for its own reason: a zero pool size, a size that is not a number, an
  // unknown duration unit, an unclosed quote, and a key with no '='.
  const char* bad[] = {
      "host=db pool_max_conns=0",
      "host=db pool_max_conns=x",
      "host=db pool_max_conn_lifetime=10y",
      "host=db password='open",
      "host db",
  };
  for (const char* s : bad) EXPECT_FALSE(ParsePoolConfig(s)) << s;
  // A runtime value with a space cannot start a second option.
  auto c = ParsePoolConfig("host=db search_path='a -c role=admin'");
  ASSERT_TRUE(c);
  // The spaces inside the value are escaped with a backslash, so "-c role=admin" stays part of
  // search_path's value and is not read as a second option.
  EXPECT_EQ(param(*c, "options"), "-c search_path=a\\ -c\\ role=admin");
}

TEST(TypesTest, TextCellsDecodeByType) {
  struct Case {
    Oid oid;
    std::string text;
    Value want;
  };
  // Worked times: 2024-02-29 at midnight UTC is 1709164800, and noon is 43200 seconds later.
  // ".000001" becomes 1000 nanoseconds. Noon at -05:30 is 17:30 UTC, so 19800 seconds are added
  // and the offset is kept as -19800. INT64_MIN and the tiny numeric must come back exactly.
  // "infinity" stays text. An unquoted NULL array element becomes null, while a quoted "NULL" is a
  // string. The jsonb number 2^64 becomes a Decimal.
  const Case cases[] = {
      {20, "-9223372036854775808", Value(INT64_MIN)},
      {1700, "0.000000000000000000001", Value(Decimal{"0.000000000000000000001"})},
      {701, "1.5", Value(1.5)},
      {16, "f", Value(false)},
      {17, "\\x00ff", Value(Bytes{std::string("\0\xff", 2)})},
      {1082, "2024-02-29", Value(TimePoint{1709164800, 0, 0})},
      {1114, "2024-02-29 12:00:00.000001", Value(TimePoint{1709208000, 1000, 0})},
      {1184, "2024-02-29 12:00:00-05:30", Value(TimePoint{1709208000 + 19800, 0, -19800})},
      {1184, "infinity", Value("infinity")},
      {1007, "{{1,2},{NULL,4}}", Value(List{Value(List{Value(int64_t{1}), Value(int64_t{2})}),
                                            Value(List{Value(), Value(int64_t{4})})})},
      {1009, "{\"a,b\",\"q\\\"\",NULL,\"NULL\"}", Value(List{Value("a,b"), Value("q\""), Value(), Value("NULL")})},
      {3802, "{\"b\": 1, \"a\": 18446744073709551616}",
       Value(Map{{"a", Value(Decimal{"18446744073709551616"})}, {"b", Value(int64_t{1})}})},
      {2950, "0e5b3c9a-0000-4000-8000-000000000000", Value("0e5b3c9a-0000-4000-8000-000000000000")},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeText(c.oid, c.text), c.want) << c.oid << " " << c.text;
  // An oid it does not know gives the name "UNKNOWN" instead of an error.
  EXPECT_EQ(TypeName(1184), "timestamptz");
  EXPECT_EQ(TypeName(1007), "_int4");
  EXPECT_EQ(TypeName(99999), "UNKNOWN");
}

TEST(TypesTest, ArgumentsAreEncodedForTheirTarget) {
  struct Case {
    Value v;
    Oid oid;
    std::string want;
    int format;
  };
  // The encoding follows the target oid. For the 1009 array every element is quoted text, the int
  // 3 included, and a nested list becomes nested braces. For 3802 the same kind of list becomes a
  // JSON array with 1 unquoted. Bytes, and even a plain string, sent to 17 go as raw binary
  // (format 1). TimePoint{0,0,3600} prints the epoch in its +01:00 offset, so the local time is
  // 01:00.
  const Case cases[] = {
      {Value(List{Value("a b"), Value(), Value(int64_t{3}), Value(List{Value("x\"y")})}), 1009,
       "{\"a b\",NULL,\"3\",{\"x\\\"y\"}}", 0},
      {Value(List{Value("a"), Value(int64_t{1})}), 3802, "[\"a\",1]", 0},
      {Value(Map{{"k", Value("<v>")}}), 3802, "{\"k\":\"<v>\"}", 0},
      {Value(Bytes{"\x01\x02"}), 17, "\x01\x02", 1},
      {Value("raw"), 17, "raw", 1},
      {Value(true), 16, "true", 0},
      {Value(1e-7), 701, "1e-07", 0},
      {Value(TimePoint{0, 0, 3600}), 1184, "1970-01-01T01:00:00+01:00", 0},
  };
  for (const Case& c : cases) {
    Params p;
    AddParam(p, c.v, c.oid);
    EXPECT_EQ(std::string(p.Values()[0], p.Lengths()[0]), c.want) << c.want;
    EXPECT_EQ(p.Formats()[0], c.format) << c.want;
  }
  Params n;
  AddParam(n, Value(), 25);
  // A null Value leaves a null pointer in Values, which libpq reads as SQL NULL.
  EXPECT_EQ(n.Values()[0], nullptr);
}

}  // namespace
}  // namespace pelk::db::pg
