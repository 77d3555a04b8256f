/*
 * Serves the SQLite datasource from a Pool of sqliteConn, and each query method leases a
 * connection for its own duration. UPDATE and DELETE run between BEGIN and COMMIT, with rollbackOf
 * undoing a failure. INSERT runs in autocommit, and SELECT streams a sqliteRows cursor into the
 * statement's writer. Routine calls store the request headers in a temp table, roll back and fail.
 */
#include "db/sqlite/sqlite_db.h"

#include <cstdio>

#include <fmt/format.h>

#include "db/json_schema.h"
#include "db/tx.h"
#include "misc/errors.h"

namespace pelk::db {
namespace {

constexpr const char* kNoRoutines = "SQLite does not support stored procedures/functions";
constexpr const char* kNoReturning = "returning data is not supported for this datasource type";

// Column 4 is true for NOT NULL or primary-key columns. Ordering by m.name keeps each table's rows
// together for GetTables' grouping, and the escaped '_' makes LIKE drop only names that start with
// "sqlite_".
constexpr const char* kTablesQuery = R"(SELECT m.name, m.type = 'view', p.name, p.type, p."notnull" OR p.pk > 0
FROM sqlite_schema m JOIN pragma_table_info(m.name) p
WHERE m.type IN ('table', 'view') AND m.name NOT LIKE 'sqlite\_%' ESCAPE '\'
ORDER BY m.name, p.cid)";

// Rolls back the transaction open on the leased connection.  The engine ends
// a transaction itself on some errors (an interrupted write, a full disk); then
// there is nothing to roll back.  A connection whose rollback fails is not
// lent out again.
Rollback rollbackOf(SQLiteDB::ConnPool::Lease& lease) {
  // Captures the lease by reference, so the lease must outlive the returned callable.
  return [&lease]() -> Status {
    if (!lease->InTransaction()) return Ok();
    // The background context lets the rollback run even after the request's context has ended.
    if (Result<int64_t> r = lease->Execute(Context::Background(), "ROLLBACK"); !r) {
      lease.MarkBroken();
      return Fail(r.error());
    }
    return Ok();
  };
}

Status selectOne(sqliteConn& c, const Context& ctx) {
  if (Result<int64_t> r = c.Execute(ctx, "SELECT 1"); !r) return Fail(r.error());
  return Ok();
}

}  // namespace

Result<std::shared_ptr<SQLiteDB>> SQLiteDB::New(const config::Datasource& ds, const PoolSettings& settings) {
  Result<sqliteOptions> opts = parseSQLiteConnString(ds.GetConnectionString());
  if (!opts) return Fail(opts.error());
  auto pool = std::make_unique<ConnPool>(
      settings,
      [o = std::move(*opts)](const Context& ctx) -> Result<std::unique_ptr<sqliteConn>> {
        if (ctx.Done()) return Fail(ctx.Err());
        return sqliteConn::Open(o);
      },
      // A connection that still has a transaction open would leak it into the next request.
      [](sqliteConn& c) { return !c.InTransaction(); });
  if (Status ping = pool->Ping(Context::Background(), selectOne); !ping) return Fail(ping.error());
  return std::shared_ptr<SQLiteDB>(new SQLiteDB(ds, std::move(pool)));
}

Status SQLiteDB::Close() {
  pool_->Close();
  return Ok();
}

Result<std::vector<RoutinePtr>> SQLiteDB::GetProceduresByName(const std::string& name) const {
  return Fail(misc::ErrRoutineNotFound(name));
}

void SQLiteDB::PrintProceduresList() const {
  fmt::print("\n[ {} ]  \n{}\n\n", ds_.Name, kNoRoutines);
  // Flushed so the notice appears at once even when stdout is buffered.
  std::fflush(stdout);
}

Status SQLiteDB::InitCache(const Context&) {
  if (config::Global().app.Debug) PrintProceduresList();
  return Ok();
}

Status SQLiteDB::ReloadCache(const Context&) { return Ok(); }

Value sqliteJsonSchema(std::string_view type) {
  std::string t(type);
  // Upper-cased, then checked in an order that settles overlaps. "POINT" contains INT and is an
  // integer, "DATETIME" is caught before the DATE and TIME checks, and "NUMERIC" or "BOOLEAN"
  // falls through to number.
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto has = [&t](std::string_view part) { return t.find(part) != std::string::npos; };
  if (t.empty()) return AnyJson();
  if (has("INT")) return JsonType("integer", "int64");
  if (has("CHAR") || has("CLOB") || has("TEXT")) return JsonType("string");
  if (has("BLOB")) return JsonBytes();
  if (has("REAL") || has("FLOA") || has("DOUB")) return JsonType("number", "double");
  if (has("DATETIME") || has("TIMESTAMP")) return JsonType("string", "date-time");
  if (has("DATE")) return JsonType("string", "date");
  if (has("TIME") || has("JSON")) return JsonType("string");
  return JsonType("number");
}

Value SQLiteDB::JsonSchemaOf(const std::string& type) const { return sqliteJsonSchema(type); }

Result<std::vector<TableInfo>> SQLiteDB::GetTables(const Context& ctx) {
  Result<ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return Fail(Error::Wrap("get tables", lease.error()));
  // rows is declared after the lease, so the cursor is destroyed before the connection goes back
  // to the pool.
  Result<std::unique_ptr<sqliteRows>> rows = (*lease)->Query(ctx, kTablesQuery, {});
  if (!rows) return Fail(Error::Wrap("get tables", rows.error()));
  std::vector<TableInfo> out;
  for (;;) {
    Result<bool> more = (*rows)->Next();
    if (!more) return Fail(Error::Wrap("get tables", more.error()));
    if (!*more) break;
    auto text = [&](size_t i) {
      Value v = (*rows)->Column(i);
      return v.IsString() ? v.AsString() : std::string();
    };
    auto flag = [&](size_t i) {
      Value v = (*rows)->Column(i);
      return v.IsInt() && v.AsInt() != 0;
    };
    std::string name = text(0);
    // A new TableInfo starts whenever the name changes, which relies on the query's ordering.
    if (out.empty() || out.back().Name != name) {
      TableInfo& t = out.emplace_back();
      t.Name = std::move(name);
      t.View = flag(1);
    }
    // The third field is true unless the column is NOT NULL or in the primary key. A missing
    // declared type gives "".
    out.back().Columns.push_back(TableColumn{text(2), text(3), !flag(4), ""});
  }
  return out;
}

Status SQLiteDB::storeHeaders(const Context& ctx, sqliteConn& conn, const Pairs& pairs) {
  if (pairs.empty()) return Ok();
  // A temp table lasts as long as its connection, so it may already exist holding an earlier
  // call's rows; hence IF NOT EXISTS and the DELETE.
  if (auto r = conn.Execute(ctx, "CREATE TEMP TABLE IF NOT EXISTS pelk_headers (name TEXT PRIMARY KEY, value TEXT)");
      !r) {
    return Fail(r.error());
  }
  if (auto r = conn.Execute(ctx, "DELETE FROM pelk_headers"); !r) return Fail(r.error());
  for (const Pair& p : pairs) {
    // A header name given twice breaks the PRIMARY KEY and fails the call.
    if (auto r = conn.Execute(ctx, "INSERT INTO pelk_headers(name, value) VALUES(?, ?)", {Value(p.Name), Value(p.Value)});
        !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

Result<ExecuteRequestResult> SQLiteDB::ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody&) {
  Result<ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return Fail(misc::internalError("PELK017", "Error start transaction", lease.error()));
  if (auto r = (*lease)->Execute(ctx, "BEGIN"); !r) {
    return Fail(misc::internalError("PELK017", "Error start transaction", r.error()));
  }
  // From BEGIN on, every failure goes through handleSqlTxError with this rollback.
  Rollback rollback = rollbackOf(*lease);
  if (Status st = storeHeaders(ctx, **lease, pairs); !st) {
    return Fail(handleSqlTxError(rollback, misc::internalError("PELK018", "Error save http request headers",
                                                               st.error())));
  }
  // Even with the headers stored, the call fails because there is no routine to run.
  return Fail(handleSqlTxError(rollback, Error(kNoRoutines)));
}

Status SQLiteDB::SelectQuery(const Context& ctx, const Statement& st) {
  Result<ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  Result<std::unique_ptr<sqliteRows>> rows = (*lease)->Query(ctx, st.Query, st.Args);
  if (!rows) return Fail(rows.error());
  return streamRows(**rows, *st.Writer);
}

Result<int64_t> SQLiteDB::InsertQuery(const Context& ctx, const Statement& st) {
  // A return mode is refused before any connection is leased.
  if (!st.ReturnMode.empty()) return Fail(kNoReturning);
  Result<ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // No BEGIN here: the statement commits on its own in autocommit mode.
  return (*lease)->Execute(ctx, st.Query, st.Args);
}

Result<int64_t> SQLiteDB::execInTransaction(const Context& ctx, const Statement& st) {
  if (!st.ReturnMode.empty()) return Fail(kNoReturning);
  Result<ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return Fail(misc::internalError("PELK017", "Error start transaction", lease.error()));
  if (auto r = (*lease)->Execute(ctx, "BEGIN"); !r) {
    return Fail(misc::internalError("PELK017", "Error start transaction", r.error()));
  }
  Rollback rollback = rollbackOf(*lease);
  Result<int64_t> affected = (*lease)->Execute(ctx, st.Query, st.Args);
  // A failure of either the statement or COMMIT goes through the rollback.
  if (!affected) return Fail(handleSqlTxError(rollback, affected.error()));
  if (auto r = (*lease)->Execute(ctx, "COMMIT"); !r) return Fail(handleSqlTxError(rollback, r.error()));
  return affected;
}

std::optional<PoolStats> SQLiteDB::GetPoolStats() const { return pool_->GetStats(); }

Status SQLiteDB::Ping(const Context& ctx) { return pool_->Ping(ctx, selectOne); }

Result<int64_t> SQLiteDB::UpdateQuery(const Context& ctx, const Statement& st) { return execInTransaction(ctx, st); }

Result<int64_t> SQLiteDB::DeleteQuery(const Context& ctx, const Statement& st) { return execInTransaction(ctx, st); }

}  // namespace pelk::db
