/*
 * Checks that ReadIsoFast answers exactly the inputs marked fast, and that for each input it does
 * answer, the general ScanAndRead path gives the same time point. Inputs it declines are not
 * compared, because the general path is the one that handles them.
 */
#include <gtest/gtest.h>

#include "date_parser/parser.h"
#include "json/json.h"

namespace pelk::date_parser {
namespace {

// The direct ISO reader may only answer where the general path would answer
// the same; everything near its edges goes the general way.
TEST(ReadIsoFast, AgreesWithTheGeneralPath) {
  struct Case {
    const char* in;
    // Whether ReadIsoFast should answer. The false cases sit near its edges: 29 February outside a
    // leap year, ten fraction digits, a bare dot, one- or two-digit offsets, a double space, a
    // comma fraction and a one-digit month.
    bool fast;
  } cases[] = {
      {"2024-01-15", true},
      {"2024-02-29", true},
      {"0000-01-01", true},
      {"2024-01-15T10:30", true},
      {"2024-01-15 23:59:59", true},
      {"2024-01-15T10:30:00.5", true},
      {"2024-01-15T10:30:00.123456789Z", true},
      {"2024-01-15T10:30:00+03:00", true},
      {"2024-01-15T10:30:00-0730", true},
      {"2024-01-15T10:30Z", true},
      {"2023-02-29", false},
      {"2024-13-01", false},
      {"2024-01-15T24:00", false},
      {"2024-01-15T10:30:00.1234567891", false},
      {"2024-01-15T10:30:00.", false},
      {"2024-01-15T10:30:00+7", false},
      {"2024-01-15T10:30:00+03", false},
      {"2024-01-15  10:30", false},
      {"2024-01-15T10:30:00,5", false},
      {"2024-1-15", false},
      {"2024-01-15x", false},
  };
  for (const auto& c : cases) {
    TimePoint fast;
    bool answered = ReadIsoFast(c.in, fast);
    EXPECT_EQ(answered, c.fast) << c.in;
    if (!answered) continue;
    parser p;
    p.datestr = c.in;
    auto general = ScanAndRead(p);
    ASSERT_TRUE(general) << c.in << ": " << general.error().Text();
    // The formatted text makes a mismatch readable in the failure message, and the equality on the
    // next line also compares the stored fields themselves.
    EXPECT_EQ(json::FormatTime(fast), json::FormatTime(*general)) << c.in;
    EXPECT_EQ(fast, *general) << c.in;
  }
}

}  // namespace
}  // namespace pelk::date_parser
