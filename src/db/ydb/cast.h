// Converting the arguments of a DML statement to the YDB types of the
// columns they belong to.
//
// YDB is strictly typed: a value bound to a column must carry that column's
// type.  The query builder names the column of every argument; these
// functions turn each argument into a typed value by the column's type from
// the table's schema.  Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "db/ydb/types.h"
#include "json/value.h"
#include "misc/result.h"

namespace pelk::db::ydb {

// One column of a table.
struct SchemaInfo {
  std::string Name;
  std::string BaseType;  // the YQL type text with one outer Optional<...> removed
  bool IsOptional = false;
  bool operator==(const SchemaInfo&) const = default;
};

// A column from its name and YQL type text: a text longer than
// "Optional<" that begins with it and ends with ">" gives the inner text
// and IsOptional; any other the text itself.
SchemaInfo schemaInfoOf(std::string name, const std::string& type_text);

// `arg` as a value of `column`'s type.
//
//   Bool                      a bool, or the text true or false (any case)
//   Int8..Int64, Uint8..Uint64  a number: a JSON number, or a text holding a
//                             decimal number; fractions are truncated toward
//                             zero; a value outside the type's range fails
//   Float, Double             a number; a finite value beyond Float's range fails
//   Decimal(p,s)              a number, exactly as written (JSON number or
//                             text); more than s fraction digits (other than
//                             trailing zeros) or more than p digits fail
//   DyNumber                  a number, sent as its text
//   Utf8, String, Text        a text, sent as Utf8
//   Bytes                     a text, sent as String (bytes)
//   JSON, Json, JsonDocument  a text, or a JSON array or object written out
//   Uuid                      the text xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
//   Interval, Interval64      whole microseconds (a number or its text), or
//                             an ISO 8601 duration of weeks, days, hours,
//                             minutes and seconds ("P1DT2H", "-PT0.5S")
//   Date, Date32              a text read by the date parser: the UTC day of
//                             the instant, counted from 1970-01-01
//   Datetime, Datetime64      the same: seconds since the Unix epoch
//   Timestamp, Timestamp64    the same: microseconds since the Unix epoch
//   TzDate, TzDatetime, TzTimestamp  a text, sent unparsed
//   Yson                      refused: its text form cannot be checked here
//
// A null becomes an empty Optional of the column's type, whatever the type;
// a value of a nullable column (IsOptional) is declared Optional too, so
// that a statement reads the same whichever of its values are null.
// Errors: "unsupported param type: %s for column %s" for a type not above;
// "unrecognized datetime format for type: %s for column %s" for a text the
// date parser rejects; "invalid number %s for type: %s for column %s" (and
// "invalid bool", "invalid uuid", "invalid interval");
// "value %s out of range for type: %s for column %s" (dates outside the
// type's range too); "value %s has more than %d fraction digits for type:
// %s for column %s"; "unsupported value of kind %s for type: %s for column
// %s" for a value of any other kind.
Result<TypedValue> castValue(const Value& arg, const SchemaInfo& column);

// `arg` typed by its own kind, for a value whose column the schema does not
// know: null as Null, bool as Bool, integer as Int64, number as Double, text
// as Utf8, bytes as String, time point as Timestamp64.  Other kinds fail with
// "unsupported value of kind %s for column %s".
Result<TypedValue> typedByKind(const Value& arg, const std::string& column);

}  // namespace pelk::db::ydb
