/*
 * Tests ParseAny across many written date forms, each shown in a table of input and expected text.
 * Parsed turns a result into RFC 3339 text, or "error: " plus the error text, so one string
 * comparison covers both successes and exact refusal messages. A global environment sets TZ to UTC
 * for the whole run, which makes zone abbreviations other than UTC's own, and Unix times, read at
 * offset zero. LocalZone switches to Europe/Berlin for one test and restores UTC afterwards. The
 * option tests check day-first reading and the retry that swaps day and month.
 */
#include "date_parser/date_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "json/json.h"

namespace pelk::date_parser {
namespace {

// Zone names and Unix times depend on the process's local zone: the tests run
// in UTC unless they say otherwise.
class UtcEnvironment : public ::testing::Environment {
 public:
  // The overwrite flag 1 replaces any TZ inherited from the shell, and tzset makes the C library
  // reread it; without tzset, local-time conversions could keep the previous zone.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Registering during static initialisation puts the environment in place before the tests run;
// gtest takes ownership of the pointer, and the variable exists only to make the call.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// The parse result as RFC 3339 text: wall time in its offset, and the offset.
std::string Parsed(std::string_view in, std::initializer_list<ParserOption> options = {}) {
  auto r = ParseAny(in, options);
  // The "error: " prefix keeps failures from ever matching an expected RFC 3339 string.
  if (!r) return "error: " + r.error().Text();
  // The wall time is written in the parsed offset, for example "+03:00", and a zero offset is
  // written as "Z".
  return json::FormatTime(*r);
}

struct Case {
  const char* in;
  const char* want;
};

void ExpectAll(std::initializer_list<Case> cases) {
  // EXPECT rather than ASSERT, so every case in a table is checked and reported even after an
  // earlier one fails.
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.in), c.want) << "input: " << c.in;
}

// These are forms the fast reader declines (see iso_fast_test): one-digit month and day, runs of
// spaces, a year and month alone, a month name and a trailing space. A missing time reads as
// midnight, and a missing day as the 1st.
TEST(ParseAny, IsoForms) {
  ExpectAll({
      {"2024-01-15", "2024-01-15T00:00:00Z"},
      {"2024-01-15T10:30:00Z", "2024-01-15T10:30:00Z"},
      {"2024-01-15 10:30:00", "2024-01-15T10:30:00Z"},
      {"2024-01-15   10:30", "2024-01-15T10:30:00Z"},
      {"2024-1-5 7:05", "2024-01-05T07:05:00Z"},
      {"2024-01", "2024-01-01T00:00:00Z"},
      {"2024-01-15+03:00", "2024-01-15T00:00:00+03:00"},
      {"2024-01-15-0500", "2024-01-15T00:00:00-05:00"},
      {"2013-Feb-03", "2013-02-03T00:00:00Z"},
      {"2024-01-15 ", "2024-01-15T00:00:00Z"},
  });
}

TEST(ParseAny, OffsetsMoveTheInstant) {
  auto r = ParseAny("2024-01-15T10:30:00+03:00");
  ASSERT_TRUE(r) << r.error().Text();
  // Zeroing the offset makes FormatTime print the instant itself: 10:30 at +03:00 is 10:30 − 3h =
  // 07:30Z, while offset_seconds still keeps the written +3h.
  EXPECT_EQ(json::FormatTime({r->unix_seconds, r->nanos, 0}), "2024-01-15T07:30:00Z");
  EXPECT_EQ(r->offset_seconds, 3 * 3600);

  r = ParseAny("2024-01-15 10:30:00 -0730");
  ASSERT_TRUE(r) << r.error().Text();
  // A negative offset moves the instant later: 10:30 at −07:30 is 10:30 + 7:30 = 18:00Z.
  EXPECT_EQ(json::FormatTime({r->unix_seconds, r->nanos, 0}), "2024-01-15T18:00:00Z");
}

// Slashes read month first by default. Two-digit years split between 68, which gives 2068, and 69,
// which gives 1969. A colon may join the date to the time, as in log lines like
// "10/Oct/2000:13:55:36".
TEST(ParseAny, NumericSeparators) {
  ExpectAll({
      // slashes
      {"03/07/2023", "2023-03-07T00:00:00Z"},
      {"3/7/23", "2023-03-07T00:00:00Z"},
      {"12/31/2020", "2020-12-31T00:00:00Z"},
      {"3/7/69", "1969-03-07T00:00:00Z"},
      {"3/7/68", "2068-03-07T00:00:00Z"},
      {"03/07/2023 10:15:30", "2023-03-07T10:15:30Z"},
      {"2023/03/07 09:41", "2023-03-07T09:41:00Z"},
      {"2023/03/07:09:41:05", "2023-03-07T09:41:05Z"},
      {"10/Oct/2000:13:55:36 +0300", "2000-10-10T13:55:36+03:00"},
      {"10/Oct/2000 13:55:36", "2000-10-10T13:55:36Z"},
      // dots: always month first, no time
      {"3.31.2014", "2014-03-31T00:00:00Z"},
      {"3.31.14", "2014-03-31T00:00:00Z"},
      {"2014.03.30", "2014-03-30T00:00:00Z"},
      // colons
      {"2014:03:30 10:00", "2014-03-30T10:00:00Z"},
      {"3:31:2014", "2014-03-31T00:00:00Z"},
      {"3:31:2014 08:00:01", "2014-03-31T08:00:01Z"},
      // dashes with month names
      {"15-Mar-2023", "2023-03-15T00:00:00Z"},
      {"15-mar-23 10:00", "2023-03-15T10:00:00Z"},
      // six digits and a space
      {"140601 10:10:10", "2014-06-01T10:10:10Z"},
  });
}

// Month names are matched in any case, abbreviated with or without a dot, "Sept." included. The
// year may come before or after the time of day, and "at" or a comma may separate the date from
// the time.
TEST(ParseAny, MonthNames) {
  ExpectAll({
      {"Mar 7, 2023", "2023-03-07T00:00:00Z"},
      {"oct 7, 1970", "1970-10-07T00:00:00Z"},
      {"Mar 7 2023", "2023-03-07T00:00:00Z"},
      {"Mar 7, '23", "2023-03-07T00:00:00Z"},
      {"Mar. 7, 2023", "2023-03-07T00:00:00Z"},
      {"Sept. 7, 2023", "2023-09-07T00:00:00Z"},
      {"Mar 7 09:41:27 2023", "2023-03-07T09:41:27Z"},
      {"Mar  7 09:41:27 2023", "2023-03-07T09:41:27Z"},
      {"Mar 7 2023 10:00", "2023-03-07T10:00:00Z"},
      {"May 8, 2009 5:57:51 PM", "2009-05-08T17:57:51Z"},
      {"Mar 7, 2023, 10:00", "2023-03-07T10:00:00Z"},
      {"March 7, 2023", "2023-03-07T00:00:00Z"},
      {"march 7 2023", "2023-03-07T00:00:00Z"},
      {"September 17, 2012 at 5:00pm", "2012-09-17T17:00:00Z"},
      {"September 17, 2012, 10:10:09", "2012-09-17T10:10:09Z"},
      {"7 March 2023", "2023-03-07T00:00:00Z"},
      {"12 Feb 2023", "2023-02-12T00:00:00Z"},
      {"12 Feb 2023, 19:17", "2023-02-12T19:17:00Z"},
      {"12 Feb 2023 19:17:08 GMT", "2023-02-12T19:17:08Z"},
  });
  // Without a year the layout gives year 0, as the final read defaults it.
  auto r = ParseAny("Mar 7");
  ASSERT_TRUE(r) << r.error().Text();
  // Compared as raw seconds rather than formatted text, so the check does not depend on how year 0
  // is printed.
  EXPECT_EQ(r->unix_seconds, -62161516800);  // 0000-03-07T00:00:00Z
}

// Under the UTC environment, abbreviations such as CET and MST carry no offset. A numeric offset
// beside an abbreviation sets the offset, as "-0700 (MST)" gives −07:00 and "GMT+0100 (CET)" gives
// +01:00. Ordinal suffixes are dropped in any case.
TEST(ParseAny, WeekdaysAndOrdinals) {
  ExpectAll({
      {"Tue Mar 7 09:41:27 CET 2023", "2023-03-07T09:41:27Z"},
      {"Tue, 07 Mar 2023 09:41:27 CET", "2023-03-07T09:41:27Z"},
      {"Tue, 07-Mar-2023 09:41:27", "2023-03-07T09:41:27Z"},
      {"Thu, 4 Jan 2018 17:53:36 +0000", "2018-01-04T17:53:36Z"},
      {"Tuesday, 07-Mar-23 09:41:27 CET", "2023-03-07T09:41:27Z"},
      {"Mon, 02 Jan 2006 15:04:05 -0700 (MST)", "2006-01-02T15:04:05-07:00"},
      {"Mon Jan 2 15:04:05 -0700 2006", "2006-01-02T15:04:05-07:00"},
      {"Mon Jan 02 2006 15:04:05 GMT+0100 (CET)", "2006-01-02T15:04:05+01:00"},
      {"Fri 2024-01-15", "2024-01-15T00:00:00Z"},
      // the weekday is never compared with the date
      {"Sun, 07 Mar 2023", "2023-03-07T00:00:00Z"},
      {"Oct 1st, 2019", "2019-10-01T00:00:00Z"},
      {"Oct 22ND 2019", "2019-10-22T00:00:00Z"},
      {"Mar 3rd, 2023 10:00", "2023-03-03T10:00:00Z"},
      {"October 4th, 2019", "2019-10-04T00:00:00Z"},
  });
}

// Bare digits are read by their count: 4 is a year, 8 is yyyymmdd and 14 adds hhmmss. 10 digits
// are Unix seconds, and 13, 16 and 19 digits add milliseconds, microseconds and nanoseconds, so
// 1332151919123 is 1332151919 s plus 123 ms. Other counts, such as 5, are refused (see Refusals).
TEST(ParseAny, DigitsAndUnixTimes) {
  ExpectAll({
      {"2024", "2024-01-01T00:00:00Z"},
      {"20140601", "2014-06-01T00:00:00Z"},
      {"20140601101010", "2014-06-01T10:10:10Z"},
      {"1332151919", "2012-03-19T10:11:59Z"},
      {"1332151919123", "2012-03-19T10:11:59.123Z"},
      {"1332151919123456", "2012-03-19T10:11:59.123456Z"},
      {"1332151919123456789", "2012-03-19T10:11:59.123456789Z"},
      {"0000000000", "1970-01-01T00:00:00Z"},
  });
}

// Only two-digit month and day are accepted, and a time only with seconds; a one-digit month or an
// hh:mm time gets the no-format error.
TEST(ParseAny, ChineseDates) {
  ExpectAll({
      {"2014年04月08日", "2014-04-08T00:00:00Z"},
      {"2014年04月08日 19:17:22", "2014-04-08T19:17:22Z"},
      {"2014年4月08日", "error: Could not find format for \"2014年4月08日\""},
      {"2014年04月08日 19:17", "error: Could not find format for \"2014年04月08日 19:17\""},
  });
}

// A fraction may follow a comma or a third colon, so ":250" becomes 0.25 s. Digits past nine are
// cut to nanoseconds. 12 AM reads as hour 0 and 12 PM as hour 12, and am or pm may be joined to
// the time; after a space, lowercase "pm" is refused (see Refusals).
TEST(ParseAny, TimesOfDay) {
  ExpectAll({
      {"2024-01-15 9:30", "2024-01-15T09:30:00Z"},
      {"2024-01-15 10:30:00.123456", "2024-01-15T10:30:00.123456Z"},
      {"2024-01-15 10:30:00,5", "2024-01-15T10:30:00.5Z"},
      {"2024-01-15 10:30:00:250", "2024-01-15T10:30:00.25Z"},
      {"2024-01-15T10:30:00.123456789123Z", "2024-01-15T10:30:00.123456789Z"},
      {"2024-01-15 5:00pm", "2024-01-15T17:00:00Z"},
      {"2024-01-15 11:00pm", "2024-01-15T23:00:00Z"},
      {"2024-01-15 5pm", "2024-01-15T17:00:00Z"},
      {"2024-01-15 12:00:00 PM", "2024-01-15T12:00:00Z"},
      {"2024-01-15 12:00 AM", "2024-01-15T00:00:00Z"},
      {"2024-01-15 12:30am", "2024-01-15T00:30:00Z"},
      {"2024-01-15 09:15:00.5 AM", "2024-01-15T09:15:00.5Z"},
  });
}

// A two-digit offset counts as whole hours. When several offsets appear, the first one wins, so
// "UTC+0100 +0200" gives +01:00. An unknown abbreviation such as XYZ gives offset 0, and a
// trailing "m=..." part is accepted and ignored.
TEST(ParseAny, ZonesAndOffsets) {
  ExpectAll({
      {"2024-01-15 10:30:00+0700", "2024-01-15T10:30:00+07:00"},
      {"2024-01-15 10:30:00 +07", "2024-01-15T10:30:00+07:00"},
      {"2024-01-15 10:30:00 -07:00", "2024-01-15T10:30:00-07:00"},
      {"2024-01-15 10:30:00.25-07:00", "2024-01-15T10:30:00.25-07:00"},
      {"2024-01-15 10:30:00 -0700 MST", "2024-01-15T10:30:00-07:00"},
      {"2024-01-15 10:30:00 UTC", "2024-01-15T10:30:00Z"},
      {"2024-01-15 10:30:00 UTC+0100", "2024-01-15T10:30:00+01:00"},
      {"2024-01-15 10:30:00 UTC-05", "2024-01-15T10:30:00-05:00"},
      {"2024-01-15 10:30:00 UTC+0100 +0200", "2024-01-15T10:30:00+01:00"},
      {"2024-01-15 10:30:00 XYZ", "2024-01-15T10:30:00Z"},
      {"2009-11-10 23:00:00 +0000 UTC m=+0.000000001", "2009-11-10T23:00:00Z"},
  });
}

// The no-format error covers shapes no layout matches, including leading space, a sign, a
// day-first dash date and 5 or 19 digits. "too short" covers the 1- and 3-digit inputs. An offset
// of other than 2 or 4 digits gets its own message. Errors prefixed "parsing time" come from the
// final read, after a layout was chosen.
TEST(ParseAny, Refusals) {
  ExpectAll({
      {"", "error: Could not find format for \"\""},
      {" 2024-01-15", "error: Could not find format for \" 2024-01-15\""},
      {"+2024", "error: Could not find format for \"+2024\""},
      {"12-05-2023", "error: Could not find format for \"12-05-2023\""},
      {"12,5", "error: Could not find format for \"12,5\""},
      {"12345", "error: Could not find format for \"12345\""},
      {"9999999999999999999", "error: Could not find format for \"9999999999999999999\""},
      {"123", "error: unrecognized format, too short 123"},
      {"7", "error: unrecognized format, too short 7"},
      {"hello", "error: Could not find format for \"hello\""},
      {"March", "error: Could not find format for \"March\""},
      {"March 7", "error: Could not find format for \"March 7\""},
      {"15-Mar", "error: Could not find format for \"15-Mar\""},
      {"3/7", "error: Could not find format for \"3/7\""},
      {"Marc.x", "error: Could not find format for \"Mar.x\""},
      {"Mar.x", "error: Could not find format for \"Mar.x\""},
      {"2024-01-15T", "error: Could not find format for \"2024-01-15T\""},
      {"2024-01-15 noon", "error: Could not find format for \"2024-01-15 noon\""},
      {"2024-01-15 10:30:00+7",
       "error: TZ offset not recognized \"2024-01-15 10:30:00+7\" near \"+7\" (must be 2 or 4 digits optional colon)"},
      {"2024-01-15 10:30+070",
       "error: TZ offset not recognized \"2024-01-15 10:30+070\" near \"+070\" (must be 2 or 4 digits optional colon)"},
      {"2024-01-15 10:30-",
       "error: TZ offset not recognized \"2024-01-15 10:30-\" near \"-\" (must be 2 or 4 digits optional colon)"},
      // the final read
      {"31/12/2020", "error: parsing time \"31/12/2020\": month out of range"},
      {"31.12.2024", "error: parsing time \"31.12.2024\": month out of range"},
      {"2024-13-01", "error: parsing time \"2024-13-01\": month out of range"},
      {"2023-02-29", "error: parsing time \"2023-02-29\": day out of range"},
      {"Sun, 31 Apr 2023", "error: parsing time \"Sun, 31 Apr 2023\": day out of range"},
      {"2024-01-15 24:00", "error: parsing time \"2024-01-15 24:00\": hour out of range"},
      {"Mar 7 2023 13:00 PM", "error: parsing time \"Mar 7 2023 13:00 PM\": hour out of range"},
      {"2024-01-15 10:60", "error: parsing time \"2024-01-15 10:60\": minute out of range"},
      {"2024-01-15 10:30:61", "error: parsing time \"2024-01-15 10:30:61\": second out of range"},
      {"2024-01-15 10:30 +2500", "error: parsing time \"2024-01-15 10:30 +2500\": time zone offset hour out of range"},
      {"Foo 7, 2023", "error: parsing time \"Foo 7, 2023\": cannot parse \"Foo 7, 2023\" as month"},
      {"Foo, 07 Mar 2023", "error: parsing time \"Foo, 07 Mar 2023\": cannot parse \"Foo, 07 Mar 2023\" as weekday"},
      {"2024ab01", "error: parsing time \"2024ab01\": cannot parse \"ab01\" as month"},
      {"1332151919abc", "error: Could not find format for \"1332151919abc\""},
      {"Mar 7 2023 10:00 cet", "error: parsing time \"Mar 7 2023 10:00 cet\": cannot parse \"cet\" as zone name"},
      {"2024-01-15 5:00 pm", "error: parsing time \"2024-01-15 5:00 pm\": cannot parse \"pm\" as zone name"},
  });
}

// Text that no layout accounts for is refused instead of being read as a
// date that silently lost part of the text.
TEST(ParseAny, RefusesTextLeftOver) {
  // Leftover text is reported either as part of the field it is glued to, as "15x" read as a day,
  // or as "extra text" after the last field.
  ExpectAll({
      {"2024-01-15x", "error: parsing time \"2024-01-15x\": cannot parse \"15x\" as day"},
      {"2014.03.30 10:00", "error: parsing time \"2014.03.30 10:00\": cannot parse \"30 10:00\" as day"},
      {"7 March 2023 10:00", "error: parsing time \"7 March 2023 10:00\": cannot parse \"2023 10:00\" as year"},
      {"2024-01-15 10:30:00 XYZ bar", "error: parsing time \"2024-01-15 10:30:00 XYZ bar\": extra text: \" bar\""},
      {"2024-01-15T10:30:00Zulu", "error: parsing time \"2024-01-15T10:30:00Zulu\": extra text: \"ulu\""},
      {"2024-01-15 10:30:00 2023", "error: parsing time \"2024-01-15 10:30:00 2023\": extra text: \" 2023\""},
      {"2024-01-15+03:00 x", "error: parsing time \"2024-01-15+03:00 x\": extra text: \" x\""},
  });
}

TEST(ParseAny, AmbiguityOptions) {
  // Day first for slashes only; dots and colons stay month first.
  EXPECT_EQ(Parsed("31/12/2020", {PreferMonthFirst(false)}), "2020-12-31T00:00:00Z");
  // With day first, 03/07/2023 is 3 July, not 7 March.
  EXPECT_EQ(Parsed("03/07/2023", {PreferMonthFirst(false)}), "2023-07-03T00:00:00Z");
  EXPECT_EQ(Parsed("3.31.2014", {PreferMonthFirst(false)}), "2014-03-31T00:00:00Z");
  EXPECT_EQ(Parsed("3:31:2014", {PreferMonthFirst(false)}), "2014-03-31T00:00:00Z");
  // Options apply in order; the last one wins.
  EXPECT_EQ(Parsed("03/07/2023", {PreferMonthFirst(false), PreferMonthFirst(true)}), "2023-03-07T00:00:00Z");
  // A weekday prefix keeps the caller's choice.
  EXPECT_EQ(Parsed("Tue 05/12/2020", {PreferMonthFirst(false)}), "2020-12-05T00:00:00Z");
}

TEST(ParseAny, RetryWithSwappedDayAndMonth) {
  // Month first, 31/12 fails with month 31; the retry swaps day and month and reads 31 December.
  EXPECT_EQ(Parsed("31/12/2020", {RetryAmbiguousDateWithSwap(true)}), "2020-12-31T00:00:00Z");
  // The retry also works in the other direction: day first fails on 12/31, and the swap reads
  // month 12, day 31.
  EXPECT_EQ(Parsed("12/31/2020", {PreferMonthFirst(false), RetryAmbiguousDateWithSwap(true)}),
            "2020-12-31T00:00:00Z");
  // The swapped reading is read in the same zone as the first one would be.
  EXPECT_EQ(Parsed("31/12/2020 10:00", {RetryAmbiguousDateWithSwap(true)}), "2020-12-31T10:00:00Z");
  // Only a month out of range is retried, and a 4-digit year first is never ambiguous.
  EXPECT_EQ(Parsed("31/31/2020", {RetryAmbiguousDateWithSwap(true)}),
            "error: parsing time \"31/31/2020\": month out of range");
  EXPECT_EQ(Parsed("2020-31-12", {RetryAmbiguousDateWithSwap(true)}),
            "error: parsing time \"2020-31-12\": month out of range");
  EXPECT_EQ(Parsed("02/30/2020", {RetryAmbiguousDateWithSwap(true)}),
            "error: parsing time \"02/30/2020\": day out of range");
}

// The local zone gives its offset to the abbreviations it uses and to Unix
// times; any other abbreviation means offset 0.
class LocalZone : public ::testing::Test {
 protected:
  // Berlin uses CET (+01:00) in winter and CEST (+02:00) in summer, which gives the abbreviation
  // tests two local names with distinct offsets.
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // Restoring UTC keeps later tests in the same process on the environment's zone; otherwise they
  // would read Berlin offsets.
  void TearDown() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Only the local zone's own abbreviations take an offset; EST falls to 0. Unix times take the
// local offset valid at that instant: 1332151919 falls in March, winter, so +01:00, and
// 1720000000000 ms falls in July, summer, so +02:00.
TEST_F(LocalZone, AbbreviationsAndTimestamps) {
  ExpectAll({
      {"Tue Mar 7 09:41:27 CET 2023", "2023-03-07T09:41:27+01:00"},
      {"2024-07-01 10:00 CEST", "2024-07-01T10:00:00+02:00"},
      // a summer-time name written in winter still means the summer offset
      {"2024-01-15 10:00 CEST", "2024-01-15T10:00:00+02:00"},
      {"2024-01-15 10:00 EST", "2024-01-15T10:00:00Z"},
      {"2024-01-15 10:00 UTC", "2024-01-15T10:00:00Z"},
      // no zone in the text: UTC, whatever the local zone
      {"2024-01-15 10:00", "2024-01-15T10:00:00Z"},
      {"1332151919", "2012-03-19T11:11:59+01:00"},
      {"1720000000000", "2024-07-03T11:46:40+02:00"},
  });
}

}  // namespace
}  // namespace pelk::date_parser
