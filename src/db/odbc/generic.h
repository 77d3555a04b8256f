// What the SQL Server and Oracle adapters share on the generic connection
// layer: the pool with its start-up ping, transactions that end on every
// path, DML in a transaction and selects streamed into a row writer.
// Stateless functions: safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/odbc/conn.h"
#include "db/tx.h"
#include "exporter/row_writer.h"

namespace pelk::db::odbc {

// A pool with `settings` whose connections come from `open`, after one of
// them answered a ping within five seconds (that error is returned
// otherwise).  Connections that broke or still hold a transaction are closed
// instead of being lent out again.
Result<std::unique_ptr<ConnPool>> initPool(const PoolSettings& settings, ConnPool::Opener open);

// Runs the kind's ping statement on a pooled connection, within five seconds
// of `ctx` at most.
Status ping(const Context& ctx, ConnPool& pool);

// Rolls back the transaction open on a leased connection; a connection
// whose rollback fails is not lent out again.
Rollback rollbackOf(ConnPool::Lease& lease);

// Work done inside a transaction on `conn`.
using TxBody = std::function<Status(Conn& conn)>;

// Begins a transaction on a pooled connection ("PELK017" "Error start
// transaction" when no connection or no transaction can be had), runs `body`
// and commits.  A failure of the body or of the commit is returned after a
// rollback (handleSqlTxError).
Status inTransaction(const Context& ctx, ConnPool& pool, const TxBody& body);

// A statement text (or a batch of them) and its binds.
struct Batch {
  std::string sql;
  std::vector<Bind> binds;
};

// Changing statements in one transaction, in order: `before` (when set) runs
// first in the same transaction.  Returns the rows they changed together as
// the driver counts them when `want_count` (-1 when it tells none), else -1.
Result<int64_t> execTransaction(const Context& ctx, ConnPool& pool, const std::vector<Batch>& batches,
                                bool want_count, const TxBody& before = nullptr);
// The same for one statement.
Result<int64_t> execTransaction(const Context& ctx, ConnPool& pool, std::string_view sql,
                                const std::vector<Bind>& binds, bool want_count, const TxBody& before = nullptr);

// Runs a query on `conn` and streams its rows into `writer` (streamSQLRows:
// the driver's type names pick the null value holders).  The cursor is
// closed on every path.
Status streamQuery(const Context& ctx, Conn& conn, std::string_view sql, const std::vector<Bind>& binds,
                   exporter::RowWriter& writer);

// streamQuery on a pooled connection, outside any transaction; `before`
// (when set) runs first on the same connection.
Status selectQuery(const Context& ctx, ConnPool& pool, std::string_view sql, const std::vector<Bind>& binds,
                   exporter::RowWriter& writer, const TxBody& before = nullptr);

// Runs a query on `conn` and calls `row` for each of its rows.  The first
// error, the cursor's or one `row` returns, stops the loop and is returned;
// the cursor is closed before this returns.
Status forEachRow(const Context& ctx, Conn& conn, std::string_view sql, const std::vector<Bind>& binds,
                  const std::function<Status(const RowSet&)>& row);

// The first row of a query, or nothing when it has none; the cursor is
// closed before this returns.
Result<std::optional<std::vector<Value>>> queryRow(const Context& ctx, Conn& conn, std::string_view sql,
                                                   const std::vector<Bind>& binds);

// The tables and views a catalogue query lists, one row per column in
// table and column order: table name, 1 for a view, table comment, column
// name, type name, 1 when nullable, column comment (NULL comments are
// empty).  Rows whose table or column name `keep` refuses are skipped.
// Errors: "get tables: %w".
Result<std::vector<TableInfo>> readTables(const Context& ctx, ConnPool& pool, std::string_view sql,
                                          const std::vector<Bind>& binds,
                                          const std::function<bool(const std::string&)>& keep = nullptr);

// A cell read through the null value holders: nothing for NULL, the value
// converted to the kind, or the error of a value that does not convert.
Result<std::optional<std::string>> textOf(const Value& v);
Result<std::optional<int64_t>> intOf(const Value& v);
Result<std::optional<bool>> boolOf(const Value& v);

}  // namespace pelk::db::odbc
