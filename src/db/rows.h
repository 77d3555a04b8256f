// Streaming the rows of an open result set into a row writer.
//
// A `RowSet` is a driver's cursor seen through the `Value` model; adapters
// wrap their statements in one and let these functions feed the writer one row
// at a time, so no result is ever held whole.  A row set belongs to one
// request; not shared between threads.
#pragma once

#include <string>
#include <vector>

#include "exporter/row_writer.h"
#include "json/value.h"
#include "misc/result.h"

namespace pelk::db {

class RowSet {
 public:
  virtual ~RowSet() = default;
  // Column names and the driver's database type names, same order.
  virtual const std::vector<std::string>& Columns() const = 0;
  virtual const std::vector<std::string>& ColumnTypes() const = 0;
  // Moves to the next row: true when there is one, false at the end, or the
  // cursor's error.
  virtual Result<bool> Next() = 0;
  // Cell `i` of the current row as the driver delivers it.
  virtual Value Column(size_t i) const = 0;
  // Column(i) into `out`, which holds the same column's previous cell: a
  // driver may reuse its storage (a text's buffer) instead of allocating
  // anew for every row.
  virtual void ColumnInto(size_t i, Value& out) const { out = Column(i); }
};

// Init with the columns and types, WriteHeader, then one WriteRow per row with
// the values as the driver delivers them.  The first cursor or writer error
// stops the stream and is returned.
Status streamRows(RowSet& rows, exporter::RowWriter& writer);

// As streamRows, but each cell is scanned into the null value holder that
// getColumnType picks for its column type; an unsupported column type or a
// cell that does not convert stops the stream with that error.
Status streamSQLRows(RowSet& rows, exporter::RowWriter& writer);

}  // namespace pelk::db
