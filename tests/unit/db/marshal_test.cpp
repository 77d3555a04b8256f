/*
 * Tests how getColumnType maps database type names to the NullKind of an empty NullHolder and
 * refuses UUID columns. It also tests how NullHolder::Scan converts an incoming Value for each
 * kind, and what JSON the holder then writes. Each Scan either stores a converted value and
 * becomes Valid, or fails and stays invalid with an empty Value.
 */
#include "db/marshal.h"

#include <gtest/gtest.h>

namespace pelk::db {
namespace {

TEST(GetColumnType, Table) {
  struct Case {
    const char* type;
    NullKind want;
  };
  // Names match regardless of case and through an Optional<...> wrapper. "numeric" and "NUMBER"
  // land on different kinds. Unknown names, the empty name and arrays fall back to string.
  const Case cases[] = {
      {"BIT", NullKind::dbNullBool},
      {"boolean", NullKind::dbNullBool},
      {"INTEGER", NullKind::dbNullInt64},
      {"Optional<Int32>", NullKind::dbNullInt64},
      {"Optional<Uint64>", NullKind::dbNullInt64},
      {"numeric", NullKind::dbNullInt64},
      {"NUMBER", NullKind::dbNullFloat64},
      {"Decimal", NullKind::dbNullFloat64},
      {"double precision", NullKind::dbNullFloat64},
      {"Optional<Double>", NullKind::dbNullFloat64},
      {"TimeStampDTY", NullKind::dbNullTime},
      {"timestamp with local time zone", NullKind::dbNullTime},
      {"DATETIME2", NullKind::dbNullTime},
      {"Optional<Timestamp>", NullKind::dbNullTime},
      {"NVARCHAR", NullKind::dbNullString},
      {"", NullKind::dbNullString},
      {"Optional<Utf8>", NullKind::dbNullString},
      {"INTEGER[]", NullKind::dbNullString},
  };
  for (const Case& c : cases) {
    Result<NullHolder> h = getColumnType("col", c.type);
    ASSERT_TRUE(h) << c.type;
    EXPECT_EQ(h->Kind(), c.want) << c.type;
    // A holder fresh from getColumnType stays invalid until something is scanned into it.
    EXPECT_FALSE(h->Valid()) << c.type;
  }
}

TEST(GetColumnType, UUIDIsRefused) {
  Result<NullHolder> h = getColumnType("id", "Optional<Uuid>");
  ASSERT_FALSE(h);
  // The message names the type without its Optional wrapper, followed by the column name.
  EXPECT_EQ(h.error().Text(), "Unsupported type Uuid for id");
  h = getColumnType("key", "UUID");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "Unsupported type UUID for key");
}

TEST(NullHolder, ScanConversions) {
  struct Case {
    NullKind kind;
    Value in;
    bool ok;
    Value want;
  };
  // 1704056400 s is 2023-12-31T21:00:00Z; adding the +3h offset and half a second gives the string
  // expected below, 2024-01-01T00:00:00.5+03:00.
  const TimePoint t{1704056400, 500000000, 3 * 3600};
  const Case cases[] = {
      {NullKind::dbNullString, Value("x"), true, Value("x")},
      {NullKind::dbNullString, Value(int64_t{42}), true, Value("42")},
      {NullKind::dbNullString, Value(1.5), true, Value("1.5")},
      {NullKind::dbNullString, Value(Bytes{"ab"}), true, Value("ab")},
      {NullKind::dbNullString, Value(true), true, Value("true")},
      {NullKind::dbNullString, Value(t), true, Value("2024-01-01T00:00:00.5+03:00")},
      {NullKind::dbNullInt64, Value(int64_t{-7}), true, Value(int64_t{-7})},
      {NullKind::dbNullInt64, Value("123"), true, Value(int64_t{123})},
      {NullKind::dbNullInt64, Value(Decimal{"99"}), true, Value(int64_t{99})},
      {NullKind::dbNullInt64, Value(2.0), true, Value(int64_t{2})},
      // Fractions of NUMERIC columns, and numbers beyond 64 bits, come out as they came.
      {NullKind::dbNullInt64, Value(2.5), true, Value(2.5)},
      {NullKind::dbNullInt64, Value(Decimal{"12.50"}), true, Value(Decimal{"12.50"})},
      {NullKind::dbNullInt64, Value(Decimal{"123456789012345678901234"}), true,
       Value(Decimal{"123456789012345678901234"})},
      {NullKind::dbNullInt64, Value("12abc"), false, Value()},
      {NullKind::dbNullFloat64, Value(int64_t{3}), true, Value(3.0)},
      {NullKind::dbNullFloat64, Value(Decimal{"1.25"}), true, Value(1.25)},
      {NullKind::dbNullFloat64, Value("x1"), false, Value()},
      {NullKind::dbNullBool, Value(int64_t{1}), true, Value(true)},
      {NullKind::dbNullBool, Value("f"), true, Value(false)},
      {NullKind::dbNullBool, Value(int64_t{2}), false, Value()},
      {NullKind::dbNullTime, Value(t), true, Value(t)},
      {NullKind::dbNullTime, Value("2024-01-01"), false, Value()},
  };
  for (const Case& c : cases) {
    NullHolder h(c.kind);
    Status st = h.Scan(c.in);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << static_cast<int>(c.kind) << " " << (st ? "" : st.error().Text());
    EXPECT_EQ(h.Valid(), c.ok);
    // A failed Scan leaves Get() equal to the empty Value.
    EXPECT_EQ(h.Get(), c.want) << static_cast<int>(c.kind);
  }
}

TEST(NullHolder, NullClearsAndJSON) {
  NullHolder h(NullKind::dbNullTime);
  ASSERT_TRUE(h.Scan(Value(TimePoint{0, 120000000, 0})));
  // Fraction digits end at the last nonzero one: 120000000 ns is written as .12.
  EXPECT_EQ(*h.JSON(), "\"1970-01-01T00:00:00.12Z\"");
  // Scanning the empty Value succeeds and clears the holder back to invalid, which JSON writes as
  // null.
  ASSERT_TRUE(h.Scan(Value()));
  EXPECT_FALSE(h.Valid());
  EXPECT_EQ(*h.JSON(), "null");

  NullHolder s(NullKind::dbNullString);
  ASSERT_TRUE(s.Scan(Value("<a>")));
  EXPECT_EQ(*s.JSON(), "\"\\u003ca\\u003e\"");
}

}  // namespace
}  // namespace pelk::db
