// Value normalisation shared by the XML and XLSX writers.  Pure functions.
#pragma once

#include <string>

#include "json/value.h"

namespace pelk::exporter {

// Reduces any database value to null, a double or a string.
Value NormalizeValue(const Value& v);

// The spreadsheet serial number of an instant (days since 1899-12-30, wall
// clock of the time point's own offset).
double timeToExcelFloat(const TimePoint& t);

// The XML text of a value (escaped with xmlEscape).
std::string formatXMLValue(const Value& v);
std::string xmlEscape(std::string_view s);

}  // namespace pelk::exporter
