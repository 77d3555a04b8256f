// Nullable value holders: one column of one row scanned into a known kind.
//
// Adapters whose drivers report a column's database type name (SQL Server,
// Oracle, YDB) choose a holder with getColumnType and scan each cell into it,
// so that a row reaches the writer as plain values of five kinds.  Holders
// are small value types owned by the row being streamed; not shared.
#pragma once

#include <string>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::db {

enum class NullKind { dbNullString, dbNullInt64, dbNullFloat64, dbNullBool, dbNullTime };

class NullHolder {
 public:
  explicit NullHolder(NullKind kind) : kind_(kind) {}

  NullKind Kind() const { return kind_; }
  bool Valid() const { return valid_; }

  // Scans a driver value: null clears the flag; anything else is converted
  // to the holder's kind.  A value that does not convert is an error naming
  // both kinds; the holder is left invalid then.
  Status Scan(const Value& v);
  // Null when the flag is clear, else the value (string, int, double, bool
  // or time point).
  const Value& Get() const { return value_; }
  // "null" when the flag is clear, else the value's JSON text.
  Result<std::string> JSON() const;

 private:
  NullKind kind_;
  bool valid_ = false;
  Value value_;
};

// An empty holder for a column of database type `type_name`.  A leading
// "Optional<...>" wrapper is removed first; names compare without regard to
// case.  "UUID" is refused with "Unsupported type %s for %s" (type, column).
Result<NullHolder> getColumnType(const std::string& column, const std::string& type_name);

}  // namespace pelk::db
