/*
 * Shared helpers for the ODBC-backed adapters. initPool builds a session pool and proves it with a
 * ping, and inTransaction wraps a body in Begin/Commit with a rollback on failure. execTransaction
 * runs DML batches through inTransaction, and selectQuery streams rows without a transaction.
 * forEachRow, queryRow and the textOf/intOf/boolOf scanners read result rows, and readTables uses
 * them to turn a catalogue query into TableInfo lists.
 */
#include "db/odbc/generic.h"

#include <algorithm>

#include "db/marshal.h"
#include "misc/errors.h"

namespace pelk::db::odbc {

// The pool is given a predicate that is true only for a session that is neither broken nor inside
// a transaction. If the first ping fails, the pool is closed before its error is returned.
Result<std::unique_ptr<ConnPool>> initPool(const PoolSettings& settings, ConnPool::Opener open) {
  auto pool =
      std::make_unique<ConnPool>(settings, std::move(open), [](Conn& c) { return !c.Broken() && !c.InTransaction(); });
  if (Status st = ping(Context::Background(), *pool); !st) {
    pool->Close();
    return Fail(st.error());
  }
  return pool;
}

Status ping(const Context& ctx, ConnPool& pool) {
  return pool.Ping(ctx, [](Conn& c, const Context& pctx) { return c.Ping(pctx); });
}

// The callable captures the lease by reference, so the lease must outlive it. It does nothing when
// no transaction is open. A failed rollback marks the lease broken, so a session that may still
// hold an open transaction is not kept.
Rollback rollbackOf(ConnPool::Lease& lease) {
  return [&lease]() -> Status {
    if (!lease->InTransaction()) return Ok();
    Status st = lease->Rollback();
    if (!st) lease.MarkBroken();
    return st;
  };
}

// A failed acquire and a failed Begin both become PELK017. A failure of the body or of Commit goes
// through handleSqlTxError together with the rollback.
Status inTransaction(const Context& ctx, ConnPool& pool, const TxBody& body) {
  Result<ConnPool::Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(misc::internalError("PELK017", "Error start transaction", lease.error()));
  if (Status st = (*lease)->Begin(ctx); !st) {
    return Fail(misc::internalError("PELK017", "Error start transaction", st.error()));
  }
  Rollback rollback = rollbackOf(*lease);
  if (Status st = body(**lease); !st) return Fail(handleSqlTxError(rollback, st.error()));
  if (Status st = (*lease)->Commit(ctx); !st) return Fail(handleSqlTxError(rollback, st.error()));
  return Ok();
}

Result<int64_t> execTransaction(const Context& ctx, ConnPool& pool, const std::vector<Batch>& batches,
                                bool want_count, const TxBody& before) {
  // affected stays -1 unless counting is wanted and some batch reports a count. The first count
  // turns -1 into 0 before adding. Example: batches reporting 2, -1 and 3 give 5; if all report
  // -1, the result stays -1.
  int64_t affected = -1;
  Status st = inTransaction(ctx, pool, [&](Conn& conn) -> Status {
    // `before` runs on the same connection inside the transaction, so its failure rolls back
    // everything and no batch runs.
    if (before) {
      if (Status b = before(conn); !b) return b;
    }
    for (const Batch& batch : batches) {
      Result<ExecResult> r = conn.Exec(ctx, batch.sql, batch.binds);
      if (!r) return Fail(r.error());
      if (want_count && r->affected >= 0) affected = std::max<int64_t>(affected, 0) + r->affected;
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return affected;
}

Result<int64_t> execTransaction(const Context& ctx, ConnPool& pool, std::string_view sql,
                                const std::vector<Bind>& binds, bool want_count, const TxBody& before) {
  return execTransaction(ctx, pool, {Batch{std::string(sql), binds}}, want_count, before);
}

Status streamQuery(const Context& ctx, Conn& conn, std::string_view sql, const std::vector<Bind>& binds,
                   exporter::RowWriter& writer) {
  Result<std::unique_ptr<RowSet>> rows = conn.Query(ctx, sql, binds);
  if (!rows) return Fail(rows.error());
  return streamSQLRows(**rows, writer);
}

// No transaction is opened here. `before` runs on the leased session and, if it fails, its status
// is returned unchanged before the query starts.
Status selectQuery(const Context& ctx, ConnPool& pool, std::string_view sql, const std::vector<Bind>& binds,
                   exporter::RowWriter& writer, const TxBody& before) {
  Result<ConnPool::Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (before) {
    if (Status b = before(**lease); !b) return b;
  }
  return streamQuery(ctx, **lease, sql, binds, writer);
}

// Stops at the first callback failure and returns that status unwrapped. A read error from Next
// fails the loop the same way.
Status forEachRow(const Context& ctx, Conn& conn, std::string_view sql, const std::vector<Bind>& binds,
                  const std::function<Status(const RowSet&)>& row) {
  Result<std::unique_ptr<RowSet>> rows = conn.Query(ctx, sql, binds);
  if (!rows) return Fail(rows.error());
  for (;;) {
    Result<bool> more = (*rows)->Next();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    if (Status st = row(**rows); !st) return st;
  }
}

// Reads only the first row. An empty optional means the query returned no rows.
Result<std::optional<std::vector<Value>>> queryRow(const Context& ctx, Conn& conn, std::string_view sql,
                                                   const std::vector<Bind>& binds) {
  Result<std::unique_ptr<RowSet>> rows = conn.Query(ctx, sql, binds);
  if (!rows) return Fail(rows.error());
  Result<bool> more = (*rows)->Next();
  if (!more) return Fail(more.error());
  if (!*more) return std::optional<std::vector<Value>>();
  std::vector<Value> row;
  for (size_t i = 0; i < (*rows)->Columns().size(); ++i) row.push_back((*rows)->Column(i));
  return std::optional<std::vector<Value>>(std::move(row));
}

namespace {

// SQL NULL gives an empty optional, and a value the holder cannot scan fails.
template <typename T>
Result<std::optional<T>> scanAs(NullKind kind, const Value& v, T (*get)(const Value&)) {
  NullHolder h(kind);
  if (Status st = h.Scan(v); !st) return Fail(st.error());
  if (!h.Valid()) return std::optional<T>();
  return std::optional<T>(get(h.Get()));
}

}  // namespace

Result<std::optional<std::string>> textOf(const Value& v) {
  return scanAs<std::string>(NullKind::dbNullString, v, [](const Value& x) { return x.AsString(); });
}

Result<std::optional<int64_t>> intOf(const Value& v) {
  return scanAs<int64_t>(NullKind::dbNullInt64, v, [](const Value& x) { return x.AsInt(); });
}

Result<std::optional<bool>> boolOf(const Value& v) {
  return scanAs<bool>(NullKind::dbNullBool, v, [](const Value& x) { return x.AsBool(); });
}

Result<std::vector<TableInfo>> readTables(const Context& ctx, ConnPool& pool, std::string_view sql,
                                          const std::vector<Bind>& binds,
                                          const std::function<bool(const std::string&)>& keep) {
  Result<ConnPool::Lease> lease = pool.Acquire(ctx);
  if (!lease) return Fail(Error::Wrap("get tables", lease.error()));
  std::vector<TableInfo> out;
  Status read = forEachRow(ctx, **lease, sql, binds, [&](const RowSet& row) {
    auto table = textOf(row.Column(0));
    auto view = intOf(row.Column(1));
    auto table_note = textOf(row.Column(2));
    auto column = textOf(row.Column(3));
    auto type = textOf(row.Column(4));
    auto nullable = intOf(row.Column(5));
    auto column_note = textOf(row.Column(6));
    // The whole read fails if any column cannot be scanned or the table or column name is NULL.
    // NULL notes, types, view flags and nullable flags fall back to defaults below.
    if (!table || !view || !table_note || !column || !type || !nullable || !column_note || !*table || !*column) {
      return Status(Fail("table row cannot be read"));
    }
    // A row is skipped when `keep` rejects either its table name or its column name.
    if (keep && (!keep(**table) || !keep(**column))) return Ok();
    // Grouping relies on the query returning a table's rows consecutively. Rows of one table that
    // arrive split would produce two entries with the same name.
    if (out.empty() || out.back().Name != **table) {
      out.push_back(TableInfo{**table, view->value_or(0) != 0, table_note->value_or(""), {}});
    }
    // A NULL nullable flag counts as nullable, and a NULL type becomes an empty string.
    out.back().Columns.push_back(
        TableColumn{**column, type->value_or(""), nullable->value_or(1) != 0, column_note->value_or("")});
    return Ok();
  });
  if (!read) return Fail(Error::Wrap("get tables", read.error()));
  return out;
}

}  // namespace pelk::db::odbc
