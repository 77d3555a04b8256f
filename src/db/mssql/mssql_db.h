// `MssqlDB`: the DB adapter of a Microsoft SQL Server datasource.
//
// Reaches the server through the generic connection layer (db/odbc) with an
// ODBC driver for SQL Server: FreeTDS's, or the one the runtime option
// "odbcDriver" names.  Publishes the procedures and functions of one schema;
// calls procedures with their arguments by name and functions by position
// (DEFAULT for what the request leaves out); passes the request's header
// pairs through the session context (SQL Server 2016 and later) or the
// session table #session_context, and uploaded files through #pelk_files and
// the procedure api.GetUploadedFiles.  Every call cleans what an earlier call
// on the same pooled session left behind.  DML runs in transactions, after
// the table's validation function when one is configured.  Safe to share
// between threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/odbc/conn.h"
#include "db/pool.h"
#include "db/reload.h"
#include "db/table_names.h"

namespace pelk::db {

// The runtime option that names the ODBC driver instead of "FreeTDS".
inline constexpr const char* kMssqlDriverOption = "odbcDriver";
inline constexpr const char* kMssqlDefaultDriver = "FreeTDS";

// The ODBC connection string of a datasource: its driver, then SERVER, PORT,
// DATABASE, UID, PWD and Encryption=off (FreeTDS's keywords).  Values are
// quoted the way the driver reads them: FreeTDS's own way for the driver
// named "FreeTDS", ODBC's for any other.  Fails for a value that FreeTDS
// cannot read (one holding "};").
Result<std::string> mssqlConnectionString(const config::Datasource& ds);

class MssqlDB final : public DB {
 public:
  MssqlDB(config::Datasource ds, std::unique_ptr<odbc::ConnPool> pool, int64_t version);
  // Stops the reload timer and closes the pool if Close was not called.
  ~MssqlDB() override;

  RoutineCache* Cache() override { return &routineCache_; }
  // Stops the reload timer and closes the pool.
  Status Close() override;
  bool DmlEnabled() const override { return ds_.DmlEnabled; }
  const std::string& Name() const override { return ds_.Name; }
  std::string Type() const override { return "mssql"; }
  bool NeedUpperCase() const override { return false; }
  std::vector<std::string> GetBlobTypeName() const override { return {"binary", "BINARY", "varbinary", "VARBINARY"}; }
  std::vector<std::string> GetSingleParamTypeNames() const override {
    return {"char",     "CHAR",     "nchar", "NCHAR", "varchar", "VARCHAR",
            "nvarchar", "NVARCHAR", "text",  "TEXT",  "ntext",   "NTEXT"};
  }

  Result<std::vector<RoutinePtr>> GetProceduresByName(const std::string& name) const override;
  // Loads the catalogue (errors unchanged), prints the routine list in debug
  // mode and, with a positive interval, starts the reload timer, which ends
  // when `ctx` is cancelled or at Close.
  Status InitCache(const Context& ctx) override;
  // Catalogue load; "PELK014" on failure, the old catalogue then stays.
  Status ReloadCache(const Context& ctx) override;
  std::optional<PoolStats> GetPoolStats() const override { return pool_->GetStats(); }
  CatalogueStats GetCatalogueStats() const override { return reloads_.Get(); }
  // A pooled session's own ping.
  Status Ping(const Context& ctx) override;
  // The call in one transaction; failures roll back and carry the codes
  // PELK016/PELK032 (refused routine), PELK017 (begin), PELK018/PELK030
  // (header pairs), PELK019/PELK020/PELK029 (files), PELK005/PELK006 (the
  // routine), PELK021/PELK022 (response values); a failed commit is the
  // driver's error.
  Result<ExecuteRequestResult> ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) override;

  // A select runs in a transaction only when the table has a validation
  // function ("PELK024" when it fails, "PELK016" when it refuses) or the
  // request carries the caller's claims; the changing statements always do,
  // and refuse a return mode before touching the database.  Of the header
  // pairs only the claims are stored (in the session context, before the
  // validation).
  Status SelectQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> InsertQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> UpdateQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> DeleteQuery(const Context& ctx, const Statement& st) override;

  // The tables and views of the parsing schema (information_schema) with
  // their columns and MS_Description comments; a table of the connection's
  // default schema is named alone, any other as schema.table.  Errors:
  // "get tables: %w".
  Result<std::vector<TableInfo>> GetTables(const Context& ctx) override;
  // Compared without regard to case, "dbo" for a name without a schema.
  Result<std::optional<std::string>> ResolveTable(const Context& ctx, const std::string& name) override;
  // By mssql::jsonSchemaOf.
  Value JsonSchemaOf(const std::string& type) const override;

  // Prints the datasource header and the routine list to standard output.
  void PrintProceduresList();
  // The functions and procedures of `schema`, parameters in position order.
  // Errors: "PELK031" (routine query), "PELK004" (parameter query).
  Result<std::vector<Routine>> GetRoutines(const Context& ctx, const std::string& schema);
  // The server's major version; 0 when it could not be read.
  int64_t ServerVersion() const { return version_; }

 private:
  Status fillCache(const Context& ctx);
  Result<int64_t> changeQuery(const Context& ctx, const Statement& st, const char* operation);
  // The validation step of `operation` on the statement's table, or nothing
  // when the table has no validation function.
  Result<std::function<Status(odbc::Conn&)>> validation(const Context& ctx, const std::string& table,
                                                const char* operation) const;
  // What runs in the statement's transaction before it: the caller's claims
  // stored, then the validation; nothing when there is neither.
  Result<std::function<Status(odbc::Conn&)>> beforeDml(const Context& ctx, const Statement& st,
                                                       const char* operation) const;

  config::Datasource ds_;
  // Resolves by rule, never waiting on the database; shared by const readers.
  mutable TableNames names_;
  std::unique_ptr<odbc::ConnPool> pool_;
  const int64_t version_;
  RoutineCache routineCache_;
  ReloadCounter reloads_;
  ReloadTimer timer_;
};

namespace mssql {
// Stores the header pairs in the session (the session context, or the
// #session_context table before version 13) and clears the response values
// an earlier request left; "PELK018" or "PELK030" on failure.
Status storePairs(const Context& ctx, odbc::Conn& conn, const Pairs& pairs, int64_t version);

// The JSON Schema of a value of a SQL Server type name (TYPE_NAME, DATA_TYPE;
// any letter case) as the driver reads it: bit a boolean, integers (int32 up
// to int), real and float, exact numbers as numbers, dates, times and
// timestamps as RFC 3339 instants, uniqueidentifier a uuid, binary types as
// base64 bytes, texts (datetimeoffset among them) as strings, anything else
// as any JSON.
Value jsonSchemaOf(std::string_view type);
}  // namespace mssql

// Reads the server's major version from "SELECT CAST(SERVERPROPERTY(
// 'ProductVersion') AS NVARCHAR(50))"; any failure is logged at debug level
// and gives 0 (the session-table form of the header pairs is then used).
int64_t readMssqlVersion(odbc::ConnPool& pool);

// The adapter on `pool`, with the version read from the server.  Cannot fail.
std::shared_ptr<MssqlDB> NewMssqlDB(std::unique_ptr<odbc::ConnPool> pool, const config::Datasource& ds);

// Opens the pool of the datasource through ODBC (a ping within five seconds)
// and builds the adapter on it.  Fails with the driver's connect error.
Result<DBPtr> OpenMssqlDB(const config::Datasource& ds, const PoolSettings& settings);

}  // namespace pelk::db
