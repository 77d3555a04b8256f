#include "db/sqlite/sqlite_db.h"

#include <cstdio>

#include <fmt/format.h>

#include "db/tx.h"
#include "misc/errors.h"

namespace pelk::db {
namespace {

constexpr const char* kNoRoutines = "SQLite does not support stored procedures/functions";
constexpr const char* kNoReturning = "returning data is not supported for this datasource type";

// Rolls back the transaction open on the leased connection.  The engine ends
// a transaction itself on some errors (an interrupted write, a full disk); then
// there is nothing to roll back.  A connection whose rollback fails is not
// lent out again.
Rollback rollbackOf(SQLiteDB::ConnPool::Lease& lease) {
  return [&lease]() -> Status {
    if (!lease->InTransaction()) return Ok();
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
  std::fflush(stdout);
}

Status SQLiteDB::InitCache(const Context&) {
  if (config::Global().app.Debug) PrintProceduresList();
  return Ok();
}

Status SQLiteDB::ReloadCache(const Context&) { return Ok(); }

Status SQLiteDB::storeHeaders(const Context& ctx, sqliteConn& conn, const Pairs& pairs) {
  if (pairs.empty()) return Ok();
  if (auto r = conn.Execute(ctx, "CREATE TEMP TABLE IF NOT EXISTS pelk_headers (name TEXT PRIMARY KEY, value TEXT)");
      !r) {
    return Fail(r.error());
  }
  if (auto r = conn.Execute(ctx, "DELETE FROM pelk_headers"); !r) return Fail(r.error());
  for (const Pair& p : pairs) {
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
  Rollback rollback = rollbackOf(*lease);
  if (Status st = storeHeaders(ctx, **lease, pairs); !st) {
    return Fail(handleSqlTxError(rollback, misc::internalError("PELK018", "Error save http request headers",
                                                               st.error())));
  }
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
  if (!st.ReturnMode.empty()) return Fail(kNoReturning);
  Result<ConnPool::Lease> lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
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
  if (!affected) return Fail(handleSqlTxError(rollback, affected.error()));
  if (auto r = (*lease)->Execute(ctx, "COMMIT"); !r) return Fail(handleSqlTxError(rollback, r.error()));
  return affected;
}

std::optional<PoolStats> SQLiteDB::GetPoolStats() const { return pool_->GetStats(); }

Status SQLiteDB::Ping(const Context& ctx) { return pool_->Ping(ctx, selectOne); }

Result<int64_t> SQLiteDB::UpdateQuery(const Context& ctx, const Statement& st) { return execInTransaction(ctx, st); }

Result<int64_t> SQLiteDB::DeleteQuery(const Context& ctx, const Statement& st) { return execInTransaction(ctx, st); }

}  // namespace pelk::db
