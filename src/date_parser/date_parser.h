// Reading dates and times written in many layouts, without being told which.
//
// `ParseAny` recognises numeric dates with "/", "-", "." or ":" between the
// parts, dates with English month or weekday names, compact digit strings and
// Unix timestamps, Chinese year/month/day dates, each optionally followed by a
// time of day with fractions, am/pm markers, zone names and numeric offsets.
// The Oracle and YDB adapters offer text arguments to it and bind a time point
// when it succeeds, the text otherwise.
//
// The parse keeps no state between calls: every function here is safe to call
// from any number of threads at once.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::date_parser {

// The state of one parse; only options see it.
struct parser;

// An option changes a parser before the scan.  The error it returns is ignored
// (the options below never fail).  Options are applied in the order given,
// after the defaults.
using ParserOption = std::function<Status(parser&)>;

// Ambiguous numeric dates (3/7/2023) put the month first while true (the
// default); with false the slash form reads the first number as the day.
// Dotted and colon-separated dates are always read month first.
ParserOption PreferMonthFirst(bool preferMonthFirst);

// When true (default false) and an ambiguous date fails because its month is
// out of range, the text is read again with day and month swapped.
ParserOption RetryAmbiguousDateWithSwap(bool retry);

// Reads `text` as a date and time.
//
// A text without a zone or offset is read as UTC; "Z", "UTC" and numeric
// offsets (+hh, +hhmm, +hh:mm) give their offset; a zone abbreviation that the
// process's local zone uses gives that zone's offset there; any other
// abbreviation (3 to 5 upper-case letters) gives offset 0.  Unix timestamps
// (10, 13, 16 or 19 digits: seconds to nanoseconds) are instants and come back
// with the local zone's offset at that instant.  Fields missing from the
// layout default to year 0, January, day 1, 00:00:00.
//
// Errors, as their texts begin:
//   "Could not find format for \"...\"" - no layout fits the text;
//   "unrecognized format, too short ..." - fewer than 4 digits and nothing else;
//   "TZ offset not recognized ..." - a sign and 0, 1 or 3 digits ends the text
//       right after the time;
//   "parsing time \"...\"" - the layout was found but a field is out of range
//       ("month out of range", "day out of range", ...), cannot be read, or
//       text is left over.
// No heap allocation takes place for a numeric date and time without a zone
// name, unless the text must be rewritten (an ordinal suffix, a comma before
// the fraction) or the parse fails.
Result<TimePoint> ParseAny(std::string_view text, std::initializer_list<ParserOption> options = {});

}  // namespace pelk::date_parser
