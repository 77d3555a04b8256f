// Value normalisation shared by the XML and XLSX writers.  Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace pelk::exporter {

// Reduces any database value to null, a double or a string: numbers become
// doubles (null for decimal text that is not a number), bools "true"/"false",
// bytes their text, time points their spreadsheet day number, and lists, maps
// and raw JSON their default text form.
Value NormalizeValue(const Value& v);

// The spreadsheet serial number of an instant: days, whole and fractional,
// since 1899-12-30T00:00:00Z, measured between UTC instants (the offset of the
// time point does not move it).  Instants beyond about 292 years from day zero
// saturate.
double timeToExcelFloat(const TimePoint& t);

// The XML text of a value (escaped with xmlEscape): null is empty, doubles are
// the shortest digits without exponent, exact decimals keep their digits, time
// points are RFC 3339 with whole seconds.
std::string formatXMLValue(const Value& v);
std::string xmlEscape(std::string_view s);

}  // namespace pelk::exporter
