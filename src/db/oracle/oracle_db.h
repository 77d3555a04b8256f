// `OracleDB`: the DB adapter of an Oracle datasource.
//
// Reaches the server through the generic connection layer (db/odbc) with
// Oracle's own ODBC driver, registered with unixODBC under the name that the
// runtime option "odbcDriver" gives ("Oracle 23 ODBC driver" by default).
// Publishes the procedures and functions of one PL/SQL package (the
// datasource's parsing schema, upper-cased), each overload with its own
// parameters.  Calls pass their arguments in named notation, so a call that
// names a subset binds each value to its own parameter.  The request's header
// pairs travel through the package PELK_VARIABLES and uploaded files through
// the temporary table PELK_FILES, both created at InitCache; the response
// values are cleared before every routine runs, so a pooled session never
// hands one request's answer to the next.  Values of any size reach LOB
// parameters, LOB results come back whole, and IN OUT arguments are bound
// both ways.  DML runs in transactions with the header pairs and the tables'
// validation functions, each value bound in the type of its column (dates
// read by the date parser, numbers exact, text in the column's character
// set, NULL as the literal); an insert runs once per row.  Safe to share
// between threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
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

// The runtime option that names the ODBC driver, and the name that
// Oracle's registration script gives the driver of Instant Client 23.
inline constexpr const char* kOracleDriverOption = "odbcDriver";
inline constexpr const char* kOracleDefaultDriver = "Oracle 23 ODBC driver";

// The ODBC connection string of a datasource: its driver, then DBQ (the easy
// connect form //host:port/service with dbName as the service; with encrypt
// "require" tcps://host:port/service, and "strict" adds the check that the
// certificate names the server), UID and PWD, values that could add
// keywords written in braces.
Result<std::string> oracleConnectionString(const config::Datasource& ds);

class OracleDB final : public DB {
 public:
  // `ds.ParsingSchema` is upper-cased: every later use sees the package name
  // as the catalogue spells it.
  OracleDB(config::Datasource ds, std::unique_ptr<odbc::ConnPool> pool);
  // Stops the reload timer and closes the pool if Close was not called.
  ~OracleDB() override;

  RoutineCache* Cache() override { return &routineCache_; }
  // Stops the reload timer and closes the pool.
  Status Close() override;
  bool DmlEnabled() const override { return ds_.DmlEnabled; }
  const std::string& Name() const override { return ds_.Name; }
  std::string Type() const override { return "oracle"; }
  bool NeedUpperCase() const override { return true; }
  std::vector<std::string> GetBlobTypeName() const override { return {"BLOB"}; }
  std::vector<std::string> GetSingleParamTypeNames() const override { return {"VARCHAR2", "CLOB", "BLOB"}; }

  // The overloads of the upper-cased name; "PELK001" when unknown.
  Result<std::vector<RoutinePtr>> GetProceduresByName(const std::string& name) const override;
  // Loads the catalogue (errors unchanged), prints the routine list in debug
  // mode, creates PELK_VARIABLES and PELK_FILES where they are missing or
  // of another shape, never dropping them under other sessions ("PELK025"
  // when that fails, or when PELK_FILES exists in a shape it cannot replace)
  // and, with a positive interval, starts the reload timer, which ends when
  // `ctx` is cancelled or at Close.
  Status InitCache(const Context& ctx) override;
  // Catalogue load ("PELK014" on failure, the old catalogue then stays);
  // the column types read for DML are forgotten.
  Status ReloadCache(const Context& ctx) override;
  std::optional<PoolStats> GetPoolStats() const override { return pool_->GetStats(); }
  CatalogueStats GetCatalogueStats() const override { return reloads_.Get(); }
  // A pooled session's own ping.
  Status Ping(const Context& ctx) override;
  // The call in one transaction; failures roll back and carry the codes
  // PELK016/PELK032 (refused routine), PELK003 (a list of several form
  // values), PELK017 (begin), PELK018 (header pairs), PELK020 (files),
  // PELK005/PELK006 (the routine or its result), PELK021/PELK022 (response
  // values); a failed commit is the driver's error.  A cancelled context
  // cancels the running statement.
  Result<ExecuteRequestResult> ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) override;

  // Every statement runs in a transaction after the header pairs and the
  // table's validation function: "PELK024" when that fails, "PELK016" when
  // it refuses, its own code for an application error (ORA-20000 to
  // ORA-20999) it raises.  The changing statements refuse a return mode
  // before touching the database and return the driver's row count.
  Status SelectQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> InsertQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> UpdateQuery(const Context& ctx, const Statement& st) override;
  Result<int64_t> DeleteQuery(const Context& ctx, const Statement& st) override;

  // The user's tables and views (USER_TAB_COLUMNS) with their columns and
  // comments; the adapter's PELK_FILES, the recycle bin and names that need
  // quotes (the DML endpoint writes names unquoted) are left out.  Errors:
  // "get tables: %w".
  Result<std::vector<TableInfo>> GetTables(const Context& ctx) override;
  // Upper case, the login's schema for a name without one.
  Result<std::optional<std::string>> ResolveTable(const Context& ctx, const std::string& name) override;
  // By oracle::jsonSchemaOf.
  Value JsonSchemaOf(const std::string& type) const override;

  // Prints the datasource header and the routine list to standard output.
  void PrintProceduresList();
  // The subprograms of the package, each overload with its own parameters.
  // Errors: "PELK026" (the package check failed), "PELK031" (no such package,
  // or the routine query), "PELK004" (the argument query).
  Result<std::vector<Routine>> GetRoutines(const Context& ctx);

  // One statement as it is sent: the text with each value's placeholder in
  // its column's form, and the binds.
  struct boundStatement {
    std::string sql;
    std::vector<odbc::Bind> binds;
  };

 private:
  // Column name (upper case) to its DATA_TYPE.
  using ColumnTypes = std::map<std::string, std::string>;

  Status fillCache(const Context& ctx);
  Status createObjects(const Context& ctx);
  Status runDml(const Context& ctx, const Statement& st, const char* operation,
                const std::function<Status(odbc::Conn&, const std::vector<boundStatement>&)>& run);
  Result<int64_t> changeQuery(const Context& ctx, const Statement& st, const char* operation);
  // The statement with its values bound in their columns' types: one
  // statement, or with `per_row` one per row of an insert.
  Result<std::vector<boundStatement>> typedStatements(const Context& ctx, odbc::Conn& conn, const Statement& st,
                                                      bool per_row);
  // The column types of `table`, read once and kept until reload (only for
  // tables that exist).
  Result<std::shared_ptr<const ColumnTypes>> columnTypes(const Context& ctx, odbc::Conn& conn,
                                                         const std::string& table);
  Status validate(const Context& ctx, odbc::Conn& conn, const std::string& table, const char* operation) const;

  config::Datasource ds_;
  // Resolves by rule, never waiting on the database; shared by const readers.
  mutable TableNames names_;
  std::unique_ptr<odbc::ConnPool> pool_;
  RoutineCache routineCache_;
  ReloadCounter reloads_;
  mutable std::shared_mutex columnsMu_;
  std::map<std::string, std::shared_ptr<const ColumnTypes>> columnTypes_;  // by upper-cased table name
  ReloadTimer timer_;
};

namespace oracle {
// The JSON Schema of a value of an Oracle type name (DATA_TYPE of
// USER_ARGUMENTS and USER_TAB_COLUMNS) as the driver reads it: PLS_INTEGER
// and its kin int32 integers; NUMBER, FLOAT and the binary floats numbers
// (a NUMBER may hold fractions); BOOLEAN; DATE and TIMESTAMP types RFC 3339
// instants; BLOB and RAW base64 bytes; texts, row ids and intervals strings;
// anything else any JSON.
Value jsonSchemaOf(std::string_view type);
}  // namespace oracle

// The adapter on `pool`.  Cannot fail.
std::shared_ptr<OracleDB> NewOracleDB(std::unique_ptr<odbc::ConnPool> pool, const config::Datasource& ds);

// Opens the pool of the datasource through Oracle's ODBC driver (a ping
// within five seconds) and builds the adapter on it.  Fails with the
// driver's connect error, naming the driver that was asked for.
Result<DBPtr> OpenOracleDB(const config::Datasource& ds, const PoolSettings& settings);

}  // namespace pelk::db
