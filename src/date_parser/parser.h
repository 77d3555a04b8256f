// Internals of the date parser: the state of one parse, the two scanners that
// find the fields of the text, and the final read that turns the fields into a
// time point.
//
// The scanners record, for each kind of field, where it starts and how long it
// is.  Together with the text they form the pattern of the final read: each
// recorded field is read as its kind, every other byte stands for itself, and
// the whole text must be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "date_parser/date_parser.h"

namespace pelk::date_parser {

// The kinds of field; each occurs at most once in a text.
enum Slot : uint8_t {
  kYear,
  kMonth,
  kDay,
  kWeekday,
  kHour,
  kMinute,
  kSecond,
  kFraction,
  kAmPm,
  kZone,
  kOffset,
  kSlotCount,
};

struct Span {
  size_t i = 0;
  size_t len = 0;  // 0: not found
};

struct parser {
  // Options.
  bool preferMonthFirst = true;
  bool retryAmbiguousDateWithSwap = false;

  // Facts the scanners found.
  bool ambiguousMD = false;  // no 4-digit year first: day and month could swap
  bool monthName = false;    // the month field is a word, not a number
  bool fullMonth = false;    // ... and a full month name, not an abbreviation
  bool hour12 = false;       // a 2-digit hour is followed by " AM" or " PM"

  std::string_view datestr;  // the text being parsed
  std::string owned;         // holds datestr once the text had to be rewritten

  size_t skip = 0;   // leading bytes dropped before the final read
  size_t extra = 0;  // trailing text from here on is dropped (0: none)
  size_t stray = 0;  // first byte that no rule understood (0: none)
  size_t part1Len = 0;

  Span fields[kSlotCount];
  std::optional<TimePoint> t;  // a finished result (Unix timestamps)

  // Back to the state before a scan, keeping the options and the text.
  void ResetScan();
  // Makes datestr writable (copies it into owned) and returns its bytes.
  char* Writable();
  // Replaces the text by `text` and resets the scan.
  void Rewrite(std::string text);
  // Drops the first `len` bytes of the text and resets the scan.
  void DropPrefix(size_t len);
};

// What a scan ended with.
enum class ScanEnd {
  kFields,   // the fields are recorded; the final read comes next
  kInstant,  // `t` holds the result
  kAgain,    // the text was rewritten: scan it again
};

// Scans p.datestr, recording fields, `t` or a rewrite.  Fails with the
// scanner's own errors ("Could not find format", "too short", "TZ offset").
Result<ScanEnd> Scan(parser& p);

// Reads the recorded fields of the text into a time point.
Result<TimePoint> FinalRead(const parser& p);

// The common machine-written form, YYYY-MM-DD optionally followed by
// T or a space, hh:mm[:ss[.f]] with 1 to 9 fraction digits, and Z, ±hh:mm or
// ±hhmm, read in one pass.  Returns false for anything else, values out of
// range included, leaving the text to Scan and FinalRead, which give the
// same answer for every text this accepts.
bool ReadIsoFast(std::string_view text, TimePoint& out);

// Scan and final read, with the retry of an ambiguous date; the general path.
Result<TimePoint> ScanAndRead(parser& p);

// Calendar arithmetic of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
int DaysIn(int month, int year);

// "Could not find format for %q".
Error ErrNoFormat(std::string_view text);

// The process's local zone.
// Its offset east of UTC at an instant.
int32_t LocalOffsetAt(int64_t unixSeconds);
// Whether the local zone uses the abbreviation `name` around the wall-clock
// time `wall` (seconds as if it were UTC); sets `offset` when it does.
bool LocalOffsetByName(std::string_view name, int64_t wall, int32_t& offset);

}  // namespace pelk::date_parser
