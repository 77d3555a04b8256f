/*
 * Pins down the exporter's value conversions. timeToExcelFloat turns an instant into days counted
 * from the spreadsheet day zero, and NormalizeValue reduces any Value to null, a double or text.
 * xmlEscape replaces the five XML special characters, and formatXMLValue renders each kind as
 * element text. Every case is labelled on failure with the value's JSON form.
 */
#include "exporter/normalize.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/json.h"

namespace pelk::exporter {
namespace {

// 2024-01-01T00:00:00Z
constexpr int64_t kNewYear2024 = 1704067200;

// Days are counted from the instant itself, and the offset does not move it. The +03:00 case lies
// three hours before kNewYear2024, which gives 45292 − 3/24 = 45291.875.
TEST(TimeToExcelFloat, CountsDaysBetweenInstants) {
  struct Case {
    TimePoint t;
    double want;
  } cases[] = {
      {{-2209161600, 0, 0}, 0.0},                        // 1899-12-30 00:00 UTC, day zero
      {{-2208988800, 0, 0}, 2.0},                        // 1900-01-01 00:00 UTC
      {{-2208988800 + 12 * 3600, 0, 0}, 2.5},            // noon adds a half
      {{kNewYear2024 - 3 * 3600, 0, 3 * 3600}, 45291.875},  // 2024-01-01 00:00 +03:00
      {{kNewYear2024, 0, 0}, 45292.0},
      {{-2209161600 - 6 * 3600, 0, 0}, -0.25},           // before day zero
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(timeToExcelFloat(c.t), c.want) << c.t.unix_seconds;
  }
}

// The limit is the int64 maximum divided by 3.6e12 and then by 24. Seconds that far out clamp to
// that count instead of overflowing, in either direction.
TEST(TimeToExcelFloat, SaturatesFarFromDayZero) {
  double far_future = timeToExcelFloat({std::numeric_limits<int64_t>::max() / 2, 0, 0});
  double far_past = timeToExcelFloat({std::numeric_limits<int64_t>::min() / 2, 0, 0});
  double limit = static_cast<double>(std::numeric_limits<int64_t>::max()) / 3.6e12 / 24;
  EXPECT_NEAR(far_future, limit, 1.0);
  EXPECT_NEAR(far_past, -limit, 1.0);
  // The same saturated value for anything further out: no wrap-around.
  EXPECT_EQ(far_future, timeToExcelFloat({std::numeric_limits<int64_t>::max(), 999'999'999, 0}));
}

// Booleans become the text "true" or "false". Integers, decimals and times become doubles, and a
// decimal that cannot be parsed becomes null. Lists and maps print in a bracketed form ("[1 a]",
// "map[k:true]") rather than as JSON, and RawJson passes through as its text.
TEST(NormalizeValue, ReducesToNullDoubleOrText) {
  struct Case {
    Value in;
    Value want;
  } cases[] = {
      {Value(), Value()},
      {Value(true), Value("true")},
      {Value(false), Value("false")},
      {Value(int64_t{-42}), Value(-42.0)},
      {Value(2.5), Value(2.5)},
      {Value(Decimal{"12.50"}), Value(12.5)},
      {Value(Decimal{"1e3"}), Value(1000.0)},
      {Value(Decimal{"123456789012345678901234567890"}), Value(1.2345678901234568e29)},
      {Value(Decimal{"not a number"}), Value()},
      {Value("text"), Value("text")},
      {Value(Bytes{"ab\x01"}), Value("ab\x01")},
      {Value(TimePoint{kNewYear2024 - 3 * 3600, 0, 3 * 3600}), Value(45291.875)},
      {Value(List{Value(int64_t{1}), Value("a")}), Value("[1 a]")},
      {Value(Map{{"k", Value(true)}}), Value("map[k:true]")},
      {Value(RawJson{R"({"a":1})"}), Value(R"({"a":1})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeValue(c.in), c.want) << json::FormatV(c.in);
  }
}

// An entity that is already escaped is escaped again (&amp; becomes &amp;amp;), and non-ASCII
// UTF-8 bytes pass through unchanged.
TEST(XmlEscape, EscapesTheFiveSpecialCharacters) {
  EXPECT_EQ(xmlEscape(R"(a&b<c>d"e'f&amp;)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
  EXPECT_EQ(xmlEscape("plain \xc3\xa9"), "plain \xc3\xa9");
}

// Doubles print in plain decimal with no exponent (1e21, 1e-7), and NaN and the infinities print
// as words. Decimal exponents are expanded. Times drop their fraction and keep a non-zero offset.
// Text inside a list is escaped too.
TEST(FormatXMLValue, WritesEachKind) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(), ""},
      {Value(int64_t{-7}), "-7"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1e-7), "0.0000001"},
      {Value(std::nan("")), "NaN"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(Decimal{"12345678901234567.89"}), "12345678901234567.89"},
      {Value(Decimal{"1.5e2"}), "150"},
      {Value("a&b<c"), "a&amp;b&lt;c"},
      {Value(Bytes{"<x>"}), "&lt;x&gt;"},
      {Value(true), "true"},
      {Value(TimePoint{1714557600, 123'000'000, 0}), "2024-05-01T10:00:00Z"},
      {Value(TimePoint{1714557600, 0, -(5 * 3600 + 30 * 60)}), "2024-05-01T04:30:00-05:30"},
      {Value(List{Value("<"), Value(int64_t{2})}), "[&lt; 2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatXMLValue(c.in), c.want) << json::FormatV(c.in);
  }
}

}  // namespace
}  // namespace pelk::exporter
