// `PostgresDB`: the DB adapter of a PostgreSQL datasource.
//
// Calls routines of one schema with named or VARIADIC arguments, passing the
// request to the routine through transaction-local settings and uploaded
// files through the session table pg_temp.pelk_files; runs DML with per-table
// validation functions and RETURNING of whole rows or primary keys; reloads
// its routine catalogue on a timer, on request and on NOTIFY pelk, 'reload'.
// Safe to share between threads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "config/config.h"
#include "db/db.h"
#include "db/postgres/pool.h"
#include "db/table_names.h"

namespace pelk::db {

class PostgresDB final : public DB, public std::enable_shared_from_this<PostgresDB> {
 public:
  PostgresDB(config::Datasource ds, std::unique_ptr<pg::Pool> pool);
  // Stops the background tasks and closes the pool if Close was not called.
  ~PostgresDB() override;

  RoutineCache* Cache() override { return &routineCache; }
  // Logs the pool statistics at debug level, stops the background tasks and
  // closes the pool.
  Status Close() override;
  bool DmlEnabled() const override { return ds.DmlEnabled; }
  const std::string& Name() const override { return ds.Name; }
  std::string Type() const override { return "postgresql"; }
  bool NeedUpperCase() const override { return false; }
  std::vector<std::string> GetBlobTypeName() const override { return {"bytea"}; }
  std::vector<std::string> GetSingleParamTypeNames() const override { return {"text", "json", "jsonb"}; }

  Result<std::vector<RoutinePtr>> GetProceduresByName(const std::string& name) const override;
  // Loads the catalogue (errors unchanged), prints the routine list in debug
  // mode, starts the notification listener and, with a positive interval,
  // the reload timer; both end when `ctx` is cancelled or at Close.
  Status InitCache(const Context& ctx) override;
  // Catalogue load ("PELK014" on failure), then the primary-key cache is emptied.
  Status ReloadCache(const Context& ctx) override;
  Result<ExecuteRequestResult> ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) override;
  bool CanExecuteAsync() const override { return true; }
  void ExecuteRequestAsync(const Context& ctx, Pairs pairs, RpcBody body,
                           std::shared_ptr<boost::asio::io_context> loop, ExecuteDone done) override;

  Status SelectQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> InsertQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> UpdateQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> DeleteQuery(const Context& ctx, const Statement& st) override;

  // The tables and views of the parsing schema with their columns
  // (information_schema), named as the DML endpoint reaches them.
  Result<std::vector<TableInfo>> GetTables(const Context& ctx) override;
  Value JsonSchemaOf(const std::string& type) const override;
  bool ReturnsChangedRows() const override { return true; }
  // Through the catalogue (to_regclass: case folding, the search path), as
  // "schema.table" with each part quoted; kept until the next catalogue load.
  Result<std::optional<std::string>> ResolveTable(const Context& ctx, const std::string& name) override;
  std::optional<PoolStats> GetPoolStats() const override;
  CatalogueStats GetCatalogueStats() const override;
  // "SELECT 1" on a pooled connection.
  Status Ping(const Context& ctx) override;

  // Prints the datasource header and the routine list to standard output.
  void PrintProceduresList();

  // The functions and procedures of `schema`, parameters in position order.
  // Errors: "PELK031" (query), "PELK004" (a row that cannot be read).
  Result<std::vector<Routine>> GetRoutines(const Context& ctx, const std::string& schema);
  // Whether the notification listener is listening right now.
  bool Listening() const { return listening_.load(); }

 private:
  struct Call;
  class AsyncCall;

  Status fillCache(const Context& ctx, const std::string& schema);
  // A catalogue load after start-up (endpoint, timer, notification), counted.
  Status reloadCounted(const Context& ctx);
  Result<int64_t> runDml(const Context& ctx, const Pairs& pairs, const std::string& table, const std::string& query,
                         const std::vector<Value>& args, const std::string& operation, const std::string& return_mode,
                         exporter::RowWriter* writer);
  // The canonical name of `name` from the catalogue (TableNames' lookup).
  Result<std::optional<std::string>> lookupTable(const Context& ctx, const std::string& name);
  // The primary-key columns of `table` (empty: none); "PELK056" when no table has that name.
  Result<std::vector<std::string>> getPrimaryKeys(const Context& ctx, pg::PgConn& conn, const std::string& table);
  Result<std::string> dmlReturnClause(const Context& ctx, pg::PgConn& conn, const std::string& table,
                                      const std::string& return_mode);
  void listenerHandler(std::stop_token stop);
  Status listen(const Context& ctx);
  void stopTasks();

  config::Datasource ds;
  std::unique_ptr<pg::Pool> pool;
  RoutineCache routineCache;
  std::mutex pkMu;
  // Primary keys of existing tables only, by the name requested; emptied
  // when it reaches kPrimaryKeysKept names, so made-up names cannot grow it.
  std::optional<std::map<std::string, std::vector<std::string>>> pkCache;
  TableNames names_;

  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> rootStop_;
  std::jthread listener_;
  std::jthread timer_;
  std::atomic<bool> listening_{false};
  // Bumped by every catalogue load; prepared calls of older loads are redone.
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> closed_{false};
  ReloadCounter reloads_;
};

namespace pg {

// The argument list of a call by name: "\"name\" => $k" or "$k" per argument.
std::string buildNamedCall(const std::vector<std::string>& pars);
// The argument list of a call with a VARIADIC parameter: per routine
// parameter "$k" (with "VARIADIC " for the variadic one) or "DEFAULT".
std::string buildVariadicCall(const Routine& routine, const std::vector<std::string>& pars);
// An identifier in double quotes, inner quotes doubled.
std::string quoteIdent(std::string_view name);

// Rolls back the open transaction of `conn` (after reading what is left of
// its pipeline).  A connection this side gave up is closed instead, which
// ends its transaction on the server.
Status rollback(PgConn& conn);
// The two halves of rollback, for a caller that waits in between: queues the
// rollback and a sync (false: nothing to send, the connection was given up),
// then reads its result.
Result<bool> sendRollback(PgConn& conn);
Status finishRollback(PgConn& conn, const Context& ctx);

}  // namespace pg

}  // namespace pelk::db
