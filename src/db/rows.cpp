/*
 * Feeds an open RowSet to a RowWriter one row at a time. Init and WriteHeader come first, then a
 * loop of Next, convert and WriteRow that ends with Ok at the cursor's end or with the first
 * error. streamRows passes cells on as the driver delivers them; streamSQLRows passes each through
 * a per-column NullHolder.
 */
#include "db/rows.h"

#include "db/marshal.h"

namespace pelk::db {

Status streamRows(RowSet& rows, exporter::RowWriter& writer) {
  if (Status st = writer.Init(rows.Columns(), rows.ColumnTypes()); !st) return st;
  if (Status st = writer.WriteHeader(); !st) return st;
  const size_t n = rows.Columns().size();
  // One row buffer serves every row, so ColumnInto can reuse each cell's storage from the row
  // before.
  std::vector<Value> row(n);
  for (;;) {
    Result<bool> more = rows.Next();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    for (size_t i = 0; i < n; ++i) rows.ColumnInto(i, row[i]);
    if (Status st = writer.WriteRow(row); !st) return st;
  }
}

Status streamSQLRows(RowSet& rows, exporter::RowWriter& writer) {
  const std::vector<std::string>& columns = rows.Columns();
  const std::vector<std::string>& types = rows.ColumnTypes();
  if (Status st = writer.Init(columns, types); !st) return st;
  if (Status st = writer.WriteHeader(); !st) return st;
  std::vector<Value> row(columns.size());
  // Chosen by type name at the first row and reused for every row after it.
  std::vector<NullHolder> holders;
  for (;;) {
    Result<bool> more = rows.Next();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    // Holders are built once, at the first row. A result with no rows never calls getColumnType,
    // so an unsupported type fails only when a row arrives.
    if (holders.size() != columns.size()) {
      holders.reserve(columns.size());
      for (size_t i = 0; i < columns.size(); ++i) {
        Result<NullHolder> holder = getColumnType(columns[i], i < types.size() ? types[i] : std::string());
        if (!holder) return Fail(holder.error());
        holders.push_back(std::move(*holder));
      }
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      if (Status st = holders[i].Scan(rows.Column(i)); !st) {
        return Fail(Error::Wrap("scan column " + columns[i], st.error()));
      }
      row[i] = holders[i].Get();
    }
    if (Status st = writer.WriteRow(row); !st) return st;
  }
}

}  // namespace pelk::db
