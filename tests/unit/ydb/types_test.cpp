// YDB types, typed values and their conversion to gateway values.
#include <gtest/gtest.h>

#include "db/ydb/types.h"
#include "print.h"

namespace pelk::db::ydb {
namespace {

TEST(Type, TextAndParseRoundTrip) {
  const std::vector<std::pair<Type, std::string>> cases = {
      {Type::Of(TypeId::kInt32), "Int32"},
      {Type::Of(TypeId::kInt32).Optional(), "Optional<Int32>"},
      {Type::Of(TypeId::kUtf8).Optional().Optional(), "Optional<Optional<Utf8>>"},
      {Type::Decimal(22, 9), "Decimal(22,9)"},
      {Type::Decimal(35, 0).Optional(), "Optional<Decimal(35,0)>"},
      {Type::Of(TypeId::kJsonDocument), "JsonDocument"},
      {Type::Of(TypeId::kTimestamp64), "Timestamp64"},
      {Type::Of(TypeId::kTzDatetime), "TzDatetime"},
      {Type::Of(TypeId::kNull), "Null"},
  };
  for (const auto& [type, text] : cases) {
    EXPECT_EQ(type.Text(), text);
    Result<Type> parsed = ParseType(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, type) << text;
  }
  EXPECT_EQ(*ParseType("Optional< Decimal(10, 2) >"), Type::Decimal(10, 2).Optional());
  for (const char* bad :
       {"List<Int32>", "int32", "Decimal(2,5)", "Decimal(22)", "Optional<Int32", "", "Struct<a:Int32>"}) {
    Result<Type> parsed = ParseType(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Text(), std::string("unsupported YDB type ") + bad);
  }
}

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

Int128 I128(int128 v) { return Int128{static_cast<uint64_t>(v), static_cast<uint64_t>(static_cast<uint128>(v) >> 64)}; }

TEST(DecimalText, ExactDigitsWithTheScale) {
  int128 ten35 = 1;
  for (int i = 0; i < 35; ++i) ten35 *= 10;
  EXPECT_EQ(DecimalText(I128(12345), 2), "123.45");
  EXPECT_EQ(DecimalText(I128(-12345), 2), "-123.45");
  EXPECT_EQ(DecimalText(I128(5), 3), "0.005");
  EXPECT_EQ(DecimalText(I128(-5), 3), "-0.005");
  EXPECT_EQ(DecimalText(I128(150), 2), "1.50");
  EXPECT_EQ(DecimalText(I128(0), 9), "0.000000000");
  EXPECT_EQ(DecimalText(I128(42), 0), "42");
  EXPECT_EQ(DecimalText(I128(ten35 - 1), 9), "99999999999999999999999999.999999999");
  EXPECT_EQ(DecimalText(I128(-(ten35 - 1)), 0), "-99999999999999999999999999999999999");
  EXPECT_EQ(DecimalText(I128(ten35), 9), "inf");
  EXPECT_EQ(DecimalText(I128(-ten35), 9), "-inf");
  EXPECT_EQ(DecimalText(I128(ten35 + 1), 9), "nan");
}

TEST(UuidText, MixedEndianLayout) {
  // Bytes 00 01 02 ... 0f.
  Int128 bytes{0x0706050403020100, 0x0f0e0d0c0b0a0908};
  EXPECT_EQ(UuidText(bytes), "03020100-0504-0706-0809-0a0b0c0d0e0f");
}

TEST(ToValue, EveryType) {
  using enum TypeId;
  const std::vector<std::pair<TypedValue, Value>> cases = {
      {TypedValue::Bool(true), true},
      {TypedValue::Signed(kInt8, -8), int64_t{-8}},
      {TypedValue::Signed(kInt64, INT64_MIN), int64_t{INT64_MIN}},
      {TypedValue::Unsigned(kUint32, 4294967295), int64_t{4294967295}},
      {TypedValue::Unsigned(kUint64, 9223372036854775807ULL), int64_t{INT64_MAX}},
      {TypedValue::Unsigned(kUint64, UINT64_MAX), Decimal{"18446744073709551615"}},
      {TypedValue::Float(0.5f), 0.5},
      {TypedValue::Double(-1e300), -1e300},
      {TypedValue::Unsigned(kDate, 19783), TimePoint{1709251200, 0, 0}},
      {TypedValue::Signed(kDate32, -1), TimePoint{-86400, 0, 0}},
      {TypedValue::Unsigned(kDatetime, 1709289000), TimePoint{1709289000, 0, 0}},
      {TypedValue::Signed(kDatetime64, -5), TimePoint{-5, 0, 0}},
      {TypedValue::Unsigned(kTimestamp, 1705314600123456), TimePoint{1705314600, 123456000, 0}},
      {TypedValue::Signed(kTimestamp64, -500000), TimePoint{-1, 500000000, 0}},
      {TypedValue::Signed(kInterval, -1500000), int64_t{-1500000}},
      {TypedValue::Text(kTzTimestamp, "2024-03-01T10:00:00,Europe/Moscow"), "2024-03-01T10:00:00,Europe/Moscow"},
      {TypedValue::Text(kString, "\x01\x02"), Bytes{"\x01\x02"}},
      {TypedValue::Text(kYson, "<a=1>"), Bytes{"<a=1>"}},
      {TypedValue::Utf8("жёлтый"), "жёлтый"},
      {TypedValue::Text(kJson, "{\"a\":1}"), RawJson{"{\"a\":1}"}},
      {TypedValue::Text(kJsonDocument, "[]"), RawJson{"[]"}},
      {TypedValue::Text(kDyNumber, ".12e3"), ".12e3"},
      {TypedValue::Decimal(I128(-1999), 22, 9), Decimal{"-0.000001999"}},
      {TypedValue::Uuid(Int128{0x0706050403020100, 0x0f0e0d0c0b0a0908}), "03020100-0504-0706-0809-0a0b0c0d0e0f"},
      {TypedValue::Null(), nullptr},
      {TypedValue::EmptyOptional(Type::Of(kInt32)), nullptr},
      {TypedValue::EmptyOptional(Type::Of(kInt32).Optional()), nullptr},
  };
  for (const auto& [typed, want] : cases) {
    EXPECT_EQ(ToValue(typed), want) << typed.type.Text();
  }
  // A present value inside nested optionals is the value itself.
  TypedValue nested = TypedValue::Signed(kInt32, 7);
  nested.type = nested.type.Optional().Optional();
  EXPECT_EQ(ToValue(nested), Value(int64_t{7}));
  // A payload that does not match its type converts by the payload.
  TypedValue odd{Type::Of(kUtf8), int64_t{3}};
  EXPECT_EQ(ToValue(odd), Value(int64_t{3}));
}

}  // namespace
}  // namespace pelk::db::ydb
