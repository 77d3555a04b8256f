// The adapter for SQLite database files.
//
// SQLite has no stored routines, so `SQLiteDB` serves no routine calls; its
// purpose is the DML endpoint on the file's tables.  Statements run on a
// small pool of connections to the one file.  Safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/pool.h"
#include "db/sqlite/conn.h"

namespace pelk::db {

// The JSON Schema of a value in a column declared as `type`, by SQLite's
// affinity rules (a declared type containing INT is an integer, CHAR, CLOB or
// TEXT a string, BLOB bytes, REAL, FLOA or DOUB a double, anything else
// numeric), with dates and times, stored as text, as strings.  An empty
// type (an expression in a view) takes any value.
Value sqliteJsonSchema(std::string_view type);

class SQLiteDB final : public DB {
 public:
  // Opens the pool on the datasource's connection string with the given
  // settings and pings it (open + "SELECT 1" within five seconds).  Fails with
  // the connection-string or engine error.
  static Result<std::shared_ptr<SQLiteDB>> New(const config::Datasource& ds, const PoolSettings& settings);

  RoutineCache* Cache() override { return nullptr; }
  Status Close() override;
  bool DmlEnabled() const override { return ds_.DmlEnabled; }
  const std::string& Name() const override { return ds_.Name; }
  std::string Type() const override { return "sqlite"; }
  bool NeedUpperCase() const override { return false; }
  std::vector<std::string> GetBlobTypeName() const override { return {"BLOB"}; }
  std::vector<std::string> GetSingleParamTypeNames() const override { return {"TEXT", "JSON"}; }

  // Always "PELK001".
  Result<std::vector<RoutinePtr>> GetProceduresByName(const std::string& name) const override;
  // Prints the notice that there are no routines when debug is on; starts nothing.
  Status InitCache(const Context& ctx) override;
  Status ReloadCache(const Context& ctx) override;
  // Stores the header pairs in a transaction, rolls it back and fails:
  // there is nothing to call.
  Result<ExecuteRequestResult> ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) override;

  // Streams the rows with the declared column types and SQLite's own value
  // kinds.  The header pairs and parameter names are not used.
  Status SelectQuery(const Context& ctx, const Statement& st) override;
  // A single statement without an explicit transaction.
  Result<int64_t> InsertQuery(const Context& ctx, const Statement& st) override;
  // In a transaction, rolled back on failure.
  Result<int64_t> UpdateQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> DeleteQuery(const Context& ctx, const Statement& st) override;

  // The file's tables and views (sqlite_schema) with their declared columns
  // (pragma table_info); SQLite's own tables are left out.
  Result<std::vector<TableInfo>> GetTables(const Context& ctx) override;
  // By the declared type's affinity (see sqliteJsonSchema).
  Value JsonSchemaOf(const std::string& type) const override;
  std::optional<PoolStats> GetPoolStats() const override;
  // "SELECT 1" on a pooled connection.
  Status Ping(const Context& ctx) override;

  // Prints the datasource header and the no-routines notice.
  void PrintProceduresList() const;

  using ConnPool = Pool<sqliteConn>;
  ConnPool& ConnectionPool() { return *pool_; }

 private:
  SQLiteDB(config::Datasource ds, std::unique_ptr<ConnPool> pool) : ds_(std::move(ds)), pool_(std::move(pool)) {}
  // Fails a return mode, then runs the statement in a transaction.
  Result<int64_t> execInTransaction(const Context& ctx, const Statement& st);
  Status storeHeaders(const Context& ctx, sqliteConn& conn, const Pairs& pairs);

  config::Datasource ds_;
  std::unique_ptr<ConnPool> pool_;
};

}  // namespace pelk::db
