// Casting DML arguments to the YDB types of their columns.
#include <gtest/gtest.h>

#include <optional>

#include "db/ydb/cast.h"
#include "json/json.h"
#include "print.h"

namespace pelk::db::ydb {
namespace {

// Shorthand builders for expected values, so each table row fits on one line. The TypeId is the
// exact type the cast must produce.
TypedValue I(TypeId id, int64_t v) { return TypedValue::Signed(id, v); }
TypedValue U(TypeId id, uint64_t v) { return TypedValue::Unsigned(id, v); }
TypedValue T(TypeId id, std::string v) { return TypedValue::Text(id, std::move(v)); }

// A case expects either a value or a failure with exactly the text in error. Value is built
// implicitly from doubles, int64_t, strings, bool, nullptr, List, Map and Decimal in the tables
// below.
struct Case {
  std::string type;  // the column's base type
  Value arg;
  std::optional<TypedValue> want;
  std::string error;  // the whole error text when `want` is empty
};

// Every cast uses column name c and a non-nullable schema, so every expected error ends with "for
// column c" and results carry no Optional wrapper. SCOPED_TRACE labels each failure with the type
// and the argument's JSON form.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " <- " + json::FormatV(c.arg));
    Result<TypedValue> got = castValue(c.arg, SchemaInfo{"c", c.type, false});
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      // The type is checked separately so that a wrong type shows up as its own failure.
      EXPECT_EQ(got->type, c.want->type);
      EXPECT_EQ(*got, *c.want);
    } else {
      // On an unexpected success, the message prints the type that was produced.
      ASSERT_FALSE(got) << got->type.Text();
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Text is parsed as a number and then truncated toward zero before the range check. So "42.9"
// gives 42, "-42.9" gives -42, and "-0.5" gives 0, which a Uint8 accepts. 2147483648.0 is one past
// the Int32 maximum and fails. A leading + is allowed, but a leading space or empty text is an
// invalid number.
TEST(CastValue, Numbers) {
  using enum TypeId;
  // Bools, lists and objects are never coerced to numbers. Text that parses but cannot fit, such
  // as "1e40" or "nan", is reported as out of range rather than invalid, echoing the text as
  // given. A double argument is echoed in number form, so 1e39 appears as 1e+39. 1<<60 is exactly
  // representable, so the Double case keeps every digit.
  Check({
      {"Int32", 42.0, I(kInt32, 42), ""},
      {"Int32", "42.9", I(kInt32, 42), ""},
      {"Int32", "-42.9", I(kInt32, -42), ""},
      {"Int32", "1e3", I(kInt32, 1000), ""},
      {"Int32", "+7", I(kInt32, 7), ""},
      {"Int32", -2147483648.0, I(kInt32, -2147483648), ""},
      {"Int32", 2147483648.0, std::nullopt, "value 2147483648 out of range for type: Int32 for column c"},
      {"Int32", "abc", std::nullopt, "invalid number \"abc\" for type: Int32 for column c"},
      {"Int32", "", std::nullopt, "invalid number \"\" for type: Int32 for column c"},
      {"Int32", " 5", std::nullopt, "invalid number \" 5\" for type: Int32 for column c"},
      {"Int32", true, std::nullopt, "unsupported value of kind bool for type: Int32 for column c"},
      {"Int32", List{Value(1.0)}, std::nullopt, "unsupported value of kind list for type: Int32 for column c"},
      {"Int8", 127.0, I(kInt8, 127), ""},
      {"Int8", -128.0, I(kInt8, -128), ""},
      {"Int8", "128", std::nullopt, "value 128 out of range for type: Int8 for column c"},
      {"Int16", -32769.0, std::nullopt, "value -32769 out of range for type: Int16 for column c"},
      {"Uint8", 255.0, U(kUint8, 255), ""},
      {"Uint8", "-0.5", U(kUint8, 0), ""},
      {"Uint8", 256.0, std::nullopt, "value 256 out of range for type: Uint8 for column c"},
      {"Uint16", -1.0, std::nullopt, "value -1 out of range for type: Uint16 for column c"},
      {"Uint32", 4294967295.0, U(kUint32, 4294967295), ""},
      // Large integers keep every digit, whether they came as a JSON
      // integer, as text, or as digits beyond int64.
      {"Int64", int64_t{9007199254740993}, I(kInt64, 9007199254740993), ""},
      {"Int64", "9223372036854775807", I(kInt64, INT64_MAX), ""},
      {"Int64", "-9223372036854775808", I(kInt64, INT64_MIN), ""},
      {"Int64", "9223372036854775808", std::nullopt,
       "value 9223372036854775808 out of range for type: Int64 for column c"},
      {"Uint64", Decimal{"18446744073709551615"}, U(kUint64, UINT64_MAX), ""},
      {"Uint64", "18446744073709551616", std::nullopt,
       "value 18446744073709551616 out of range for type: Uint64 for column c"},
      {"Uint64", "1e40", std::nullopt, "value 1e40 out of range for type: Uint64 for column c"},
      {"Int64", "nan", std::nullopt, "value nan out of range for type: Int64 for column c"},
      {"Float", 1.5, TypedValue::Float(1.5f), ""},
      {"Float", "0.1", TypedValue::Float(0.1f), ""},
      {"Float", 1e39, std::nullopt, "value 1e+39 out of range for type: Float for column c"},
      {"Double", 1e300, TypedValue::Double(1e300), ""},
      {"Double", "-2.5e-3", TypedValue::Double(-2.5e-3), ""},
      {"Double", int64_t{1} << 60, TypedValue::Double(1152921504606846976.0), ""},
      {"Double", "12abc", std::nullopt, "invalid number \"12abc\" for type: Double for column c"},
      {"Double", Map{}, std::nullopt, "unsupported value of kind object for type: Double for column c"},
  });
}

// Bool accepts true or false text in any letter case, but rejects other words and numbers. String
// and Text both yield Utf8, Bytes yields kString with an embedded NUL kept, and both JSON
// spellings yield kJson. Tz types take text without validating it, so "x" passes. A List column
// type fails whatever the value is.
TEST(CastValue, TextsAndBools) {
  using enum TypeId;
  Check({
      {"Bool", true, TypedValue::Bool(true), ""},
      // URL values are text: eq.true on a Bool column.
      {"Bool", "true", TypedValue::Bool(true), ""},
      {"Bool", "FALSE", TypedValue::Bool(false), ""},
      {"Bool", "yes", std::nullopt, "invalid bool \"yes\" for type: Bool for column c"},
      {"Bool", 1.0, std::nullopt, "unsupported value of kind number for type: Bool for column c"},
      {"Utf8", "héllo", TypedValue::Utf8("héllo"), ""},
      {"Utf8", 42.0, std::nullopt, "unsupported value of kind number for type: Utf8 for column c"},
      {"String", "x", TypedValue::Utf8("x"), ""},
      {"Text", "x", TypedValue::Utf8("x"), ""},
      {"Bytes", std::string("a\0b", 3), T(kString, std::string("a\0b", 3)), ""},
      {"Bytes", false, std::nullopt, "unsupported value of kind bool for type: Bytes for column c"},
      {"JSON", "{\"a\":1}", T(kJson, "{\"a\":1}"), ""},
      {"Json", "[1]", T(kJson, "[1]"), ""},
      {"JSON", 1.0, std::nullopt, "unsupported value of kind number for type: JSON for column c"},
      {"TzDate", "2024-03-01,Europe/Moscow", T(kTzDate, "2024-03-01,Europe/Moscow"), ""},
      {"TzDatetime", "x", T(kTzDatetime, "x"), ""},
      {"TzTimestamp", 3.0, std::nullopt, "unsupported value of kind number for type: TzTimestamp for column c"},
      {"List<Int32>", "[1]", std::nullopt, "unsupported param type: List<Int32> for column c"},
  });
}

// __extension__ keeps pedantic builds from warning about the GCC/Clang 128-bit integer type.
__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

// The signed unscaled value is reinterpreted as two's complement and split into its low 64 bits
// (first) and high 64 bits (second). For example, -1 gives both halves with all bits set.
TypedValue Dec(int128 unscaled, uint8_t precision, uint8_t scale) {
  const auto bits = static_cast<uint128>(unscaled);
  return TypedValue::Decimal(Int128{static_cast<uint64_t>(bits), static_cast<uint64_t>(bits >> 64)}, precision,
                             scale);
}

// The types whose values come as text or exact numbers: every digit kept,
// nothing rounded.
TEST(CastValue, DecimalUuidJsonIntervalDyNumber) {
  using enum TypeId;
  // The unscaled form of 1234567890123.123456789 at scale 9 is 1234567890123123456789. This
  // exceeds int64, so it is built in 128-bit arithmetic.
  const int128 big = static_cast<int128>(1234567890123) * 1'000'000'000 + 123456789;
  // A decimal is stored as value times 10^scale: "12.5" at scale 9 is 12'500'000'000, "1e2" at
  // scale 2 is 10000, and "-.5" is -50. Trailing zeros past the scale are accepted, but a nonzero
  // extra digit is not. Decimal(5,2) leaves three integer digits, so 1234.5 is out of range. A
  // zero mantissa stays 0 whatever its exponent. Interval is in microseconds: P1DT2H is 26 h, or
  // 93'600'000'000, and P100000D (8.64e15) fits Interval64 but not Interval. Months,
  // sub-microsecond fractions, a bare T and decimal text are invalid intervals.
  Check({
      {"Decimal(22,9)", "12.5", Dec(12'500'000'000, 22, 9), ""},
      {"Decimal(22,9)", Decimal{"-1234567890123.123456789"}, Dec(-big, 22, 9), ""},
      {"Decimal(5,2)", int64_t{7}, Dec(700, 5, 2), ""},
      {"Decimal(5,2)", "123.450", Dec(12345, 5, 2), ""},
      {"Decimal(5,2)", "1e2", Dec(10000, 5, 2), ""},
      {"Decimal(5,2)", "-.5", Dec(-50, 5, 2), ""},
      {"Decimal(5,2)", 0.25, Dec(25, 5, 2), ""},
      {"Decimal(5,2)", "0e99999999", Dec(0, 5, 2), ""},
      {"Decimal(5,2)", "123.456", std::nullopt,
       "value 123.456 has more than 2 fraction digits for type: Decimal(5,2) for column c"},
      {"Decimal(5,2)", "1234.5", std::nullopt, "value 1234.5 out of range for type: Decimal(5,2) for column c"},
      {"Decimal(5,2)", "1e9999", std::nullopt, "value 1e9999 out of range for type: Decimal(5,2) for column c"},
      {"Decimal(5,2)", "12,5", std::nullopt, "invalid number \"12,5\" for type: Decimal(5,2) for column c"},
      {"Decimal(5,2)", true, std::nullopt, "unsupported value of kind bool for type: Decimal(5,2) for column c"},
      {"Uuid", "0b6f8a2c-1d3e-4f50-8A9B-0c1d2e3f4a5b",
       TypedValue::Uuid(Int128{0x4f501d3e0b6f8a2cULL, 0x5b4a3f2e1d0c9b8aULL}), ""},
      {"Uuid", "0b6f8a2c1d3e4f508a9b0c1d2e3f4a5b", std::nullopt,
       "invalid uuid \"0b6f8a2c1d3e4f508a9b0c1d2e3f4a5b\" for type: Uuid for column c"},
      {"Uuid", "0b6f8a2c-1d3e-4f50-8a9b-0c1d2e3f4a5g", std::nullopt,
       "invalid uuid \"0b6f8a2c-1d3e-4f50-8a9b-0c1d2e3f4a5g\" for type: Uuid for column c"},
      {"JsonDocument", "{\"a\":1}", T(kJsonDocument, "{\"a\":1}"), ""},
      {"JsonDocument", Map{{"a", Value(int64_t{1})}}, T(kJsonDocument, "{\"a\":1}"), ""},
      {"Json", List{Value(true)}, T(kJson, "[true]"), ""},
      {"JsonDocument", 1.0, std::nullopt, "unsupported value of kind number for type: JsonDocument for column c"},
      {"Interval", int64_t{1500}, I(kInterval, 1500), ""},
      {"Interval", "-42", I(kInterval, -42), ""},
      {"Interval", "P1DT2H", I(kInterval, 93'600'000'000), ""},
      {"Interval", "P2W", I(kInterval, 1'209'600'000'000), ""},
      {"Interval", "-PT1M0.5S", I(kInterval, -60'500'000), ""},
      {"Interval64", "P100000D", I(kInterval64, 8'640'000'000'000'000), ""},
      {"Interval", "P100000D", std::nullopt, "value P100000D out of range for type: Interval for column c"},
      {"Interval", "P1M", std::nullopt, "invalid interval \"P1M\" for type: Interval for column c"},
      {"Interval", "PT0.0000001S", std::nullopt,
       "invalid interval \"PT0.0000001S\" for type: Interval for column c"},
      {"Interval", "P1DT", std::nullopt, "invalid interval \"P1DT\" for type: Interval for column c"},
      {"Interval", "1.5", std::nullopt, "invalid interval \"1.5\" for type: Interval for column c"},
      {"DyNumber", Decimal{"1.25e10"}, T(kDyNumber, "1.25e10"), ""},
      {"DyNumber", "-7", T(kDyNumber, "-7"), ""},
      {"DyNumber", "7x", std::nullopt, "invalid number \"7x\" for type: DyNumber for column c"},
      {"Yson", "{a=1}", std::nullopt, "unsupported param type: Yson for column c: its values are read only"},
  });
  // A Uuid written reads back as the same text.
  Result<TypedValue> uuid = castValue("0b6f8a2c-1d3e-4f50-8a9b-0c1d2e3f4a5b", SchemaInfo{"c", "Uuid", false});
  // With lowercase hyphenated input, UuidText reproduces the text exactly. This shows the two-word
  // layout castValue stores is the one UuidText reads.
  ASSERT_TRUE(uuid);
  EXPECT_EQ(UuidText(std::get<Int128>(uuid->data)), "0b6f8a2c-1d3e-4f50-8a9b-0c1d2e3f4a5b");
}

// A value of a nullable column is declared Optional like its NULL, so that
// a statement's text does not depend on which of its values are null.
TEST(CastValue, NullableColumnsAreOptionalWithOrWithoutAValue) {
  // The third SchemaInfo field marks the column nullable.
  const SchemaInfo price{"price", "Decimal(22,9)", true};
  Result<TypedValue> some = castValue("1.5", price);
  Result<TypedValue> none = castValue(nullptr, price);
  ASSERT_TRUE(some && none);
  EXPECT_EQ(some->type.Text(), "Optional<Decimal(22,9)>");
  // The null and the value get the same Optional<Decimal(22,9)> type, so the parameter declaration
  // does not change with nullness.
  EXPECT_EQ(none->type, some->type);
  EXPECT_FALSE(some->IsNull());
  EXPECT_TRUE(none->IsNull());
  // A non-nullable column gives the bare type, even when an int64_t argument is cast to Int32.
  Result<TypedValue> id = castValue(int64_t{1}, SchemaInfo{"id", "Int32", false});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->type.Text(), "Int32");
}

// Days, seconds and microseconds of the UTC instant the date parser reads;
// instants before 1970 fall on their own day and second.
TEST(CastValue, Dates) {
  using enum TypeId;
  // Date counts days from 1970-01-01, so 2024-03-01 is 19783. 23:30 at -02:00 is 01:30 UTC on 2
  // March, which gives 19784. Date is unsigned and ends before 2106. Date32 floors, so noon on
  // 1969-12-31 is still -1. Datetime counts seconds: 19783 × 86400 + 37800 = 1709289000.
  // Datetime64 floors -0.5 s to -1. Timestamp drops digits past microseconds (.123456789 becomes
  // 123456). 1900-01-01 is -25567 days, or -2208988800 s, and adding 0.5 s gives -2208988799500000
  // µs. Plain numbers are not accepted for date types.
  Check({
      {"Date", "2024-03-01", U(kDate, 19783), ""},
      {"Date", "2024-03-01T23:30:00-02:00", U(kDate, 19784), ""},
      {"Date", "1970-01-01", U(kDate, 0), ""},
      {"Date", "1969-12-31", std::nullopt, "value 1969-12-31 out of range for type: Date for column c"},
      {"Date", "2106-01-01", std::nullopt, "value 2106-01-01 out of range for type: Date for column c"},
      {"Date32", "1969-12-31", I(kDate32, -1), ""},
      {"Date32", "1969-12-31T12:00:00Z", I(kDate32, -1), ""},
      {"Date32", "1900-01-01", I(kDate32, -25567), ""},
      {"Date32", "2300-01-01", I(kDate32, 120530), ""},
      {"Datetime", "2024-03-01 10:30:00", U(kDatetime, 1709289000), ""},
      {"Datetime", "1969-12-31 23:59:59", std::nullopt,
       "value 1969-12-31 23:59:59 out of range for type: Datetime for column c"},
      {"Datetime64", "1969-12-31 23:59:59.5", I(kDatetime64, -1), ""},
      {"Timestamp", "2024-03-01", U(kTimestamp, 1709251200000000), ""},
      {"Timestamp", "2024-01-15 10:30:00.123456789", U(kTimestamp, 1705314600123456), ""},
      {"Timestamp64", "1900-01-01 00:00:00.5", I(kTimestamp64, -2208988799500000), ""},
      {"Timestamp64", "1969-12-31 23:59:59.999999", I(kTimestamp64, -1), ""},
      {"Date", "yesterday", std::nullopt, "unrecognized datetime format for type: Date for column c"},
      {"Timestamp", "31/12/2020", std::nullopt, "unrecognized datetime format for type: Timestamp for column c"},
      {"Datetime", 1709289000.0, std::nullopt, "unsupported value of kind number for type: Datetime for column c"},
  });
}

// A null is a NULL of the column's own type, for every type; the database
// refuses it where the column is not optional.
TEST(CastValue, NullKeepsTheColumnType) {
  using enum TypeId;
  // A null yields an empty Optional of the resolved column type even though the schema says not
  // nullable. Aliases resolve first (Text to kUtf8, Bytes to kString, JSON to kJson). Unsupported
  // column types still fail.
  Check({
      {"Int32", nullptr, TypedValue::EmptyOptional(Type::Of(kInt32)), ""},
      {"Double", nullptr, TypedValue::EmptyOptional(Type::Of(kDouble)), ""},
      {"Text", nullptr, TypedValue::EmptyOptional(Type::Of(kUtf8)), ""},
      {"Bytes", nullptr, TypedValue::EmptyOptional(Type::Of(kString)), ""},
      {"JSON", nullptr, TypedValue::EmptyOptional(Type::Of(kJson)), ""},
      {"Timestamp64", nullptr, TypedValue::EmptyOptional(Type::Of(kTimestamp64)), ""},
      {"TzDate", nullptr, TypedValue::EmptyOptional(Type::Of(kTzDate)), ""},
      {"Decimal(22,9)", nullptr, TypedValue::EmptyOptional(Type::Decimal(22, 9)), ""},
      {"Uuid", nullptr, TypedValue::EmptyOptional(Type::Of(kUuid)), ""},
      {"Interval", nullptr, TypedValue::EmptyOptional(Type::Of(kInterval)), ""},
      {"List<Int32>", nullptr, std::nullopt, "unsupported param type: List<Int32> for column c"},
  });
}

// With no column type, the value's kind alone picks the type: an integer gives Int64, a number
// gives Double, text gives Utf8, Bytes gives String, and null gives an untyped Null.
TEST(CastValue, ValuesOfUnknownColumnsAreTypedByKind) {
  EXPECT_EQ(*typedByKind(nullptr, "x"), TypedValue::Null());
  EXPECT_EQ(*typedByKind(true, "x"), TypedValue::Bool(true));
  EXPECT_EQ(*typedByKind(int64_t{5}, "x"), TypedValue::Signed(TypeId::kInt64, 5));
  EXPECT_EQ(*typedByKind(2.5, "x"), TypedValue::Double(2.5));
  EXPECT_EQ(*typedByKind("s", "x"), TypedValue::Utf8("s"));
  EXPECT_EQ(*typedByKind(Bytes{"b"}, "x"), TypedValue::Text(TypeId::kString, "b"));
  // -1 s plus 500'000'000 ns is -0.5 s, expected as -500'000 µs in Timestamp64. Lists fail, and
  // the error names only the column because there is no type to cite.
  EXPECT_EQ(*typedByKind(TimePoint{-1, 500'000'000, 0}, "x"), TypedValue::Signed(TypeId::kTimestamp64, -500'000));
  Result<TypedValue> list = typedByKind(List{}, "x");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "unsupported value of kind list for column x");
}

// Only the outer Optional is stripped, and it marks the column nullable. "Optional<" with no
// closing bracket is left whole and not nullable. Non-Optional types, including Decimal with its
// arguments, pass through unchanged.
TEST(SchemaInfoOf, OneOptionalLayerIsRemoved) {
  EXPECT_EQ(schemaInfoOf("a", "Optional<Utf8>"), (SchemaInfo{"a", "Utf8", true}));
  EXPECT_EQ(schemaInfoOf("a", "Optional<Optional<Int32>>"), (SchemaInfo{"a", "Optional<Int32>", true}));
  EXPECT_EQ(schemaInfoOf("a", "Int64"), (SchemaInfo{"a", "Int64", false}));
  EXPECT_EQ(schemaInfoOf("a", "Optional<"), (SchemaInfo{"a", "Optional<", false}));
  EXPECT_EQ(schemaInfoOf("a", "Decimal(22,9)"), (SchemaInfo{"a", "Decimal(22,9)", false}));
}

}  // namespace
}  // namespace pelk::db::ydb
