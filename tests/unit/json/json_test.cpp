/*
 * Tests for the JSON encoder, parser and formatters, each built as a table of inputs with the
 * exact bytes expected. The encoding tests cover string escapes with and without HTML-safe mode,
 * doubles switching between fixed and exponent form, maps with mixed value kinds, and times. A
 * randomized test checks fixed-notation doubles against std::to_chars. The parser tests check that
 * numbers keep their exact text, that output round-trips through Marshal, and that malformed input
 * is refused. The last test covers the quoting and plain-value formatters.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace pelk::json {
namespace {

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"\n\r\t", true, R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), true, R"("\u0001\u001f")"},
      {"<a>&", true, R"("\u003ca\u003e\u0026")"},
      {"<a>&", false, R"("<a>&")"},
      {std::string("\"x\\\x01\n<", 6), false, R"("\"x\\\u0001\n<")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", true, R"("\u2028\u2029")"},
      {"caf\xc3\xa9", true, "\"caf\xc3\xa9\""},
      {"bad\xff", true, R"("bad\ufffd")"},
      {"\xc3", true, R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Exponent form is used below 1e-6 and from 1e21 up, so 1e-7 gives "1e-07" but 1e-6 gives
// "0.000001", and 1e20 is written out in full; the exponent keeps a sign and at least two digits.
TEST(JsonEncode, Doubles) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"}, {1.5, "1.5"}, {-2, "-2"}, {0.1, "0.1"}, {1e-7, "1e-07"}, {1e-6, "0.000001"},
      {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {1.5e300, "1.5e+300"}, {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // NaN and infinity have no JSON text, so AppendDouble reports failure instead of writing them.
  EXPECT_FALSE(AppendDouble(out, std::nan("")));
  EXPECT_FALSE(AppendDouble(out, INFINITY));
}

// Doubles in fixed notation are written as the shortest text that reads back
// to them, whichever way the encoder finds it: the same bytes as the general
// shortest algorithm, for decimals of few digits (the common case, which has
// a quick path), for arbitrary bit patterns, and around the quick path's limits.
TEST(JsonEncode, DoublesMatchTheShortestRoundTrip) {
  // std::to_chars in fixed format with no precision yields the shortest digits that read back to
  // the same double; 400 chars is ample for values in [1e-6, 1e21).
  auto reference = [](double d) {
    char buf[400];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr);
  };
  std::mt19937_64 rng(20261216);
  // Hand-picked values that include negative zero, halves and values with many digits.
  std::vector<double> samples = {-0.0, 0.3, 1.1, 2.675, 1e15 + 0.5, 1125899906842623.5, 1125899906842624.0,
                                 112589990684.2624, 0.000001, 0.0000015, 9007199254740993.0, 4.35, -7.999999};
  for (int i = 0; i < 200000; ++i) {
    // A decimal of up to 8 fraction digits and up to 17 digits in all.
    int frac = static_cast<int>(rng() % 9);
    // Below 10^17, then shifted right by 0 to 49 bits so short mantissas are common too: a shift
    // of 40 leaves at most about 90949, five digits.
    auto mant = static_cast<int64_t>(rng() % 100000000000000000ull) >> (rng() % 50);
    // A random sign, then a division by 10^frac: mant 12345 with frac 3 gives 12.345.
    samples.push_back((rng() & 1 ? -1.0 : 1.0) * static_cast<double>(mant) / std::pow(10.0, frac));
    // Any bit pattern whose value the encoder writes in fixed notation.
    double bits;
    uint64_t u = rng();
    // memcpy reinterprets 64 random bits as a double; only finite values inside the fixed-notation
    // range are kept.
    std::memcpy(&bits, &u, sizeof bits);
    if (std::isfinite(bits) && std::fabs(bits) >= 1e-6 && std::fabs(bits) < 1e21) samples.push_back(bits);
  }
  for (double d : samples) {
    // Zero is kept (negative zero compares equal to it, and to_chars writes it as "-0"); values
    // the encoder writes in exponent form are skipped because the reference only gives fixed text.
    if (d != 0 && (std::fabs(d) < 1e-6 || std::fabs(d) >= 1e21)) continue;
    std::string out;
    ASSERT_TRUE(AppendDouble(out, d));
    // On failure, hexfloat prints the exact bits of the offending double.
    ASSERT_EQ(out, reference(d)) << std::hexfloat << d;
  }
}

// Keys come out sorted whatever the insertion order, Bytes are base64 ("hi!" gives "aGkh"), and a
// Decimal is written bare as its text. The TimePoint holds seconds, nanoseconds and an offset in
// seconds: 120000000 ns prints as ".12" with trailing zeros trimmed, and 3*3600 moves the wall
// clock to 03:00 with suffix +03:00.
TEST(JsonEncode, ValuesSortedAndTimes) {
  Map m;
  m["b"] = Value(int64_t{2});
  m["a"] = Value(List{Value(true), Value(), Value("x")});
  m["c"] = Value(Bytes{"hi!"});
  m["d"] = Value(TimePoint{0, 120000000, 3 * 3600});
  m["e"] = Value(Decimal{"12345678901234567890.5"});
  auto s = Marshal(Value(std::move(m)));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"a":[true,null,"x"],"b":2,"c":"aGkh","d":"1970-01-01T03:00:00.12+03:00","e":12345678901234567890.5})");
  // A zero offset is written as Z; an offset of -5400 seconds prints -01:30, and the wall time is
  // moved back 90 minutes.
  EXPECT_EQ(FormatTime(TimePoint{1700000000, 0, 0}), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatTime(TimePoint{-1, 0, -5400}), "1969-12-31T22:29:59-01:30");
}

TEST(JsonParse, KeepsNumbersExact) {
  auto v = Parse(R"( {"big": 123456789012345678901234, "i": -42, "f": 1.50, "s": "a\u00e9\ud83d\ude00", "l": [1, {"x": null}]} )");
  ASSERT_TRUE(v) << v.error().Text();
  const Map& m = v->AsMap();
  EXPECT_EQ(m.at("big").AsDecimal().text, "123456789012345678901234");
  EXPECT_EQ(m.at("i").AsInt(), -42);
  EXPECT_EQ(m.at("f").AsDecimal().text, "1.50");
  EXPECT_EQ(m.at("s").AsString(), "a\xc3\xa9\xf0\x9f\x98\x80");
  auto round = Marshal(*v);
  ASSERT_TRUE(round);
  // Marshal sorts the keys and writes the non-ASCII characters as raw UTF-8, not as escapes.
  EXPECT_EQ(*round, R"({"big":123456789012345678901234,"f":1.50,"i":-42,"l":[1,{"x":null}],"s":"aé😀"})");
}

TEST(JsonParse, RefusesMalformed) {
  // The cases are empty input, an unclosed object, trailing commas, a missing colon, a leading
  // zero, a dot with no digits, a bare minus, a raw control byte inside a string, a cut literal,
  // trailing text and an unknown escape.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "-", "\"\x01\"", "tru", "[1] x", "\"\\x\"",
                               "{\"a\":1,}"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
  // A thousand unclosed opening brackets are refused as well.
  std::string deep(1000, '[');
  EXPECT_FALSE(Parse(deep));
}

TEST(Format, QuoteAndV) {
  EXPECT_EQ(Quote("a\"b\\\n\x01"), R"("a\"b\\\n\x01")");
  EXPECT_EQ(Quote("JSON"), "\"JSON\"");
  EXPECT_EQ(FormatDoubleV(1e-5), "1e-05");
  EXPECT_EQ(FormatDoubleV(0.0001), "0.0001");
  EXPECT_EQ(FormatDoubleV(1e21), "1e+21");
  EXPECT_EQ(FormatDoubleV(123456789), "123456789");
  EXPECT_EQ(FormatV(Value(List{Value("a"), Value(int64_t{1}), Value(2.5)})), "[a 1 2.5]");
}

}  // namespace
}  // namespace pelk::json
